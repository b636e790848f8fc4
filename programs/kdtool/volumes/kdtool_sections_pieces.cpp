// lspiece (lsbp) and rmpiece (rmbp): the backup pieces that database
// servers stored, listed with their sections and volumes, or removed with
// their sections marked deleted.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/tools/tools_duplication.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

// Lists backup pieces from the catalog, or deletes them after flagging their sections. For a
// listing, run() either scans the whole piece table or fetches the named pieces directly, and each
// record goes through list_piece(), which filters it, loads section data when needed and hands it
// to print(). Heading state and the host name cache live in the shared options, so they last from
// one piece to the next. Removal goes through remove_piece(), which touches the piece record only
// after its sections are dealt with. The db handle and the expanded OID lists must be set before
// list_piece() is called.
struct PieceLister {
    explicit PieceLister(SectionOptions &opts) : o(opts) {}
    SectionOptions &o;
    qdb_rhandle *db = nullptr;
    bool list_all = false;
    int listed = 0;
    // Expanded from the option ranges by run() or cvt__list_piece(). Both are searched with
    // std::binary_search, so they must be in ascending order.
    std::vector<int32_t> oids, voids;

    // Looks the host up by its raw 16 UUID bytes and resolves each host only once per option
    // record. The explicit length keeps zero bytes inside the key.
    std::string host_name(const unsigned char *p)
    {
        const std::string key(reinterpret_cast<const char *>(p + kPieceHost), 16);
        auto it = o.host_names.find(key);
        if (it != o.host_names.end()) return it->second;
        return o.host_names[key] = object_name(QOB_TYPE_HOST, uuid_at(p, kPieceHost));
    }

    // The selectors are alternatives: one match is enough, so a piece on a chosen host is listed
    // even if its database was not named. Volume selectors are not tested here, because
    // list_piece() handles them.
    bool selected(int32_t oid, const unsigned char *p)
    {
        if (list_all) return true;
        const uu_uuid host = uuid_at(p, kPieceHost);
        for (const uu_uuid &h : o.hosts)
            if (uu__compare(&h, &host) == 0) return true;
        const std::string name = field(p, QDB_QMT_PIECE_NAME, 513);
        if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return true;
        const std::string db_name = field(p, kPieceDbName, 9);
        if (std::find(o.dbnames.begin(), o.dbnames.end(), db_name) != o.dbnames.end()) return true;
        const uint32_t dbid = static_cast<uint32_t>(word(p, QDB_QMT_DB_ID));
        if (std::find(o.dbids.begin(), o.dbids.end(), dbid) != o.dbids.end()) return true;
        if (std::binary_search(oids.begin(), oids.end(), oid)) return true;
        return std::find(o.contents.begin(), o.contents.end(), p[kPieceContent]) !=
               o.contents.end();
    }

