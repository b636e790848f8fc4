// Version compatibility, the classification of a backup engine run's end,
// and CTL against a scheduler stand-in.
#include "core/tools/tools.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "core/testsupport/service_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

// Registers this process's host identity for the version checks. With admin set, the host and
// administrative ids are equal; otherwise one field is changed so that the two differ.
void register_host(bool admin)
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    id.admin = id.host;
    if (!admin) id.admin.time_low = 2;
    cvu__register_host_id(&id, &err);
}

// Kept at file scope because the progress callback receives no context pointer. Entries
// accumulate, so a test comparing the whole list relies on it being empty beforehand.
std::vector<std::string> progress_seen;

// Turns one progress report into a line such as "0 1 2 more", so that a test can compare whole
// calls as text. The last argument is read as a terminated string.
void progress(int zero, int first, int second, const void *rest)
{
    char line[64];
    std::snprintf(line, sizeof line, "%d %d %d %s", zero, first, second,
                  static_cast<const char *>(rest));
    progress_seen.push_back(line);
}

// Starts the scheduler stand-in; its port, or 0.
int start_scheduler(kd_test::HelperProcess &scheduler)
{
    // Stays 0 if the helper fails to start or to report ready, which the callers turn into a test
    // failure.
    int port = 0;
    if (scheduler.start(kd_test::kServiceDaemon, {"admin-server"}) && scheduler.wait_ready())
        port = kd_test::service_daemon_port(scheduler);
    return port;
}

} // namespace

// A scheduler stand-in and the descriptor that reaches it.
class SchedulerStandIn : public ::testing::Test
{
  protected:
    kd_test::HelperProcess scheduler;
    ndaddr a{};
    // Holds a pointer to a, so the port that SetUp writes into a later is seen through d without
    // rebuilding it.
    cvd_cdesc d{CVD_CDESC_ADDRESS, &a, nullptr};

    void SetUp() override
    {
        int port = start_scheduler(scheduler);
        ASSERT_GT(port, 0);
        qtl__init();
        nd__init_loopback(&a, ND_FAMILY_INET);
        int err = 0;
        nd__set_port_number(&a, port, &err);
    }
    void TearDown() override { qtl__term(); }
};

// Probes both edges of the accepted range. Release 100201 is refused whatever the host's role and
// 100202 is accepted; newer releases such as 100500 are refused when the host is the
// administrative one and accepted when it is not.
TEST(QtlVersions, AcceptedAndRefusedPeers)
{
    struct Case {
        int version;
        bool admin;
        int err;
    };
    const Case cases[] = {
        {100400, true, 0},
        {100202, true, 0},
        {100201, true, QTL_ERR_CLIENT_TOO_OLD},
        {100201, false, QTL_ERR_CLIENT_TOO_OLD},
        {100500, true, QTL_ERR_CLIENT_TOO_NEW},
        {100500, false, 0},
        {120000, false, 0},
        {120000, true, QTL_ERR_CLIENT_TOO_NEW},
    };
    for (const Case &c : cases) {
        // Each row starts the library afresh and registers its host afterwards, since the role is
        // part of what is tested.
        qtl__init();
        register_host(c.admin);
        // Starts at a value no row expects, so an accepted version has to set the error to 0
        // itself.
        int err = -1;
        EXPECT_EQ(qtl__check_ver_compat(c.version, &err), c.err == 0 ? 1 : 0) << c.version;
        EXPECT_EQ(err, c.err) << c.version << " admin " << c.admin;
        qtl__term();
    }
}

