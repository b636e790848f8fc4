// lscheckpoint and rmcheckpoint: the restart contexts that restartable
// backups leave at the administrative server, for every host, chosen
// hosts or chosen jobs. Everything is gathered before anything is listed
// or removed, so a bad host or job id changes nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/restart_manager.h"
#include "core/objects/object_store.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_reports_internal.h"

namespace
{

// Codes that go__parse hands back for the options in the two tables below.
// cvt__parse_checkpoint_options switches on them, so a new option needs a code here, a table row
// and a case there.
enum : unsigned {
    OPT_HOST = 1,
    OPT_NOHEADER,
    OPT_LONG,
    OPT_SHORT,
    OPT_ALL,
    OPT_NQ,
};
// OR'ed onto a code to mark an option that takes a value; the parser's switch masks the item code
// with GO_CODE_MASK before comparing it.
constexpr unsigned kValue = GO_TAKES_VALUE;
// Longest host name accepted, in bytes: 128 passes, 129 is refused.
constexpr size_t kHostNameMax = 128;

const go__option kListOptions[] = {
    {'h', "host", 2, OPT_HOST | kValue},
    {'H', "noheader", 4, OPT_NOHEADER},
    {'l', "long", 2, OPT_LONG},
    {'s', "short", 2, OPT_SHORT},
    {0, nullptr, 0, 0},
};
const go__option kRemoveOptions[] = {
    {'a', "all", 2, OPT_ALL},
    {'h', "host", 2, OPT_HOST | kValue},
    {'-', "nq", 0, OPT_NQ},
    {0, nullptr, 0, 0},
};

// The options own their texts and go when the command returns, so there is
// no cvt__free_checkpoint_options.
struct Options {
    // Each use of an option adds one, but only zero or not zero is tested. If both short and long
    // are given, short wins, because print_context tests it first.
    int long_count = 0, short_count = 0, noheader = 0, all = 0;
    // Confirmation state for rmcheckpoint. It lives here and not in the loop because cvt__confirm
    // gets its address, so one state serves the whole run.
    unsigned char no_query = CVT_CONFIRM_ASK;
    // Both lists keep the order given. Hosts are free of duplicates, while job ids may repeat,
    // which does no harm as they are only used for membership tests.
    std::vector<std::string> hosts, job_ids;
};

// Splits one --host value at commas, blanks and tabs and appends the names to o.hosts, so repeated
// options add up. "a,b a" gives a and b. False after the message if a name is too long; the names
// before it are then already in the list, but the command ends.
bool add_hosts(Options &o, const char *v)
{
    std::string text(v);
    // With commas turned into blanks one scan handles all separators, and empty fields as in
    // "a,,b" vanish.
    for (char &c : text)
        if (c == ',') c = ' ';
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        // Nothing is left between at and end when the text ended in separators, or was empty of
        // names.
        if (end > at) {
            const std::string name = text.substr(at, end - at);
            if (name.size() > kHostNameMax) {
                cvt__error(0, "Error: hostname \"%s\" exceeds maximum length of %d characters.\n",
                           name.c_str(), static_cast<int>(kHostNameMax));
                return false;
            }
            if (std::find(o.hosts.begin(), o.hosts.end(), name) == o.hosts.end())
                o.hosts.push_back(name);
        }
        at = end;
    }
    return true;
}

// Shared by both commands; the table decides which options can occur. Also false when the user
// interrupts, without a message of its own, so callers simply return 1.
bool cvt__parse_checkpoint_options(int argc, char **argv, const go__option *table, Options &o)
{
    go__result *r = nullptr;
    // Leaves out argv[0], the command name; with argc 0 there is nothing to skip, and the count
    // stays at 0 instead of becoming negative.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return false;
    bool ok = true;
    go__item it{};
    while (ok && !kd::cvt::interrupted && go__next(r, &it)) {
        // Names are told apart before the mask is applied, since GO_NAME is compared with the
        // whole code. A plain name is a job id.
        if (it.code == GO_NAME) {
            o.job_ids.emplace_back(it.text);
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case OPT_HOST:
            // A missing value counts as an empty text, which adds no host.
            ok = add_hosts(o, it.text != nullptr ? it.text : "");
            break;
        case OPT_NOHEADER:
            ++o.noheader;
            break;
        case OPT_LONG:
            ++o.long_count;
            break;
        case OPT_SHORT:
            ++o.short_count;
            break;
        case OPT_ALL:
            ++o.all;
            break;
        case OPT_NQ:
            o.no_query = CVT_CONFIRM_ALL;
            break;
        default:
            cvt__error(0, "Internal error: missing job case %X\n", it.code);
            ok = false;
        }
    }
    // Reached after a bad option or an interruption as well, so the parse result is released on
    // each way out of the loop.
    go__free(&r);
    return ok && !kd::cvt::interrupted;
}

