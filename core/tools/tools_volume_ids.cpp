/* The next free volume id from the volume-id file of the administrative
 * server. Every program of the domain that hands out ids holds the file's
 * reservation around the read and the write back, so two labelling jobs
 * never get the same id. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

namespace
{

// An id is made by reading the first line of the volume-id file, trying ids from there until the
// catalog has no volume of that name, and writing the following id back. qtl__volume_id_make puts
// this between reserve_file and the release, and opens a catalog connection if the caller brought
// none. Once the reservation is held, errors are collected in FirstError instead of returned at
// once, so the cleanup always runs. The VolumeId that find_free advances is what make_id stores
// for the next caller.
constexpr int kError = 7;
constexpr int kInfo = 3;
constexpr int kContinued = 6;
// Attempts at the reservation. With the default pause of 1000 ms, the 119 pauses between them last
// about two minutes.
constexpr int kTries = 120;
constexpr int kLineMax = 1024;
constexpr int kNewWidth = 6;
// The longest id in characters, leaving room for the NUL in a buffer of QTL_VOLUME_ID_SIZE.
constexpr int kLongest = QTL_VOLUME_ID_SIZE - 1;
constexpr const char *kWhat = "volume-id file";

// Keeps the first error met; later ones are dropped.
struct FirstError {
    int code = 0;
    void note(int e)
    {
        if (code == 0) code = e;
    }
};

// A volume id as prefix and a zero-padded decimal number of fixed width.
// The number is kept as its digits, so that any width that fits an id
// counts and wraps without overflow.
struct VolumeId {
    // Never empty after parse_line or new_series.
    std::string prefix;
    std::string digits;

    std::string text() const { return prefix + digits; }
    // (number + 1) modulo 10^width, where 0 becomes 1.
    void advance()
    {
        // Carries from the right: "000199" becomes "000200". When each digit was a 9, i ends at -1
        // and the zeros get a final 1, so "999999" becomes "000001".
        int i = int(digits.size()) - 1;
        for (; i >= 0 && digits[size_t(i)] == '9'; --i)
            digits[size_t(i)] = '0';
        if (i >= 0)
            digits[size_t(i)]++;
        else if (!digits.empty())
            digits.back() = '1';
    }
};

// The starting id for a file with no usable line. A named sequence "full" gives "full-000001";
// otherwise a prefix "A" gives "A-000001", and with neither it is "VOL000001". The length is not
// checked here but in find_free.
VolumeId new_series(int kind, const char *name, const char *prefix)
{
    VolumeId id;
    if (kind == CVCF_NK_VOL_SEQUENCE && name != nullptr && name[0] != '\0')
        id.prefix = std::string(name) + "-";
    else if (prefix != nullptr && prefix[0] != '\0')
        id.prefix = std::string(prefix) + "-";
    else
        id.prefix = "VOL";
    id.digits = std::string(kNewWidth - 1, '0') + "1";
    return id;
}

// The id a first line holds; false when nothing printable is left of it.
bool parse_line(const char *line, VolumeId *id)
{
    std::string kept;
    // Blanks and control characters are dropped wherever they stand, also inside the id, and so
    // are bytes beyond ASCII, whether char is signed or not.
    for (const char *p = line; *p != '\0'; ++p)
        if (*p >= 33 && *p <= 126) kept += *p;
    if (kept.empty()) return false;
    size_t start = kept.size();
    // Stopping at 1 keeps at least one character in the prefix, even if it is a digit: "VOL000041"
    // splits into "VOL" and "000041", "12345" into "1" and "2345".
    while (start > 1 && kept[start - 1] >= '0' && kept[start - 1] <= '9')
        --start;
    id->prefix = kept.substr(0, start);
    id->digits = kept.substr(start);
    // An id without a trailing number starts a series of its own: "TAPE" goes on as "TAPE000001".
    if (id->digits.empty()) id->digits = std::string(kNewWidth - 1, '0') + "1";
    return true;
}

// 10 to the width, saturated: how many ids the series holds.
uint64_t series_size(size_t width)
{
    uint64_t m = 1;
    for (size_t i = 0; i < width; ++i) {
        // Tested before multiplying, so m never wraps. Width 6 gives 1000000, width 19 still fits,
        // and from width 20 on the result is UINT64_MAX.
        if (m > UINT64_MAX / 10) return UINT64_MAX;
        m *= 10;
    }
    return m;
}

std::string host_name(const uu_uuid *host)
{
    char name[QOB_TEXT_NAME_SIZE];
    return qob__text_name(QOB_TYPE_HOST, host, name);
}

// The pause comes from the library's state and is one second only when there is none to ask.
void wait_a_second()
{
    const kd::qtl::State *s = kd::qtl::state();
    std::this_thread::sleep_for(std::chrono::milliseconds(s != nullptr ? s->wait_ms : 1000));
}

// Retries only while another holder has the reservation; any other error ends it at once. After a
// true return the caller must release it. When the attempts run out, *err is still QSD_ERR_IN_USE.
bool reserve_file(int *err)
{
    const uu_uuid nil = uu__nil;
    for (int attempt = 1;; ++attempt) {
        uint32_t cookie = 0;
        qsd_res *holders = nullptr;
        if (qsd__reserve(QSD_RES_VOLUME_IDS, &nil, &cookie, &holders, err)) {
            qsd__free_res(&holders);
            if (attempt > 1)
                tio__printf(kInfo, "Info: the %s is now unlocked; continuing.\n", kWhat);
            return true;
        }
        if (*err != QSD_ERR_IN_USE) {
            qsd__free_res(&holders);
            tio__printf(kError, "Error: can't reserve %s - %s\n", kWhat, er__get_error(*err));
            return false;
        }
        // The first note waits for the third attempt, so a short hold by another job passes
        // without one. The holder is named only if the service daemon returned one.
        if (attempt == 3 && holders != nullptr) {
            tio__printf(kInfo, "Note: The %s is locked by host %s, process %d (%s).\n", kWhat,
                        host_name(&holders->host).c_str(), holders->pid,
                        cvu__component_name(holders->component));
            tio__printf(kContinued, "      Waiting for it.\n");
        } else if (attempt == 3) {
            tio__printf(kInfo, "Note: The %s is locked.  Waiting for it.\n", kWhat);
        } else if (attempt == 31) {
            tio__printf(kInfo, "Note: The %s is still locked.  Waiting further.\n", kWhat);
        } else if (attempt == 61) {
            tio__printf(kInfo,
                        "Note: The %s is still locked after a minute.  Waiting one more minute.\n",
                        kWhat);
        }
        // Each attempt gets its own holder list, so it is freed before the next one and before
        // giving up.
        qsd__free_res(&holders);
        if (attempt == kTries) {
            tio__printf(kError, "Error: the %s never became available.  Can't continue.\n", kWhat);
            return false;
        }
        wait_a_second();
    }
}

// Finds the first id of the series, from id on, that the catalog does not
// hold; id then names the one after it. *skipped counts the ids in use.
bool find_free(qdb_rhandle *db, VolumeId *id, std::string *found, int *skipped, int *err)
{
    const uint64_t m = series_size(id->digits.size());
    // Bounds the search to one round of the series. As advance skips 0 when it wraps, a start at 0
    // tries each number once, and any other start comes back to its first id on the last try.
    for (uint64_t tries = 0; tries < m; ++tries) {
        std::string candidate = id->text();
        // This also protects the copies further on: a candidate that passes fits, with its NUL, in
        // a buffer of QTL_VOLUME_ID_SIZE. The width never changes, so a series that is too long
        // fails on its first try.
        if (candidate.size() > size_t(kLongest)) {
            tio__printf(kError, "Error: volume ID '%s' must be %d characters or fewer\n",
                        candidate.c_str(), kLongest);
            *err = QTL_ERR_VOLUME_ID_TOO_LONG;
            return false;
        }
        if (id->prefix.size() > size_t(QTL_VOLUME_ID_PREFIX_MAX)) {
            tio__printf(kError, "Error: last %d characters of volume ID '%s' must be numeric\n",
                        kNewWidth, candidate.c_str());
            *err = QTL_ERR_VOLUME_ID_FORM;
            return false;
        }
        *found = candidate;
        // Advanced before the lookup, so that on success id already names what the file must hold
        // next.
        id->advance();
        qdb_item_value value{};
        std::memcpy(value.text, candidate.c_str(), candidate.size() + 1);
        int32_t oid = 0;
        if (!qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &value, 0, &oid, nullptr, err)) {
            // Not found is the wanted answer, so its error code is cleared; any other code means
            // that the catalog could not tell, and the id must not be given out.
            if (*err != QDB_ERR_NOT_FOUND) {
                tio__printf(kError, "Error: error reading volumes database - %s\n",
                            er__get_error(*err));
                return false;
            }
            *err = 0;
            return true;
        }
        ++*skipped;
    }
    tio__printf(kError, "Error: volume ID space exhausted\n");
    *err = QTL_ERR_VOLUME_IDS_EXHAUSTED;
    return false;
}

// Opens the file, creating a missing one unless it was named by path.
bool open_file(int kind, const char *name, cvcf_cached_file **file, int *err)
{
    if (cvcf__cache_file(&cvd__admin_cdesc, kind, name, file, err)) return true;
    if (*err == int(ER_SYSTEM_BASE + ENOENT) && kind != CVCF_NK_PATH &&
        kind != CVCF_NK_ADMIN_FILE &&
        cvcf__new_file(&cvd__admin_cdesc, kind, name, nullptr, file, err))
        return true;
    tio__printf(kError, "Error: can't cache or create volume id file - %s\n", er__get_error(*err));
    return false;
}

// Reads the first line and hands out the id; the file is rewritten only
// when a free id was found.
bool make_id(qdb_rhandle *db, cvcf_cached_file *file, int kind, const char *name,
             const char *prefix, char *out, int out_size, int *err)
{
    char line[kLineMax + 1];
    bool had_line = true;
    cvcf__rewind(file);
    if (!cvcf__next_line(file, line, sizeof line, err)) {
        // An empty file is no error: it starts a new series, and there is no old line to delete
        // later.
        if (*err != CVCF_ERR_EOF) {
            tio__printf(kError, "Error: can't read volume id file - %s\n", er__get_error(*err));
            return false;
        }
        *err = 0;
        had_line = false;
    }
    VolumeId id;
    if (!had_line || !parse_line(line, &id)) id = new_series(kind, name, prefix);
    std::string found;
    int skipped = 0;
    // A return here leaves the file as it was, so a failed search uses up no id.
    if (!find_free(db, &id, &found, &skipped, err)) return false;
    std::memset(out, 0, size_t(out_size));
    std::memcpy(out, found.c_str(), found.size());
    // Reading moved the position past the first line. Going back makes the delete and the insert
    // replace that line and leave the others alone.
    cvcf__rewind(file);
    if ((had_line && !cvcf__delete_line(file, err)) ||
        !cvcf__insert_line(file, id.text().c_str(), err) || !cvcf__update(file, err))
        return false;
    if (skipped > 0)
        tio__printf(kInfo, "Info: next volume ID to assign was in use, skipped to next free volume "
                           "ID\n");
    return true;
}

} // namespace

// Returns 1 with the id in out, or 0 with the first error in *err. A db passed in stays open; with
// a null one, a connection is made for this call alone.
int qtl__volume_id_make(qdb_rhandle *db, int kind, const char *name, const char *prefix, char *out,
                        int out_size, int *err)
{
    *err = 0;
    // Checked before the reservation is taken, so there is nothing to undo.
    if (out == nullptr || out_size < QTL_VOLUME_ID_SIZE) {
        *err = QTL_ERR_BUFFER_TOO_SMALL;
        return 0;
    }
    if (name == nullptr) name = "";
    if (!reserve_file(err)) return 0;
    // From here on the reservation is held, so no step may return early.
    FirstError first;
    int e = 0;
    qdb_rhandle *made = nullptr;
    if (db == nullptr) {
        if (qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &made, &e)) {
            db = made;
        } else {
            tio__printf(kError, "Error: can't access volumes database - %s\n", er__get_error(e));
            first.note(e);
        }
    }
    cvcf_cached_file *file = nullptr;
    // The second branch is for a failed open, which leaves file null. When both steps succeed file
    // is set, so neither branch notes an error.
    if (first.code == 0 && open_file(kind, name, &file, &e) &&
        !make_id(db, file, kind, name, prefix, out, out_size, &e))
        first.note(e);
    else if (first.code == 0 && file == nullptr)
        first.note(e);
    if (made != nullptr && !qdb__disconnect_db_host(made, &e)) {
        tio__printf(kError, "Error: can't disconnect from volumes DB host - %s\n",
                    er__get_error(e));
        // An error after the file was updated still fails the call. The id is then passed over,
        // not given out twice.
        first.note(e);
    }
    const uu_uuid nil = uu__nil;
    // Must name the same resource and uuid as reserve_file, and comes after the write back:
    // released sooner, another job could read the old line and get the same id.
    if (!qsd__release(QSD_RES_VOLUME_IDS, &nil, &e)) {
        tio__printf(kError, "Error: can't release lock on volume id file - %s\n", er__get_error(e));
        first.note(e);
    }
    if (file != nullptr) cvcf__free_cached_file(file, 0, &e);
    *err = first.code;
    return first.code == 0;
}