// Runs the classifier over pairs of error and exit code and compares each field of the answer. The
// result is 1 in just the first two rows, where the exit code is 0 and the error is either none or
// QTL_INVOKED_FAILED.
TEST(QtlClassify, FollowsTheExitTable)
{
    qtl__init();
    struct Case {
        const char *job;
        int error, exit_code, result;
        qtl_exit_class want; // the text is compared apart
        const char *text;    // null: not compared
    };
    // Some rows differ in one input to isolate its effect. Exit code 1 gives different answers for
    // jobs "a/b" and "ab", and a null job matches "ab". Codes 63 and 200 share the unknown-code
    // answer.
    const Case cases[] = {
        {nullptr, 0, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0, ""}, ""},
        {nullptr, QTL_INVOKED_FAILED, 0, 1, {0, 0, 0, 0, 0, 0, 0, -1, ""}, ""},
        {nullptr, QTL_INVOKED_FAILED, 100, 0, {0, 0, 0, 0, 0, 1, 0, -1, ""},
         "some pathnames were not found"},
        {nullptr, QTL_INVOKED_FAILED, 63, 0, {1, 0, 0, 0, 0, 0, 120, 120, ""},
         "unknown error exit_code"},
        {nullptr, QTL_INVOKED_FAILED, 200, 0, {1, 0, 0, 0, 0, 0, 120, 120, ""},
         "unknown error exit_code"},
        {"a/b", QTL_INVOKED_FAILED, 1, 0, {1, 0, 0, 0, 0, 0, 0, -1, ""}, nullptr},
        {"ab", QTL_INVOKED_FAILED, 1, 0, {1, 0, 0, 0, 3, 0, 0, 0, ""}, nullptr},
        {nullptr, QTL_INVOKED_FAILED, 1, 0, {1, 0, 0, 0, 3, 0, 0, 0, ""}, nullptr},
        {nullptr, QTL_INVOKED_FAILED, 24, 0, {1, 1, 0, 0, 0, 0, 30, 900, ""}, nullptr},
        // The media server's trouble waits on its drive; another host's
        // (the index files' host here) waits on the job alone.
        {nullptr, QTL_INVOKED_FAILED, 22, 0, {1, 0, 0, 0, 0, 0, 600, 0, ""}, nullptr},
        {nullptr, QTL_INVOKED_FAILED, 29, 0, {1, 1, 0, 0, 0, 0, 0, 600, ""},
         "communications failed with host containing index files"},
        {nullptr, QTL_INVOKED_FAILED, 75, 0, {1, 0, 1, 1, 1, 0, 30, 0, ""}, nullptr},
        {nullptr, QTL_INVOKED_FAILED, 112, 0, {0, 1, 0, 0, 0, 1, 0, -1, ""}, nullptr},
        {nullptr, QTL_INVOKED_FAILED, 56, 0, {1, 0, 0, 2, 1, 0, -1, 0, ""}, nullptr},
        {nullptr, QTL_INVOKED_SIGNALLED, 11, 0, {1, 0, 0, 0, 0, 0, 120, 0, ""},
         "backup aborted with signal 11"},
        {nullptr, QTL_NO_DATA_TO_BACKUP, 0, 0, {1, 0, 0, 0, 0, 0, 0, -1, ""}, nullptr},
        {nullptr, QTL_ERR_BAD_SERIAL, 0, 0, {1, 0, 0, 0, 0, 0, -1, 120, ""},
         "device reported incorrect serial number (KD tools)"},
    };
    for (const Case &c : cases) {
        qtl_job_ref job{c.job};
        qtl_exit_class out;
        // Fills the answer with a pattern first, so a field the classifier leaves unset shows up
        // as a mismatch instead of passing as a zero.
        std::memset(&out, 0x5a, sizeof out);
        // A row without a job passes a null reference, not a reference holding a null name.
        EXPECT_EQ(qtl__classify_error(c.job ? &job : nullptr, c.error, c.exit_code, &out),
                  c.result)
            << c.exit_code;
        const qtl_exit_class &w = c.want;
        EXPECT_EQ(out.fail, w.fail) << c.exit_code;
        EXPECT_EQ(out.data_err, w.data_err) << c.exit_code;
        EXPECT_EQ(out.dev_err, w.dev_err) << c.exit_code;
        EXPECT_EQ(out.fresh_vs, w.fresh_vs) << c.exit_code;
        EXPECT_EQ(out.need_op, w.need_op) << c.exit_code;
        EXPECT_EQ(out.partial, w.partial) << c.exit_code;
        EXPECT_EQ(out.dev_delay, w.dev_delay) << c.exit_code;
        EXPECT_EQ(out.data_delay, w.data_delay) << c.exit_code;
        if (c.text != nullptr) {
            EXPECT_STREQ(out.text, c.text) << c.exit_code;
        }
    }
    qtl__term();
}

