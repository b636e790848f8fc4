// Three hosts on one machine, for a domain of several hosts: each host a
// network namespace of its own on a private bridge (the bridge in a
// namespace of its own too, so the machine's own network is never touched),
// 10.77.0.1 to 10.77.0.3 on its eth0 beside the link-local IPv6 address the
// kernel gives it, its own host name (a UTS namespace) and its own
// /etc/hosts (a mount namespace), both held by a process that lives as long
// as the host. Names carry the test's process id, so parallel runs do not
// meet; everything goes at the end. Root and ip netns are needed: without
// them the test is skipped with a line saying so.
//
// On them a domain as a new user makes it: each host's own installation
// and kdserviced on the default ports, mhadm the administrative server,
// mhmed and mhcli joined by kdtool mkhost, a virtual library on mhmed, the
// client backed up to it and restored to itself and to mhadm.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <dirent.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_program.h"
#include "core/messaging/connection_manager.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "testsupport/command_output.h"
#include "testsupport/file_watch.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

struct Host {
    const char *name;
    const char *address;
};
const Host kHosts[] = {{"mhadm", "10.77.0.1"}, {"mhmed", "10.77.0.2"}, {"mhcli", "10.77.0.3"}};
constexpr int kHostCount = 3;
constexpr auto kCommandLimit = std::chrono::seconds(20);

// Listens on port argv[0] of the address argv[1], says "listening", and
// takes one connection: exit 0 when it brought the line "hello".
KD_TEST_HELPER(three_hosts_listener)
{
    if (argc < 2) return 2;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[0])));
    if (inet_pton(AF_INET, argv[1], &in.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 || listen(s, 1) != 0)
        return 3;
    std::printf("listening\n");
    std::fflush(stdout);
    int c = accept(s, nullptr, nullptr);
    if (c < 0) return 4;
    char buf[16] = {};
    ssize_t n = recv(c, buf, sizeof buf - 1, MSG_WAITALL);
    return n >= 5 && std::strncmp(buf, "hello", 5) == 0 ? 0 : 5;
}

// Run on a member host with its installation, proven by its certificate
// as its service daemon once certified: writes its own description twice,
// then tries the administrative server's description, making a policy
// class and the removal of its own description. One line each: what, and the error.
KD_TEST_HELPER(three_hosts_member_files)
{
    cvcf__init();
    qzn__init();
    cvd__init();
    int err = 0;
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err)) return 2;
    cvu__register_host_id(&id, &err);
    const uu_uuid me = id.host, admin = id.admin;
    cvu__free_host_id_contents(&id);
    cvd__cache_ident_flags(CVD_IDENT_SSL);
    const char *values[CVCF_HOST_INFO_COUNT] = {};
    values[CVCF_HI_HOST_NAME] = "told";
    auto report = [](const char *what, int e) { std::printf("%s 0x%x\n", what, e); };
    cvcf__write_host_info(&cvd__admin_cdesc, &me, values, &err);
    report("own", err);
    values[CVCF_HI_HOST_NAME] = "told again";
    cvcf__write_host_info(&cvd__admin_cdesc, &me, values, &err);
    report("own again", err);
    cvcf__write_host_info(&cvd__admin_cdesc, &admin, values, &err);
    report("admin's", err);
    cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_POLICY_CLASS, "security", 0, &err);
    report("class", err);
    char own[CVCF_OBJ_REL_LEAF_AT + 1];
    cvcf__make_obj_rel_path(&me, nullptr, own);
    cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_DELETE, CVCF_NK_HOST_DESCRIPTION, own, 0, &err);
    report("delete", err);
    return 0;
}

class ThreeHosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string id = std::to_string(getpid());
        bridge_ns = "kdb" + id;
        for (int i = 0; i < kHostCount; ++i)
            host_ns.push_back("kdh" + id + char('a' + i));
        if (geteuid() != 0 || ip({"netns", "add", bridge_ns}) != 0)
            GTEST_SKIP() << "network namespaces cannot be made here (root and ip netns are "
                            "needed): the three-host domain is not tried";
        made_bridge = true;
        ASSERT_EQ(ip({"-n", bridge_ns, "link", "add", "br0", "type", "bridge"}), 0);
        ASSERT_EQ(ip({"-n", bridge_ns, "link", "set", "br0", "up"}), 0);
        std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
        for (const Host &h : kHosts)
            hosts += std::string(h.address) + " " + h.name + "\n";
        hosts_file = dir.path() + "/hosts";
        kd_test::write_file(hosts_file, hosts);
        for (int i = 0; i < kHostCount; ++i) {
            const std::string &ns = host_ns[i];
            ASSERT_EQ(ip({"netns", "add", ns}), 0) << ns;
            made_hosts = i + 1;
            const std::string port = "vh" + std::to_string(i);
            ASSERT_EQ(ip({"-n", bridge_ns, "link", "add", port, "type", "veth", "peer", "name",
                          "eth0", "netns", ns}),
                      0);
            ASSERT_EQ(ip({"-n", bridge_ns, "link", "set", port, "master", "br0", "up"}), 0);
            ASSERT_EQ(ip({"-n", ns, "addr", "add", std::string(kHosts[i].address) + "/24", "dev",
                          "eth0"}),
                      0);
            ASSERT_EQ(ip({"-n", ns, "link", "set", "eth0", "up"}), 0);
            ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
            // The holder of the host's name and /etc/hosts: it ends when the
            // fixture closes its input.
            holders.emplace_back(new kd_test::OutsideProgram);
            ASSERT_TRUE(holders.back()->start(
                "/usr/sbin/ip",
                {"netns", "exec", ns, "unshare", "--uts", "--mount", "--propagation", "private",
                 "sh", "-c",
                 std::string("hostname ") + kHosts[i].name + " && mount --bind '" + hosts_file +
                     "' /etc/hosts && echo ready && exec cat >/dev/null"}));
            ASSERT_TRUE(holders.back()->wait_line("ready")) << holders.back()->output();
        }
    }

    void TearDown() override
    {
        for (auto &h : holders) {
            h->close_input();
            int status = 0;
            h->wait_exit(&status, std::chrono::seconds(5));
        }
        holders.clear();
        for (int i = 0; i < made_hosts; ++i)
            ip({"netns", "del", host_ns[i]});
        if (made_bridge) ip({"netns", "del", bridge_ns});
    }

    static int ip(const std::vector<std::string> &args)
    {
        kd_test::ProgramResult r = kd_test::run_program("/usr/sbin/ip", args, kCommandLimit);
        return r.started && r.finished ? r.status : -1;
    }

    // nsenter's words for a host: ip netns exec and unshare both run their
    // command in place, so the holder itself is in the host's namespaces.
    std::vector<std::string> enter(int host) const
    {
        return {"-t", std::to_string(holders[host]->pid()), "-u", "-m", "-n", "--"};
    }

    // Runs a shell command on a host: its output, *status its wait status.
    std::string on(int host, const std::string &command, int *status = nullptr,
                   std::chrono::milliseconds limit = kCommandLimit) const
    {
        std::vector<std::string> args = enter(host);
        args.insert(args.end(), {"bash", "-c", command});
        kd_test::ProgramResult r = kd_test::run_program("/usr/bin/nsenter", args, limit);
        if (status != nullptr) *status = r.started && r.finished ? r.status : -1;
        return r.output;
    }

    kd_test::ScratchDir dir;
    std::string bridge_ns, hosts_file;
    std::vector<std::string> host_ns;
    std::vector<std::unique_ptr<kd_test::OutsideProgram>> holders;
    bool made_bridge = false;
    int made_hosts = 0;
};

