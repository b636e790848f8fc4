// lsvol: the volumes of the catalog (selected by id, barcode, set,
// duplicates, family, location and attributes) in the default, short and
// long forms with their backup sections, or a library's volumes through the
// library operation driver.
#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/tools/library_commands.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

constexpr int kLibraryTargets = CVT_LIB_DRIVE | CVT_LIB_LIBRARY | CVT_LIB_DRIVE_FIRST;
// Limit for the volume IDs and barcodes looked up by add_by; a text of 31 characters is accepted
// and one of 32 is an error.
constexpr size_t kIdMax = 31;

// One volume gathered for the listing. Entries that are not selected are kept because propagate
// may still select them as members of a chosen volume's set or duplicate group; print_all skips
// those left over.
struct Entry {
    int32_t oid = 0, first = 0, orig = 0;
    bool selected = false;
    std::string id, tag;
    // The record as the selection read it: printed without a second read.
    std::vector<unsigned char> record;
};

// A null list matches nothing, so callers can pass selectors that were not given. The comparison
// is exact, including case.
bool in_list(const tx_text_list *l, const std::string &text)
{
    for (int i = 0; l != nullptr && i < l->count; ++i)
        if (text == l->entries[i]) return true;
    return false;
}

bool in_oids(const std::vector<int32_t> &l, int32_t oid)
{
    return std::find(l.begin(), l.end(), oid) != l.end();
}

// A volume is closed from the very second of its close time on; an unset close time means that it
// is still open.
bool closed(const unsigned char *v, time_t now)
{
    const int32_t c = word(v, QDB_VOL_VS_CLOSE_TIME);
    return time_set(c) && c <= now;
}
// Expiry counts only once the volume is closed. At time 1000, a volume with close time 1200 and
// expiration 900 is not expired.
bool expired(const unsigned char *v, time_t now)
{
    const int32_t e = word(v, volrec::kVsExpireAt);
    return closed(v, now) && time_set(e) && e <= now;
}

// Gathers, selects and prints volumes for one command. It keeps only a reference to the options,
// so they must outlive it, and it neither opens nor closes db. The C entry points at the end of
// the file also use it for a single step, filling in just the members which that step reads.
struct Lister {
    explicit Lister(const cvt_volume_options &opts) : o(opts) {}
    const cvt_volume_options &o;
    qdb_rhandle *db = nullptr;
    // OIDs that the set and duplicate selectors stand for. They must be filled before matches
    // runs, as matches only compares against them.
    std::vector<int32_t> vset_oids, dset_oids;
    std::vector<Entry> entries;
    // Maps an OID to its index in entries. Sorting moves the entries but does not update this map,
    // so add must not be called after the sorts in run.
    std::map<int32_t, size_t> by_oid;
    std::map<std::string, std::string> location_names; // uuid bytes to name
    // Taken once, so that all volumes of a listing are judged against the same moment.
    time_t now = std::time(nullptr);
    // Set when a volume asked for by OID cannot be read. The listing still goes on, but the
    // command ends with status 1.
    bool failed = false;

    std::string location_name(const unsigned char *v)
    {
        if (nil_at(v, volrec::kCurrLocAt)) return "";
        // The 16 raw bytes may include zeros, so the length is passed explicitly instead of
        // stopping at a terminator.
        const std::string key(reinterpret_cast<const char *>(v + volrec::kCurrLocAt), 16);
        auto it = location_names.find(key);
        if (it != location_names.end()) return it->second;
        const std::string name = object_name(QOB_TYPE_LOCATION, uuid_at(v, volrec::kCurrLocAt));
        // Empty names are cached too, so a location whose name cannot be found is looked up once
        // and not again for each volume.
        location_names[key] = name;
        return name;
    }