// The contexts to act on, in gathering order; false after the message.
bool gather(const Options &o, std::vector<rre_context> &out)
{
    std::vector<uu_uuid> uuids;
    int err = 0;
    // Adds the ids not seen yet, in list order; a null list counts as empty. Two host names may
    // resolve to the same host, and without this check its contexts would be listed, or deleted,
    // twice.
    auto take = [&uuids](const uu_list *l) {
        for (int i = 0; l != nullptr && i < l->count; ++i)
            if (std::none_of(uuids.begin(), uuids.end(),
                             [&](const uu_uuid &u) { return uu__compare(&u, &l->uuids[i]) == 0; }))
                uuids.push_back(l->uuids[i]);
    };
    if (o.hosts.empty()) {
        // No field is filled in, so the search is not narrowed to a client.
        rre_context all{};
        uu_list *l = nullptr;
        if (!rre__find_context(&all, &l, &err)) {
            cvt__error(err, "Error: can't enumerate checkpoints\n");
            return false;
        }
        take(l);
        uu__free_uuid_list(&l);
    } else {
        // Hosts are resolved before the first search. A bad name doesn't stop the loop, so one run
        // reports each name that can't be resolved, and only then gives up.
        std::vector<uu_uuid> hosts;
        bool unresolved = false;
        for (const std::string &name : o.hosts) {
            qob_object *h = nullptr;
            if (!qob__fetch_by_name(QOB_TYPE_HOST, name.c_str(), &h, &err)) {
                cvt__error(err, "Error: can't resolve host %s\n", name.c_str());
                unresolved = true;
                continue;
            }
            hosts.push_back(h->uuid);
            qob__free(h);
        }
        if (unresolved) return false;
        // hosts[i] belongs to o.hosts[i], which the message relies on. That holds only because an
        // unresolved name, which would shift the positions, has already ended the function.
        for (size_t i = 0; i < hosts.size(); ++i) {
            rre_context one{};
            one.client = hosts[i];
            uu_list *l = nullptr;
            if (!rre__find_context(&one, &l, &err)) {
                cvt__error(err, "Error: can't enumerate checkpoints for %s\n", o.hosts[i].c_str());
                return false;
            }
            take(l);
            uu__free_uuid_list(&l);
        }
    }
    std::vector<rre_context> gathered;
    for (const uu_uuid &u : uuids) {
        rre_context c{};
        c.uuid = u;
        // A context that can't be read is left out without a message. If a requested job has no
        // other context, the check below reports that job as missing.
        if (rre__get_context(&c, &err)) {
            // The job id is used as a C string from here on, by strcmp and %s, so it is terminated
            // even if it fills its array.
            c.job_id[sizeof c.job_id - 1] = '\0';
            gathered.push_back(c);
        }
    }
    // Job ids are checked against the contexts of the chosen hosts only: a job with a checkpoint
    // on another host counts as missing. One missing id fails the whole command, and out is still
    // untouched at that point.
    bool missing = false;
    for (const std::string &id : o.job_ids)
        if (std::none_of(gathered.begin(), gathered.end(),
                         [&](const rre_context &c) { return id == c.job_id; })) {
            cvt__error(0, "Error: job %s doesn't exist or has no checkpoint data.\n", id.c_str());
            missing = true;
        }
    if (missing) return false;
    // One job id can match several contexts, and each of them is taken.
    for (const rre_context &c : gathered)
        if (o.job_ids.empty() ||
            std::find(o.job_ids.begin(), o.job_ids.end(), std::string(c.job_id)) != o.job_ids.end())
            out.push_back(c);
    return true;
}

// A context id as text: its bytes up to its length, control characters
// escaped.
std::string handle_text(const unsigned char *bytes, int32_t length)
{
    // The length comes with the record, so it is bounded both ways before use: zero or less gives
    // an empty text, and more than RRE_HANDLE_MAX is cut to that. A zero byte ends the text
    // earlier; length 10 with a zero at offset 4 gives 4 characters.
    if (length <= 0) return std::string();
    const size_t n = std::min<size_t>(static_cast<size_t>(length), RRE_HANDLE_MAX);
    std::string raw(reinterpret_cast<const char *>(bytes),
                    strnlen(reinterpret_cast<const char *>(bytes), n));
    const char *e = cvt__escape_name(raw.c_str());
    return e != nullptr ? e : "";
}

std::string host_name(const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(QOB_TYPE_HOST, &u, buf);
}

