// What the index daemon's tests share: an installation of the test's own
// that is its administrative server, a client's index directory with a
// database imported from an ascii index file, and the real kdixd started
// for that client as a service daemon starts it (standard output a pipe)
// or on a pseudo-terminal.
#ifndef KD_PROGRAMS_KDIXD_TESTS_SUPPORT_KDIXD_H
#define KD_PROGRAMS_KDIXD_TESTS_SUPPORT_KDIXD_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/catalog/index/tests/support/import_test_support.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/file_watch.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

inline constexpr const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";

class KdixdTest : public ::testing::Test
{
  public: // the layout tables lay out directories through these
    void SetUp() override
    {
        ASSERT_TRUE(make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(make_administrative_server(inst));
        security(inst, false);
        client_dir = inst.admin + "/history/host/" + kClient;
        ASSERT_EQ(system(("mkdir -p '" + client_dir + "'").c_str()), 0);
        qix__init();
        cvd__init();
    }
    void TearDown() override
    {
        cvd__term();
        qix__term();
    }
    // The security class: plain connections, so that raw peers are served,
    // and the trusted-host limit as asked.
    static void security(const NdmpdInstallation &i, bool trusted_hosts)
    {
        char line[256];
        std::string text;
        for (auto [tag, value] : {std::pair<const char *, const char *>{"securecomms", "off"},
                                  {"trusted hosts", trusted_hosts ? "on" : "off"}}) {
            std::snprintf(line, sizeof line, "%-28s %s\n", (std::string(tag) + ":").c_str(), value);
            text += line;
        }
        std::ofstream(i.admin + "/config/default/security") << text;
    }
    std::string in_client(const std::string &leaf) const { return client_dir + "/" + leaf; }
    // A database at leaf of the client's directory, holding the main import
    // example (/data with a and d/b) when filled.
    void make_db(const std::string &leaf, bool filled = true)
    {
        std::string ascii = dir.path() + "/" + leaf + ".ascii";
        std::ofstream(ascii) << lines(example_lines());
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(
            qix__open(in_client(leaf).c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0600, &fh, &err))
            << std::hex << err;
        if (filled) {
            ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err)) << std::hex << err;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
    }
    // kdixd for the client with args before it, on a pipe or a terminal.
    void start(FrameDaemon::Mode mode = FrameDaemon::kPipe, std::vector<std::string> args = {},
               const std::vector<std::string> &env = {})
    {
        args.push_back(kClient);
        args.push_back("0");
        ASSERT_TRUE(daemon.start(inst, mode, args, env));
        if (mode == FrameDaemon::kPipe) {
            ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << log();
            port = daemon.port();
        } else {
            ASSERT_TRUE(daemon.shows("kdixd> ")) << daemon.seen();
            ASSERT_TRUE(log_shows("listening for requests")) << log();
            port = port_from_log();
        }
        int err = 0;
        ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, kClient, port,
                                       CVD_PORT_KEEP, &err))
            << std::hex << err;
    }
    std::string log() const
    {
        std::ifstream in(inst.temp + "/kdixd.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits for text in the log: the daemon's own lines are the events.
    bool log_shows(const std::string &text, int timeout_ms = 20000) const
    {
        return kd_test::until_files_change(
            {inst.temp}, [&] { return log().find(text) != std::string::npos; },
            std::chrono::milliseconds(timeout_ms));
    }
    int port_from_log() const
    {
        std::string l = log();
        size_t at = l.find(" port ");
        return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + 6);
    }
    bool exists(const std::string &leaf) const
    {
        struct stat st {
        };
        return lstat(in_client(leaf).c_str(), &st) == 0;
    }
    // The daemon logs a failed run before it writes the files that record
    // it, so a test that has read the line waits for the file.
    bool appears(const std::string &leaf) const
    {
        return kd_test::until_files_change({client_dir}, [&] { return exists(leaf); });
    }
    // A raw peer identified to the daemon.
    bool greet(RawPeer *p) { return p->connect(port) && p->handshake(); }

    ScratchDir dir;
    NdmpdInstallation inst;
    FrameDaemon daemon;
    std::string client_dir;
    int port = 0;
};

inline Bytes text_body(const Bytes &head, const std::string &text, bool nul = true)
{
    Bytes b = head;
    b.insert(b.end(), text.begin(), text.end());
    if (nul) b.push_back(0);
    return b;
}

inline Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(w >> s));
    return b;
}

} // namespace kd_test

#endif
