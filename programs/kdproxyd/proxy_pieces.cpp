// kdproxyd's piece catalog requests: record a piece of the connection's
// backup job, forget one, look one up (with its sections and where their
// volumes stand, marking offsite ones for recall on request), and the
// sections of the piece last looked up.
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/class_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/user_objects.h"
#include "platform/text/uuid.h"
#include "programs/kdproxyd/internal/proxy_internal.h"

namespace kd::pxd
{

namespace
{

// Catalog databases of a host: volumes, pieces, backup images.
constexpr int kDbVolumes = QDB_VOLUME, kDbPieces = QDB_QMTPIECE, kDbImages = QDB_ARCHIVE;
// The backup image's owner and owner's class (network form).
constexpr int kImageOwner = 152, kImageClass = 168;
// Request and reply offsets.
constexpr int kInsertArchive = 513, kInsertFirst = 532, kQueryExplode = 516, kQueryRecall = 520,
              kSectionNumber = 516;
// The reply lengths count the message header, while send_reply() is handed the body alone, so the
// header is taken off. The arrays r below get exactly these sizes.
constexpr int kQueryReply = QSP_QUERY_PIECE_RES_LEN - NS_HEADER_SIZE;
constexpr int kSectionReply = QSP_GET_SECTION_RES_LEN - NS_HEADER_SIZE;
// The first section's flag when a volume of the piece is offsite.
constexpr uint32_t kSectionOffsite = 0x40;

// The functions here that open a catalog database pass this one descriptor, so volumes, pieces and
// images are all looked for on the administrative server.
const cvd_cdesc kCatalogHost{CVD_CDESC_ADMIN, nullptr, nullptr};

// Points into the request's body without copying, so the text lives only as long as that body. The
// field has to end in a zero byte, as no length is passed along.
const char *text(const Ctx *c, int at)
{
    return reinterpret_cast<const char *>(c->body + at);
}

// The first error wins; else the disconnect's.
void disconnect(qdb_rhandle *db, int *err)
{
    // The disconnect reports into its own e and reaches *err only if that is still 0. A null db is
    // skipped.
    int e = 0;
    if (db != nullptr && !qdb__disconnect_db_host(db, &e) && *err == 0) *err = e;
}

// Success is judged by *err after the disconnect, so a failed disconnect also counts as a failure.
// insert_piece() reads the oid from record afterwards for its log line.
bool pxd__add_piece(unsigned char *record, int *err)
{
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&kCatalogHost, kDbPieces, nullptr, &db, err)) return false;
    qdb__add_qmt_piece(db, record, err);
    disconnect(db, err);
    return *err == 0;
}

// Deletes by name alone and checks no rights; remove_piece() has pxd__find_piece() do that first.
bool pxd__delete_piece(const char *name, int *err)
{
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&kCatalogHost, kDbPieces, nullptr, &db, err)) return false;
    qdb__delete_qmt_piece(db, name, err);
    disconnect(db, err);
    return *err == 0;
}

// Decides by the connection's access level. NONE is refused at once, OWNER and CLASS need the
// backup image that holds the piece's first section, and any other level passes without reading
// the catalog.
bool may_restore(Ctx *c, int32_t first_oid, int *err)
{
    int level = c->tervane_level;
    if (level != QCL_ACCESS_NONE && level != QCL_ACCESS_OWNER && level != QCL_ACCESS_CLASS)
        return true;
    if (level == QCL_ACCESS_NONE) {
        *err = QSP_ERR_NO_RESTORE_RIGHT;
        return false;
    }
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&kCatalogHost, kDbImages, nullptr, &db, err)) return false;
    unsigned char image[QDB_ARCHIVE_LEN] = {};
    int len = 0;
    // The image record is needed for its owner and owner's class, against which the connection is
    // compared below.
    bool ok = qdb__read_object(db, kDbImages, first_oid, image, sizeof image, &len, err) != 0;
    if (ok) {
        uu_uuid owner{}, owner_class{}, net{};
        // The uuids lie in the record in network form: each is copied out into an aligned variable
        // and converted before it is compared.
        std::memcpy(&net, image + kImageOwner, sizeof net);
        uu__from_network(&owner, &net);
        std::memcpy(&net, image + kImageClass, sizeof net);
        uu__from_network(&owner_class, &net);
        // OWNER compares the user's own uuid, and a connection without a user object is refused;
        // CLASS compares the class uuid.
        bool allowed = level == QCL_ACCESS_OWNER
                           ? c->user_obj != nullptr && uu__compare(&c->user_obj->uuid, &owner) == 0
                           : uu__compare(&c->class_uuid, &owner_class) == 0;
        if (!allowed) {
            *err = QSP_ERR_NO_RESTORE_RIGHT;
            ok = false;
        }
    }
    // Works on a copy, so an earlier error stays in *err. A failed disconnect only turns a success
    // into a failure.
    int e = *err;
    disconnect(db, &e);
    if (ok && e != 0) {
        *err = e;
        ok = false;
    }
    return ok;
}

