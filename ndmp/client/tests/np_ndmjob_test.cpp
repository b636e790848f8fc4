// The client library against a third-party NDMP server, ndmjob.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ndmp/client/tests/support/np_test_support.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "platform/crypto/md5.h"

namespace
{

// Runs the client calls against a live ndmjob process on a loopback port. The fixture brackets a
// test with np__init and np__term; the test calls start() once, then opens a session() for each
// scenario and closes it with end(), all on the same process. start() has to come first, since
// session() connects to the port it picks. Callbacks are recorded in the shared np_test::g_seen,
// which SetUp clears so that nothing carries over between tests.
class NpNdmjob : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        np__init();
        np_test::g_seen = np_test::Seen{};
    }
    void TearDown() override
    {
        // started_ stays false when a test ends before start() or the start fails, and then there
        // is no process to wait for.
        if (started_) {
            ndmjob_.close_input();
            int status = 0;
            ndmjob_.wait_exit(&status);
        }
        np__term();
    }
    bool start()
    {
        port_ = kd_test::free_port();
        started_ = kd_test::start_ndmjob(ndmjob_, port_);
        return started_;
    }
    // A session at version, not yet authorised.
    np_handle *session(int version)
    {
        np_handle *h = nullptr;
        int err = 0, v = 0, reason = 0;
        EXPECT_EQ(np__connect("127.0.0.1", port_, &np_test::kRecording, nullptr, &h, &err), 1)
            << err;
        // A function that returns a value cannot use the ASSERT macros, so a failed connect is
        // handed back as null and the caller has to assert on it.
        if (h == nullptr) return nullptr;
        EXPECT_EQ(np__await_connection_status(h, 10000, &v, &reason, &err), 1) << err;
        // The status post reports 4 whatever version the test wants; np__connect_open then moves
        // the session to the version asked for.
        EXPECT_EQ(v, 4);
        char text[40];
        EXPECT_STREQ(np__reason_to_text(reason, text), "connected");
        EXPECT_EQ(np__connect_open(h, version, &err), 1) << err;
        EXPECT_EQ(np__protocol_version(h), version);
        return h;
    }
    void end(np_handle *h)
    {
        // The close result is not checked, because a session whose authentication was refused is
        // ended here too; only the disconnect has to succeed.
        int err = 0;
        np__connect_close(h, &err);
        EXPECT_EQ(np__disconnect(h, &err), 1);
    }

    kd_test::OutsideProgram ndmjob_;
    int port_ = 0;
    bool started_ = false;
};

// Digests a 128-byte block: password, zeros, challenge, password, with the last copy ending on the
// last byte. For "ndmp" n is 4, so the password fills 0-3, the challenge 60-123 and the second
// copy 124-127. Above 32 characters the challenge overwrites the tail of the first copy; n must
// not exceed 64, or 64 - n wraps.
void ndmjob_md5_digest(const char *password, const unsigned char challenge[64],
                       unsigned char out[16])
{
    unsigned char buf[128] = {};
    size_t n = std::strlen(password);
    std::memcpy(buf, password, n);
    std::memcpy(buf + 64 - n, challenge, 64);
    std::memcpy(buf + 128 - n, password, n);
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, buf, 128);
    md5__finish(&ctx, out);
}

