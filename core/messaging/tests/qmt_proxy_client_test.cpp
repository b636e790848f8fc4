/*
 * Runs the proxy client's calls against a test proxy told by a mode name to misbehave, or against
 * no proxy at all. A test starts the proxy with its mode, connects, makes a catalog query, then
 * checks the error code and what became of the output pointers. The fixture holds the connection
 * handle, the scratch directory and the trace text, so start_proxy has to come before connect.
 */
#include "core/messaging/qmt_proxy_client.h"
#include "core/messaging/tests/support/qmt_proxy_fixture.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

using QmtProxyClient = kd_test::ProxyTest;

qsp_piece named(const char *name)
{
    // The empty braces zero the other fields; strcpy checks no length, so name must fit piece_name
    // with its terminator.
    qsp_piece p{};
    std::strcpy(p.piece_name, name);
    return p;
}

TEST_F(QmtProxyClient, FailureAtASectionFreesTheSectionsCollected)
{
    start_proxy("fail_section_2");
    connect();
    // Static, so that the lambda below can reach it without a capture and still convert to a plain
    // function pointer.
    static std::string dump;
    mm__set_cb(nullptr, [](void *, const char *text) { dump += text; });
    mm__enable_tracking();
    qsp_piece piece = named("db_piece_17");
    // Starts as a non-null junk pointer, so the null check below proves that the failed query
    // cleared it.
    qsp_section *sections = reinterpret_cast<qsp_section *>(&piece);
    int err = 0;
    EXPECT_FALSE(qsp__query_catalog(handle, &piece, &sections, 0, &err));
    EXPECT_EQ(err, QSP_ERR_BAD_SECTION);
    EXPECT_EQ(sections, nullptr);
    mm__dump();
    EXPECT_NE(dump.find("allocation table contents"), std::string::npos);
    EXPECT_EQ(dump.find("QSP/piece sect data"), std::string::npos) << dump;

    char text[QSP_EXTENDED_TEXT_SIZE], context[QSP_EXTENDED_TEXT_SIZE];
    ASSERT_TRUE(qsp__get_extended_status(handle, text, context, &err));
    EXPECT_STREQ(text, "stand-in says no");
    EXPECT_STREQ(context, "stand-in context");
}

TEST_F(QmtProxyClient, ReplyOfAnotherTypeIsRefused)
{
    start_proxy("wrong_reply");
    connect();
    qsp_piece piece = named("db_piece_17");
    int err = 0;
    EXPECT_FALSE(qsp__query_catalog(handle, &piece, nullptr, 0, &err));
    EXPECT_EQ(err, QLD_ERR_WRONG_MESSAGE);
    char text[QSP_EXTENDED_TEXT_SIZE];
    EXPECT_FALSE(qsp__get_extended_status(handle, text, nullptr, &err));
    EXPECT_EQ(err, QLD_ERR_WRONG_MESSAGE);
}

// The job, piece and section requests against a proxy that serves them
// are in programs/kdproxyd/tests (the real daemon); the stand-in here plays
// the proxies that answer wrongly.

TEST_F(QmtProxyClient, WithoutAProxyConnectTriesSixTimesAndReportsTheLastError)
{
    // No endpoint can exist: the ipc directory is a file, so every attempt
    // fails at once instead of waiting for the endpoint.
    kd_test::write_file(dir.path() + "/ipc", "not a directory");
    auto start = std::chrono::steady_clock::now();
    int err = 0, second = -1;
    EXPECT_FALSE(qsp__connect_to_proxy(&handle, &second, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOTDIR);
    EXPECT_EQ(second, 0);
    size_t attempts = 0;
    for (size_t at = 0;
         (at = trace().find("connect_int FAIL: from ipc__connect", at)) != std::string::npos; ++at)
        ++attempts;
    EXPECT_EQ(attempts, static_cast<size_t>(QSP_CONNECT_ATTEMPTS));
    // n attempts have n - 1 pauses between them; 100 ms are allowed for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds((QSP_CONNECT_ATTEMPTS - 1) * QSP_CONNECT_PAUSE_MS - 100));
}

} // namespace
