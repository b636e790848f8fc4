// Submission of the restore request queue: raw requests that can share one
// restore session merge into one job, catalog requests fold so that one job
// reads one backup, and every job is sent held to kdscheduled and released
// by one final request. The jobs are built from copies of the queued items:
// the requests leave the queue only once the scheduler took every job, so
// a failure anywhere leaves the queue as it was, passphrases included.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the queued requests into jobs and sends them over one buffered connection. Raw requests
// are merged and sent as they are found, while catalog requests are first folded into an ordered
// build list and sent from there once the whole queue has been read. Both paths share one
// Submission, which collects the report entries and the nodes to remove. A job owns its copied
// item until drop_job frees both. The report is read against the returned job ids by position, so
// entries must be added in the order the jobs are sent.
constexpr char kPassTag[] = "CVcvtool/ri p1";

// State of one submission. The report holds "raw", then for each raw job its request numbers
// closed by an empty string, then "cooked" and one item count per catalog job. The taken nodes
// still belong to the queue and are removed only after the held jobs were queued. The build list
// owns its jobs, and a slot is set to null when its job is pulled out for sending.
struct Submission {
    cvd_bhandle *h = nullptr;
    std::vector<std::string> report;
    std::vector<cvt_restore_node *> taken; // leave the queue once queued
    std::vector<rj_job *> build;           // catalog jobs in sending order
};

std::string number(const rj_re_data *d)
{
    char buf[40];
    return cvt__restore_item_number_text(d->inum, buf, sizeof buf);
}

const char *gui_gap()
{
    return kd::cvt::session().gui ? "  " : "\n       ";
}

