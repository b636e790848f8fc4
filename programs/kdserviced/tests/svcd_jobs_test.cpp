// Jobs sent to the real daemon: who may send them, the chunks of a job, its
// stop, the journal that outlives a SIGKILL, and the restart-context and
// virtual-device requests beside them.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/devices/virtual_devices.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

using kd_test::Bytes;

constexpr int kSendJob = RJ__SEND_JOB_REQ_MT;
constexpr int kManageJob = RJ__MANAGE_JOB_REQ_MT;
constexpr int kRreSet = 1;
constexpr int kRvdCfg = 1;

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A SEND_JOB chunk: total, first and last flags, the data.
Bytes chunk(uint32_t total, bool first, bool last, size_t data)
{
    Bytes b(8 + data, 0x5a);
    put32(b, 0, total);
    b[4] = first ? 1 : 0;
    b[5] = last ? 1 : 0;
    b[6] = b[7] = 0;
    return b;
}

class KdservicedJobs : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        rre__init();
    }
    void TearDown() override
    {
        rj__free_bulk();
        rre__term();
        rj__term();
        ServicedProvenFixture::TearDown();
    }
    // A null job named id whose wire form spans three chunks.
    static rj_job *job(const char *id, int type = RJ_TYPE_NULL)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err));
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(std::strlen(id)) + 1));
        std::strcpy(j->id, id);
        cvu__append_to_str(&j->log, std::string(5000, 'x').c_str());
        return j;
    }
    // The STATUS code answering one request on the proven connection; 0
    // for any other reply, -1 when no answer came.
    int status_of(int module, int message, const Bytes &body)
    {
        std::memset(&shared->request_header, 0, sizeof shared->request_header);
        shared->request_header.module = static_cast<uint8_t>(module);
        shared->request_header.message = static_cast<uint8_t>(message);
        shared->request_header.length = static_cast<uint32_t>(NS_HEADER_SIZE + body.size());
        if (!body.empty()) std::memcpy(shared->request_body, body.data(), body.size());
        int err = 0, code = 0;
        if (!cvd__sar(shared->conn, &shared->request_header, shared->request_body, &err))
            return -1;
        return cvd__error_response(shared->conn, &code) ? code : 0;
    }
    int stop(const char *id, int op = RJ_MJ_CANCEL)
    {
        int zero = 0, err = 0;
        return rj__manage_job(shared, id, op, &zero, &zero, &zero, nullptr, &err) ? 0 : err;
    }
    // The job programs: each appends its arguments to <name>.args in the
    // stand-in directory; kdmediamgr first makes its kdtar_<pid> directory
    // (its arguments say it is ready) and then runs until its job is
    // cancelled (the cancel file there), or, not cancellable, until it is
    // killed.
    void install_job_programs(bool cancellable = true)
    {
        const std::string bin = inst.root + "/bin";
        std::filesystem::create_directories(bin);
        const std::string record = "echo \"$@\" >> \"$KD_STANDIN_DIR/$(basename \"$0\").args\"\n";
        // Either way it ends once the test's installation is gone, so that a
        // test whose daemon never stopped it leaves nothing running.
        const std::string gone = "[ ! -d \"" + inst.temp + "\" ]";
        const std::string until =
            cancellable ? "[ -e \"" + inst.temp + "/kdtar_$$/cancel\" ] || " + gone : gone;
        struct Program {
            const char *name;
            std::string body;
        } programs[] = {
            {"kdnotify", record},
            {"kdexec", record},
            {"kddupvol", record},
            {"kdmediamgr", "mkdir \"" + inst.temp + "/kdtar_$$\"\n" + record + "until " + until +
                               "; do sleep 0.05; done\n"},
        };
        for (const Program &p : programs) {
            const std::string path = bin + "/" + p.name;
            std::filesystem::remove(path);
            kd_test::write_file(path, "#!/bin/sh\n" + p.body);
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
    }
    // The pid a journal entry records.
    static int journal_pid(const std::string &entry)
    {
        int pid = 0;
        std::sscanf(kd_test::read_file(entry).c_str(), "KDJOB 1 %d", &pid);
        return pid;
    }
    // The process has ended: no longer there, or only its exit status.
    static bool gone(int pid)
    {
        const std::string stat = kd_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
    }
    uu_uuid drive = make_drive();
    static uu_uuid make_drive()
    {
        uu_uuid u{};
        int err = 0;
        uu__from_string(&u, "11111111-2222-3333-4444-555555555555", &err);
        return u;
    }
    std::vector<std::string> journal() const
    {
        std::vector<std::string> names;
        const std::string d = inst.temp + "/kdserviced.jobs";
        if (!std::filesystem::exists(d)) return names;
        // A scratch entry is there only while an entry is rewritten.
        for (const auto &e : std::filesystem::directory_iterator(d))
            if (e.path().extension() != ".new") names.push_back(e.path().string());
        return names;
    }
    // Sends a job; with a drive, the job holds a reservation of it.
    void send(const char *id, int type = RJ_TYPE_NULL, bool with_drive = false)
    {
        rj_job *j = job(id, type);
        int e = 0;
        if (with_drive) {
            EXPECT_TRUE(rj__add_resv(j, 1, &drive, 0, &e));
        }
        int extra = -1, err = 0;
        EXPECT_TRUE(rj__send_job(shared, j, 0, &extra, &err)) << std::hex << err << log();
        rj__free(&j);
    }
};

