// kdmediamgr run as the service daemon runs it, in the robot daemon tests'
// installation: the real kdserviced as the administrative server, which
// starts the real kdscheduled and the real kdrobotd of the virtual library
// "vlib" (slots VT0001 to VT0004, two drives, two import/export elements).
// Locations, rotation and duplication policies and media families are
// written to the store, volumes through the catalog calls; jobs reach
// kdmediamgr through their bin files, its words through their transcripts.
#ifndef KD_PROGRAMS_UTILITIES_KDMEDIAMGR_TESTS_KDMEDIAMGR_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDMEDIAMGR_TESTS_KDMEDIAMGR_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/background_io.h"
#include "core/objects/class_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

// Builds on the robot fixture's installation and adds what the program needs around it: object
// stores, a connection to the catalog, job files and access to the scheduler. SetUp prepares the
// object types and job libraries in this process but starts no daemon, so a test can write its
// locations and policies first. start_all then brings up the domain and opens the catalog that
// volume, update_word and read depend on. Requests go out through scan_job or move_job, or through
// submit. Results come back through transcript, read and sched_state.
class Kdmediamgr : public RobotFixture
{
  protected:
    using Bytes = std::vector<unsigned char>;
    static constexpr int kDay = 86400;
    // Volume record offsets the tests fill (uuids in network form).
    static constexpr int kOrigLoc = kd::qdb::volume_record::kOrigLocAt,
                         kCurrLoc = kd::qdb::volume_record::kCurrLocAt,
                         kExpdLoc = kd::qdb::volume_record::kExpdLocAt,
                         kRotPolicy = kd::qdb::volume_record::kRotPolicyAt,
                         kArrival = kd::qdb::volume_record::kArrivalAt,
                         kOrigVolume = kd::qdb::volume_record::kOrigVolumeAt,
                         kDupPolicy = kd::qdb::volume_record::kDupPolicyAt,
                         kNextLoc = kd::qdb::volume_record::kNextLocAt;