// Where the volumes of the connection's sections stand.
bool pxd__check_volume_locations(Ctx *c, bool recall, int *err)
{
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&kCatalogHost, kDbVolumes, nullptr, &db, err)) {
        dmn__log(0, kWarn, *err, "can't connect to DB host");
        return false;
    }
    bool ok = true;
    // One pass over the sections, one volume record each. A volume or location that can't be read
    // ends the loop and fails the whole check, while a recall mark that can't be written is only
    // logged.
    for (qdb_piece_section *s = c->sections; ok && s != nullptr; s = s->next) {
        unsigned char vol[QDB_VOLUME_LEN] = {};
        int len = 0;
        if (!qdb__read_object(db, kDbVolumes, s->volume, vol, sizeof vol, &len, err)) {
            dmn__log(0, kWarn, *err, "can't read volume oid %d record", s->volume);
            ok = false;
            break;
        }
        // The volume id takes 32 bytes and need not end in a zero; the 33rd byte, left at zero,
        // ends it for the log lines.
        char vid[33] = "";
        std::memcpy(vid, vol + QDB_VOL_VOLUME_ID, 32);
        // A nil current location counts as onsite, and no location object is fetched for it.
        uu_uuid where = qdb::volume_record::uuid_at(vol, qdb::volume_record::kCurrLocAt);
        bool onsite = uu__compare(&where, &uu__nil) == 0;
        if (!onsite) {
            qob_object *loc = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &where, &loc, err)) {
                char name[QOB_TEXT_NAME_SIZE];
                dmn__log(0, kWarn, *err, "unable to fetch location object '%s'",
                         qob__text_name(QOB_TYPE_LOCATION, &where, name));
                ok = false;
                break;
            }
            // A location with a device is onsite; one whose device is nil is offsite. The object
            // is freed right after, as only this answer is kept.
            onsite = uu__compare(&reinterpret_cast<qlo_location *>(loc)->device, &uu__nil) != 0;
            qob__free(loc);
        }
        if (onsite) {
            dmn__log(0, kInfo, 0, "volume '%s' is in an onsite location", vid);
            continue;
        }
        dmn__log(0, kInfo, 0, "volume '%s' is in an offsite location", vid);
        // One offsite volume is enough to set this for the whole piece; piece_section() passes it
        // on with the first section. It is set whether or not a recall was asked for.
        c->offsite = true;
        uint32_t flags = get32(vol + QDB_VOL_FLAGS);
        // A volume that already carries either recall flag is left alone, so asking again doesn't
        // write its record a second time.
        if (!recall || (flags & (QDB__RECALLINIT_VF | QDB__SYSRECALLINIT_VF)) != 0) continue;
        qdb_item_value v{};
        // The new bit is added to the flags just read, so the others are written back unchanged.
        v.words[0] = static_cast<int32_t>(flags | QDB__RECALLINIT_VF);
        // Its own e keeps a failed update out of *err: the query is still answered.
        int e = 0;
        if (!qdb__update_object(db, kDbVolumes, s->volume, QDB_ITEM_FLAGS, &v, 0, &e))
            dmn__log(0, kWarn, e, "can't update volume record for volume '%s'", vid);
    }
    // After a clean loop e starts at 0, so only the disconnect itself can still turn the result
    // into a failure.
    int e = ok ? 0 : *err;
    disconnect(db, &e);
    if (ok && e != 0) {
        *err = e;
        ok = false;
    }
    return ok;
}

} // namespace

// The pointer ends up null, so calling this again, or with no sections held, does nothing.
void free_sections(Ctx *c)
{
    if (c->sections != nullptr) qdb__free_piece_section_data(&c->sections);
    c->sections = nullptr;
}

