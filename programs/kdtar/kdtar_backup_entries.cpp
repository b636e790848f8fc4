// The backup driver's loop over the backup description's entries: before
// and after programs around each entry's NDMP backup, and the session
// status combined from the entries' outcomes.
#include <cstdio>
#include <cstring>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_backup_driver.h"
#include "programs/kdtar/kdtar_backup_entries.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

// What an entry gets when one of its before or after programs fails. As the first result it makes
// the combined status 11; after entries that ended with 0, qtar__combine_status turns it into 112.
constexpr int kStatusProgram = 11;
// The option that tells an own data service the date an incremental
// backup counts from.
constexpr unsigned kOptionDate = 39;

// Read for each entry the loop backs up, so what it points to must stay in place until
// qtar__backup_entries has returned.
const qtarndmp_hosts *g_hosts = nullptr;

bool one_of(int v, std::initializer_list<int> set)
{
    for (int x : set)
        if (v == x) return true;
    return false;
}

// Runs the entry's items of the kinds given, the programs as the logon
// user's local account when identity holds one (its password is never
// used); the first failing program's text, or null when all went well.
const char *run_items(const qtar_bdf_entry *e, const char *kinds, const char *client, int status,
                      const qtar_user_map &identity)
{
    const char *account = identity.in_use && identity.user[0] != 0 ? identity.user : nullptr;
    for (const qtar_attachment *a = e->attachments; a != nullptr; a = a->next) {
        // An empty text has to be passed over here: strchr also finds the terminating zero of
        // kinds, so a kind of 0 would count as a program.
        if (a->text == nullptr || a->text[0] == 0) continue;
        const char k = a->text[0];
        const bool program = std::strchr(kinds, k) != nullptr;
        // Items of kind S and U run on both calls, before and after the backup, and their failure
        // is ignored; only a kind listed in kinds can end the walk.
        if (!program && k != 'S' && k != 'U') continue;
        // The result points past the kind letter into the attachment's own text, so it stays
        // usable after the caller has wiped the identity. Items behind the failing one do not run.
        if (!qtar__run_attachment_as(a->text, client, e->path, status, account) && program)
            return a->text + 1;
    }
    return nullptr;
}

// What the entry's BEGINTREE group and exclusion list are made of: its
// path, level, exclusions and directory, and how far its backup has got.
qtarndmp_tree_entry tree_of(const qtar_bdf_entry *e)
{
    qtarndmp_tree_entry t{};
    t.path = e->path;
    t.level = e->level;
    t.exclusions = e->exclusions;
    t.cd = e->chdir;
    const struct {
        int completion;
        unsigned int tree;
    } flags[] = {{QTAR_PATH_FOUND, QTARNDMP_TREE_FOUND},
                 {QTAR_PATH_STARTED, QTARNDMP_TREE_STARTED},
                 {QTAR_PATH_COMPLETED, QTARNDMP_TREE_COMPLETED},
                 {QTAR_PATH_LAST, QTARNDMP_TREE_IS_LAST}};
    for (const auto &f : flags)
        if (e->completion & f.completion) t.flags |= f.tree;
    if (e->cross & QTAR_CROSS_LOCAL) t.flags |= QTARNDMP_TREE_CROSSLCL;
    if (e->cross & QTAR_CROSS_REMOTE) t.flags |= QTARNDMP_TREE_CROSSRMT;
    return t;
}

// Kinds S and U do not count, so an entry with only those needs no logon identity. An entry with
// only after programs does count: its identity is tried before the backup too, and a failure there
// stops the entry early.
bool has_programs(const qtar_bdf_entry *e)
{
    for (const qtar_attachment *a = e->attachments; a != nullptr; a = a->next)
        if (a->text != nullptr && a->text[0] != 0 && std::strchr("BbAa", a->text[0]) != nullptr)
            return true;
    return false;
}

