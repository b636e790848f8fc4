// Which backup sections are shown: selection of sections by the selectors,
// the presence and selection of one catalog entry, and the browse rights
// that may hide it.
#include <cstring>

#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

namespace
{

// The first section from the head (or the tail) that pick accepts, and the
// rest of its backup, get their mark.
void mark_group(std::vector<Section> &v, size_t at, const std::function<void(Section &)> &mark,
                const std::function<bool(const Section &)> &take)
{
    // The section at index at may sit anywhere in its backup, so the walk goes back to the
    // group_start section, or to index 0 when none is marked.
    size_t start = at;
    while (start > 0 && !v[start].group_start)
        --start;
    // The i > start test keeps the group's own head from ending the loop. With heads at 0, 3 and 5
    // and at = 4, sections 3 and 4 are offered to take and the loop stops at 5.
    for (size_t i = start; i < v.size(); ++i) {
        if (i > start && v[i].group_start) break;
        if (take(v[i])) mark(v[i]);
    }
}

// Takes the section at i for the latest whole view of path, when it gives
// one: a file, or a directory that a full inclusion holds, is whole in its
// own backup; a directory in an incremental inclusion shows only what
// changed, so it is taken with the older backups it builds on, and only
// when they reach a full one that is still in the catalog. False leaves
// everything unmarked for the caller to look at older sections.
bool latest_whole(std::vector<Section> &v, size_t i, const std::string &path,
                  const std::function<void(Section &)> &select,
                  const std::function<bool(const Section &)> &present)
{
    const Section &n = v[i];
    const qix__incl_rec *inc = nullptr;
    // Only a directory in a section of nonzero level needs its inclusion looked up. A file, or any
    // entry in a level 0 section, goes straight to the final mark_group with inc still null.
    if (!(n.presence & kPresentFile) && n.level != 0) {
        inc = inclusion_at(n, cvt__best_inclusion(n, path));
        if (inc == nullptr) return false;
        if (inc->level == 0) inc = nullptr;
    }
    if (inc != nullptr) {
        // All predicates are checked before any is marked, which keeps the promise that false
        // leaves nothing marked. The marking loop turns p.section into an index by subtracting
        // v.data(), so the predicates must point into this same vector.
        const std::vector<Predicate> older = cvt__find_predicates(n, *inc);
        bool full = false;
        for (const Predicate &p : older) {
            if (p.section == nullptr) return false;
            if (p.level == 0) full = true;
        }
        if (!full) return false;
        // A predicate's backup is taken whole, as its other sections hold
        // the rest of what that backup saved.
        for (const Predicate &p : older)
            mark_group(v, static_cast<size_t>(p.section - v.data()), select, present);
    }
    mark_group(v, i, select, present);
    return true;
}

} // namespace

// While this runs, candidate has three states: 0 is out, 1 is still eligible, 2 is chosen by a
// selector. Selectors add to each other, and a section at 0 on entry can never be chosen.
int cvt__select_sections(const cvt_selector *selectors)
{
    std::vector<Section> &v = catalog().sections;
    // No selectors means no narrowing, so the candidates stay as they were. cvt__entry_visibility
    // treats null differently and falls back to the latest.
    if (selectors == nullptr) return 1;
    auto candidate = [](const Section &n) { return n.candidate != 0; };
    auto choose = [](Section &n) { n.candidate = 2; };
    for (const cvt_selector *sel = selectors; sel != nullptr; sel = sel->next) {
        switch (sel->kind) {
        case CVT_SEL_ALL:
            for (Section &n : v)
                if (n.candidate) n.candidate = 2;
            break;
        case CVT_SEL_EARLIEST:
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i].candidate) {
                    mark_group(v, i, choose, candidate);
                    break;
                }
            break;
        case CVT_SEL_LATEST:
        case CVT_SEL_DATE:
            // The scan runs from the tail, so the last candidate in catalog order wins. For a
            // date, sections later than sel->second are passed over first, and sel->first plays no
            // part.
            for (size_t i = v.size(); i > 0; --i) {
                const Section &n = v[i - 1];
                if (!n.candidate) continue;
                if (sel->kind == CVT_SEL_DATE && n.time > sel->second) continue;
                mark_group(v, i - 1, choose, candidate);
                break;
            }
            break;
        case CVT_SEL_RANGE:
            for (Section &n : v)
                if (n.candidate && n.time >= sel->first && n.time <= sel->second) n.candidate = 2;
            break;
        case CVT_SEL_BACKUP:
        case CVT_SEL_EXACT:
            // There is no break after a match, as several sections can carry the same backup_id.
            // The exact kind marks just those sections, the other kind their whole group; marking
            // a section twice only writes 2 again.
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i].candidate && v[i].backup_id == sel->number) {
                    if (sel->kind == CVT_SEL_EXACT)
                        v[i].candidate = 2;
                    else
                        mark_group(v, i, choose, candidate);
                }
            break;
        default:
            cvt__error(0, "Internal error: unhandled selection case 0x%X.\n", sel->kind);
            return 0;
        }
    }
    // Folds the three states back to two: chosen sections become 1, and those that were eligible
    // but not chosen drop to 0.
    for (Section &n : v)
        n.candidate = n.candidate == 2 ? 1 : 0;
    return 1;
}

