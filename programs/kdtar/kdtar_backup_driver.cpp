// The backup driver: settles who owns the image and on which volume it
// goes, opens the index, writes the first label and the image's control
// records, has each entry of the backup description backed up through its
// NDMP data service, and finishes the image, its catalog records and the
// backup dates.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/media/device_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "platform/text/hex.h"
#include "platform/text/uuid.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_backup_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_backup_driver.h"
#include "programs/kdtar/kdtar_backup_entries.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/kdtar_volume_change.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace kd::qtar
{

BackupState &backup_state()
{
    static BackupState b;
    return b;
}

} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

constexpr int kOwnerMax = 31;
constexpr int kDevicePathMax = 255;
constexpr int kStatusIndexCreate = 34;
constexpr int kStatusTagTaken = 53;
constexpr int kStatusKey = 89;
constexpr int kStatusMedia = 45;

void copy(char *to, size_t size, const std::string &from)
{
    std::strncpy(to, from.c_str(), size - 1);
    to[size - 1] = 0;
}

std::string label_field(const char *label, int at, int width)
{
    char out[80] = "";
    if (label != nullptr) qvl__label_text(label, at, width, out, sizeof out);
    return out;
}

std::string when(int64_t t)
{
    time_t at = static_cast<time_t>(t);
    struct tm tm {
    };
    localtime_r(&at, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %Y at %X", &tm);
    return text;
}

// ---- The volume layer under the NDMP backup ----

void current_label_info(qtarndmp_label_info *out)
{
    *out = qtarndmp_label_info{};
    const char *l = qtar__current_label();
    if (l == nullptr || !archive_state().labeled) return;
    out->current = 1;
    copy(out->volume_id, sizeof out->volume_id, label_field(l, QVL_LB_VOLUME_ID, QVL_LW_TEXT));
    copy(out->volume_tag, sizeof out->volume_tag, label_field(l, QVL_LB_TAG, QVL_LW_TEXT));
    out->section = int(qvl__label_number(l, QVL_LB_SECTION, QVL_LW_NUMBER));
}

int next_volume()
{
    return volume_end_of_volume(1) ? 0 : QTAR_STATUS_SYSTEM;
}

int back_over_filemark()
{
    wst_status st{};
    return qtar__do_op(WST_OP_BSFM, 1, &st) < 0 ? kStatusMedia : 0;
}

int back_over_record()
{
    wst_status st{};
    return qtar__do_op(WST_OP_BSR, 1, &st) < 0 ? kStatusMedia : 0;
}

// ---- Settling the image ----

// The key a job that encrypts backs up with: a transient job carries its
// own, in the one-time keystore of the job that asked for it (its parent
// job uuid); any other names the key of its client host's keystore. The
// label names it by its hash and salt.
void obtain_key(qse_key *key)
{
    Session &s = session();
    const rj_job *job = s.job;
    int err = 0;
    const uu_uuid *owner = s.client_known ? &s.client_uuid : nullptr;
    if (job != nullptr && job->encryption == QSE_STATE_TRANSIENT) owner = &job->parent_job_uuid;
    bool ok = job != nullptr &&
              qse__get_key(owner, job->algorithm, job->keyhash, QSE_GET_ANY_ALGORITHM, key, &err);
    if (!ok) {
        explicit_bzero(key, sizeof *key);
        if (err == 0) err = QSE_ERR_BAD_PARAMETER;
        qtar__fatal(kStatusKey, "encryption create error %s for job %s.\n", er__get_error(err),
                    job != nullptr && job->id != nullptr ? job->id : "(no job)");
    }
    // The label names the key by its algorithm and hash, as a restore
    // fetches it.
    s.encryption_algorithm = key->algorithm;
    qtar_label_source *src = qtar__label_source();
    util__bin_to_hex(key->hash, QSE_HASH_SIZE, src->enc_hash, sizeof src->enc_hash);
    util__bin_to_hex(key->salt, QSE_SALT_SIZE, src->enc_salt, sizeof src->enc_salt);
}

// Once the archive is open the kind of encryption is settled, and the key
// goes to whoever enciphers the image: a drive that encrypts takes it when
// the mover takes the tape over; with software encryption the system's own
// data service enciphers the stream it sends. Another maker's data service
// never gets it. The NDMP session wipes what it holds when it ends; the
// caller's copy is wiped here.
void place_key(qse_key *key)
{
    const Session &s = session();
    const int kind = archive_state().encryption_kind;
    if (s.encrypt && kind == kd::qtar::kEncryptHardware)
        qtarndmp__set_drive_key(key);
    else if (s.encrypt && kind == kd::qtar::kEncryptSoftware &&
             qtarndmp__session()->data_id.server_type == QNP_SERVER_KELDRIN)
        qtarndmp__set_key(key, s.encryption_state);
    explicit_bzero(key, sizeof *key);
}

// A tag given for the image must not name another volume already.
void check_given_tag(const char *tag, const char *library_tag)
{
    const std::string in_label = label_field(qtar__current_label(), QVL_LB_TAG, QVL_LW_TEXT);
    if (in_label == tag || (library_tag != nullptr && std::strcmp(library_tag, tag) == 0)) return;
    int err = 0;
    qdb_rhandle *catalog = qtar__catalog(&err);
    qdb_item_value value{};
    copy(value.text, sizeof value.text, tag);
    int32_t oid = 0;
    if (catalog != nullptr && qdb__find_object(catalog, QDB_VOLUME, QDB_ITEM_VOLUME_TAG, &value,
                                               QDB_FIND_SKIP_DELETED, &oid, nullptr, &err)) {
        cverror("the given tag, %s, duplicates one already assigned to volume OID %d.\n", tag,
                int(oid));
        qtar__fatal(kStatusTagTaken, "please choose another tag.\n");
    }
    if (err != QDB_ERR_NOT_FOUND)
        cvdebugnt("    CREA: volume tag check of %s against db failed - %s\n", tag,
                  er__get_error(err));
}

// The record every label of the image is made from, and the session's
// history entry that later volumes copy.
void fill_history(const std::string &owner, const char *library_tag)
{
    Session &s = session();
    BackupState &b = backup_state();
    const qtar_options *o = s.opts;
    qtar_label_source *src = qtar__label_source();
    qtar_history_entry h{};
    const char *volume_id = qtar__volume_id();
    check_volume_id(volume_id);
    copy(src->volume_id, sizeof src->volume_id, volume_id);
    copy(h.volume_id, sizeof h.volume_id, volume_id);
    copy(src->owner, sizeof src->owner, owner);
    copy(h.owner, sizeof h.owner, owner);
    const auto *user = reinterpret_cast<const qus_user *>(s.session_user);
    char text[40];
    uu__to_string(user != nullptr ? &user->header.uuid : &uu__nil, text);
    copy(src->owner_uuid, sizeof src->owner_uuid, text);
    copy(h.owner_uuid, sizeof h.owner_uuid, text);
    uu__to_string(user != nullptr ? &user->class_uuid : &uu__nil, text);
    copy(src->class_uuid, sizeof src->class_uuid, text);
    copy(h.class_uuid, sizeof h.class_uuid, text);
    qtar__history_db_fields(&h);
    if (s.encrypt) {
        src->enc_state = qse__encode_idmap(QSE_IDMAP_STATE_LETTER, s.encryption_state)[0];
        copy(src->enc_algorithm, sizeof src->enc_algorithm,
             qse__encode_idmap(QSE_IDMAP_ALGORITHM_UPPER, s.encryption_algorithm));
    }
    qtar__history_enc_fields(&h);
    ArchiveState &a = archive_state();
    std::string device;
    if (!a.entries.empty())
        device = a.entry().object != nullptr && a.entry().object->header.name != nullptr
                     ? a.entry().object->header.name
                     : a.entry().text;
    if (device.size() > size_t(kDevicePathMax))
        qtar__fatal(QTAR_STATUS_CLI, "the device filename \"%s\" must be %d characters or fewer\n",
                    device.c_str(), kDevicePathMax);
    copy(h.device, sizeof h.device, device);
    const std::string client = s.client.empty() ? s.this_host : s.client;
    copy(src->client, sizeof src->client, client);
    copy(h.client, sizeof h.client, client);
    if (s.client_known) {
        uu__to_string(&s.client_uuid, text);
        copy(src->client_uuid, sizeof src->client_uuid, text);
    }
    copy(h.index_path, sizeof h.index_path, b.index_path != nullptr ? b.index_path : "");
    copy(h.description, sizeof h.description, o->bdf != nullptr ? o->bdf : "****");
    const int sequence = src->sequence > 0 ? src->sequence : 1;
    std::snprintf(h.sequence, sizeof h.sequence, "%d", sequence);
    std::snprintf(h.file_number, sizeof h.file_number, "%d", qtar__label_session()->file_number);
    src->create_time = b.create_time;
    std::snprintf(h.create_time, sizeof h.create_time, "%d", int(b.create_time));
    src->level = o->level;
    std::snprintf(h.level, sizeof h.level, "%d", o->level);
    src->expire_time = int32_t(s.image_expiry);
    uu_uuid id{};
    int err = 0;
    if (!uu__create(&id, &err))
        qtar__fatal(QTAR_STATUS_UUID, "can't make backup image UUID - %s\n", er__get_error(err));
    uu__to_string(&id, src->image_uuid);
    copy(h.image_uuid, sizeof h.image_uuid, src->image_uuid);
    if (!uu__create(&id, &err))
        qtar__fatal(QTAR_STATUS_UUID, "can't make backup section UUID - %s\n", er__get_error(err));
    uu__to_string(&id, src->section_uuid);
    copy(h.section_uuid, sizeof h.section_uuid, src->section_uuid);
    const std::string in_label = label_field(qtar__current_label(), QVL_LB_TAG, QVL_LW_TEXT);
    if (!in_label.empty()) {
        copy(h.tag, sizeof h.tag, in_label);
        cvdebugnt("    CREA: setting history tag to \"%s\" from volume label\n", h.tag);
    } else if (library_tag != nullptr && library_tag[0]) {
        copy(h.tag, sizeof h.tag, library_tag);
        cvdebugnt("    CREA: setting history tag to \"%s\" from LM temp tag\n", h.tag);
    } else {
        cvdebugnt("    CREA: history has null volume tag because none found on volume or label\n");
    }
    if (!qtar__history_add(&h, "CVcr/create_archive/history_list", &err))
        qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add history entry - %s\n", er__get_error(err));
}

// The banner's version number, a comma and the banner.
std::string version_stamp()
{
    const std::string line = banner();
    size_t from = line.find_first_of("0123456789");
    size_t to = from == std::string::npos ? from : line.find(' ', from);
    std::string version =
        from == std::string::npos
            ? std::string()
            : line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    return version + "," + line;
}

// The index records that open an image and describe its first volume.
void index_head(const std::string &stamp)
{
    const Session &s = session();
    const qtarndmp_session *ns = qtarndmp__session();
    qtar__index_write('F', "0");
    if (s.ndmp_client) {
        char nil[40];
        uu__to_string(&uu__nil, nil);
        qtar__index_write('C', nil);
    }
    qtar__index_write('V', stamp.c_str());
    if (s.ndmp_client) {
        std::string n = std::string("2,") + ns->butype + "," + ns->edcf_name;
        if (ns->pos != nullptr) n += std::string(",") + ns->pos_name;
        qtar__index_write('n', n.c_str());
    }
    qtar__index_write_number('N', s.name_type);
}

void index_volume(const std::string &position)
{
    const char *label = qtar__current_label();
    qtar__index_write('@', qtar__volume_id());
    const std::string tag = label_field(label, QVL_LB_TAG, QVL_LW_TEXT);
    if (!tag.empty()) qtar__index_write('X', tag.c_str());
    qtar__index_write_number('f', archive_state().tape ? qtar__label_session()->file_number : 0);
    qtar__index_write_number('l', session().opts->level);
    qtar__index_write_number('t', backup_state().create_time);
    if (label != nullptr) {
        const int32_t set_create = qvl__label_number(label, QVL_LB_SET_CREATE, QVL_LW_NUMBER);
        if (set_create > 0) qtar__index_write_number('T', set_create);
    }
    if (!position.empty()) qtar__index_write('p', position.c_str());
    qtar__index_flush();
}

// The NDMP session's part of the set-up that session control leaves.
void ndmp_session_fields()
{
    Session &s = session();
    const qtar_options *o = s.opts;
    qtarndmp_session *ns = qtarndmp__session();
    ns->restore = 0;
    ns->restart = o->restart;
    ns->index = o->index;
    ns->debug = o->debug;
    ns->driver_debug = o->driver_debug;
    ns->block_size = s.block_size;
    std::snprintf(ns->job_id, sizeof ns->job_id, "%s", s.job_id.c_str());
}

struct Hosts {
    qho_host *client = nullptr;
    qho_host *media = nullptr; // fetched here when the device reference names none
    qnp_device_ref device{};
    const qde_attachment *attachment = nullptr;
    qtarndmp_hosts pair{};
    ~Hosts()
    {
        if (client != nullptr) qob__free(&client->header);
        if (media != nullptr) qob__free(&media->header);
        // The NDMP session holds the drive's object past the driver: the
        // exit of a job that failed stops its services and puts the drive
        // back in SCSI mode with it. It stays for the rest of the process.
        if (device.device != nullptr && qtarndmp__session()->device == device.device) {
            qtarndmp__keep_device(device.device);
            device.device = nullptr;
        }
        qnp__free_device_ref(&device);
    }
};

void find_hosts(Hosts &h)
{
    Session &s = session();
    int err = 0;
    qob_object *object = nullptr;
    if (s.client_known && qob__fetch_by_uuid(QOB_TYPE_HOST, &s.client_uuid, &object, &err))
        h.client = reinterpret_cast<qho_host *>(object);
    else if (!s.client.empty() &&
             qob__fetch_by_name(QOB_TYPE_HOST, s.client.c_str(), &object, &err))
        h.client = reinterpret_cast<qho_host *>(object);
    if (h.client == nullptr)
        qtar__fatal(QTAR_STATUS_CLIENT, "can't resolve client host %s - %s\n", s.client.c_str(),
                    er__get_error(err));
    const ArchiveState &a = archive_state();
    if (!a.entries.empty() && a.entries.front().is_device &&
        !qnp__resolve_device(0, a.entries.front().text.c_str(), &h.device, nullptr, &err))
        cvdebugnt("    CREA: can't resolve device %s - %s\n", a.entries.front().text.c_str(),
                  er__get_error(err));
    h.attachment = h.device.attachment;
    if (h.attachment == nullptr && h.device.device != nullptr)
        h.attachment = h.device.device->attachments;
    // The media server is the host the drive is attached to.
    if (h.device.host == nullptr && h.attachment != nullptr &&
        qob__fetch_by_uuid(QOB_TYPE_HOST, &h.attachment->host, &object, &err))
        h.media = reinterpret_cast<qho_host *>(object);
    h.pair.client = h.client;
    h.pair.tape_server = h.device.host != nullptr ? h.device.host : h.media;
}

// The catalog's backup-dates file learns of each entry backed up.
void update_dates(qtar_bdf_entry *entries)
{
    Session &s = session();
    const BackupState &b = backup_state();
    static const uu_uuid nil{};
    const uu_uuid *host = s.client_known ? &s.client_uuid : &nil;
    for (qtar_bdf_entry *e = entries; e != nullptr; e = e->next) {
        if (e->status == 2) continue;
        int kind = QTAR_DB_KIND_NONE;
        qtar__entry_db_kind(e, &kind, nullptr, nullptr);
        const bool database = (e->flags1 & (QTAR_NAME_DB_OTHER | QTAR_NAME_DB_EXCHANGE)) != 0;
        if (kind != QTAR_DB_KIND_NONE && e->match_count > 0) {
            qtar__backup_dates_update(host, e->path, e->level, b.create_time, e->basis);
        } else if (database) {
            qtar__backup_dates_update(host, e->path, e->level, b.create_time, e->basis);
        } else if (s.ndmp_client) {
            for (int i = 0; i < e->match_count; ++i)
                qtar__backup_dates_update(host, e->matches[i], e->level, b.create_time, e->basis);
        } else if (kind == QTAR_DB_KIND_NONE && e->status == 0) {
            // A file-system tree of a host that runs kdndmpd: the next
            // backup at a higher level saves what changed since this one.
            // Only a backup that saved everything may be a basis; after a
            // partial one the files it missed would be missed again.
            qtar__backup_dates_update(host, e->path, e->level, b.create_time, nullptr);
        }
    }
}

} // namespace

