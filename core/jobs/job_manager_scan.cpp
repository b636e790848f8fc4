/* Scans of the job state directory: the start-up load, listings for a
 * filter, pruning old uncached files, and finding one job by id. */
#include "core/jobs/internal/job_manager_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/objects/object_store.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

namespace
{

// Scans the job state directory with one callback for three purposes: loading cached jobs, listing
// names that match a filter, and picking old uncached files for removal. The mode selects the
// branch in visit, which leaves its findings in the Scan it is given; the public functions sort,
// merge or delete once the enumeration has ended. A listing also takes in the jobs in memory, and
// may then be widened to subjobs or reduced to top-level jobs. Finding a single job needs no scan:
// it searches memory and then, if asked, reads the one file that the id names.
enum Mode { kLoad, kEnumerate, kPrune };

// The result vector holds bare names when enumerating but full paths when pruning. The filter and
// user_name are borrowed and must outlive the scan; the jobs in loaded belong to it until
// rj__insert takes them.
struct Scan {
    Mode mode;
    std::vector<std::string> result;
    std::vector<std::string> all_names;
    std::vector<rj_job *> loaded;
    const rj_job_filter *filter;
    const char *user_name;
    int amount, unit, now, verbose;
};

bool is_nil(const uu_uuid &u)
{
    static const uu_uuid nil{};
    return std::memcmp(&u, &nil, sizeof u) == 0;
}

// The user part of an id or external id ("" when none).
std::string user_part(const char *text, int user_length)
{
    return std::string(text, (size_t)user_length);
}

// Depends on the numeric order of the states: below READY is pending, from there up to DEPENDENT
// active, from there up to CANCELLED dependent, and the rest finished. A superseded job needs its
// own flag and also the flag of the range its number falls in.
bool selected_state(const rj_job *j, const rj_job_filter *f)
{
    int s = j->job_state;
    if (s == RJ_STATE_SUPERSEDED && (f->flags & RJ_FILTER_SUPERSEDED) == 0) return false;
    if (s < RJ_STATE_READY) return (f->flags & RJ_FILTER_PENDING) != 0;
    if (s < RJ_STATE_DEPENDENT) return (f->flags & RJ_FILTER_ACTIVE) != 0;
    if (s < RJ_STATE_CANCELLED) return (f->flags & RJ_FILTER_DEPENDENT) != 0;
    return (f->flags & RJ_FILTER_FINISHED) != 0;
}

// A time of zero means not set and meets no bound; the bounds themselves are inclusive. Without
// RJ_FILTER_SCHED_TIME it is enough that one of the three times meets the bound.
bool in_bound(const rj_job *j, const rj_job_filter *f, int bound, bool lower)
{
    auto ok = [&](int t) { return t != 0 && (lower ? t >= bound : t <= bound); };
    if ((f->flags & RJ_FILTER_SCHED_TIME) != 0) return ok(j->sched_time);
    return ok(j->sched_time) || ok(j->do_time) || ok(j->state_ch_time);
}

bool job_test(const rj_job *j, const rj_job_filter *f, const char *user_name)
{
    if (!selected_state(j, f)) return false;
    if (f->from_time != 0 && !in_bound(j, f, f->from_time, true)) return false;
    if (f->to_time != 0 && !in_bound(j, f, f->to_time, false)) return false;
    if (f->dataset[0] != 0) {
        if (j->job_type != RJ_TYPE_DATASET || j->type_data == nullptr) return false;
        const char *name = static_cast<const rj_ds_data *>(j->type_data)->dsname;
        if (name == nullptr || std::strcmp(name, f->dataset) != 0) return false;
    }
    if ((f->flags & RJ_FILTER_USER) != 0) {
        // An id without a slash has no user part, as has a job without an id, and such a job
        // passes only when the wanted user name is empty.
        const char *slash = j->id != nullptr ? std::strchr(j->id, '/') : nullptr;
        if (slash != nullptr) {
            if (user_part(j->id, (int)(slash - j->id)) != user_name) return false;
        } else if (*user_name != 0) {
            return false;
        }
    }
    // A nil host in the filter means no restriction. Otherwise the job must list that host as a
    // plain host resource; hosts named in device or file entries do not count.
    if (!is_nil(f->host)) {
        bool found = false;
        for (const rj_rsrc *r = j->resources; r != nullptr && !found; r = r->next)
            found =
                r->type == RJ_RSRC_HOST && std::memcmp(&r->first, &f->host, sizeof f->host) == 0;
        if (!found) return false;
    }
    return true;
}

bool skipped_name(const char *name)
{
    size_t n = std::strlen(name);
    return n == 0 || name[0] == '.' || name[0] == '#' || name[n - 1] == '~' || name[n - 1] == '#';
}

// Returns 1 in every case so that one odd file does not end the scan. Names that do not decode as
// a job id are passed over.
int visit(const char *directory, struct dirent *entry, void *arg, int *err)
{
    Scan *scan = static_cast<Scan *>(arg);
    const char *name = entry->d_name;
    int user = 0, seq[3], cached = 0, e = 0;
    if (skipped_name(name) || !rj__decode_xjobid(name, &user, seq, &cached, &e)) return 1;
    std::string path = std::string(directory) + "/" + name;
    char id[RJ_XJOBID_BUF];
    rj__xjobid_to_jobid(name, id);
    if (scan->mode == kLoad) {
        // The id is noted before the cached test, so ids of uncached jobs are taken into account
        // although their files are not read.
        rj__note_jobid(id);
        if (!cached) return 1;
        rj_job *job = nullptr;
        if (!rj__read_bs(path.c_str(), &job, &e)) {
            // An error kept here does not stop the enumeration, but it makes scan_dir fail at the
            // end and free all the jobs loaded so far. RJ_ERR_NOT_IN_STORE only leaves this one
            // job out.
            if (e != RJ_ERR_NOT_IN_STORE) *err = e;
            return 1;
        }
        scan->loaded.push_back(job);
        return 1;
    }
    if (scan->mode == kEnumerate) {
        const rj_job_filter *f = scan->filter;
        // Gathered ahead of the filter tests, because the subjob and top-level steps need names
        // that do not match the filter themselves.
        if (f->sub_level > 1 || (f->flags & RJ_FILTER_TOP) != 0) scan->all_names.push_back(name);
        // Cached jobs are left to rj__lcl_enum_xjobs, which adds the ones in memory.
        if (cached) return 1;
        if (f->job_id[0] != 0 && std::strcmp(id, f->job_id) != 0) return 1;
        if ((f->flags & RJ_FILTER_USER) != 0) {
            const char *at = std::strchr(name, '@');
            if (!is_nil(f->user)) {
                if (at == nullptr || user_part(name, user) != scan->user_name) return 1;
            } else if (at != nullptr) {
                return 1;
            }
        }
        // The file is read only if the filter asks for something its name cannot answer, and only
        // after the cheaper name tests have passed. An unreadable file is left out without an
        // error.
        bool needs_file =
            f->from_time != 0 || f->to_time != 0 || !is_nil(f->host) || (f->flags & 0x1f) != 0;
        if (needs_file) {
            rj_job *job = nullptr;
            if (!rj__read_bs(path.c_str(), &job, &e)) return 1;
            bool match = job_test(job, f, scan->user_name);
            rj__free(&job);
            if (!match) return 1;
        }
        scan->result.push_back(name);
        return 1;
    }
    if (cached) return 1;
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0) return 1;
    int expiry = 0;
    // The expiry is the last change plus the given span, and a file normally goes once that lies
    // before now: 1000000000 plus 604800 seconds gives 1000604800, so it is marked from 1000604801
    // on. Results at either extreme are settled without looking at now: 2147310847 and above is
    // kept, and within 86400 of zero is marked.
    ti__adjust_time((int)st.st_mtime, TI_ADD, scan->unit, scan->amount, &expiry);
    bool marked;
    if (expiry >= 2147310847)
        marked = false;
    else if (expiry >= -86400 && expiry <= 86400)
        marked = true;
    else
        marked = expiry < scan->now;
    if (!marked) return 1;
    // The path is only collected here, so the directory is not changed while it is being read;
    // rj__prune unlinks the files afterwards.
    scan->result.push_back(path);
    if (scan->verbose) {
        char what[RJ_XJOBID_BUF + 16];
        std::snprintf(what, sizeof what, "removing job %s", id);
        struct tm tm {
        };
        time_t t = st.st_mtime;
        localtime_r(&t, &tm);
        tio__printf(0, "%-40s (last update was %02d/%02d.%02d:%02d)\n", what, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min);
    }
    return 1;
}

