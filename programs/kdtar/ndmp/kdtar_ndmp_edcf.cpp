// The EDCF read back into path trees, and written after an image's data.
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "core/objects/object_repository.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

// Parses EDCF text into a linked list of path trees, and at the end of a job puts the session's
// EDCF on tape and saves it. Reading works line by line: an "i" line opens a tree, the "v" lines
// after it fill that tree, and finish_tree numbers its sections once the group ends. Writing goes
// through qtarndmp__finish, which has to put the EDCF on tape before save_object closes the
// stream. The write helpers share the session record, and the tape writer is installed just for
// the span of the EDCF entries. Failures come back as exit statuses.
constexpr char kTreeTag[] = "DVdvtar/ndmp/edcftree";
constexpr char kPathTag[] = "DVdvtar/ndmp/edcfpath";
constexpr char kRealPathTag[] = "DVdvtar/ndmp/edcfrealpath";
constexpr char kTypeTag[] = "DVdvtar/ndmp/backup type";
constexpr char kSectionTag[] = "DVdvtar/ndmp/edcfsect";
constexpr char kVidTag[] = "DVdvtar/ndmp/edcfvid";
constexpr int kStatusSystem = 9;

// The copy belongs to the caller, who must release it with the same tag. Null means memory ran
// out; printing the message is left to the caller.
char *dup(const char *tag, const std::string &text)
{
    char *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(text.size() + 1)));
    if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// A non-empty run of decimal digits that fits an int.