    // The requested attributes are alternatives: one that holds is enough. As expired requires a
    // closed volume, an open one satisfies CVT_VATTR_UNEXPIRED.
    bool attribute_fits(const unsigned char *v)
    {
        const unsigned a = o.attributes;
        if (a == 0) return false;
        const bool c = closed(v, now), e = expired(v, now);
        if ((a & CVT_VATTR_OPEN) && !c) return true;
        if ((a & CVT_VATTR_CLOSED) && c) return true;
        if ((a & CVT_VATTR_EXPIRED) && e) return true;
        if ((a & CVT_VATTR_UNEXPIRED) && !e) return true;
        // Reuse depends on how the volume is managed: a content managed one must be recyclable by
        // its content, any other must have expired. This is the last test, so its result can be
        // returned directly.
        if (a & CVT_VATTR_RECYCLABLE) return vol_content_managed(v) ? recyclable(v) : e;
        return false;
    }

    // The selectors are alternatives, and the first that fits decides. Cheap comparisons with the
    // record come first, and the attributes last.
    bool matches(const unsigned char *v)
    {
        const std::string id = vol_id(v), tag = vol_tag(v);
        // Comes before the test for all: volumes without an ID appear only if novid is set, even
        // when everything is asked for. Volumes found by add_by or by OID do not pass through
        // here.
        if (id.empty() && !o.novid) return false;
        if (o.all) return true;
        if (in_list(o.vids, id) || in_list(o.barcodes, tag) ||
            in_list(o.families, field(v, QDB_VOL_MEDIA_FAMILY, 25)))
            return true;
        // The name is resolved only if locations were given, since it can cost an object lookup.
        if (o.locations != nullptr && in_list(o.locations, location_name(v))) return true;
        const int32_t first = word(v, QDB_VOL_FIRST_VOLUME);
        // A first volume of 0 makes the volume stand for itself, the same rule as in collect.
        // Volume 41 with first volume 40 is compared as 40, and volume 40 with first volume 0 also
        // as 40, so both belong to that set.
        if (!vset_oids.empty() && in_oids(vset_oids, first != 0 ? first : vol_oid(v))) return true;
        if (!dset_oids.empty() && in_oids(dset_oids, vol_key(v))) return true;
        if (o.novid && id.empty()) return true;
        if (o.nobarcode && tag.empty()) return true;
        return attribute_fits(v);
    }

    // Records a volume once, however many selectors find it. A repeated call can turn selected on
    // but not off, so a volume kept unmatched by the scan becomes selected when add_by finds it by
    // name.
    void add(const unsigned char *v, bool selected)
    {
        const int32_t oid = vol_oid(v);
        auto it = by_oid.find(oid);
        if (it != by_oid.end()) {
            if (selected) entries[it->second].selected = true;
            return;
        }
        Entry e;
        e.oid = oid;
        e.first = word(v, QDB_VOL_FIRST_VOLUME);
        e.orig = vol_key(v);
        e.selected = selected;
        e.id = vol_id(v);
        e.tag = vol_tag(v);
        e.record.assign(v, v + QDB_VOLUME_LEN);
        // Must come before push_back, while the size still equals the index that the new entry
        // will get.
        by_oid[oid] = entries.size();
        entries.push_back(std::move(e));
    }