TEST_F(KdservicedJobs, AJobRunsJournaledWithItsPidAndIsStopped)
{
    install_job_programs();
    start_proven({"-d"}, {standin_env()});
    send("12", RJ_TYPE_SCAN_CONTROL);
    ASSERT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdmediamgr.args") == "-a scan -j 12\n"; }))
        << kd_test::read_file(dir / "kdmediamgr.args") << log();
    // The pid is recorded once the program runs.
    std::vector<std::string> entries;
    int pid = 0;
    ASSERT_TRUE(wait_for([&] {
        entries = journal();
        return entries.size() == 1u && (pid = journal_pid(entries[0])) > 0;
    })) << entries.size();
    struct stat st {};
    ASSERT_EQ(stat(entries[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char *id;
        int op;
        int status;
    } cases[] = {
        {"12", RJ_MJ_FINISHED, RJ_ERR_BAD_OPERATION},
        {"bob/1", RJ_MJ_CANCEL, RJ_ERR_JOB_NOT_FOUND},
        {"12", RJ_MJ_CANCEL, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stop(c.id, c.op), c.status) << c.id << " " << c.op << log();
    EXPECT_TRUE(log_shows("Debug1: stop job 12, pid " + std::to_string(pid) +
                          " (found on runq, process running)"));
    // The program takes the cancel and ends; the job is complete and
    // nothing is left to stop.
    ASSERT_TRUE(wait_for([&] { return gone(pid); })) << log();
    ASSERT_TRUE(wait_for([&] {
        return kd_test::read_file(dir / "kdnotify.args").find("-j 12 -x -o complete") !=
               std::string::npos;
    })) << log();
    EXPECT_EQ(stop("12"), RJ_ERR_JOB_NOT_FOUND);
    EXPECT_TRUE(journal().empty());
}

// A scheduler that died after this daemon acknowledged a job, and before
// it recorded the job running, sends it again: the second send is taken
// as the job that runs, so its program starts once and one journal entry
// stands for it. A job sent after it starts as usual (the queue keeps its
// order, so a second copy of the first would have started before it).
TEST_F(KdservicedJobs, AJobSentAgainWhileItRunsRunsOnce)
{
    install_job_programs();
    start_proven({}, {standin_env()});
    send("12", RJ_TYPE_SCAN_CONTROL);
    ASSERT_TRUE(wait_for([&] { return kd_test::exists(dir / "kdmediamgr.args"); })) << log();
    send("12", RJ_TYPE_SCAN_CONTROL);
    send("13", RJ_TYPE_SCAN_CONTROL);
    ASSERT_TRUE(wait_for([&] {
        return kd_test::read_file(dir / "kdmediamgr.args").find("-j 13") != std::string::npos;
    })) << log();
    EXPECT_EQ(kd_test::read_file(dir / "kdmediamgr.args"), "-a scan -j 12\n-a scan -j 13\n");
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_EQ(stop("12"), 0) << log();
    EXPECT_EQ(stop("13"), 0) << log();
    // Each is reported once, and nothing of either is left.
    std::string args;
    ASSERT_TRUE(wait_for([&] {
        args = kd_test::read_file(dir / "kdnotify.args");
        return args.find("-j 12 -x -o complete") != std::string::npos &&
               args.find("-j 13 -x -o complete") != std::string::npos && journal().empty();
    })) << args << log();
    EXPECT_EQ(args.find("-j 12 -x -o complete"), args.rfind("-j 12 -x -o complete")) << args;
}

TEST_F(KdservicedJobs, SkewedChunksAreRefusedAndStartOver)
{
    start_proven();
    struct Case {
        const char *what;
        Bytes body;
        int status;
    } cases[] = {
        {"more data than the total", chunk(10, true, false, 20), RJ_ERR_RPC_SKEWED},
        {"a later chunk without a first", chunk(10, false, true, 10), RJ_ERR_RPC_SKEWED},
        {"a total past the largest job", chunk(0xfffffff0u, true, false, 8), RJ_ERR_RPC_SKEWED},
        {"a first chunk within bounds", chunk(30, true, false, 20), 0},
        {"a last chunk short of the total", chunk(30, false, true, 5), RJ_ERR_RPC_SKEWED},
        {"the accumulator gone after it", chunk(30, false, true, 5), RJ_ERR_RPC_SKEWED},
        {"a job that does not decode", chunk(8, true, true, 8), RJ_ERR_BAD_VERSION},
    };
    for (const Case &c : cases)
        EXPECT_EQ(status_of(RJ_MODULE, kSendJob, c.body), c.status) << c.what << log();
    EXPECT_TRUE(journal().empty());
}

// The owners of jobs: alice may restore her own data only, bob may back
// his up and restore it; the daemon reads them from the store's files.
class KdservicedJobOwners : public KdservicedJobs
{
  protected:
    void SetUp() override
    {
        KdservicedJobs::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qcl__local_setup(&err) && qus__local_setup(&err) && qde__local_setup(&err))
            << std::hex << err;
        set_up = true;
        user("alice", cls("readers", QCL_RIGHT_RESTSELF));
        user("bob", cls("owners", QCL_RIGHT_BACKUPSELF | QCL_RIGHT_RESTSELF));
    }
    void TearDown() override
    {
        int err = 0;
        if (set_up) {
            qde__local_teardown(&err);
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
        }
        qde__term();
        qus__term();
        KdservicedJobs::TearDown();
    }
    static qob_object *make(int type, const char *name, const std::function<void(qob_object *)> &fill)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name, &request, &err));
        fill(request);
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << name << std::hex << err;
        qob__free(request);
        return made;
    }
    static qob_object *cls(const char *name, uint32_t rights)
    {
        return make(QOB_TYPE_CLASS, name,
                    [&](qob_object *o) { reinterpret_cast<qcl_class *>(o)->rights = rights; });
    }
    static void user(const char *name, const qob_object *c)
    {
        make(QOB_TYPE_USER, name,
             [&](qob_object *o) { reinterpret_cast<qus_user *>(o)->class_uuid = c->uuid; });
    }
    bool set_up = false;
};