// Null and the empty string count as equal, so an unset field matches a blank one.
bool same_text(const char *a, const char *b)
{
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Number of texts in the list, not of paths: four consecutive entries describe one path, so 8
// entries mean two paths.
int odpi_count(const rj_re_data *d)
{
    return d->odpi != nullptr ? d->odpi->count : 0;
}

// The job's item goes back to its own free (passphrase wiped whole).
void drop_job(rj_job **job)
{
    // Null is accepted because the final sweep over the build list meets slots already emptied.
    // The item is detached before the job is freed, so that only its own free releases it.
    if (*job == nullptr) return;
    auto *d = static_cast<rj_re_data *>((*job)->type_data);
    (*job)->type_data = nullptr;
    cvt__free_restore_item(&d);
    rj__free(job);
}

// True when one job can serve both requests. The scalar settings and the options must agree, and
// the device name counts only when both chose a device explicitly. Paths may differ freely, but a
// path found in both must carry the same three further entries.
bool cvt__raw_items_compatible(const rj_re_data *a, const rj_re_data *b)
{
    if (a->raw != b->raw || a->expl_device != b->expl_device || a->run_choice != b->run_choice ||
        a->filenumber != b->filenumber || a->priority != b->priority ||
        a->filesection != b->filesection || a->rflags != b->rflags)
        return false;
    if (!same_text(a->desthost, b->desthost)) return false;
    if (a->expl_device && !same_text(a->device, b->device)) return false;
    if (!tx__equiv_text_list(a->kdtar_opt, b->kdtar_opt)) return false;
    // Steps through whole groups of four; an incomplete group at the end is ignored.
    for (int i = 0; i + 3 < odpi_count(a); i += 4)
        for (int j = 0; j + 3 < odpi_count(b); j += 4) {
            if (std::strcmp(a->odpi->entries[i], b->odpi->entries[j]) != 0) continue;
            for (int k = 1; k < 4; ++k)
                if (std::strcmp(a->odpi->entries[i + k], b->odpi->entries[j + k]) != 0)
                    return false;
        }
    return true;
}

// Two section lists conflict when they hold different texts for one
// section.
bool cvt__section_lists_conflict(const tx_text_list *a, const tx_text_list *b)
{
    // The first 8 characters are the section number and the rest is the volume id or tag.
    // "00000001A" and "00000001B" conflict, while "00000001A" and "00000002B" do not. A null list
    // conflicts with nothing.
    for (int i = 0; a != nullptr && i < a->count; ++i)
        for (int j = 0; b != nullptr && j < b->count; ++j)
            if (std::strncmp(a->entries[i], b->entries[j], 8) == 0 &&
                std::strcmp(a->entries[i] + 8, b->entries[j] + 8) != 0)
                return true;
    return false;
}

// Adds to the raw test everything that must be the same for two catalog items to read one backup
// with one key. The section lists may each hold sections the other lacks, as long as shared
// sections agree.
bool cvt__catalog_items_compatible(const rj_re_data *i, const rj_re_data *j)
{
    if (!cvt__raw_items_compatible(i, j)) return false;
    if (i->archive_create != j->archive_create || i->volset_create != j->volset_create ||
        i->alevel != j->alevel || i->pass_length != j->pass_length ||
        i->enc_algorithm != j->enc_algorithm)
        return false;
    if ((i->passphrase == nullptr) != (j->passphrase == nullptr)) return false;
    // Compared by length rather than as text; the lengths were found equal above, so the one
    // length bounds both buffers.
    if (i->passphrase != nullptr &&
        std::memcmp(i->passphrase, j->passphrase, static_cast<size_t>(i->pass_length)) != 0)
        return false;
    if (!same_text(i->orighost, j->orighost)) return false;
    return !cvt__section_lists_conflict(i->r_vid_list, j->r_vid_list) &&
           !cvt__section_lists_conflict(i->r_tag_list, j->r_tag_list);
}

// Stores the text under its section number, so section 2 with "VOL7" becomes "00000002VOL7". A
// null text leaves the bare prefix, which still holds the section's place. Adding the same section
// twice succeeds if the text is identical and fails if it differs.
bool cvt__add_section_entry(tx_text_list **list, uint32_t section, const char *text)
{
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08u", section);
    const std::string entry = std::string(prefix) + (text != nullptr ? text : "");
    for (int i = 0; *list != nullptr && i < (*list)->count; ++i)
        if (std::strncmp((*list)->entries[i], prefix, 8) == 0)
            return std::strcmp((*list)->entries[i], entry.c_str()) == 0;
    int err = 0;
    return tx__add_to_text_list(list, entry.c_str(), 0, &err) != 0;
}

// Adds to both lists for each section, even when the id or the tag is null, because the resource
// step later pairs volume ids and tags by their index.
bool cvt__add_item_sections(const rj_re_data *s, rj_re_data *t)
{
    if (!cvt__add_section_entry(&t->r_vid_list, s->filesection, s->vid)) {
        cvt__error(0, "Error: couldn't add file section %d, vid \"%s\" to vid list.\n",
                   static_cast<int>(s->filesection), s->vid != nullptr ? s->vid : "(null)");
        return false;
    }
    if (!cvt__add_section_entry(&t->r_tag_list, s->filesection, s->tag)) {
        cvt__error(0, "Error: couldn't add file section %d, tag \"%s\" to tag list.\n",
                   static_cast<int>(s->filesection), s->tag != nullptr ? s->tag : "(null)");
        return false;
    }
    return true;
}

// A duplicate is the expected result for sections both items share, so only other errors fail the
// merge.
bool cvt__merge_text_list(const tx_text_list *from, tx_text_list **to)
{
    int err = 0;
    for (int i = 0; from != nullptr && i < from->count; ++i)
        if (!tx__add_to_text_list(to, from->entries[i], TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't add to text list\n");
            return false;
        }
    return true;
}

// Copies from i what j lacks. The caller must have found the two items compatible first, since no
// conflict is looked for here. On failure j may be partly extended, and the caller then gives up
// the whole submission.
bool cvt__merge_restore_paths(const rj_re_data *i, rj_re_data *j)
{
    if (!cvt__merge_text_list(i->r_vid_list, &j->r_vid_list) ||
        !cvt__merge_text_list(i->r_tag_list, &j->r_tag_list))
        return false;
    int err = 0;
    // A target without paths takes a full copy of the source's list; its own list object, if there
    // is one, is freed first so that the copy doesn't leak it.
    if (odpi_count(j) == 0) {
        tx__free_text_list(&j->odpi);
        if (i->odpi != nullptr && !tx__copy_text_list(i->odpi, &j->odpi, &err)) {
            cvt__error(err, "Error: can't copy text list\n");
            return false;
        }
        return true;
    }
    for (int a = 0; a + 3 < odpi_count(i); a += 4) {
        bool found = false;
        for (int b = 0; b + 3 < odpi_count(j) && !found; b += 4) {
            if (std::strcmp(i->odpi->entries[a], j->odpi->entries[b]) != 0) continue;
            found = true;
            for (int k = 2; k < 4; ++k)
                if (*j->odpi->entries[b + k] == '\0' && *i->odpi->entries[a + k] != '\0' &&
                    !tx__replace_in_text_list(j->odpi, b + k, i->odpi->entries[a + k], &err)) {
                    cvt__error(err, "Error: can't add to text list\n");
                    return false;
                }
        }
        // A path the target lacks is appended with its whole group of four, which keeps the list
        // length a multiple of four.
        for (int k = 0; k < 4 && !found; ++k)
            if (!tx__add_to_text_list(&j->odpi, i->odpi->entries[a + k], 0, &err)) {
                cvt__error(err, "Error: can't add to text list\n");
                return false;
            }
    }
    return true;
}

// Wraps item in a new job. On success the job owns the item. On failure the item is still the
// caller's, which is why it is detached before the job shell is freed.
bool cvt__make_restore_job(rj_re_data *item, rj_job **job)
{
    int err = 0;
    if (!rj__make_shell(RJ_TYPE_RESTORE, job, &err)) {
        cvt__error(err, "Error: can't create job shell\n");
        return false;
    }
    (*job)->type_data = item;
    (*job)->priority = item->priority;
    // The scheduler admits the job under the user its id names.
    const qob_object *user = kd::cvt::session().logged_in;
    if (user != nullptr && user->name != nullptr) {
        (*job)->id = tx__malloc_and_copy("DVdv/restore job user name", user->name);
        if ((*job)->id == nullptr) {
            cvt__error(0, "Error: can't allocate memory.\n");
            (*job)->type_data = nullptr;
            rj__free(job);
            return false;
        }
    }
    if (item->run_choice == 2) (*job)->flags |= RJ_FLAG_PRIV;
    return true;
}

// Whether a device name names the host it is reached by ("d@h", "h:raw",
// a path on this host).
bool names_host(const char *name)
{
    // Looks at the first separator only. "tape0" has none and gives false, "tape0@" has nothing
    // after the sign and gives false, and "tape0@h" or "/dev/x" gives true.
    const size_t at = std::strcspn(name, "/\\:@");
    if (name[at] == '\0') return false;
    return name[at] != '@' || name[at + 1] != '\0';
}

// The job's host, device, volume and reservation requirements; false after
// the message (the job is then not sent).
bool cvt__add_restore_job_resources(rj_job *job)
{
    auto *d = static_cast<rj_re_data *>(job->type_data);
    // An explicit destination wins; without one the data goes back to the host it was backed up
    // from.
    const char *name = d->desthost != nullptr ? d->desthost : d->orighost;
    qob_object *host = nullptr;
    int err = 0;
    if (name == nullptr || !qob__fetch_by_name(QOB_TYPE_HOST, name, &host, &err)) {
        cvt__error(err, "Error: can't use destination host %s\n", name != nullptr ? name : "");
        return false;
    }
    bool ok = true;
    if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_HOST, 0, &host->uuid, nullptr, nullptr, &err)) {
        cvt__error(err, "Error: can't add host resource spec\n");
        ok = false;
    }
    // The job is tied to a run host only when the destination has this access mode; otherwise
    // run_host keeps the value of the new job. The host object is read here, so it must not be
    // freed earlier.
    if (ok && reinterpret_cast<qho_host *>(host)->access_mode == QHO_ACCESS_KD)
        job->run_host = host->uuid;
    qob__free(host);
    if (!ok) return false;
    job->encryption = d->enc_kind;
    // The key goes into a transient keystore filed under the job's uuid, so the job can be sent
    // without its passphrase. The passphrase is then wiped and freed whether or not the keystore
    // could be made. This touches only the copied item, so the queued request keeps its own for
    // another try.
    if (d->enc_kind == 2 && d->passphrase != nullptr) {
        job->algorithm = d->enc_algorithm;
        cvt__mask_passphrase(d->passphrase, d->pass_length);
        ok = qse__create_transient_keystore_and_key(&job->job_uuid, d->passphrase,
                                                     d->enc_algorithm, 64, &err) != 0;
        // Volatile keeps the compiler from dropping the writes as dead stores just before the
        // free.
        volatile char *p = d->passphrase;
        for (int i = 0; i < d->pass_length; ++i)
            p[i] = 0;
        mm__free(kPassTag, d->passphrase);
        d->passphrase = nullptr;
        d->pass_length = 0;
        if (!ok) {
            cvt__error(err, "Error: could not create transient keystore for restore item list.\n");
            return false;
        }
    }
    if (d->expl_device && d->device != nullptr) {
        // The name is read as --device read it: "device@host" and
        // "host:raw" name the host the job reaches the drive by (kdtar opens
        // it there), a plain name leaves the host to the scheduler.
        qnp_device_ref ref{};
        if (!qnp__resolve_device(0, d->device, &ref, nullptr, &err) || ref.device == nullptr) {
            qnp__free_device_ref(&ref);
            cvt__error(err, "Error: can't use device %s\n", d->device);
            return false;
        }
        // Copied by value, but the device uuid is passed straight from ref, so ref is freed only
        // after the resource has been added.
        const uu_uuid host = names_host(d->device) && ref.host != nullptr
                                 ? ref.host->header.uuid
                                 : uu__nil;
        ok = rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &ref.device->header.uuid, &host,
                          nullptr, &err) != 0;
        qnp__free_device_ref(&ref);
        if (!ok) {
            cvt__error(err, "Error: can't add device resource\n");
            return false;
        }
    } else if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &uu__nil, nullptr,
                             &err)) {
        cvt__error(err, "Error: can't add any-device resource\n");
        return false;
    }
    // Each volume becomes a resource of its own, with the tag at the same index. A tag list
    // shorter than the volume list leaves the later volumes without a tag.
    for (int i = 0; d->r_vid_list != nullptr && i < d->r_vid_list->count; ++i) {
        const char *v = d->r_vid_list->entries[i];
        const char *t = d->r_tag_list != nullptr && i < d->r_tag_list->count
                            ? d->r_tag_list->entries[i]
                            : nullptr;
        // Catalog lists carry the 8 digit section prefix, which must come off: "00000002VOL7" is
        // requested as "VOL7". Raw lists hold plain ids and are used whole.
        if (!d->raw) {
            v = std::strlen(v) >= 8 ? v + 8 : "";
            if (t != nullptr) t = std::strlen(t) >= 8 ? t + 8 : "";
        }
        if (t != nullptr && *t == '\0') t = nullptr;
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_READABLE_VOL, i == 0 ? 0 : 1, v, t, nullptr,
                          &err)) {
            cvt__error(err, "Error: can't add volume resource\n");
            return false;
        }
    }
    // Missing reservation data is only warned about, and the job is still sent.
    if (!cvt__add_reservations(job, &err))
        cvt__error(0, "Warning: can't attach reservation data to job\n");
    return true;
}