bool job_dir(std::string *dir, int create, int *err)
{
    char buf[CVCF_PATH_MAX];
    // Built through a leaf so the directory comes from the same rule as the
    // files' names.
    if (!cvcf__build_name(CVCF_NK_JOB, "0", buf, sizeof buf, create, err)) return false;
    *dir = buf;
    // Cuts the leaf and its slash, so a path such as "/x/jobs/0" becomes "/x/jobs".
    dir->resize(dir->rfind('/'));
    return true;
}

// On success the loaded jobs pass to the caller. On failure they are freed here, so the caller has
// nothing to release.
bool scan_dir(Scan *scan, int create, int *err)
{
    std::string dir;
    if (!job_dir(&dir, create, err)) return false;
    *err = 0;
    if (!fs__enumdir(dir.c_str(), visit, scan, err) || *err != 0) {
        for (rj_job *j : scan->loaded)
            rj__free(&j);
        scan->loaded.clear();
        return false;
    }
    return true;
}

// Puts names without a user first, then orders by user, then by the three sequence numbers as
// numbers, so 9 comes before 10. If either name does not decode, plain text order decides. Names
// that differ only in the cached mark compare equal.
int compare_xjobids(const std::string &a, const std::string &b)
{
    int ua = 0, ub = 0, sa[3], sb[3], ca = 0, cb = 0, e = 0;
    if (!rj__decode_xjobid(a.c_str(), &ua, sa, &ca, &e) ||
        !rj__decode_xjobid(b.c_str(), &ub, sb, &cb, &e))
        return a.compare(b);
    if ((ua == 0) != (ub == 0)) return ua == 0 ? -1 : 1;
    int c = user_part(a.c_str(), ua).compare(user_part(b.c_str(), ub));
    if (c != 0) return c;
    for (int i = 0; i < 3; i++)
        if (sa[i] != sb[i]) return sa[i] < sb[i] ? -1 : 1;
    return 0;
}

