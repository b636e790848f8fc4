// Shared routines that reach the domain: the daemons of a host, the
// process's device reservations for a job, a host's device attachments,
// volumes by volume id, NDMP DMA host lists, uuid lists and the help
// message file.
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/logs/message_files.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Records and qualifiers are allocated under separate tags, and cvt__free_daemon_list must hand
// each back under its own.
constexpr const char *kDaemonTag = "DVdv/daemon record";
constexpr const char *kQualifierTag = "DVdv/daemon qualifier";
constexpr int kServiceDaemon = 10;
// Components that cvt__inq_daemons lists without asking for their state; their state stays 0.
constexpr int kNoStateComponents[] = {20, 51, 88};
constexpr int kHostNameMax = 127;
constexpr int kDmaWordMax = 128;

// The help message file, open for the session once it was needed.
struct HelpFile {
    msg__handle *file = nullptr;
    // Owns the text behind the pointer cvt__message_text returned last, so that text lives until
    // the next lookup or until the file is closed.
    tx_text_list *last = nullptr;
};
HelpFile &help()
{
    // Built on first use and then shared by the open, lookup and close routines.
    static HelpFile h;
    return h;
}

bool read_int(const char *word, int *out)
{
    char *end = nullptr;
    long v = std::strtol(word, &end, 10);
    // The whole word must be a number: "12" is accepted, while "12x" and an empty word are
    // refused. *out is written only on success.
    if (*word == '\0' || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// One line of the service daemon's list: component, pid, qualifier, port.
bool parse_daemon_line(const char *line, cvt_daemon *d, std::string *qualifier)
{
    tx_token_state t{};
    t.cursor = line;
    t.flags = TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;
    // A token cannot be longer than its line, so a buffer of the line's length plus a NUL holds
    // any of them. It is reused for each field, and reading it through c_str stops at the token's
    // end.
    std::string word(std::strlen(line) + 1, '\0');
    if (!tx__next_token(&t, word.data()) || !read_int(word.c_str(), &d->component)) return false;
    if (!tx__next_token(&t, word.data()) || !read_int(word.c_str(), &d->pid)) return false;
    if (!tx__next_token(&t, word.data())) return false;
    *qualifier = word.c_str();
    // The port alone is optional. A line such as "20 812 main" gives component 20, pid 812,
    // qualifier main and port 0, whereas a line lacking one of the first three fields is refused.
    if (!tx__next_token(&t, word.data()) || !read_int(word.c_str(), &d->port)) d->port = 0;
    return true;
}

// Callback for qsd__walk_local_res, where data is the job that cvt__add_reservations passed in.
// Reservations of a kind other than 1 are passed over.
void add_device_reservation(void *data, int kind, const uu_uuid *resource, uint32_t cookie,
                            int *err)
{
    if (kind != 1) return;
    rj__add_resv(static_cast<rj_job *>(data), 1, resource, static_cast<int>(cookie), err);
}

} // namespace

msg__handle *kd::cvt::help_handle()
{
    // Null until cvt__open_help_file has succeeded, and again after cvt__close_help_file.
    return help().file;
}

extern "C" {

KDTOOL_API int cvt__inq_daemons(const cvd_cdesc *d, const qho_host *host, int states,
                                cvt_daemon **list)
{
    const char *name = host->header.name != nullptr ? host->header.name : "";
    // Refused before any connection is tried, since a host reached only through NDMP has no
    // service daemon to ask.
    if (host->access_mode == QHO_ACCESS_NDMP) {
        cvt__error(0, "Error: %s is accessed only via NDMP; no %s daemons run there.\n", name,
                   QTL_PRODUCT_NAME);
        return 0;
    }
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(d, kServiceDaemon, nullptr, 0, &h, &err)) {
        cvt__error(err, "Error: can't connect to %s service daemon\n", name);
        return 0;
    }
    tx_text_list *lines = nullptr;
    if (!qsd__inq_daemons(h, &lines, &err)) {
        cvt__error(err, "Error: can't inquire daemons from %s\n", name);
        // The message comes first because the disconnect writes to the same err.
        cvd__disconnect_buffered(h, &err);
        return 0;
    }
    if (list != nullptr) {
        // tail is the address of the link to fill next. Starting at the end of whatever *list
        // holds lets a caller gather several hosts in one list; *list must therefore be null or a
        // valid list on entry.
        cvt_daemon **tail = list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        for (int i = 0; lines != nullptr && i < lines->count; ++i) {
            cvt_daemon found{};
            std::string qualifier;
            // A line that cannot be read is skipped, leaving the other daemons in the list.
            if (!parse_daemon_line(lines->entries[i], &found, &qualifier)) continue;
            auto *rec = static_cast<cvt_daemon *>(mm__calloc(kDaemonTag, 1, sizeof(cvt_daemon)));
            if (rec == nullptr) {
                cvt__error(ER_SYSTEM_BASE + ENOMEM, "Error: can't malloc daemon record\n");
                break;
            }
            *rec = found;
            // An empty qualifier is left as a null pointer, which cvt__free_daemon_list checks
            // for.
            if (!qualifier.empty())
                rec->qualifier = tx__malloc_and_copy(kQualifierTag, qualifier.c_str());
            if (states) {
                bool asked = true;
                for (int c : kNoStateComponents)
                    if (rec->component == c) asked = false;
                int state = 0;
                // A failed state query is not reported: the daemon is still listed, with state 0.
                if (asked && cvd__get_daemon_state(d, rec->component, rec->qualifier, &state, &err))
                    rec->state = state;
            }
            *tail = rec;
            tail = &rec->next;
        }
    }
    tx__free_text_list(&lines);
    cvd__disconnect_buffered(h, &err);
    return 1;
}

KDTOOL_API void cvt__free_daemon_list(cvt_daemon **list)
{
    // Accepts a null list as well as an empty one. *list moves on past each freed record, so it
    // ends up null and can be filled again.
    while (list != nullptr && *list != nullptr) {
        cvt_daemon *next = (*list)->next;
        if ((*list)->qualifier != nullptr) mm__free(kQualifierTag, (*list)->qualifier);
        mm__free(kDaemonTag, *list);
        *list = next;
    }
}

KDTOOL_API int cvt__add_reservations(rj_job *job, int *err)
{
    *err = 0;
    // The walk has no result of its own here; success is judged by err, which
    // add_device_reservation also writes to through rj__add_resv.
    qsd__walk_local_res(add_device_reservation, job, err);
    return *err == 0 ? 1 : 0;
}

KDTOOL_API int cvt__free_host_attachments(const uu_uuid *host)
{
    char text[UU_STRING_SIZE];
    uu__to_string(host, text);
    // The store filters on the host's uuid, so only devices with an attachment to that host should
    // come back; the loop still compares each attachment, as a device may be attached to other
    // hosts too.
    const std::string selection = std::string("attach.host ") + text;
    qob_object_list *devices = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &devices, &err)) {
        cvt__error(err, "Error: can't enumerate devices\n");
        return 0;
    }
    for (int i = 0; devices != nullptr && i < devices->count; ++i) {
        const qob_list_entry &e = devices->entries[i];
        const char *name = e.name != nullptr ? e.name : "";
        qob_object *object = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &e.uuid, &object, &err)) {
            cvt__error(err, "Error: can't get device data for %s\n", name);
            // Trouble with one device is reported and the rest are still handled. The final result
            // is 1 even then; 0 means the devices could not be listed at all.
            continue;
        }
        auto *device = reinterpret_cast<qde_device *>(object);
        int freed = 0;
        for (qde_attachment *a = device->attachments; a != nullptr;) {
            // Read before the attachment may be freed, after which its next pointer is gone.
            qde_attachment *next = a->next;
            if (uu__compare(&a->host, host) == 0) {
                if (qde__free_attachment(device, a, &err))
                    ++freed;
                else
                    cvt__error(err, "Error: can't free attachment to %s\n", name);
            }
            a = next;
        }
        // The attachments were removed only from the fetched copy. One update writes them all
        // back, and a device that lost none is not written.
        if (freed > 0 && !qob__exec(object, nullptr, QOB_OP_UPDATE, nullptr, &err))
            cvt__error(err, "Error: can't update device %s\n", name);
        qob__free(object);
    }
    qob__free_object_list(devices);
    return 1;
}