// Sends on hold, so the job doesn't start until the whole submission is queued at the end.
// Dropping the connection before that abandons it.
bool send(Submission &s, rj_job *job, int *err)
{
    return rj__send_job(s.h, job, RJ_SEND_HOLD, nullptr, err) != 0;
}

// Sends item (r's request with the requests merged into it) as one job on
// hold; item is consumed either way.
bool cvt__submit_raw_restore_job(Submission &s, const cvt_restore_node *r, rj_re_data *item)
{
    rj_job *job = nullptr;
    if (!cvt__make_restore_job(item, &job)) {
        cvt__free_restore_item(&item);
        return false;
    }
    int err = 0;
    if (!cvt__add_restore_job_resources(job) || !send(s, job, &err)) {
        cvt__error(err, "Error: can't submit raw restore request %s", number(r->item).c_str());
        cvt__error(0, "%sIt remains in the restore request list.\n", gui_gap());
        drop_job(&job);
        return false;
    }
    drop_job(&job);
    return true;
}

// Takes each unmerged raw request in queue order, gathers every later one that fits, and sends the
// result at once. The queue itself is only read. The first failure ends the walk.
bool cvt__submit_raw_restores(Submission &s)
{
    std::set<cvt_restore_node *> merged;
    bool first = true;
    for (cvt_restore_node *r = cvt__restore_queue_head(); r != nullptr; r = r->next) {
        if (!r->item->raw || merged.count(r)) continue;
        if (first) s.report.emplace_back("raw");
        first = false;
        s.report.push_back(number(r->item));
        rj_re_data *copy = cvt__copy_restore_item(r->item);
        if (copy == nullptr) {
            cvt__error(0, "Error: can't allocate memory.\n");
            return false;
        }
        std::vector<cvt_restore_node *> joined;
        for (cvt_restore_node *n = r->next; n != nullptr; n = n->next) {
            // Tested against the growing copy, not against r, so a request must also agree with
            // the paths of those merged before it. The volume lists must match as well, because a
            // raw merge joins only the paths.
            if (merged.count(n) || !cvt__raw_items_compatible(copy, n->item) ||
                !tx__equiv_text_list(copy->r_vid_list, n->item->r_vid_list))
                continue;
            s.report.push_back(number(n->item));
            const int c = odpi_count(n->item);
            int err = 0;
            // Paths are appended only when the list consists of whole groups of four.
            for (int k = 0; c > 0 && c % 4 == 0 && k < c; ++k)
                if (!tx__add_to_text_list(&copy->odpi, n->item->odpi->entries[k], 0, &err)) {
                    cvt__error(err, "Error: can't add to text list\n");
                    cvt__free_restore_item(&copy);
                    return false;
                }
            merged.insert(n);
            joined.push_back(n);
        }
        // The empty entry closes this job's group and makes the report move on to the next job id.
        s.report.emplace_back("");
        if (!cvt__submit_raw_restore_job(s, r, copy)) return false;
        s.taken.push_back(r);
        s.taken.insert(s.taken.end(), joined.begin(), joined.end());
    }
    return true;
}

