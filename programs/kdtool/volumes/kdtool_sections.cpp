// lssection, rmsection and unrmsection: the backup sections of the catalog,
// listed, marked deleted or not deleted, or removed.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/tools/tools_duplication.h"
#include "core/objects/encryption_codes.h"
#include "core/util/utilities.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

using CachedVolume = SectionVolume;

// Prints one section record at a time, for lssection and cvt__print_section, which set db before
// the first print. The volume cache and header_done sit in the options, not here, so they outlive
// a lister: cvt__print_section builds a new one per call and still prints one header per options
// record.
struct SectionLister {
    explicit SectionLister(SectionOptions &opts) : o(opts) {}
    SectionOptions &o;
    qdb_rhandle *db = nullptr;

    // Looks the volume up once per OID and answers later calls from the cache. A failed lookup is
    // cached too, as "(unknown)", so its warning appears once however many sections point at that
    // volume.
    const CachedVolume &volume(int32_t oid)
    {
        auto it = o.volume_cache.find(oid);
        if (it != o.volume_cache.end()) return it->second;
        CachedVolume c;
        unsigned char v[QDB_VOLUME_LEN];
        int err = 0;
        if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &err)) {
            // A missing volume record passes silently, and its sections count as lying on an
            // unknown volume. Other read errors are reported, but the listing goes on.
            if (err != QDB_ERR_NOT_FOUND)
                cvt__error(err, "Warning: can't read volume record for OID %d\n", oid);
        } else {
            // The record just read is a fallback. The search is keyed by OID alone, and its result
            // replaces v, so the state, id and expiry below come from the best record. If the
            // search fails, v still holds what read_record returned and that is used.
            qtl_volume_key key{oid, nullptr, nullptr, 0};
            unsigned char best[QDB_VOLUME_LEN];
            int recall = 0;
            if (qtl__find_best_vol(&key, best, &recall, &err))
                std::memcpy(v, best, sizeof v);
            else
                cvt__error(err, "Warning: can't find best volume\n");
            const int state = v[QDB_VOL_STATE];
            // Any other state leaves known false, so the id becomes "(unknown)" and print skips
            // the section unless --incomplete was given. The two fields below are filled in either
            // case because section_attributes needs them.
            c.known = state == QDB_VS_REFERENCED || state == QDB_VS_KNOWN;
            if (c.known) c.id = vol_id(v);
            c.content_managed = vol_content_managed(v);
            c.own_expire = word(v, volrec::kVsExpireAt) != 0;
        }
        if (!c.known) c.id = "(unknown)";
        return o.volume_cache.emplace(oid, c).first->second;
    }

    // The text and the algorithm flag are decided separately. A record with QDB__QMTENCRYPTED_AF
    // reads "QUIL" whatever its type, while types 0, 3 and 5 suppress the Algorithm line even
    // then.
    static std::string encryption(const unsigned char *s, bool *show_algorithm)
    {
        const int type = word(s, kArcEncryption);
        *show_algorithm = type != 0 && type != 3 && type != 5;
        if (static_cast<uint32_t>(word(s, QDB_ARC_FLAGS)) & QDB__QMTENCRYPTED_AF) return "QUIL";
        return qse__encode_idmap(QSE_IDMAP_STATE, type);
    }

    void print(const unsigned char *s)
    {
        const CachedVolume &v = volume(word(s, QDB_ARC_VOLUME));
        // This return comes before the header is written, so a listing whose sections are all
        // hidden prints no header either.
        if (!v.known && !o.incomplete) return;
        const std::string attrs = section_attributes(s, v.content_managed, false, v.own_expire,
                                                     !o.long_form);
        const int32_t oid = word(s, QDB_VOL_OID);
        if (o.short_form) {
            if (!o.header_done && !o.noheader) cvt__print("   BSOID\n");
            // Set under --noheader as well. The options keep it, so the header test above can
            // succeed at most once per options record.
            o.header_done = true;
            cvt__print("%8d\n", oid);
            return;
        }
        char level[CVU_LEVEL_TEXT_MAX + 8], t[32];
        cvu__bu_level_text(half(s, kArcLevel), level);
        const std::string client = field(s, QDB_ARC_CLIENT, kArcClientSize);
        const int64_t kb = word64(s, QDB_ARC_KB);
        if (o.long_form) {
            cvt__print("Backup section OID:    %d\n", oid);
            cvt__print("    Containing volume:      %s\n", v.id.c_str());
            cvt__print("    Containing volume OID:  %d\n", word(s, QDB_ARC_VOLUME));
            cvt__print("    File:                   %d\n", word(s, QDB_ARC_FILE_NUMBER));
            cvt__print("    Section:                %d\n", word(s, QDB_ARC_FILE_SECTION));
            cvt__print("    Backup level:           %s\n", level);
            cvt__print("    Client:                 %s\n", client.c_str());
            bool algorithm = false;
            cvt__print("    Encryption:             %s\n", encryption(s, &algorithm).c_str());
            if (algorithm)
                cvt__print("    Algorithm:              %s\n",
                           qse__encode_idmap(QSE_IDMAP_ALGORITHM, word(s, kArcAlgorithm)));
            cvt__print("    Created:                %s\n",
                       cvt__time_text(word(s, QDB_ARC_CREATE_TIME), t, nullptr));
            // A size of zero or less drops this line; the table form below leaves its Size column
            // blank instead.
            if (kb > 0) cvt__print("    Size:                   %s\n", friendly_kb(kb).c_str());
            if (!attrs.empty()) cvt__print("    Attributes:             %s\n", attrs.c_str());
            return;
        }
        if (!o.header_done && !o.noheader)
            cvt__print("   BSOID  Volume           File Sect  Level  Client                Size "
                       "Created     Attributes\n");
        o.header_done = true;
        const std::string size = kb > 0 ? friendly_kb(kb) : "";
        // The widths match the header: 8 for the OID, 2 blanks, 16 for the volume and 5 for the
        // file end at column 31, where "File" ends. They are minimums, so a longer volume id or
        // client pushes the rest of its row to the right.
        cvt__print("%8d  %-16s%5d %-3d%8s  %-16s %-9s %s %s\n", oid, v.id.c_str(),
                   word(s, QDB_ARC_FILE_NUMBER), word(s, QDB_ARC_FILE_SECTION), level,
                   client.c_str(), size.c_str(),
                   cvt__time_text(word(s, QDB_ARC_CREATE_TIME), t, ""), attrs.c_str());
    }
};