// Succeeds only when exactly one current volume carries the id. record must have room for
// QDB_VOLUME_LEN bytes and is to be used only after a result of 1, as it may already be filled
// when a second match causes a refusal.
KDTOOL_API int cvt__find_volume_by_id(qdb_rhandle *db, const char *id, unsigned char *record)
{
    qdb_item_value value{};
    std::snprintf(value.text, sizeof value.text, "%s", id);
    int32_t oid = 0;
    // flags starts at 0 for the first search and becomes QDB_FIND_NEXT inside the loop, so each
    // later call continues from the previous match.
    int created = 0, err = 0, counted = 0, flags = 0;
    unsigned char buf[QDB_VOLUME_LEN];
    while (
        qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &value, flags, &oid, &created, &err)) {
        flags = QDB_FIND_NEXT;
        int len = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, buf, sizeof buf, &len, &err)) {
            cvt__error(err, "Error: cannot read volume id %s/oid %d record\n", id, oid);
            return 0;
        }
        const unsigned char state = buf[QDB_VOL_STATE];
        // Records in other states do not count towards uniqueness: one known volume beside records
        // in other states is still a single match.
        if (state != QDB_VS_REFERENCED && state != QDB_VS_KNOWN) continue;
        if (++counted > 1) {
            cvt__error(0, "Error: volume ID %s is not unique; use OIDs instead.\n", id);
            return 0;
        }
        // The orig volume is the oid of the volume copied, 0 for an original.
        namespace volrec = kd::qdb::volume_record;
        // Gives an original its own oid, so callers can read the field the same way for both. With
        // oid 57, a stored 0 becomes 57, while a copy of volume 41 keeps 41.
        if (volrec::word(buf, volrec::kOrigVolumeAt) == 0)
            volrec::put_word(buf, volrec::kOrigVolumeAt, oid);
        std::memcpy(record, buf, sizeof buf);
    }
    // The search is expected to end with "not found" once the matches run out; another code is a
    // real failure, even if a match was seen before it.
    if (err != QDB_ERR_NOT_FOUND) {
        cvt__error(err, "Error: can't find volume id %s\n", id);
        return 0;
    }
    if (counted == 0) {
        cvt__error(0, "Error: volume id %s not found.\n", id);
        return 0;
    }
    return 1;
}

