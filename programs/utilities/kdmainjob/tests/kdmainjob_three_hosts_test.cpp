// Three hosts on one machine, for a domain of several hosts: each host a
// network namespace of its own on a private bridge (the bridge in a
// namespace of its own too, so the machine's own network is never touched),
// 10.77.0.1 to 10.77.0.3 on its eth0 beside the link-local IPv6 address the
// kernel gives it, its own host name (a UTS namespace) and its own
// /etc/hosts (a mount namespace), both held by a process that lives as long
// as the host. Names carry the test's process id, so parallel runs do not
// meet; everything goes at the end. Root and ip netns are needed: without
// them the test is skipped with a line saying so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "testsupport/command_output.h"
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
    std::string on(int host, const std::string &command, int *status = nullptr) const
    {
        std::vector<std::string> args = enter(host);
        args.insert(args.end(), {"bash", "-c", command});
        kd_test::ProgramResult r = kd_test::run_program("/usr/bin/nsenter", args, kCommandLimit);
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

} // namespace