TEST_F(ThreeHosts, EachHostHasItsNameAndReachesTheOthersByName)
{
    for (int i = 0; i < kHostCount; ++i) {
        SCOPED_TRACE(kHosts[i].name);
        EXPECT_EQ(on(i, "hostname"), std::string(kHosts[i].name) + "\n");
        for (const Host &other : kHosts)
            EXPECT_NE(on(i, std::string("getent hosts ") + other.name).find(other.address),
                      std::string::npos);
        // The kernel's link-local address stays beside the private one.
        EXPECT_NE(on(i, "ip -6 addr show dev eth0 scope link").find("fe80::"), std::string::npos);
    }
    // The client reaches the administrative server by its name.
    kd_test::OutsideProgram listener;
    std::vector<std::string> args = enter(0);
    args.insert(args.end(), {kd_test::test_program_path(), "--kd-helper=three_hosts_listener",
                             "4000", kHosts[0].address});
    ASSERT_TRUE(listener.start("/usr/bin/nsenter", args));
    ASSERT_TRUE(listener.wait_line("listening")) << listener.output();
    int status = -1;
    on(2, "exec 3<>/dev/tcp/mhadm/4000 && printf hello >&3", &status);
    EXPECT_EQ(status, 0);
    int listener_status = -1;
    ASSERT_TRUE(listener.wait_exit(&listener_status));
    EXPECT_EQ(listener_status, 0) << listener.output();
}

// The domain on the three hosts: an installation of each host's own
// (registry file, kdconfig.txt, temp directory, bin of the built programs)
// and its kdserviced on the default ports; mhadm the administrative server.
class ThreeHostDomain : public ThreeHosts
{
  protected:
    static constexpr int kAdm = 0, kMed = 1, kCli = 2;

    void SetUp() override
    {
        ThreeHosts::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        password = random_word();
        for (int i = 0; i < kHostCount; ++i)
            ASSERT_NO_FATAL_FAILURE(make_installation(i));
    }

    void TearDown() override
    {
        // SIGTERM: a daemon stops its children first; what is left of an
        // installation (a lost child, an NDMP session) is killed after.
        for (auto &d : serviced)
            if (d) kill(d->pid(), SIGTERM);
        for (auto &d : serviced) {
            int status = 0;
            if (d && !d->wait_exit(&status, std::chrono::seconds(60))) kill(d->pid(), SIGKILL);
        }
        serviced.clear();
        stop_leftovers();
        ThreeHosts::TearDown();
    }

    std::string root(int host) const { return dir.path() + "/" + kHosts[host].name; }

