/* Restart contexts: the module's init and term, the wire form, the
 * administrative server's store of description files, and the removal of
 * checkpoint files. */
#include "core/jobs/restart_manager.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/jobs/internal/restart_checkpoints.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

using kd::fail;

namespace
{

// Keeps each restart context as a directory named by its uuid, holding a description file of
// tagged text lines, and also converts contexts to and from a fixed-size wire record. Storing
// writes only the fields that are set; loading starts from a zeroed context and looks up each tag,
// so a missing line reads as zero or empty. Searching lists the directories and loads each context
// to compare it with a filter. Tags, value formats and length limits are therefore shared between
// rre__local_set_context and rre__local_get_context and must stay in step.
const er_table_row rre_error_table[] = {RRE_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Empty, because the module has no state of its own to keep; kd::Module just needs a type.
struct RreState {
};
using RreModule = kd::Module<RreState, TLS_CONSUMER_RRE, RRE_VERSION>;

constexpr char kDescription[] = "description";
// A longer tagged value is treated by rre__local_get_context as if the line were absent.
constexpr size_t kValueMax = 2046;

// Offsets of the wire form.
constexpr int kClientAt = 16, kTypeAt = 32, kRestartableAt = 33, kCompleteAt = 34,
              kCurrentAt = 36, kCurrentLenAt = 84, kCurrentTimeAt = 88, kPendingAt = 92,
              kPendingLenAt = 140, kPendingTimeAt = 144, kJobIdAt = 148, kDriveAt = 321,
              kBytesAt = 340, kRecordAt = 348, kVidAt = 356, kTagAt = 388, kPosAt = 420,
              kNameIndexAt = 464;

// Goes through a local copy and memcpy because the target need not be aligned: the drive uuid sits
// at offset 321.
void put_uuid(unsigned char *at, const uu_uuid &u)
{
    uu_uuid net{};
    uu__to_network(&u, &net);
    std::memcpy(at, &net, sizeof net);
}

uu_uuid get_uuid(const unsigned char *at)
{
    uu_uuid u{};
    std::memcpy(&u, at, sizeof u);
    uu__from_network(&u, &u);
    return u;
}

// Writes at most size - 1 bytes and no terminator, so it relies on rre__encode_context having
// zeroed the record first.
void put_text(unsigned char *at, const char *text, size_t size)
{
    size_t n = strnlen(text, size - 1);
    std::memcpy(at, text, n);
}

// Copies the whole field and sets the last byte itself, so text that arrives without a terminator
// still ends inside the buffer.
void get_text(char *to, const unsigned char *at, size_t size)
{
    std::memcpy(to, at, size - 1);
    to[size - 1] = '\0';
}

// The high half goes first, and get64 reads the halves back in the same order.
void put64(unsigned char *at, uint64_t v)
{
    kd::put_be32(at, static_cast<uint32_t>(v >> 32));
    kd::put_be32(at + 4, static_cast<uint32_t>(v));
}

uint64_t get64(const unsigned char *at)
{
    return (uint64_t{kd::get_be32(at)} << 32) | kd::get_be32(at + 4);
}

// Tells a handle that is present from one that is absent. Zero, a negative length and one above
// RRE_HANDLE_MAX all count as absent, which keeps each memcpy that depends on it inside the
// record.
bool valid_length(int32_t n)
{
    return n >= 1 && n <= RRE_HANDLE_MAX;
}

bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

std::string uuid_text(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

// Leading zeros are dropped, but once the high half is written the low half is padded to 8 digits.
// 0x100000002 becomes "100000002"; without the padding it would read "12".
std::string hex64(uint64_t v)
{
    char buf[24];
    uint32_t high = static_cast<uint32_t>(v >> 32), low = static_cast<uint32_t>(v);
    if (high != 0) std::snprintf(buf, sizeof buf, "%X%08X", high, low);
    else std::snprintf(buf, sizeof buf, "%X", low);
    return buf;
}

std::string hex_bytes(const unsigned char *b, int n)
{
    std::string out;
    char two[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", b[i]);
        out += two;
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs of hex digits up to the first pair that is not; a handle longer
// than the record holds counts as absent.
void parse_handle(const std::string &v, unsigned char *handle, int32_t *length)
{
    // n goes on counting past RRE_HANDLE_MAX while the bytes are no longer stored, which is how an
    // overlong handle is noticed. "0A1Fzz" gives the two bytes 0A and 1F; a single digit left at
    // the end is ignored.
    int n = 0;
    for (size_t i = 0; i + 1 < v.size(); i += 2, ++n) {
        int a = hex_digit(v[i]), b = hex_digit(v[i + 1]);
        if (a < 0 || b < 0) break;
        if (n < RRE_HANDLE_MAX) handle[n] = static_cast<unsigned char>(a << 4 | b);
    }
    *length = valid_length(n) ? n : 0;
    // Removes bytes stored before the handle proved too long, so an absent handle is all zeros.
    if (*length == 0) std::memset(handle, 0, RRE_HANDLE_MAX);
}

// Undoes hex64 by cutting off the last 8 digits as the low half: "100000002" splits into "1" and
// "00000002". Each half ends at its first character that is not a hex digit.
uint64_t parse_hex64(const std::string &v)
{
    auto half = [](const std::string &s) {
        uint32_t x = 0;
        for (char c : s) {
            int d = hex_digit(c);
            if (d < 0) break;
            x = x << 4 | static_cast<uint32_t>(d);
        }
        return x;
    };
    if (v.size() <= 8) return half(v);
    return (uint64_t{half(v.substr(0, v.size() - 8))} << 32) | half(v.substr(v.size() - 8));
}

// Text that does not start with a number gives 0, the same value as a missing line.
int32_t parse_int(const std::string &v)
{
    int x = 0;
    return std::sscanf(v.c_str(), "%d", &x) == 1 ? x : 0;
}

// A value that is too long is not cut: the field keeps what it had, which is empty in a freshly
// cleared context. max lets a caller set a limit apart from the buffer size, as is done for pos.
void copy_limited(char *to, size_t size, const std::string &v, size_t max)
{
    if (v.size() <= max && v.size() < size) std::memcpy(to, v.c_str(), v.size() + 1);
}

// The cast keeps bytes from 0x80 up from turning negative where char is signed; they would
// otherwise be taken for control characters and UTF-8 text refused.
bool has_control(const char *text, size_t size)
{
    for (size_t i = 0; i < size && text[i] != '\0'; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) return true;
    return false;
}

// The buffer is sized for a leaf no longer than "description"; a longer one needs a larger buffer.
std::string object_name(const uu_uuid &u, const char *leaf)
{
    char buf[UU_STRING_SIZE + 1 + sizeof kDescription];
    cvcf__make_obj_rel_path(&u, leaf, buf);
    return buf;
}

// A context directory left without its description for longer than the
// abandoned age never got finished: it is removed.
void remove_if_abandoned(const uu_uuid &u)
{
    char path[CVCF_PATH_MAX];
    int err = 0;
    std::string name = uuid_text(u);
    if (!cvcf__build_name(CVCF_NK_RESTART, name.c_str(), path, sizeof path, CVCF_NO_CREATE, &err))
        return;
    struct stat st{};
    if (cs__stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A young directory without a description is left alone, since rre__local_set_context deletes
    // the old file before it writes the new one and may be between the two steps. Adding or
    // removing an entry renews the directory's time, so the age runs from the last such change.
    if (std::time(nullptr) - st.st_mtime <= RRE_ABANDONED_AGE) return;
    fs__delete_tree(path, 0, 0, nullptr, &err);
}

} // namespace

// Starts the modules used here from the lowest up. The error table is registered last, when
// er__init has already run.
int rre__init(void)
{
    return RreModule::init([](RreState &) {
        mm__init();
        er__init();
        fs__init();
        tx__init();
        uu__init();
        tio__init();
        cvcf__init();
        cvd__init();
        qsd__init();
        cvu__init();
        er__register("DV.rre", "KD restart mgr", rre_error_table);
    });
}

// Releases the modules in exactly the reverse order of rre__init; a module added there needs its
// place here too.
void rre__term(void)
{
    RreModule::term([](RreState &) {
        cvu__term();
        qsd__term();
        cvd__term();
        cvcf__term();
        tio__term();
        uu__term();
        tx__term();
        fs__term();
        er__term();
        mm__term();
    });
}

// w must have room for RRE_WIRE_LEN bytes. Nothing is refused here: a handle with a bad length is
// sent as absent, while its creation time is still written.
void rre__encode_context(const rre_context *c, unsigned char *w)
{
    // The clearing ends the text fields, marks handles as absent and fills the gaps, such as bytes
    // 337 to 339 between the drive uuid and the byte count.
    std::memset(w, 0, RRE_WIRE_LEN);
    put_uuid(w, c->uuid);
    put_uuid(w + kClientAt, c->client);
    w[kTypeAt] = static_cast<unsigned char>(c->type);
    w[kRestartableAt] = c->restartable;
    w[kCompleteAt] = c->complete;
    if (valid_length(c->current_length)) {
        std::memcpy(w + kCurrentAt, c->current_handle, static_cast<size_t>(c->current_length));
        kd::put_be32(w + kCurrentLenAt, static_cast<uint32_t>(c->current_length));
    }
    kd::put_be32(w + kCurrentTimeAt, static_cast<uint32_t>(c->current_created));
    if (valid_length(c->pending_length)) {
        std::memcpy(w + kPendingAt, c->pending_handle, static_cast<size_t>(c->pending_length));
        kd::put_be32(w + kPendingLenAt, static_cast<uint32_t>(c->pending_length));
    }
    kd::put_be32(w + kPendingTimeAt, static_cast<uint32_t>(c->pending_created));
    put_text(w + kJobIdAt, c->job_id, RRE_JOB_ID_SIZE);
    put_uuid(w + kDriveAt, c->drive);
    put64(w + kBytesAt, c->bytes_moved);
    put64(w + kRecordAt, c->record_num);
    put_text(w + kVidAt, c->vid, RRE_VID_SIZE);
    put_text(w + kTagAt, c->tag, RRE_TAG_SIZE);
    put_text(w + kPosAt, c->pos, RRE_POS_SIZE);
    kd::put_be32(w + kNameIndexAt, static_cast<uint32_t>(c->name_index));
}

// Accepts whatever the record holds and has no way to report an error; w must supply RRE_WIRE_LEN
// bytes.
void rre__decode_context(const unsigned char *w, rre_context *c)
{
    *c = rre_context{};
    c->uuid = get_uuid(w);
    c->client = get_uuid(w + kClientAt);
    c->type = w[kTypeAt];
    c->restartable = w[kRestartableAt];
    c->complete = w[kCompleteAt];
    // Read as signed, so 0xFFFFFFFF becomes -1 and fails valid_length; the length and the handle
    // then both stay zero.
    int32_t n = static_cast<int32_t>(kd::get_be32(w + kCurrentLenAt));
    if (valid_length(n)) {
        c->current_length = n;
        std::memcpy(c->current_handle, w + kCurrentAt, static_cast<size_t>(n));
    }
    c->current_created = static_cast<int32_t>(kd::get_be32(w + kCurrentTimeAt));
    n = static_cast<int32_t>(kd::get_be32(w + kPendingLenAt));
    if (valid_length(n)) {
        c->pending_length = n;
        std::memcpy(c->pending_handle, w + kPendingAt, static_cast<size_t>(n));
    }
    c->pending_created = static_cast<int32_t>(kd::get_be32(w + kPendingTimeAt));
    get_text(c->job_id, w + kJobIdAt, RRE_JOB_ID_SIZE);
    c->drive = get_uuid(w + kDriveAt);
    c->bytes_moved = get64(w + kBytesAt);
    c->record_num = get64(w + kRecordAt);
    get_text(c->vid, w + kVidAt, RRE_VID_SIZE);
    get_text(c->tag, w + kTagAt, RRE_TAG_SIZE);
    get_text(c->pos, w + kPosAt, RRE_POS_SIZE);
    c->name_index = static_cast<int32_t>(kd::get_be32(w + kNameIndexAt));
}

namespace kd::rre
{

// A context that would lose its handle or add lines to its description is
// refused rather than stored changed.
bool valid_for_store(const rre_context *c)
{
    // Zero passes, since it means there is no handle. Other lengths out of range must be stopped
    // here, because the writer would leave out their line without an error.
    if (c->current_length < 0 || c->current_length > RRE_HANDLE_MAX ||
        c->pending_length < 0 || c->pending_length > RRE_HANDLE_MAX)
        return false;
    // A newline inside one of these texts would end its line early, and the rest could be read
    // back as another tag.
    return !has_control(c->job_id, RRE_JOB_ID_SIZE) && !has_control(c->vid, RRE_VID_SIZE) &&
           !has_control(c->tag, RRE_TAG_SIZE) && !has_control(c->pos, RRE_POS_SIZE);
}

} // namespace kd::rre

// Stores the context, replacing an earlier description. A context with a nil uuid is given a new
// one, written back into c, and it stays there even if a later step fails.
int rre__local_set_context(rre_context *c, int *err)
{
    *err = 0;
    if (!kd::rre::valid_for_store(c)) return fail(err, RRE_ERR_INVALID);
    if (is_nil(c->uuid) && !uu__create(&c->uuid, err)) return 0;
    std::string name = object_name(c->uuid, kDescription);
    int e = 0;
    // The old description goes first. That it does not exist is the normal case for a new context;
    // other errors end the call.
    if (!cvcf__local_fileop(CVCF_FILEOP_DELETE, CVCF_NK_RESTART, name.c_str(), 0, &e) &&
        e != ER_SYSTEM_BASE + ENOENT)
        return fail(err, e);
    cvcf_cached_file *f = nullptr;
    if (!cvcf__new_file(nullptr, CVCF_NK_RESTART, name.c_str(), nullptr, &f, err)) return 0;
    // Fields at zero or empty get no line, because the reader starts from a zeroed context. A type
    // other than backup or restore is left out as well and so reads back as 0.
    std::vector<std::pair<const char *, std::string>> lines;
    if (!is_nil(c->client)) lines.emplace_back("client host:", uuid_text(c->client));
    if (c->type == RRE_TYPE_BACKUP || c->type == RRE_TYPE_RESTORE)
        lines.emplace_back("restart type:", c->type == RRE_TYPE_BACKUP ? "backup" : "restore");
    if (valid_length(c->current_length))
        lines.emplace_back("current handle:", hex_bytes(c->current_handle, c->current_length));
    if (c->current_created != 0) lines.emplace_back("current create time:", std::to_string(c->current_created));
    if (valid_length(c->pending_length))
        lines.emplace_back("pending handle:", hex_bytes(c->pending_handle, c->pending_length));
    if (c->pending_created != 0) lines.emplace_back("pending create time:", std::to_string(c->pending_created));
    if (c->job_id[0] != '\0') lines.emplace_back("job id:", std::string(c->job_id, strnlen(c->job_id, RRE_JOB_ID_SIZE - 1)));
    if (c->restartable) lines.emplace_back("restartable:", "yes");
    if (c->complete) lines.emplace_back("complete:", "yes");
    if (!is_nil(c->drive)) lines.emplace_back("drive:", uuid_text(c->drive));
    if (c->bytes_moved != 0) lines.emplace_back("bytes moved:", hex64(c->bytes_moved));
    if (c->record_num != 0) lines.emplace_back("record num:", hex64(c->record_num));
    if (c->vid[0] != '\0') lines.emplace_back("vid:", std::string(c->vid, strnlen(c->vid, RRE_VID_SIZE - 1)));
    if (c->tag[0] != '\0') lines.emplace_back("tag:", std::string(c->tag, strnlen(c->tag, RRE_TAG_SIZE - 1)));
    if (c->pos[0] != '\0') lines.emplace_back("pos:", std::string(c->pos, strnlen(c->pos, RRE_POS_SIZE - 1)));
    if (c->name_index != 0) lines.emplace_back("name index:", std::to_string(c->name_index));
    bool ok = true;
    char line[CVCF_LINE_MAX + 1];
    for (const auto &[tag, value] : lines) {
        // The tag is padded to 24 columns so that the values line up: "vid:" is followed by 20
        // spaces.
        std::snprintf(line, sizeof line, "%-24s%s", tag, value.c_str());
        if (!cvcf__insert_line(f, line, err)) {
            ok = false;
            break;
        }
    }
    // After a failed insertion the update is skipped, so the incomplete set of lines is not handed
    // on for storing.
    ok = ok && cvcf__update(f, err);
    int ignored = 0;
    // The release has an error variable of its own, so the reason of an earlier failure stays in
    // *err.
    cvcf__free_cached_file(f, 0, &ignored);
    return ok ? 1 : 0;
}

// Only c->uuid is read as input. The other fields are reset first, so nothing from an earlier use
// of the record survives, not even when the load fails.
int rre__local_get_context(rre_context *c, int *err)
{
    *err = 0;
    uu_uuid u = c->uuid;
    *c = rre_context{};
    c->uuid = u;
    std::string name = object_name(u, kDescription);
    cvcf_cached_file *f = nullptr;
    if (!cvcf__cache_file(nullptr, CVCF_NK_RESTART, name.c_str(), &f, err)) {
        // A missing description is reported as RRE_ERR_NOT_FOUND. This is also where a leftover
        // directory is cleaned up, so a plain read can delete one.
        if (*err == ER_SYSTEM_BASE + ENOENT) {
            remove_if_abandoned(u);
            *err = RRE_ERR_NOT_FOUND;
        }
        return 0;
    }
    // Each lookup starts again from the top, so the order of the lines in the file does not
    // matter. A missing tag gives an empty value and true; false means that the read itself
    // failed.
    auto value = [&](const char *tag, std::string &out) {
        out.clear();
        char *v = nullptr;
        cvcf__rewind(f);
        if (!cvcf__read_tagged_line(f, tag, &v, err)) return false;
        if (v != nullptr) {
            if (std::strlen(v) <= kValueMax) out = v;
            mm__free("CVcvcf/tagged line data", v);
        }
        return true;
    };
    std::string v;
    bool ok = value("client host:", v);
    int e = 0;
    // A uuid that does not parse becomes nil and does not fail the load; its error goes to e and
    // not to the caller.
    if (ok && !v.empty() && !uu__from_string(&c->client, v.c_str(), &e)) c->client = uu__nil;
    // The pattern from here on assigns ok inside the condition: after the first failed read the
    // remaining lookups are skipped, and *err keeps that failure.
    if (ok && (ok = value("restart type:", v))) c->type = v == "backup" ? 1 : v == "restore" ? 2 : 0;
    if (ok && (ok = value("current handle:", v))) parse_handle(v, c->current_handle, &c->current_length);
    if (ok && (ok = value("current create time:", v))) c->current_created = parse_int(v);
    if (ok && (ok = value("pending handle:", v))) parse_handle(v, c->pending_handle, &c->pending_length);
    if (ok && (ok = value("pending create time:", v))) c->pending_created = parse_int(v);
    if (ok && (ok = value("job id:", v))) copy_limited(c->job_id, RRE_JOB_ID_SIZE, v, RRE_JOB_ID_SIZE - 1);
    if (ok && (ok = value("restartable:", v))) c->restartable = v == "yes";
    if (ok && (ok = value("complete:", v))) c->complete = v == "yes";
    if (ok && (ok = value("drive:", v)) && !v.empty() && !uu__from_string(&c->drive, v.c_str(), &e))
        c->drive = uu__nil;
    if (ok && (ok = value("bytes moved:", v))) c->bytes_moved = parse_hex64(v);
    if (ok && (ok = value("record num:", v))) c->record_num = parse_hex64(v);
    if (ok && (ok = value("vid:", v))) copy_limited(c->vid, RRE_VID_SIZE, v, RRE_VID_SIZE - 1);
    if (ok && (ok = value("tag:", v))) copy_limited(c->tag, RRE_TAG_SIZE, v, RRE_TAG_SIZE - 1);
    if (ok && (ok = value("pos:", v))) copy_limited(c->pos, RRE_POS_SIZE, v, 42);
    if (ok && (ok = value("name index:", v))) c->name_index = parse_int(v);
    int ignored = 0;
    cvcf__free_cached_file(f, 0, &ignored);
    return ok ? 1 : 0;
}

// Removes the whole directory of the context, not just its description. A null or nil uuid is
// answered as not found before a path is built.
int rre__local_delete_context(const uu_uuid *uuid, int *err)
{
    *err = 0;
    if (uuid == nullptr || is_nil(*uuid)) return fail(err, RRE_ERR_NOT_FOUND);
    char path[CVCF_PATH_MAX];
    std::string name = uuid_text(*uuid);
    if (!cvcf__build_name(CVCF_NK_RESTART, name.c_str(), path, sizeof path, CVCF_NO_CREATE, err))
        return 0;
    return fs__delete_tree(path, 0, 0, nullptr, err);
}

namespace
{

// A filter without a handle matches any context. Otherwise its current handle may equal either the
// current or the pending handle of the context, in length and in bytes.
bool handle_matches(const rre_context &f, const rre_context &c)
{
    int n = f.current_length;
    if (n <= 0) return true;
    auto same = [&](const unsigned char *h, int len) {
        return len == n && std::memcmp(h, f.current_handle, static_cast<size_t>(n)) == 0;
    };
    return same(c.current_handle, c.current_length) || same(c.pending_handle, c.pending_length);
}

// Zero, nil or empty filter fields match anything, and the ones that are set must all agree. A
// creation time may match the current or the pending one. The filter's pending handle, drive, vid,
// tag and pos are not looked at.
bool matches(const rre_context &f, const rre_context &c)
{
    if (f.type != 0 && f.type != c.type) return false;
    if (f.current_created != 0 && f.current_created != c.current_created &&
        f.current_created != c.pending_created)
        return false;
    if (!is_nil(f.client) && uu__compare(&f.client, &c.client) != 0) return false;
    if (f.job_id[0] != '\0' && std::strncmp(f.job_id, c.job_id, RRE_JOB_ID_SIZE) != 0) return false;
    return handle_matches(f, c);
}

} // namespace

// Returns 1 with the matching uuids in a list the caller frees; when nothing matches the list
// stays null. Because each candidate is loaded with rre__local_get_context, a search also clears
// out abandoned directories.
int rre__local_find_context(const rre_context *filter, uu_list **uuids, int *err)
{
    *err = 0;
    *uuids = nullptr;
    cvcf_cached_file *dir = nullptr;
    if (!cvcf__cache_file(nullptr, CVCF_NK_RESTART, nullptr, &dir, err)) {
        if (*err == ER_SYSTEM_BASE + ENOENT) return *err = 0, 1; // no context stored yet
        return 0;
    }
    char line[CVCF_LINE_MAX + 1];
    int e = 0;
    bool ok = true;
    while (ok && cvcf__next_line(dir, line, sizeof line, &e)) {
        // Only entries made of a uuid's text and a closing slash are contexts. The slash is then
        // cut off so that the rest can be parsed.
        if (std::strlen(line) != UU_STRING_LEN + 1 || line[UU_STRING_LEN] != '/') continue;
        line[UU_STRING_LEN] = '\0';
        rre_context c{};
        if (!uu__from_string(&c.uuid, line, &e)) continue;
        // A context that cannot be read, perhaps deleted since the listing was taken, is skipped
        // with its error in e, so it does not end the search.
        if (!rre__local_get_context(&c, &e)) continue;
        if (matches(*filter, c)) ok = uu__add_to_uuid_list(uuids, &c.uuid, 0, err) != 0;
    }
    int ignored = 0;
    cvcf__free_cached_file(dir, 0, &ignored);
    if (!ok) {
        // A list that could not be completed is freed, so the caller never gets a partial result.
        uu__free_uuid_list(uuids);
        return 0;
    }
    return 1;
}

// Works in two steps: the paths of the files whose name carries this uuid are collected first and
// unlinked after the scan, so the directory is not changed while it is being read.
int rre__delete_ckpt_files(const uu_uuid *uuid, int *err)
{
    *err = 0;
    char dir[CVCF_PATH_MAX];
    if (!cvcf__ndmp_temp_dir(dir, sizeof dir, err)) return 0;
    struct Walk {
        std::string uuid;
        std::string dir;
        tx_text_list *files = nullptr;
    } w{uuid_text(*uuid), dir};
    // The callback captures nothing, so the wanted uuid, the directory and the growing list reach
    // it through arg.
    auto visit = [](const char *, struct dirent *entry, void *arg, int *e) {
        auto *wk = static_cast<Walk *>(arg);
        std::string n = entry->d_name;
        *e = 0;
        if (kd::rre::ckpt_uuid_text(n) == wk->uuid) {
            std::string path = wk->dir + "/" + n;
            int ignored = 0;
            tx__add_to_text_list(&wk->files, path.c_str(), TX_ADD_NO_DUPLICATE, &ignored);
        }
        return 1;
    };
    if (!fs__enumdir(dir, visit, &w, err)) {
        tx__free_text_list(&w.files);
        return 0;
    }
    // The results of unlink are not looked at: a return of 1 says that the directory was scanned,
    // not that each file is gone.
    for (int i = 0; w.files != nullptr && i < w.files->count; ++i)
        ::unlink(w.files->entries[i]);
    tx__free_text_list(&w.files);
    return 1;
}
