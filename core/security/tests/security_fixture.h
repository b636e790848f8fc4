// What the security tests share: an installation with the security module
// started, host names and uuids, hex text, the requests and secrets of
// wallets made or read with the security library, and the output the
// module prints. Two hosts on one machine are in two_hosts_fixture.h.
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
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/uuid.h"
#include "testsupport/scratch_dir.h"
#include "core/testsupport/uuid_text.h"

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

} // namespace kd_test

#endif