    // The oids of the volumes whose volume id is id: with first, of their
    // sets' first volumes, else their own.
    bool collect(const char *id, bool first, std::vector<int32_t> *out)
    {
        qdb_item_value value{};
        std::snprintf(value.text, sizeof value.text, "%s", id);
        int32_t oid = 0;
        int created = 0, flags = 0, err = 0;
        unsigned char v[QDB_VOLUME_LEN];
        while (qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &value, flags, &oid, &created,
                                &err)) {
            flags = QDB_FIND_NEXT;
            // An unreadable record is reported and left out, and the remaining matches are still
            // collected.
            if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &err)) {
                cvt__error(err, "Error: cannot read oid %d volume record\n", oid);
                continue;
            }
            const int32_t f = word(v, QDB_VOL_FIRST_VOLUME);
            // For a volume with OID 41 and first volume 40 this adds 40 when first is set and 41
            // when it is not. A volume without a first volume adds its own OID in both cases.
            out->push_back(first && f != 0 ? f : oid);
        }
        return true;
    }

    // Reads each volume of the catalog and tests it with matches. With keep_unmatched the others
    // are added unselected, because propagate can only reach volumes that are present in entries.
    bool scan_all(bool keep_unmatched)
    {
        qdb_item_value value{};
        int32_t oid = 0;
        int created = 0, err = 0;
        unsigned char v[QDB_VOLUME_LEN];
        while (!interrupted && qdb__find_object(db, QDB_VOLUME, QDB_ITEM_OID, &value,
                                                QDB_FIND_SCAN, &oid, &created, &err)) {
            int e = 0;
            if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &e)) {
                cvt__error(e, "Error: cannot read oid %d volume record\n", oid);
                continue;
            }
            const bool m = matches(v);
            if (m || keep_unmatched) add(v, m);
        }
        // Not found is the normal end of the scan, and err is still 0 if an interrupt stopped it
        // before a lookup failed. Other values are real errors and end the command.
        if (err != QDB_ERR_NOT_FOUND && err != 0) {
            cvt__error(err, "Error: cannot locate first/next volume record\n");
            return false;
        }
        return true;
    }

    // Looks the texts up directly by volume ID or barcode and selects each hit without asking
    // matches. One text can bring in several volumes.
    bool add_by(int item, const tx_text_list *l)
    {
        for (int i = 0; l != nullptr && i < l->count; ++i) {
            const char *text = l->entries[i];
            // Checked before the copy below, which would cut a longer text down to the field and
            // look up something else. The whole command then fails instead of listing a part.
            if (std::strlen(text) > kIdMax) {
                cvt__error(0,
                           item == QDB_ITEM_VOLUME_ID
                               ? "Error: volume id \"%s\" is greater than %d characters.\n"
                               : "Error: Barcode \"%s\" is greater than %d characters.\n",
                           text, static_cast<int>(kIdMax));
                return false;
            }
            qdb_item_value value{};
            std::snprintf(value.text, sizeof value.text, "%s", text);
            int32_t oid = 0;
            // Declared inside the outer loop so that each text starts a new search with flags 0; a
            // QDB_FIND_NEXT left from the previous text would continue the old one.
            int created = 0, flags = 0, err = 0;
            unsigned char v[QDB_VOLUME_LEN];
            while (qdb__find_object(db, QDB_VOLUME, item, &value, flags, &oid, &created, &err)) {
                flags = QDB_FIND_NEXT;
                int e = 0;
                if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &e)) {
                    cvt__error(e, "Error: cannot read oid %d volume record\n", oid);
                    continue;
                }
                add(v, true);
            }
        }
        return true;
    }

    // Builds the last column of the default listing. Volumes without an ID get an empty text. The
    // order of the tests matters: content managed volumes are handled first because their
    // expiration plays no part, and the later branches rely on the earlier ones having returned.
    static std::string attributes(const unsigned char *v, time_t now)
    {
        if (vol_id(v).empty()) return "";
        char a[32];
        const int32_t c = word(v, QDB_VOL_VS_CLOSE_TIME), e = word(v, volrec::kVsExpireAt);
        if (vol_content_managed(v)) {
            std::string s;
            if (!time_set(c))
                s = "never closes; content manages reuse";
            else if (c <= now)
                s = "closed; content manages reuse";
            else
                s = std::string("open; closes ") + cvt__time_text(c, a, "") +
                    "; content manages reuse";
            if (recyclable(v)) s += " (content deleted)";
            return s;
        }
        // Tested before closed so that a past expiration hides the close time. With now 1000,
        // close 800 and expiration 900 the text is "expired"; with expiration 1500 it is "closed;
        // expires" and the time.
        if (time_set(e) && e <= now) return "expired";
        if (closed(v, now)) {
            if (!time_set(e)) return "closed; never expires";
            return std::string("closed; expires ") + cvt__time_text(e, a, "");
        }
        if (e == 0) return "never closes";
        if (!time_set(c)) {
            if (e >= CVT_TIME_NEVER) return "never closes or expires";
            return std::string("never closes; expires ") + cvt__time_text(e, a, "");
        }
        // What is left has a close time that is set and still ahead, since the unset and past
        // cases have returned above.
        return std::string("open; closes ") + cvt__time_text(c, a, "");
    }

    // Prints the long form of one volume, leaving out most fields that have no value. The buffer t
    // is shared by the times, so each text must be printed or copied before the next one is made.
    void print_long(const unsigned char *v)
    {
        char t[32];
        cvt__print("Volume OID:         %d\n", vol_oid(v));
        const std::string id = vol_id(v), tag = vol_tag(v);
        if (!id.empty()) cvt__print("    Volume ID:          %s\n", id.c_str());
        if (!tag.empty()) cvt__print("    Barcode:            %s\n", tag.c_str());
        const int seq = half(v, QDB_VOL_SEQUENCE);
        if (seq != 0) cvt__print("    Volume sequence:    %d\n", seq);
        const std::string family = field(v, QDB_VOL_MEDIA_FAMILY, 32);
        if (!family.empty()) cvt__print("    Media family:       %s\n", family.c_str());
        const std::string rot = object_name(QOB_TYPE_ROTATION, uuid_at(v, volrec::kRotPolicyAt));
        if (!rot.empty()) cvt__print("    Rotation policy:    %s\n", rot.c_str());
        const std::string dup = object_name(QOB_TYPE_DUPLICATION, uuid_at(v, volrec::kDupPolicyAt));
        if (!dup.empty()) cvt__print("    Duplication policy: %s\n", dup.c_str());
        const std::string loc = location_name(v);
        if (!loc.empty()) cvt__print("    Current location:   %s\n", loc.c_str());
        const std::string host = field(v, volrec::kLabelHostAt, 32);
        if (!host.empty()) cvt__print("    Label host:         %s\n", host.c_str());
        const int32_t created = word(v, QDB_VOL_VS_CREATE_TIME);
        if (created != 0) cvt__print("    Created:            %s\n", cvt__time_text(created, t, nullptr));
        const int32_t c = word(v, QDB_VOL_VS_CLOSE_TIME), e = word(v, volrec::kVsExpireAt);
        cvt__print("    Closes:             %s%s\n", time_set(c) ? cvt__time_text(c, t, nullptr) : "never",
                   closed(v, now) ? " (closed)" : "");
        if (vol_content_managed(v)) {
            cvt__print("    Expires:            never; content manages reuse%s\n",
                       recyclable(v) ? " (content deleted)" : "");
        } else {
            // Copied into a string because notes are appended to it: that the time has passed, and
            // that it differs from the one on the volume label.
            std::string s = time_set(e) ? cvt__time_text(e, t, nullptr) : "never";
            if (time_set(e) && e <= now) s += " (expired)";
            if (vol_flags(v) & QDB__NEW_EXPTIME_VF) s += " (overrides volume label)";
            cvt__print("    Expires:            %s\n", s.c_str());
        }
        const int64_t kb = word64(v, QDB_VOL_KB_REMAINING);
        // Negative values are not sizes: INT64_MIN prints no line at all, and other negative
        // values print "none". A value of 0 or more is printed as an amount.
        if (kb < 0) {
            if (kb != INT64_MIN) cvt__print("    Space remaining:    none\n");
        } else {
            cvt__print("    Space remaining:    %s\n", friendly_kb(kb).c_str());
        }
        cvt__print("    Original OID:       %d\n", word(v, volrec::kOrigVolumeAt));
        if (vol_flags(v) & QDB__MISSING_VF)
            cvt__print("    Status:             missing since %s\n",
                       cvt__time_text(word(v, volrec::kMissingSinceAt), t, nullptr));
        // A bit mask whose texts are joined with commas: 4 gives "hw encryptable" and 5 gives
        // "none, hw encryptable". If none of the three bits is set, the line is left out.
        const int32_t mi = word(v, volrec::kMediaInfoAt);
        std::string media;
        for (const auto &[bit, text] : {std::pair<int, const char *>{1, "none"},
                                        {2, "not hw encryptable"},
                                        {4, "hw encryptable"}})
            if (mi & bit) media += (media.empty() ? "" : ", ") + std::string(text);
        if (!media.empty()) cvt__print("    Tape attributes:    %s\n", media.c_str());
    }

    // Prints the backup sections found under the volume's key, in short form or as a table.
    // Returns false if a section cannot be read, which ends the list for this volume; an interrupt
    // ends it too but still returns true.
    bool list_contents(const unsigned char *v)
    {
        qdb_item_value value{};
        value.words[0] = vol_key(v);
        int32_t oid = 0;
        int created = 0, flags = 0, err = 0;
        // The header waits for the first section that is printed, so a volume without sections
        // shows none. A noheader value of 2 suppresses it.
        bool header = o.noheader != 2;
        const bool cm = vol_content_managed(v), rec = cm && recyclable(v);
        const bool own = word(v, volrec::kVsExpireAt) != 0;
        unsigned char s[QDB_ARCHIVE_LEN];
        while (!interrupted && qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &value,
                                                flags, &oid, &created, &err)) {
            flags = QDB_FIND_NEXT;
            int e = 0;
            if (!read_record(db, QDB_ARCHIVE, oid, s, sizeof s, &e)) {
                cvt__error(e, "Error: cannot read backup section record for OID %d\n", oid);
                return false;
            }
            if (o.short_form) {
                cvt__print("s %12d\n", oid);
                continue;
            }
            if (header)
                cvt__print("        BSOID  File Sect  Level  Host                  Size Created     "
                           "Attributes\n");
            header = false;
            char level[CVU_LEVEL_TEXT_MAX + 8], t[32];
            cvu__bu_level_text(half(s, kArcLevel), level);
            const int64_t kb = word64(s, QDB_ARC_KB);
            // A size of zero or less leaves the column blank.
            const std::string size = kb > 0 ? friendly_kb(kb) : "";
            cvt__print("%13d %5d %-3d %7s  %-16s %-9s %s %s\n", oid, word(s, QDB_ARC_FILE_NUMBER),
                       word(s, QDB_ARC_FILE_SECTION), level,
                       field(s, QDB_ARC_CLIENT, kArcClientSize).c_str(), size.c_str(),
                       cvt__time_text(word(s, QDB_ARC_CREATE_TIME), t, ""),
                       section_attributes(s, cm, rec, own, true).c_str());
        }
        return true;
    }

    // Prints the selected entries in their current order, so the sorting must be finished. A
    // volume that fails makes the result false, but the ones after it are still printed.
    bool print_all()
    {
        bool header = o.noheader != 2 && !o.short_form && o.long_count == 0;
        int32_t previous_first = 0;
        bool ok = true;
        unsigned char v[QDB_VOLUME_LEN];
        for (const Entry &e : entries) {
            if (interrupted) break;
            if (!e.selected) continue;
            int err = 0;
            // Entries made by add hold a record of exactly this size, so the catalog is read again
            // only if one of another size turns up.
            if (e.record.size() == sizeof v) {
                std::memcpy(v, e.record.data(), sizeof v);
            } else if (!read_record(db, QDB_VOLUME, e.oid, v, sizeof v, &err)) {
                cvt__error(err, "Error: cannot read oid %d volume record\n", e.oid);
                ok = false;
                continue;
            }
            // With relation, "+" marks a volume whose first volume equals that of the volume
            // printed before it. First volumes 40, 40 and 55 give " ", "+" and " ". Unselected
            // entries were skipped above and do not affect this.
            const char *mark = !o.relation ? "" : e.first == previous_first ? "+" : " ";
            previous_first = e.first;
            if (o.long_count > 0) {
                print_long(v);
                continue;
            }
            if (o.short_form) {
                cvt__print("%s%s%6d\n", o.contents ? "v " : "", mark, e.oid);
            } else {
                if (header)
                    cvt__print("    VOID    OOID Seq Volume ID          Barcode     Family      "
                               "Created     Attributes\n");
                header = false;
                char seq[16] = "", t[32];
                const int s = half(v, QDB_VOL_SEQUENCE);
                if (s != 0) std::snprintf(seq, sizeof seq, "%3d", s);
                cvt__print("%s%7d %7d %3s %-18s %-11s %-11s %-11s %s\n", mark, e.oid,
                           word(v, volrec::kOrigVolumeAt), seq, e.id.c_str(), e.tag.c_str(),
                           field(v, QDB_VOL_MEDIA_FAMILY, 32).c_str(),
                           cvt__time_text(word(v, QDB_VOL_VS_CREATE_TIME), t, ""),
                           attributes(v, now).c_str());
            }
            if (o.contents && !list_contents(v)) ok = false;
        }
        return ok;
    }

    // Extends the selection to whole groups: if one entry of a run with the same key is selected,
    // all of them become selected. The entries must already be sorted by that key, because only
    // neighbours are compared. For keys 0, 0, 40, 40 with one 40 selected, both 40s end up
    // selected and the zeros stay as they were.
    void propagate(bool by_first)
    {
        for (size_t i = 0; i < entries.size();) {
            size_t j = i;
            bool any = false;
            const int32_t key = by_first ? entries[i].first : entries[i].orig;
            // selected is read on the left of || because j++ must happen on each pass. With any
            // first, the short circuit would skip the increment after the first selected entry and
            // the loop would not end.
            while (j < entries.size() && (by_first ? entries[j].first : entries[j].orig) == key)
                any = entries[j++].selected || any;
            // A volume outside a set or duplicating nothing stands alone.
            if (any && key != 0)
                for (size_t k = i; k < j; ++k)
                    entries[k].selected = true;
            i = j;
        }
    }

    // Runs the listing and returns the exit status. The order is fixed: resolve the set names,
    // scan, add the volumes named directly, widen the selection, sort, print.
    int run()
    {
        for (int i = 0; o.vsets != nullptr && i < o.vsets->count; ++i)
            collect(o.vsets->entries[i], true, &vset_oids);
        for (int i = 0; o.dsets != nullptr && i < o.dsets->count; ++i)
            collect(o.dsets->entries[i], false, &dset_oids);
        // Reading the whole catalog is needed only for selectors that cannot be looked up
        // directly, or when set members and duplicates of a chosen volume must be found. IDs,
        // barcodes and OIDs alone skip it.
        const bool scan = o.members || o.all || o.novid || o.nobarcode || o.vsets != nullptr ||
                          o.families != nullptr || o.attributes != 0 || o.duplicates ||
                          o.dsets != nullptr || o.locations != nullptr;
        if (scan && !scan_all(o.members || o.duplicates)) return 1;
        if (!add_by(QDB_ITEM_VOLUME_ID, o.vids) || !add_by(QDB_ITEM_VOLUME_TAG, o.barcodes))
            return 1;
        unsigned char v[QDB_VOLUME_LEN];
        for (int i = 0; o.oids != nullptr && i < o.oids->count; ++i) {
            int err = 0;
            if (!read_record(db, QDB_VOLUME, o.oids->values[i], v, sizeof v, &err)) {
                cvt__error(err, "Error: cannot read oid %d volume record\n", o.oids->values[i]);
                failed = true;
                continue;
            }
            add(v, true);
        }
        // Finding nothing is only a warning with status 0, unless a requested OID could not be
        // read.
        if (entries.empty()) {
            cvt__error(0, "Warning: no matches.\n");
            return failed ? 1 : 0;
        }
        // The OID settles ties of ID and barcode. As add keeps each OID once, no two entries
        // compare equal and the order is the same on each run.
        auto by_names = [](const Entry &a, const Entry &b) {
            if (a.id != b.id) return a.id < b.id;
            if (a.tag != b.tag) return a.tag < b.tag;
            return a.oid < b.oid;
        };
        if (o.members || o.relation || o.duplicates) {
            // Puts the volumes of a set next to each other, as propagate(true) requires, and in
            // name order within the set.
            std::sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
                if (a.first != b.first) return a.first < b.first;
                return by_names(a, b);
            });
            if (o.members) propagate(true);
            if (o.duplicates) {
                // Regroups by original for propagate(false). Members were handled before, so
                // duplicates of volumes that were selected only through their set are included as
                // well.
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const Entry &a, const Entry &b) { return a.orig < b.orig; });
                propagate(false);
            }
        }
        // Without relation the grouping has served its purpose and the list returns to name order.
        // With relation the sets must be adjacent for the "+" marks, so the order by first volume
        // is restored if the sort for duplicates has broken it.
        if (!o.relation) std::sort(entries.begin(), entries.end(), by_names);
        else if (o.duplicates)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry &a, const Entry &b) { return a.first < b.first; });
        return print_all() && !failed ? 0 : 1;
    }
};

} // namespace

