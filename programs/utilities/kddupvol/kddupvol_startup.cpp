// kddupvol's start-up, device resolution and main sequence.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "core/jobs/job_program.h"
#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/tools/tools_reservations.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace kd::dupvol
{
// The signal that arrived (0: none); the copy loop and the phases look.
volatile std::sig_atomic_t pending_signal = 0;
// Whether the line of the stop it asked for is printed already.
bool stop_reported = false;
} // namespace kd::dupvol

namespace
{

using kd::dupvol::pending_signal;
using kd::dupvol::stop_reported;

// The code kdtar's missing status file stands for.
constexpr int kStatusFileMissing = 0x20009c1d;

// Called once by dupvol__main, after the start delay and before the options are parsed, so the
// modules are set up before dupvol__parse and start() use them.
void init_modules()
{
    er__init();
    go__init();
    tx__init();
    uu__init();
    ti__init();
    cvu__init();
    cvcf__init();
    qbio__init();
    wst__init();
    qob__init();
    qtl__init();
    qnp__init();
    qho__init();
    qde__init();
    qdb__init();
    qdv__init();
    qlm__init();
    qmm__init();
    rj__init();
    dvx__init();
    qmf__init();
    qse__init();
}

// Only stores the number, as little else may be done inside a signal handler; printing and ending
// are left to check_signal and dupvol__final_status. A later signal replaces an earlier one.
void on_signal(int sig)
{
    pending_signal = sig;
}

void install_signals()
{
    // The flags stay zero, so SA_RESTART is not set and a blocking call that a stop interrupts can
    // return with EINTR instead of going on waiting.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// The signals that start_delay and dupvol__final_status block. It has to name the same signals as
// install_signals, or a stop could slip past the blocking.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The start delay, cut short by a stop. The stops are blocked but while
// the wait itself lets them in, so one that comes between the look at the
// flag and the wait still ends the wait.
void start_delay(unsigned seconds)
{
    const sigset_t stops = stop_signals();
    sigset_t open;
    // The former mask is saved in open; it serves both as the mask during the wait and as the one
    // put back at the end.
    sigprocmask(SIG_BLOCK, &stops, &open);
    struct timespec until {};
    // The end is fixed once on the monotonic clock, so neither an early wake-up nor a change of
    // the system time alters the total delay.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += time_t(seconds);
    while (pending_signal == 0) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left {
            until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec
        };
        // Borrows a second when the nanoseconds come out negative: from 8 s 900000000 ns until 10
        // s 200000000 ns the difference is 2 s and -700000000 ns, which becomes 1 s and 300000000
        // ns.
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        // Negative seconds after the borrow mean that the end has passed.
        if (left.tv_sec < 0) break;
        // With no descriptors this is a plain sleep. ppoll puts the open mask in place and starts
        // waiting as one step, which a separate unblock and sleep could not do. Any return leads
        // back to the loop, which looks at the flag and the time left again.
        ppoll(nullptr, 0, &left, &open);
    }
    // A stop still held back is delivered now and sets the flag, which dupvol__main looks at
    // through check_signal.
    sigprocmask(SIG_SETMASK, &open, nullptr);
}

// Connects the output to the job's transcript. On failure the error is also written to
// kddupvol.log, and the run ends with DUPVOL_BGIO.
void setup_bgio(dupvol_run *run)
{
    int err = 0;
    if (qbio__setup_background_io(nullptr, QBIO_RESUME | QBIO_TIMESTAMP, CVCF_NK_TRANSCRIPT,
                                  run->job_id, nullptr, &err))
        return;
    cverror("can't setup background I/O - %s\n", er__get_error(err));
    // Must come before the job id is freed, since the log entry names the job.
    dvx__log_bgio_failure("kddupvol.log", "Error:", run->job_id, err);
    std::free(run->job_id);
    // Set to null so that dupvol__exit finds no job id pointing at freed memory.
    run->job_id = nullptr;
    dupvol__exit(DUPVOL_BGIO);
}

// Device uuids and cookies, the family and the flags of the job.
void take_job(dupvol_run *run)
{
    rj_job *job = run->job;
    // Another type of job, or one without data, leaves run as the command line set it.
    if (job->job_type != RJ_TYPE_DUPLICATION || job->type_data == nullptr) return;
    const auto *dp = static_cast<const rj_dp_data *>(job->type_data);
    run->in.uuid = dp->inp_dev;
    run->out.uuid = dp->out_dev;
    run->original_oid = dp->volume_oid;
    run->on_demand = (dp->flags & DUPVOL_JOB_ON_DEMAND) != 0;
    run->migrate = (dp->flags & DUPVOL_JOB_MIGRATE) != 0;
    // The field may be full with no terminator, hence strnlen. A family in the job replaces the
    // one from the command line; an empty or overlong one leaves that in place.
    size_t n = strnlen(dp->family, sizeof dp->family);
    if (n > 0 && n <= DUPVOL_FAMILY_MAX) {
        std::memcpy(run->family, dp->family, n);
        run->family[n] = '\0';
    }
    // Picks up the cookies of reservations the job already holds for the two devices; reserve()
    // later passes them on. The kind is in the low byte, so the higher bits are masked off first.
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next) {
        if ((r->kind & 0xFF) != QSD_RES_DEVICE) continue;
        // Without this test a nil reservation id would match a device whose uuid is still nil.
        if (uu__compare(&r->id, &uu__nil) == 0) continue;
        if (uu__compare(&r->id, &run->in.uuid) == 0) run->in.cookie = uint32_t(r->cookie);
        if (uu__compare(&r->id, &run->out.uuid) == 0) run->out.cookie = uint32_t(r->cookie);
    }
}