TEST_F(KdservicedJobOwners, TheOwnersClassMustHoldTheRightTheJobNeeds)
{
    install_job_programs();
    // The mount program records its argument vector, one word a line, and
    // its pid, and runs until the test lets it go (or its installation is
    // gone), so that the journal is read while the job is in its mount.
    const std::string mount_program = inst.root + "/bin/kdexec";
    std::filesystem::remove(mount_program);
    kd_test::write_file(mount_program,
                        "#!/bin/sh\n"
                        "echo $$ > \"$KD_STANDIN_DIR/kdexec.pid\"\n"
                        "printf '%s\\n' \"$(basename \"$0\")\" \"$@\" \\\n"
                        "    > \"$KD_STANDIN_DIR/kdexec.part\"\n"
                        "mv \"$KD_STANDIN_DIR/kdexec.part\" \"$KD_STANDIN_DIR/kdexec.args\"\n"
                        "until [ -e \"$KD_STANDIN_DIR/kdexec.go\" ] || [ ! -d \"" +
                            inst.temp + "\" ]; do sleep 0.05; done\n");
    ASSERT_EQ(chmod(mount_program.c_str(), 0755), 0);
    start_proven({"-d"}, {standin_env()});
    // alice's backup fails at intake, its reservation released.
    send("alice/12", RJ_TYPE_BACKUP, true);
    EXPECT_TRUE(log_shows("Error: can't run job alice/12 because class readers lacks required "
                          "privilege"))
        << log();
    std::string notices;
    ASSERT_TRUE(wait_for([&] {
        notices = kd_test::read_file(dir / "kdnotify.args");
        return notices.find("-j alice/12 -x -o complete") != std::string::npos;
    })) << log();
    EXPECT_NE(notices.find(" -a reserve"), std::string::npos) << notices;
    EXPECT_EQ(notices.find("-j alice/12 -o release"), std::string::npos) << notices;

    // bob's backup takes the same drive over, tells the scheduler to let go of
    // it, and mounts a volume on it: the argument vector the mount program
    // gets, word by word.
    send("bob/13", RJ_TYPE_BACKUP, true);
    std::string mount;
    ASSERT_TRUE(wait_for([&] { return !(mount = kd_test::read_file(dir / "kdexec.args")).empty(); }))
        << log();
    char drive_text[UU_STRING_SIZE] = "";
    uu__to_string(&drive, drive_text);
    EXPECT_EQ(mount.rfind(std::string("kdexec\n-a\nmountvolume\n-j\nbob/13\n-y\nappend\n-d\n") +
                              drive_text + "\n-c\n",
                          0),
              0u)
        << mount;
    // The notice and the mount are two programs started one after the
    // other: either may write its record first.
    EXPECT_TRUE(wait_for([&] {
        return kd_test::read_file(dir / "kdnotify.args").find("-j bob/13 -o release") !=
               std::string::npos;
    })) << kd_test::read_file(dir / "kdnotify.args");
    // While bob's mount runs, its entry is the journal's only one (alice's
    // job, failed at intake, left none), and it names the mount's process.
    const int mounting = std::atoi(kd_test::read_file(dir / "kdexec.pid").c_str());
    ASSERT_GT(mounting, 0);
    std::vector<std::string> entries;
    EXPECT_TRUE(wait_for([&] {
        entries = journal();
        return entries.size() == 1u && journal_pid(entries[0]) == mounting;
    })) << entries.size()
        << log();
    kd_test::write_file(dir / "kdexec.go", "");
}

