// kdexec's start-up: objects, device, policies, background I/O, the job
// and the attachment, then the action.
#include "programs/utilities/kdexec/kdexec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_program.h"
#include "core/jobs/restart_manager.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/messaging/background_io.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace
{

// Brings kdexec from its raw arguments to the chosen action and back to an exit status. exec__main
// registers the program, sets up the modules, parses into a single exec_run and passes that to
// start_and_run, which fetches the device, reads the policies, opens the job's transcript and bin
// file, picks an attachment and then dispatches. The helpers return 0 to go on, and another value
// becomes the exit status. Cleanup sits in exec__main, so the steps in between can return early.
constexpr int kComponent = 75;

// Must run before exec__parse, which uses the option parser set up here. pr__init is not in the
// list because exec__main needs it earlier, for registering the program.
void init_modules()
{
    er__init();
    go__init();
    tx__init();
    uu__init();
    cvu__init();
    cvcf__init();
    qbio__init();
    qho__init();
    qde__init();
    qtl__init();
    rj__init();
    dvx__init();
    rre__init();
    qnp__init();
    qdv__init();
    qlm__init();
}

int fetch_device(exec_run *run)
{
    int err = 0;
    uu_uuid id{};
    qob_object *object = nullptr;
    // Text that parses as a UUID is looked up only by UUID; if that fetch fails, the name is not
    // tried. Otherwise the name lookup is used and its error is the one reported.
    int ok = uu__from_string(&id, run->device_text, &err)
                 ? qob__fetch_by_uuid(QOB_TYPE_DEVICE, &id, &object, &err)
                 : qob__fetch_by_name(QOB_TYPE_DEVICE, run->device_text, &object, &err);
    if (!ok) {
        cverror("can't fetch device %s info - %s\n", run->device_text, er__get_error(err));
        return EXEC_STATUS_NO_DEVICE;
    }
    run->device = reinterpret_cast<qde_device *>(object);
    return 0;
}

// All three classes must be readable or start-up stops, though only the testing record is used
// here. record is reused for each fetch, so it holds the testing data only after the last one.
int read_policies(int *bgio_flags)
{
    int err = 0;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, &err)) {
        cverror("can't get media d&p data - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cverror("can't get storage encryption d&p data - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    if (!cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err)) {
        cverror("can't get test d&p data - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    // Bit 2 of mount_flags adds QBIO_TIMESTAMP_MS: a value of 3 has it, a value of 5 does not.
    auto *testing = static_cast<cvcf_testing_record *>(record);
    *bgio_flags = (testing->mount_flags & 2) ? (QBIO_RESUME | QBIO_TIMESTAMP | QBIO_TIMESTAMP_MS)
                                             : (QBIO_RESUME | QBIO_TIMESTAMP);
    return 0;
}

int setup_bgio(const exec_run *run, int flags)
{
    int err = 0;
    if (qbio__setup_background_io(nullptr, flags, CVCF_NK_TRANSCRIPT, run->job_id, nullptr, &err))
        return 0;
    cverror("can't setup background I/O - %s\n", er__get_error(err));
    dvx__log_bgio_failure("dvexec.log", "dvexec error:", run->job_id, err);
    return EXEC_STATUS_BGIO;
}

void transcript_header(const exec_run *run)
{
    dvx__transcript_header(run->job_id);
}

// The job's device resources name the host to reach the device through;
// the first that matches this device decides.
void choose_attachment(exec_run *run)
{
    for (rj_rsrc *r = run->job->resources; r != nullptr; r = r->next) {
        if (r->type != RJ_RSRC_DEVICE) continue;
        bool this_device = uu__compare(&r->first, &run->device->header.uuid) == 0;
        bool any_device = uu__compare(&r->first, &uu__nil) == 0;
        // The resource's first id is the device, with nil standing for any device, and its second
        // is the host. An entry with a nil host names nothing to attach through and is passed
        // over.
        if ((!this_device && !any_device) || uu__compare(&r->second, &uu__nil) == 0) continue;
        qde_attachment *found = nullptr;
        for (qde_attachment *a = run->device->attachments; a != nullptr; a = a->next)
            if (uu__compare(&a->host, &r->second) == 0) {
                found = a;
                break;
            }
        // A host that the device has no attachment to does not end the search; the next resource
        // is tried.
        if (found == nullptr) continue;
        qob_object *host = nullptr;
        int err = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &r->second, &host, &err)) continue;
        // Host and attachment are set together, only after the host was fetched. If no resource
        // qualifies, both stay as they were and no error is raised.
        run->host = reinterpret_cast<qho_host *>(host);
        run->attachment = found;
        return;
    }
}