    // Examines one piece; false after an error that ends the command.
    bool list_piece(int32_t oid, const unsigned char *given)
    {
        // Work on a local copy in both cases, so a record passed in by the caller stays unchanged.
        unsigned char p[QDB_QMTPIECE_LEN];
        if (given != nullptr) {
            std::memcpy(p, given, sizeof p);
        } else {
            int err = 0;
            if (!read_record(db, QDB_QMTPIECE, oid, p, sizeof p, &err)) {
                cvt__error(err, "Error: cannot read OID %d backup piece record\n", oid);
                return false;
            }
        }
        // When volume ids or volume OIDs are given, they alone decide and selected() is not
        // consulted. The volumes are known only after the sections have been loaded.
        const bool by_volume = !o.vids.empty() || !o.voids.empty();
        if (!by_volume && !selected(oid, p)) return true;
        qdb_piece_section *list = nullptr;
        bool have_sections = false;
        // Loading sections costs extra catalog work, so the plain listing skips it. A failure is
        // only a warning here, since the piece itself can still be shown without its sections.
        if (o.long_form || by_volume || o.sections) {
            int unusable = 0, err = 0;
            have_sections = qtl__explode_piece_best_vol(db, oid, p, &list, &unusable, &err) != 0;
            if (!have_sections)
                cvt__error(err, "Warning: can't obtain section and volume data for piece OID %d\n",
                           oid);
        }
        if (by_volume) {
            // Without sections the volume test cannot be made. The piece is skipped and not
            // counted, but returning true lets a scan go on to the next one.
            if (!have_sections) {
                cvt__error(0, "Error: section and volume data required for --vid and --void "
                              "options\n");
                return true;
            }
            bool on = false;
            // One section on a wanted volume is enough, so the loop stops at the first hit.
            // strnlen bounds the id in case it fills its field without a terminator.
            for (const qdb_piece_section *s = list; s != nullptr && !on; s = s->next) {
                const std::string id(s->volume_id, strnlen(s->volume_id, sizeof s->volume_id));
                on = std::find(o.vids.begin(), o.vids.end(), id) != o.vids.end() ||
                     std::binary_search(voids.begin(), voids.end(), s->volume);
            }
            // The section list belongs to this call, so it has to be released before the piece is
            // skipped.
            if (!on) {
                qdb__free_piece_section_data(&list);
                return true;
            }
        }
        // Counts printed pieces only. run() uses it to detect a volume selection that matched
        // nothing, and cvt__list_piece() reports it as the match result.
        ++listed;
        print(oid, p, list);
        qdb__free_piece_section_data(&list);
        return true;
    }

    // Chooses between the short, long and default forms, in that order of precedence. The short
    // form returns before any section record is read, as it needs nothing but the OID.
    void print(int32_t oid, const unsigned char *p, const qdb_piece_section *list)
    {
        if (o.short_form) {
            if (!o.header_done && !o.noheader) cvt__print("    POID\n");
            o.header_done = true;
            cvt__print("%8d\n", oid);
            return;
        }
        unsigned char s[QDB_ARCHIVE_LEN];
        int err = 0;
        const int32_t first = word(p, kPieceFirstSection);
        // s holds valid data only when first_read is true, so each later use of it depends on that
        // flag. An OID of 0 means there is no first section to read.
        const bool first_read = first != 0 && read_record(db, QDB_ARCHIVE, first, s, sizeof s, &err);
        // The creation time comes from the loaded section list if there is one, otherwise from the
        // first section's record. In a default listing without --sections the list is null, so the
        // record supplies it. A remaining 0 means unknown: the long form drops the line and the
        // default form prints "unknown".
        int32_t created = list != nullptr ? list->image_create_time : 0;
        if (created == 0 && first_read) created = word(s, QDB_ARC_CREATE_TIME);
        char content[CVU_TRVCT_TEXT_MAX], t[32];
        cvu__oract_to_text(p[kPieceContent], content);
        const std::string db_name = field(p, kPieceDbName, 9);
        const std::string name = field(p, QDB_QMT_PIECE_NAME, 513);
        const std::string host = host_name(p);
        if (o.long_form) {
            cvt__print("Backup piece OID:       %d\n", oid);
            cvt__print("    Database:               %s\n", db_name.c_str());
            cvt__print("    Database ID:            %u\n", static_cast<unsigned>(word(p, QDB_QMT_DB_ID)));
            cvt__print("    Content:                %s\n", content);
            cvt__print("    Copy number:            %u\n", static_cast<unsigned>(p[kPieceCopy]));
            if (created != 0)
                cvt__print("    Created:                %s\n", cvt__time_text(created, t, nullptr));
            cvt__print("    Host:                   %s\n", host.c_str());
            cvt__print("    Piece name:             %s\n", name.c_str());
            if (o.sections) print_sections(list, true);
            // Encryption details are taken from the first section only and are left out when it
            // could not be read. The flag bit takes precedence over the state code for the text
            // shown.
            if (first_read) {
                const int type = word(s, kArcEncryption);
                const bool quil = (static_cast<uint32_t>(word(s, QDB_ARC_FLAGS)) &
                                   QDB__QMTENCRYPTED_AF) != 0;
                cvt__print("    Encryption:             %s\n",
                           quil ? "QUIL" : qse__encode_idmap(QSE_IDMAP_STATE, type));
                // State codes 0, 3 and 5 print no algorithm line; a code of 1, for instance, does.
                if (type != 0 && type != 3 && type != 5)
                    cvt__print("    Algorithm:              %s\n",
                               qse__encode_idmap(QSE_IDMAP_ALGORITHM, word(s, kArcAlgorithm)));
            }
            return;
        }
        if (!o.header_done && !o.noheader)
            cvt__print("    POID Database   Content    Copy Created      Host             Piece "
                       "name\n");
        o.header_done = true;
        cvt__print("%8d %-10s %-10s %4u %-12s %-16s %s\n", oid, db_name.c_str(), content,
                   static_cast<unsigned>(p[kPieceCopy]),
                   created != 0 ? cvt__time_text(created, t, "") : "unknown", host.c_str(),
                   name.c_str());
        if (o.sections) print_sections(list, false);
    }

