// vault by the real kdtool against the real kdserviced and the real
// kdscheduled it starts: the scan jobs are read back from the scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_reports.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/memory/memory.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Fixture for jobs that kdtool sends to the scheduler. prepare_domain() writes drives, locations,
// a rotation policy, families and volumes straight into the store before the daemon starts;
// SetUp() then lets the test process itself talk to the daemons. A test submits with vault(),
// takes the job id out of the output with job_id() or move_ids(), and reads the job back with
// inquire(), comparing it with the uuids and object ids kept from the preparation.
class VaultJobs : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        // kdtool's host certificate proves it a host of the domain to the
        // catalog; the scheduler serves this process without one.
        serve_real_scheduler();
        if (HasFatalFailure()) return;
        make_media();
    }
    // Locations "libloc" (a library's) and "offsite" and "annex" (storage),
    // the rotation policy "rot" from libloc to offsite, and the volumes
    // MV1, MV2 at libloc and AWAY1 at offsite under it, made before the
    // daemon starts.
    void make_media()
    {
        // From here to close_store() the objects are written directly into the store. Each manager
        // used is initialised and set up before its objects are made and torn down before the next
        // one starts; keep these pairs together when adding objects.
        open_store();
        if (HasFatalFailure()) return;
        int e = 0;
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &e)) << std::hex << e;
        // Drives of this host: "vd" in libloc, "far" elsewhere.
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&e)) << std::hex << e;
        // host is copied by value before the identity's contents are freed. It must be set before
        // drive() is called, since drive() attaches each drive to it.
        cvu_host_id me = identity();
        host = me.host;
        cvu__free_host_id_contents(&me);
        vd = drive("vd");
        far = drive("far");
        qde__local_teardown(&e);
        qde__term();
        libloc = location("libloc", &vd);
        location("farloc", &far);
        offsite = location("offsite", nullptr);
        annex = location("annex", nullptr);
        ASSERT_EQ(qrp__init(), QRP_VERSION);
        int err = 0;
        ASSERT_TRUE(qrp__local_setup(&err)) << std::hex << err;
        qob_object *shell = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_ROTATION, "rot", &shell, &err));
        auto *p = reinterpret_cast<qrp_policy *>(shell);
        // Appended at the tail, so libloc's rule comes first and offsite's second. annex gets
        // none, which the test of a move outside the policy needs.
        for (const uu_uuid *where : {&libloc, &offsite}) {
            auto *r = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
            r->location = *where;
            r->event = where == &libloc ? 2 : 5;
            r->amount = 1;
            r->unit = CVU_UNIT_DAY;
            if (p->rules_tail != nullptr)
                p->rules_tail->next = r;
            else
                p->rules = r;
            p->rules_tail = r;
        }
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        rot = made->uuid;
        qob__free(shell);
        qrp__local_teardown(&err);
        qrp__term();
        // Families: dupfam (time managed, starting at libloc), cmfam.
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
        for (const char *name : {"dupfam", "cmfam"}) {
            ASSERT_TRUE(qob__make_shell(QOB_TYPE_FAMILY, name, &shell, &err));
            auto *f = reinterpret_cast<qmf_family *>(shell);
            // Only dupfam gets a week's retention and the rotation policy. cmfam keeps the shell's
            // values, so duplicating a volume under rot into it is refused as not time managed.
            if (name[0] == 'd') {
                f->retain_unit = CVU_UNIT_WEEK;
                f->retain_count = 1;
                f->rotation = rot;
            }
            ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
            qob__free(shell);
        }
        qmf__local_teardown(&err);
        qmf__term();

        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *t = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &t, &err)) << std::hex << err;
        // The order fixes the indexes that tests use: oids[0] is MV1, [1] MV2, [2] AWAY1, and [3]
        // and [4] the two DUPV. The repeated DUPV leaves that volume ID ambiguous; only the tags
        // T3 and T4 tell the two apart.
        for (const char *id : {"MV1", "MV2", "AWAY1", "DUPV", "DUPV"}) {
            unsigned char r[QDB_VOLUME_LEN] = {};
            // No terminator is copied; the zeroed record supplies it. The tag comes from the
            // number of volumes already written, so the first is T0 and the fifth T4.
            std::memcpy(r + QDB_VOL_VOLUME_ID, id, std::strlen(id));
            std::snprintf(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_TAG), 32, "T%zu",
                          oids.size());
            r[QDB_VOL_STATE] = QDB_VS_KNOWN;
            const bool away = id[0] == 'A';
            // Four uuids of 16 bytes lie back to back from offset 264. The first is libloc for
            // each volume, the next two are offsite for AWAY1 and libloc for the others, and the
            // last is the policy.
            put_uuid(r, 264, libloc);
            put_uuid(r, 280, away ? offsite : libloc);
            put_uuid(r, 296, away ? offsite : libloc);
            put_uuid(r, 312, rot);
            // Conversion has to follow the last field set. After the write the object id is read
            // from the record's first four bytes, in big-endian order.
            qdb__hton_obj(QDB_VOLUME, r, sizeof r);
            ASSERT_TRUE(qdb__local_write_object(t, r, sizeof r, &err)) << std::hex << err;
            oids.push_back(static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(r))));
        }
        qdb__close(t, 0, &err);
        qdb__local_term();
        close_store();
    }
    // Returns a value, so it can't use ASSERT and reports with EXPECT; if no object comes back the
    // result is an all-zero uuid. A null device leaves the location without a drive, which makes
    // it a storage location.
    uu_uuid location(const std::string &name, const uu_uuid *device)
    {
        qob_object *shell = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, name.c_str(), &shell, &err));
        if (device != nullptr) reinterpret_cast<qlo_location *>(shell)->device = *device;
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        return made != nullptr ? made->uuid : uu_uuid{};
    }
    // Makes a tape drive attached to this host under the path "/dev/null-" plus its name, for
    // example /dev/null-vd. host must already be set, and the device manager set up, when it is
    // called.
    uu_uuid drive(const std::string &name)
    {
        qob_object *shell = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &shell, &err));
        auto *d = reinterpret_cast<qde_device *>(shell);
        d->flags = QDE_KIND_TAPE;
        EXPECT_NE(qde__add_attachment(d, &host, ("/dev/null-" + name).c_str(), nullptr, &err),
                  nullptr);
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << name << std::hex << err;
        qob__free(shell);
        return made != nullptr ? made->uuid : uu_uuid{};
    }
    static void put_uuid(unsigned char *r, int at, const uu_uuid &u)
    {
        uu__to_network(&u, reinterpret_cast<uu_uuid *>(r + at));
    }
    uu_uuid libloc{}, offsite{}, annex{}, rot{}, vd{}, far{}, host{};
    std::vector<int32_t> oids;

    void SetUp() override
    {
        ServedDomain::SetUp();
        if (HasFatalFailure()) return;
        // This process reaches the daemons as kdtool does.
        for (const std::string &e : env) {
            // Split at the first '=', so a value may contain more of them. Overwriting matters
            // because the variables stay set in this process after a test ends, and the next test
            // has its own.
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        rj__init();
        cvcf__init();
        cvu_host_id id = identity();
        int err = 0;
        cvu__register_host_id(nullptr, &err);
        // The result is kept so that the identity is freed before an ASSERT can leave the
        // function.
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(registered) << std::hex << err;
    }
    void TearDown() override
    {
        cvcf__term();
        rj__term();
        ServedDomain::TearDown();
    }
    // The ids of "Info: media movement job <id> submitted." lines.
    static std::vector<std::string> move_ids(const std::string &output)
    {
        std::vector<std::string> out;
        const std::string mark = "Info: media movement job ";
        // For example "Info: media movement job admin/3 submitted." gives "admin/3": the id runs
        // from the end of the mark to the next space. With no such line the result is empty.
        for (size_t at = output.find(mark); at != std::string::npos;
             at = output.find(mark, at + 1)) {
            const size_t from = at + mark.size();
            out.push_back(output.substr(from, output.find(' ', from) - from));
        }
        return out;
    }
    // The job id of an "Info: ... job id is <id>." line.
    static std::string job_id(const std::string &output)
    {
        const std::string mark = "job id is ";
        const size_t at = output.find(mark);
        if (at == std::string::npos) return "";
        // The id ends at a full stop followed by a newline, so a stop inside it would be kept. If
        // "job id is admin/2." starts at 0, the mark takes 10 characters and the stop is at 17, so
        // 17 - 0 - 10 leaves the 7 of "admin/2".
        const size_t end = output.find(".\n", at);
        return output.substr(at + mark.size(), end - at - mark.size());
    }
    // The job of id as the scheduler holds it (null when it cannot be read
    // within 30 s: the scheduler may still be starting).
    rj_job *inquire(const std::string &id)
    {
        // The deadline is set first, so time spent waiting for the scheduler's listening note
        // counts against the 30 seconds. The caller frees the job.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int err = 0;
        rj_job *job = nullptr;
        serviced_log_shows("note: kdscheduled listening");
        // Each try makes its own connection and closes it whether or not the inquiry worked; a
        // failed connect just means another try after the next log change.
        const bool got = until_sched_changes(
            [&] {
                cvd_bhandle *h = nullptr;
                if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0,
                                           &h, &err))
                    return false;
                const bool ok = rj__inq_job(h, id.c_str(), &job, &err) != 0;
                cvd__disconnect_buffered(h, &err);
                return ok;
            },
            until);
        if (!got) ADD_FAILURE() << "no job " << id << std::hex << " " << err;
        return got ? job : nullptr;
    }
    // vault with words until the scheduler takes it (it may be starting);
    // with saved_login under the login an earlier run saved, not -u.
    ToolRun vault(const std::vector<std::string> &words, bool saved_login = false)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ToolRun r;
        serviced_log_shows("note: kdscheduled listening");
        // Only a failed connection leads to another run. Any other outcome, a different error
        // included, ends the loop, so a request the scheduler took isn't sent twice. If time runs
        // out, the last failed run is returned.
        until_sched_changes(
            [&] {
                r = saved_login ? kd_test::run_kdtool(words, "", env) : admin(words);
                return r.status == 0 || !has(r.output, "can't connect to schedule daemon");
            },
            until);
        return r;
    }
    // Waits until done() holds, looking again each time the scheduler's
    // log changes, up to the time until.
    bool until_sched_changes(const std::function<bool()> &done,
                             std::chrono::steady_clock::time_point until) const
    {
        // The time left is negative when an earlier wait used up the deadline; max() below turns
        // that into 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        return kd_test::until_files_change({inst.admin + "/log", inst.admin + "/log/scheduler"},
                                           done, std::max(left, std::chrono::milliseconds(0)));
    }
};

