// The display of backup sections that ls --backup and lsbu share: rows,
// labelled blocks with what the sections database adds, the copies of each
// section's volume, each inclusion with the older backups it builds on, and
// where an entry's data starts in a section.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/tools/tools_duplication.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "platform/files/file_io.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

std::string catalog_time(uint32_t t, bool seconds)
{
    const time_t v = static_cast<time_t>(t);
    struct tm tm {
    };
    localtime_r(&v, &tm);
    char buf[40];
    if (seconds)
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

namespace
{

// Volume record fields by the catalog's names; the backup image record's
// fields read here (host order).
constexpr int kVolCurrentLocation = kd::qdb::volume_record::kCurrLocAt;
constexpr int kVolOrigVolume = kd::qdb::volume_record::kOrigVolumeAt;
constexpr int kArcAlgorithm = 220, kArcEncryption = 224;

int32_t word_at(const unsigned char *rec, int offset)
{
    int32_t w = 0;
    std::memcpy(&w, rec + offset, sizeof w);
    return w;
}

std::string text_at(const unsigned char *rec, int offset, size_t width)
{
    const char *p = reinterpret_cast<const char *>(rec + offset);
    return std::string(p, strnlen(p, width));
}

// The copy of a section's volume best to read from: it replaces the
// section's own volume id and tag where it is known.
struct BestVolume {
    bool known = false;
    std::string id, tag, location;
    int32_t oid = 0, group = 0; // group: the source volume's oid, which keys the images
};

// The best copies found during one command, by volume id, tag and volume
// set time: a listing asks for the same few volumes once per entry.
std::map<std::string, BestVolume> &best_volumes()
{
    static thread_local std::map<std::string, BestVolume> m;
    return m;
}

BestVolume find_best_volume(const Section &n);

BestVolume best_volume(const Section &n)
{
    const std::string key = std::string(n.rec->volume_id) + '\n' + n.rec->volume_tag + '\n' +
                            std::to_string(n.rec->vol_ctime);
    auto &m = best_volumes();
    if (auto it = m.find(key); it != m.end()) return it->second;
    return m[key] = find_best_volume(n);
}

BestVolume find_best_volume(const Section &n)
{
    BestVolume b;
    b.id = n.rec->volume_id;
    b.tag = n.rec->volume_tag;
    if (b.id.empty()) return b;
    qtl_volume_key key{};
    key.volume_id = n.rec->volume_id;
    key.volume_tag = n.rec->volume_tag;
    key.vs_create_time = static_cast<int32_t>(n.rec->vol_ctime);
    unsigned char rec[QDB_VOLUME_LEN] = {};
    int recall = 0, err = 0;
    if (!qtl__find_best_vol(&key, rec, &recall, &err)) {
        cvt__error(0, "Warning: could not get best volume for %s\n", n.rec->volume_id);
        return b;
    }
    b.known = true;
    b.oid = word_at(rec, QDB_VOL_OID);
    const int32_t orig = word_at(rec, kVolOrigVolume);
    b.group = orig != 0 ? orig : b.oid;
    b.id = text_at(rec, QDB_VOL_VOLUME_ID, 32);
    b.tag = text_at(rec, QDB_VOL_VOLUME_TAG, 32);
    uu_uuid net{}, where{};
    std::memcpy(&net, rec + kVolCurrentLocation, sizeof net);
    uu__from_network(&where, &net);
    if (uu__compare(&where, &uu__nil) != 0) {
        char name[QOB_TEXT_NAME_SIZE] = "";
        if (qob__text_name(QOB_TYPE_LOCATION, &where, name) != nullptr) b.location = name;
    }
    return b;
}

// The sections database, opened for a display that needs it; a failure
// only warns.
struct SectionDb {
    qdb_rhandle *h = nullptr;
    bool tried = false;
    qdb_rhandle *get()
    {
        if (!tried) {
            tried = true;
            int err = 0;
            if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &h, &err)) {
                cvt__error(0, "Warning: could not open backup section database\n");
                h = nullptr;
            }
        }
        return h;
    }
    ~SectionDb()
    {
        int err = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
    }
};