    // In the default form the section heading is repeated under every piece, even when the list is
    // null. The long form prints nothing for a null list.
    void print_sections(const qdb_piece_section *list, bool long_form)
    {
        if (!long_form && !o.noheader) cvt__print("        BSOID Volume ID        File Sect\n");
        for (const qdb_piece_section *s = list; s != nullptr; s = s->next) {
            const std::string id(s->volume_id, strnlen(s->volume_id, sizeof s->volume_id));
            if (long_form) {
                cvt__print("        BSOID:              %d\n", s->image_oid);
                cvt__print("        Volume ID:          %s\n", id.c_str());
                cvt__print("        File:               %d\n", s->file_number);
                cvt__print("        Sect:               %d\n", s->file_section);
            } else {
                cvt__print("%13d %-16s %4d %-4d\n", s->image_oid, id.c_str(), s->file_number,
                           s->file_section);
            }
        }
    }

    int run()
    {
        oids = range_numbers(o.oids);
        voids = range_numbers(o.voids);
        list_all = !o.any_selector();
        // Piece OIDs and names can be fetched directly, but any other selector needs the whole
        // table. With --oid 5 alone one record is read; with --oid 5 and a host, all pieces are
        // scanned and selected() accepts either match.
        const bool walk = list_all || !o.hosts.empty() || !o.dbnames.empty() || !o.dbids.empty() ||
                          !o.contents.empty() || !o.vids.empty() || !o.voids.empty();
        if (walk) {
            qdb_item_value value{};
            int32_t oid = 0;
            int created = 0, err = 0;
            while (!interrupted && qdb__find_object(db, QDB_QMTPIECE, QDB_ITEM_OID, &value,
                                                    QDB_FIND_SCAN, &oid, &created, &err))
                if (!list_piece(oid, nullptr)) return 1;
            // QDB_ERR_NOT_FOUND is the normal end of the scan, so only other errors fail the
            // command.
            if (err != 0 && err != QDB_ERR_NOT_FOUND) {
                cvt__error(err, "Error: cannot locate first/next backup piece record\n");
                return 1;
            }
        } else {
            for (int32_t oid : oids) {
                if (interrupted) break;
                if (!list_piece(oid, nullptr)) return 1;
            }
            unsigned char p[QDB_QMTPIECE_LEN];
            for (const std::string &name : o.names) {
                if (interrupted) break;
                int err = 0;
                if (!qdb__find_qmt_piece(db, name.c_str(), p, &err)) {
                    if (err == QDB_ERR_NOT_FOUND)
                        cvt__error(0, "Error: backup piece %s not found\n", name.c_str());
                    else
                        cvt__error(err, "Error: can't find/read backup piece %s\n", name.c_str());
                    return 1;
                }
                // The first word of the record is the piece's own OID. Passing the record along
                // saves list_piece() a second read.
                if (!list_piece(word(p, 0), p)) return 1;
            }
        }
        // Only a volume selection that lists nothing is an error. A host or database that matches
        // no piece gives an empty listing and status 0.
        if ((!o.vids.empty() || !o.voids.empty()) && listed == 0) {
            cvt__error(0, "Error: no backup pieces for the specified volume(s)\n");
            return 1;
        }
        return 0;
    }
};