bool known(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) != 0;
}

// Fills in the device's name, path, uuid and ref from its name, or from its uuid if it has no
// name. A device that can't be resolved ends the run through dupvol__fatal.
void resolve(dupvol_run *run, dupvol_device *dev, const char *which)
{
    int err = 0;
    // A copy of its own, so it is still valid for the path below after dev->name is freed.
    std::string name = dev->name != nullptr ? dev->name : "";
    if (name.empty()) {
        // A device of the job: its name by its uuid.
        qob_object *o = nullptr;
        // A failed fetch leaves the name empty, which the test before the resolver call catches.
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &dev->uuid, &o, &err)) {
            name = o->name != nullptr ? o->name : "";
            qob__free(o);
        }
    }
    int flags = QNP_RESOLVE_PREFER_THIS_HOST;
    // When NDMP is forced, the resolver is also asked to put the host before the device name.
    if (run->force_ndmp) flags |= QNP_RESOLVE_PREFIX_HOST;
    char resolved[QDE_RESOLVED_NAME_SIZE + 128] = "";
    if (name.empty() || !qnp__resolve_device(flags, name.c_str(), &dev->ref, resolved, &err) ||
        dev->ref.device == nullptr)
        dupvol__fatal(DUPVOL_RESOLVE, "could not resolve %s device\n", which);
    std::free(dev->name);
    dev->name = strdup(dev->ref.device->header.name);
    std::free(dev->path);
    // If the resolver succeeds but returns no text, the name it was given serves as the path.
    dev->path = strdup(resolved[0] != '\0' ? resolved : name.c_str());
    dev->uuid = dev->ref.device->header.uuid;
}

// What a step that printed its own lines failed of: an error code, or
// (negative) the status kdtar ended with.
const char *failure_text(const dupvol_run *run)
{
    const char *text = nullptr;
    // Kdtar statuses are stored negated, so a last_err of -3 looks up the text of status 3. A
    // status without a text, and a last_err of 0, both end up with the text of kStatusFileMissing.
    if (run->last_err < 0 && cvu__qtar_error_text(-run->last_err, &text) && text != nullptr)
        return text;
    return er__get_error(run->last_err > 0 ? run->last_err : kStatusFileMissing);
}

// The status a stop asked for by signal sig ends the run with, its line
// printed once.
int stop_status(int sig)
{
    // check_signal and dupvol__final_status can both get here in one run. The flag keeps the line
    // from being printed twice, while the status is returned each time.
    const bool print = !stop_reported;
    stop_reported = true;
    if (sig == SIGTERM) {
        if (print) cvprintf("[%d] %s\n", int(getpid()), "killed");
        return DUPVOL_KILLED;
    }
    if (sig == SIGINT) {
        if (print) cverror("operation aborted by user interrupt\n");
        return DUPVOL_INTERRUPTED;
    }
    if (print) cverror("signal not handled\n");
    return DUPVOL_SIGNAL;
}

// Called between steps, so a stop takes effect where the run can end in an orderly way. With no
// signal recorded it does nothing.
void check_signal()
{
    if (int sig = pending_signal) dupvol__exit(stop_status(sig));
}

// Offers the cookie taken from the job, or 0 if there was none, and stores the one that comes
// back. The reserved flag is set only after success, so release() knows whether there is anything
// to give back.
void reserve(dupvol_device *dev, const char *which)
{
    int err = 0;
    uint32_t cookie = dev->cookie;
    if (!qtl__reserve(QSD_RES_DEVICE, &dev->uuid, &cookie, nullptr, &err))
        dupvol__fatal(DUPVOL_OPEN, "could not get reservation for %s device %s - %s\n", which,
                      dev->name, er__get_error(err));
    dev->cookie = cookie;
    dev->reserved = 1;
}