extern "C" int qtar__backup_driver(void)
{
    Session &s = session();
    qtar_options *o = s.opts;
    BackupState &b = backup_state();
    ArchiveState &a = archive_state();
    qtar_label_session *ls = qtar__label_session();
    qtar_label_source *src = qtar__label_source();
    qtarndmp_session *ns = qtarndmp__session();
    qtarndmp_backup *nb = qtarndmp__backup();
    const bool restarting = o->restart != 0;

    src->sequence = 0;
    qtar_identity identity{};
    qtar__get_identity(&identity);
    const std::string owner = o->owner_id != nullptr ? o->owner_id : identity.user;
    if (owner.size() > size_t(kOwnerMax))
        qtar__fatal(QTAR_STATUS_CLI, "owner IDs must be %d characters or fewer\n", kOwnerMax);

    ls->label_session = 0;
    ls->reuse = 0;
    ls->overwrite = o->overwrite;
    ls->compressed = o->count['Z'] != 0;
    ls->volume_expiry = int32_t(s.volume_expiry);
    ls->window_close = int32_t(s.window_close);
    ls->window_count = o->write_window.count;
    ls->window_unit = o->write_window.unit;
    ls->family = o->family;
    ls->family_content_managed = s.content_managed ? 1 : 0;
    ls->volume_id_file = o->volume_id_file;
    a.label_mode = false;
    a.labeled = o->label != 0;
    b.create_time = int32_t(s.backup_time);

    if (restarting) read_restart_context(b);
    qse_key key{};
    if (s.encrypt) obtain_key(&key);
    if (s.ndmp_client && !o->label)
        qtar__fatal(QTAR_STATUS_CLI, "a labeled volume is required when backing up NDMP data\n");

    // The session's drive (or file) is the archive written.
    add_session_archives();
    Hosts hosts;
    find_hosts(hosts);
    ndmp_session_fields();
    void *ndmp_class = nullptr;
    int err = 0;
    const char *policy_type = nullptr;
    unsigned char explicit_type = 0;
    if (cvcf__get_class(CVCF_CLASS_NDMP, 0, &ndmp_class, &err) &&
        cvcf__is_explicit(CVCF_P_NDMP_BACKUP_TYPE, &explicit_type, &err) && explicit_type)
        policy_type = static_cast<const cvcf_ndmp_record *>(ndmp_class)->ndmp_backup_type;
    // A backup job's user goes to an own data service with its
    // credentials, and a software key with it too.
    const bool secrets = s.encrypt || (s.job != nullptr && s.job->job_type == RJ_TYPE_BACKUP &&
                                       s.session_user != nullptr);
    if (int st = qtarndmp__probe_data_service_for(hosts.client, hosts.pair.tape_server, secrets,
                                                  o->ndmp_type, policy_type);
        st != 0)
        cvexit(st);

    if (restarting && !b.restart_position.empty()) o->position = b.restart_position.c_str();
    open_archive(o->file_number, 1);
    place_key(&key);
    if (char *held = qtar__current_label()) qtar__reserve_label_volume(held, 1);
    char position[64] = "";
    cvdebugnt("    CREA: tape position after open_archive() is %s\n",
              a.tape && qtar__drive()->extensions && qtar__position_string(position) ? position
                                                                                     : "");
    ns->device_handle = qtar__archive_handle();
    ns->device = hosts.device.device;
    ns->attachment = hosts.attachment;
    ns->archive_open = 1;
    ns->block_size = a.block_size > 0 ? a.block_size : s.block_size;
    ns->file_number = ls->file_number;

    qtar_drive *drive = qtar__drive();
    drive->block_positions = drive->positioning && o->index && drive->extensions;

    qtar_bdf *bdf = qtar__session_bdf();
    if (restarting) {
        if (int st = qtarndmp__read_checkpoint(&b.context, bdf != nullptr ? bdf->count : 0); st)
            cvexit(st);
        apply_checkpoint(b);
    }
    // The statistics and the status file name the tape file the image
    // starts at (a restart's is the checkpoint's).
    s.file_number = ls->file_number;
    if (int st = qtarndmp__prepare_backup(); st != 0) cvexit(st);

    if (ls->file_number > 1 && !restarting) {
        if (o->keep_volume.given) {
            cvprintf("a volume expiration time is invalid except when writing file 1; ignoring "
                     "it.\n");
            ls->volume_expiry = 0;
        }
        if (o->write_window.given) {
            cvprintf("a 'write for' time is invalid except when writing file 1; ignoring it.\n");
            ls->window_close = 0;
            ls->window_count = 0;
        }
        if (o->family) {
            cvprintf("a family specification is invalid except when writing file 1; ignoring "
                     "it.\n");
            ls->family = nullptr;
        }
    }

    char library_tag[QVL_LW_TEXT + 1] = "";
    if (!restarting) {
        // A drive outside a library has no barcode to ask for.
        if (a.library && !qtar__check_library_tag(library_tag, sizeof library_tag))
            qtar__fatal(QTAR_STATUS_BARCODE, "barcode required to be present on volume\n");
        if (o->tag && o->tag[0]) check_given_tag(o->tag, library_tag);
        if (o->tag && o->tag[0]) {
            if (ls->file_number > 1)
                cvprintf("a volume tag specification is invalid except when writing file 1; "
                         "ignoring it.\n");
            else
                qtar__set_given_tag(o->tag);
        }
        if (ls->file_number > 1 && a.labeled) qtar__inherit_media_family(qtar__current_label());
        if (o->index) {
            if (!qtar__session_index_create(&b.index_local, &b.index_path))
                cvexit(kStatusIndexCreate);
        }
        if (s.ndmp_client) {
            src->ndmp = 1;
            copy(src->ndmp_type, sizeof src->ndmp_type, ns->butype);
            copy(src->edcf_uuid, sizeof src->edcf_uuid, ns->edcf_name);
            if (ns->data_host_info != nullptr && ns->data_host_info->os_type != nullptr)
                copy(src->ndmp_os, sizeof src->ndmp_os, ns->data_host_info->os_type);
        }
        fill_history(owner, library_tag);
    }

    b.dates_level = 0;
    if (restarting)
        b.dates_level = b.checkpoint.values[0];
    else if (o->level_given && o->level_date == 0)
        b.dates_level = o->level == QTAR_LEVEL_INCREMENTAL ? QTAR_LEVEL_OFFSITE : o->level;

    const bool entries = bdf != nullptr && bdf->entries != nullptr;
    if (entries)
        cvprintf(restarting ? "Continuing a backup that was originally started on %s\n"
                            : "Backup started on %s\n",
                 when(b.create_time).c_str());
    const std::string stamp = a.labeled ? version_stamp() : std::string();

    if (!restarting) {
        std::string start;
        if (qtar__index_is_open()) {
            char text[64] = "";
            if (drive->positioning && !qtar__at_bot() && qtar__position_string(text)) start = text;
            index_head(stamp);
        }
        if (a.labeled) {
            if (!record_label_event(QDB_LEV_OVERWRITE, nullptr, nullptr, nullptr, &err))
                qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                            er__get_error(err));
            char *label = volume_label_make(QTAR_LABEL_MAKE_BACKUP);
            volume_label_write(label);
            if (o->count['v'] || o->count['z']) volume_label_show(label, 0);
            qtar__reserve_label_volume(label, 1);
            std::memcpy(b.first_label, label, QVL_LABEL_SIZE);
            b.first_label_set = true;
        }
        if (qtar__index_is_open()) index_volume(start);
    }
    if (!o->keep_mh_state && a.library && !a.entries.empty()) {
        cvdebugnt("    ADMS: reset library tape selection state\n");
        if (qdv__reset_mh_state(&a.entry().uuid, &err))
            cvdebugnt("    ADMS: reset complete\n");
        else
            cvdebugnt("    ADMS: reset failed - %s\n", er__get_error(err));
    }
    if (!restarting && a.labeled) {
        qtar__write_typed_record(stamp.c_str(), int32_t(stamp.size()), "###VERSION-STAMP",
                                 LF_VERSION, nullptr, 0);
        if (!s.ndmp_client && !s.shm) {
            char name[40];
            std::snprintf(name, sizeof name, "###FS-NAMETYPE-%d", s.name_type);
            qtar__write_typed_record(nullptr, 0, name, LF_NAMETYPE, nullptr, 0);
        }
    }

    nb->volume.label = current_label_info;
    nb->volume.position = qtar__position_text;
    nb->volume.end_of_volume = next_volume;
    nb->volume.backspace_filemark = back_over_filemark;
    nb->volume.backspace_record = back_over_record;
    install_checkpoint_hook();
    if (s.job != nullptr && s.job->job_type == RJ_TYPE_BACKUP && s.session_user != nullptr &&
        ns->data_id.server_type == QNP_SERVER_KELDRIN) {
        if (!qtarndmp__user_info(reinterpret_cast<const qus_user *>(s.session_user), &err))
            qtar__fatal(QTAR_STATUS_LOGIN, "Unable to save info on user %s - %s\n",
                        s.session_user->name != nullptr ? s.session_user->name : "?",
                        er__get_error(err));
    }
    // The mover is the connection behind the drive unless one is made
    // already.
    if (int st = qtarndmp__setup(ns->mover, const_cast<qho_host *>(hosts.pair.tape_server),
                                 hosts.client);
        st != 0)
        cvexit(st);
    if (!restarting)
        for (qtar_bdf_entry *e = entries ? bdf->entries : nullptr; e != nullptr; e = e->next)
            e->status = -1;
    nb->current_block = 1;
    qtar__backup_entries_hosts(&hosts.pair);
    b.combined = restarting ? b.checkpoint.values[1] : -1;
    if (entries) {
        b.combined = qtar__backup_entries(bdf->entries, b.combined, b.dates_level);
    } else if (s.shm) {
        qtarndmp__backup_path(nullptr, &hosts.pair, nullptr, -1);
    }
    qtar__backup_entries_hosts(nullptr);
    // The data service has enciphered all it sends.
    qtarndmp__wipe_key();
    if (int st = qtarndmp__finish(1); st != 0) cvexit(st);
    if (ns->mover != nullptr) a.ndmp_wrote_filemark = true;
    if (b.combined == -1) b.combined = 0;

    if (!s.shm) qtar__close_archive();
    if (!s.sections.empty()) {
        s.sections.back().flags |= 1;
        cvdebugnt("    CREA: setting last section flag for oid %d\n",
                  int(s.sections.back().section_oid));
    }
    // A failure that a restart takes up (its checkpoint stays) leaves the
    // index incomplete: the restart reopens it and goes on writing, and the
    // index daemon leaves it alone until then. Stamped complete, it would be
    // imported and removed, and the restart would find nothing to reopen.
    const bool restartable_failure = nb->restart_usable && b.combined > 0 && b.combined <= 99;
    if (qtar__index_is_open()) qtar__session_index_close(restartable_failure ? 0 : 1);
    for (qtar_bdf_entry *e = entries ? bdf->entries : nullptr; e != nullptr; e = e->next)
        if (e->status == -1 && (e->flags1 & (QTAR_NAME_DB_OTHER | QTAR_NAME_DB_EXCHANGE)) != 0)
            e->status = 0;
    if (o->history && entries) update_dates(bdf->entries);
    if (entries) cvprintf("\nBackup complete on %s\n", when(std::time(nullptr)).c_str());
    nb->volume = qtarndmp_volume_ops{};
    mm__free("CVqix/index pathname", b.index_path);
    b.index_path = nullptr;
    free_checkpoint_data(b);
    return b.combined;
}
