// The interface manager's tests: an administrative server in a scratch
// directory with host and device objects kept locally, the manager brought
// up on the test's thread, and an NDMP server (the test server, or the one
// in front of the installation's virtual devices) started by name.
#ifndef KD_CORE_DEVICES_TESTS_NDMP_INTERFACE_FIXTURE_H
#define KD_CORE_DEVICES_TESTS_NDMP_INTERFACE_FIXTURE_H

#include "core/devices/internal/ndmp_interface_manager_internal.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kd_test
{

class NdmpInterface : public DomainObjects
{
  protected:
    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
    }
    void TearDown() override
    {
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        qnp__term();
        for (HelperProcess *s : {&server, active}) {
            if (s->pid() > 0) {
                int status = 0;
                s->signal(SIGKILL);
                s->wait_exit(&status);
            }
        }
        DomainObjects::TearDown();
    }

    // Starts the server (kNdmpTestServer unless helper names another).
    void start(const std::vector<std::string> &words, const char *helper = kNdmpTestServer)
    {
        ASSERT_TRUE(active->start(helper, words));
        ASSERT_TRUE(active->wait_ready());
        port = ndmp_test_server_port(*active);
        ASSERT_GT(port, 0);
    }

    // An NDMP host object reached at 127.0.0.1 (or ips) on the server's
    // port with user and password "ndmp"; fill changes it before it is
    // stored. Returns a copy from the store (the caller's).
    qho_host *ndmp_host(const std::string &name,
                        const std::function<void(qho_host *)> &fill = nullptr,
                        std::vector<std::string> ips = {"127.0.0.1"})
    {
        qho_host *made = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *h) {
                int err = 0;
                h->preferred_index = QHO_PNI_NONE;
                h->interface_index = QHO_INTERFACE_NONE;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_NDMP;
                h->ndmp_port = static_cast<uint32_t>(port);
                h->ndmp_user = dup("ndmp");
                h->ndmp_password = dup("ndmp");
                for (const std::string &ip : ips)
                    EXPECT_TRUE(tx__add_to_text_list(&h->ip_names, ip.c_str(), 0, &err));
                if (fill) fill(h);
            },
            nullptr);
        return made != nullptr ? host(made->header.uuid) : nullptr;
    }

    // A device of kind (QDE_KIND_*) attached to each {host, raw} given.
    qde_device *attached_device(const std::string &name, uint32_t kind,
                                const std::vector<std::pair<const qho_host *, std::string>> &at,
                                const std::function<void(qde_device *)> &fill = nullptr)
    {
        qde_device *made = create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = kind;
                d->in_service = 1;
                int err = 0;
                for (const auto &a : at)
                    EXPECT_NE(qde__add_attachment(d, &a.first->header.uuid, a.second.c_str(),
                                                  nullptr, &err),
                              nullptr);
                if (fill) fill(d);
            },
            nullptr);
        return made != nullptr ? device(made->header.uuid) : nullptr;
    }

    static char *dup(const char *text)
    {
        size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test", n));
        std::memcpy(p, text, n);
        return p;
    }

    // How many lines of the server's output start with prefix.
    int count(const std::string &prefix) const
    {
        std::istringstream in(active->output());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    bool printed(const std::string &line) const { return count(line) > 0; }
    // The count once it reached n (a request without reply may still be on
    // its way), or the count after five seconds.
    int count_reaching(const std::string &prefix, int n) const
    {
        for (int i = 0; i < 500 && count(prefix) < n; ++i)
            usleep(10000);
        return count(prefix);
    }

    HelperProcess server;
    HelperProcess *active = &server; // whose output count reads
    int port = 0;
    qnp_connection *conn = nullptr;
};

// Frees an object copy at the end of a scope.
template <typename T> struct Owned {
    T *p;
    ~Owned()
    {
        if (p != nullptr) qob__free(&p->header);
    }
    T *operator->() const { return p; }
    T *get() const { return p; }
};

} // namespace kd_test

#endif
