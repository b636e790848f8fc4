// dumpdev by the real kdtool against the real kdserviced: the hardware
// error log of vd1 on the administrative server, as the device layer
// writes it (a header and command entries), shown, filtered and cleared;
// from a media server of the domain, the log its device layer sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/devices/devices.h"
#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/domain_members.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;

// The device layer of a host sending entries (the bytes of the file
// argv[1]) for the device argv[0] to the administrative server's log, over
// the connection it shares, as after a failed command.
KD_TEST_HELPER(log_entries)
{
    if (argc < 2) return 1;
    qob_object *device = nullptr;
    if (!kd_test::helper_login(argv[0], &device)) return 2;
    int err = 0;
    const std::string entries = kd_test::read_file(argv[1]);
    const int ok = cvcf__log_wst_event(&device->uuid, entries.data(),
                                       static_cast<int>(entries.size()), &err);
    qob__free(device);
    if (!ok) std::printf("not logged: 0x%X\n", static_cast<unsigned>(err));
    std::fflush(stdout);
    return ok ? 0 : 3;
}

class DeviceLog : public kd_test::DeviceSet
{
  protected:
    // A command entry of the device layer's log at time t (no command
    // block, sense, host or path), operation op.
    static std::string entry(uint32_t t, int op)
    {
        std::string e(48, '\0');
        e[0] = 4;
        e[1] = 48;
        for (int i = 0; i < 4; ++i)
            e[4 + i] = static_cast<char>(t >> (24 - 8 * i));
        e[10] = WST_LOG_COMMAND;
        e[26] = static_cast<char>(op);
        return e;
    }
    // The log file of vd1 with a header and the entries.
    void write_log(const std::string &entries)
    {
        const LibraryDomain::Device d = device("vd1");
        std::string header(28, '\0');
        header.replace(0, 8, std::string("WST-LOG\0", 8));
        header[8] = 1;
        header[9] = 28;
        uu_uuid net{};
        uu__to_network(&d.d.header.uuid, &net);
        header.replace(12, 16, reinterpret_cast<const char *>(&net), 16);
        const std::string dir = inst.admin + "/log/device/vd1";
        std::filesystem::create_directories(dir);
        kd_test::write_file(dir + "/hardware-errors", header + entries);
    }
    std::string log_file() const { return inst.admin + "/log/device/vd1/hardware-errors"; }
};

TEST_F(DeviceLog, ShowSinceAndClear)
{
    // 2001-09-09 and 2033-05-18 (UTC).
    write_log(entry(1000000000u, WST_OP_WRITE) + entry(2000000000u, WST_OP_READ));
    kd_test::ToolRun r = tool({"dumpdev", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hardware error log for \"vd1\"")) << r.output;
    EXPECT_TRUE(has(r.output, "2001 at")) << r.output;
    EXPECT_TRUE(has(r.output, "2033 at")) << r.output;

    r = tool({"dumpdev", "-s", "2020/01/01", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "2001 at")) << r.output;
    EXPECT_TRUE(has(r.output, "2033 at")) << r.output;

    // Asked first; declined, the log stays.
    r = tool({"dumpdev", "-c", "vd1"}, "n\n");
    EXPECT_TRUE(kd_test::exists(log_file()));
    r = tool({"dumpdev", "-c", "vd1"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(kd_test::exists(log_file()));

    r = tool({"dumpdev", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "No errors have been logged for \"vd1\".\n")) << r.output;
}

TEST_F(DeviceLog, FilesAndFailures)
{
    const std::string file = dir.path() + "/copy.log";
    write_log(entry(1000000000u, WST_OP_WRITE));
    kd_test::write_file(file, kd_test::read_file(log_file()));
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"dumpdev", "-f", file}, 0, "2001 at"},
        {{"dumpdev", "-f", dir.path() + "/none.log"}, 1, "is empty.\n"},
        {{"dumpdev", "nosuch"}, 1, "Error: unable to resolve device \"nosuch\""},
        {{"dumpdev", "--nd", "-c", "--nq", "-f", file}, 0, ""},
        {{"dumpdev", "-f", file}, 1, "is empty.\n"},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
    }
    // A log that cannot be shown whole is not cleared.
    std::string damaged = entry(1000000000u, WST_OP_WRITE);
    damaged[0] = 9;
    kd_test::write_file(file, kd_test::read_file(log_file()) + damaged);
    kd_test::ToolRun r = tool({"dumpdev", "-c", "--nq", "-f", file});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "entry version 9 unrecognized")) << r.output;
    EXPECT_TRUE(kd_test::exists(file)) << r.output;
}

