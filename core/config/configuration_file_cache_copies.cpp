/* Cached files copied to and from local text files, and device event
 * records sent to the administrative server. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"

namespace
{

// Pieces a local line is read in (a longer line becomes several lines).
constexpr int kPieceMax = 2047;

} // namespace

// Writes from offset 0 and leaves the cursor alone. Each line gets a newline, so a last line
// without one gains it: "a\nb" is written as "a\nb\n".
int cvcf__copy_from_cached_file(cvcf_cached_file *entry, const char *path, int *err)
{
    *err = 0;
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) return kd::cvcf::fail(err, ER_SYSTEM_BASE + errno);
    int at = 0;
    bool ok = true;
    while (ok && at < entry->length) {
        const void *nl =
            std::memchr(entry->data + at, '\n', static_cast<size_t>(entry->length - at));
        int end = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - entry->data)
                                : entry->length;
        ok = std::fwrite(entry->data + at, 1, static_cast<size_t>(end - at), f) ==
                 static_cast<size_t>(end - at) &&
             std::fputc('\n', f) != EOF;
        at = end + 1;
    }
    // errno is saved before fclose can change it. fclose flushes buffered text, so a write error
    // may first appear there; an earlier error takes precedence.
    int code = ok ? 0 : errno;
    if (std::fclose(f) != 0 && code == 0) code = errno;
    if (code != 0) return kd::cvcf::fail(err, ER_SYSTEM_BASE + code);
    return 1;
}

// The entry is emptied only once the source is open, and since cvcf__insert_line moves the cursor
// on, the lines append in order. A failure partway leaves the lines inserted so far.
int cvcf__copy_to_cached_file(const char *path, cvcf_cached_file *entry, int *err)
{
    *err = 0;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return kd::cvcf::fail(err, ER_SYSTEM_BASE + errno);
    cvcf__inv_file_data(entry);
    char piece[kPieceMax + 1];
    int ok = 1;
    while (ok && std::fgets(piece, sizeof piece, f) != nullptr) {
        size_t n = std::strlen(piece);
        if (n > 0 && piece[n - 1] == '\n') piece[n - 1] = '\0';
        ok = cvcf__insert_line(entry, piece, err);
    }
    // fgets returns null both at the end and on a read error, and ferror tells them apart.
    if (ok && std::ferror(f)) ok = kd::cvcf::fail(err, ER_SYSTEM_BASE + EIO);
    std::fclose(f);
    return ok;
}

int cvcf__log_wst_event(const uu_uuid *device, const void *record, int length, int *err)
{
    *err = 0;
    if (length <= 0) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    // Checked before a connection is taken, so a record too long to fit from CVCF_WSTLOG_RECORD_AT
    // on sends nothing.
    if (length > CVD_BUFFER_SIZE - CVCF_WSTLOG_RECORD_AT)
        return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    cvd_bhandle *h = nullptr;
    if (!cvu__get_shared_conn(&h, err)) return 0;
    // Converted in a copy, so the caller's identifier is left as it was; the record itself is
    // copied byte for byte.
    uu_uuid net = *device;
    uu__to_network(device, &net);
    std::memcpy(h->request_body, &net, sizeof net);
    std::memcpy(h->request_body + CVCF_WSTLOG_RECORD_AT, record, static_cast<size_t>(length));
    return kd::cvcf::exchange(h->conn, CVCF__WSTLOG_REQ_MT, CVCF_WSTLOG_REQ_LEN + length,
                              h->request_body, 0, err, true);
}
