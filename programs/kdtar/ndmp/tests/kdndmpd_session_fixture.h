// kdtar's NDMP session as the DMA of the real kdndmpd: the installation of
// kdndmpd's device tests (this host the administrative server, a virtual
// library and drive, kdndmpd with this host's identity wallet), this
// process logged in as a program of the host (its token validated by the
// service daemon), and the NDMP connections made the way kdtar makes them.
// kdndmpd offers TLS (it has this host's identity wallet), so a login
// starts it, this side proving this host with the same wallet; a
// connection kept encrypted stays TLS, another returns to plain records.
#ifndef KDTAR_NDMP_TESTS_KDNDMPD_SESSION_FIXTURE_H
#define KDTAR_NDMP_TESTS_KDNDMPD_SESSION_FIXTURE_H

#include "programs/testsupport/ndmpd_engine_fixture.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/ndmp_host_record.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace kd_test
{

// What kdtar printed.
inline std::string &kdtar_output()
{
    static std::string out;
    return out;
}

inline void capture_kdtar(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    kdtar_output() += buf;
}

class KdtarBehindKdndmpd : public NdmpdEngine
{
  protected:
    // Starts the server (and the second one when the test set two_servers),
    // running program when the test set it.
    void SetUp() override
    {
        NdmpdDevices::SetUp();
        if (HasFatalFailure()) return;
        start();
        if (HasFatalFailure()) return;
        qsd__init();
        ev__init();
        zn__init();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        up = true;
        int err = 0;
        cvu_host_id id{};
        id.host = id.admin = me;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_data("me", nullptr, "me", nullptr, &err)) << err;
        ASSERT_TRUE(zn__set_identity_wallet_loc(wallet().c_str(), &err)) << std::hex << err;
        zn__set_crl_loc(nullptr, &err);
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(capture_kdtar);
        kdtar_output().clear();
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        if (up) {
            qtarndmp_session *s = qtarndmp__session();
            s->data = s->mover = nullptr;
            qtarndmp__reset_session();
            int err = 0;
            for (qnp_connection **c : {&data, &mover})
                if (*c != nullptr) qnp__disconnect(c, QNP_DISC_GO_ON, &err);
            qnp__term();
            zn__term();
            ev__term();
            qsd__term();
        }
        NdmpdDevices::TearDown();
    }

    // A connection as kdtar opens one to the data service (the first
    // server) or the mover (the second), logged in with this host's token;
    // kept encrypted as kdtar keeps a data service's that takes secrets.
    qnp_connection *open_connection(bool second,
                                    int flags = QNP_CONNECT_SELECT_EXT | QNP_CONNECT_KEEP_SSL)
    {
        const int port = second ? second_server.port() : server.port();
        // The store's cached object: the store frees it.
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, second ? "moverhost" : "datahost",
            [&](qho_host *r) { fill_ndmp_host(r, QHO_ACCESS_KD, port, "backup", "right-pw"); },
            nullptr);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return nullptr;
        qnp_connection *c = nullptr;
        int err = 0;
        EXPECT_TRUE(qnp__connect(h, flags, &c, &err)) << std::hex << err << "\n" << inst.log();
        return c;
    }
    // DATA_CONNECT of c to the loopback port.
    static bool data_connect(qnp_connection *c, uint16_t port, int *err)
    {
        ndaddr a{};
        a.family = 2;
        a.length = 6;
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        const uint16_t p = htons(port);
        std::memcpy(a.addr, &loopback, 4);
        std::memcpy(a.addr + 4, &p, 2);
        np_addr *addr = nullptr;
        if (!np__make_tcp_addr(&a, &addr, err)) return false;
        const bool ok = np__data_connect(c->np, addr, err) != 0;
        np__free_addr(&addr);
        return ok;
    }
    static bool said(const std::string &text)
    {
        return kdtar_output().find(text) != std::string::npos;
    }

    qnp_connection *data = nullptr, *mover = nullptr;

  private:
    bool up = false;
};

} // namespace kd_test

#endif