TEST_F(NpNdmjob, SessionsAndConfigurationAtEveryVersion)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_TRUE(start()) << ndmjob_.output();
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        int err = 0;
        // Wrong password first, on a session of its own.
        np_handle *h = session(version);
        ASSERT_NE(h, nullptr);
        np_auth_data bad = np_test::text_auth("ndmp", "wrong");
        EXPECT_EQ(np__connect_client_auth(h, NP_AUTH_TEXT, &bad, &err), 0);
        EXPECT_EQ(err, NP_ERR_NOT_AUTHORIZED);
        end(h);

        h = session(version);
        ASSERT_NE(h, nullptr);
        unsigned char challenge[64];
        // The digest is computed from the challenge this handle returns, so the fetch has to
        // precede the MD5 authentication on the same session.
        ASSERT_EQ(np__config_get_auth_attr(h, NP_AUTH_MD5, challenge, &err), 1) << err;
        np_auth_data a{};
        std::strcpy(a.u.md5.user, "ndmp");
        ndmjob_md5_digest("ndmp", challenge, a.u.md5.digest);
        EXPECT_EQ(np__connect_client_auth(h, NP_AUTH_MD5, &a, &err), 1) << err;
        // Authenticating a second time, by another method, is accepted on a session that is
        // already authorised.
        np_auth_data t = np_test::text_auth("ndmp", "ndmp");
        EXPECT_EQ(np__connect_client_auth(h, NP_AUTH_TEXT, &t, &err), 1) << err;

        uint32_t types = 0;
        EXPECT_EQ(np__config_get_connection_type(h, &types, &err), 1) << err;
        EXPECT_EQ(types, NP_CONN_TYPE_BIT(NP_ADDR_LOCAL) | NP_CONN_TYPE_BIT(NP_ADDR_TCP));
        if (version == 2) {
            np_host_info *hi = nullptr;
            ASSERT_EQ(np__config_get_host_info(h, &hi, &err), 1) << err;
            EXPECT_EQ(hi->auth_types, static_cast<uint32_t>(NP_AUTH_TEXT | NP_AUTH_MD5));
            np__free_host_info(&hi);
        } else {
            np_server_info *si = nullptr;
            ASSERT_EQ(np__config_get_server_info(h, &si, &err), 1) << err;
            EXPECT_STREQ(si->vendor, "PublicDomain");
            EXPECT_STREQ(si->product, "NDMJOB");
            EXPECT_EQ(si->auth_types, static_cast<uint32_t>(NP_AUTH_TEXT | NP_AUTH_MD5));
            np__free_server_info(&si);
            np_butype *bt = nullptr;
            EXPECT_EQ(np__config_get_butype_info(h, &bt, &err), 1) << err;
            // An empty list counts as success and leaves the pointer null, so there is nothing to
            // free.
            EXPECT_EQ(bt, nullptr);
            np_fs *fs = nullptr;
            EXPECT_EQ(np__config_get_fs_info(h, &fs, &err), 1) << err;
            EXPECT_EQ(fs, nullptr);
        }
        end(h);
    }
}

// ndmjob leaves requests it does not know unanswered: the request fails at
// the session's reply time-out, or at once on an interrupt (blocked, as the
// programs take it from a descriptor), and the connection is ended.
TEST_F(NpNdmjob, UnansweredRequestEndsAtTheTimeoutOrOnAnInterrupt)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_TRUE(start()) << ndmjob_.output();
    struct Case {
        bool interrupt;
        int timeout_ms;
        int code;
    };
    // The first case runs out its own 2 seconds. The second gets 60, far above the 20-second bound
    // checked below, so only the interrupt can end it in time.
    for (Case k : {Case{false, 2000, NP_ERR_TIMEOUT}, Case{true, 60000, NP_ERR_INTERRUPTED}}) {
        SCOPED_TRACE(k.interrupt);
        np_handle *h = session(3);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(np__reply_timeout(h), NDMP_DEFAULT_REPLY_TIMEOUT_MS);
        np__set_reply_timeout(h, k.timeout_ms);
        sigset_t only, old;
        sigemptyset(&only);
        sigaddset(&only, SIGINT);
        // Blocked before the thread is created, which inherits the mask; the signal then stays
        // pending instead of ending the process.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &old), 0);
        std::thread interrupter;
        if (k.interrupt)
            interrupter = std::thread([] {
                // The outside peer says nothing when a request comes, and
                // the reply wait of this process posts only its state: it
                // is looked at again on a short pace.
                while (__atomic_load_n(&ndmp__io_state, __ATOMIC_SEQ_CST) != NDMP_IO_READING)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Sent only after the reading state has been seen, so that the signal meets the
                // reply wait and not the code before it.
                kill(getpid(), SIGINT);
            });
        np_snap_reserve r{};
        int err = 0;
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(np__snap_get_reserve_info(h, "/vol/vol0", &r, &err), 0);
        auto took = std::chrono::steady_clock::now() - began;
        if (interrupter.joinable()) interrupter.join();
        // The failed request leaves the signal pending. It has to be taken before the old mask is
        // restored, or unblocking would deliver it; the zero time-out makes this a poll.
        if (k.interrupt) {
            timespec none{};
            EXPECT_EQ(sigtimedwait(&only, nullptr, &none), SIGINT);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        EXPECT_EQ(err, k.code);
        if (!k.interrupt) {
            EXPECT_GE(took, std::chrono::milliseconds(k.timeout_ms));
        }
        EXPECT_LT(took, std::chrono::seconds(20));
        // The connection is gone: the next request fails without waiting.
        EXPECT_EQ(np__connect_close(h, &err), 0);
        // A handle whose connection has ended still has to be released by np__disconnect, which
        // succeeds.
        EXPECT_EQ(np__disconnect(h, &err), 1);
    }
}

} // namespace
