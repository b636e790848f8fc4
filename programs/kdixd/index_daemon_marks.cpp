// Deleted backup image marks: the deletion records of the client's lost
// backup images, the marks applied to a copy that is not yet current
// (".amxdeletions"), the mark a record is sent with, and the updater's
// apply qda that writes the marks into its copy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/deleted_archives.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

constexpr const char kAmxLeaf[] = ".amxdeletions";
constexpr int kLockTries = 15;
// Longest ".amxdeletions" taken: far more pairs than map slots exist.
constexpr long kAmxFileMax = 16L << 20;
// Offset of the mark in a section's record: 0 means not marked. A record has to be at least 20
// bytes long before this byte may be touched.
constexpr int kMarkByte = 19;

// What the marking functions share between calls. The pairs mirror the ".amxdeletions" file; the
// deletion records themselves are held by the qda library, and loaded tells whether they were
// read. stale starts out true so that the first refresh loads.
struct Marks {
    std::vector<std::pair<int, int>> pairs; // (reason, amx)
    qix__eid *eid = nullptr;
    bool eid_read = false;
    bool loaded = false;
    bool stale = true; // a database was opened since the last load
};

Marks &marks()
{
    static Marks m;
    return m;
}

// Messages of the daemon go to its log; the updater's travel to it.
void say(int level, int err, const char *text)
{
    // The updater's callback takes text alone, so the error's wording is joined to the line here;
    // dmn__log gets the error number itself.
    auto &d = daemon();
    if (d.updater_say != nullptr) {
        std::string line = text;
        if (err != 0) line += std::string(" - ") + er__get_error(err);
        d.updater_say(level, line.c_str());
    } else {
        dmn__log(0, level, err, "%s", text);
    }
}

std::string amx_path()
{
    return std::string(daemon().client_dir) + "/" + kAmxLeaf;
}

// Finds the first pair for a map slot, so an earlier line of the file wins over a later duplicate.
// The pointer goes into the vector and is good only until a pair is added or the list is cleared.
const int *pair_reason(int amx)
{
    for (const auto &p : marks().pairs)
        if (p.second == amx) return &p.first;
    return nullptr;
}