// The first section of file on the volume group key, 0 when none.
int32_t file_section(qdb_rhandle *db, int32_t key, int32_t file, int *err)
{
    // The key is the pair of volume key and file number; the other words stay zero. One lookup
    // with flags 0 is made, so later sections of the same file are not visited.
    qdb_item_value value{};
    value.words[0] = key;
    value.words[1] = file;
    int32_t oid = 0;
    int created = 0;
    if (!qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_VOLUME_FILE, &value, 0, &oid, &created, err))
        return 0;
    return oid;
}

// The sections of a volume (all, or the first of each --file) into out.
bool collect_volume_sections(qdb_rhandle *db, const SectionOptions &o, const char *id,
                             const unsigned char *v, std::set<int32_t> *out)
{
    // Sections are searched by the volume's key, not by its OID, which serves only the error text
    // below.
    const int32_t key = vol_key(v);
    if (o.files.empty()) {
        qdb_item_value value{};
        value.words[0] = key;
        int32_t oid = 0;
        int created = 0, flags = 0, err = 0;
        // The first call passes flags 0 and later ones QDB_FIND_NEXT, to move on from the last
        // hit. With three sections the body runs three times and the fourth call returns false.
        // QDB_ERR_NOT_FOUND is the normal end, so a volume without sections succeeds and adds
        // nothing.
        while (qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &value, flags, &oid,
                                &created, &err)) {
            flags = QDB_FIND_NEXT;
            out->insert(oid);
        }
        if (err != QDB_ERR_NOT_FOUND) {
            cvt__error(err, "Error: can't find backup section\n");
            return false;
        }
        return true;
    }
    // The first file number without a section fails the whole call. Sections found before it stay
    // in out, so a caller must discard the set when this returns false.
    for (int32_t file : range_numbers(o.files)) {
        int err = 0;
        const int32_t oid = file_section(db, key, file, &err);
        if (oid == 0) {
            // Not found is reported with code 0 and a full stop from tail; a real database error
            // passes its code and leaves the full stop out.
            const char *tail = err == QDB_ERR_NOT_FOUND ? "." : "";
            if (id != nullptr)
                cvt__error(err == QDB_ERR_NOT_FOUND ? 0 : err,
                           "Error: file number %d not found on volume id %s%s\n", file, id, tail);
            else
                cvt__error(err == QDB_ERR_NOT_FOUND ? 0 : err,
                           "Error: file number %d not found on volume OID %d%s\n", file,
                           vol_oid(v), tail);
            return false;
        }
        out->insert(oid);
    }
    return true;
}