// The section's image record in the sections database: the one of its
// volume, file number and file section, made at its backup time when
// several are (a volume written again). False after the warning.
bool image_record(qdb_rhandle *db, const Section &n, const BestVolume &v, unsigned char *out)
{
    qdb_item_value key{};
    key.words[0] = v.group;
    key.words[1] = n.file_no;
    key.words[2] = n.file_section;
    int32_t first = 0, oid = 0;
    int err = 0;
    for (bool start = true;; start = false) {
        if (!qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_VOLUME_FILE_SECTION, &key,
                              start ? 0 : QDB_FIND_NEXT, &oid, nullptr, &err))
            break;
        if (first == 0) first = oid;
        unsigned char r[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__read_object(db, QDB_ARCHIVE, oid, r, sizeof r, &len, &err)) {
            cvt__error(0, "Warning: could not read backup section record for oid %d\n", oid);
            return false;
        }
        if (static_cast<uint32_t>(word_at(r, QDB_ARC_CREATE_TIME)) == n.time) {
            std::memcpy(out, r, sizeof r);
            return true;
        }
    }
    if (first == 0) {
        cvt__error(0,
                   "Warning: could not find backup section record for vol_vid(%s) vol_oid(%d) "
                   "filenum(%d) section(%d)\n",
                   v.id.c_str(), v.group, n.file_no, n.file_section);
        return false;
    }
    int len = 0;
    if (!qdb__read_object(db, QDB_ARCHIVE, first, out, QDB_ARCHIVE_LEN, &len, &err)) {
        cvt__error(0, "Warning: could not read backup section record for oid %d\n", first);
        return false;
    }
    return true;
}

// Whether the inclusion's root is path or lies above it, as whole
// components of the catalog's own syntax.
bool inclusion_covers(const qix__incl_rec &i, const std::string &path)
{
    const int syntax = catalog().windows ? FS_SYNTAX_DRIVE : FS_SYNTAX_SLASH;
    return fs__root_name_eq_com(i.path, path.c_str(), syntax) != 0;
}

} // namespace

// The inclusion of a section that covers path: the longest root that is
// the path or lies above it, the lower level between equal ones; its
// index in the section's list, -1 when none covers it.
int cvt__best_inclusion(const Section &n, const std::string &path)
{
    int best = -1, index = 0;
    size_t best_len = 0;
    int best_level = 0;
    for (const qix__incl_rec *i = n.rec->inclusions; i != nullptr; i = i->next, ++index) {
        if (!inclusion_covers(*i, path)) continue;
        const size_t len = std::strlen(i->path);
        if (best < 0 || len > best_len || (len == best_len && i->level < best_level)) {
            best = index;
            best_len = len;
            best_level = i->level;
        }
    }
    return best;
}

const qix__incl_rec *inclusion_at(const Section &n, int index)
{
    const qix__incl_rec *i = index < 0 || n.rec == nullptr ? nullptr : n.rec->inclusions;
    for (; i != nullptr && index > 0; --index)
        i = i->next;
    return i;
}

// A section may hold full inclusions of some roots beside incremental ones
// of others: only a full inclusion above the path makes the path whole.
bool cvt__path_in_full_inclusion(const std::string &path, const Section &n)
{
    if (n.rec == nullptr) return false;
    for (const qix__incl_rec *i = n.rec->inclusions; i != nullptr; i = i->next)
        if (i->level == 0 && inclusion_covers(*i, path)) return true;
    return false;
}

namespace
{

// Where the entry's data starts in the section, as hexadecimal pairs;
// empty when unknown.
std::string cvt__section_position(const Section &n, const PositionOf &e)
{
    CatalogState &s = catalog();
    if (s.h == nullptr || e.leaf.empty()) return "";
    const int ilx = cvt__best_inclusion(n, e.path);
    if (ilx < 0) return "";
    unsigned char pos[32] = {};
    int len = sizeof pos, err = 0;
    uint32_t hi = 0, lo = 0;
    if (!qix__r_find_pos(s.h, n.amx, ilx, 0, e.leaf.c_str(), pos, &len, &hi, &lo, &err)) return "";
    std::string text;
    char pair[3];
    for (int i = 0; i < len && i < static_cast<int>(sizeof pos); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", pos[i]);
        text += pair;
    }
    return text;
}

// Of the same root: each covers the other, by the one comparison that
// decides which inclusion covers a path, in the catalog's own syntax.
bool same_root(const qix__incl_rec &a, const qix__incl_rec &b)
{
    return inclusion_covers(a, b.path) && inclusion_covers(b, a.path);
}

} // namespace