// Before and after programs of an NDMP client run for the client's logon
// identity; without one the entry is not backed up.
bool map_identity(qtar_user_map *identity, const char *when)
{
    int err = 0;
    if (qtar__user_map_setup(identity, &err)) return true;
    cverror("unable to set up user information to run '%s backup' scripts - %s\n", when,
            er__get_error(err));
    return false;
}

// Database kinds take only some levels; another level falls back to the
// nearest one the kind knows.
int db_level(int kind, int level, const char *path)
{
    // A file-system entry keeps its level. An incremental request becomes 0 for kind 4, which
    // takes only full and offsite backups, but stays as it is for kind 7.
    if (kind == QTAR_DB_KIND_NONE) return level;
    const bool full_only = kind >= 3 && kind <= 6;
    if (full_only) {
        if (level == 0 || level == QTAR_LEVEL_OFFSITE) return level;
        cvprintf("Note: backup level is invalid for %s;\n", path);
        cvprintf("      Reverting to full backup.\n\n");
        return 0;
    }
    if (level == 0 || level == 1 || level == QTAR_LEVEL_INCREMENTAL || level == QTAR_LEVEL_OFFSITE)
        return level;
    cvprintf("Note: backup level is invalid for %s;\n", path);
    cvprintf("      Reverting to incremental (level 10) backup.\n\n");
    return QTAR_LEVEL_INCREMENTAL;
}

} // namespace

// Folds one status at a time, so the value so far stands for all earlier entries. From -1 the
// first status is taken as it is; 0, 0, 11 then gives 0, 0, 112. Once 112 is reached it stays. The
// last branch takes single failures without a rule of their own, such as 11: a success after one
// gives 112, another failure 94.
extern "C" void qtar__combine_status(int *combined, int n)
{
    const int c = *combined;
    int out;
    if (c == -1) {
        out = n;
    } else if (c == 0) {
        out = n == 0 ? 0 : (n == 2 || n == 100) ? 100 : 112;
    } else if (one_of(c, {2, 97, 115})) {
        out = n == 0 ? 112 : one_of(n, {2, 97, 115}) ? c : n == 100 ? 100 : 94;
    } else if (c == 100) {
        out = one_of(n, {0, 2, 97, 115, 100}) ? 100 : 94;
    } else if (c == 94) {
        out = one_of(n, {0, 100, 112}) ? 112 : 94;
    } else if (c == 112) {
        out = 112;
    } else {
        out = n == 0 ? 112 : 94;
    }
    *combined = out;
}

extern "C" int qtar__append_archive(void)
{
    cvprintf("append to backup image not implemented\n");
    return 0;
}

extern "C" void qtar__backup_entries_hosts(const qtarndmp_hosts *hosts)
{
    g_hosts = hosts;
}