// Leaves its result in two places: the returned bits sum up the entry over the whole catalog,
// while presence and lamx in each section describe it there. cvt__check_browse_rights reads the
// selected bits from presence, so it has to run before the next entry overwrites them.
int cvt__entry_visibility(const qix__dir_rec *cursor, const std::string &path,
                          const cvu_num_list *lamap, const cvt_selector *selectors)
{
    std::vector<Section> &v = catalog().sections;
    // These fields still hold the answer for the previous entry, so they are cleared before
    // anything else, also on the path that returns early.
    for (Section &n : v) {
        n.presence = 0;
        n.lamx = -1;
    }
    const int dir_bit = (cursor->kind & QIX_NR_SUBDIR) ? kEntryIsDir : 0;
    bool any = false;
    // The map's index lamx is what qix__in_archive understands, and the value stored at that index
    // is the amx that sections carry. A null map leaves the entry absent everywhere.
    for (int lamx = 0; lamap != nullptr && lamx < lamap->count; ++lamx) {
        const int here = qix__in_archive(cursor, lamx);
        if (here == 0) continue;
        // Every section with this amx gets the mark, as more than one can share it.
        for (Section &n : v)
            if (n.amx == lamap->values[lamx]) {
                n.presence = here == 2 ? kPresentDir : kPresentFile;
                n.lamx = lamx;
                any = true;
            }
    }
    if (!any) return dir_bit;
    auto present = [](const Section &n) { return n.presence != 0; };
    // A section two selectors choose is marked once.
    auto select = [](Section &n) { n.presence |= (n.presence & (kPresentFile | kPresentDir)) << 2; };
    // A one-element list on the stack stands in for a missing selector list, so an entry without
    // selectors is shown as of its latest whole view.
    cvt_selector latest{nullptr, CVT_SEL_LATEST, 0, 0, 0};
    if (selectors == nullptr) selectors = &latest;
    for (const cvt_selector *sel = selectors; sel != nullptr; sel = sel->next) {
        switch (sel->kind) {
        case CVT_SEL_ALL:
            for (Section &n : v)
                if (present(n)) select(n);
            break;
        case CVT_SEL_EARLIEST:
            // A directory in an incremental section is passed over unless
            // cvt__path_in_full_inclusion accepts its path, as such a section alone would show
            // only what changed.
            for (size_t i = 0; i < v.size(); ++i)
                if (present(v[i]) &&
                    (v[i].presence == kPresentFile || v[i].level == 0 ||
                     cvt__path_in_full_inclusion(path, v[i]))) {
                    mark_group(v, i, select, present);
                    break;
                }
            break;
        case CVT_SEL_LATEST:
        case CVT_SEL_DATE:
            // When latest_whole refuses a section, the loop moves on to the next older one that
            // holds the entry. If none will do, this selector marks nothing.
            for (size_t i = v.size(); i > 0; --i) {
                if (!present(v[i - 1])) continue;
                if (sel->kind == CVT_SEL_DATE && v[i - 1].time > sel->second) continue;
                if (latest_whole(v, i - 1, path, select, present)) break;
            }
            break;
        case CVT_SEL_RANGE:
            for (Section &n : v)
                if (present(n) && n.time >= sel->first && n.time <= sel->second) select(n);
            break;
        case CVT_SEL_BACKUP:
        case CVT_SEL_EXACT:
            // Presence is not required of the matching section itself when the whole backup is
            // wanted: the entry may lie in another section of the group, and mark_group filters by
            // present anyway.
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i].backup_id == sel->number) {
                    if (sel->kind == CVT_SEL_EXACT) {
                        if (present(v[i])) select(v[i]);
                    } else
                        mark_group(v, i, select, present);
                }
            break;
        default:
            // An unknown kind is reported but the remaining selectors still apply, whereas
            // cvt__select_sections gives up and returns 0.
            cvt__error(0, "Internal error: unhandled selection case 0x%X.\n", sel->kind);
            break;
        }
    }
    int bits = dir_bit;
    // The bits of all sections are merged, so the caller learns that the entry is present or
    // selected somewhere, not in which section.
    for (const Section &n : v)
        bits |= n.presence;
    return bits;
}

