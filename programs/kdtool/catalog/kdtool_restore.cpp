// The restore command: raw requests (volumes and a backup file number
// named directly) and catalog requests (names of the browsed host, each
// becoming items for the backup sections that hold it), the recall and
// preview of the volumes a request needs, and the hand-over to submission.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/objects/host_objects.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::catalog;
using kd::cvt::CatalogState;
using kd::cvt::Section;

// Joins the halves of a long message: a blank for a GUI session, otherwise a new line indented by
// seven columns, the width of "Error: ", so that the second half lines up under the first.
const char *two_part()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// Moves the shared catalog handle to path and reports a failure itself. The move outlasts the
// call, so code that only needs to look elsewhere must call restore_dir afterwards.
bool set_dir(const std::string &path, int fs_len)
{
    char buf[CVT_BROWSE_PATH_SIZE];
    std::snprintf(buf, sizeof buf, "%s", path.c_str());
    int err = 0;
    if (!qix__r_set_dir(catalog().h, buf, sizeof buf, fs_len, 1, nullptr, &err)) {
        cvt__error(err, "Error: can't read \"%s\"\n", path.c_str());
        return false;
    }
    return true;
}

void restore_dir()
{
    CatalogState &s = catalog();
    // Back to the browsed directory, or to the empty path when there is none. The result is
    // dropped, since set_dir has already printed any error.
    set_dir(s.have_dir ? s.absolute : "", static_cast<int>(s.fs.size()));
}

// Resolves name in the catalog: its full path, and each section's presence
// and selection marks for it. False after the message.
bool resolve(const char *given, const cvt_selector *selectors, std::string *full)
{
    // Looks the entry up, moves the handle to its parent directory, has the sections marked from
    // the entry's data there, and moves the handle back.
    CatalogState &s = catalog();
    std::string path = given;
    // Works on the copy, so given keeps the user's spelling for the messages.
    if (s.windows) cvt__to_forward_slashes(path.data());
    const bool absolute = !path.empty() && path[0] == '/';
    // An absolute name lies below the file system browsed, unless it names
    // that file system's own path (as "restore /T" after "cd -h host /T").
    const std::string request = kd::cvt::catalog_request_path(path);
    qix__entry_info *info = nullptr;
    int err = 0;
    if (!qix__r_entry_info(s.h, request.c_str(), 0, absolute ? 17 : 16, &info, &err)) {
        cvt__error(err, "Error: can't resolve \"%s\"\n", given);
        return false;
    }
    // Copies are taken because info is freed before the function returns, on the early error path
    // too.
    const std::string parent = info->path != nullptr ? info->path : "";
    const std::string leaf = kd::cvt::entry_leaf(info);
    // Only the directory above the file systems has no leaf name, and it can't be restored as a
    // whole.
    if (leaf.empty()) {
        qix__r_free_entry_info(info);
        cvt__error(0, "Error: reference to %s is not permitted here.\n", "<super-dir>");
        return false;
    }
    // An entry of the top directory (a file system's root) is its own path.
    *full = parent.empty() ? leaf : parent + (parent.back() == '/' ? "" : "/") + leaf;
    cvu_num_list *lamap = nullptr;
    // The list is read only after the move succeeded, as it belongs to the directory the handle is
    // in.
    bool ok = set_dir(parent, info->fs_len) && qix__r_read_lamap(s.h, &lamap, &err);
    // set_dir prints its own message and keeps its error code to itself, so err is set here only
    // if reading the list failed. Without the err test a failed move would be reported twice.
    if (!ok && err != 0) cvt__error(err, "Error: can't read \"%s\"\n", parent.c_str());
    if (ok) kd::cvt::cvt__entry_visibility(info->raw_dir, *full, lamap, selectors);
    qix__r_free_entry_info(info);
    // Done on failure as well; otherwise the next relative name would be looked up in the wrong
    // directory.
    restore_dir();
    return ok;
}

cvt_restore_section section_of(const Section &n)
{
    cvt_restore_section r{};
    // The catalog's own id of a backup image is its creation time: the
    // scheduler's admission and the restore engine find the image by it.
    r.backup_id = static_cast<int32_t>(n.time);
    r.file_number = n.file_no;
    r.file_section = n.file_section;
    r.level = n.level;
    r.time = n.time;
    // Without an archive record the volume fields stay zeroed.
    if (n.rec != nullptr) {
        r.volset_time = n.rec->vol_ctime;
        r.volume_id = n.rec->volume_id;
        r.volume_tag = n.rec->volume_tag;
        r.device = n.rec->device;
    }
    return r;
}