bool decimal(const char *text, int32_t *out)
{
    // Nine digits at most, so the largest value is 999999999 and strtol's result fits an int32_t.
    // A sign counts as a non-digit, so negative numbers are refused and an index taken from here
    // cannot be below zero.
    if (*text == 0 || std::strlen(text) > 9) return false;
    for (const char *p = text; *p != 0; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    *out = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    return true;
}

// The section record of index, made with every one before it.
qtarndmp_edcf_section *section_at(qtarndmp_edcf_tree *t, int index, bool *no_memory)
{
    // Points at the link rather than the record, so the first section and later ones are appended
    // by the same assignment.
    qtarndmp_edcf_section **at = &t->sections;
    for (int i = 0;; i++) {
        if (*at == nullptr) {
            *at = static_cast<qtarndmp_edcf_section *>(
                mm__calloc(kSectionTag, 1, sizeof(qtarndmp_edcf_section)));
            if (*at == nullptr) {
                cverror("no memory to allocate EDCF section record\n");
                *no_memory = true;
                return nullptr;
            }
        }
        if (i == index) return *at;
        at = &(*at)->next;
    }
}

// Runs once a tree's lines are all read, since the section range may come before or after the
// sections themselves. A null tree, as before the first "i" line, is accepted.
void finish_tree(qtarndmp_edcf_tree *t)
{
    if (t == nullptr) return;
    int count = 0;
    for (qtarndmp_edcf_section *s = t->sections; s != nullptr; s = s->next)
        count++;
    // Zero in either bound means the range was not given, and the sections then keep the number 0
    // from their allocation. With first 3, last 5 and three sections, they become 3, 4 and 5 and n
    // ends at 6, which matches last + 1. A mismatch is a warning; the tree is still used.
    if (t->first_section != 0 && t->last_section != 0) {
        int32_t n = t->first_section;
        for (qtarndmp_edcf_section *s = t->sections; s != nullptr; s = s->next)
            s->number = n++;
        if (n != t->last_section + 1) cvwarn("NDMP EDCF data skewed, section count wrong\n");
    }
    t->n_sections = count;
}

// One "v" line's variable; false when memory ran out.
bool take_variable(qtarndmp_edcf_tree *t, const std::string &name, const std::string &value)
{
    const char *v = value.c_str();
    bool no_memory = false;
    if (name == "REALPATH" || name == "TYPE") {
        char *&field = name == "TYPE" ? t->backup_type : t->real_path;
        const char *tag = name == "TYPE" ? kTypeTag : kRealPathTag;
        // A repeated REALPATH or TYPE replaces the earlier one, so the old copy is released first.
        // If the new copy fails, the field is left null and qtarndmp__free_edcf does not meet a
        // stale pointer.
        mm__free(tag, field);
        field = dup(tag, value);
        if (field == nullptr) {
            cverror("no memory to allocate edcf path\n");
            return false;
        }
        return true;
    }
    if (name.compare(0, 5, "QTAR_") != 0) {
        int err = 0;
        const std::string pair = name + "=" + value;
        if (!tx__add_to_text_list(&t->env, pair.c_str(), 0, &err)) {
            cverror("can't add ndmp edcf env var - %s\n", er__get_error(err));
            return false;
        }
        return true;
    }
    int32_t number = 0;
    uint64_t wide = 0;
    if (name == "QTAR_FIRST_SECTION" && decimal(v, &number)) {
        t->first_section = number;
    } else if (name == "QTAR_LAST_SECTION" && decimal(v, &number)) {
        t->last_section = number;
    } else if (name == "QTAR_FIRST_BLOCK" && qtarndmp__parse_hex64(v, &wide)) {
        t->first_block = wide;
    } else {
        // The position in this array selects the field below: 0 for blocks, 1 for bytes, 2 for the
        // volume id. Reordering the names would store values in the wrong field.
        static const char *const kinds[] = {"QTAR_EOV_RECS", "QTAR_EOV_BYTES", "QTAR_VOLUME_ID"};
        for (int k = 0; k < 3; k++) {
            const size_t len = std::strlen(kinds[k]);
            // The name is a prefix with the section index behind it: QTAR_EOV_BYTES12 gives k = 1
            // and index 12.
            if (name.compare(0, len, kinds[k]) != 0) continue;
            int32_t index = 0;
            // The limit matters because section_at creates every record up to the index; decimal
            // alone would let one line ask for nearly a billion of them.
            if (!decimal(name.c_str() + len, &index) || index >= QTARNDMP_EDCF_SECTIONS_MAX) break;
            // The two counters are hexadecimal text, while a volume id is kept as it stands.
            if (k < 2 && !qtarndmp__parse_hex64(v, &wide)) break;
            qtarndmp_edcf_section *s = section_at(t, index, &no_memory);
            // section_at returns null just when it has set no_memory, so this reports false.
            if (s == nullptr) return !no_memory;
            if (k == 0) {
                s->cum_blocks_eos = wide;
            } else if (k == 1) {
                s->cum_bytes_eos = wide;
            } else {
                mm__free(kVidTag, s->volume_id);
                if ((s->volume_id = dup(kVidTag, value)) == nullptr) {
                    cverror("no memory to allocate EDCF section record\n");
                    return false;
                }
            }
            break;
        }
    }
    return true;
}

// Expects complete trees: path is printed without a null check, unlike the optional strings.
void trace_trees(const qtarndmp_edcf_tree *trees)
{
    char text[24];
    for (const qtarndmp_edcf_tree *t = trees; t != nullptr; t = t->next) {
        cvdebugnt("    PEDC: path \"%s\":\n", t->path);
        cvdebugnt("    PEDC:     realpath        %s\n", t->real_path ? t->real_path : "(none)");
        cvdebugnt("    PEDC:     type            %s\n", t->backup_type ? t->backup_type : "(none)");
        cvdebugnt("    PEDC:     n_sections      %d\n", t->n_sections);
        for (int i = 0; t->env != nullptr && i < t->env->count; i++)
            cvdebugnt("    PEDC:     env             %s\n", t->env->entries[i]);
        cvdebugnt("    PEDC:     first_block     %s\n", qtarndmp__u64_text(t->first_block, text));
        for (const qtarndmp_edcf_section *s = t->sections; s != nullptr; s = s->next) {
            cvdebugnt("    PEDC:     section         %d\n", s->number);
            cvdebugnt("    PEDC:       vid           %s\n", s->volume_id ? s->volume_id : "");
            cvdebugnt("    PEDC:       cum_bytes_eos %s\n",
                      qtarndmp__u64_text(s->cum_bytes_eos, text));
            cvdebugnt("    PEDC:       cum_blocks_eos %s\n",
                      qtarndmp__u64_text(s->cum_blocks_eos, text));
        }
    }
}

} // namespace