int cvt__entry_visibility(const unsigned char *raw_dir, const std::string &path,
                          const cvu_num_list *lamap, const cvt_selector *selectors)
{
    // No raw record gives 0, without even the directory bit. Otherwise the record is unpacked into
    // a local one and handed to the overload above.
    if (raw_dir == nullptr) return 0;
    qix__dir_rec d{};
    qix__dir_rec_load_discrete(&d, const_cast<unsigned char *>(raw_dir));
    return cvt__entry_visibility(&d, path, lamap, selectors);
}

// Looks the id up in the section's own user or group list, so the same number can give different
// names in different backups. The result is null when the section has no record or the id is not
// listed, and otherwise points into that list, not to a copy.
const char *map_name(const Section &s, uint32_t id, bool users)
{
    if (s.rec == nullptr) return nullptr;
    for (const qix__ug_ent *e = users ? s.rec->users : s.rec->groups; e != nullptr; e = e->next)
        if (e->id == id) return e->name;
    return nullptr;
}

// Takes the selected bits away from each section whose copy of the entry the user may not see, and
// tells whether any selected section passed. The present bits stay.
bool cvt__check_browse_rights(const std::function<bool(const Section &, qix__stat_data *)> &stat_of)
{
    const int rights = static_cast<int>(qtl__get_browse_rights());
    std::vector<Section> &v = catalog().sections;
    // This relies on the numeric order of the rights: from QCL_BROWSE_PRIVILEGED upwards nothing
    // is checked or cleared, and the answer is true even if no section was selected.
    if (rights >= QCL_BROWSE_PRIVILEGED) return true;
    const auto *user = reinterpret_cast<const qus_user *>(session().logged_in);
    bool any = false;
    for (Section &n : v) {
        if (!(n.presence & (kSelectedFile | kSelectedDir))) continue;
        bool pass = false;
        qix__stat_data st{};
        // QCL_BROWSE_NONE refuses without calling stat_of. When stat_of yields no data, only
        // QCL_BROWSE_NOTDENIED lets the entry through, since nothing speaks against it.
        if (rights == QCL_BROWSE_NONE)
            pass = false;
        else if (!stat_of(n, &st))
            pass = rights == QCL_BROWSE_NOTDENIED;
        else {
            const char *owner = map_name(n, static_cast<uint32_t>(st.owner), true);
            const char *group = map_name(n, static_cast<uint32_t>(st.group), false);
            // Ownership is compared by name rather than by id. An empty unix_name, or no logged-in
            // user, never counts as a match.
            const bool is_owner = user != nullptr && owner != nullptr && user->unix_name[0] &&
                                  std::strcmp(owner, user->unix_name) == 0;
            const bool in_group = user != nullptr && group != nullptr && user->unix_group[0] &&
                                  std::strcmp(group, user->unix_group) == 0;
            // As in Unix, exactly one class applies, owner before group before others. With mode
            // 0640 the owner gets 6, the group 4 and others 0; with mode 0040 the owner gets 0 and
            // is refused even if also in the group.
            const int triplet = is_owner   ? (st.mode >> 6) & 7
                                : in_group ? (st.mode >> 3) & 7
                                           : st.mode & 7;
            // Bit 4 is read permission. Under QCL_BROWSE_NAMED it must come through the owner or
            // group class, so a file readable by everyone is still hidden from a user who is
            // neither.
            pass = (triplet & 4) != 0 && (rights != QCL_BROWSE_NAMED || is_owner || in_group);
        }
        if (pass)
            any = true;
        else
            n.presence &= ~(kSelectedFile | kSelectedDir);
    }
    return any;
}

} // namespace kd::cvt