extern "C" int qtar__backup_entries(qtar_bdf_entry *first, int combined, int level)
{
    const kd::qtar::Session &s = kd::qtar::session();
    const qtar_options *o = s.opts;
    const qtarndmp_session *ns = qtarndmp__session();
    qtarndmp_backup *b = qtarndmp__backup();
    const char *client = s.client.c_str();
    const bool restarting = o != nullptr && o->restart;
    // Entries before this position are passed over without a new status; their outcome is already
    // in the combined value the caller hands in.
    const int resume_at = restarting ? b->job_context.name_index : 0;
    const int session_level = o != nullptr ? o->level : 0;
    qtar_user_map identity{};
    int number = 0;
    for (qtar_bdf_entry *e = first; e != nullptr; e = e->next, ++number) {
        if (number < resume_at) continue;
        // A restarted session keeps the volume list that apply_checkpoint took back, along with
        // the entry's level and basis as they stand.
        if (!restarting) {
            qtar__entry_volume_list(e, qtar__current_label());
            e->level = session_level;
            e->basis[0] = 0;
        }
        int kind = QTAR_DB_KIND_NONE;
        qtar__entry_db_kind(e, &kind, nullptr, nullptr);
        // The level must be settled before the dates are looked up, since qtar__backup_dates
        // derives the last date index from it.
        e->level = db_level(kind, e->level, e->path);
        const bool dates_used = kind == QTAR_DB_KIND_NONE || kind == QDBS_DB_SQL_SERVER;
        e->completion |= QTAR_PATH_STARTED;
        // Each way out of an entry's backup goes through here. The completed flag and the status
        // belong together: a checkpoint combines the statuses of completed entries only.
        auto finish = [&](int status) {
            e->status = status;
            e->completion |= QTAR_PATH_COMPLETED;
            const int was = combined;
            qtar__combine_status(&combined, status);
            if (combined != was)
                cvdebugnt(
                    "    CREA: as a result of this backup, exit value changed from %d to %d\n", was,
                    combined);
        };
        const bool programs = s.ndmp_client && has_programs(e);
        if (programs && !map_identity(&identity, "before")) {
            finish(QTAR_STATUS_SYSTEM);
            break;
        }
        const char *failed = run_items(e, "Bb", client, 0, identity);
        // The identity is wiped before the long part, the backup itself, and set up again for the
        // after programs.
        qtar__user_map_clear(&identity);
        if (failed != nullptr) {
            cverror("backup of %s was suppressed due to an error running \"%s\".\n", e->path,
                    failed);
            finish(kStatusProgram);
            break;
        }
        int64_t dates[QTAR_DATES_MAX] = {};
        int last_date = -1;
        // An NDMP client's dates are wanted only by a data service that uses base dates. The
        // lookup may lower e->level to 0, so it has to come before be.level is filled.
        if (s.ndmp_client) {
            qtar__expand_bdf_paths(e, 0);
            if (ns->base_date)
                qtar__backup_dates(1, e->path, level, &e->level, dates, &last_date, e->basis,
                                   sizeof e->basis);
        } else if (dates_used && o != nullptr && o->level_given) {
            const int32_t date =
                qtar__backup_dates(0, e->path, level, &e->level, dates, &last_date, nullptr, 0);
            // 0 means that no date was found, and then the option is not sent. Any 32-bit number
            // fits the text: at most 11 characters and the terminator.
            if (date > 0) {
                char text[16];
                std::snprintf(text, sizeof text, "%d", int(date));
                qtar__send_option(kOptionDate, text);
            }
        }
        // Set before tree_of turns the completion flags into tree flags; later it would miss this
        // entry's group.
        if (e->next == nullptr) e->completion |= QTAR_PATH_LAST;
        // Counted with the skipped entries, so a number means the same entry in a restarted
        // session.
        b->entry_number = number;
        qtarndmp_backup_entry be{};
        be.path = e->path;
        be.level = e->level;
        std::snprintf(be.base_date, sizeof be.base_date, "%s", e->basis);
        const qtarndmp_tree_entry tree = tree_of(e);
        be.tree = &tree;
        qtarndmp__backup_path(&be, g_hosts, dates, last_date);
        // The entry takes over the base date as the backup call left it in be.
        if (ns->base_date) std::snprintf(e->basis, sizeof e->basis, "%s", be.base_date);
        if (programs && !map_identity(&identity, "after")) {
            finish(QTAR_STATUS_SYSTEM);
            break;
        }
        // After programs run whatever the backup's outcome and are told its status. If one fails,
        // status 11 takes the place of be.status for this entry.
        failed = run_items(e, "Aa", client, be.status, identity);
        qtar__user_map_clear(&identity);
        if (failed != nullptr) {
            cverror("backup of %s is incomplete due to an error running \"%s\".\n", e->path,
                    failed);
            finish(kStatusProgram);
            break;
        }
        finish(be.status);
    }
    // The breaks taken when an identity can't be set up skip the clears above and end here.
    qtar__user_map_clear(&identity);
    return combined;
}