// Marks the sections of the piece deleted, checks their volumes for
// recycling and removes the piece record.
bool remove_piece(qdb_rhandle *db, int32_t oid, const unsigned char *given)
{
    unsigned char p[QDB_QMTPIECE_LEN];
    int err = 0;
    if (given != nullptr) {
        std::memcpy(p, given, sizeof p);
    } else if (!read_record(db, QDB_QMTPIECE, oid, p, sizeof p, &err)) {
        cvt__error(err, "Error: cannot read OID %d backup piece record\n", oid);
        return false;
    }
    // The first section is the entry point for finding the others. Without it nothing could be
    // marked deleted, so the piece is refused and its record kept.
    const int32_t first = word(p, kPieceFirstSection);
    if (first == 0) {
        cvt__error(0, "Error: missing backup section oid in the OID %d backup piece record\n", oid);
        return false;
    }
    qdb_piece_section *list = nullptr;
    int broken = 0;
    if (!qdb__explode_piece(db, first, p + kPieceImage, &list, &broken, &err)) {
        cvt__error(err, "Error: cannot obtain section and volume data for piece OID %d\n", oid);
        return false;
    }
    bool ok = true;
    unsigned char s[QDB_ARCHIVE_LEN], v[QDB_VOLUME_LEN];
    // Stops at the first failure. Sections already rewritten stay marked deleted, while the piece
    // record remains because ok is false.
    for (const qdb_piece_section *e = list; e != nullptr && ok; e = e->next) {
        if (!read_record(db, QDB_ARCHIVE, e->image_oid, s, sizeof s, &err)) {
            if (err == QDB_ERR_NOT_FOUND)
                cvt__error(0, "Error: backup section OID %d not found.\n", e->image_oid);
            else
                cvt__error(err, "Error: cannot read backup section OID %d\n", e->image_oid);
            ok = false;
            break;
        }
        // Adds the deleted bit and keeps the other flags, so marking a section twice changes
        // nothing.
        set_word(s, QDB_ARC_FLAGS, word(s, QDB_ARC_FLAGS) | QDB__DELETED_AF);
        if (!qdb__write_object(db, QDB_ARCHIVE, s, sizeof s, &err)) {
            cvt__error(err, "Error: cannot rewrite backup section OID %d\n", e->image_oid);
            ok = false;
            break;
        }
        // The section was written back before this point, so the volume check runs against a
        // catalog that already shows it as deleted.
        const int32_t vo = word(s, QDB_ARC_VOLUME);
        if (!read_record(db, QDB_VOLUME, vo, v, sizeof v, &err)) {
            if (err == QDB_ERR_NOT_FOUND)
                cvt__error(0, "Error: volume OID %d not found.\n", vo);
            else
                cvt__error(err, "Error: cannot read volume OID %d\n", vo);
            ok = false;
            break;
        }
        // The answer in rec is not used; only a failed check matters, and it ends the loop through
        // ok.
        int rec = 0;
        if (!qdb__volume_recyclable(db, v, sizeof v, &rec, &err)) {
            cvt__error(err, "Error: cannot check if volume OID %d is recyclable\n", vo);
            ok = false;
        }
    }
    qdb__free_piece_section_data(&list);
    // The record goes last: while it exists, the piece can still be found by OID or name after a
    // partial failure.
    if (ok && !qdb__delete_object(db, QDB_QMTPIECE, oid, &err)) {
        cvt__error(err, "Error: cannot remove backup piece OID %d.\n", oid);
        ok = false;
    }
    return ok;
}

} // namespace

