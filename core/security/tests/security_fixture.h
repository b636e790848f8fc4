// What the security tests share: an installation with the security module
// started, two hosts on one machine (an administrative server and host B),
// host names and uuids, hex text, the requests and secrets of wallets made
// or read with the security library, and the output the module prints.
#ifndef KD_CORE_SECURITY_TESTS_SECURITY_FIXTURE_H
#define KD_CORE_SECURITY_TESTS_SECURITY_FIXTURE_H

#include "compat/seclib/seclib.h"
#include "compat/seclib/tests/support/openssl_command.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/uuid.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kd_test
{

// An installation (this host its administrative server) with the security
// module started for the test.
class SecurityInstallation : public Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(qzn__init(), QZN_VERSION);
    }
    void TearDown() override
    {
        qzn__term();
        Installation::TearDown();
    }
};

// The distinguished name of the host with uuid text uuid.
inline std::string dist_name(const char *uuid)
{
    char name[QZN_DIST_NAME_MAX + 1];
    std::snprintf(name, sizeof name, QZN_DIST_NAME_FORMAT, uuid);
    return name;
}

inline uu_uuid uuid_of(const char *text)
{
    uu_uuid u{};
    int err = 0;
    EXPECT_TRUE(uu__from_string(&u, text, &err)) << text;
    return u;
}

// Lower-case hex of length bytes, as the openssl command line takes keys.
inline std::string hex(const void *data, int length)
{
    std::string s;
    char two[3];
    for (int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char *>(data)[i]);
        s += two;
    }
    return s;
}

// The PEM text of a new request for name, its key of bits thrown away.
inline std::string request_text(const std::string &name, int bits = 2048)
{
    sl_context *ctx = nullptr;
    sl_wallet *w = nullptr;
    std::string text(8192, '\0');
    int n = 0;
    EXPECT_EQ(sl_initialize(&ctx), 0);
    EXPECT_EQ(sl_create_empty_wallet(ctx, &w), 0);
    EXPECT_EQ(sl_add_cert_request(ctx, w, name.c_str(), bits), 0);
    EXPECT_EQ(
        sl_get_item_text(w, SL_ITEM_REQUEST, 0, text.data(), static_cast<int>(text.size()), &n), 0);
    sl_close_wallet(ctx, &w);
    sl_deinitialize(&ctx);
    text.resize(static_cast<size_t>(n));
    return text;
}

// The secret text stored under alias in the wallet of directory dir,
// opened with password (as the wallet file holds it: base64).
inline std::string wallet_secret(const std::string &dir, const char *password, const char *alias)
{
    sl_context *ctx = nullptr;
    sl_wallet *w = nullptr;
    std::string text(4096, '\0');
    int n = 0;
    EXPECT_EQ(sl_initialize(&ctx), 0);
    EXPECT_EQ(sl_open_wallet(ctx, dir.c_str(), static_cast<int>(dir.size()), password, &w), 0);
    EXPECT_EQ(sl_get_secret(w, alias, text.data(), static_cast<int>(text.size()), &n), 0);
    sl_close_wallet(ctx, &w);
    sl_deinitialize(&ctx);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Collects what is printed, each piece as "<level>:<text>|", while it
// lives.
class OutputCapture
{
  public:
    OutputCapture()
    {
        text_().clear();
        before_ = tio__set_callback(&kCallbacks);
    }
    ~OutputCapture() { tio__set_callback(before_); }
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    const std::string &text() const { return text_(); }
    void clear() { text_().clear(); }

  private:
    static std::string &text_()
    {
        static std::string captured;
        return captured;
    }
    static int collect(int level, const char *, const char *text)
    {
        text_() += std::to_string(level) + ":" + text + "|";
        return 1;
    }
    static constexpr tio__callbacks kCallbacks = {collect, nullptr};

    const tio__callbacks *before_ = nullptr;
};

// Two hosts on one machine, each with its own root and .hostid: the
// administrative server is the test service daemon in an installation of
// its own (under other), host B is this test process in the fixture's.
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
            qtl__term();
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
        ASSERT_EQ(qtl__init(), QTL_VERSION);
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

    // Starts the administrative server with the option words and arguments
    // and points B's administrative connections at its port.
    void start_admin_daemon(const std::vector<std::string> &args)
    {
        HelperOptions o;
        o.env = {"KDREGISTRY=" + a_root + "/registry"};
        ASSERT_TRUE(daemon.start(kServiceDaemon, args, o));
        ASSERT_TRUE(daemon.wait_ready(std::chrono::seconds(60))) << daemon.output();
        int port = service_daemon_port(daemon), err = 0;
        ASSERT_GT(port, 0) << daemon.output();
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                       CVD_PORT_KEEP, &err))
            << std::hex << err;
    }

    // B certified by the administrative server (which only it does), with
    // its revocation list fetched.
    void certify()
    {
        int err = -1;
        ASSERT_TRUE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err))
            << std::hex << err << daemon.output();
        EXPECT_EQ(err, 0);
        ASSERT_TRUE(qzn__update_local_crl(&err)) << std::hex << err << daemon.output();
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
    std::string a_root, a_admin, a_wallet;
    HelperProcess daemon;
    uu_uuid b{};
    cvd_bhandle *shared = nullptr;
    bool program = false;
};

} // namespace kd_test

#endif
