// kdmediamgr's frame: start-up, background I/O, the job, the policies,
// then the scan or the move.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/jobs/job_program.h"
#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/background_io.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

constexpr int kComponent = 84;

// The modules the program uses, in the order they are set up; they are
// ended in the reverse order.
struct Module {
    int (*init)(void);
    void (*term)(void);
};
const Module kModules[] = {
    {er__init, er__term},
    {go__init, go__term},
    {tx__init, tx__term},
    {uu__init, uu__term},
    {ti__init, ti__term},
    {cvu__init, cvu__term},
    {cvcf__init, cvcf__term},
    {qbio__init, qbio__term},
    {qdb__init, qdb__term},
    {qho__init, qho__term},
    {qde__init, qde__term},
    {qlo__init, qlo__term},
    {qrp__init, qrp__term},
    {qdp__init, qdp__term},
    {qmf__init, qmf__term},
    {qus__init, qus__term},
    {qsd__init, qsd__term},
    {qtl__init, qtl__term},
    {rj__init, rj__term},
    {dvx__init, dvx__term},
    {qdv__init, qdv__term},
    {qlm__init,
     [] {
         int err = 0;
         qlm__term(&err);
     }},
    {rlm__init,
     [] {
         int err = 0;
         rlm__term(&err);
     }},
    {rma__init, rma__term},
};

void init_modules()
{
    for (const Module &m : kModules)
        m.init();
}

// The device manager sets up the mail sender too: only the whole set of
// terms reaches the mail sender's last, which waits for the mails still
// queued before the modules they use are ended.
void term_modules()
{
    for (size_t i = sizeof kModules / sizeof kModules[0]; i > 0; --i)
        kModules[i - 1].term();
}

int seconds_of(const cvu_duration &d)
{
    int s = ti__duration_to_seconds(d.count, d.unit);
    return s > 0 ? s : 0;
}

// A policy class that cannot be read ends the run with its error: the job
// would otherwise count as done without anything done.
int read_policies(mmgr_run *run)
{
    int err = 0;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_VAULTING, 0, &record, &err)) {
        cverror("can't get the vaulting policy parameters - %s\n", er__get_error(err));
        return err;
    }
    const auto *v = static_cast<const cvcf_vaulting_record *>(record);
    run->min_writable = v->min_number_of_writable_vols;
    run->auto_run = v->auto_run_media_movement_jobs != 0;
    run->retry_delay = seconds_of(v->inventory_retry_delay);
    run->retry_time = seconds_of(v->inventory_retry_time);
    if (!cvcf__get_class(CVCF_CLASS_DUPLICATION, 0, &record, &err)) {
        cverror("can't get the duplication policy parameters - %s\n", er__get_error(err));
        return err;
    }
    const auto *d = static_cast<const cvcf_duplication_record *>(record);
    run->over_network = d->duplicateovernetwork != 0;
    run->dup_priority = d->duplication_job_priority;
    return 0;
}

int setup_bgio(const mmgr_run *run)
{
    int err = 0;
    // The transcript is named by the job's external id ("alice@12"): the
    // service daemon takes no "/" in a name a prompt sends it.
    std::string external = run->job_id;
    std::replace(external.begin(), external.end(), '/', '@');
    if (qbio__setup_background_io(nullptr, QBIO_RESUME | QBIO_TIMESTAMP, CVCF_NK_TRANSCRIPT,
                                  external.c_str(), nullptr, &err))
        return 0;
    cverror("can't setup background I/O - %s\n", er__get_error(err));
    dvx__log_bgio_failure("kdmediamgr.log", "dvexec error:", run->job_id, err);
    return MMGR_STATUS_BGIO;
}

void transcript_header(const mmgr_run *run)
{
    dvx__transcript_header(run->job_id);
}

// Every location by name, each preceded by a nil port for a vaulting scan.
int all_locations(mmgr_run *run, bool pairs)
{
    int err = 0;
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_LOCATION, nullptr, QOB_ENUM_SORT, &list, &err)) return err;
    int status = 0;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        if (pairs && !uu__add_to_uuid_list(&run->restrict_, &uu__nil, 0, &err)) {
            cverror("can't add nil cap uuid to restriction list - %s\n", er__get_error(err));
            status = err;
            break;
        }
        if (!uu__add_to_uuid_list(&run->restrict_, &list->entries[i].uuid, 0, &err)) {
            cverror("can't add uuid to restrictions list - %s\n", er__get_error(err));
            status = err;
            break;
        }
    }
    qob__free_object_list(list);
    return status;
}