// The older backups an incremental inclusion of section n builds on. By the
// backup times it records for each lower level when it has them (a level
// whose time equals the one below it is that one); else by searching older
// backups for ones of a lower level with an inclusion of the same root.
// The list is the caller's to drop, so there is no cvt__free_predicates.
std::vector<Predicate> cvt__find_predicates(const Section &n, const qix__incl_rec &inc)
{
    std::vector<Predicate> out;
    auto add = [&out](const Predicate &p) {
        for (const Predicate &q : out)
            if (q.level == p.level && q.time == p.time && q.section == p.section) return;
        out.push_back(p);
    };
    const int top = inc.level > QIX_ARCH_MAX_LEVEL ? QIX_ARCH_MAX_LEVEL : inc.level;
    if (top <= 0) return out;
    const std::vector<Section> &all = catalog().sections;
    bool recorded = false;
    for (int i = 0; i < top || (top == QIX_ARCH_MAX_LEVEL && i <= top); ++i)
        if (inc.prev_dates[i] != 0) recorded = true;
    if (recorded) {
        // A level-10 backup made after another level-10 one builds on that
        // one alone, which in turn builds on what it names.
        const bool tenth = top == QIX_ARCH_MAX_LEVEL && inc.prev_dates[top] != 0 &&
                           inc.prev_dates[top] != inc.prev_dates[top - 1];
        for (int i = tenth ? top : top - 1; i >= (tenth ? top : 0); --i) {
            const uint32_t t = inc.prev_dates[i];
            if (t == 0 || (i > 0 && inc.prev_dates[i - 1] == t)) continue;
            size_t g = 0;
            while (g < all.size() && !(all[g].group_start && all[g].time == t && all[g].level >= i))
                ++g;
            if (g == all.size()) {
                add({i, t, nullptr});
                continue;
            }
            size_t end = g + 1;
            while (end < all.size() && !all[end].group_start)
                ++end;
            if (end - g == 1 && !tenth) {
                add({i, t, &all[g]});
                continue;
            }
            // A backup split over several sections (volumes) holds the root
            // in each of them; a restore needs them all.
            bool first = true;
            for (size_t k = g; k < end; ++k) {
                const qix__incl_rec *same = nullptr;
                for (const qix__incl_rec *r = all[k].rec->inclusions; r != nullptr && !same;
                     r = r->next)
                    if (same_root(*r, inc)) same = r;
                if (same == nullptr) continue;
                add({same->level, t, &all[k]});
                // Older than n, so a record naming its own time cannot loop.
                if (tenth && first && t < n.time)
                    for (const Predicate &p : cvt__find_predicates(all[k], *same))
                        add(p);
                first = false;
            }
        }
        return out;
    }
    // The catalog's sections from the newest backup down, each backup's
    // group start first.
    std::vector<const Section *> older;
    for (const Section &m : all)
        if (m.time < n.time) older.push_back(&m);
    std::stable_sort(older.begin(), older.end(),
                     [](const Section *a, const Section *b) { return a->time > b->time; });
    int current = top == QIX_ARCH_MAX_LEVEL ? top : top - 1;
    for (size_t k = 0; k < older.size() && current >= 0; ++k) {
        const Section &g = *older[k];
        if (!g.group_start || !(g.level <= current || g.full_inclusion)) continue;
        int found = -1;
        for (size_t j = 0; j < older.size(); ++j) {
            const Section &m = *older[j];
            if (m.time != g.time || m.file_no != g.file_no) continue;
            for (const qix__incl_rec *i = m.rec->inclusions; i != nullptr; i = i->next)
                if (same_root(*i, inc) && i->level <= current) {
                    add({i->level, m.time, &m});
                    if (found < 0 || i->level < found) found = i->level;
                }
        }
        if (found >= 0) current = found == QIX_ARCH_MAX_LEVEL ? found : found - 1;
    }
    return out;
}

