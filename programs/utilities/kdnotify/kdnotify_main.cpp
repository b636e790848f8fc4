// kdnotify: carries a job operation from the service daemon to the
// scheduler, daemon flags to a daemon of this host, or a finished program's
// completion to the host that started it. Its command lines are the service
// daemon's (README.md). The service daemon never waits on a daemon it runs
// (that daemon may be waiting on it); this program waits in its place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/errors/portable_errors.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"

namespace
{

constexpr int kUsage = 1;
constexpr int kFailed = 2;

struct Word {
    const char *word;
    int op;
};
// The job operations, by the words the service daemon sends.
constexpr Word kWords[] = {{"release", RJ_MJ_FREE_RESV}, {"complete", RJ_MJ_FINISHED},
                           {"kill", RJ_MJ_KILLED},       {"dvxfail", RJ_MJ_MOUNT_FAILED},
                           {"retry", RJ_MJ_POSTPONE},    {"remove", RJ_MJ_REMOVE},
                           {"cancel", RJ_MJ_CANCEL},     {"setruuid", RJ_MJ_RESTART_CXT}};

struct Options {
    std::string job, word, host, component, uuid, device, restart;
    std::string error, state, action, extra, signal, retries, pid, value;
    std::string flags, target, qualifier;
    bool bin = false; // -x: the service daemon wrote the job's bin file
};

struct Flag {
    char letter;
    std::string Options::*value;
};
constexpr Flag kFlags[] = {
    {'j', &Options::job},     {'o', &Options::word},   {'e', &Options::error},
    {'s', &Options::state},   {'a', &Options::action}, {'O', &Options::extra},
    {'S', &Options::signal},  {'d', &Options::device}, {'r', &Options::retries},
    {'R', &Options::restart}, {'h', &Options::host},   {'c', &Options::component},
    {'p', &Options::pid},     {'v', &Options::value},  {'u', &Options::uuid},
    {'F', &Options::flags},   {'C', &Options::target}, {'Q', &Options::qualifier},
};

int usage()
{
    std::fputs("usage: kdnotify -j <job id> [-x] -o <operation> [-e <code> -s <state> -a "
               "<action>] [-O <n>] [-S <n>] [-d <uuid>] [-r <n>] [-R <uuid>]\n"
               "       kdnotify -h <host> -c <component> -p <pid> -e <status> -v <value> -u "
               "<uuid>\n"
               "       kdnotify -F <flags> -C <component> [-Q <qualifier>]\n",
               stderr);
    return kUsage;
}

int fail(const char *what, int err)
{
    std::fprintf(stderr, "kdnotify: %s: %s (0x%x)\n", what, er__get_error(err),
                 static_cast<unsigned>(err));
    return kFailed;
}

bool number(const std::string &text, int base, int *out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    if (*end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "-x") == 0) {
            o->bin = true;
            continue;
        }
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || i + 1 >= argc) return false;
        const Flag *flag = nullptr;
        for (const Flag &f : kFlags)
            if (f.letter == a[1]) flag = &f;
        if (flag == nullptr) return false;
        o->*(flag->value) = argv[++i];
    }
    return true;
}

bool register_identity(int *err)
{
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, err)) return false;
    bool ok = cvu__register_host_id(&id, err) != 0;
    // Whether a host named on the command line is this one is decided by
    // this machine's name.
    const char *me = nullptr;
    int e = 0;
    if (ok && nd__my_host_name(&me, &e))
        ok = cvu__register_host_data(nullptr, id.admin_ips, me, nullptr, err) != 0;
    cvu__free_host_id_contents(&id);
    return ok;
}

// The job as the service daemon ran it, from the bin file it wrote: the
// scheduler's copy takes its type data (a backup's expanded dataset with
// the run's results) and the lines the run added to its log before it
// hears the outcome. Without that, what the scheduler shows of a finished
// job is what it sent out.
// A job that cannot be handed over still has its outcome delivered. The
// connection that took the job is returned, open, for the outcome: the
// end notice is what a job's end is waited on for, and a second
// connection would put another handshake before it. Null when the
// hand-over failed: the outcome then goes over a connection of its own.
cvd_bhandle *hand_over_job(const std::string &id)
{
    rj_job *job = nullptr;
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!dvx__read_job_bin(id.c_str(), 1, &job, &err)) {
        fail("can't read the job bin file", err);
        return nullptr;
    }
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err) ||
        !rj__send_job(h, job, RJ_SEND_REPLACE, nullptr, &err)) {
        fail("can't hand the job's data to the scheduler", err);
        if (h != nullptr) cvd__disconnect_buffered(h, &err);
        h = nullptr;
    }
    rj__free(&job);
    return h;
}