// Walking back from the tail, the items of the request's one backup lose
// their backup level (n.m.k becomes n.k) and the backup's grouping item
// goes.
void fold_single_backup()
{
    // Called only when the selected sections, two or more, lie in one backup. The queue then ends
    // in the request's top item, one backup item and its section items, and new items are at the
    // tail, so the walk starts there.
    cvt_restore_node *n = cvt__restore_queue_head();
    while (n != nullptr && n->next != nullptr)
        n = n->next;
    for (; n != nullptr; n = n->prev) {
        rj_re_data *d = n->item;
        // A section item: {3,1,2}, shown as 3.1.2, becomes {3,2,0}, shown as 3.2.
        if (d->inum[2] > 0) {
            d->inum[1] = d->inum[2];
            d->inum[2] = 0;
            continue;
        }
        // The first item without a third number is the backup's grouping item. The walk must end
        // here: n is gone, and the items before it are the request's top item and older requests.
        cvt__remove_restore_item(n);
        return;
    }
}

// The items of one catalog name; false after the message.
bool catalog_name(const cvt_restore_options *o, const char *name, const char *dest,
                  const cvt_selector *selectors, int controls, bool listing,
                  tx_text_list **vids)
{
    std::string full;
    if (!resolve(name, selectors, &full)) return false;
    CatalogState &s = catalog();
    const int selected = kd::cvt::kSelectedFile | kd::cvt::kSelectedDir;
    const int present = kd::cvt::kPresentFile | kd::cvt::kPresentDir;
    std::vector<const Section *> chosen;
    bool any = false;
    // Two questions are answered at once, whether the name is in some backup at all and which
    // sections the selectors picked, so that the two failures below get different messages.
    for (const Section &n : s.sections) {
        if (n.presence & (selected | present)) any = true;
        if (n.presence & selected) chosen.push_back(&n);
    }
    if (chosen.empty()) {
        if (any)
            cvt__error(0, "Error: no instances of \"%s\" are selected.\n", name);
        else
            cvt__error(0, "Error: no instances of \"%s\" exist in a cataloged backup.\n", name);
        return false;
    }
    int err = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i]->rec == nullptr) {
            cvt__error(0, "Error: can't read the backup section's archive record\n");
            return false;
        }
        // Several sections on one volume are normal, so a duplicate is not an error.
        if (!tx__add_to_text_list(vids, chosen[i]->rec->volume_id, TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't add to text list\n");
            return false;
        }
        // Only recall and preview use the volume list, so other requests leave this loop after two
        // sections at most.
        if (!listing && i >= 1) break;
    }
    // For a catalog name, recall and preview need just the volumes, so nothing is queued.
    if (listing) return true;
    const char *src = full.c_str();
    // One section needs no grouping: a single top-level item carries it.
    if (chosen.size() == 1) {
        const cvt_restore_section r = section_of(*chosen[0]);
        return cvt__add_restore_item(0, o, src, dest, "", "", &r, 1, 0, 0, controls) != 0;
    }
    // The selected sections by backup: a backup starts at its first
    // section.
    std::vector<std::vector<const Section *>> backups;
    const Section *start = nullptr;
    // Walks all sections, not just the chosen ones, because the section that starts a backup may
    // itself be unselected and must still separate its backup from the one before. The null test
    // opens a backup for the first section in any case, so backups.back() exists. Backups without
    // a selected section stay as empty entries and are skipped later.
    for (const Section &n : s.sections) {
        if (n.group_start || start == nullptr) {
            start = &n;
            backups.emplace_back();
        }
        if (n.presence & selected) backups.back().push_back(&n);
    }
    // Backups restored one over another bring back a later state: the
    // names a later backup's directories no longer held go again (an
    // incremental restore). A NAS data service's own dumps keep their
    // restore as asked.
    const qho_host *origin = cvt__browse_session()->host;
    // Counts the backups that contribute something; only with two or more is one restored over
    // another.
    const size_t holding = static_cast<size_t>(std::count_if(
        backups.begin(), backups.end(), [](const auto &b) { return !b.empty(); }));
    if (holding > 1 && origin != nullptr && origin->access_mode != QHO_ACCESS_NDMP)
        controls |= CVT_RC_INCREMENTAL;
    // The request's grouping item has no section, and the 0 after it is what sets grouping items
    // apart from those that carry data, which pass 1.
    if (!cvt__add_restore_item(0, o, src, dest, "", "", nullptr, 0, 0, 0, controls)) return false;
    int made = 0;
    // The first argument of cvt__add_restore_item is the depth. One backup with a single section
    // and one with three give depths 0, 1, 1, 2, 2, 2. Parents must be added before what belongs
    // below them.
    for (const auto &b : backups) {
        if (b.empty()) continue;
        ++made;
        const cvt_restore_section first = section_of(*b[0]);
        // A backup with one section needs no third level; its own item carries the section.
        if (b.size() == 1) {
            if (!cvt__add_restore_item(1, o, src, dest, "", "", &first, 1, 0, 0, controls))
                return false;
            continue;
        }
        // The grouping item gets the first section's data, so that a listing can show the backup's
        // level and time.
        if (!cvt__add_restore_item(1, o, src, dest, "", "", &first, 0, 0, 0, controls))
            return false;
        for (size_t i = 0; i < b.size(); ++i) {
            // The argument before controls is 0 for the first section and 1 for those that
            // continue it.
            const cvt_restore_section r = section_of(*b[i]);
            if (!cvt__add_restore_item(2, o, src, dest, "", "", &r, 1, 1, i > 0 ? 1 : 0,
                                       controls))
                return false;
        }
    }
    // With a single backup the middle level tells the user nothing.
    if (made == 1) fold_single_backup();
    return true;
}