// The administrative server has a virtual library of its own host made:
// its directory appears.
TEST_F(KdservicedJobOwners, AVirtualDevicesDirectoryIsMadeOnTheProvenServersWord)
{
    const std::string attach = dir.path() + "/vlib";
    qob_object *lib = make(QOB_TYPE_DEVICE, "vlib", [&](qob_object *o) {
        auto *d = reinterpret_cast<qde_device *>(o);
        d->zantu_port = d->zan_id = -1;
        d->flags = QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL;
        int e = 0;
        qde__add_attachment(d, &host, attach.c_str(), nullptr, &e);
    });
    ASSERT_NE(lib, nullptr);
    start_proven();
    Bytes body(20, 0);
    body[0] = RVD_CONFIG_CREATE;
    uu_uuid net{};
    uu__to_network(&lib->uuid, &net);
    std::memcpy(body.data() + 4, &net, sizeof net);
    EXPECT_EQ(status_of(CVD_MODULE_RVD, kRvdCfg, body), 0) << log();
    EXPECT_TRUE(std::filesystem::is_directory(attach));
}

// A program of another host of the domain, under the administrative
// server's certificate, configures a virtual library attached to the
// daemon's host: the call goes to the daemon, which makes the directory.
TEST_F(KdservicedJobOwners, AVirtualLibraryOfTheDaemonsHostIsMadeFromAnotherHost)
{
    const std::string attach = dir.path() + "/vlib";
    qob_object *lib = make(QOB_TYPE_DEVICE, "vlib", [&](qob_object *o) {
        auto *d = reinterpret_cast<qde_device *>(o);
        d->zantu_port = d->zan_id = -1;
        d->flags = QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL;
        int e = 0;
        qde__add_attachment(d, &host, attach.c_str(), nullptr, &e);
    });
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(qho__init(), QHO_VERSION);
    int err = 0;
    ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
    // The daemon's host as this process's store knows it.
    char me[UU_STRING_SIZE] = "";
    uu__to_string(&host, me);
    ASSERT_TRUE(kd_test::make_host_object(me, "admin", "127.0.0.1", QHO_ROLE_ADMIN, false, &err))
        << std::hex << err;
    start_proven();
    // This process now speaks for another host.
    cvu_host_id id{};
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    ASSERT_TRUE(uu__from_string(&id.host, "aaaaaaaa-0000-0000-0000-00000000000b", &err));
    cvu__register_host_id(nullptr, &err);
    ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
    cvu__free_host_id_contents(&id);
    ASSERT_TRUE(cvu__register_host_data("farhost", nullptr, "farhost", nullptr, &err))
        << std::hex << err;
    EXPECT_TRUE(rvd__configure(RVD_CONFIG_CREATE, reinterpret_cast<qde_device *>(lib), &err))
        << std::hex << err << log();
    EXPECT_TRUE(std::filesystem::is_directory(attach));
    qho__local_teardown(&err);
    qho__term();
}