TEST_F(VaultJobs, ScanJobsAtTheScheduler)
{
    // Plain vault on a new domain: request number 1, priority 100, no start time and no expiry are
    // what a job gets when nothing is asked for.
    ToolRun r = vault({"vault"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has(r.output, "Info: vaulting scan request 1 submitted; job id is ")) << r.output;
    rj_job *job = inquire(job_id(r.output));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->job_type, RJ_TYPE_SCAN_CONTROL);
    EXPECT_EQ(job->priority, 100);
    EXPECT_EQ(job->flags & CVT_JOB_AT_TIME, 0u);
    EXPECT_EQ(job->expire_time, 0);
    ASSERT_NE(job->type_data, nullptr);
    EXPECT_EQ(static_cast<rj_sc_data *>(job->type_data)->scantype, RJ_SC_VAULTING);
    rj__free(&job);

    // At 14:00 today, expiring two days after it.
    r = vault({"vault", "--at", "14:00", "-x", "2days", "-p", "7"});
    ASSERT_EQ(r.status, 0) << r.output;
    job = inquire(job_id(r.output));
    ASSERT_NE(job, nullptr);
    const time_t now = std::time(nullptr);
    struct tm tm {
    };
    // The expected time is built in the local zone. With tm_isdst at -1 mktime() works out for
    // itself whether summer time holds.
    localtime_r(&now, &tm);
    tm.tm_hour = 14;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const time_t at = mktime(&tm);
    EXPECT_EQ(job->sched_time, static_cast<int32_t>(at));
    EXPECT_NE(job->flags & CVT_JOB_AT_TIME, 0u);
    EXPECT_EQ(job->priority, 7);
    // The expiry counts from the start time, not from now. mktime() carries day overflow, so the
    // 30th of a 31-day month plus 2 becomes 32 and then the 1st of the next. tm_isdst is set back
    // to -1 because the first mktime() filled it in, and summer time could change within the two
    // days.
    tm.tm_mday += 2;
    tm.tm_isdst = -1;
    EXPECT_EQ(job->expire_time, static_cast<int32_t>(mktime(&tm)));
    rj__free(&job);

    r = admin({"help", "vault"});
    EXPECT_TRUE(has(r.output, "Usage: vault [--at | -a time]")) << r.output;

    struct Case {
        std::vector<std::string> words;
        const char *message;
    } const cases[] = {
        {{"vault", "-p", "0"}, "Error: priority must be greater than 0.\n"},
        {{"vault", "-p", "x"}, "Error: --priority argument is not a decimal value.\n"},
        {{"vault", "-p", "3", "-p", "4"}, "Error: --priority may be specified only once.\n"},
        {{"vault", "--at", "soon"}, "Error: bad date/time specification follows --at.\n"},
        {{"vault", "-x", "often"}, "Error: --expires value required where \"often\" was found.\n"},
    };
    for (const Case &c : cases) {
        r = admin(c.words);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << r.output;
    }
}