int start_and_run(exec_run *run)
{
    int err = 0;
    if (!qtl__init_objects(4096, &err)) {
        cverror("can't initialize objects - %s\n", er__get_error(err));
        return EXEC_STATUS_OBJECTS;
    }
    if (run->device_text != nullptr)
        if (int st = fetch_device(run)) return st;
    int bgio_flags = 0;
    if (int st = read_policies(&bgio_flags)) return st;
    if (run->job_id != nullptr) {
        // The id names the transcript and the bin file: nothing is opened
        // for one that is no job id.
        int user = 0, seq[3] = {};
        if (!rj__decode_jobid(run->job_id, &user, seq, &err)) {
            cverror("can't read job %s temp b/s file - %s\n", run->job_id, er__get_error(err));
            return EXEC_STATUS_JOB_FILE;
        }
        // From here on an early return leaves background I/O set up; exec__main releases it after
        // start_and_run returns.
        if (int st = setup_bgio(run, bgio_flags)) return st;
        if (!dvx__read_job_bin(run->job_id, 0, &run->job, &err)) {
            cverror("can't read job %s temp b/s file - %s\n", run->job_id, er__get_error(err));
            return EXEC_STATUS_JOB_FILE;
        }
        // A duplication job run with "-y overwrite" gets no header, even for a mount or with -h.
        // With "-y append" the same job does get one.
        bool duplication_overwrite =
            run->job->job_type == RJ_TYPE_DUPLICATION && run->use == EXEC_USE_OVERWRITE;
        if ((run->action == EXEC_ACTION_MOUNT || run->header) && !duplication_overwrite)
            transcript_header(run);
        // choose_attachment dereferences both the job and the device, so it is called only inside
        // the job branch and when a device was fetched.
        if (run->device != nullptr) choose_attachment(run);
    }
    if (unsigned s = exec__env_seconds("KDEXECSLEEP")) sleep(s);
    switch (run->action) {
    case EXEC_ACTION_MOUNT:
        return exec__mount_volume(run);
    case EXEC_ACTION_CLEANUP_RESTART:
        return exec__cleanup_restart(run);
    case EXEC_ACTION_UNLOAD:
        return exec__unload(run);
    case EXEC_ACTION_CHECK_DEVICE:
        return exec__check_device(run);
    }
    // exec__main turns away a missing action beforehand, so this is reached only by an action that
    // has no case above.
    return EXEC_STATUS_USAGE;
}

} // namespace

extern "C" int exec__log_line(const char *dir, const char *line)
{
    return dvx__log_line(dir, "dvexec.log", line);
}

extern "C" int exec__main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    if (argc > 0) pr__register_arg0(argv[0], &err);
    pr__register_component(kComponent, &err);
    // This wait comes before the arguments are read, so it also delays -V and usage errors.
    if (unsigned s = exec__env_seconds("KDEXECSTARTDELAY")) sleep(s);
    init_modules();
    exec_run run{};
    int status = exec__parse(argc, argv, &run);
    // A negative status means parsing ended without a verdict. With -V alone the status is already
    // set, so the missing action is not reported.
    if (status < 0 && run.action == EXEC_ACTION_NONE) {
        // Nothing needs the domain to say so.
        cverror("-a <action> required.\n");
        status = EXEC_STATUS_USAGE;
    }
    if (status < 0) {
        if (run.memory) mm__enable_tracking();
        status = start_and_run(&run);
        // Runs whatever start_and_run returned, including runs without a job, where setup_bgio was
        // not called.
        qbio__free_bgio(nullptr);
    }
    // exec__free_run resets the whole structure, so the flag is saved first. The dump comes after
    // the release so that what run owned has already been freed.
    bool memory = run.memory != 0;
    exec__free_run(&run);
    if (memory) mm__dump();
    return status;
}