// On failure *value is left untouched, so a caller can keep its previous number. Null text counts
// as length 0 and is refused.
extern "C" int qtarndmp__parse_hex64(const char *text, uint64_t *value)
{
    const size_t len = text == nullptr ? 0 : std::strlen(text);
    // Eighteen characters are the prefix and sixteen digits, exactly 64 bits, so the shifts below
    // cannot push out a significant digit.
    if (len < 3 || len > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    uint64_t v = 0;
    for (size_t i = 2; i < len; i++) {
        const int c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c)) return 0;
        // Each digit moves the earlier ones up four bits: for "0x1F", v is 1 and then 16 | 15 =
        // 31.
        v = (v << 4) |
            static_cast<uint64_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *value = v;
    return 1;
}

// Each link is read before its record is released, and every string goes back under the tag it was
// allocated with. The caller's pointer ends up null, so a second call finds an empty list.
extern "C" void qtarndmp__free_edcf(qtarndmp_edcf_tree **trees)
{
    for (qtarndmp_edcf_tree *t = *trees; t != nullptr;) {
        qtarndmp_edcf_tree *next = t->next;
        for (qtarndmp_edcf_section *s = t->sections; s != nullptr;) {
            qtarndmp_edcf_section *n = s->next;
            mm__free(kVidTag, s->volume_id);
            mm__free(kSectionTag, s);
            s = n;
        }
        mm__free(kPathTag, t->path);
        mm__free(kRealPathTag, t->real_path);
        mm__free(kTypeTag, t->backup_type);
        tx__free_text_list(&t->env);
        mm__free(kTreeTag, t);
        t = next;
    }
    *trees = nullptr;
}

extern "C" int qtarndmp__read_edcf(FILE *file, qtarndmp_edcf_tree **trees)
{
    *trees = nullptr;
    // The tail points at the link to fill next, which keeps the trees in file order without
    // walking the list.
    qtarndmp_edcf_tree **tail = trees, *current = nullptr;
    std::rewind(file);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n = 0;
    int status = 0;
    while (status == 0 && (n = getline(&line, &cap, file)) >= 0) {
        std::string text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // The cut comes after the newline is dropped and counts the leading letter, so the limit
        // applies to the text alone.
        if (text.size() > QTARNDMP_EDCF_LINE_MAX) text.resize(QTARNDMP_EDCF_LINE_MAX);
        if (!text.empty() && text[0] == 'i') {
            // The next "i" line is what ends the previous tree; the last one is finished after the
            // loop.
            finish_tree(current);
            current = static_cast<qtarndmp_edcf_tree *>(
                mm__calloc(kTreeTag, 1, sizeof(qtarndmp_edcf_tree)));
            if (current == nullptr) {
                cverror("no memory to allocate edcf tree record\n");
                status = kStatusSystem;
                break;
            }
            *tail = current;
            tail = &current->next;
            // The tree is already linked by now, so if its path cannot be copied the caller still
            // reaches and frees it through *trees.
            if ((current->path = dup(kPathTag, text.substr(1))) == nullptr) {
                cverror("no memory to allocate edcf path\n");
                status = kStatusSystem;
            }
            continue;
        }
        // The first equals sign divides name from value, so a value may contain more of them. In
        // "vTYPE=dump" it is at 5, giving the name "TYPE" from substr(1, 4) and the value "dump".
        const size_t eq = text.find('=');
        // Lines of other kinds, variables before any "i" line and variables without an equals sign
        // are skipped silently.
        if (text.empty() || text[0] != 'v' || current == nullptr || eq == std::string::npos)
            continue;
        if (!take_variable(current, text.substr(1, eq - 1), text.substr(eq + 1)))
            status = kStatusSystem;
    }
    // getline allocates this buffer and grows it as needed. The loop leaves by break or status and
    // not by return, so it is released on failure too.
    std::free(line);
    finish_tree(current);
    // Tracing waits for success because a failed parse can leave a tree with a null path.
    if (status == 0 && qtarndmp__session()->debug >= 1) trace_trees(*trees);
    return status;
}

