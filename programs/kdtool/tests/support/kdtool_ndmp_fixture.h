// kdtool's NDMP host commands by the real command line against the real
// kdserviced of a one-host test domain, whose NDMP hosts are reached at
// addresses of their own that each test maps to the NDMP server it starts
// (the NDMP test server, ndmjob): filer (127.0.0.7), filer2 (127.0.0.8),
// nj (127.0.0.9), down (not in service) and kdhost (reached through its
// service daemon). The user op (password oppw) may query and manage
// devices.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_NDMP_FIXTURE_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_NDMP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "testsupport/helper_process.h"

namespace kd_test
{

// True once server printed text (a line of its log), false after 20 s.
inline bool wait_output(const HelperProcess &server, const std::string &text)
{
    for (int i = 0; i < 2000; ++i) {
        if (server.output().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

class KdtoolNdmp : public KdtoolDomain
{
  protected:
    void add_objects() override
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        qob_object *ops =
            make_class("ops", QCL_RIGHT_LISTCONFIG | QCL_RIGHT_QUERYDEVS | QCL_RIGHT_MANAGEDEVS);
        make_user("op", ops, "oppw");
        struct Host {
            const char *name, *ip;
            uint32_t access;
            uint8_t in_service;
        } hosts[] = {
            {"filer", "127.0.0.7", QHO_ACCESS_NDMP, 1}, {"filer2", "127.0.0.8", QHO_ACCESS_NDMP, 1},
            {"nj", "127.0.0.9", QHO_ACCESS_NDMP, 1},    {"down", "127.0.0.10", QHO_ACCESS_NDMP, 0},
            {"kdhost", "127.0.0.11", QHO_ACCESS_KD, 1},
        };
        for (const Host &h : hosts)
            make(QOB_TYPE_HOST, h.name, [&](qob_object *o) {
                auto *r = reinterpret_cast<qho_host *>(o);
                r->roles = QHO_ROLE_CLIENT;
                r->access_mode = h.access;
                r->in_service = h.in_service;
                r->ndmp_port = 10000;
                r->ndmp_user = dup("ndmp");
                r->ndmp_password = dup("ndmp");
                r->preferred_index = QHO_PNI_NONE;
                r->interface_index = QHO_INTERFACE_NONE;
                int e = 0;
                tx__add_to_text_list(&r->ip_names, h.ip, 0, &e);
            });
        qho__local_teardown(&err);
        qho__term();
    }

    static char *dup(const char *text)
    {
        const size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test", n));
        std::memcpy(p, text, n);
        return p;
    }

    // Starts an NDMP test server with options for host (its address then
    // leads to the server's port for the kdtool runs that follow).
    HelperProcess &server(const std::string &host, const std::vector<std::string> &options = {})
    {
        auto &s = servers[host];
        s = std::make_unique<HelperProcess>();
        EXPECT_TRUE(s->start(kNdmpTestServer, options));
        EXPECT_TRUE(s->wait_ready());
        map(host, ndmp_test_server_port(*s));
        return *s;
    }
    // Leads host's NDMP address to port on this machine.
    void map(const std::string &host, int port)
    {
        static const std::map<std::string, std::string> ips = {
            {"filer", "127_0_0_7"}, {"filer2", "127_0_0_8"}, {"nj", "127_0_0_9"}};
        env["TBR_MAP_" + ips.at(host) + "_10000"] = "127_0_0_1_" + std::to_string(port);
    }
    std::vector<std::string> environment(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> out = more;
        for (const auto &[name, value] : env)
            out.push_back(name + "=" + value);
        return out;
    }
    // One command line of kdtool (words), as user op.
    ToolRun command(const std::vector<std::string> &words,
                    const std::vector<std::string> &more_env = {})
    {
        std::vector<std::string> args{"-u", "op", "-p", "oppw"};
        args.insert(args.end(), words.begin(), words.end());
        return run_kdtool(args, "", environment(more_env));
    }
    // Lines typed into one session of kdtool (a pipe), as user op.
    ToolRun session(const std::string &lines, const std::vector<std::string> &more_env = {},
                    const std::vector<std::string> &before = {})
    {
        std::vector<std::string> args{"-u", "op", "-p", "oppw"};
        args.insert(args.end(), before.begin(), before.end());
        return run_kdtool(args, lines, environment(more_env));
    }

    // How many lines of text start with prefix.
    static int count(const std::string &text, const std::string &prefix)
    {
        std::istringstream in(text);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    static bool has(const std::string &text, const std::string &what)
    {
        return text.find(what) != std::string::npos;
    }

    std::map<std::string, std::unique_ptr<HelperProcess>> servers;
    std::map<std::string, std::string> env;
};

} // namespace kd_test

#endif