// A failure is only reported. The flag is cleared either way, so a second call does nothing.
void release(dupvol_device *dev)
{
    int err = 0;
    if (dev->reserved && !qsd__release(QSD_RES_DEVICE, &dev->uuid, &err))
        cverror("can not release reservation for %s - %s \n", dev->name, er__get_error(err));
    dev->reserved = 0;
}

void open_or_die(dupvol_run *run, dupvol_device *dev, int mode)
{
    int err = 0;
    if (!dupvol__open_device(run, dev, mode, &err))
        dupvol__fatal(DUPVOL_OPEN, "error opening %s - %s\n", dev->name, er__get_error(err));
}

void statistics(const dupvol_run *run)
{
    char text[256];
    dupvol__format_amount(run->bytes, run->files, run->end_time - run->start_time, text,
                          sizeof text);
    // Printed through "%s" so that a percent sign in the text is not taken for a format.
    cvprintf("%s", text);
    if (run->debug)
        cvprintf("Processed %d label%s, encountered %d filemark%s\n", run->labels,
                 run->labels == 1 ? "" : "s", run->filemarks, run->filemarks == 1 ? "" : "s");
}

// Brings the run from parsed options to a complete request: registers with kdserviced, reads the
// policies, connects the output, reads the job and checks that devices and family are known. A
// failure in any of these ends the run.
void start(dupvol_run *run)
{
    int err = 0;
    if (!qtl__init_objects(4096, &err)) {
        cverror("can't initialize objects - %s\n", er__get_error(err));
        dupvol__exit(DUPVOL_SYSTEM);
    }
    qsd_register_info info{};
    if (!qsd__register(&info, &err))
        dupvol__fatal(DUPVOL_NO_SERVICED, "can't contact local kdserviced - %s\n",
                      er__get_error(err));
    if (run->debug)
        cvprintf("    KDDUP: kdsd=%d, is_job=%d, is_priv=%d, os=%d\n", info.kdsd, info.is_job,
                 info.is_priv, info.os);
    // Only a process that kdserviced reports as its own may go on; one started by hand stops here,
    // before any device is touched.
    if (!info.kdsd) dupvol__fatal(DUPVOL_USAGE, "can not run \"kddupvol\" from command line\n");
    run->started_by_serviced = 1;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can not cache testing policy - %s\n", er__get_error(err));
    if (static_cast<cvcf_testing_record *>(record)->skip_dup_capacity_check)
        run->skip_capacity_check = 1;
    if (run->job_id != nullptr) {
        // Set up before the job is read, so that a failure to read it already reaches the job's
        // transcript.
        setup_bgio(run);
        // The id "0" has output of its own but no job to read. Dropping the id leaves run->job
        // null, so take_job is skipped and the names and family must come from the command line.
        if (std::strcmp(run->job_id, "0") == 0) {
            std::free(run->job_id);
            run->job_id = nullptr;
        } else if (!dvx__read_job_bin(run->job_id, 0, &run->job, &err)) {
            dupvol__fatal(DUPVOL_SYSTEM, "can't read job %s temp b/s file - %s\n", run->job_id,
                          er__get_error(err));
        }
    }
    if (!cvcf__get_class(CVCF_CLASS_DEVICES, 0, &record, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can not cache device policy - %s\n", er__get_error(err));
    run->check_serial = static_cast<cvcf_devices_record *>(record)->check_serial_numbers != 0;
    // Comes after the options are parsed, so a family or a device uuid in the job overrides what
    // run held before.
    if (run->job != nullptr) take_job(run);
    const bool names = run->in.name != nullptr && run->out.name != nullptr;
    const bool uuids = known(run->in.uuid) && known(run->out.uuid);
    // Both devices must be given in the same way: one name together with the uuid of the other is
    // not enough. The family is needed in either case.
    if (!(names || uuids) || run->family[0] == '\0') {
        dupvol__usage();
        dupvol__exit(DUPVOL_USAGE);
    }
}

// Runs the job in order: resolve the devices, check the media, build the label, reserve and open,
// copy, then update the records. It ends through dupvol__exit or dupvol__fatal, so whatever has to
// happen at the end belongs there and not after the call.
void duplicate(dupvol_run *run)
{
    // With -s the search for a common NDMP host is skipped. Otherwise a search that finds none
    // falls back to resolving each device separately, and then only -n turns the NDMP copy on.
    if (run->force_local || !dupvol__resolve_ndmp_devices(run)) {
        resolve(run, &run->in, "input");
        resolve(run, &run->out, "output");
        if (run->force_ndmp) run->ndmp = 1;
    }
    cvprintf("Using input device - %s\n", run->in.name);
    cvprintf("Using output device - %s\n", run->out.name);
    check_signal();
    // The media check and the label come before either device is reserved here, so a failure in
    // them ends the run before the copy devices are opened.
    if (!dupvol__verify_media(run)) dupvol__exit(DUPVOL_DEVICE);
    if (!dupvol__make_label(run, nullptr)) {
        cverror("error setting up volume label for duplicate - %s\n", failure_text(run));
        dupvol__exit(DUPVOL_LABEL_SETUP);
    }
    check_signal();
    reserve(&run->in, "input");
    open_or_die(run, &run->in, DUPVOL_OPEN_READ);
    if (run->started_by_serviced) {
        cvd__op_group();
        int err = 0;
        // A failure to set the rights is reported and the run goes on.
        if (!qtl__set_rights(0x7FDFF, 4, &err))
            cverror("can't set priv user rights - %s\n", er__get_error(err));
        else if (run->debug)
            cvprintf("    KDDUP: rights established for privileged user\n");
    }
    reserve(&run->out, "output");
    open_or_die(run, &run->out, DUPVOL_OPEN_WRITE);
    if (run->ndmp) {
        int err = 0;
        // Asked for before dupvol__setup_ndmp, and the run ends if it is refused.
        if (!qnp__dev_retain_connection(1, &err)) {
            cverror("can't read host data for administrative server - %s\n", er__get_error(err));
            dupvol__exit(DUPVOL_SYSTEM);
        }
        dupvol__setup_ndmp(run);
        cvprintf("Using NDMP-based duplication%s\n",
                 run->force_ndmp ? " (forced via -n option)" : "");
    }
    // Cleared just before the copy so that the statistics cover the copy alone, whatever earlier
    // steps may have counted.
    run->labels = run->files = run->filemarks = 0;
    run->bytes = 0;
    cvprintf("Starting duplication \n");
    // The two times enclose only the copy, so the time taken to resolve, reserve and open doesn't
    // lower the rate shown.
    run->start_time = std::time(nullptr);
    if (run->ndmp)
        dupvol__copy_ndmp(run);
    else
        dupvol__copy_local(run);
    run->end_time = std::time(nullptr);
    statistics(run);
    cvprintf("Duplication completed\n");
    // The input is given back as soon as it is closed. The output's reservation is held until the
    // records are updated.
    dupvol__close_device(&run->in);
    release(&run->in);
    dupvol__close_device(&run->out);
    // The duplicate is recorded before the original is changed: if this fails, the run ends with
    // the original neither updated nor unlabelled.
    if (!dupvol__update_duplicate(run))
        dupvol__fatal(DUPVOL_SYSTEM, "failed to update duplicate detail\n");
    if (!run->migrate) {
        if (!dupvol__update_original(run))
            dupvol__fatal(DUPVOL_SYSTEM, "failed to update original volume\n");
    } else if (!dupvol__unlabel(run, &run->in)) {
        // The duplicate is already recorded by now, so a failed unlabel is only reported and the
        // run still ends with DUPVOL_OK.
        cverror("can not unlabel original volume - %s\n", failure_text(run));
    }
    release(&run->out);
    dupvol__exit(DUPVOL_OK);
}

} // namespace

// Sets up signals, delay, modules and options in that order, then hands over to start() and
// duplicate(). The run object is shared: dupvol__run gives out the same one that is filled here.
extern "C" int dupvol__main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    if (argc > 0) pr__register_arg0(argv[0], &err);
    pr__register_component(DUPVOL_COMPONENT, &err);
    // The handlers come first: a stop asked for during the delay ends the
    // run with its status, not by the signal's default action.
    install_signals();
    if (unsigned s = dupvol__start_delay(std::getenv("KDDUPSTARTDELAY"))) start_delay(s);
    init_modules();
    dupvol_run *run = dupvol__run();
    *run = dupvol_run{};
    // Value initialisation leaves the handles at 0, so -1 is set to mark them as not open.
    run->in.handle = run->out.handle = -1;
    run->pid = int(getpid());
    // A stop taken during the delay or the module set-up is acted on only here, once the run
    // object holds defined values for dupvol__exit.
    check_signal();
    int status = dupvol__parse(argc, argv, run);
    if (status >= 0) {
        // Nothing to undo yet: only a stop taken meanwhile changes the end.
        status = dupvol__final_status(status);
        std::fflush(nullptr);
        std::exit(status);
    }
    if (run->memory) mm__enable_tracking();
    start(run);
    duplicate(run);
    return 0;
}

// Gives the copy code in other sources the same check that duplicate() makes between its steps.
extern "C" void dupvol__check_signal(void)
{
    check_signal();
}

// Gives the status to end with: a recorded stop outranks the one passed in, so DUPVOL_OK with
// SIGTERM recorded becomes DUPVOL_KILLED.
extern "C" int dupvol__final_status(int status)
{
    const sigset_t stops = stop_signals();
    // The stops are blocked before the flag is read and stay blocked, so one that comes later can
    // no longer change the chosen status. Call this only when the process is about to end.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (int sig = pending_signal) return stop_status(sig);
    return status;
}