int catalog_request(const cvt_restore_options *o, int controls, bool listing, tx_text_list **vids)
{
    cvt_browse_context *c = cvt__browse_session();
    int err = 0;
    // Without a browsed host the "host" variable supplies one, and it stays in the session for
    // later commands.
    if (c->host == nullptr) {
        const char *var = cvt__get_var("host");
        if (var == nullptr) {
            cvt__error(0, "Error: no host is selected.\n");
            return 1;
        }
        qob_object *obj = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, var, &obj, &err)) {
            cvt__error(err, "Error: can't fetch host data for \"%s\"\n", var);
            return 1;
        }
        // The session context takes over the fetched object, so it isn't freed here. The cast
        // holds because the object was fetched as QOB_TYPE_HOST.
        c->host = reinterpret_cast<qho_host *>(obj);
    }
    if (!kd::cvt::cvt__catalog_open(c->host, true, 0)) return 1;
    // Selectors on the command line replace the session's; the two are not combined.
    const cvt_selector *selectors = o->selectors != nullptr ? o->selectors : c->selectors;
    const int n = o->names != nullptr ? o->names->count : 0;
    for (int i = 0; i < n && !kd::cvt::interrupted; ++i) {
        // Destinations pair with names by position; a name without one gets an empty destination,
        // listed as the original location.
        const char *dest = o->aspaths != nullptr && i < o->aspaths->count
                               ? o->aspaths->entries[i]
                               : "";
        // A name whose items cannot all be made leaves none of them behind.
        cvt_restore_node *tail = cvt__restore_queue_head();
        // Remembers the last item before this name's are appended. If the queue was empty tail is
        // null, and the clean-up starts from the head instead.
        while (tail != nullptr && tail->next != nullptr)
            tail = tail->next;
        if (!catalog_name(o, o->names->entries[i], dest, selectors, controls, listing, vids)) {
            cvt_restore_node *n = tail != nullptr ? tail->next : cvt__restore_queue_head();
            while (n != nullptr) {
                // Read before the removal, after which n can't be used. Items of earlier names
                // stay queued, though the command fails.
                cvt_restore_node *next = n->next;
                cvt__remove_restore_item(n);
                n = next;
            }
            return 1;
        }
    }
    return 0;
}

int raw_request(const cvt_restore_options *o, int controls)
{
    // Nothing is looked up in the catalog here, so the user must say where the data lies; a file
    // number of 0 counts as not given.
    if (o->vids == nullptr || o->vids->count == 0 || o->filenumber == 0) {
        cvt__error(0,
                   "Error: raw restore requires identification of the volume(s) and%sbackup "
                   "section file number from which to restore data.\n",
                   two_part());
        return 1;
    }
    // Tags are optional, but if present there must be one for each volume id.
    if (o->tags != nullptr && o->tags->count > 0 && o->tags->count != o->vids->count) {
        cvt__error(0,
                   "Error: when both --vid and --tag are specified, you must supply the same "
                   "number%sof arguments to each.\n",
                   two_part());
        return 1;
    }
    const int n = o->names != nullptr ? o->names->count : 0;
    // Positions and destinations may be fewer than the names, or absent; the gaps become empty
    // texts.
    auto at = [](const tx_text_list *l, int i) {
        return l != nullptr && i < l->count ? l->entries[i] : "";
    };
    int status = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = o->names->entries[i];
        // An empty name is accepted only with --all, and lsrestore shows an empty source as
        // "(all)". Otherwise the name is refused but the rest are still tried, unlike a catalog
        // request, which stops at its first failure.
        if (!o->all && *name == '\0') {
            cvt__error(0, "Error: null name not permitted here.\n");
            status = 1;
            continue;
        }
        if (!cvt__add_restore_item(0, o, name, at(o->aspaths, i), at(o->positions, i), "",
                                   nullptr, 1, 0, 0, controls))
            status = 1;
        // --all makes one item for the whole section, whatever names follow.
        if (o->all) break;
    }
    return status;
}

} // namespace

