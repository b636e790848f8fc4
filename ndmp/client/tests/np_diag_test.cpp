// The diagnostic requests and the echo against the NDMP test server.
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"
#include "platform/memory/memory.h"

namespace
{

using np_test::NpSession;

size_t count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(NpSession, DiagnosticUnitsAndRun)
{
    start({"once"});
    open_session(4);
    int err = 0;
    tx_text_list *units = nullptr;
    ASSERT_EQ(np__ws_diag_get_id(h_, &units, &err), 1) << err;
    ASSERT_NE(units, nullptr);
    ASSERT_EQ(units->count, 3);
    EXPECT_STREQ(units->entries[0], "1 cpu");
    // The largest number prints unsigned; a long name is cut to the line.
    EXPECT_EQ(std::string(units->entries[1]), "65535 " + std::string(255 - 6, 'n'));
    EXPECT_STREQ(units->entries[2], "7 disk");
    tx__free_text_list(&units);
    // Without a list the request still goes and reports its outcome only.
    EXPECT_EQ(np__ws_diag_get_id(h_, nullptr, &err), 1) << err;

    EXPECT_EQ(np__ws_diag_exec(h_, "selftest", &err), 1) << err;
    EXPECT_EQ(np__ws_diag_exec(h_, "fail", &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    std::string log = server_output();
    EXPECT_EQ(count_of(log, "request 0x20C00101 "), 2u) << log;
    EXPECT_NE(log.find("diag exec selftest"), std::string::npos) << log;
}

TEST_F(NpSession, EchoFollowsTheClassVersion)
{
    start({"once"});
    open_session(4);
    int err = 0;
    char *text = nullptr;
    uint32_t value = 0;
    const char kTag[] = "NDMPnp/test echo string";
    // Version 1, the connection's own choice: no value goes or comes back.
    ASSERT_EQ(np__test_echo(h_, "ping", 5, &text, &value, &err), 1) << err;
    EXPECT_STREQ(text, "ping");
    EXPECT_EQ(value, 0xFFFFFFFFu);
    mm__free(kTag, text);

    np_class_versions *sel = nullptr;
    ASSERT_EQ(np__add_class_version(&sel, 0x7FF0, 2, &err), 1);
    ASSERT_EQ(np__config_set_ext_list(h_, sel, &err), 1) << err;
    np__free_class_versions(&sel);
    ASSERT_EQ(np__test_echo(h_, "pong", 0xBEEF, &text, &value, &err), 1) << err;
    EXPECT_STREQ(text, "pong");
    EXPECT_EQ(value, 0xBEEFu);
    mm__free(kTag, text);

    // A version the request has no form for is refused before sending.
    ASSERT_EQ(ndmpSetClassVersion(h_->conn, 0x7FF0, 3, &err), 1);
    text = reinterpret_cast<char *>(1);
    EXPECT_EQ(np__test_echo(h_, "x", 1, &text, &value, &err), 0);
    EXPECT_EQ(err, NP_ERR_EXT_VERSION_UNSUPPORTED);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(count_of(server_output(), "request 0x7FF00000 "), 2u);
}

} // namespace