// Fills record with the piece called name. With explode, sections gets the list of its sections
// and must not be null; otherwise it may be null, as remove_piece() passes it. With access_check
// the connection must also have the right to restore the piece.
int pxd__find_piece(const char *name, void *record, qdb_piece_section **sections, bool explode,
                    bool access_check, Ctx *c, int *err)
{
    *err = 0;
    // Cleared first, so that a caller who doesn't ask for explode finds an empty list.
    if (sections != nullptr) *sections = nullptr;
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&kCatalogHost, kDbPieces, nullptr, &db, err)) return 0;
    auto *piece = static_cast<unsigned char *>(record);
    bool ok = qdb__find_qmt_piece(db, name, piece, err) != 0;
    if (ok && explode) {
        // Holds the number of a section that couldn't be found, 0 when there is none. The call
        // itself succeeds in that case, so it needs a test of its own.
        int missing = 0;
        if (!qtl__explode_piece_best_vol(db, static_cast<int32_t>(get32(piece + kPieceOid)), piece,
                                         sections, &missing, err)) {
            dmn__log(0, kWarn, *err, "qtl__explode_piece_best_vol for piece '%s' failed", name);
            ok = false;
        } else if (missing != 0) {
            dmn__log(0, kWarn, 0, "piece '%s' is missing section %d", name, missing);
            *err = QSP_ERR_PIECE_MISSING;
            ok = false;
        }
    }
    // Has to come after the lookup, since the image to check is named by the first oid in the
    // record just read.
    if (ok && access_check &&
        !may_restore(c, static_cast<int32_t>(get32(piece + kPieceFirstOid)), err))
        ok = false;
    // A lookup that has failed by now gives back the sections it already gathered, so the caller
    // has none to free.
    if (!ok && sections != nullptr && *sections != nullptr) qdb__free_piece_section_data(sections);
    int e = *err;
    disconnect(db, &e);
    if (ok && e != 0) {
        *err = e;
        ok = false;
    }
    return ok ? 1 : 0;
}

void insert_piece(Ctx *c)
{
    char archive[UU_STRING_SIZE];
    uu_uuid net{}, host_form{};
    // The uuid starts at the odd offset 513, so it is copied out instead of being read in place.
    // It runs to 528, and the first section's oid follows at 532.
    std::memcpy(&net, c->body + kInsertArchive, sizeof net);
    uu__from_network(&host_form, &net);
    uu__to_string(&host_form, archive);
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received insert piece request");
    dmn__log(0, kInfo, 0, "    piece '%s', archive '%s', first section oid %d", text(c, 0), archive,
             static_cast<int>(get32(c->body + kInsertFirst)));
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    // The database name and id, copy number and content type come from the connection's last job,
    // not from the request. Without a database backup job there is nothing to fill them from.
    if (c->last_job == nullptr || c->last_job->job_type != RJ_TYPE_DB_BACKUP ||
        c->last_job->type_data == nullptr)
        return pxd__send_status(c, RJ_ERR_WRONG_TYPE, nullptr);
    const auto *d = static_cast<const rj_tb_data *>(c->last_job->type_data);
    unsigned char record[QDB_QMTPIECE_LEN] = {};
    copy_text(record + kPieceName, 512, text(c, 0), 512);
    // Goes into the record as it came, already in network form; the host's uuid is held in host
    // form and has to be converted first.
    std::memcpy(record + kPieceArchive, c->body + kInsertArchive, 16);
    put32(record + kPieceFirstOid, get32(c->body + kInsertFirst));
    uu_uuid host_net{};
    uu__to_network(&proxy().host_uuid, &host_net);
    std::memcpy(record + kPieceHost, &host_net, 16);
    std::memcpy(record + kPieceDbName, d->db_name, sizeof d->db_name);
    // Byte 8 is always zero, which ends a name of full eight characters. query_catalog() sends
    // these nine bytes as they stand.
    record[kPieceDbName + 8] = '\0';
    put32(record + kPieceDbId, d->db_id);
    record[kPieceCopy] = static_cast<unsigned char>(d->copy_number);
    record[kPieceContent] = static_cast<unsigned char>(d->file_type);
    if (pxd__add_piece(record, &err))
        dmn__log(0, kInfo, 0,
                 "handle_qsp_msg: inserted piece '%s' record (oid %d) into the piece catalog",
                 text(c, 0), static_cast<int>(get32(record + kPieceOid)));
    else
        dmn__log(0, kWarn, err,
                 "handle_qsp_msg: couldn't insert piece '%s' record into the piece catalog",
                 text(c, 0));
    // Both outcomes end here: err is 0 after a successful insert and otherwise tells the client
    // why it failed.
    pxd__send_status(c, err, nullptr);
}

void remove_piece(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received remove piece request");
    dmn__log(0, kInfo, 0, "    piece '%s'", text(c, 0));
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    unsigned char record[QDB_QMTPIECE_LEN] = {};
    // The lookup serves as the check: the piece must exist and the connection must be allowed to
    // restore it. A missing right is answered with the name from preauth_name(), other errors
    // without a name.
    if (!pxd__find_piece(text(c, 0), record, nullptr, false, true, c, &err))
        return pxd__send_status(c, err,
                                err == QSP_ERR_NO_RESTORE_RIGHT ? preauth_name(c) : nullptr);
    if (pxd__delete_piece(text(c, 0), &err))
        dmn__log(0, kInfo, 0, "handle_qsp_msg: removed piece '%s' record from the piece catalog",
                 text(c, 0));
    else
        dmn__log(0, kWarn, err,
                 "handle_qsp_msg: couldn't remove piece '%s' record from the piece catalog",
                 text(c, 0));
    pxd__send_status(c, err, nullptr);
}