namespace
{

void show_inclusions(unsigned flags, const Section &n, const std::string &prefix)
{
    if (!(flags & kShowInclusions)) return;
    const char *p = prefix.c_str();
    for (const qix__incl_rec *i = n.rec->inclusions; i != nullptr; i = i->next) {
        char il[2];
        cvt__level_char(i->level, il);
        if (flags & kShowLabelled) {
            cvt__print("%s        Include path:       %s\n", p, i->path);
            cvt__print("%s        Actual level:       %s\n", p, il);
        } else {
            const std::string text = std::string("Include path ") + i->path;
            if (i->level == n.level)
                cvt__print("%s    %s\n", p, text.c_str());
            else
                cvt__print("%s    %-36s level %s\n", p, text.c_str(), il);
        }
        if (!(flags & kShowDependencies)) continue;
        for (const Predicate &d : cvt__find_predicates(n, *i)) {
            char dl[2];
            cvt__level_char(d.level, dl);
            const std::string when = catalog_time(d.time, true);
            if (flags & kShowLabelled) {
                cvt__print("%s        Predicate level:    %s\n", p, dl);
                if (d.section != nullptr)
                    cvt__print("%s            Backup ID:          %d\n", p, d.section->backup_id);
                cvt__print("%s            Backup image creation:   %s\n", p, when.c_str());
            } else if (d.section != nullptr)
                cvt__print("%s        Predicate level %s, %s, Backup ID %d\n", p, dl, when.c_str(),
                           d.section->backup_id);
            else
                cvt__print("%s        Predicate level %s, %s\n", p, dl, when.c_str());
        }
    }
}

// The labelled block of one section; what the sections database adds is
// left out when its record is missing.
void show_block(const Section &n, const BestVolume &v, SectionDb *db, const std::string &position,
                const std::string &prefix)
{
    const qix__arch_rec *r = n.rec.get();
    const char *p = prefix.c_str();
    char level[2];
    cvt__level_char(n.level, level);
    cvt__print("%sBackup ID:          %d\n", p, n.backup_id);
    cvt__print("%s    Backup date & time: %s\n", p, catalog_time(n.time, true).c_str());
    if (!v.id.empty()) cvt__print("%s    Volume ID:          %s\n", p, v.id.c_str());
    if (!v.tag.empty()) cvt__print("%s    Volume tag:         %s\n", p, v.tag.c_str());
    if (!v.location.empty()) cvt__print("%s    Current location:   %s\n", p, v.location.c_str());
    cvt__print("%s    File number:        %d\n", p, n.file_no);
    cvt__print("%s    File section:       %d\n", p, n.file_section);
    cvt__print("%s    Requested level:    %s\n", p, level);
    if (r->ndmp_type != nullptr && *r->ndmp_type)
        cvt__print("%s    NDMP backup type:   %s\n", p, r->ndmp_type);
    if (r->host != nullptr && *r->host) cvt__print("%s    Client:             %s\n", p, r->host);
    if (r->device != nullptr && *r->device)
        cvt__print("%s    Device:             %s\n", p, r->device);
    cvt__print("%s    Program version:    %s\n", p, r->version_text);
    qdb_rhandle *h = v.known ? db->get() : nullptr;
    if (h != nullptr) {
        unsigned char image[QDB_ARCHIVE_LEN] = {};
        if (!image_record(h, n, v, image)) return;
        const int state = word_at(image, kArcEncryption);
        const bool quil = (word_at(image, QDB_ARC_FLAGS) & QDB__QMTENCRYPTED_AF) != 0;
        cvt__print("%s    Encryption:         %s\n", p,
                   quil ? "QUIL" : qse__encode_idmap(QSE_IDMAP_STATE, state));
        if (!quil && state != QSE_STATE_OFF && state != QSE_STATE_FORCED_OFF &&
            state != QSE_STATE_SOFTWARE_TAPE)
            cvt__print("%s    Algorithm:          %s\n", p,
                       qse__encode_idmap(QSE_IDMAP_ALGORITHM, word_at(image, kArcAlgorithm)));
    }
    cvt__print("%s    Volume creation:    %s\n", p, catalog_time(r->vol_ctime, true).c_str());
    if (!position.empty()) cvt__print("%s    Position:           %s\n", p, position.c_str());
    if (session().verbose) {
        char vs[QIX_VS_TEXT_SIZE];
        cvt__print("%s    Record version:     %s\n", p, qix__vs_to_text(r->rec_version, vs));
    }
}

// The rows of the duplicates form: the section on each copy of its volume.
void show_duplicates(const Section &n, bool *header, const std::string &prefix)
{
    const char *p = prefix.c_str();
    if (*header) {
        *header = false;
        cvt__print("%s      Backup       Backup     Volume            Volume          Duplicate\n",
                   p);
        cvt__print("%s   Date and Time       ID     ID                Tag             Status\n", p);
    }
    qtl_volume_key key{};
    key.volume_id = n.rec->volume_id;
    key.volume_tag = n.rec->volume_tag;
    key.vs_create_time = static_cast<int32_t>(n.rec->vol_ctime);
    qtl_dup_volume *list = nullptr;
    int err = 0;
    // A copy an administrator made on demand counts for no duplication
    // policy, but it holds the section all the same.
    if (!qtl__get_duplicates(&key, &list, 1, &err)) {
        cvt__error(0, "Warning: could not get duplicates for %s\n", n.rec->volume_id);
        return;
    }
    for (const qtl_dup_volume *d = list; d != nullptr && !interrupted; d = d->next) {
        const std::string id = text_at(d->record, QDB_VOL_VOLUME_ID, 32);
        const std::string tag = text_at(d->record, QDB_VOL_VOLUME_TAG, 32);
        const bool original = word_at(d->record, kVolOrigVolume) == word_at(d->record, QDB_VOL_OID);
        char volume[80];
        std::snprintf(volume, sizeof volume, "%-22s %s", id.c_str(), tag.c_str());
        cvt__print("%s%s %5d%3s  %-32s %s\n", p, catalog_time(n.time, true).c_str(), n.backup_id,
                   "", volume, original ? "Original" : "Duplicate");
    }
    qtl__free_duplicates(&list);
}

} // namespace

