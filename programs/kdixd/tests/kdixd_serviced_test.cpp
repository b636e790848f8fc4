// The import cycle as the domain runs it: an index file lies where a
// backup on the administrative server writes it, kdserviced is asked to
// import, starts the real kdixd with the host's name, and kdixd imports the
// file, disposes of it, reports the update done and serves the new catalog.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "core/catalog/deleted_archives.h"
#include "core/catalog/index/index_database.h"
#include "core/jobs/restart_manager.h"
#include "core/catalog/index/tests/support/import_test_support.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/proven_serviced.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "platform/memory/memory.h"
#include "testsupport/file_watch.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

KD_TEST_HELPER(ixd_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

class KdixdServiced : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        // kdserviced starts the components it finds in the installation.
        ASSERT_EQ(mkdir((inst.root + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KDIXD_PROGRAM, (inst.root + "/bin/kdixd").c_str()), 0);
        // Its flags reach kdixd through kdnotify, which reaches the daemon
        // as this host's service daemon.
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (inst.root + "/bin/kdnotify").c_str()), 0);
        daemon.map_own_port();
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        host = id.host;
        cvu__free_host_id_contents(&id);
        // A backup on this host writes its index files below the host's name.
        client_dir = inst.admin + "/history/host/admin";
        ASSERT_EQ(system(("mkdir -p '" + client_dir + "'").c_str()), 0);
        qix__init();
    }
    void TearDown() override
    {
        qix__term();
        ProvenServiced::TearDown();
    }
    std::string log() const
    {
        std::ifstream in(inst.temp + "/kdixd.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The daemons' own lines are the events waited for.
    template <class F> static bool wait_for(F done, int timeout_ms = 60000)
    {
        for (int waited = 0;; waited += 20) {
            if (done()) return true;
            if (waited >= timeout_ms) return false;
            struct timespec ts {
                0, 20 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
    }
    bool log_shows(const std::string &text) const
    {
        return wait_for([&] { return log().find(text) != std::string::npos; });
    }
    bool exists(const std::string &leaf) const
    {
        struct stat st {
        };
        return lstat((client_dir + "/" + leaf).c_str(), &st) == 0;
    }

    uu_uuid host{};
    std::string client_dir;
};

TEST_F(KdixdServiced, AnIndexFileIsImportedAndBrowsable)
{
    std::ofstream(client_dir + "/13.06.06.2") << kd_test::lines(kd_test::example_lines());
    daemon.map_own_port();
    start_daemon({"-d"}, {"KDIXD_WATCHDOG_MS=500"});
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err;
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    ASSERT_TRUE(log_shows("admin updater (")) << log();
    EXPECT_TRUE(log_shows("checked out (no general errors)")) << log();
    EXPECT_TRUE(log_shows(client_dir + "/13.06.06.2 imported")) << log();
    EXPECT_FALSE(exists("13.06.06.2"));
    EXPECT_TRUE(exists("indices.cur"));
    // kdserviced heard that the update is done: its queue holds nothing of
    // the host any more.
    EXPECT_TRUE(wait_for([&] {
        return kd_test::serviced_log(inst).find("index updater for admin reported success") !=
               std::string::npos;
    })) << kd_test::serviced_log(inst);
    char text[UU_STRING_SIZE] = "";
    uu__to_string(&host, text);
    EXPECT_TRUE(wait_for([&] {
        return kd_test::read_file(inst.temp + "/kdserviced.qix").find(text) == std::string::npos;
    })) << kd_test::read_file(inst.temp + "/kdserviced.qix");

    // Nobody browsed: the daemon leaves soon after its report, 10 seconds
    // later, or 12 when kdserviced's own connection closed after it.
    EXPECT_TRUE(log_shows("idle time limit exceeded -- max is 1")) << log();
    // The catalog of the host, through the port kdserviced registers for
    // the daemon it starts again.
    qix__r_handle *h = nullptr;
    ASSERT_TRUE(qix__r_connect(&cvd__admin_cdesc, "admin", &h, &err)) << std::hex << err << log();
    ASSERT_TRUE(qix__r_open(h, &err)) << std::hex << err << log();
    char path[1024] = "/data/d";
    int current = 0;
    ASSERT_TRUE(qix__r_set_dir(h, path, sizeof path, 5, 1, &current, &err))
        << std::hex << err << log();
    EXPECT_STREQ(path, "/data/d");
    qix__dir_h *dir_h = nullptr;
    ASSERT_TRUE(qix__r_read_dir(h, 0, &dir_h, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::names_of(dir_h), std::vector<std::string>{"b"});
    qix__free_dir(dir_h, &err);
    EXPECT_TRUE(qix__r_disconnect(h, &err)) << std::hex << err;
}

// Before the domain's first import there is no index directory root at
// all: the daemon a browser has kdserviced start makes the root as an
// index stream would and answers that the host has no backup indices, as
// for an empty catalog (it ended, 0x20008F06, when it could not enter the
// root). The browser, proven by its certificate with trusted hosts on, is
// judged through the object store, which the daemon then sets up for the
// first time (the judgement failed, "object type not registered", and the
// browser was refused as untrusted).
TEST_F(KdixdServiced, BeforeAnyImportABrowserFindsNoIndices)
{
    const std::string root = inst.admin + "/history/host";
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    kd_test::write_file(inst.admin + "/config/default/security",
                        "securecomms:                 on\ntrusted hosts:               on\n");
    start_daemon({"-d"}, {"KDIXD_WATCHDOG_MS=500"});
    ASSERT_FALSE(HasFatalFailure());
    qix__r_handle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__r_connect(&cvd__admin_cdesc, "admin", &h, &err))
        << std::hex << err << kd_test::serviced_log(inst) << log();
    EXPECT_FALSE(qix__r_open(h, &err));
    EXPECT_EQ(err, QIX_ERR_NO_HOST_INDICES) << std::hex << err << log();
    struct stat st {
    };
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(qix__r_disconnect(h, &err)) << std::hex << err;
}

// A run that fails reaches kdserviced as a fatal error with its code; the
// file stays for a later run.
TEST_F(KdixdServiced, AFailedRunIsReportedWithItsCode)
{
    struct Case {
        const char *name, *env, *report;
    } cases[] = {
        {"the launch fails", "CVSIMLAUNCHERR=20009d10",
         "index updater for admin reported fatal_error, fail_code 0x20009D10"},
        {"the update fails", "CVSIMUPDATEERR=20009d4e",
         "index updater for admin reported fatal_error, fail_code 0x20009D4E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(client_dir + "/13.06.06.2") << kd_test::lines(kd_test::example_lines());
        daemon.map_own_port();
        start_daemon({"-d"}, {c.env});
        ASSERT_FALSE(HasFatalFailure());
        int err = 0;
        ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err;
        EXPECT_TRUE(wait_for([&] {
            return kd_test::serviced_log(inst).find(c.report) != std::string::npos;
        })) << kd_test::serviced_log(inst)
            << log();
        EXPECT_TRUE(exists("13.06.06.2"));
        // The next case starts afresh.
        int e = 0;
        cvu__register_shared_conn(nullptr);
        qsd__disconnect(shared, &e);
        shared = nullptr;
        daemon.stop();
        std::remove((inst.temp + "/kdixd.log").c_str());
        std::remove((inst.temp + "/kdserviced.log").c_str());
        std::remove((inst.temp + "/kdserviced.qix").c_str());
        std::remove((client_dir + "/NOUPDATE").c_str());
    }
}

// The deletion files name the host's directory by its name.
int host_dir_name(const uu_uuid *, char *name, int *err)
{
    *err = 0;
    std::strcpy(name, "admin");
    return 1;
}

// A kdixd for the host's name applies the deletion marks: its updater finds
// the host's uuid through the host object, reads the deletion records of
// the host and flags them done.
TEST_F(KdixdServiced, ApplyQdaForAClientNamedByItsHost)
{
    const std::string ascii = dir.path() + "/example.ascii";
    std::ofstream(ascii) << kd_test::lines(kd_test::example_lines());
    qix__fh *fh = nullptr;
    qix__arch_rec *a = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__open((client_dir + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                          0600, &fh, &err))
        << std::hex << err;
    ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__read_arch(fh, 0, &a, &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(fh, &err));
    qda__init();
    cvcf__set_u2n_cb(host_dir_name, nullptr);
    qda_record *r = nullptr;
    int created = 0;
    ASSERT_TRUE(qda__add_deletion(a->volume_id, a->volume_tag, static_cast<int32_t>(a->vol_ctime),
                                  a->file_no, a->section, static_cast<int32_t>(a->ctime), &host, 0,
                                  &r, &created, &err))
        << std::hex << err;
    qix__free_arch(a);
    ASSERT_TRUE(qda__append(&err)) << std::hex << err;
    qda__term();
    ASSERT_NE(kd_test::read_file(client_dir + "/.deletions.0"), "");

    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::FrameDaemon kdixd;
    ASSERT_TRUE(kdixd.start(inst, kd_test::FrameDaemon::kTerminal, {"admin", "0"}));
    ASSERT_TRUE(kdixd.shows("kdixd> ")) << kdixd.seen();
    ASSERT_TRUE(kdixd.type("clup 8"));
    ASSERT_TRUE(log_shows("checked out (no general errors)")) << log();
    EXPECT_TRUE(log_shows("amx deletions: 0(2)")) << log();
    ASSERT_TRUE(kdixd.type("Q"));
    EXPECT_EQ(kdixd.wait_exit(), 0);
    EXPECT_EQ(kd_test::read_file(client_dir + "/.deletions.0"), "") << "flagged done";
    ASSERT_TRUE(qix__open((client_dir + "/indices.cur").c_str(), QIX_O_READ, 0, &fh, &err));
    ASSERT_TRUE(qix__read_arch(fh, 0, &a, &err)) << std::hex << err;
    EXPECT_EQ(a->removed, 1);
    qix__free_arch(a);
    qix__close(fh, &err);
}

// An unfinished index file of a backup whose restart context kdserviced
// still keeps waits for the restart; one whose context is gone is disposed
// of at once.
TEST_F(KdixdServiced, AnUnfinishedFileWaitsForItsRestartContext)
{
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rre__init(), RRE_VERSION);
    rre_context c{};
    int err = 0;
    c.client = host;
    c.type = RRE_TYPE_BACKUP;
    std::strcpy(c.job_id, "admin/7");
    c.restartable = 1;
    ASSERT_TRUE(rre__set_context(&c, &err)) << std::hex << err;
    char kept[UU_STRING_SIZE] = "";
    uu__to_string(&c.uuid, kept);
    std::ofstream(client_dir + "/13.06.06.1") << "F0\nC" << kept << "\n";
    std::ofstream(client_dir + "/13.06.06.2") << "F0\nC0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9\n";
    kd_test::FrameDaemon kdixd;
    ASSERT_TRUE(kdixd.start(inst, kd_test::FrameDaemon::kTerminal, {"admin", "0"}));
    ASSERT_TRUE(kdixd.shows("kdixd> ")) << kdixd.seen();
    ASSERT_TRUE(kdixd.type("ascscan"));
    ASSERT_TRUE(kdixd.type("url"));
    EXPECT_TRUE(kdixd.shows("List is empty.")) << kdixd.seen();
    EXPECT_TRUE(exists("13.06.06.1")) << log();
    EXPECT_FALSE(exists("13.06.06.2")) << log();
    ASSERT_TRUE(kdixd.type("Q"));
    EXPECT_EQ(kdixd.wait_exit(), 0);
    rre__term();
}

// The client's directory on a small file system of its own, one block
// short of room for the copy: no updater runs and kdserviced hears of a
// full disk. (Mounting needs root.)
TEST_F(KdixdServiced, OneBlockShortIsReportedAsAFullDisk)
{
    if (mount("tmpfs", client_dir.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs of the test's own: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{client_dir};
    const std::string ascii = dir.path() + "/example.ascii";
    std::ofstream(ascii) << kd_test::lines(kd_test::example_lines());
    qix__fh *fh = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__open((client_dir + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                          0600, &fh, &err))
        << std::hex << err;
    ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(fh, &err));
    std::ofstream(client_dir + "/13.06.06.2") << kd_test::lines(kd_test::example_lines());
    struct stat st {
    };
    struct statvfs fs {
    };
    ASSERT_EQ(stat((client_dir + "/indices.cur").c_str(), &st), 0);
    ASSERT_EQ(statvfs(client_dir.c_str(), &fs), 0);
    const uint64_t needed = (static_cast<uint64_t>(st.st_size) + fs.f_frsize - 1) / fs.f_frsize;
    {
        std::ofstream filler(client_dir + "/filler", std::ios::binary);
        const std::string block(fs.f_frsize, 'x');
        for (uint64_t n = fs.f_bavail - (needed - 1); n > 0; --n)
            filler << block;
    }
    daemon.map_own_port();
    start_daemon({"-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err;
    EXPECT_TRUE(wait_for([&] {
        return kd_test::serviced_log(inst).find("index updater for admin reported disk_full") !=
               std::string::npos;
    })) << kd_test::serviced_log(inst)
        << log();
    EXPECT_TRUE(log_shows("filesystem too full for import; ")) << log();
    EXPECT_EQ(log().find("updater running"), std::string::npos) << log();
    EXPECT_TRUE(exists("13.06.06.2"));
}

// What stops updates, and what the operators' mail must then say.
struct StopMailCase {
    const char *name;
    const char *file;    // in the client directory
    const char *content; // of that file
    const char *says;    // in the mail's body
};

const StopMailCase stop_mail_cases[] = {
    {"UnusableCurrentDatabase", "indices.cur", "xxxxxxxx", "current index database is unusable"},
    // Left by hand: the daemon made no body for it.
    {"NoupdateLeftByHand", "NOUPDATE", "", "NOUPDATE file found for this host"},
    {"NoupdateWithALaterTime", "NOUPDATE", "2099/01/01.00:00:00\n",
     "NOUPDATE file found for this host; it contains 2099/01/01.00:00:00"},
};

void PrintTo(const StopMailCase &c, std::ostream *os)
{
    *os << c.name;
}

class KdixdServicedStopMail : public KdixdServiced, public testing::WithParamInterface<StopMailCase>
{
};

// The operators whose class holds the right to internal error mail are
// told, through the operations policy's mail server (an SMTP sink), that
// updates stopped and why; the mail carries the log's tail.
TEST_P(KdixdServicedStopMail, IsMailedToTheOperatorsWithItsReason)
{
    const StopMailCase &c = GetParam();
    kd_test::ScratchDir sink_dir;
    kd_test::HelperProcess sink;
    ASSERT_TRUE(sink.start("ixd_smtp_sink", {sink_dir.path()}));
    ASSERT_TRUE(sink.wait_ready());
    char line[256];
    std::string operations;
    for (auto [tag, value] : {std::pair<std::string, std::string>{"mail server", "127.0.0.1"},
                              {"mail port", kd_test::read_file(sink_dir.path() + "/port")}}) {
        std::snprintf(line, sizeof line, "%-28s %s\n", (tag + ":").c_str(), value.c_str());
        operations += line;
    }
    kd_test::write_file(inst.admin + "/config/default/operations", operations);
    // The class and its user, made in the administrative server's store
    // before its service daemon starts.
    int err = 0;
    qcl__init();
    qus__init();
    ASSERT_TRUE(qcl__local_setup(&err)) << std::hex << err;
    ASSERT_TRUE(qus__local_setup(&err)) << std::hex << err;
    qob_object *request = nullptr, *made = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "operators", &request, &err));
    reinterpret_cast<qcl_class *>(request)->rights = QCL_RIGHT_MAILERRORS;
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;
    uu_uuid operators = made->uuid;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_USER, "olga", &request, &err));
    auto *user = reinterpret_cast<qus_user *>(request);
    user->class_uuid = operators;
    user->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, 17));
    std::memcpy(user->email, "olga@example.org", 17);
    made = nullptr;
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;

    std::string content = c.content;
    if (std::string(c.file) == "indices.cur")
        while (content.size() < 512)
            content += content;
    std::ofstream(client_dir + "/" + c.file) << content;
    start_daemon({}, {"KDIXD_WATCHDOG_MS=100"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err;
    auto record = [&] {
        std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    };
    // The sink writes each line as it comes: its file's changes are the
    // events, and the mail's end is the last.
    EXPECT_TRUE(log_shows("email notification of internal error sent to olga@example.org"))
        << log();
    EXPECT_TRUE(exists(c.file) && exists("NOUPDATE"));
    EXPECT_TRUE(kd_test::until_files_change(
        {sink_dir.path()}, [&] { return record().find("\n.\n") != std::string::npos; }));
    std::string mail = record();
    EXPECT_NE(mail.find("olga@example.org"), std::string::npos) << mail;
    EXPECT_NE(mail.find("internal index daemon error detected"), std::string::npos) << mail;
    EXPECT_NE(mail.find(c.says), std::string::npos) << mail;
    EXPECT_NE(mail.find("Tail of kdixd log follows:"), std::string::npos) << mail;
    qus__local_teardown(&err);
    qcl__local_teardown(&err);
    qus__term();
    qcl__term();
}

INSTANTIATE_TEST_SUITE_P(Stops, KdixdServicedStopMail, testing::ValuesIn(stop_mail_cases),
                         [](const testing::TestParamInfo<StopMailCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