int job_operation(const Options &o)
{
    int op = 0;
    for (const Word &w : kWords)
        if (o.word == w.word) op = w.op;
    if (op == 0 || o.job.empty()) return usage();
    int a = 0, b = 0, c = 0, d = 0, err = 0;
    uu_uuid uuid{};
    const void *p[4] = {nullptr, nullptr, nullptr, nullptr};
    switch (op) {
    case RJ_MJ_FINISHED:
    case RJ_MJ_MOUNT_FAILED: {
        int zid = 0;
        if (o.state.empty() || o.action.empty() || !rj__decode_job_state(o.state.c_str(), &a) ||
            !rj__decode_fail_action(o.action.c_str(), &b) || !number(o.error, 16, &zid))
            return usage();
        // The code travels in its portable form.
        sy__zid_to_sys(zid, &c);
        p[0] = &a, p[1] = &b, p[2] = &c;
        if (op == RJ_MJ_FINISHED && !o.extra.empty()) {
            if (!number(o.extra, 10, &d)) return usage();
            p[3] = &d;
        }
        if (op == RJ_MJ_MOUNT_FAILED) {
            if (!uu__from_string(&uuid, o.device.c_str(), &err)) return usage();
            p[3] = &uuid;
        }
        break;
    }
    case RJ_MJ_KILLED:
        if (!number(o.signal, 10, &a)) return usage();
        p[0] = &a;
        break;
    case RJ_MJ_POSTPONE:
        if (!number(o.retries, 10, &a) || !number(o.extra, 10, &b)) return usage();
        p[0] = &a, p[1] = &b;
        break;
    case RJ_MJ_RESTART_CXT:
        if (!uu__from_string(&uuid, o.restart.c_str(), &err)) return usage();
        p[0] = &uuid;
        break;
    default:
        break;
    }
    if (!register_identity(&err)) return fail("no host identity", err);
    cvd_bhandle *h = o.bin ? hand_over_job(o.job) : nullptr;
    const bool sent = rj__manage_job(h, o.job.c_str(), op, p[0], p[1], p[2], p[3], &err) != 0;
    if (h != nullptr) {
        int e = 0;
        cvd__disconnect_buffered(h, &e);
    }
    if (!sent) return fail(o.word.c_str(), err);
    return 0;
}

// A program started for another host ended: its service daemon hears of it.
int completion(const Options &o)
{
    int pid = 0, status = 0, value = 0, err = 0;
    if (o.host.empty() || !number(o.pid, 10, &pid) || !number(o.error, 16, &status) ||
        !number(o.value, 10, &value))
        return usage();
    if (!register_identity(&err)) return fail("no host identity", err);
    cvd_cdesc host{4, o.host.c_str(), nullptr};
    if (!cvd__notify_proc(&host, 10, pid, status, value, &err))
        return fail("can't notify the host", err);
    return 0;
}

// SET_FLAGS (hex flags) to a daemon of this host (with its qualifier), found
// as any client finds it: through the port records of this host's service
// daemon.
int daemon_flags(const Options &o)
{
    int flags = 0, component = 0, err = 0;
    if (!number(o.flags, 16, &flags) || flags == 0 || !number(o.target, 10, &component) ||
        component < 1 || component > 89)
        return usage();
    if (!register_identity(&err)) return fail("no host identity", err);
    // The service daemon it stands in for asks for SSL as the security
    // class says; when the class cannot be read the daemon's own answer
    // decides.
    void *security = nullptr;
    int ignored = 0;
    const bool ssl = cvcf__get_class(CVCF_CLASS_SECURITY, 0, &security, &ignored) &&
                     security != nullptr &&
                     static_cast<cvcf_security_record *>(security)->securecomms != 0;
    cvd__cache_ident_flags(ssl ? CVD_IDENT_SSL : 0);
    const char *qualifier = o.qualifier.empty() ? nullptr : o.qualifier.c_str();
    if (!cvd__set_server_flags(&cvd__local_cdesc, component, qualifier,
                               static_cast<uint32_t>(flags), &err))
        return fail("can't set the daemon's flags", err);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    // The scheduler looks for a Tervane backup's state file only on an
    // update from this component.
    int err = 0;
    pr__init();
    pr__register_component(CVU_COMPONENT_KDNOTIFY, &err);
    cvcf__init();
    cvu__init();
    cvd__init();
    rj__init();
    dvx__init();
    int status = !o.flags.empty() || !o.target.empty() ? daemon_flags(o)
                 : !o.job.empty() || !o.word.empty()   ? job_operation(o)
                                                       : completion(o);
    dvx__term();
    rj__term();
    cvd__term();
    cvu__term();
    cvcf__term();
    pr__term();
    return status;
}