// A job acknowledged and then lost with its daemon is reported failed by
// the next one, so that it is never silently gone: its journal entry stays
// until the report was delivered (the scheduler keeps such a job running
// until it hears), and a report the notifier could not deliver is sent
// again at a watchdog pass.
TEST_F(KdservicedJobs, AJobAcknowledgedBeforeASigkillIsReportedFailed)
{
    const struct {
        const char *name;
        bool first_delivery_fails;
        size_t reports;
    } cases[] = {{"delivered", false, 1}, {"sent again", true, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_job_programs(false);
        std::filesystem::remove(dir / "kdnotify.args");
        start_proven({}, {standin_env(), "KDSERVICED_WATCHDOG_MS=100"});
        ASSERT_FALSE(HasFatalFailure());
        send("12", RJ_TYPE_SCAN_CONTROL);
        ASSERT_TRUE(wait_for([&] { return kd_test::exists(dir / "kdmediamgr.args"); })) << log();
        ASSERT_EQ(journal().size(), 1u);
        int pid = 0;
        ASSERT_TRUE(wait_for([&] { return (pid = journal_pid(journal().at(0))) > 0; }));
        disconnect();
        daemon.kill_hard();
        std::filesystem::remove(dir / "kdmediamgr.args");
        install_job_programs();
        if (c.first_delivery_fails) {
            const std::string path = inst.root + "/bin/kdnotify";
            std::filesystem::remove(dir / "kdnotify.failed");
            // Records its arguments; fails its first delivery only.
            const std::string fails_once = "#!/bin/sh\n"
                                           "echo \"$@\" >> \"$KD_STANDIN_DIR/kdnotify.args\"\n"
                                           "m=\"$KD_STANDIN_DIR/kdnotify.failed\"\n"
                                           "[ -e \"$m\" ] && exit 0\n"
                                           ": > \"$m\"\n"
                                           "exit 2\n";
            kd_test::write_file(path, fails_once);
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        ASSERT_TRUE(daemon.restart()) << log();
        std::string args;
        ASSERT_TRUE(wait_for([&] {
            args = kd_test::read_file(dir / "kdnotify.args");
            return std::count(args.begin(), args.end(), '\n') >= static_cast<long>(c.reports) &&
                   journal().empty();
        })) << args
            << log();
        size_t reports = 0;
        for (size_t at = args.find("-j 12 -x -o complete"); at != std::string::npos;
             at = args.find("-j 12 -x -o complete", at + 1))
            ++reports;
        EXPECT_EQ(reports, c.reports) << args;
        EXPECT_NE(args.find(" -a exec"), std::string::npos) << args;
        // Its program, still running under the recorded pid, is stopped.
        EXPECT_TRUE(wait_for([&] { return gone(pid); }));
        daemon.stop();
    }
}

TEST_F(KdservicedJobs, RestartContextsAndVirtualDevicesFromTheProvenServer)
{
    start_proven();
    rre_context c{};
    std::strcpy(c.job_id, "alice/12");
    std::strcpy(c.vid, "VOL001");
    int err = 0;
    ASSERT_TRUE(rre__set_context(&c, &err)) << std::hex << err << log();
    rre_context got{};
    got.uuid = c.uuid;
    ASSERT_TRUE(rre__get_context(&got, &err)) << std::hex << err;
    unsigned char a[RRE_WIRE_LEN], b[RRE_WIRE_LEN];
    rre__encode_context(&c, a);
    rre__encode_context(&got, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    uu_list *found = nullptr;
    rre_context filter{};
    std::strcpy(filter.job_id, "alice/12");
    ASSERT_TRUE(rre__find_context(&filter, &found, &err)) << std::hex << err;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->count, 1);
    EXPECT_EQ(uu__compare(&found->uuids[0], &c.uuid), 0);
    uu__free_uuid_list(&found);
    ASSERT_TRUE(rre__delete_context(&c.uuid, &err)) << std::hex << err;
    EXPECT_FALSE(rre__get_context(&got, &err));

    // A text filling its whole field is not terminated.
    Bytes full(RRE_WIRE_LEN, 0);
    std::memset(full.data() + 420, 'p', 43);
    EXPECT_EQ(status_of(CVD_MODULE_RRE, kRreSet, full), CVD_ERR_MALFORMED);
    // A nil device uuid names no device.
    EXPECT_EQ(status_of(CVD_MODULE_RVD, kRvdCfg, Bytes(20, 0)), RVD_ERR_BAD_UUID);
}

// The proven server itself sending nonsense: random chunks, totals and
// bodies of every job, restart-context and virtual-device request (fixed
// seed). Each is answered, and a real job still goes through afterwards.
TEST_F(KdservicedJobs, RandomRequestsOfTheJobGroupsFromTheProvenServer)
{
    install_job_programs();
    start_proven({}, {standin_env()});
    std::mt19937 rng(90);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const int modules[] = {RJ_MODULE, CVD_MODULE_RRE, CVD_MODULE_RVD};
    for (int i = 0; i < 300; ++i) {
        const int module = modules[pick(3)];
        const int message = static_cast<int>(pick(12));
        Bytes body(pick(2) == 0 ? pick(40) : pick(CVD_BUFFER_SIZE - NS_HEADER_SIZE));
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(pick(4) == 0 ? 0 : rng());
        if (module == RJ_MODULE && body.size() >= 8 && pick(2) == 0)
            put32(body, 0, pick(3) == 0 ? static_cast<uint32_t>(rng()) : pick(4096));
        ASSERT_NE(status_of(module, message, body), -1) << i << " " << module << "." << message
                                                         << log();
    }
    send("12", RJ_TYPE_SCAN_CONTROL);
    ASSERT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdmediamgr.args") == "-a scan -j 12\n"; }))
        << log();
}

// Without a certificate proving the administrative server nobody sends
// jobs or changes device directories; restart contexts need a proven host
// of the domain or a login.
TEST_F(KdservicedJobs, AnUnprovenPeerIsRefusedEveryJobRequest)
{
    plain_security();
    start();
    kd_test::RawPeer p;
    ASSERT_TRUE(greet(&p));
    Bytes manage(224, 0);
    manage[0] = RJ_MJ_CANCEL;
    std::memcpy(manage.data() + 40, "alice/12", 9);
    struct Case {
        int module, message;
        Bytes body;
    } cases[] = {
        {RJ_MODULE, kSendJob, chunk(8, true, true, 8)},
        {RJ_MODULE, kManageJob, manage},
        {CVD_MODULE_RRE, kRreSet, Bytes(RRE_WIRE_LEN, 0)},
        {CVD_MODULE_RVD, kRvdCfg, Bytes(20, 0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.status_of(c.module, c.message, c.body), CVD_ERR_UNTRUSTED_HOST)
            << c.module << "." << c.message << log();
}

} // namespace