    // Set in the constructor so that the value is in place before RobotFixture::SetUp builds the
    // library.
    Kdmediamgr() { iees = 2; }
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        // Linked in before start_domain runs, so that kdserviced can start the real scheduler from
        // the installation.
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (inst.root + "/bin/kdscheduled").c_str()), 0);
        int err = 0;
        qlo__init();
        qrp__init();
        qdp__init();
        qmf__init();
        qcl__init();
        qus__init();
        // Set once the six types are initialised but before their stores are opened, so a failure
        // in any of the setups below is still cleaned up by TearDown.
        types = true;
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qrp__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qdp__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qcl__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qus__local_setup(&err)) << std::hex << err;
        // The owner of the jobs the tests submit.
        qob_object *cls = Objects::create_object<qob_object>(
            QOB_TYPE_CLASS, "operators",
            [](qob_object *o) { reinterpret_cast<qcl_class *>(o)->rights = QCL_RIGHT_RESTSELF; },
            nullptr);
        ASSERT_NE(cls, nullptr);
        const uu_uuid class_uuid = cls->uuid;
        Objects::create_object<qus_user>(
            QOB_TYPE_USER, "admin", [&](qus_user *u) { u->class_uuid = class_uuid; }, nullptr);
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        ASSERT_EQ(qbio__init(), QBIO_VERSION);
        // Reached only when all four libraries have started, so TearDown does not end one that
        // never began.
        jobs_ready = true;
    }
    // googletest calls this even when SetUp failed halfway, hence the guards on catalog and the
    // two flags. Everything is undone in the reverse order of SetUp, the catalog connection first
    // while its library is still up, and the base installation last.
    void TearDown() override
    {
        int err = 0;
        if (catalog != nullptr) qdb__disconnect_db_host(catalog, &err);
        if (jobs_ready) {
            qbio__term();
            qdb__term();
            dvx__term();
            rj__term();
        }
        if (types) {
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
            qmf__local_teardown(&err);
            qdp__local_teardown(&err);
            qrp__local_teardown(&err);
            qlo__local_teardown(&err);
            qus__term();
            qcl__term();
            qmf__term();
            qdp__term();
            qrp__term();
            qlo__term();
        }
        RobotFixture::TearDown();
    }

    // kdserviced with its scheduler listening, this process connected.
    void start_all()
    {
        start_domain();
        if (HasFatalFailure()) return;
        // The domain being up does not mean that the scheduler is, so this waits for its line in
        // the log before anything connects.
        ASSERT_TRUE(wait_for([&] {
            return log().find("note: kdscheduled listening") != std::string::npos;
        })) << log();
        int err = 0;
        // The handle is kept in catalog for the rest of the test and closed by TearDown.
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err))
            << std::hex << err;
    }

    // A location with a device (nil: a storage location) and recipients.
    static uu_uuid location(const std::string &name, const uu_uuid &device = uu__nil,
                            const std::vector<std::string> &recipients = {})
    {
        qlo_location *l = Objects::create_object<qlo_location>(
            QOB_TYPE_LOCATION, name,
            [&](qlo_location *o) {
                o->device = device;
                int e = 0;
                for (const std::string &r : recipients)
                    tx__add_to_text_list(&o->recipients, r.c_str(), 0, &e);
            },
            nullptr);
        // A failed creation gives the nil uuid, the same value that stands for no device or no
        // policy elsewhere in these helpers.
        return l != nullptr ? l->header.uuid : uu__nil;
    }
    // One step of a rotation: {vault_a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK} keeps a volume at
    // vault_a for two weeks after it arrived. The order of the rules is the order of the stops.
    struct Rule {
        uu_uuid location;
        uint32_t event, amount, unit;
    };
    static uu_uuid rotation(const std::string &name, const std::vector<Rule> &rules)
    {
        qrp_policy *p = Objects::create_object<qrp_policy>(
            QOB_TYPE_ROTATION, name,
            [&](qrp_policy *q) {
                for (const Rule &rule : rules) {
                    // The memory comes uninitialised, so the whole struct is assigned at once,
                    // with a null next. Each rule is then hung behind the tail, and the first one
                    // becomes the head as well, which keeps the order of the vector.
                    auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
                    *r = qrp_rule{nullptr, rule.location, rule.event, rule.amount, rule.unit};
                    (q->rules_tail != nullptr ? q->rules_tail->next : q->rules) = r;
                    q->rules_tail = r;
                }
            },
            nullptr);
        return p != nullptr ? p->header.uuid : uu__nil;
    }
    // Makes a policy with a single rule. The trigger is fixed at two days after the last write, so
    // a volume written three days ago is due and one written yesterday is not.
    static uu_uuid duplication(const std::string &name, const uu_uuid &family, uint32_t copies,
                               uint8_t flags = 0)
    {
        qdp_policy *p = Objects::create_object<qdp_policy>(
            QOB_TYPE_DUPLICATION, name,
            [&](qdp_policy *q) {
                auto *r =
                    static_cast<qdp_rule *>(mm__malloc("QDP/duplication rule", sizeof(qdp_rule)));
                *r = qdp_rule{nullptr, family, copies};
                // With just one rule, head and tail are the same node.
                q->rules = q->rules_tail = r;
                q->trigger_event = QDP_EVENT_LASTWRITE;
                q->delay_count = 2;
                q->delay_unit = CVU_UNIT_DAY;
                q->flags = flags;
            },
            nullptr);
        return p != nullptr ? p->header.uuid : uu__nil;
    }
    static uu_uuid family(const std::string &name)
    {
        qmf_family *f = Objects::create_object<qmf_family>(QOB_TYPE_FAMILY, name, nullptr, nullptr);
        return f != nullptr ? f->header.uuid : uu__nil;
    }

    // Records hold uuids in network form while the rest of the tests use host form, so this and
    // uuid_in convert on the way in and out. The offset is not checked against the size of r.
    static void put_uuid(Bytes &r, int at, const uu_uuid &u)
    {
        uu_uuid net;
        uu__to_network(&u, &net);
        std::memcpy(r.data() + at, &net, sizeof net);
    }
    static uu_uuid uuid_in(const Bytes &r, int at)
    {
        uu_uuid net, host;
        std::memcpy(&net, r.data() + at, sizeof net);
        uu__from_network(&host, &net);
        return host;
    }
    // Words are kept in the machine's own byte order, unlike the uuids. Copying the bytes avoids
    // any demand on the alignment of the offset.
    static int32_t word(const Bytes &r, int at)
    {
        int32_t v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }
    static void put_word(Bytes &r, int at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }
    static bool same(const uu_uuid &a, const uu_uuid &b) { return uu__compare(&a, &b) == 0; }

    // A known volume with id and tag, standing at here (its origin) under
    // policy since days ago, as fill changes it; its oid.
    int32_t volume(const std::string &id, const std::string &tag, const uu_uuid &here,
                   const uu_uuid &policy, int days, const std::function<void(Bytes &)> &fill = {})
    {
        // Starts from zeros, so flags, policies and counters that are not set below read as none.
        Bytes r(QDB_VOLUME_LEN, 0);
        // Ids and tags are cut to 31 characters and a terminator. An empty tag leaves the volume
        // without a barcode.
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "%s", id.c_str());
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), 32, "%s",
                      tag.c_str());
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        put_uuid(r, kOrigLoc, here);
        put_uuid(r, kCurrLoc, here);
        put_uuid(r, kExpdLoc, here);
        put_uuid(r, kRotPolicy, policy);
        // Dates the arrival back: 20 days puts it 20 * 86400 = 1728000 seconds before now.
        put_word(r, kArrival, int32_t(std::time(nullptr)) - days * kDay);
        uu_uuid id_uuid{};
        int err = 0;
        // Each record gets a fresh uuid, so two volumes made by the same test are never taken for
        // one.
        uu__create(&id_uuid, &err);
        put_uuid(r, 240, id_uuid);
        // Runs after all defaults and right before the write, so fill may override any field, such
        // as the expected location of a release.
        if (fill) fill(r);
        EXPECT_TRUE(qdb__write_object(catalog, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        // The oid is taken from the buffer after the write. Before that the field is still zero,
        // because the catalog assigns it.
        return word(r, QDB_VOL_OID);
    }
    // Changes one item of a stored record and leaves the rest alone, for values such as a volume's
    // own oid that are not known when volume() writes it.
    void update_word(int32_t oid, int item, int32_t value)
    {
        qdb_item_value v{};
        v.words[0] = value;
        int err = 0;
        EXPECT_TRUE(qdb__update_object(catalog, QDB_VOLUME, oid, item, &v, 0, &err))
            << std::hex << err;
    }
    // Gives a copy of the record as it is now. If the read fails, the test is marked as failed and
    // the copy may be all zeros.
    Bytes read(int32_t oid)
    {
        Bytes r(QDB_VOLUME_LEN, 0);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(catalog, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        return r;
    }

    // The bin file of job id of type, filled by fill.
    void job_file(int type, const std::string &id, const std::function<void(rj_job *)> &fill)
    {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(type, &j, &err)) << std::hex << err;
        j->id = tx__malloc_and_copy("DVrj/job id", id.c_str());
        int user = 0;
        // Fills the sequence part of the job from the text id. The position of the user part is
        // not needed here.
        rj__decode_jobid(id.c_str(), &user, j->seq, &err);
        if (fill) fill(j);
        char path[1024] = "";
        // The result is kept and the job freed before the assertion, so a failed write does not
        // leak it.
        const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
        rj__free(&j);
        ASSERT_TRUE(written) << std::hex << err;
        // Changes only after a successful write, so it never names a file that was not written.
        job_path = path;
    }
    // A scan-control job over (port, location) pairs or locations.
    void scan_job(const std::string &id, int type, const std::vector<uu_uuid> &locations,
                  const std::vector<uu_uuid> &families = {})
    {
        // The caller decides how the locations are read: a vaulting scan passes {port, location}
        // pairs, a duplication scan plain locations. Without families the list stays empty and the
        // scan is not narrowed.
        job_file(RJ_TYPE_SCAN_CONTROL, id, [&](rj_job *j) {
            rj_sc_data *sc = nullptr;
            int err = 0;
            // An assertion in a lambda leaves only the lambda, so job_file would still go on and
            // write a job without type data. The test is marked as failed all the same.
            ASSERT_TRUE(rj__new_sc_jobdata(&sc, &err));
            sc->scantype = type;
            for (const uu_uuid &u : locations)
                uu__add_to_uuid_list(&sc->locations, &u, 0, &err);
            for (const uu_uuid &u : families)
                uu__add_to_uuid_list(&sc->families, &u, 0, &err);
            j->type_data = sc;
        });
    }
    // A media movement job from location to dest of the volumes.
    void move_job(const std::string &id, const uu_uuid &from, const uu_uuid &dest,
                  const std::vector<int32_t> &oids)
    {
        job_file(RJ_TYPE_MEDIA_MOVEMENT, id, [&](rj_job *j) {
            // Zeroed memory, so both volume lists start out empty and a call without oids makes a
            // job with no volumes.
            auto *mm =
                static_cast<rj_mm_data *>(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data)));
            mm->location = from;
            mm->dest_location = dest;
            int err = 0;
            for (int32_t oid : oids) {
                qdb__add_to_oid_list(&mm->volumes, oid, 0, &err);
                // The names are the oids in decimal and are added in step with the oid list, which
                // keeps entry i of both lists on the same volume.
                tx__add_to_text_list(&mm->vol_names, std::to_string(oid).c_str(), 0, &err);
            }
            j->type_data = mm;
        });
    }

    static std::string transcript(const std::string &id)
    {
        char path[1100] = "";
        int err = 0;
        // Asks for the name alone without creating anything, so looking for a transcript cannot
        // bring one into being. A missing one reads as empty, and has() on it then fails.
        if (!cvcf__build_name(CVCF_NK_TRANSCRIPT, id.c_str(), path, sizeof path, CVCF_NO_CREATE,
                              &err))
            return "";
        return exists(path) ? read_file(path) : std::string();
    }

    struct Outcome {
        int status = -1;
        std::string output;
    };
    Outcome kdmediamgr(const std::vector<std::string> &args)
    {
        OutsideProgram p;
        Outcome r;
        if (!p.start(KDMEDIAMGR_PROGRAM, args)) {
            ADD_FAILURE() << "kdmediamgr did not start";
            return r;
        }
        // With its input closed the program cannot sit waiting for an answer on it.
        p.close_input();
        int status = 0;
        EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(120))) << p.output();
        // A program ended by a signal has no exit status and gives -1, which no expected status
        // matches.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.output = p.output();
        return r;
    }
    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }

    // kdserviced runs the real kdmediamgr for a job and tells the
    // scheduler its end through the real kdnotify, whose arguments are
    // kept in notes/kdnotify.args.
    void install_job_programs()
    {
        const std::string bin = inst.root + "/bin";
        ASSERT_EQ(symlink(KDMEDIAMGR_PROGRAM, (bin + "/kdmediamgr").c_str()), 0);
        // The script notes its arguments and then uses exec, so the real kdnotify takes over the
        // process and its exit status reaches kdserviced unchanged.
        write_file(bin + "/kdnotify", "#!/bin/sh\necho \"$@\" >> \"" + notes.path() +
                                          "/kdnotify.args\"\nexec \"" KDNOTIFY_PROGRAM
                                          "\" \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/kdnotify").c_str(), 0755), 0);
    }
    // Empty until the first notice, since the file appears with the first call of the script.
    std::string notices() const
    {
        const std::string path = notes.path() + "/kdnotify.args";
        return exists(path) ? read_file(path) : std::string();
    }
    // Meant to be appended to failure messages, hence the heading and the empty result instead of
    // an error when there is no log.
    std::string sched_log() const
    {
        const std::string path = inst.admin + "/log/scheduler/log";
        return "\nscheduler:\n" + (exists(path) ? read_file(path) : std::string());
    }
    // Admits job at the scheduler in the administrator's name, which
    // launches it through kdserviced; its id.
    std::string submit(rj_job *job)
    {
        cvd_bhandle *h = nullptr;
        int err = 0, extra = 0;
        EXPECT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0,
                                          &h, &err))
            << std::hex << err;
        if (h == nullptr) return "";
        // Before admission the id holds just the user's name. After rj__send_job it is read back
        // as the id of the admitted job.
        job->id = tx__malloc_and_copy("DVrj/job id", "admin");
        // Kept in a variable so that the connection is closed whether or not the job was admitted.
        // The job itself stays with the caller, who frees it.
        const bool admitted = rj__send_job(h, job, 0, &extra, &err) != 0;
        cvd__disconnect_buffered(h, &err);
        EXPECT_TRUE(admitted) << std::hex << err << log();
        if (!admitted || job->id == nullptr) return "";
        return job->id;
    }
    // The job's state at the scheduler, -1 when it cannot be read; code
    // (may be null) gets its fail code.
    int sched_state(const std::string &id, int *code = nullptr)
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                                   &err))
            return -1;
        rj_job *j = nullptr;
        int state = rj__inq_job(h, id.c_str(), &j, &err) ? j->job_state : -1;
        // Left untouched when the job cannot be read, so a caller should give code a starting
        // value.
        if (code != nullptr && j != nullptr) *code = j->fail_code;
        if (j != nullptr) rj__free(&j);
        cvd__disconnect_buffered(h, &err);
        return state;
    }
    // Turns "alice/5" into "alice@5", the form in which background I/O lists its jobs. The copy
    // taken by value is the one changed.
    static std::string external(std::string id)
    {
        std::replace(id.begin(), id.end(), '/', '@');
        return id;
    }
    // Whether the program of job id waits for an answer now.
    bool prompting(const std::string &id, uu_uuid *host, int *pid)
    {
        qbio_prompting_proc *list = nullptr;
        int err = 0;
        bool found = false;
        // Looks for the first waiting process of this job. host and pid are written only on a
        // match and are meaningful only when the result is true.
        if (qbio__inq_prompting_procs(&cvd__admin_cdesc, &list, &err))
            for (qbio_prompting_proc *p = list; p != nullptr && !found; p = p->next)
                if (p->job_id != nullptr && external(id) == p->job_id) {
                    *host = p->host;
                    *pid = p->pid;
                    found = true;
                }
        qbio__free_prompting_procs(&list);
        return found;
    }
    // Once the transcript of job id holds said and a prompt waits, answers
    // it with text, as a console does.
    void answer(const std::string &id, const std::string &said, const std::string &text)
    {
        uu_uuid host{};
        int pid = 0;
        // Both conditions are needed: the text can be in the transcript before the program waits,
        // and an earlier prompt could be waiting before the text appears. The successful poll also
        // fills host and pid, which address the answer.
        ASSERT_TRUE(wait_for(
            [&] { return has(transcript(id), said) && prompting(id, &host, &pid); }, 20000))
            << said << "\n"
            << transcript(id) << log() << sched_log();
        int err = 0;
        ASSERT_TRUE(qbio__answer(shared, &host, pid, text.c_str(), &err)) << std::hex << err;
    }

    // Null until start_all has connected. The volume helpers need it, and TearDown uses it to tell
    // whether there is anything to close.
    qdb_rhandle *catalog = nullptr;
    std::string job_path; // the bin file job_file wrote last
    // How far SetUp came, so that TearDown undoes just that much.
    bool types = false, jobs_ready = false;
    // Holds the arguments that the kdnotify script records, in a directory of its own apart from
    // the installation.
    ScratchDir notes;
};

} // namespace kd_test

#endif