TEST_F(SchedulerStandIn, SuspendResumeAndProgress)
{
    int err = 0;

    EXPECT_FALSE(qtl__control(&d, 0, QTL_CTL_RESUME, 0, 0, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_NOT_SUSPENDED);
    EXPECT_TRUE(qtl__control(&d, 0, QTL_CTL_SUSPEND, 0, 0, nullptr, &err)) << std::hex << err;
    EXPECT_FALSE(qtl__control(&d, 0, QTL_CTL_SUSPEND, 0, 0, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_ALREADY_SUSPENDED);
    // Code 2 is refused while the scheduler is suspended. The resume that follows still succeeds,
    // so the refused request did not lift the suspension.
    EXPECT_FALSE(qtl__control(&d, 0, 2, 0, 0, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_CONTROL_CODE);

    EXPECT_TRUE(qtl__control(&d, 0, QTL_CTL_RESUME, 0, 0, progress, &err)) << std::hex << err;
    // The list is compared whole, so a missing, extra or reordered report fails the test.
    EXPECT_EQ(progress_seen, (std::vector<std::string>{"0 1 2 more", "0 3 4 more"}));
}

// Writes the identification message byte by byte on a plain socket, which lets the test claim any
// release number. The refusal then has to come from the peer's side of the handshake.
TEST(QtlVersions, TheHandshakeRefusesAnOldPeer)
{
    kd_test::HelperProcess scheduler;
    int port = start_scheduler(scheduler);
    ASSERT_GT(port, 0);
    const int sock = kd_test::connect_to_loopback(port);
    ASSERT_GE(sock, 0);
    // IDENT (GEN 2, 56 bytes, version 5) from a peer of release 100201.
    unsigned char ident[CVD_IDENT_REQ_LEN] = {CVD_MODULE_GEN, GEN__IDENT_REQ_MT};
    put32(ident + 4, CVD_IDENT_REQ_LEN);
    ident[8] = CVD_IDENT_REQ_VERSION;
    // The version offset counts from the end of the message header, so the header size is added.
    // 100201 is the release refused for both roles in the table above.
    put32(ident + NS_HEADER_SIZE + CVD_IDENT_REQ_VERSION_AT, 100201);
    ASSERT_EQ(send(sock, ident, sizeof ident, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ident));
    unsigned char reply[CVD_STATUS_LEN];
    size_t got = 0;
    // A stream socket may deliver the reply in pieces, so reading goes on until the buffer is full
    // or the peer closes or fails. A shorter reply is acceptable here.
    while (got < sizeof reply) {
        ssize_t n = recv(sock, reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(sock);
    // Must come before the checks below, as bytes past got were not written.
    ASSERT_GE(got, static_cast<size_t>(CVD_STATUS_MIN_LEN));
    EXPECT_EQ(reply[0], CVD_MODULE_GEN);
    EXPECT_EQ(reply[1], GEN__STATUS_MT);
    EXPECT_EQ(get32(reply + NS_HEADER_SIZE + CVD_STATUS_CODE_AT),
              static_cast<uint32_t>(QTL_ERR_CLIENT_TOO_OLD));
}

TEST_F(SchedulerStandIn, DevicesAndMountsComeWhole)
{
    int err = 0;
    int first = 0, second = 0;
    tx_text_list *devices = nullptr, *mounts = nullptr;
    ASSERT_TRUE(qtl__report_st(&d, 40, &first, &second, &devices, &mounts, &err)) << std::hex << err;
    EXPECT_EQ(first, 41);
    EXPECT_EQ(second, 42);
    ASSERT_NE(devices, nullptr);
    // The counts are asserted, not just expected, because the entries are indexed right after.
    ASSERT_EQ(devices->count, 2);
    EXPECT_STREQ(devices->entries[0], "dev 40");
    EXPECT_STREQ(devices->entries[1], "tape 0");
    ASSERT_NE(mounts, nullptr);
    ASSERT_EQ(mounts->count, 1);
    EXPECT_STREQ(mounts->entries[0], "vol-1");
    // Both lists belong to the caller once the call has filled them in.
    tx__free_text_list(&devices);
    tx__free_text_list(&mounts);
}
