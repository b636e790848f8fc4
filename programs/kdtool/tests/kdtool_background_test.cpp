// The background command server by kdtool's real command lines: the real
// kdserviced of a one-host domain starts it as component 51 under its key,
// clients send it commands (-c), end it (-z) or talk to it byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "core/testsupport/raw_peer.h"
#include "platform/files/rock_files.h"
#include "platform/network/network_database.h"
#include "programs/kdtool/kdtool.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

using kd_test::Bytes;
using kd_test::has;
using kd_test::RawMessage;
using kd_test::RawPeer;
using kd_test::ToolRun;

class Background : public kd_test::ServedDomain
{
  protected:
    // The servers kdserviced starts reach it, as this host's service daemon
    // and as the administrative server, at its own port.
    void prepare_domain() override
    {
        std::vector<std::string> also;
        cvu_host_id id = identity();
        for (int i = 0; id.admin_ips != nullptr && i < id.admin_ips->count; ++i) {
            struct addrinfo hints {
            };
            hints.ai_family = AF_INET;
            struct addrinfo *found = nullptr;
            if (getaddrinfo(id.admin_ips->entries[i], nullptr, &hints, &found) != 0) continue;
            for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text,
                          sizeof text);
                if (std::string(text) != "127.0.0.1") also.emplace_back(text);
            }
            freeaddrinfo(found);
        }
        cvu__free_host_id_contents(&id);
        daemon.map_own_port(also);
        mkdir((inst.root + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(KDTOOL_PROGRAM, (inst.root + "/bin/kdtool").c_str()), 0);
    }

    void TearDown() override
    {
        for (const std::string &key : keys)
            if (rock_present(key)) admin({"-z", key});
        ServedDomain::TearDown();
    }

    std::string rock(const std::string &key) const
    {
        return inst.temp + "/kdtool." + key + ".lck";
    }
    bool rock_present(const std::string &key) const { return kd_test::exists(rock(key)); }
    // Waits for the server of key to remove its rock file.
    bool rock_gone(const std::string &key) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rock_present(key) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !rock_present(key);
    }

    // Starts a server; its key.
    std::string launch(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> words{"--background"};
        words.insert(words.end(), more.begin(), more.end());
        ToolRun r = admin(words);
        const std::string lead = "Background kdtool key is \"";
        EXPECT_EQ(r.status, 0) << r.output;
        if (r.output.rfind(lead, 0) != 0 || r.output.size() < lead.size() + 38) {
            ADD_FAILURE() << r.output;
            return "";
        }
        std::string key = r.output.substr(lead.size(), 36);
        EXPECT_EQ(r.output, lead + key + "\".\n");
        keys.push_back(key);
        return key;
    }

    ToolRun via(const std::string &key, const std::vector<std::string> &words,
                const std::string &input = "")
    {
        std::vector<std::string> all{"-c", key};
        all.insert(all.end(), words.begin(), words.end());
        return admin(all, input);
    }

    // The server's pid and port from its rock file, which it holds.
    bool server_of(const std::string &key, int *pid, int *port)
    {
        rk__init();
        nd__init();
        int fd = -1, err = 0;
        nd_iface_list *list = nullptr;
        bool ok = false;
        if (!rk__create(rock(key).c_str(), 0600, &fd, &list, pid, &err) && err == RK_ERR_EXISTS &&
            list != nullptr && list->count > 0)
            ok = nd__get_port_number(&list->entries[0].address, port, &err) != 0;
        if (list != nullptr) nd__free_iface_list(&list);
        if (fd >= 0) rk__delete(rock(key).c_str(), fd, &err);
        nd__term();
        rk__term();
        return ok;
    }

    std::vector<std::string> keys;
};

// A server started by --background runs as component 51 under its key,
// keeps a private rock file, answers a command exactly as a direct run
// does, and ends on --terminate once that client has left.
TEST_F(Background, CommandsAnswerAsDirectRunsAndTerminateEndsIt)
{
    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(rock_present(key)) << kd_test::serviced_log(inst);
    struct stat st {
    };
    ASSERT_EQ(stat(rock(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(key, &pid, &port));
    EXPECT_TRUE(has(kd_test::read_file("/proc/" + std::to_string(pid) + "/cmdline"),
                    std::string("--key") + '\0' + key));

    struct Case {
        std::vector<std::string> words;
    } cases[] = {{{"lshost", "--long"}}, {{"lshost", "nosuch"}}, {{"help", "lshost"}}};
    for (const Case &c : cases) {
        ToolRun direct = admin(c.words);
        ToolRun served = via(key, c.words);
        EXPECT_EQ(served.status, 0) << c.words[0];
        EXPECT_EQ(served.output, direct.output) << c.words[0];
    }

    ToolRun end = admin({"-z", key});
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_TRUE(rock_gone(key));
}

} // namespace