// Both texts are used as formats and must take exactly one %d, the section OID. On false the
// contents of s must not be used.
bool read_section(qdb_rhandle *db, int32_t oid, unsigned char *s, const char *missing,
                  const char *unreadable)
{
    int err = 0;
    if (read_record(db, QDB_ARCHIVE, oid, s, QDB_ARCHIVE_LEN, &err)) return true;
    if (err == QDB_ERR_NOT_FOUND)
        cvt__error(0, missing, oid);
    else
        cvt__error(err, unreadable, oid);
    return false;
}

// Works in two steps: the selectors first collect OIDs into chosen, then the sections are printed.
// A bad OID, volume or file therefore ends the command with status 1 before a single row appears.
// The set also removes duplicates and puts the rows in OID order.
int lssection(SectionOptions &o)
{
    SectionLister l{o};
    l.db = connect_catalog(QDB_ARCHIVE, "Error: cannot connect to database host\n");
    if (l.db == nullptr) return 1;
    int status = 0;
    std::set<int32_t> chosen;
    unsigned char s[QDB_ARCHIVE_LEN], v[QDB_VOLUME_LEN];
    for (int32_t oid : range_numbers(o.oids)) {
        if (!read_section(l.db, oid, s, "Error: backup section OID %d not found.\n",
                          "Error: can't read backup section OID %d\n")) {
            status = 1;
            break;
        }
        chosen.insert(oid);
    }
    // Having status in the loop condition stops at the first failure and skips the volume OIDs
    // below as well. The --file numbers apply to every volume named, since collect_volume_sections
    // reads them from o.
    for (size_t i = 0; status == 0 && i < o.vids.size(); ++i) {
        if (!cvt__find_volume_by_id(l.db, o.vids[i].c_str(), v) ||
            !collect_volume_sections(l.db, o, o.vids[i].c_str(), v, &chosen))
            status = 1;
    }
    const std::vector<int32_t> voids = range_numbers(o.voids);
    for (size_t i = 0; status == 0 && i < voids.size(); ++i) {
        int err = 0;
        if (!read_record(l.db, QDB_VOLUME, voids[i], v, sizeof v, &err)) {
            if (err == QDB_ERR_NOT_FOUND)
                cvt__error(0, "Error: volume OID %d not found.\n", voids[i]);
            else
                cvt__error(err, "Error: can't read volume OID %d\n", voids[i]);
            status = 1;
        } else if (!collect_volume_sections(l.db, o, nullptr, v, &chosen)) {
            status = 1;
        }
    }
    // The test looks at the options, not at chosen. A named volume that has no sections must print
    // nothing; testing chosen would fall through to listing the whole catalog.
    if (status == 0 && (!o.oids.empty() || !o.vids.empty() || !o.voids.empty())) {
        for (int32_t oid : chosen) {
            if (interrupted) break;
            int err = 0;
            // Only OIDs were kept, so the record is read again here. One that has vanished since
            // is skipped with a warning and leaves the status at 0.
            if (!read_record(l.db, QDB_ARCHIVE, oid, s, sizeof s, &err)) {
                cvt__error(err, "Warning: backup section OID %d is no longer readable; skipping it\n",
                           oid);
                continue;
            }
            l.print(s);
        }
    } else if (status == 0) {
        qdb_item_value value{};
        int32_t oid = 0;
        int created = 0, err = 0;
        while (!interrupted && qdb__find_object(l.db, QDB_ARCHIVE, QDB_ITEM_OID, &value,
                                                QDB_FIND_SCAN, &oid, &created, &err)) {
            // A separate code for the read keeps err for the scan alone. The test after the loop
            // uses err to tell a normal end from a failed scan, and a bad record must not disturb
            // that.
            int e = 0;
            if (!read_record(l.db, QDB_ARCHIVE, oid, s, sizeof s, &e)) {
                cvt__error(e, "Error: cannot read OID %d backup section record\n", oid);
                continue;
            }
            l.print(s);
        }
        // err is still 0 when an interrupt stops the scan after a hit, and that does not count as
        // a failure.
        if (err != 0 && err != QDB_ERR_NOT_FOUND) {
            cvt__error(err, "Error: cannot locate first/next backup section record\n");
            status = 1;
        }
    }
    if (!disconnect_catalog(l.db, "Error: cannot disconnect from database host\n")) status = 1;
    return status;
}