extern "C" {

KDTOOL_API int cvt__restore(int argc, char **argv)
{
    cvt_restore_options o{};
    if (!cvt__parse_restore_options(argc, argv, GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE,
                                    cvt__restore_options, &o))
        return 1;
    int status = 0;
    const int right = o.privileged ? 8 : 7;
    // --go stands for both --gocatalog and --goraw.
    const bool go_catalog = o.go || o.gocatalog, go_raw = o.go || o.goraw;
    const int controls = (o.keepexisting ? CVT_RC_KEEP_EXISTING : 0) |
                         (o.keepinuse ? CVT_RC_KEEP_INUSE : 0) |
                         (o.incremental ? CVT_RC_INCREMENTAL : 0) |
                         (o.noposition ? CVT_RC_NO_POSITION : 0) |
                         (o.ignoremismatch ? CVT_RC_IGNORE_MISMATCH : 0);
    const bool has_names = o.names != nullptr && o.names->count > 0;
    tx_text_list *vids = nullptr;
    // The checks form one chain, so the first that fails gives the only message, and no item has
    // been queued by then.
    if (!qtl__user_has(right)) {
        cvt__error(0, "Error: you have insufficient rights to perform this restore operation.\n");
        status = 1;
    } else if (o.raw && o.selectors != nullptr) {
        cvt__error(0, "Error: %s not permitted for raw restore.\n", "--select");
        status = 1;
    } else if (o.raw && o.noposition) {
        cvt__error(0, "Error: %s not permitted for raw restore.\n", "--noposition");
        // Only names need the catalog mode; a bare --go, which submits items queued earlier, works
        // in any mode.
        status = 1;
    } else if (!o.raw && has_names && cvt__browse_session()->mode != CVT_BROWSE_CATALOG) {
        cvt__error(0,
                   "Error: catalog-based restore is only permitted in \"catalog\" browse mode.\n");
        status = 1;
    } else if (!o.raw && (o.filenumber_given || o.vids != nullptr || o.tags != nullptr ||
                          o.position_given || o.all)) {
        // Tests in the same order as the condition above, so the last branch can only mean --all.
        // An option added to one must be added to the other.
        const char *what = o.filenumber_given ? "--filenumber"
                           : o.vids != nullptr ? "--vid"
                           : o.tags != nullptr ? "--tag"
                           : o.position_given  ? "--position"
                                               : "--all";
        cvt__error(0, "Error: %s not permitted for catalog-based restore.\n", what);
        status = 1;
    } else if (!has_names && !go_catalog && !go_raw) {
        cvt__error(0,
                   "Error: at least one name, --all, --go, --gocatalog, or --goraw is required.\n");
        status = 1;
    }
    if (status == 0) {
        cvt__register_host_data();
        const bool listing = o.recall || o.preview;
        // With neither --raw nor names there is nothing to add, and control goes on to submit what
        // is already queued.
        if (o.raw)
            status = raw_request(&o, controls);
        else if (has_names)
            status = catalog_request(&o, controls, listing, &vids);
        // A recall or preview excludes submission, even if a go option was given too. A request
        // that failed gets neither.
        if (listing && status == 0) {
            tx_text_list *recalled = nullptr;
            int err = 0;
            if (!cvt__recall_restore_volumes(&o, vids, &recalled, &err)) {
                cvt__error(err, "Error: restore recall %s preview failed\n",
                           o.recall && o.preview ? "and" : "or");
                status = 1;
            } else if (o.recall && recalled != nullptr && recalled->count > 0) {
                cvt__print("Initiated recall for the following remote volume%s\n",
                           recalled->count == 1 ? "" : "s");
                for (int i = 0; i < recalled->count; ++i)
                    cvt__print("    %s\n", recalled->entries[i]);
            } else if (o.recall)
                cvt__print("Info: restore request doesn't require any volume recalls.\n");
            tx__free_text_list(&recalled);
        } else if (status == 0 && (go_catalog || go_raw))
            status = cvt__submit_restores(&o, go_raw, go_catalog) ? 0 : 1;
    }
    // Every path after a successful parse ends here, so these two calls are the only clean-up
    // needed.
    tx__free_text_list(&vids);
    cvt__free_restore_options(&o);
    return status;
}

} // extern "C"