extern "C" {

int cvt__list_piece(qdb_rhandle *db, int32_t oid, cvt_section_options *o, int list_all,
                    const unsigned char *piece, int *matched)
{
    int err = 0;
    *matched = 0;
    return guarded(&err, [&] {
        // A new lister is built for each call, but it refers to the caller's options, so the
        // heading is not repeated from call to call. run() is not used here, which is why the
        // ranges are expanded below.
        PieceLister l{*o};
        l.db = db;
        l.list_all = list_all != 0;
        l.oids = range_numbers(o->oids);
        l.voids = range_numbers(o->voids);
        const bool ok = l.list_piece(oid, piece);
        *matched = l.listed;
        return ok ? 1 : 0;
    });
}

int cvt__remove_piece(qdb_rhandle *db, int32_t oid, const unsigned char *piece)
{
    int err = 0;
    return guarded(&err, [&] { return remove_piece(db, oid, piece) ? 1 : 0; });
}

int cvt__lspiece(int argc, char **argv)
{
    SectionOptions o;
    if (!parse_piece_options(argc, argv, false, &o)) return 1;
    // The lister keeps a reference to o, so o must outlive it.
    PieceLister l{o};
    l.db = connect_catalog(QDB_QMTPIECE, "Error: cannot connect to database host\n");
    if (l.db == nullptr) return 1;
    int status = l.run();
    // Disconnects even after a failed run, and a failed disconnect turns a good status into 1.
    if (!disconnect_catalog(l.db, "Error: cannot disconnect from database host\n")) status = 1;
    return status;
}

// Handles the OIDs first, then the names. A piece that fails sets the status to 1 without stopping
// the rest, whereas a quit answer or an interrupt ends both loops.
int cvt__rmpiece(int argc, char **argv)
{
    SectionOptions o;
    if (!parse_piece_options(argc, argv, true, &o)) return 1;
    qdb_rhandle *db = connect_catalog(QDB_QMTPIECE, "Error: cannot connect to database host\n");
    if (db == nullptr) return 1;
    int status = 0;
    // One confirmation state serves both loops, so an answer that applies to everything carries
    // over from the OIDs to the names.
    unsigned char state = o.nq ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    for (int32_t oid : range_numbers(o.oids)) {
        if (interrupted || state == CVT_CONFIRM_QUIT) break;
        // The longest text, "OID -2147483648", takes 16 bytes with its terminator, so 32 are
        // enough.
        char what[32];
        std::snprintf(what, sizeof what, "OID %d", oid);
        if (!cvt__confirm(CVT_DEFAULT_YES, &state, "remove", "backup piece", "backup pieces", what))
            continue;
        if (!cvt__remove_piece(db, oid, nullptr)) {
            cvt__error(0, "Error: failed to remove backup piece OID %d.\n", oid);
            status = 1;
        }
    }
    unsigned char p[QDB_QMTPIECE_LEN];
    for (const std::string &name : o.names) {
        if (interrupted || state == CVT_CONFIRM_QUIT) break;
        if (!cvt__confirm(CVT_DEFAULT_YES, &state, "remove", "backup piece", "backup pieces",
                          name.c_str()))
            continue;
        // The lookup follows the confirmation, so a name that does not exist is still asked about
        // before it is reported.
        int err = 0;
        if (!qdb__find_qmt_piece(db, name.c_str(), p, &err)) {
            if (err == QDB_ERR_NOT_FOUND)
                cvt__error(0, "Error: backup piece %s not found.\n", name.c_str());
            else
                cvt__error(err, "Error: can't find/read backup piece %s.\n", name.c_str());
            status = 1;
            continue;
        }
        if (!cvt__remove_piece(db, word(p, 0), p)) {
            cvt__error(0, "Error: failed to remove backup piece %s.\n", name.c_str());
            status = 1;
        }
    }
    // The null message keeps a failed disconnect silent, and the status is unaffected.
    disconnect_catalog(db, nullptr);
    return status;
}

} // extern "C"
