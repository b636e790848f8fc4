/* What the index protocol tests share: an installation in the scratch
 * directory, the core test service daemon serving module 157 as the index
 * daemon of one client, found as component 22 through a second one's port
 * registry (this host's service daemon), and browse replies written for
 * it. */
#ifndef KD_CORE_CATALOG_INDEX_TESTS_DAEMON_SUPPORT_H
#define KD_CORE_CATALOG_INDEX_TESTS_DAEMON_SUPPORT_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/service_daemon.h"

namespace kd_test
{

inline constexpr const char kIndexClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";

class IndexDaemonTest : public IndexTest
{
  protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        admin_ = make_catalog_installation(dir_.path());
        replies_ = dir_ / "replies";
        mkdir(replies_.c_str(), 0700);
        cvd__init();
        int err = 0;
        uu__from_string(&client_, kIndexClient, &err);
        std::vector<std::string> args{"admin", "index", std::string("index-client=") + kIndexClient,
                                      "index-replies=" + replies_};
        // A one-machine domain: this process streams as a trusted host.
        if (trust_all_) args.push_back("trust-all");
        ASSERT_TRUE(index_daemon_.start(kServiceDaemon, args));
        ASSERT_TRUE(index_daemon_.wait_ready());
        std::string port = std::to_string(service_daemon_port(index_daemon_));
        ASSERT_TRUE(service_daemon_.start(
            kServiceDaemon,
            {"admin-server", "22:" + std::string(kIndexClient) + "=" + port, "22=" + port}));
        ASSERT_TRUE(service_daemon_.wait_ready());
        // This host's service daemon, on its well-known port, is that one.
        std::string mapped = std::to_string(service_daemon_port(service_daemon_));
        setenv(kMap6, ("0_0_0_0_0_0_0_1_" + mapped).c_str(), 1);
        setenv(kMap4, ("127_0_0_1_" + mapped).c_str(), 1);
        index_dir_ = admin_ + "/history/host/" + kIndexClient;
    }
    void TearDown() override
    {
        for (cvd_bhandle *h : handles_) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        unsetenv(kMap6);
        unsetenv(kMap4);
        cvd__term();
        IndexTest::TearDown();
    }
    /* A buffered connection to the client's index daemon. */
    cvd_bhandle *connect()
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        EXPECT_TRUE(
            cvd__connect_buffered(&cvd__local_cdesc, QIX_COMPONENT, kIndexClient, 0, &h, &err))
            << std::hex << err;
        if (h != nullptr) handles_.push_back(h);
        return h;
    }
    /* The reply to browse request n: message (of version) with body. */
    void reply(int n, int message, const std::string &body, int version = 0)
    {
        write_file(replies_ + "/" + std::to_string(n) + "-" + std::to_string(message) + "-" +
                       std::to_string(version),
                   body);
    }
    void status(int n, int code)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", code);
        write_file(replies_ + "/" + std::to_string(n) + "-s-" + hex, "");
    }
    /* data as bulk chunks of at most chunk bytes for requests n, n + 1, ...;
     * the next request number. */
    int bulk(int n, const std::string &data, size_t chunk = 1 << 20, int version = 2)
    {
        size_t at = 0;
        do {
            size_t len = std::min(chunk, data.size() - at);
            bool last = at + len == data.size();
            std::string body = be32(0) + be32(static_cast<uint32_t>(len)) +
                               be32(static_cast<uint32_t>(data.size() - at - len)) +
                               be32(last ? 0 : static_cast<uint32_t>(at + len)) +
                               std::string(1, last ? 1 : 0) + std::string(3, '\0') +
                               data.substr(at, len);
            reply(n++, QIX__BULK_RES_MT, body, version);
            at += len;
        } while (at < data.size());
        return n;
    }
    /* The daemon's "qix <message> <length> <word>" lines. */
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        std::string all = index_daemon_.output();
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            if (all.compare(at, 4, "qix ") == 0) out.push_back(all.substr(at + 4, nl - at - 4));
        return out;
    }

    static constexpr const char *kMap6 = "TBR_MAP6_0_0_0_0_0_0_0_1_400";
    static constexpr const char *kMap4 = "TBR_MAP_127_0_0_1_400";
    bool trust_all_ = true; // set false in a constructor: peers prove nothing
    HelperProcess index_daemon_, service_daemon_;
    std::vector<cvd_bhandle *> handles_;
    std::string admin_, index_dir_, replies_;
    uu_uuid client_;
};

} // namespace kd_test

#endif