// The job of the build list that takes item (merged into a compatible one,
// else a new one); null after the message. item is consumed either way.
rj_job *cvt__find_or_make_restore_job(Submission &s, rj_job *context, rj_re_data *item)
{
    // Without a context every job in the build list may take the item. With one, only the unbroken
    // run of dependent jobs right after the context is searched, so the item can't land in a job
    // sent before the one it follows.
    size_t from = 0, to = s.build.size();
    if (context != nullptr) {
        size_t c = 0;
        while (c < s.build.size() && s.build[c] != context)
            ++c;
        from = c + 1;
        to = from;
        while (to < s.build.size() && (s.build[to]->flags & RJ_FLAG_UNSAT_DEP))
            ++to;
    }
    for (size_t i = from; i < to; ++i) {
        auto *j = static_cast<rj_re_data *>(s.build[i]->type_data);
        if (!cvt__catalog_items_compatible(item, j)) continue;
        const bool ok = cvt__merge_restore_paths(item, j);
        cvt__free_restore_item(&item);
        return ok ? s.build[i] : nullptr;
    }
    rj_job *job = nullptr;
    if (!cvt__make_restore_job(item, &job)) {
        cvt__free_restore_item(&item);
        return nullptr;
    }
    if (context == nullptr) {
        s.build.push_back(job);
        return job;
    }
    // Keeps the run in ascending level order, with equal levels in order of arrival. With levels 1
    // and 3 in the run, an item of level 2 goes between them. The flag set below marks the job as
    // part of the run for later searches.
    size_t at = from;
    while (at < to && static_cast<rj_re_data *>(s.build[at]->type_data)->alevel <= item->alevel)
        ++at;
    job->flags |= RJ_FLAG_UNSAT_DEP;
    s.build.insert(s.build.begin() + static_cast<std::ptrdiff_t>(at), job);
    return job;
}