extern "C" {

// Tests one volume record against the options for callers outside the listing. vsets and dsets
// must hold OIDs that are already resolved, as nothing is collected here. No catalog handle is
// set, so matches must not come to use db.
int cvt__volume_matches(const unsigned char *volume, const cvt_volume_options *o,
                        const cvu_num_list *vsets, const cvu_num_list *dsets)
{
    int err = 0;
    return guarded(&err, [&] {
        Lister l{*o};
        for (int i = 0; vsets != nullptr && i < vsets->count; ++i)
            l.vset_oids.push_back(vsets->values[i]);
        for (int i = 0; dsets != nullptr && i < dsets->count; ++i)
            l.dset_oids.push_back(dsets->values[i]);
        return l.matches(volume) ? 1 : 0;
    });
}

// Lists the sections of one volume over the caller's connection, which stays open afterwards.
// Returns 1 when the list was printed and 0 on failure.
int cvt__list_volume_contents(qdb_rhandle *db, const cvt_volume_options *o,
                              const unsigned char *volume)
{
    int err = 0;
    return guarded(&err, [&] {
        Lister l{*o};
        l.db = db;
        return l.list_contents(volume) ? 1 : 0;
    });
}

// Chooses between the library and the catalog variant, checks which selectors may be combined and
// then runs the Lister. Returns 0 or 1 for the catalog variant and the driver's result for the
// library one.
int cvt__lsvol(int argc, char **argv)
{
    cvt_volume_options o{};
    if (!cvt__parse_volume_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsvol_options, &o))
        return 1;
    if (o.library_mark && o.catalog_mark) {
        cvt__error(0,
                   "Error: arguments for both library and catalog lsvol variants were supplied.\n");
        cvt__free_volume_options(&o);
        return 1;
    }
    // Without an option that marks the catalog variant, the library driver takes over. It gets the
    // original arguments, so the options parsed here can be freed first.
    if (!o.catalog_mark) {
        cvt__free_volume_options(&o);
        return cvt__run_library_op(RLM_CMD_LSVOL, argc, argv, kLibraryTargets);
    }
    // Selectors that pick out particular volumes and so contradict --all. novid and nobarcode are
    // left out because they may accompany it: matches needs novid to let volumes without an ID
    // through even then.
    const bool others = o.oids != nullptr || o.vids != nullptr || o.vsets != nullptr ||
                        o.barcodes != nullptr || o.families != nullptr || o.attributes != 0 ||
                        o.dsets != nullptr || o.locations != nullptr;
    int status = 0;
    if (!o.all && !o.novid && !o.nobarcode && !others) {
        cvt__error(0, "Error: no volume selector was provided.\n");
        status = 1;
    } else if (o.all && others) {
        cvt__error(0, "Error: --all and other volume selector(s) are mutually exclusive.\n");
        status = 1;
    } else if (o.contents && o.long_count > 0) {
        cvt__error(0, "Error: contents display is not supported in long listing mode.\n");
        status = 1;
    }
    if (status != 0) {
        cvt__free_volume_options(&o);
        return status;
    }
    // l refers to o, so the options are freed only after run has finished.
    Lister l{o};
    l.db = connect_catalog(QDB_VOLUME, "Error: cannot connect to database host\n");
    if (l.db == nullptr) {
        cvt__free_volume_options(&o);
        return 1;
    }
    status = l.run();
    // A failed disconnect makes the command fail even if the listing itself succeeded.
    if (!disconnect_catalog(l.db, "Error: cannot disconnect from database host\n")) status = 1;
    cvt__free_volume_options(&o);
    return status;
}

} // extern "C"