void query_catalog(Ctx *c)
{
    // explode is a single byte in the request, recall a four-byte number.
    uint32_t explode = c->body[kQueryExplode];
    uint32_t recall = get32(c->body + kQueryRecall);
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received query catalog request");
    dmn__log(0, kInfo, 0, "    piece '%s', explode %u, recall %u", text(c, 0), explode, recall);
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    // The previous query's piece is forgotten before the new lookup, so after a failed query
    // piece_section() can't hand out old sections.
    c->piece_queried = c->offsite = false;
    free_sections(c);
    unsigned char record[QDB_QMTPIECE_LEN] = {};
    if (!pxd__find_piece(text(c, 0), record, &c->sections, explode != 0, false, c, &err))
        return pxd__send_status(c, err, nullptr);
    int count = 0;
    for (qdb_piece_section *s = c->sections; s != nullptr; s = s->next)
        ++count;
    // Without explode the list is empty, so no piece is remembered, and a later piece_section()
    // answers QSP_ERR_SECTION_ORDER.
    if (count > 0) {
        c->piece_queried = true;
        copy_text(c->queried_piece, sizeof c->queried_piece, text(c, 0), sizeof c->queried_piece - 1);
        if (!pxd__check_volume_locations(c, recall != 0, &err))
            return pxd__send_status(c, err, nullptr);
    }
    // Starts out as zeros, so the gaps between fields are sent as zeros: the name fills bytes 4 to
    // 12 and the next field begins at 16.
    unsigned char r[kQueryReply] = {};
    put32(r, get32(record + kPieceOid));
    std::memcpy(r + 4, record + kPieceDbName, 9);
    put32(r + 16, get32(record + kPieceDbId));
    // Content and copy number are single bytes in the record but four-byte numbers in the reply.
    put32(r + 20, record[kPieceContent]);
    put32(r + 24, record[kPieceCopy]);
    std::memcpy(r + 28, record + kPieceHost, 16);
    std::memcpy(r + 44, record + kPieceArchive, 16);
    put32(r + 60, get32(record + kPieceFirstOid));
    // Tells the client how many sections it can ask for, 0 if it didn't want them exploded.
    put32(r + 64, static_cast<uint32_t>(count));
    send_reply(c, CVD_MODULE_QSP, QSP_QUERY_PIECE_RES_MT, r, sizeof r);
}

void piece_section(Ctx *c)
{
    uint32_t n = get32(c->body + kSectionNumber);
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received get piece section data request");
    dmn__log(0, kInfo, 0, "    piece '%s', section %u", text(c, 0), n);
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    // Only the sections of the piece last queried are told.
    if (!c->piece_queried || std::strcmp(c->queried_piece, text(c, 0)) != 0)
        return pxd__send_status(c, QSP_ERR_SECTION_ORDER, nullptr);
    // Searched by the section's own number, not by its place in the list; a number that isn't
    // there gives QSP_ERR_BAD_SECTION.
    const qdb_piece_section *s = c->sections;
    while (s != nullptr && static_cast<uint32_t>(s->file_section) != n)
        s = s->next;
    if (s == nullptr) return pxd__send_status(c, QSP_ERR_BAD_SECTION, nullptr);
    // Zeroed because the fields don't fill it: sequence takes bytes 96 and 97, and the next number
    // starts at 100.
    unsigned char r[kSectionReply] = {};
    put32(r, static_cast<uint32_t>(s->image_oid));
    std::memcpy(r + 4, s->section_uuid, 16);
    put32(r + 20, static_cast<uint32_t>(s->file_number));
    put32(r + 24, static_cast<uint32_t>(s->file_section));
    put32(r + 28, static_cast<uint32_t>(s->volume));
    std::memcpy(r + 32, s->volume_id, 32);
    std::memcpy(r + 64, s->volume_tag, 32);
    std::memcpy(r + 96, &s->sequence, 2);
    put32(r + 100, static_cast<uint32_t>(s->vs_create_time));
    put32(r + 104, static_cast<uint32_t>(s->image_create_time));
    uint32_t flags = s->image_flags;
    // Set on the list's first section alone, whichever volume is offsite: image flags of 0x01 go
    // out as 0x41. The stored flags stay as they are, since only the local copy changes.
    if (s == c->sections && c->offsite) flags |= kSectionOffsite;
    put32(r + 108, flags);
    send_reply(c, CVD_MODULE_QSP, QSP_GET_SECTION_RES_MT, r, sizeof r);
}

} // namespace kd::pxd