// One unit (head h up to end e): one item, or a backup's section items
// gathered into its first; its job becomes the context.
bool cvt__fold_restore_unit(Submission &s, rj_job **context, cvt_restore_node *h,
                            cvt_restore_node *e)
{
    cvt_restore_node *f = h;
    // With more than one node the head only stands for the backup and its sections start at the
    // next node. A single node is its own and only section.
    if (h->next != e) {
        f = h->next;
        if (!f->item->multivol_level) {
            cvt__error(0, "Error: bad format for restore item list.\n");
            return false;
        }
    }
    rj_re_data *item = cvt__copy_restore_item(f->item);
    if (item == nullptr) {
        cvt__error(0, "Error: can't allocate memory.\n");
        return false;
    }
    for (cvt_restore_node *n = f; n != e; n = n->next)
        if (!cvt__add_item_sections(n->item, item)) {
            cvt__free_restore_item(&item);
            return false;
        }
    // The item is given up here even when the call fails, so it must not be freed afterwards.
    rj_job *job = cvt__find_or_make_restore_job(s, *context, item);
    if (job == nullptr) return false;
    *context = job;
    return true;
}

// Works in two passes: the first folds every top level request into the build list, and the second
// adds resources and sends. A request that fails to fold therefore stops the work before any
// catalog job is sent.
bool cvt__submit_catalog_restores(Submission &s)
{
    bool ok = true;
    for (cvt_restore_node *t = cvt__restore_queue_head(); ok && t != nullptr;) {
        cvt_restore_node *end = cvt__next_restore_item_at_depth(t);
        if (t->item->raw) {
            t = end;
            continue;
        }
        // Children that are not sections are separate backups the request needs. Each is folded as
        // a unit of its own, with the job of the one before as context, so they are sent in order.
        // Otherwise the request is a single unit that starts without a context.
        if (t->next != end && !t->next->item->multivol_level) {
            rj_job *context = nullptr;
            for (cvt_restore_node *u = t->next; ok && u != end;) {
                cvt_restore_node *ue = cvt__next_restore_item_at_depth(u);
                ok = cvt__fold_restore_unit(s, &context, u, ue);
                u = ue;
            }
        } else {
            rj_job *context = nullptr;
            ok = cvt__fold_restore_unit(s, &context, t, end);
        }
        // All nodes of the request are noted, the head and its children alike, so they leave the
        // queue together.
        for (cvt_restore_node *n = t; n != end; n = n->next)
            s.taken.push_back(n);
        t = end;
    }
    if (ok && !s.build.empty()) s.report.emplace_back("cooked");
    size_t i = 0;
    for (; ok && i < s.build.size(); ++i) {
        rj_job *job = s.build[i];
        // The slot is emptied before the job is used, so the sweep after the loop frees only jobs
        // that were not reached.
        s.build[i] = nullptr;
        int err = 0;
        auto *d = static_cast<rj_re_data *>(job->type_data);
        if (!cvt__add_restore_job_resources(job) || !send(s, job, &err)) {
            cvt__error(err, "Error: can't submit catalog restore request %s\n", number(d).c_str());
            ok = false;
        } else
            s.report.push_back(std::to_string(odpi_count(d) / 4));
        drop_job(&job);
    }
    for (rj_job *&job : s.build)
        drop_job(&job);
    s.build.clear();
    return ok;
}

