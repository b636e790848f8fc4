// Two hosts on one machine for the security tests: an administrative
// server (the real service daemon) and host B, this test process. Tests
// linking it are given the program's path (KDSERVICED_PROGRAM) and its
// starter.
#ifndef KD_CORE_SECURITY_TESTS_TWO_HOSTS_FIXTURE_H
#define KD_CORE_SECURITY_TESTS_TWO_HOSTS_FIXTURE_H

#include "core/objects/host_objects.h"
#include "core/security/tests/security_fixture.h"
#include "core/testsupport/domain_members.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/user_session.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kd_test
{

// Two hosts on one machine, each with its own root and .hostid: the
// administrative server is the real service daemon in an installation of
// its own (under other), host B is this test process in the fixture's.
// Both judge certificates in the test mode of their trust checks, so that
// B's certificate from the loopback address proves B. The option words of
// the test service daemon's security group say how the administrative
// installation is made (start_admin_daemon); the peers that answer as no
// real daemon does (a short list transfer, the root certificate as a pair,
// short cipher answers) stay that test daemon.
class TwoHostInstallation : public SecurityInstallation
{
  protected:
    static constexpr char kAdmin[] = "22222222-2222-2222-2222-222222222222";
    static constexpr char kHostB[] = "33333333-3333-3333-3333-333333333333";
    // The classes of the administrative installation's users: one holding
    // the right to change the configuration, one without it.
    static constexpr char kAdmins[] = "c1a55000-0000-4000-8000-000000000001";
    static constexpr char kPlain[] = "c1a55000-0000-4000-8000-000000000002";

    void SetUp() override
    {
        SecurityInstallation::SetUp();
        become_host_b();
    }
    void TearDown() override
    {
        leave_domain();
        if (HasFailure()) std::fprintf(stderr, "administrative server:\n%s\n", output().c_str());
        real.stop();
        SecurityInstallation::TearDown();
    }

    static std::string id_line(const char *tag, const std::string &value)
    {
        char line[256];
        std::snprintf(line, sizeof line, "%-27s %s\n", tag, value.c_str());
        return line;
    }

    // Makes the administrative server's installation and gives this
    // process B's identity: its own uuid, the administrative server at the
    // loopback address.
    void become_host_b()
    {
        make_admin_installation();
        write_file(db + "/.hostid", id_line("my host uuid:", kHostB) +
                                        id_line("admin host uuid:", kAdmin) +
                                        id_line("admin host ip:", "127.0.0.1"));
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        b = uuid_of(kHostB);
    }

    // Undoes join_as_program and drops the shared connection.
    void leave_domain()
    {
        int err = 0;
        if (shared != nullptr) qsd__disconnect(shared, &err);
        shared = nullptr;
        cvu__register_shared_conn(nullptr);
        if (program) {
            cvu__register_user(&uu__nil);
            qus__rpc_teardown(&err);
            qcl__rpc_teardown(&err);
            user_session.end();
            qus__term();
            qcl__term();
        }
        program = false;
    }

    // The administrative installation's users, which its daemon loads with
    // "login": "boss" of a class holding modconfig, "u1" of one without.
    void make_users()
    {
        for (const std::string &d : {a_admin + "/config/class", a_admin + "/config/user"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        auto tagged = [](const char *tag, const std::string &value) {
            char line[256];
            std::snprintf(line, sizeof line, "%-16s%s\n", tag, value.c_str());
            return std::string(line);
        };
        struct {
            const char *name, *uuid;
            uint32_t rights;
        } classes[] = {{"admins", kAdmins, QCL_RIGHT_MODCONFIG},
                       {"plain", kPlain, QCL_RIGHT_MAILINPUT}};
        for (const auto &c : classes) {
            char rights[16];
            std::snprintf(rights, sizeof rights, "0x%X", c.rights);
            write_file(a_admin + "/config/class/" + c.name, tagged("name:", c.name) +
                                                                tagged("uuid:", c.uuid) +
                                                                tagged("rights:", rights));
        }
        struct {
            const char *name, *uuid, *cls, *password;
        } users[] = {{"boss", "05e40000-0000-4000-8000-000000000001", kAdmins, "bosspw"},
                     {"u1", "05e40000-0000-4000-8000-000000000002", kPlain, "secret"}};
        for (const auto &u : users) {
            char hash[QUS_HASH_SIZE] = {};
            int err = 0;
            ASSERT_TRUE(qus__hash_password(u.password, "0A1B2C3D", hash, &err)) << std::hex << err;
            write_file(a_admin + "/config/user/" + u.name,
                       tagged("name:", u.name) + tagged("uuid:", u.uuid) + tagged("class:", u.cls) +
                           tagged("hash:", hash) + tagged("salt:", "0A1B2C3D") +
                           tagged("flags:", "0x1"));
        }
    }

    // B as a program of the domain once certified: the object types over
    // the shared connection, an SSL one to the administrative server, on
    // which a user may log in.
    void join_as_program()
    {
        program = true;
        ASSERT_EQ(qcl__init(), QCL_VERSION);
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_TRUE(user_session.start());
        int err = 0;
        ASSERT_TRUE(qcl__rpc_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qus__rpc_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err))
            << std::hex << err;
        cvu__register_shared_conn(shared);
    }

    // The administrative server's installation, its .hostid naming itself.
    void make_admin_installation()
    {
        a_root = other.path();
        a_admin = a_root + "/admin";
        std::string a_db = a_root + "/db", a_temp = a_root + "/temp";
        for (const std::string &d : {a_admin, a_admin + "/config", a_admin + "/config/default",
                                     a_admin + "/config/host", a_db, a_temp})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        write_file(a_root + "/registry", "RootDir=" + a_root + "\nInstallType=server\n");
        write_file(a_db + "/kdconfig.txt", "admin dir:                   " + a_admin +
                                               "\nkd dir:                      " + a_root +
                                               "\nlocal db dir:                " + a_db +
                                               "\ntemp dir:                    " + a_temp + "\n");
        write_file(a_db + "/.hostid",
                   id_line("my host uuid:", kAdmin) + id_line("admin host uuid:", kAdmin));
        a_wallet = a_db + "/wallet";
    }

    // Starts the administrative server and points B's administrative
    // connections at its port. The words: "sec-init" makes its installation
    // the root of the domain, "sec-host=U" a client host object for U named
    // "host-" and U's first eight characters (the loopback address its IP
    // name), "sec-certified=U" the same marked certified, "sec-manual" sets
    // "autocertissue" off, "trusted-hosts" turns that setting on,
    // "sec-other" makes it a host whose administrative server is another
    // (reached at the loopback address, where none listens; it is then no
    // root of a domain, whatever "sec-init" says);
    // "sec", "login" and "keys" are served by the real daemon anyway.
    // With a broken-peer word ("sec-crl=", "sec-pair=", "sec-cipher=") the
    // test service daemon serves the installation made so, with those words.
    void start_admin_daemon(const std::vector<std::string> &args)
    {
        int port = 0, err = 0;
        if (broken_peer(args)) {
            make_admin_as(args);
            if (HasFatalFailure()) return;
            std::vector<std::string> words = {"sec"};
            for (const std::string &a : args)
                if (broken_peer({a})) words.push_back(a);
            HelperOptions o;
            o.env = {"KDREGISTRY=" + a_root + "/registry"};
            ASSERT_TRUE(daemon.start(kServiceDaemon, words, o));
            ASSERT_TRUE(daemon.wait_ready(std::chrono::seconds(60))) << daemon.output();
            port = service_daemon_port(daemon);
            ASSERT_GT(port, 0) << daemon.output();
        } else {
            make_admin_as(args);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(real.start(KDSERVICED_PROGRAM, admin_inst(), {"--envvarfile", a_env}))
                << serviced_log(admin_inst());
            real_started = true;
            port = real.port();
        }
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                       CVD_PORT_KEEP, &err))
            << std::hex << err;
    }
    static bool broken_peer(const std::vector<std::string> &args)
    {
        for (const std::string &a : args)
            for (const char *word : {"sec-crl=", "sec-pair=", "sec-cipher="})
                if (a.rfind(word, 0) == 0) return true;
        return false;
    }
    NdmpdInstallation admin_inst() const
    {
        return {a_root,
                a_root + "/db",
                a_root + "/temp",
                a_admin,
                {"KDREGISTRY=" + a_root + "/registry"}};
    }
    // The administrative installation as the words ask.
    void make_admin_as(const std::vector<std::string> &args)
    {
        const std::string registry = a_root + "/registry";
        std::string error, security = id_line("securecomms:", "off");
        bool trusted = false;
        // A host whose administrative server is another is not its
        // domain's root.
        const bool other_admin = std::find(args.begin(), args.end(), "sec-other") != args.end();
        for (const std::string &a : args) {
            if (a == "sec-init" && !other_admin) {
                ASSERT_TRUE(make_domain_root(registry, &error)) << error;
            } else if (a == "sec-manual") {
                security += id_line("autocertissue:", "off");
            } else if (a == "trusted-hosts") {
                trusted = true;
            } else if (a == "sec-other") {
                write_file(a_root + "/db/.hostid",
                           id_line("my host uuid:", kAdmin) +
                               id_line("admin host uuid:", "55555555-5555-5555-5555-555555555555") +
                               id_line("admin host ip:", "127.0.0.1"));
            } else if (a.rfind("sec-host=", 0) == 0 || a.rfind("sec-certified=", 0) == 0) {
                const std::string uuid = a.substr(a.find('=') + 1);
                const std::string name = "host-" + uuid.substr(0, 8);
                ASSERT_TRUE(
                    add_host_object(registry, uuid, name, "127.0.0.1", QHO_ROLE_CLIENT, &error))
                    << error;
                if (a.rfind("sec-certified=", 0) == 0) {
                    const std::string object = a_admin + "/config/host/" + name;
                    std::string text = read_file(object);
                    const size_t at = text.find("0x0\n", text.find("flags:"));
                    ASSERT_NE(at, std::string::npos) << text;
                    text.replace(at, 4, "0x1\n");
                    write_file(object, text);
                }
            }
        }
        write_file(a_admin + "/config/default/security",
                   security + id_line("trusted hosts:", trusted ? "on" : "off"));
        // The trust check's test mode: an environment file.
        a_env = a_root + "/env.txt";
        write_file(a_env, "");
    }
    // What the administrative server printed or logged so far.
    std::string output() const
    {
        return real_started ? serviced_log(admin_inst()) : daemon.output();
    }
    // Whether the output holds text within ten seconds (a daemon logs some
    // lines after its answer has left).
    bool shows(const std::string &text) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            struct timespec ts {
                0, 20 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
        return true;
    }

    // B certified by the administrative server (which only it does), with
    // its revocation list fetched.
    void certify()
    {
        int err = -1;
        ASSERT_TRUE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err))
            << std::hex << err << output();
        EXPECT_EQ(err, 0);
        ASSERT_TRUE(qzn__update_local_crl(&err)) << std::hex << err << output();
        zn__close_wallet(&err);
    }

    // The STATUS code answering one raw request (module, message) on a new
    // connection to the administrative server (connect flags as given); -1
    // when the exchange failed.
    static int raw_request_status(int module, int message, const std::vector<unsigned char> &body,
                                  int flags)
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        if (!qsd__connect(&cvd__admin_cdesc, flags, &h, &err)) return -1;
        ns_header hd{static_cast<uint8_t>(module),
                     static_cast<uint8_t>(message),
                     0,
                     static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                     0,
                     {}};
        int code = -1;
        if (cvd__sar(h->conn, &hd, body.data(), &err)) cvd__error_response(h->conn, &code);
        qsd__disconnect(h, &err);
        return code;
    }

    ScratchDir other;
    std::string a_root, a_admin, a_wallet, a_env;
    // The test service daemon (broken peers) or the real one.
    HelperProcess daemon;
    ServicedServer real;
    bool real_started = false;
    uu_uuid b{};
    cvd_bhandle *shared = nullptr;
    bool program = false;
    // The whole core of B as a program, and the users logged in to A.
    kd_test::UserSession user_session;
};

} // namespace kd_test

#endif