KDTOOL_API int cvt__check_dma_hosts(char *text)
{
    // The caller's string is changed in place so that commas and blanks separate names alike. The
    // string must be writable, and the later messages show it with blanks.
    for (char *p = text; *p != '\0'; ++p)
        if (*p == ',') *p = ' ';
    tx_token_state t{};
    t.cursor = text;
    t.flags = TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY | TX_TOK_MAX_LENGTH;
    t.max_length = kDmaWordMax;
    // A name of kHostNameMax characters, 127, and its NUL fill these 128 bytes exactly.
    char word[kDmaWordMax];
    int err = 0;
    while (tx__next_token_int(&t, word, &err)) {
        if (std::strlen(word) > static_cast<size_t>(kHostNameMax)) {
            cvt__error(0, "Error: host name %s exceeds maximum length of %d characters\n", word,
                       kHostNameMax);
            return 0;
        }
        qob_object *object = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, word, &object, &err)) {
            cvt__error(err, "Error: can't read host object for host %s\n", word);
            return 0;
        }
        auto *host = reinterpret_cast<qho_host *>(object);
        // Both answers are taken before the object is freed, as host points into it.
        const bool kd = host->access_mode == QHO_ACCESS_KD;
        const bool server = (host->roles & (QHO_ROLE_ADMIN | QHO_ROLE_MEDIASERVER)) != 0;
        qob__free(object);
        if (!kd) {
            cvt__error(0, "Error: host %s does not run KDN software\n", word);
            return 0;
        }
        if (!server) {
            cvt__error(0, "Error: host %s is not a media server or the admin host\n", word);
            return 0;
        }
    }
    // The loop ends both at the end of the text and on a bad token, and err tells them apart. An
    // overlong word gets its own message with the limit.
    if (err == TX_ERR_TOKEN_TOO_LONG) {
        cvt__error(0,
                   "Error: NDMP DMA host string \"%s\" exceeds maximum length of %d characters\n",
                   text, kDmaWordMax);
        return 0;
    }
    if (err != 0) {
        cvt__error(err, "Error: NDMP DMA host string \"%s\" not valid\n", text);
        return 0;
    }
    return 1;
}