// Replays the report against the job ids, with j as the current job. The entries raw, 1, 3, empty,
// cooked, 2 with ids A and B print request 1 as job A, request 3 as merged into A, and 2 catalog
// items as job B.
void print_report(const Submission &s, const tx_text_list *ids)
{
    const int n_ids = ids != nullptr ? ids->count : 0;
    int j = 0;
    bool cooked = false, open = false;
    for (size_t i = 0; i < s.report.size() && j < n_ids; ++i) {
        const std::string &e = s.report[i];
        if (e == "raw") continue;
        if (e == "cooked") {
            cooked = true;
            continue;
        }
        if (!cooked) {
            if (e.empty()) {
                open = false;
                ++j;
            } else if (!open) {
                cvt__print("Info: raw restore request %s submitted; job id is %s.\n", e.c_str(),
                           ids->entries[j]);
                open = true;
            } else
                cvt__print("Info: also, raw restore request %s merged into %s.\n", e.c_str(),
                           ids->entries[j]);
            continue;
        }
        int count = 0;
        // After "cooked" each entry must be a number. If one isn't, entries and ids no longer line
        // up and the printing stops; the jobs are already queued by then, so the result doesn't
        // change.
        if (!cvu__decode_dec(e.c_str(), &count) || e.empty()) {
            cvt__error(0, "Internal error: job reporting synch lost.\n");
            cvt__error(0, "Internal error: n_inum %d n_job %d i %d j %d.\n",
                       static_cast<int>(s.report.size()), n_ids, static_cast<int>(i), j);
            return;
        }
        cvt__print("Info: %d catalog restore request item%s submitted; job id is %s.\n", count,
                   count == 1 ? "" : "s", ids->entries[j]);
        ++j;
    }
}

} // namespace