// A volume that expires as a whole keeps its sections until it expires.
bool explicit_expire(const unsigned char *v)
{
    // A content-managed volume gives false even when its expiry word is set, so its sections can
    // be marked one by one.
    return !vol_content_managed(v) && word(v, volrec::kVsExpireAt) != 0;
}

// Runs in two passes. The first checks every selected section and fills chosen; the second
// confirms and changes them one at a time. A failed check sets status, which keeps the second pass
// from starting, so the catalog is then left untouched.
int rmsection(SectionOptions &o, bool unremove)
{
    if (o.vids.size() > 1) {
        cvt__error(0, "Error: only one volume id specification is permitted.\n");
        return 1;
    }
    if (unremove && o.rmdb) {
        cvt__error(0, "Error: use of --rmdb is not permitted with \"unrmsection\".\n");
        return 1;
    }
    qdb_rhandle *db = connect_catalog(QDB_ARCHIVE, "Error: cannot connect to database host\n");
    if (db == nullptr) return 1;
    // Breaks the long messages below into indented lines on a terminal; a GUI session gets a plain
    // blank in the same places.
    const char *sep = session().gui ? " " : "\n       ";
    int status = 0;
    std::set<int32_t> chosen, volumes_checked;
    unsigned char s[QDB_ARCHIVE_LEN], v[QDB_VOLUME_LEN];
    // Captures s by reference, so it reports on the record read last. Call it only after a
    // successful read into s.
    auto deleted = [&] { return (static_cast<uint32_t>(word(s, QDB_ARC_FLAGS)) & QDB__DELETED_AF) != 0; };
    for (int32_t oid : range_numbers(o.oids)) {
        if (!read_section(db, oid, s, "Error: backup section OID %d not found.\n",
                          "Error: can't read backup section OID %d\n")) {
            status = 1;
            break;
        }
        // --rmdb removes the record itself, so neither its deleted mark nor the expiry of its
        // volume matters, and these checks are skipped.
        if (!o.rmdb) {
            if (unremove && !deleted()) {
                cvt__error(0, "Error: backup section OID %d is not deleted.\n", oid);
                status = 1;
                break;
            }
            if (!unremove && deleted()) {
                cvt__error(0, "Error: backup section OID %d is already marked as deleted.\n", oid);
                status = 1;
                break;
            }
            const int32_t vo = word(s, QDB_ARC_VOLUME);
            // insert reports true only for a volume not seen before, so ten sections on one volume
            // cost one volume read. A volume that fails ends the loop, so a repeated one is known
            // to have passed.
            if (volumes_checked.insert(vo).second) {
                int err = 0;
                if (!read_record(db, QDB_VOLUME, vo, v, sizeof v, &err)) {
                    if (err == QDB_ERR_NOT_FOUND)
                        cvt__error(0,
                                   "Error: the volume object (OID %d) is missing for backup "
                                   "section OID %d.\n",
                                   vo, oid);
                    else
                        cvt__error(err, "Error: can't read volume object OID %d\n", vo);
                    status = 1;
                    break;
                }
                if (explicit_expire(v)) {
                    cvt__error(0,
                               "Error: volume %s, on which backup section OID %d resides%sexpires "
                               "at an explicit time.  Deleting backup sections it%scontains will "
                               "have no effect.\n",
                               vol_id(v).c_str(), oid, sep, sep);
                    status = 1;
                    break;
                }
            }
        }
        chosen.insert(oid);
    }
    if (status == 0 && !o.vids.empty()) {
        const char *id = o.vids[0].c_str();
        if (!cvt__find_volume_by_id(db, id, v)) {
            status = 1;
        } else if (!o.rmdb && explicit_expire(v)) {
            cvt__error(0,
                       "Error: volume %s expires at an explicit time.  Deleting backup%ssections "
                       "it contains will have no effect.\n",
                       id, sep);
            status = 1;
        } else {
            // Without --file this loop adds nothing: naming a volume alone does not select all its
            // sections, unlike in lssection.
            for (int32_t file : range_numbers(o.files)) {
                int err = 0;
                const int32_t oid = file_section(db, vol_key(v), file, &err);
                // If the lookup fails, the read is not attempted and err keeps the code of the
                // lookup; otherwise err comes from the read. The message below serves both cases.
                if (oid == 0 || !read_record(db, QDB_ARCHIVE, oid, s, sizeof s, &err)) {
                    cvt__error(err == QDB_ERR_NOT_FOUND ? 0 : err,
                               "Error: file number %d not found on volume id %s%s\n", file, id,
                               err == QDB_ERR_NOT_FOUND ? "." : "");
                    status = 1;
                    break;
                }
                if (!o.rmdb && unremove && !deleted()) {
                    cvt__error(0,
                               "Error: volume %s, file %d (backup section OID %d) is not "
                               "deleted.\n",
                               id, file, oid);
                    status = 1;
                    break;
                }
                if (!o.rmdb && !unremove && deleted()) {
                    cvt__error(0,
                               "Error: volume %s, file %d (backup section OID %d) is already "
                               "marked as deleted.\n",
                               id, file, oid);
                    status = 1;
                    break;
                }
                chosen.insert(oid);
            }
        }
    }
    // One question covers the whole run, before the first record is deleted. Declining it is not
    // an error: the command disconnects and returns 0. --nq skips it, and so does an empty
    // selection.
    if (status == 0 && o.rmdb && !o.nq && !chosen.empty()) {
        cvt__error(0, "Warning: Removing backup section records from the database is reversible "
                      "only\n");
        cvt__error(0, "         by reindexing media.  ");
        if (!cvt__ask_yes_no(CVT_DEFAULT_NO, "Continue? [no] ")) {
            cvt__error(0, "Warning: No action was taken.\n");
            disconnect_catalog(db, nullptr);
            return 0;
        }
    }
    // cvt__confirm gets this by address, so an answer given for one section can carry over to the
    // next ones. CVT_CONFIRM_QUIT ends the loop below.
    unsigned char state = o.nq ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    for (int32_t oid : chosen) {
        // Sections handled before a failure, an interrupt or a quit stay changed; there is no
        // rollback.
        if (status != 0 || interrupted || state == CVT_CONFIRM_QUIT) break;
        int err = 0;
        // The first pass left only its last record in s. Each section is read afresh because the
        // whole record is written back below with just its flags changed.
        if (!read_record(db, QDB_ARCHIVE, oid, s, sizeof s, &err)) {
            cvt__error(err, "Warning: backup section OID %d is no longer readable; skipping it\n",
                       oid);
            continue;
        }
        // snprintf cuts the description at 127 characters, so a long volume id shortens the prompt
        // and nothing else. If the volume can't be read, the section OID alone identifies it.
        char what[128];
        if (read_record(db, QDB_VOLUME, word(s, QDB_ARC_VOLUME), v, sizeof v, &err))
            std::snprintf(what, sizeof what, "volume %s, file %d, section %d (OID %d)",
                          vol_id(v).c_str(), word(s, QDB_ARC_FILE_NUMBER),
                          word(s, QDB_ARC_FILE_SECTION), oid);
        else
            std::snprintf(what, sizeof what, "backup section OID %d", oid);
        if (!cvt__confirm(CVT_DEFAULT_YES, &state, unremove ? "unremove" : "remove",
                          "backup section", "backup sections", what))
            continue;
        if (o.rmdb) {
            if (!qdb__delete_object(db, QDB_ARCHIVE, oid, &err)) {
                cvt__error(err, "Error: cannot delete backup section OID %d\n", oid);
                status = 1;
            }
            continue;
        }
        uint32_t flags = static_cast<uint32_t>(word(s, QDB_ARC_FLAGS));
        // Changes the deleted bit alone and keeps the other flags. Working on an unsigned value
        // avoids sign trouble if the top bit is in use.
        flags = unremove ? flags & ~static_cast<uint32_t>(QDB__DELETED_AF) : flags | QDB__DELETED_AF;
        set_word(s, QDB_ARC_FLAGS, static_cast<int32_t>(flags));
        if (!qdb__write_object(db, QDB_ARCHIVE, s, sizeof s, &err)) {
            cvt__error(err, "Error: cannot rewrite backup section OID %d\n", oid);
            status = 1;
        }
    }
    disconnect_catalog(db, nullptr);
    // Selecting nothing counts as failure, even when no check objected.
    if (chosen.empty()) status = 1;
    return status;
}

} // namespace