void forget_best_volumes()
{
    best_volumes().clear();
}

void cvt__show_sections(unsigned flags, const std::string &prefix, const PositionOf *entry)
{
    bool header = !(flags & kShowNoHeader);
    SectionDb db;
    const char *p = prefix.c_str();
    for (const Section &n : catalog().sections) {
        if (interrupted) break;
        if (!(n.presence & (kSelectedFile | kSelectedDir))) continue;
        if (flags & kShowShort) {
            cvt__print("%s%5d\n", p, n.backup_id);
            continue;
        }
        if (flags & kShowDuplicates) {
            show_duplicates(n, &header, prefix);
            continue;
        }
        const BestVolume v = best_volume(n);
        const std::string position =
            (flags & kShowPosition) && entry != nullptr ? cvt__section_position(n, *entry) : "";
        if (flags & kShowLabelled) {
            show_block(n, v, &db, position, prefix);
            show_inclusions(flags, n, prefix);
            continue;
        }
        const char *tail = (flags & kShowPosition) ? " Position" : "";
        if (header) {
            header = false;
            if (flags & kShowOneLineHeader)
                cvt__print("%sBackup Date & Time     ID     Volume ID         Volume Tag      File "
                           "Sect  Level%s\n",
                           p, tail);
            else {
                cvt__print("%s      Backup       Backup     Volume            Volume          File "
                           "Sect Backup\n",
                           p);
                cvt__print(
                    "%s   Date and Time       ID     ID                Tag                #  "
                    "  #  Level%s\n",
                    p, tail);
            }
        }
        char level[2];
        cvt__level_char(n.level, level);
        char volume[80];
        std::snprintf(volume, sizeof volume, "%-22s %s", v.id.c_str(), v.tag.c_str());
        cvt__print("%s%s %5d%3s  %-32s %5d %4d%3s %2s%s%s%s\n", p,
                   catalog_time(n.time, true).c_str(), n.backup_id, "", volume, n.file_no,
                   n.file_section, n.group_start ? "" : "(c)",
                   n.level != 0 && n.full_inclusion ? "0+" : "", level, position.empty() ? "" : " ",
                   position.c_str());
        show_inclusions(flags, n, prefix);
    }
}

} // namespace kd::cvt