// kdtool on a media server B of the domain (certified, as a manual
// provisioning leaves it): the log lives on the administrative server and
// is read and deleted through its service daemon, which trusts B's
// certificate for the deletion.
class DeviceLogFromMember : public DeviceLog
{
  protected:
    void prepare_domain() override
    {
        DeviceLog::prepare_domain();
        if (HasFatalFailure()) return;
        const char *saved = getenv("KDREGISTRY");
        const std::string own_registry = saved != nullptr ? saved : "";
        ASSERT_TRUE(kd_test::make_serviced_installation(b_dir.path(), &b, false));
        if (own_registry.empty())
            unsetenv("KDREGISTRY");
        else
            setenv("KDREGISTRY", own_registry.c_str(), 1);
        std::string error;
        const std::string registry = inst.root + "/registry";
        ASSERT_TRUE(kd_test::make_domain_member(registry, b.root + "/registry",
                                                "33333333-3333-3333-3333-333333333333", "hostb",
                                                &error, "127.0.0.2", b_roles()))
            << error;
        ASSERT_TRUE(kd_test::certify_member(registry, b.root + "/registry", &error)) << error;
    }
    virtual int b_roles() const { return QHO_ROLE_MEDIASERVER; }
    // B's device layer sends the entries for vd1 to the server's log.
    void log_from_b(const std::string &entries)
    {
        const std::string file = dir.path() + "/entries";
        kd_test::write_file(file, entries);
        kd_test::HelperOptions options;
        options.env = b_env();
        kd_test::HelperResult h = kd_test::run_helper("log_entries", {"vd1", file}, options);
        ASSERT_TRUE(h.finished && kd_test::exited_with(h.status, 0)) << h.status << h.output;
        ASSERT_TRUE(kd_test::exists(log_file()));
    }
    // The daemon proves B's certificate on loopback in the test mode of
    // its trust check.
    std::vector<std::string> daemon_args() override
    {
        const std::string file = dir.path() + "/env.txt";
        kd_test::write_file(file, "TBR_MAP_127_0_0_2=127_0_0_1\n");
        return {"--envvarfile", file};
    }
    // kdtool of B's installation, reaching the administrative server as
    // the tests' own runs do.
    std::vector<std::string> b_env() const
    {
        std::vector<std::string> out = b.env;
        for (const std::string &e : env)
            if (e.rfind("TBR_MAP_", 0) == 0 || e.rfind("KDSYSTEMCTL=", 0) == 0) out.push_back(e);
        out.push_back("TBR_MAP_127_0_0_2=127_0_0_1");
        return out;
    }
    kd_test::ToolRun on_b(const std::vector<std::string> &words, const std::string &input = "")
    {
        std::vector<std::string> args{"-u", "admin", "-p", "pw"};
        args.insert(args.end(), words.begin(), words.end());
        return kd_test::run_kdtool(args, input, b_env());
    }

    kd_test::ScratchDir b_dir;
    kd_test::NdmpdInstallation b;
};

TEST_F(DeviceLogFromMember, ShownAndClearedThroughTheAdministrativeServer)
{
    log_from_b(entry(1000000000u, WST_OP_WRITE) + entry(2000000000u, WST_OP_READ));
    if (HasFatalFailure()) return;
    kd_test::ToolRun r = on_b({"dumpdev", "-s", "2020/01/01", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hardware error log for \"vd1\"")) << r.output;
    EXPECT_FALSE(has(r.output, "2001 at")) << r.output;
    EXPECT_TRUE(has(r.output, "2033 at")) << r.output;

    r = on_b({"dumpdev", "-c", "--nq", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "2001 at")) << r.output;
    EXPECT_FALSE(kd_test::exists(log_file())) << r.output;

    r = on_b({"dumpdev", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "No errors have been logged for \"vd1\".\n")) << r.output;
}

// From a client host the log is shown, but the server deletes it only for
// a trusted host.
class DeviceLogFromClient : public DeviceLogFromMember
{
  protected:
    int b_roles() const override { return QHO_ROLE_CLIENT; }
};

TEST_F(DeviceLogFromClient, ShownButNotDeleted)
{
    log_from_b(entry(1000000000u, WST_OP_WRITE));
    if (HasFatalFailure()) return;
    kd_test::ToolRun r = on_b({"dumpdev", "-c", "--nq", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "2001 at")) << r.output;
    EXPECT_TRUE(has(r.output, "Error: unable to delete log file for \"vd1\"")) << r.output;
    EXPECT_TRUE(kd_test::exists(log_file()));
}

} // namespace