KDTOOL_API int cvt__uuid_list(const uu_list *uuids, uu_list **out)
{
    *out = nullptr;
    int err = 0;
    // A null or empty source list succeeds and leaves *out null.
    for (int i = 0; uuids != nullptr && i < uuids->count; ++i)
        if (!uu__add_to_uuid_list(out, &uuids->uuids[i], 0, &err)) {
            cvt__error(err, "Error: can't add to UUID list\n");
            // A partly built list is not handed out; the caller gets either the whole copy or
            // nothing to free.
            uu__free_uuid_list(out);
            return 0;
        }
    return 1;
}

KDTOOL_API int cvt__open_help_file(void)
{
    HelpFile &h = help();
    // Later calls reuse the open file, so callers may ask for it freely.
    if (h.file != nullptr) return 1;
    char path[PATH_MAX];
    int err = 0;
    if (!cvcf__local_component_name(16, path, sizeof path, &err)) {
        cvt__error(err, "Error: failed to get help filename\n");
        return 0;
    }
    std::string file = std::string(path) + "/kdtoolhelp.msg";
    // size leaves out the terminating NUL, so a path of exactly PATH_MAX characters is already too
    // long.
    if (file.size() >= PATH_MAX) {
        cvt__error(CVT_ERR_PATH_TOO_LONG, "Error: failed to build help file pathname\n");
        return 0;
    }
    if (!msg__open(file.c_str(), &h.file, &err)) {
        // Kept null so that the next call tries to open the file again instead of using a handle
        // that failed.
        h.file = nullptr;
        cvt__error(err, "Error: can't open help file %s\n", file.c_str());
        return 0;
    }
    return 1;
}

// Returns the first line of the message, or an empty string, never null. The text belongs to the
// help state: a caller that needs it beyond the next lookup or the close must copy it.
KDTOOL_API const char *cvt__message_text(int *err, const char *key)
{
    *err = 0;
    HelpFile &h = help();
    if (h.file == nullptr && !cvt__open_help_file()) return "";
    // The previous message is released here, which ends the life of the pointer returned before.
    tx__free_text_list(&h.last);
    if (!msg__fetch(h.file, key, &h.last, err) || h.last == nullptr || h.last->count == 0)
        return "";
    return h.last->entries[0];
}

KDTOOL_API void cvt__close_help_file(void)
{
    HelpFile &h = help();
    int err = 0;
    // Works the same when the file was never opened. Clearing the handle afterwards lets a later
    // lookup open the file anew.
    tx__free_text_list(&h.last);
    if (h.file != nullptr) msg__close(h.file, &err);
    h.file = nullptr;
}

} // extern "C"