std::string created_text(int32_t t)
{
    // Zero stands for no creation time and leaves the table column blank.
    if (t == 0) return std::string();
    char buf[48];
    return cvt__time_text(t, buf, "");
}

// Prints one context in the short, long or table form. header says whether the heading is already
// out; the caller keeps it between calls, so the heading appears once, before the first table row,
// and not at all for an empty list.
void print_context(const Options &o, const rre_context &c, bool &header)
{
    const std::string current = handle_text(c.current_handle, c.current_length);
    const std::string pending = handle_text(c.pending_handle, c.pending_length);
    if (o.short_count) {
        cvt__print("%s\n", c.job_id);
        return;
    }
    if (o.long_count) {
        static const char *const kOps[] = {"unknown", "backup", "restore"};
        cvt__print("Job ID:             %s\n", c.job_id);
        cvt__print("    Host:               %s\n", host_name(c.client).c_str());
        // The range test must stay in step with the three entries of kOps, as type is used
        // directly as the index.
        cvt__print("    Operation:          %s\n",
                   c.type >= 0 && c.type <= 2 ? kOps[c.type] : "[value out of range]");
        if (c.current_created != 0)
            cvt__print("    Checkpoint created: %s\n", created_text(c.current_created).c_str());
        cvt__print("    Restartable:        %s\n", c.restartable ? "yes" : "no");
        if (!current.empty()) cvt__print("    Current context ID: %s\n", current.c_str());
        if (!pending.empty()) cvt__print("    Pending context ID: %s\n", pending.c_str());
        return;
    }
    if (!header) {
        header = true;
        cvt__print("Job ID           Client         Created          Restartable?\n");
        cvt__print("---------------- -------------- ---------------- ------------\n");
    }
    std::string ids;
    // Context ids are shown in the table only for a restartable context with a current id. Current
    // "a" alone gives " (ID a)"; with pending "b" it becomes " (IDs a, b)".
    if (c.restartable && !current.empty()) {
        ids = std::string(" (ID") + (pending.empty() ? "" : "s") + " " + current;
        if (!pending.empty()) ids += ", " + pending;
        ids += ")";
    }
    cvt__print("%-16s %-14s %-16s %s%s\n", c.job_id, host_name(c.client).c_str(),
               created_text(c.current_created).c_str(), c.restartable ? "yes" : "no", ids.c_str());
}

} // namespace

extern "C" {

int cvt__lscheckpoint(int argc, char **argv)
{
    Options o;
    if (!cvt__parse_checkpoint_options(argc, argv, kListOptions, o)) return 1;
    std::vector<rre_context> contexts;
    if (!gather(o, contexts)) return 1;
    // Byte order, not numeric: "x/10" comes before "x/2". Being stable, the sort leaves contexts
    // of the same job in gathering order.
    std::stable_sort(contexts.begin(), contexts.end(),
                     [](const rre_context &a, const rre_context &b) {
                         return std::strcmp(a.job_id, b.job_id) < 0;
                     });
    // Starting with the heading marked as printed is how --noheader suppresses it.
    bool header = o.noheader > 0;
    for (const rre_context &c : contexts) {
        if (kd::cvt::interrupted) break;
        print_context(o, c, header);
    }
    return 0;
}

int cvt__rmcheckpoint(int argc, char **argv)
{
    Options o;
    if (!cvt__parse_checkpoint_options(argc, argv, kRemoveOptions, o)) return 1;
    // A bare rmcheckpoint must not fall through to gather, where empty lists mean every host and
    // job. --all only lifts this check: hosts or job ids given with it still narrow the selection.
    if (!o.all && o.job_ids.empty() && o.hosts.empty()) {
        cvt__error(0, "Error: no checkpoints were selected.\n");
        return 1;
    }
    std::vector<rre_context> contexts;
    if (!gather(o, contexts)) return 1;
    bool failed = false;
    for (const rre_context &c : contexts) {
        if (kd::cvt::interrupted) break;
        // A refusal skips this context and is not a failure.
        if (!cvt__confirm(CVT_DEFAULT_NO, &o.no_query, "remove", "checkpoint", "checkpoints",
                          c.job_id))
            continue;
        int err = 0;
        // A failed deletion is reported and remembered, and the remaining contexts are still
        // tried; the command then returns 1.
        if (!rre__delete_context(&c.uuid, &err)) {
            cvt__error(err, "Error: can't delete checkpoint for job %s\n", c.job_id);
            failed = true;
        }
    }
    // Reached with an empty list only when no job id was given, because gather itself fails on an
    // id without a context.
    if (contexts.empty() && !failed) {
        cvt__error(0, "Error: no checkpoints matched the selection criteria.\n");
        return 1;
    }
    return failed ? 1 : 0;
}

} // extern "C"