    static std::string random_word()
    {
        static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        unsigned char bytes[12] = {};
        EXPECT_EQ(getrandom(bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
        std::string w;
        for (unsigned char b : bytes)
            w += kChars[b % (sizeof kChars - 1)];
        return w;
    }

    void make_installation(int host)
    {
        const std::string r = root(host);
        for (const char *d : {"", "/admin", "/admin/config", "/admin/config/default", "/db",
                              "/temp", "/bin", "/device", "/tmp"})
            ASSERT_EQ(mkdir((r + d).c_str(), 0755), 0) << r << d;
        kd_test::write_file(r + "/registry", "RootDir=" + r + "\nInstallType=" +
                                                 (host == kAdm ? "server" : "client") + "\n");
        kd_test::write_file(r + "/db/kdconfig.txt",
                            "admin dir:                   " + r +
                                "/admin\nkd dir:                      " + r +
                                "\nlocal db dir:                " + r +
                                "/db\ntemp dir:                    " + r + "/temp\n");
        // The drive and robot types the virtual devices answer as.
        auto zeros = [](int n) {
            std::string z;
            for (int i = 0; i < n; ++i)
                z += " 0";
            return z;
        };
        kd_test::write_file(r + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 1" +
                                                         zeros(8) + " 6" + zeros(3) + " 0 1" +
                                                         zeros(19) + "\n");
        kd_test::write_file(r + "/device/kd_robots", "version 10\n\"vl\" \"Tervane\" \"VL-1\" 7" +
                                                         zeros(8) + " 1" + zeros(9) + " 1" +
                                                         zeros(8) + "\n");
        const std::pair<const char *, const char *> programs[] = {
            {"kdserviced", KDSERVICED_PROGRAM}, {"kdscheduled", KDSCHEDULED_PROGRAM},
            {"kdixd", KDIXD_PROGRAM},           {"kdtool", KDTOOL_PROGRAM},
            {"kdtar", KDTAR_PROGRAM},           {"kdndmpd", KDNDMPD_PROGRAM},
            {"kdrobotd", KDROBOTD_PROGRAM},     {"kdexec", KDEXEC_PROGRAM},
            {"kdnotify", KDNOTIFY_PROGRAM},     {"kdcnotify", KDCNOTIFY_PROGRAM}};
        for (const auto &[name, path] : programs)
            ASSERT_EQ(symlink(path, (r + "/bin/" + name).c_str()), 0) << name;
    }

    // The environment of a program of host's installation.
    std::vector<std::string> env(int host) const
    {
        std::vector<std::string> e{"KDREGISTRY=" + root(host) + "/registry",
                                   "TMPDIR=" + root(host) + "/tmp", "KDSYSTEMCTL=/bin/false"};
        e.insert(e.end(), more_env.begin(), more_env.end());
        return e;
    }
    // Set before make_domain(): the daemons, and the programs they start,
    // get these too.
    std::vector<std::string> more_env;

    // kdtool on host (as admin unless login is false): its output, *status
    // its status.
    std::string kdtool(int host, const std::vector<std::string> &words, int *status,
                       bool login = true,
                       std::chrono::milliseconds limit = std::chrono::seconds(120),
                       const std::string &input = "/dev/null") const
    {
        std::vector<std::string> args = enter(host);
        args.insert(args.end(), {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", input});
        args.push_back("/usr/bin/env");
        for (const std::string &e : env(host))
            args.push_back(e);
        args.push_back(root(host) + "/bin/kdtool");
        if (login) args.insert(args.end(), {"-u", "admin", "-p", password});
        args.insert(args.end(), words.begin(), words.end());
        kd_test::ProgramResult r = kd_test::run_program("/usr/bin/nsenter", args, limit);
        *status = r.started && r.finished ? r.status : -1;
        return r.output;
    }

    // Runs kdtool and expects status 0; the output for a look.
    std::string admin(const std::vector<std::string> &words,
                      std::chrono::milliseconds limit = std::chrono::seconds(120),
                      const std::string &input = "/dev/null") const
    {
        int status = -1;
        std::string out = kdtool(kAdm, words, &status, true, limit, input);
        std::string line = "kdtool";
        for (const std::string &w : words)
            line += " " + w;
        EXPECT_EQ(status, 0) << line << "\n" << out << log_tail(kAdm) << log_tail(kMed);
        return out;
    }

    std::string log_tail(int host) const
    {
        const std::string log = kd_test::read_file(root(host) + "/temp/kdserviced.log");
        size_t at = log.size();
        for (int lines = 0; lines < 20 && at > 0; ++lines)
            at = log.rfind('\n', at - 1);
        return "\n" + std::string(kHosts[host].name) + " kdserviced.log:\n" +
               log.substr(at == std::string::npos ? 0 : at);
    }

    // Starts host's kdserviced, ready once its log holds ready.
    void start_serviced(int host, const std::string &ready)
    {
        std::vector<std::string> args = enter(host);
        args.push_back("/usr/bin/env");
        for (const std::string &e : env(host))
            args.push_back(e);
        args.insert(args.end(), {root(host) + "/bin/kdserviced", "-f", "-P", "-A", "-d"});
        serviced.emplace_back(new kd_test::OutsideProgram);
        ASSERT_TRUE(serviced.back()->start("/usr/bin/nsenter", args));
        const std::string log = root(host) + "/temp/kdserviced.log";
        ASSERT_TRUE(kd_test::until_files_change(
            {root(host) + "/temp"},
            [&] { return kd_test::read_file(log).find(ready) != std::string::npos; },
            std::chrono::seconds(60)))
            << serviced.back()->output() << log_tail(host);
    }

    // Whatever still runs a program of one of the installations.
    void stop_leftovers() const
    {
        DIR *proc = opendir("/proc");
        if (proc == nullptr) return;
        while (dirent *p = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(p->d_name));
            if (pid <= 0 || pid == getpid()) continue;
            const std::string environ =
                kd_test::read_file("/proc/" + std::string(p->d_name) + "/environ");
            for (int i = 0; i < kHostCount; ++i)
                if (environ.find("KDREGISTRY=" + root(i) + "/registry" + '\0') != std::string::npos)
                    kill(pid, SIGKILL);
        }
        closedir(proc);
    }

    // The job id kdtool reports ("... job id is admin/N.").
    static std::string job_id(const std::string &out)
    {
        const std::string mark = "job id is ";
        const size_t at = out.find(mark);
        const size_t end = at == std::string::npos ? at : out.find(".\n", at);
        return end == std::string::npos ? std::string()
                                        : out.substr(at + mark.size(), end - at - mark.size());
    }

    // Waits until a service daemon of the domain has logged the end of job
    // id (or of one the scheduler made of it) and expects it succeeded.
    void expect_succeeded(const std::string &id)
    {
        std::vector<std::string> temps;
        for (int i = 0; i < kHostCount; ++i)
            temps.push_back(root(i) + "/temp");
        dvx_end_notice n{};
        int host = -1;
        ASSERT_TRUE(kd_test::until_files_change(
            temps,
            [&] {
                for (int i = 0; i < kHostCount; ++i)
                    if (dvx__end_notice(
                            kd_test::read_file(root(i) + "/temp/kdserviced.log").c_str(),
                            id.c_str(), &n)) {
                        host = i;
                        return true;
                    }
                return false;
            },
            std::chrono::minutes(10)))
            << "job " << id << " did not end" << log_tail(kAdm) << log_tail(kMed) << log_tail(kCli);
        if (std::strcmp(n.state, "succeeded") == 0) return;
        int status = -1;
        ADD_FAILURE() << "job " << n.ran << " ended " << n.state << ", code " << n.code << "\n"
                      << kdtool(kAdm, {"catxcr", n.ran}, &status) << log_tail(host);
    }

    // How many data services host's NDMP server has started.
    size_t data_services(int host) const
    {
        const std::string log = kd_test::read_file(root(host) + "/temp/kdndmpd.log");
        size_t n = 0;
        for (size_t at = log.find("started data service"); at != std::string::npos;
             at = log.find("started data service", at + 1))
            ++n;
        return n;
    }

    // The domain: mhadm its administrative server, mhmed and mhcli joined,
    // a virtual library of four slots and its drive vdrive1 on mhmed with
    // four tapes labelled there through the media server's robot daemon.
    void make_domain()
    {
        // The members' daemons wait, members of no domain yet.
        ASSERT_NO_FATAL_FAILURE(start_serviced(kMed, "listening for requests on port 400"));
        ASSERT_NO_FATAL_FAILURE(start_serviced(kCli, "listening for requests on port 400"));
        int status = -1;
        const std::string init =
            kdtool(kAdm, {"--initnewdomain", "--noserviced", "-A", password, "-K", random_word()},
                   &status, false);
        ASSERT_EQ(status, 0) << init;
        ASSERT_NO_FATAL_FAILURE(start_serviced(kAdm, "note: this machine is an administrative server"));
        admin({"id"});
        admin({"mkhost", "--roles", "mediaserver,client", "--ip", kHosts[kMed].address, "--inservice",
               kHosts[kMed].name});
        admin({"mkhost", "--roles", "client", "--ip", kHosts[kCli].address, "--inservice",
               kHosts[kCli].name});
        for (int host : {kMed, kCli})
            admin({"pinghost", kHosts[host].name});
        ASSERT_FALSE(HasFailure());

        const std::string med = kHosts[kMed].name;
        admin({"mkdev", "-t", "lib", "--virtual", "--secount", "4", "--ieecount", "1", "-a",
               med + ":" + root(kMed) + "/vlib", "vlib"});
        admin({"mkdev", "-t", "tape", "--virtual", "-l", "vlib", "-d", "1", "-a",
               med + ":" + root(kMed) + "/vdrive1", "vdrive1"});
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> insert;
        for (int slot = 1; slot <= 4; ++slot) {
            if (!insert.empty()) insert.push_back(";");
            insert.insert(insert.end(), {"insertvol", "-L", "vlib", "-b",
                                         "VT000" + std::to_string(slot), std::to_string(slot)});
        }
        admin(insert);
        admin({"mkmf", "MH", "--retain", "1week"});
        const auto labelling = std::chrono::steady_clock::now();
        admin({"labelvol", "-D", "vdrive1", "1-4"}, std::chrono::seconds(300));
        label_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - labelling)
                       .count();
        ASSERT_FALSE(HasFailure());
    }

    std::string password;
    std::vector<std::unique_ptr<kd_test::OutsideProgram>> serviced;
    long long label_ms = 0; // how long labelvol took for vdrive1's four tapes
};

TEST_F(ThreeHostDomain, BacksAClientUpToAMediaServersDriveAndRestoresItOnTwoHosts)
{
    ASSERT_NO_FATAL_FAILURE(make_domain());
    const std::string med = kHosts[kMed].name;

    // Four tapes labelled on a library of the administrative server itself,
    // for the time beside the media server's (no limit: a figure to read).
    const std::string adm = kHosts[kAdm].name;
    admin({"chhost", "--addroles", "mediaserver", adm});
    admin({"mkdev", "-t", "lib", "--virtual", "--secount", "4", "--ieecount", "1", "-a",
           adm + ":" + root(kAdm) + "/alib", "alib"});
    admin({"mkdev", "-t", "tape", "--virtual", "-l", "alib", "-d", "1", "-a",
           adm + ":" + root(kAdm) + "/adrive1", "adrive1"});
    std::vector<std::string> insert;
    for (int slot = 1; slot <= 4; ++slot) {
        if (!insert.empty()) insert.push_back(";");
        insert.insert(insert.end(), {"insertvol", "-L", "alib", "-b",
                                     "VA000" + std::to_string(slot), std::to_string(slot)});
    }
    admin(insert);
    const auto labelling = std::chrono::steady_clock::now();
    const std::string labelled =
        admin({"labelvol", "-D", "adrive1", "1-4"}, std::chrono::seconds(300));
    const long long here_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - labelling)
                                  .count();
    std::printf("labelling four tapes: %lld ms on the media server, %lld ms on this host\n",
                label_ms, here_ms);
    // The drive opens here without an NDMP server: its drive type is one
    // kdtar knows, so the sessions end without a warning.
    EXPECT_EQ(labelled.find("unknown device type"), std::string::npos) << labelled;
    ASSERT_FALSE(HasFailure());

    // The client's tree, backed up to the media server's drive by a job
    // sent on the administrative server.
    const std::string tree = root(kCli) + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/nested").c_str(), 0750), 0);
    kd_test::write_file(tree + "/empty", "");
    kd_test::write_file(tree + "/one", "1");
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    kd_test::write_file(tree + "/nested/mib", data);
    ASSERT_EQ(symlink("nested/mib", (tree + "/link").c_str()), 0);
    kd_test::write_file(dir.path() + "/ds.txt",
                        "dataset ds {\n  include host " + std::string(kHosts[kCli].name) +
                            " {\n    include path " + tree + "\n  }\n}\n.\n");
    admin({"mkds", "--nq", "--input", "ds"}, std::chrono::seconds(120), dir.path() + "/ds.txt");
    const std::string backup = job_id(admin({"backup", "-D", "ds", "--family", "MH", "--level",
                                             "full", "--restrict", "vdrive1@" + med, "--go"}));
    ASSERT_FALSE(backup.empty());
    ASSERT_NO_FATAL_FAILURE(expect_succeeded(backup));
    ASSERT_FALSE(HasFailure());

    // Browsed on the administrative server once the index daemon has taken
    // the backup's index in.
    const std::string cli = kHosts[kCli].name;
    std::string listing;
    ASSERT_TRUE(kd_test::until_files_change(
        {root(kAdm) + "/temp"},
        [&] {
            int status = -1;
            listing = kdtool(kAdm, {"cd", "-h", cli, tree, ";", "ls"}, &status);
            return status == 0 && listing.find("nested") != std::string::npos;
        },
        std::chrono::minutes(2)))
        << listing << log_tail(kAdm);
    for (const char *name : {"empty", "one", "link"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;

    // Restored to the client and to the administrative server, each tree
    // equal to the one backed up.
    for (int to : {kCli, kAdm}) {
        SCOPED_TRACE(kHosts[to].name);
        const std::string restored = root(to) + "/R";
        const size_t services = data_services(to);
        const std::string restore =
            job_id(admin({"cd", "-h", cli, tree, ";", "restore", tree, "--aspath", restored,
                          "--tohost", kHosts[to].name, "--device", "vdrive1@" + med, "--go"}));
        ASSERT_FALSE(restore.empty());
        ASSERT_NO_FATAL_FAILURE(expect_succeeded(restore));
        // The files were written by the data service of the host named,
        // not of the client (the hosts share one file system).
        EXPECT_GT(data_services(to), services);
        kd_test::ProgramResult compared =
            kd_test::run_program(KDMAINJOB_PROGRAM, {"--compare", tree, restored});
        EXPECT_TRUE(compared.finished && compared.status == 0) << compared.output;
    }
}

// A backup whose client drops off the network and is then cancelled ends
// within the NDMP watchdog's limit (two minutes, fixed) instead of holding
// the drive until the network returns, and the drive takes the next job.
TEST_F(ThreeHostDomain, ACancelledJobOfAnUnreachableClientEndsAndTheDriveServesTheNext)
{
    // kdtar's abort of the client's data service is never answered: its
    // reply wait (a minute by default) is what frees the session, and an
    // administrator may shorten it.
    more_env = {"KDTARNDMPREPLYWAIT=15"};
    ASSERT_NO_FATAL_FAILURE(make_domain());
    const std::string med = kHosts[kMed].name;
    // Four MiB that do not compress, sent at 1 Mbit/s: the backup is still
    // moving data half a minute after the client's data service started.
    const std::string tree = root(kCli) + "/slow";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::string data(4 << 20, '\0');
    ASSERT_EQ(getrandom(data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    kd_test::write_file(tree + "/random", data);
    int status = -1;
    on(kCli, "tc qdisc add dev eth0 root tbf rate 1mbit burst 32kbit latency 400ms", &status);
    ASSERT_EQ(status, 0);
    kd_test::write_file(dir.path() + "/slow.txt",
                        "dataset slow {\n  include host " + std::string(kHosts[kCli].name) +
                            " {\n    include path " + tree + "\n  }\n}\n.\n");
    admin({"mkds", "--nq", "--input", "slow"}, std::chrono::seconds(120),
          dir.path() + "/slow.txt");
    const std::string cut = job_id(admin({"backup", "-D", "slow", "--family", "MH", "--level",
                                          "full", "--restrict", "vdrive1@" + med, "--go"}));
    ASSERT_FALSE(cut.empty());
    ASSERT_TRUE(kd_test::until_files_change({root(kCli) + "/temp"},
                                            [&] { return data_services(kCli) > 0; },
                                            std::chrono::minutes(2)))
        << log_tail(kAdm) << log_tail(kMed) << log_tail(kCli);

    // The client's link goes down mid-backup, and the job is cancelled.
    on(kCli, "ip link set eth0 down", &status);
    ASSERT_EQ(status, 0);
    const std::string cancelled = admin({"canceljob", cut});
    std::vector<std::string> temps;
    for (int i = 0; i < kHostCount; ++i)
        temps.push_back(root(i) + "/temp");
    dvx_end_notice n{};
    // The watchdog's limit, one period of its look, and time to end the job.
    const auto limit = std::chrono::seconds(120 + 15 + 30);
    EXPECT_TRUE(kd_test::until_files_change(
        temps,
        [&] {
            for (int i = 0; i < kHostCount; ++i)
                if (dvx__end_notice(kd_test::read_file(root(i) + "/temp/kdserviced.log").c_str(),
                                    cut.c_str(), &n))
                    return true;
            return false;
        },
        limit))
        << cancelled << log_tail(kAdm) << log_tail(kMed);
    // It ends as a stop by its operator ends it, however its engine was
    // freed: not handed back for a retry, which would keep it queued and
    // could take the drive out of service for its failure.
    EXPECT_STREQ(n.state, "kill") << n.ran;
    std::string shown;
    EXPECT_TRUE(kd_test::until_files_change(
        {root(kAdm) + "/admin/state/scheduler/job"},
        [&] {
            int s = -1;
            shown = kdtool(kAdm, {"lsjob", n.ran}, &s);
            return shown.find(" killed by operator\n") != std::string::npos;
        },
        std::chrono::minutes(2)))
        << shown;

    // The network back, the drive serves the next backup of the client.
    on(kCli, "ip link set eth0 up && tc qdisc del dev eth0 root", &status);
    ASSERT_EQ(status, 0);
    const std::string next = job_id(admin({"backup", "-D", "slow", "--family", "MH", "--level",
                                           "full", "--restrict", "vdrive1@" + med, "--go"}));
    ASSERT_FALSE(next.empty());
    ASSERT_NO_FATAL_FAILURE(expect_succeeded(next));
    // The client's daemon reported its host's information at its
    // certification, taken from the host its certificate proves; that host
    // may write its own description and nothing else.
    const std::string described = root(kAdm) + "/admin/state/host/mhcli/description";
    EXPECT_NE(kd_test::read_file(described).find(kHosts[kCli].name), std::string::npos);
    EXPECT_EQ(kd_test::read_file(root(kCli) + "/temp/kdserviced.log")
                  .find("can't report this host's information"),
              std::string::npos)
        << log_tail(kCli);
    std::vector<std::string> args = enter(kCli);
    args.push_back("/usr/bin/env");
    for (const std::string &e : env(kCli))
        args.push_back(e);
    args.insert(args.end(), {kd_test::test_program_path(), "--kd-helper=three_hosts_member_files"});
    kd_test::ProgramResult written = kd_test::run_program("/usr/bin/nsenter", args, kCommandLimit);
    char refused[16];
    std::snprintf(refused, sizeof refused, "0x%x", CVD_ERR_UNTRUSTED_HOST);
    const std::string r = refused;
    EXPECT_EQ(written.output, "own 0x0\nown again 0x0\nadmin's " + r + "\nclass " + r +
                                  "\ndelete " + r + "\n")
        << log_tail(kAdm);
    EXPECT_NE(kd_test::read_file(described).find("told again"), std::string::npos);

    // The scheduler's look at the run host before each launch ends its
    // exchange with the host's service daemon as the daemon expects.
    for (int host : {kMed, kCli})
        EXPECT_EQ(kd_test::read_file(root(host) + "/temp/kdserviced.log")
                      .find("failure to negotiate SSL connection"),
                  std::string::npos)
            << log_tail(host);
}

} // namespace