int scan(mmgr_run *run)
{
    const auto *sc = static_cast<const rj_sc_data *>(run->job->type_data);
    if (run->job->job_type != RJ_TYPE_SCAN_CONTROL || sc == nullptr) {
        cverrornt("Unknown scan type\n");
        return MMGR_STATUS_OK;
    }
    int err = 0;
    // A vaulting scan reads its list as (port, location) pairs: locations
    // given with -l have no port.
    if (sc->scantype == RJ_SC_VAULTING && run->restrict_ != nullptr) {
        uu_list *given = run->restrict_;
        run->restrict_ = nullptr;
        for (int i = 0; i < given->count; ++i)
            if (!uu__add_to_uuid_list(&run->restrict_, &uu__nil, 0, &err) ||
                !uu__add_to_uuid_list(&run->restrict_, &given->uuids[i], 0, &err)) {
                uu__free_uuid_list(&given);
                cverror("can't add uuid to restriction list - %s\n", er__get_error(err));
                return err;
            }
        uu__free_uuid_list(&given);
    }
    const bool named = sc->locations != nullptr && sc->locations->count > 0;
    if (named) {
        for (int i = 0; i < sc->locations->count; ++i)
            if (!uu__add_to_uuid_list(&run->restrict_, &sc->locations->uuids[i], 0, &err)) {
                cverror("can't add uuid to restriction list - %s\n", er__get_error(err));
                return err;
            }
    } else if (int st = all_locations(run, sc->scantype == RJ_SC_VAULTING)) {
        return st;
    }
    switch (sc->scantype) {
    case RJ_SC_VAULTING:
        return mmgr__vaulting_scan(run, &err) ? 0 : err;
    case RJ_SC_DUPLICATION:
        return mmgr__duplication_scan(run, named, &err) ? 0 : err;
    default:
        cverrornt("Unknown scan type\n");
        return MMGR_STATUS_OK;
    }
}

int move(mmgr_run *run)
{
    const auto *mm = run->job->job_type == RJ_TYPE_MEDIA_MOVEMENT
                         ? static_cast<const rj_mm_data *>(run->job->type_data)
                         : nullptr;
    int err = 0;
    qdb__free_oid_list(&run->volumes);
    if (mm != nullptr && mm->volumes != nullptr)
        for (int i = 0; i < mm->volumes->count; ++i)
            if (!qdb__add_to_oid_list(&run->volumes, mm->volumes->entries[i].oid, 0, &err)) {
                cverror("can't add oid to volume list - %s\n", er__get_error(err));
                return err;
            }
    if (run->volumes == nullptr || run->volumes->count == 0) {
        cverror("no volumes specified in the media movement job\n");
        return MMGR_STATUS_OK;
    }
    return mmgr__move_action(run, &err) ? 0 : err;
}

int start_and_run(mmgr_run *run)
{
    int err = 0;
    if (!qtl__init_objects(4096, &err)) return MMGR_STATUS_OBJECTS;
    // The shared connection goes before the modules' terms.
    struct ObjectsUp {
        ~ObjectsUp()
        {
            int e = 0;
            qtl__term_objects(QTL_INIT_QUIET, &e);
        }
    } objects_up;
    // The id names the transcript and the bin file: nothing is opened for
    // one that is no job id.
    int user = 0, seq[3] = {};
    if (!rj__decode_jobid(run->job_id, &user, seq, &err)) {
        cverror("can't read job %s temp b/s file - %s\n", run->job_id, er__get_error(err));
        return MMGR_STATUS_JOB_FILE;
    }
    if (int st = setup_bgio(run)) return st;
    if (!dvx__read_job_bin(run->job_id, 0, &run->job, &err)) {
        cverror("can't read job %s temp b/s file - %s\n", run->job_id, er__get_error(err));
        return MMGR_STATUS_JOB_FILE;
    }
    if (run->header) transcript_header(run);
    int status = read_policies(run);
    if (status == 0) status = run->action == MMGR_ACTION_SCAN ? scan(run) : move(run);
    if (run->header) cvprintf("Request completed\n");
    return status;
}

} // namespace

extern "C" int mmgr__log_line(const char *dir, const char *line)
{
    return dvx__log_line(dir, "kdmediamgr.log", line);
}

extern "C" int mmgr__exit_status(int status)
{
    if (status >= 0 && status <= 255) return status;
    const int low = status & 0xff;
    // An exit status holds one byte: a code must not read as success or as
    // a start-up failure.
    if (low == 0 || (low >= MMGR_STATUS_USAGE && low <= MMGR_STATUS_JOB_FILE))
        return MMGR_STATUS_FAILED;
    return low;
}

extern "C" int mmgr__main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    if (argc > 0) pr__register_arg0(argv[0], &err);
    pr__register_component(kComponent, &err);
    if (unsigned s = mmgr__env_seconds("KDMMSTARTDELAY")) sleep(s);
    init_modules();
    mmgr_run run{};
    int status = mmgr__parse(argc, argv, &run);
    // Neither mistake needs the domain to say so.
    if (status < 0 && run.action == MMGR_ACTION_NONE) {
        cverror("-a <action> required\n");
        status = MMGR_STATUS_USAGE;
    }
    if (status < 0 && run.job_id == nullptr) status = MMGR_STATUS_USAGE;
    if (status < 0) {
        if (run.memory) mm__enable_tracking();
        status = start_and_run(&run);
        qbio__free_bgio(nullptr);
    }
    bool memory = run.memory != 0;
    mmgr__free_run(&run);
    term_modules();
    if (memory) mm__dump();
    return mmgr__exit_status(status);
}