// Counts one 512-byte header plus the data rounded up to 512-byte records, in whole blocks. With
// blocks of 10240, 9728 bytes are 19 records and a header, and 20479 / 10240 gives 1; one byte
// more gives 20480 / 10240 = 2. The result is 0 when no block size is set.
extern "C" int qtarndmp__edcf_blocks(int record_size, long length)
{
    if (record_size <= 0) return 0;
    return static_cast<int>((record_size + length + 511) / record_size);
}

namespace
{

int tape_block(const char *block, int length)
{
    return qtarndmp__tape_write(block, length);
}

// A header of mode 0444 for name with size, which the caller's records
// follow.
bool put_header(const char *name, int32_t size)
{
    qtar_entry e{};
    std::snprintf(e.path, sizeof e.path, "%s", name);
    e.mode = 0444;
    qtar__mode_type_bits('0', &e.mode);
    // A plain file, so that any tar reader extracts the text.
    e.normal_file = 1;
    e.size = size;
    char *header = qtar__start_header(&e, e.path, nullptr);
    if (header == nullptr) return false;
    qtar__finish_header(&e, header);
    return true;
}

// Puts the header and data out as one tar entry, then, if it took more than one block, an empty
// entry in a block of its own whose name carries the count, such as ###EDCF-BACKPOINTER-2. The
// stream must be at its start and hold length bytes.
int write_entries(FILE *f, long length, const char *name)
{
    char entry[64];
    std::snprintf(entry, sizeof entry, "###EDCF-%s", name);
    if (!put_header(entry, static_cast<int32_t>(length))) return kStatusSystem;
    for (long left = length; left > 0;) {
        char *r = qtar__next_record();
        if (r == nullptr) return kStatusSystem;
        const size_t want = left < 512 ? static_cast<size_t>(left) : 512;
        // The header has already promised length bytes, so a file that yields fewer cannot be
        // completed and the write fails.
        if (std::fread(r, 1, want, f) != want) {
            cverror("short read from EDCF\n");
            return kStatusSystem;
        }
        // Tar data fills whole 512-byte records. For 1000 bytes the second record takes 488 and is
        // padded with 24 zeros, so leftovers in the buffer do not reach the tape.
        std::memset(r + want, 0, 512 - want);
        qtar__use_records(r + 511);
        left -= static_cast<long>(want);
    }
    qtar__clear_block_rest();
    qtar__flush_block();
    qtarndmp_session &s = *qtarndmp__session();
    const int n = qtarndmp__edcf_blocks(s.block_size, length);
    if (n != 0) s.image_data = 1;
    cvdebugnt("    WECD: wrote %d tape block%s of EDCF data\n", n, n == 1 ? "" : "s");
    if (n > 1) {
        std::snprintf(entry, sizeof entry, "###EDCF-BACKPOINTER-%d", n);
        if (!put_header(entry, 0)) return kStatusSystem;
        qtar__clear_block_rest();
        qtar__flush_block();
    }
    return 0;
}

} // namespace

extern "C" int qtarndmp__write_edcf(void)
{
    qtarndmp_session &s = *qtarndmp__session();
    FILE *f = s.edcf;
    long length = -1;
    // Buffered text is flushed and the length measured at the end. The length stays -1 when an
    // earlier step fails, and a null stream is reported as EBADF because errno would mean nothing
    // then.
    if (f == nullptr || std::fflush(f) != 0 || std::fseek(f, 0, SEEK_END) != 0 ||
        (length = std::ftell(f)) < 0) {
        cverror("can't seek to end of EDCF - %s\n", std::strerror(f == nullptr ? EBADF : errno));
        return kStatusSystem;
    }
    std::rewind(f);
    // The entry's size field holds eleven octal digits; an EDCF that large
    // cannot be one entry.
    if (length > 0x7FFFFFFF) {
        cverror("can't seek to end of EDCF - %s\n", std::strerror(EFBIG));
        return kStatusSystem;
    }
    cvdebugnt("    WECD: writing %d bytes of EDCF data\n", static_cast<int>(length));
    // The tape device is still in TAPE mode: blocks go through the mover's
    // tape service.
    qtar__set_block_writer(tape_block);
    const int status = write_entries(f, length, s.edcf_name);
    // write_entries returns here on each of its failures as well, so the tape writer does not stay
    // installed for later blocks.
    qtar__set_block_writer(nullptr);
    // A partial read can leave the position anywhere; this returns it to the end.
    std::fseek(f, 0, SEEK_END);
    // A good write does not hide a nonzero exit status already held in the session.
    if (status == 0 && s.exit_status != 0) return s.exit_status;
    return status;
}