// The other fields mean something only when ok is set. Jobs of one family share user and seq[0],
// and a zero seq[1] marks the top-level job.
struct Parsed {
    std::string user;
    int seq[3];
    bool ok;
};

Parsed parse(const std::string &x)
{
    Parsed p{};
    int user = 0, cached = 0, e = 0;
    p.ok = rj__decode_xjobid(x.c_str(), &user, p.seq, &cached, &e) != 0;
    if (p.ok) p.user = user_part(x.c_str(), user);
    return p;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

int rj__load_cache(int *err)
{
    *err = 0;
    Scan scan{};
    scan.mode = kLoad;
    if (!scan_dir(&scan, CVCF_CREATE, err)) return 0;
    // Directory order is arbitrary, so sorting gives the inserts a fixed order by id.
    std::sort(scan.loaded.begin(), scan.loaded.end(), [](const rj_job *a, const rj_job *b) {
        return rj__compare_jobids(a->id, b->id) < 0;
    });
    for (rj_job *j : scan.loaded) {
        int e = 0;
        // A job that cannot be inserted is freed and skipped, and the load as a whole still
        // succeeds.
        if (!rj__insert(j, &e)) rj__free(&j);
    }
    return 1;
}

int rj__lcl_enum_xjobs(const rj_job_filter *filter, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    const rj_job_filter *f = filter;
    char user_name[QOB_TEXT_NAME_SIZE] = "";
    if ((f->flags & RJ_FILTER_USER) != 0 && !is_nil(f->user))
        qob__text_name(QOB_TYPE_USER, &f->user, user_name);
    Scan scan{};
    scan.mode = kEnumerate;
    scan.filter = f;
    scan.user_name = user_name;
    // The directory is scanned only for finished or superseded jobs, or when subjobs or top-level
    // jobs are wanted. Any other listing is answered from memory alone.
    if ((f->flags & (RJ_FILTER_FINISHED | RJ_FILTER_SUPERSEDED | RJ_FILTER_TOP)) != 0 ||
        f->sub_level > 1) {
        if (!scan_dir(&scan, CVCF_NO_CREATE, err)) return 0;
    }
    std::vector<std::string> result = std::move(scan.result);
    for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j)) {
        if (f->job_id[0] != 0 && (j->id == nullptr || std::strcmp(j->id, f->job_id) != 0)) continue;
        if (!job_test(j, f, user_name)) continue;
        char x[RJ_XJOBID_BUF];
        result.push_back(rj__make_xjobid(j, x));
    }
    if (f->sub_level > 1) {
        // Parsed before the loop adds anything, so only the original matches bring in subjobs. A
        // match with numbers 12, 0, 0 brings in 12, 3, 0 of the same user.
        std::vector<Parsed> before;
        for (const std::string &r : result)
            before.push_back(parse(r));
        for (const std::string &name : scan.all_names) {
            if (contains(result, name)) continue;
            Parsed n = parse(name);
            if (!n.ok) continue;
            for (const Parsed &b : before) {
                if (!b.ok || b.user != n.user || b.seq[0] != n.seq[0]) continue;
                if ((b.seq[1] == 0 && n.seq[1] != 0) || (b.seq[2] == 0 && n.seq[2] != 0)) {
                    result.push_back(name);
                    break;
                }
            }
        }
    } else if ((f->flags & RJ_FILTER_TOP) != 0) {
        std::vector<std::string> tops;
        // The top-level jobs in memory are listed beside the files' names.
        std::vector<std::string> names = scan.all_names;
        for (rj_job *j = rj__thread.first_child; j != nullptr; j = j->next_sib) {
            char x[RJ_XJOBID_BUF];
            names.push_back(rj__make_xjobid(j, x));
        }
        // Replaces each match by its top-level job, so 12, 3, 1 becomes 12, 0, 0 of the same user,
        // listed once however many subjobs matched. A match that is already top-level or does not
        // decode is kept, and a subjob whose top-level name is not found drops out.
        for (const std::string &r : result) {
            Parsed p = parse(r);
            if (!p.ok || p.seq[1] == 0) {
                if (!contains(tops, r)) tops.push_back(r);
                continue;
            }
            for (const std::string &name : names) {
                Parsed t = parse(name);
                if (t.ok && t.user == p.user && t.seq[0] == p.seq[0] && t.seq[1] == 0) {
                    if (!contains(tops, name)) tops.push_back(name);
                    break;
                }
            }
        }
        result = std::move(tops);
    }
    std::sort(result.begin(), result.end(),
              [](const std::string &a, const std::string &b) { return compare_xjobids(a, b) < 0; });
    for (const std::string &r : result) {
        if (!tx__add_to_text_list(list, r.c_str(), 0, err)) {
            tx__free_text_list(list);
            return 0;
        }
    }
    return 1;
}