uint32_t be32(const unsigned char *p)
{
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would leave the int's range. Bytes 00 00 01 02 give 258.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The deletion record of the same backup image section: its creation
// times, file and section numbers and volume id.
qda_record *deletion_of(const unsigned char *data, int length)
{
    // The fields compared below reach up to byte 15.
    if (length < 16) return nullptr;
    qda_record *first = qda__get_arch_thread();
    if (first == nullptr) return nullptr;
    qix__arch_rec *a = nullptr;
    int err = 0;
    if (!qix__get_arch_data(data, length, &a, &err)) return nullptr;
    // Both sides keep at most QDA_TEXT_MAX characters.
    std::string volume(a->volume_id, strnlen(a->volume_id, QDA_TEXT_MAX));
    qix__free_arch(a);
    const uint32_t vs = be32(data + 4), image = be32(data + 8);
    // Stored as 16 unsigned bits but compared as signed numbers: bytes FF FF become -1, not 65535.
    const auto file_no = static_cast<int16_t>(be16(data + 12));
    const auto section = static_cast<int16_t>(be16(data + 14));
    for (qda_record *q = first; q != nullptr; q = q->next)
        if (static_cast<uint32_t>(q->vs_create_time) == vs &&
            static_cast<uint32_t>(q->image_create_time) == image && q->file_number == file_no &&
            q->section == section &&
            volume.compare(0, std::string::npos, q->volume_id, strnlen(q->volume_id, QDA_TEXT_MAX)) == 0)
            return q;
    return nullptr;
}

// The paths of a marked image go from the client's backup-dates file.
void clean_backup_dates(const unsigned char *data, int length)
{
    auto &d = daemon();
    qix__arch_rec *a = nullptr;
    int err = 0;
    if (!qix__get_arch_data(data, length, &a, &err)) {
        say(IXD_ERROR, err, "(abdc) can't get archive data for the given archive");
        return;
    }
    // Only an image with a deletion record loses its paths here; one marked solely by a pair or by
    // the expire list keeps them. Byte 18 is read without a length check, so callers must pass a
    // record longer than that, as every marked one is. A path that fails is reported and the rest
    // are still tried.
    if (deletion_of(data, length) != nullptr && d.has_client_uuid) {
        const auto number = static_cast<int32_t>(be32(data + 8));
        for (const qix__incl_rec *i = a->inclusions; i != nullptr; i = i->next) {
            if (qsd__delete_from_bdfile(&d.client_uuid, i->path, data[18], number, &err)) continue;
            char line[1400];
            std::snprintf(line, sizeof line,
                          "failed to delete path %s, level %d, host %s from backup_dates file",
                          i->path, data[18], d.settings.client);
            say(IXD_WARN, err, line);
        }
    }
    qix__free_arch(a);
}

// One number of a line: decimal, within an int.
bool number(const char **at, int *value)
{
    // Works on a copy of the position, so the caller's pointer and value stay as they were when
    // the number is refused.
    const char *p = *at;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checked at each digit, so a long run of digits can't overflow v. The bound is one above
        // the largest int to let -2147483648 through; a positive 2147483648 is refused after the
        // sign is applied.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return false;
    *value = static_cast<int>(v);
    *at = p;
    return true;
}

// "reason amx", and nothing else on the line: a reason of the three
// marks and a map slot.
bool pair_line(const char *line, int *reason, int *amx)
{
    // "2 17" gives reason 2 for slot 17; "2 17 x", "4 17" and "2 -1" are refused. The outputs may
    // already be written when the line is refused, so they count only when this returns true.
    const char *p = line;
    if (!number(&p, reason) || (*p != ' ' && *p != '\t') || !number(&p, amx)) return false;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return *p == '\0' && *reason >= 1 && *reason <= 3 && *amx >= 0;
}

bool add_pair(int reason, int amx)
{
    // A failed allocation becomes a plain false, which the callers can report. Duplicates are not
    // looked for here.
    try {
        marks().pairs.emplace_back(reason, amx);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

FSP_BEGIN_DECLS

int ixd__read_amx_deletions(int *err)
{
    *err = 0;
    auto &m = marks();
    m.pairs.clear();
    if (daemon().client_dir[0] == '\0') {
        say(IXD_ERROR, 0, "Error: can't make AMX_DELETIONS_LEAF pathname");
        // The comma form sets the error first and then returns 0; the same form is used throughout
        // these functions.
        return *err = IXD_ERR_NO_CLIENT_SPEC, 0;
    }
    int fd = open(amx_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A client without the file simply has no pairs, which is success with an empty list.
    if (fd < 0) return errno == ENOENT ? 1 : (*err = ER_SYSTEM_BASE + errno, 0);
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return *err = ER_SYSTEM_BASE + ENOMEM, 0;
    }
    // Lines are read by hand: a NUL or an over-long line spoils only its
    // own line.
    std::string line;
    bool spoiled = false;
    long taken = 0;
    for (int c; (c = std::fgetc(f)) != EOF && ++taken <= kAmxFileMax;) {
        if (c != '\n') {
            // The 65th character spoils the line. The rest is still consumed up to the newline, so
            // that the next line starts afresh.
            if (c == '\0' || line.size() >= 64)
                spoiled = true;
            else
                line.push_back(static_cast<char>(c));
            continue;
        }
        int reason = 0, amx = 0;
        bool ok = !spoiled && pair_line(line.c_str(), &reason, &amx);
        // Cleared before the pair is added, so that leaving the loop on a failed add doesn't hand
        // the same line to the last-line step below.
        line.clear();
        spoiled = false;
        if (!ok) continue;
        if (!add_pair(reason, amx)) {
            say(IXD_ERROR, 0, "(rad) can't add to num list");
            // A list cut short is not kept: it is emptied, and the call still returns 1.
            m.pairs.clear();
            break;
        }
    }
    // A last line without its newline counts as well.
    int reason = 0, amx = 0;
    if (!spoiled && !line.empty() && pair_line(line.c_str(), &reason, &amx) &&
        !add_pair(reason, amx)) {
        say(IXD_ERROR, 0, "(rad) can't add to num list");
        m.pairs.clear();
    }
    std::fclose(f);
    return 1;
}

int ixd__write_amx_deletions(int *err)
{
    *err = 0;
    std::string path = amx_path();
    if (daemon().client_dir[0] == '\0') {
        say(IXD_ERROR, 0, "Error: can't make AMX_DELETIONS_LEAF pathname");
        return *err = IXD_ERR_NO_CLIENT_SPEC, 0;
    }
    // Replaced whole, never written through a link left in its place.
    std::string temp = path + ".new";
    // A temporary file left by an interrupted run would make the O_EXCL open fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        say(IXD_ERROR, *err, ("can't open " + path).c_str());
        return 0;
    }
    std::string text;
    for (const auto &p : marks().pairs)
        text += std::to_string(p.first) + " " + std::to_string(p.second) + "\n";
    // The data is on disk before the rename, so the real name holds either the old list or the
    // complete new one. A short write counts as a failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    if (!ok) *err = ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
    close(fd);
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        say(IXD_ERROR, *err, ("can't open " + path).c_str());
    }
    return ok ? 1 : 0;
}

// Reads the three sources of marks: the pairs, the expire list and the client's deletion records.
// With lock set the records are read for update and a file in use is waited for, 15 tries with a
// second between them, so about 14 seconds. Without it a single try is made. If only the records
// fail, the pairs and the expire list can still give marks.
int ixd__load_deleted_images(int lock, int *err)
{
    auto &d = daemon();
    auto &m = marks();
    *err = 0;
    qda__free();
    m.loaded = false;
    // Cleared before the read: of the failures below, only a file in use sets it again, so after
    // another error the next attempt waits for a database to be opened.
    m.stale = false;
    int e = 0;
    ixd__read_amx_deletions(&e);
    if (!m.eid_read) {
        // Set before the read, so a list that can't be read is reported once and not tried at
        // every load. ixd__free_deletion_marks clears it.
        m.eid_read = true;
        if (!qix__read_eid_list(&m.eid, 0, &e)) say(IXD_ERROR, e, "can't read \"expire index data\" list");
    }
    if (!d.has_client_uuid) return *err = IXD_ERR_NO_CLIENT_SPEC, 0;
    for (int tries = 1;; ++tries) {
        if (qda__read(&d.client_uuid, lock ? QDA_READ_UPDATE : 0, err)) break;
        // The daemon's main loop never waits for a file in use: the
        // records are read again before the next mark.
        if (*err == QDA_ERR_FILE_IN_USE && !lock) {
            m.stale = true;
            say(IXD_DEBUG1, *err, "deleted backup section data in use; read again later");
            return 0;
        }
        if (*err != QDA_ERR_FILE_IN_USE || tries >= kLockTries) {
            char line[300];
            std::snprintf(line, sizeof line, "can't read deleted backup section data for %s",
                          d.settings.client);
            say(IXD_ERROR, *err, line);
            return 0;
        }
        sleep(1);
    }
    m.loaded = true;
    return 1;
}

int ixd__deleted_images_loaded(void)
{
    return marks().loaded ? 1 : 0;
}

void ixd__database_opened(void)
{
    marks().stale = true;
    int err = 0;
    // Without the client's uuid yet, the load waits for the first mark.
    if (daemon().has_client_uuid) ixd__load_deleted_images(0, &err);
}

void ixd__refresh_deleted_images(void)
{
    int err = 0;
    // The stale test comes first because finding the uuid may have to set up the object store;
    // that is worth doing only when a load is due.
    if (marks().stale && kd::ixd::client_uuid_known()) ixd__load_deleted_images(0, &err);
}

// Sets the mark in the caller's buffer and returns 1 if the record is marked. The sources are
// asked in order and the first hit decides: a mark already there, the pair of this map slot, a
// deletion record (2), the expire list (3). A negative amx means no slot is known and skips the
// pairs.
int ixd__mark_deleted(int amx, unsigned char *data, int length)
{
    if (data == nullptr || length <= kMarkByte) return 0;
    if (data[kMarkByte] != 0) return 1;
    if (amx >= 0) {
        if (const int *reason = pair_reason(amx)) {
            data[kMarkByte] = static_cast<unsigned char>(*reason);
            return data[kMarkByte] != 0;
        }
    }
    if (deletion_of(data, length) != nullptr) {
        data[kMarkByte] = 2;
        return 1;
    }
    auto &m = marks();
    if (m.eid != nullptr) {
        qix__arch_rec *a = nullptr;
        int err = 0;
        if (qix__get_arch_data(data, length, &a, &err)) {
            if (qix__eid_list_says_expired(m.eid, a)) data[kMarkByte] = 3;
            qix__free_arch(a);
        }
    }
    return data[kMarkByte] != 0;
}

// Needs the client's uuid, since the load fails without it. The order matters: marks go into the
// database first, then the pairs into their file, and only then are the deletion records closed.
// An error on the way skips the later steps, so the records stay open for another run.
int ixd__apply_deletions(qix__fh *fh, int *err)
{
    auto &d = daemon();
    auto &m = marks();
    *err = 0;
    if (!ixd__load_deleted_images(1, err)) {
        say(IXD_ERROR, *err, "can't lock/cache qda db");
        return 0;
    }
    qix__imrec *map = nullptr;
    int e = 0;
    int slots = 0;
    if (qix__read_amap(fh, &map, &e)) {
        slots = qix__amap_slots(map);
    } else if (e != QIX_ERR_IMAGE_NOT_FOUND) {
        // A database with no section map is not an error: there are no slots to go through, and
        // the deletion records are still closed below.
        say(IXD_ERROR, e, "can't read backup section map");
        qda__free();
        return *err = e, 0;
    }
    for (int i = 0; i < slots && e == 0; ++i) {
        // Slot entries start after the map's first 4 bytes; an rx of 0 is an empty slot.
        int rx = static_cast<int>(be32(map->data + 4 + QIX_AMAP_SLOT * i));
        if (rx == 0) continue;
        qix__imrec *r = nullptr;
        if (!qix__read_imrec(fh, QIX_RT_ARCHIVE, rx, &r, &e)) {
            char line[64];
            std::snprintf(line, sizeof line, "can't read arec at rx %d", rx);
            say(IXD_ERROR, e, line);
            break;
        }
        bool marked = r->used_len > kMarkByte && r->data[kMarkByte] != 0;
        if (!marked && ixd__mark_deleted(i, r->data, r->used_len)) {
            marked = true;
            // The pair is taken before the byte is overwritten, so the file keeps the reason, such
            // as 2 or 3, that the database loses.
            if (!pair_reason(i)) add_pair(r->data[kMarkByte], i);
            // In the database the mark is always 1.
            r->data[kMarkByte] = 1;
            if (!qix__write_imrec(r, &e)) {
                char line[64];
                std::snprintf(line, sizeof line, "can't rewrite arec at rx %d", rx);
                say(IXD_ERROR, e, line);
                qix__free_imrec(&r, nullptr);
                break;
            }
        }
        // Sections marked by an earlier run come through here too, so their dates and pairs are
        // completed if that run stopped midway. Their original reason is no longer in the record,
        // hence 1.
        if (marked) {
            clean_backup_dates(r->data, r->used_len);
            if (!pair_reason(i) && !add_pair(1, i)) say(IXD_ERROR, 0, "(aqda) can't add to num list");
        }
        qix__free_imrec(&r, nullptr);
    }
    if (e == 0 && !m.pairs.empty()) {
        int we = 0;
        if (!ixd__write_amx_deletions(&we)) e = we;
        std::string line = "amx deletions: ";
        for (size_t k = 0; k < m.pairs.size(); ++k) {
            char one[40];
            // Printed slot first: reason 2 for slot 17 shows as "17(2)". Lines are broken at 60
            // characters, and the 15 blanks match the width of "amx deletions: ".
            std::snprintf(one, sizeof one, "%d(%d)%s", m.pairs[k].second, m.pairs[k].first,
                          k + 1 < m.pairs.size() ? ", " : "");
            if (line.size() + std::strlen(one) > 60) {
                say(IXD_WARN, 0, line.c_str());
                line = std::string(15, ' ');
            }
            line += one;
        }
        say(IXD_WARN, 0, line.c_str());
    }
    if (e == 0) {
        int own = 0, unclaimed = 0;
        for (qda_record *q = qda__get_arch_thread(); q != nullptr; q = q->next) {
            // A record whose file names a client counts as the client's own; one without must
            // carry this client's uuid, otherwise it is left alone. No matching section is
            // required for a record to be closed.
            bool host_file = q->file != nullptr && uu__compare(&q->file->client, &uu__nil) != 0;
            if (host_file) {
                q->done = 1;
                ++own;
            } else if (uu__compare(&q->client, &d.client_uuid) == 0) {
                q->done = 1;
                ++unclaimed;
            }
        }
        char line[96];
        std::snprintf(line, sizeof line, "%d removed from client, %d removed from unclaimed", own,
                      unclaimed);
        say(IXD_DEBUG1, 0, line);
        if (!qda__update(&e)) say(IXD_ERROR, e, "can't update qda db");
    }
    qda__free();
    m.loaded = false;
    return e == 0 ? 1 : (*err = e, 0);
}

// Leaves an empty file instead of removing it; the next read finds no pairs either way. A failed
// write is reported by the writer itself.
void ixd__drop_amx_deletions(void)
{
    marks().pairs.clear();
    int err = 0;
    ixd__write_amx_deletions(&err);
}

void ixd__free_deletion_marks(void)
{
    auto &m = marks();
    m.pairs.clear();
    qix__free_eid_list(&m.eid);
    // Lets a later load read the expire list again.
    m.eid_read = false;
    m.loaded = false;
    qda__free();
}

FSP_END_DECLS
