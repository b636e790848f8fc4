// A one-host domain whose kdserviced starts kdtool background servers: the
// program installed as the installation's kdtool, and the servers reaching
// the daemon as this host's service daemon and as the administrative
// server. Helpers start servers, send them commands and find their rock
// files; servers still running are ended at the end of the test.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_BACKGROUND_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_BACKGROUND_DOMAIN_H

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/testsupport/raw_peer.h"
#include "platform/files/rock_files.h"
#include "platform/network/network_database.h"
#include "testsupport/file_watch.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace kd_test
{

class Background : public kd_test::ServedDomain
{
  protected:
    // The servers kdserviced starts reach it, as this host's service daemon
    // and as the administrative server, at its own port.
    void prepare_domain() override
    {
        std::vector<std::string> also;
        for (const std::string &ip : admin_ipv4())
            if (ip != "127.0.0.1") also.push_back(ip);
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
        return until_rock_changes([&] { return !rock_present(key); });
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

    // The holder's pid and first interface's port, read as a second opener
    // of a held rock file reads them.
    bool read_rock(const std::string &key, int *pid, int *port) const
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
        // The holder went between the look and the open.
        if (fd >= 0) rk__delete(rock(key).c_str(), fd, &err);
        nd__term();
        rk__term();
        return ok;
    }

    // Whether a process holds the rock file of key. Looking must not make
    // the file: a server starting meanwhile would find it held by the test
    // and wait for interfaces that never come.
    bool rock_held(const std::string &key) const
    {
        const int fd = open(rock(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        struct flock lock {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 2;
        const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        close(fd);
        return held;
    }

    // Waits until done() holds, looking again at each change of the temp
    // directory's files. Taking a rock file's lock makes no event of its
    // own; the truncation that follows it does.
    bool until_rock_changes(const std::function<bool()> &done) const
    {
        return kd_test::until_files_change({inst.temp}, done);
    }

    // The server's pid and port from its rock file, once the server holds
    // it and has written its interfaces there (the launch prints the key
    // when the server has started, not when it listens).
    bool server_of(const std::string &key, int *pid, int *port)
    {
        return until_rock_changes([&] { return rock_held(key) && read_rock(key, pid, port); });
    }

    // An identified raw client of the server of key.
    bool raw_client(const std::string &key, RawPeer *p)
    {
        int pid = 0, port = 0;
        return server_of(key, &pid, &port) && p->connect(port) && p->handshake();
    }

    std::vector<std::string> keys;
};

// Plain connections, so that a raw peer needs no SSL session.
class BackgroundRaw : public Background
{
  protected:
    void prepare_domain() override
    {
        Background::prepare_domain();
        add_policy("security", "securecomms: off");
    }
};

} // namespace kd_test

#endif