// Two volumes relocated from one location to one destination travel in one
// movement job; a recall at the storage location brings a volume back.
TEST_F(VaultJobs, MovementJobsAtTheScheduler)
{
    // The -v before the command belongs to kdtool and takes no value; the one after chvol names
    // the volumes, here two at once.
    ToolRun r = vault({"-v", "chvol", "-M", "-t", "offsite", "-v", "MV1,MV2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "pick report")) << r.output;
    std::vector<std::string> ids = move_ids(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output;
    rj_job *job = inquire(ids[0]);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->job_type, RJ_TYPE_MEDIA_MOVEMENT);
    EXPECT_EQ(job->priority, 100);
    const auto *d = static_cast<const rj_mm_data *>(job->type_data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(uu__compare(&d->location, &libloc), 0);
    EXPECT_EQ(uu__compare(&d->dest_location, &offsite), 0);
    ASSERT_NE(d->volumes, nullptr);
    ASSERT_EQ(d->volumes->count, 2);
    EXPECT_EQ(d->volumes->entries[0].oid, oids[0]);
    EXPECT_EQ(d->volumes->entries[1].oid, oids[1]);
    ASSERT_NE(d->vol_names, nullptr);
    EXPECT_STREQ(d->vol_names->entries[0], "MV1");
    EXPECT_STREQ(d->vol_names->entries[1], "MV2");
    // One readable-volume resource is expected for each volume, as libloc is an active location;
    // the recall from offsite further down expects none.
    int readable = 0;
    for (const rj_rsrc *x = job->resources; x != nullptr; x = x->next)
        if (x->type == RJ_RSRC_READABLE_VOL) ++readable;
    EXPECT_EQ(readable, 2);
    rj__free(&job);
    // Its pick report, as the administrative server keeps it: both volumes
    // to be taken out of libloc for offsite.
    const std::string pick = inst.temp + "/pick.txt";
    int err = 0;
    ASSERT_TRUE(qtl__rxml_to_txt(pick.c_str(), QTL_REPORT_PICK, ids[0].c_str(), &err))
        << std::hex << err;
    const std::string report = kd_test::read_file(pick);
    EXPECT_TRUE(has(report, " Pick List Report\nLocation - libloc\n")) << report;
    for (const char *row : {"\nMV1                T0 ", "\nMV2                T1 "}) {
        const size_t at = report.find(row);
        ASSERT_NE(at, std::string::npos) << row << report;
        // at + 1 skips the newline that ties the match to the start of a row, and the line runs to
        // the next one. "offsite" has 7 characters; the matched row text is longer than that, so
        // size() - 7 can't go below zero.
        const std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
        EXPECT_EQ(line.substr(line.size() - 7), "offsite") << line;
    }

    // Already on its way there; at its origin nothing to recall.
    r = admin({"chvol", "-M", "-t", "libloc", "-v", "MV1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: volume MV1 is already at the specified destination.\n"))
        << r.output;
    // MV2 still counts as being at libloc although its movement job has been submitted, so this is
    // only a warning with status 0, unlike the chvol above, which gives 1.
    r = admin({"recallvol", "-v", "MV2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: recall is not needed for volume MV2.\n")) << r.output;
    r = admin({"recallvol", "-v", "MV2", "-p", "x"});
    EXPECT_TRUE(has(r.output, "Error: piecename and vol-spec are mutually exclusive.\n"));
    r = admin({"recallvol", "-v", "MV2", "-t", "annex"});
    EXPECT_TRUE(has(r.output, "Error: recall is permitted only to an active location.\n"));

    // A move outside the policy needs --force, and strands the volume.
    r = admin({"chvol", "-M", "-t", "annex", "-v", "MV2"});
    EXPECT_TRUE(has(r.output, "Error: can't relocate volume MV2 without --force option.\n"
                              "       New location annex doesn't exist in rotation policy rot.\n"))
        << r.output;
    r = admin({"chvol", "-M", "-t", "annex", "-f", "-v", "MV2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: volume MV2 is stranded, expected location is libloc.\n"))
        << r.output;

    // No destination is given: AWAY1 sits at offsite under rot, and the job must carry it back to
    // libloc, the reverse of the first move.
    r = vault({"-v", "recallvol", "-I", "-v", "AWAY1"});
    ASSERT_EQ(r.status, 0) << r.output;
    ids = move_ids(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output;
    job = inquire(ids[0]);
    ASSERT_NE(job, nullptr);
    d = static_cast<const rj_mm_data *>(job->type_data);
    EXPECT_EQ(uu__compare(&d->location, &offsite), 0);
    EXPECT_EQ(uu__compare(&d->dest_location, &libloc), 0);
    readable = 0;
    for (const rj_rsrc *x = job->resources; x != nullptr; x = x->next)
        if (x->type == RJ_RSRC_READABLE_VOL) ++readable;
    EXPECT_EQ(readable, 0); // from a storage location
    rj__free(&job);
}

// Without -u the jobs go under the saved login's user, as backups do.
TEST_F(VaultJobs, JobsSentUnderASavedLoginCarryItsUser)
{
    ASSERT_EQ(admin({"lsloc"}).status, 0); // saves the login
    const std::vector<std::string> lines[] = {
        {"vault"},
        {"dupvol", "-v", "DUPV", "-t", "T4", "-f", "dupfam"},
        {"-v", "chvol", "-M", "-t", "offsite", "-v", "MV1"},
    };
    for (const std::vector<std::string> &words : lines) {
        const ToolRun r = vault(words, true);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(has(r.output, "login: ")) << r.output;
        std::vector<std::string> ids = move_ids(r.output);
        // chvol reports its id in the movement line, the other two after "job id is", so whichever
        // form is present is used. If neither is, the empty id fails the check for "admin/" at its
        // start.
        if (ids.empty()) ids.push_back(job_id(r.output));
        ASSERT_EQ(ids.size(), 1u) << r.output;
        EXPECT_EQ(ids[0].rfind("admin/", 0), 0u) << words[0] << ": " << r.output;
        rj_job *job = inquire(ids[0]);
        EXPECT_NE(job, nullptr) << ids[0];
        rj__free(&job);
    }
}

// dupvol: the checks before anything is sent, then the duplication job.
TEST_F(VaultJobs, DuplicationJobAtTheScheduler)
{
    // What some rows rest on: DUPV names two volumes; AWAY1 is at a storage location; the drive
    // far is in farloc while dupfam starts at libloc; cmfam was made without retention or
    // rotation. The --migrate row shows that "y" is not taken as a short form of yes.
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } const cases[] = {
        {{"dupvol", "-v", "DUPV", "-f", "dupfam"}, "Error: volume ID DUPV not unique\n"},
        {{"dupvol", "-v", "MV1", "-f", "cmfam"},
         "Error: media family cmfam not permitted\n"
         "Error: volume is time managed, but media family is not\n"},
        {{"dupvol", "-v", "MV1", "-f", "dupfam", "-m", "y"},
         "Error: --migrate can be \"yes\" or \"no\"\n"},
        {{"dupvol", "-v", "MV1", "-f", "dupfam", "-p", "0"},
         "Error: priority must be greater than 0.\n"},
        {{"dupvol", "-v", "MV1", "-f", "nofam"}, "Error: media family nofam does not exist\n"},
        {{"dupvol", "-v", "MV1"}, "Error: media family must be specified.\n"},
        {{"dupvol", "-f", "dupfam", "-v", "AWAY1"},
         "Error: volume AWAY1 is not at active location\n"},
        {{"dupvol", "-v", "MV1", "-f", "dupfam", "-r", "far"},
         "Error: device restriction \"far\" conflicts with media family restriction \"dupfam\".\n"},
    };
    for (const Case &c : cases) {
        const ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.message << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << r.output;
    }

    // Tag T4 picks the second DUPV, hence oids[4] below, and the upper-case YES must be taken as
    // yes.
    ToolRun r = vault({"dupvol", "-v", "DUPV", "-t", "T4", "-f", "dupfam", "--migrate", "YES"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has(r.output, "Info: volume duplication request 1 (volume DUPV) submitted; job id "
                              "is "))
        << r.output;
    rj_job *job = inquire(job_id(r.output));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->job_type, RJ_TYPE_DUPLICATION);
    EXPECT_NE(job->flags & RJ_FLAG_IGNORE_DW, 0u);
    EXPECT_EQ(job->priority, 200);
    EXPECT_EQ(uu__compare(&job->run_host, &host), 0);
    const auto *d = static_cast<const rj_dp_data *>(job->type_data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, static_cast<uint32_t>(CVT_DUP_ON_DEMAND | CVT_DUP_MIGRATE));
    EXPECT_EQ(d->volume_oid, oids[4]);
    EXPECT_STREQ(d->volume_vid, "DUPV");
    EXPECT_STREQ(d->family, "dupfam");
    int readable = 0, writable = 0, hosts = 0, devices = 0;
    // The job must claim one volume to read, one volume of dupfam to write, this host, and two
    // devices. A host resource keeps its uuid in first, whereas a device resource keeps its host
    // in second.
    for (const rj_rsrc *x = job->resources; x != nullptr; x = x->next) {
        if (x->type == RJ_RSRC_READABLE_VOL && std::string(x->text1) == "DUPV") ++readable;
        if (x->type == RJ_RSRC_WRITABLE_VOL && std::string(x->text1) == "dupfam") ++writable;
        if (x->type == RJ_RSRC_HOST && uu__compare(&x->first, &host) == 0) ++hosts;
        if (x->type == RJ_RSRC_DEVICE && uu__compare(&x->second, &host) == 0) ++devices;
    }
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(hosts, 1);
    EXPECT_EQ(devices, 2);
    rj__free(&job);

    // -q silences the Info lines, so there is no job id to look up and only the status and the
    // silence are checked.
    r = vault({"dupvol", "-v", "MV1", "-f", "dupfam", "-p", "9", "-r", "vd", "-q"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Info:")) << r.output;

    // The drive the session holds travels with the job: the scheduler
    // takes it as the job's shared reservation (which no inquiry returns;
    // its log at debug level says so). Without a drive held, none.
    ASSERT_EQ(admin({"ctldaemon", "-c", "debugon", "kdscheduled"}).status, 0);
    const std::string sched_log = inst.admin + "/log/scheduler/log";
    // Waits up to 30 seconds for the scheduler's log line saying that the job was accepted and
    // returns that line; on timeout it returns the log for the failure text.
    auto accepted = [&](const std::string &id) {
        const std::string mark = " job " + id;
        std::string found, log;
        const auto seen = [&] {
            log = kd_test::read_file(sched_log);
            for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
                const size_t from = log.rfind('\n', at) + 1;
                const std::string line = log.substr(from, log.find('\n', at) - from);
                const std::string rest = line.substr(at - from + mark.size());
                // The id must end the line or be followed by a space: when looking for admin/1, a
                // line with "job admin/12" leaves the rest "2" and is passed over.
                if (has(line, "accepted ") && (rest.empty() || rest[0] == ' ')) found = line;
                if (!found.empty()) return true;
            }
            return false;
        };
        return until_sched_changes(seen,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30))
                   ? found
                   : "no line for" + mark + "\n" + log;
    };
    // resdev and dupvol share one session, so the drive is still held when the job is sent; the
    // second pass is a new session without resdev. Comparing has() with held checks both that the
    // note appears and that it stays away.
    for (const bool held : {true, false}) {
        r = held ? vault({"resdev", "vd", ";", "dupvol", "-v", "MV1", "-f", "dupfam"})
                 : vault({"dupvol", "-v", "MV2", "-f", "dupfam"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(has(r.output, "Warning: can't attach reservation data to job")) << r.output;
        const std::string line = accepted(job_id(r.output));
        ASSERT_TRUE(has(line, "accepted ")) << line;
        EXPECT_EQ(has(line, " with shared reservations"), held) << line;
    }
}

} // namespace