int rj__prune(int amount, int unit, int verbose, int *err)
{
    *err = 0;
    Scan scan{};
    scan.mode = kPrune;
    scan.amount = amount;
    scan.unit = unit;
    scan.verbose = verbose;
    int usec = 0;
    // The time is taken once, so every file is judged against the same moment.
    ti__now_usec(&scan.now, &usec);
    if (!scan_dir(&scan, CVCF_NO_CREATE, err)) return 0;
    for (const std::string &path : scan.result)
        unlink(path.c_str());
    return 1;
}

// Looks in memory first, and at the file only if read is set. With *from_file at 0 the job is the
// one in the cache and must not be freed by the caller; at 1 it is a separate copy just read,
// which the caller has to release.
int rj__find_job_by_id(const char *id, int read, rj_job **job, int *from_file, int *err)
{
    *err = 0;
    *job = nullptr;
    *from_file = 0;
    int user = 0, seq[3];
    // Only an id that decodes names a file: nothing else reaches a path.
    if (id == nullptr || *id == 0 || !rj__decode_jobid(id, &user, seq, err)) {
        *err = RJ_ERR_NOT_JOBID;
        return 0;
    }
    const char *dot = std::strchr(id, '.');
    // The part before the first dot names the top-level job, so "u/12.3" gives "u/12". Only that
    // job's direct children are searched, not those of every job.
    std::string top(id, dot != nullptr ? (size_t)(dot - id) : std::strlen(id));
    for (rj_job *j = rj__thread.first_child; j != nullptr; j = j->next_sib) {
        if (j->id == nullptr) continue;
        if (std::strcmp(j->id, id) == 0) {
            *job = j;
            return 1;
        }
        if (dot != nullptr && top == j->id) {
            for (rj_job *c = j->first_child; c != nullptr; c = c->next_sib) {
                if (c->id != nullptr && std::strcmp(c->id, id) == 0) {
                    *job = c;
                    return 1;
                }
            }
        }
    }
    if (read) {
        std::string name = id;
        size_t slash = name.find('/');
        if (slash != std::string::npos) name[slash] = '@';
        name += "-nc";
        char path[CVCF_PATH_MAX];
        if (cvcf__build_name(CVCF_NK_JOB, name.c_str(), path, sizeof path, CVCF_NO_CREATE, err)) {
            // The scheduler may be rewriting the file; a few tries ride that out.
            for (int attempt = 0; attempt < 9; attempt++) {
                if (rj__read_bs(path, job, err)) {
                    *from_file = 1;
                    *err = 0;
                    return 1;
                }
            }
        }
    }
    *err = RJ_ERR_JOB_NOT_FOUND;
    // Whatever error the path or the read attempts left behind is replaced, so for a valid id the
    // caller sees only that the job was not found.
    return 0;
}
