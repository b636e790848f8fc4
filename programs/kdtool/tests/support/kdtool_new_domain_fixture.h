// kdtool --initnewdomain by its real command line in a scratch
// installation of its own, and what the run left there read back through
// the object store, the identity file and the wallets. The host's service
// daemon port is mapped to a loopback port nobody listens on, unless a
// test starts the real kdserviced there.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_NEW_DOMAIN_FIXTURE_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_NEW_DOMAIN_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

// The service manager's stand-in script: "start" runs program (kdserviced)
// -f on port in the background and keeps its pid in pid_file, "is-active"
// says active once log says it listens there.
inline std::string service_standin_script(const std::string &program, int port,
                                          const std::string &pid_file, const std::string &log)
{
    const std::string p = std::to_string(port);
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "is-active)\n"
           "  if [ -f " +
           pid_file + " ] && kill -0 $(cat " + pid_file +
           ") 2>/dev/null && grep -q 'listening for requests on port " + p + "' " + log +
           "; then echo active; exit 0; fi\n"
           "  echo inactive; exit 3;;\n"
           "start)\n"
           "  " +
           program + " -f -p " + p + " </dev/null >/dev/null 2>&1 &\n  echo $! > " + pid_file +
           "; exit 0;;\n"
           "*) exit 1;;\n"
           "esac\n";
}

class NewDomain : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(make_serviced_installation(dir.path(), &inst, false));
        // A bound socket that never listens: connects to it are refused.
        closed_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(closed_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(closed_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        map_service_port(ntohs(a.sin_port));
        env.push_back("KDSYSTEMCTL=/bin/false");
    }
    void TearDown() override
    {
        close_store();
        if (closed_ >= 0) close(closed_);
    }

    // This host's daemon port (both loopback addresses) goes to port.
    void map_service_port(int port)
    {
        env = inst.env;
        const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=";
        const std::string at = "_" + std::to_string(port);
        env.push_back("TBR_MAP_127_0_0_1" + service + "127_0_0_1" + at);
        env.push_back("TBR_MAP_0_0_0_0_0_0_0_1" + service + "0_0_0_0_0_0_0_1" + at);
    }

    ToolRun init(const std::vector<std::string> &options, const std::string &input = "")
    {
        std::vector<std::string> args{"--initnewdomain"};
        args.insert(args.end(), options.begin(), options.end());
        return run_kdtool(args, input, env);
    }

    // The identity the file holds now.
    cvu_host_id identity()
    {
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        EXPECT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvcf__term();
        return id;
    }
    // The service daemon's port on each of the identity's administrative
    // server addresses mapped to port.
    void map_admin_addresses(int port)
    {
        for (const std::string &text : admin_ipv4()) {
            std::string key(text);
            for (char &c : key)
                if (c == '.') c = '_';
            env.push_back("TBR_MAP_" + key + "_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=" +
                          key + "_" + std::to_string(port));
        }
    }

    // The IPv4 addresses of the identity's administrative server entries.
    std::vector<std::string> admin_ipv4()
    {
        std::vector<std::string> out;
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
                out.emplace_back(text);
            }
            freeaddrinfo(found);
        }
        cvu__free_host_id_contents(&id);
        return out;
    }

    std::string uuid_text(const uu_uuid &u)
    {
        char t[UU_STRING_SIZE];
        uu__to_string(&u, t);
        return t;
    }

    // The installation's object store, opened in this process as the
    // administrative server's (after a run made this host one).
    void open_store()
    {
        if (store_open_) return;
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_EQ(qse__init(), QSE_VERSION);
        int err = 0;
        cvu_host_id id = identity();
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qho__local_setup(&err) && qcl__local_setup(&err) && qus__local_setup(&err) &&
                    qlo__local_setup(&err))
            << std::hex << err;
        store_open_ = true;
        for (int type : {QOB_TYPE_HOST, QOB_TYPE_CLASS, QOB_TYPE_USER, QOB_TYPE_LOCATION})
            ASSERT_TRUE(qob__local_load_cache(type, &err)) << std::hex << err;
    }
    // An object made in the store open_store opened: its shell filled by
    // fill, then created. What was created, or null; the caller frees it.
    template <typename Fill> qob_object *make_object(int type, const char *name, Fill fill)
    {
        qob_object *shell = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name, &shell, &err));
        fill(shell);
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << name << std::hex << err;
        qob__free(shell);
        return made;
    }
    void close_store()
    {
        if (!store_open_) return;
        int err = 0;
        qlo__local_teardown(&err);
        qus__local_teardown(&err);
        qcl__local_teardown(&err);
        qho__local_teardown(&err);
        qse__term();
        qlo__term();
        qho__term();
        qus__term();
        store_open_ = false;
    }
    template <typename T> T *find(int type, const std::string &name)
    {
        return reinterpret_cast<T *>(qob__local_find_name(type, name.c_str()));
    }

    // Whether openssl opens the key wallet with password.
    bool key_wallet_opens(const std::string &password)
    {
        ProgramResult r = run_program(
            "/usr/bin/openssl", {"pkcs12", "-in", inst.admin + "/encryption/wallet/wallet.p12",
                                 "-passin", "pass:" + password, "-noout"});
        return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    }

    ScratchDir dir;
    NdmpdInstallation inst;
    std::vector<std::string> env;

  private:
    int closed_ = -1;
    bool store_open_ = false;
};

} // namespace kd_test

#endif