extern "C" {

// Returns 1 only when every job was taken and released. The order matters: the queue is emptied
// after the scheduler accepts the held jobs, and the report is printed before the nodes it
// describes are removed. The raw and cooked arguments choose which kinds of request are sent.
KDTOOL_API int cvt__submit_restores(const cvt_restore_options *, int raw, int cooked)
{
    if (!cvt__restores_pending()) {
        cvt__error(0, "Error: no restores have been requested.\n");
        return 0;
    }
    rj__init();
    Submission s;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &s.h,
                               &err)) {
        cvt__error(err, "Error: can't connect to schedule daemon\n");
        rj__term();
        return 0;
    }
    // A failed raw send leaves nothing worth sending: the held jobs go with
    // the connection.
    bool ok = true;
    if (raw) ok = cvt__submit_raw_restores(s);
    if (ok && cooked) ok = cvt__submit_catalog_restores(s);
    tx_text_list *ids = nullptr;
    // The step that commits the submission. It runs only if all sends succeeded, and the ids it
    // returns follow the order of sending, which the report relies on.
    if (ok && !rj__queue_held(s.h, &ids, &err)) {
        cvt__error(err, "Error: can't queue jobs\n");
        ok = false;
    }
    if (ok) {
        print_report(s, ids);
        for (cvt_restore_node *n : s.taken)
            cvt__remove_restore_item(n);
    }
    tx__free_text_list(&ids);
    cvd__disconnect_buffered(s.h, &err);
    rj__term();
    return ok ? 1 : 0;
}

} // extern "C"