extern "C" {

// Turns a volume into section OIDs appended to o->oids, so that later code can treat them like
// OIDs given by the user. The --file numbers in o narrow the choice. Returns 1 on success and 0 on
// failure.
int cvt__collect_volume_sections(qdb_rhandle *db, cvt_section_options *o, const char *id,
                                 int32_t volume_oid)
{
    int err = 0;
    return guarded(&err, [&] {
        unsigned char v[QDB_VOLUME_LEN];
        int e = 0;
        if (!read_record(db, QDB_VOLUME, volume_oid, v, sizeof v, &e)) {
            cvt__error(e, "Error: could not find entry for volume %s OID %d\n",
                       id != nullptr ? id : "", volume_oid);
            return 0;
        }
        // Collecting into a local set first means a failed search appends nothing to o->oids. Each
        // OID becomes a range of one, for example 57 to 57.
        std::set<int32_t> found;
        if (!collect_volume_sections(db, *o, id, v, &found)) return 0;
        for (int32_t oid : found)
            o->oids.push_back(Range{oid, oid});
        return 1;
    });
}

// Prints a record the caller has already read. A result of 1 does not prove that a row appeared,
// since print hides sections on unknown volumes. Pass the same options for a whole listing to
// share its header and volume cache.
int cvt__print_section(qdb_rhandle *db, cvt_section_options *o, const unsigned char *section)
{
    int err = 0;
    return guarded(&err, [&] {
        SectionLister l{*o};
        l.db = db;
        l.print(section);
        return 1;
    });
}

int cvt__lssection(int argc, char **argv)
{
    SectionOptions o;
    if (!parse_section_options(argc, argv, &o)) return 1;
    return lssection(o);
}

// Serves two commands: a name starting with 'u', as in unrmsection, clears the deleted mark, and
// any other name removes. A parse failure returns 1 before the catalog is opened.
int cvt__rmsection(int argc, char **argv)
{
    SectionOptions o;
    if (!parse_section_options(argc, argv, &o)) return 1;
    return rmsection(o, argc > 0 && argv[0][0] == 'u');
}

} // extern "C"