namespace
{

// Saves the stream's contents under the uuid in name, then closes it. A failed save is a warning
// and the job goes on; a failed close is an error with status 9. save_failure and close_failure
// are formats taking one string, whereas saved is plain text and may be null.
int save_object(int type, const char *name, FILE *&f, const char *save_failure, const char *saved,
                const char *close_failure)
{
    uu_uuid id{};
    int err = 0;
    std::fflush(f);
    if (!uu__from_string(&id, name, &err) || !qor__save(type, &id, f, QOR_MODE_WRITE, &err))
        cvwarn(save_failure, er__get_error(err));
    else if (saved != nullptr)
        cvdebugnt("%s", saved);
    const int rc = std::fclose(f);
    // fclose gives up the stream even when it fails, so the session's pointer is cleared in both
    // cases.
    f = nullptr;
    if (rc != 0) {
        cverror(close_failure, std::strerror(errno));
        return kStatusSystem;
    }
    return 0;
}

int disconnect_status(int err)
{
    if (err == NP_ERR_ILLEGAL_ARGS) return 17;
    if (err == NP_ERR_NOT_AUTHORIZED) return 18;
    return 21;
}

} // namespace

// The order matters: the EDCF goes to tape while its stream is open, the streams are saved and
// closed, the tape is finished, and the data connection goes last. The first failing step returns
// its status and the later ones do not run.
extern "C" int qtarndmp__finish(int backup)
{
    qtarndmp_session &s = *qtarndmp__session();
    // A database job's image carries no EDCF.
    if (!kd::qtar::session().shm) {
        if (s.data_id.server_type != QNP_SERVER_KELDRIN && s.edcf != nullptr) {
            if (backup)
                if (int st = qtarndmp__write_edcf(); st != 0) return st;
            cvdebugnt("    CLNP: saving EDCF on administrative server\n");
            if (int st = save_object(1, s.edcf_name, s.edcf, "can't save EDCF - %s\n", nullptr,
                                     "fclose of EDCF file failed - %s\n");
                st != 0)
                return st;
            if (s.pos != nullptr)
                if (int st =
                        save_object(2, s.pos_name, s.pos, "can't save NDMP position file - %s\n",
                                    "    CLNP: NDMP position file saved\n",
                                    "fclose of NDMP position file failed - %s\n");
                    st != 0)
                    return st;
        }
        // The filemark comes after the EDCF, so it closes the image with those blocks included. A
        // restore writes nothing and just changes the tape mode.
        if (backup) {
            if (int st = qtarndmp__write_filemark(); st != 0) return st;
        } else if (int st = qtarndmp__set_tape_mode(QNP_DEV_SCSI); st != 0) {
            return st;
        }
    }
    // When one connection serves as both data and mover, it is left alone here.
    if (s.data != nullptr && s.data != s.mover) {
        int err = 0;
        // A connection the filer already closed was the session's failure,
        // reported with its status; taking it down says nothing more.
        const bool lost = s.data->np != nullptr && ndmpIsClosed(s.data->np->conn) != 0;
        const int flags = QNP_DISC_GO_ON | (lost ? QNP_DISC_NO_CLOSE : 0);
        if (!qnp__disconnect(&s.data, flags, &err) && !lost) {
            cverror("can't disconnect from data service - %s\n", er__get_error(err));
            // Cleared on failure too, so the session keeps no pointer to a connection that was
            // being taken down.
            s.data = nullptr;
            return disconnect_status(err);
        }
        s.data = nullptr;
    }
    return 0;
}
