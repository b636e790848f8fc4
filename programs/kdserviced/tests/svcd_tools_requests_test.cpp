// The login, remote log and background I/O requests of the real program:
// control functions refused, malformed logins, who may open a log, and
// prompts that wait for an answer from another connection or their
// time-out while the daemon serves everyone else.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/tools/tools.h"
#include "platform/logs/log_files.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

// Sends raw tool and background I/O requests to a daemon started with -d and checks the status
// that each gets. SetUp leaves one greeted connection, peer, which the tests use for logs,
// transcripts and prompts; a second connection plays the operator who finds and answers a prompt.
// A transcript has to be opened for a job before text is accepted for it. The last test kills the
// daemon after an acknowledged text and looks for it in the files.
class KdservicedTools : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        start({"-d"});
        ASSERT_TRUE(greet(&peer));
    }
    // The zeroed fixed part ends where the job name starts; seconds is how long the daemon may
    // hold the prompt before it reports a time-out.
    static Bytes solicit(const std::string &job, int seconds)
    {
        Bytes b(QBIO_SOLICIT_JOB_AT, 0);
        b[QBIO_SOLICIT_KIND_AT] = CVCF_NK_TRANSCRIPT;
        kd_test::put_word(b, QBIO_SOLICIT_TIMEOUT_AT, static_cast<uint32_t>(seconds));
        kd_test::put_text(b, QBIO_SOLICIT_JOB_AT, job);
        return b;
    }
    RawPeer peer;
};

TEST_F(KdservicedTools, ControlLoginAndLogRequests)
{
    struct Case {
        const char *what;
        int message;
        Bytes body;
        int code;
    };
    Bytes login(QTL_LOGIN_BODY, 0);
    login[0] = 2;
    std::fill(login.begin() + 228, login.end(), 'p'); // 17 characters, no zero
    Bytes open(QTL_LOG_OPEN_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(open, 0, CVCF_NK_TRANSCRIPT);
    kd_test::put_text(open, QTL_LOG_OPEN_NAME_AT, "J7");
    // All cases share one connection and run in this order, so a refusal must leave it usable, and
    // the write has to come before any successful open.
    const Case cases[] = {
        {"CTL", QTL__CTL_REQ_MT, Bytes(16, 1), QTL_ERR_BAD_CONTROL_CODE},
        {"short CTL", QTL__CTL_REQ_MT, Bytes(8, 1), CVD_ERR_MALFORMED},
        {"INQ_DEV", QTL__INQ_DEV_REQ_MT, Bytes(16, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"unterminated password", QTL__LOGIN_REQ_MT, login, CVD_ERR_MALFORMED},
        {"write before open", QTL__LOG_WRITE_REQ_MT, Bytes{'x', 0}, LOG_ERR_NOT_OPEN},
        // Neither a proven host nor a logged-in user.
        {"open", QTL__LOG_OPEN_REQ_MT, open, CVD_ERR_UNTRUSTED_HOST},
    };
    for (const Case &c : cases)
        EXPECT_EQ(peer.status_of(CVD_MODULE_QTL, c.message, c.body), c.code) << c.what;
}

TEST_F(KdservicedTools, PromptsWaitForAnAnswerOrTheirTimeOut)
{
    Bytes send(QBIO_SEND_PIECE_AT, 0);
    send[QBIO_SEND_FIRST_AT] = 1;
    // The total counts the text bytes, 3 for "hi" and its line feed, which all travel in this one
    // piece.
    kd_test::put_word(send, QBIO_SEND_TOTAL_AT, 3);
    for (char ch : std::string("hi\n"))
        send.push_back(static_cast<unsigned char>(ch));
    // The same bytes are sent again after the open and accepted, so the missing open is the sole
    // reason for this refusal.
    EXPECT_EQ(peer.status_of(QBIO_MODULE, QBIO__SEND_MT, send), QBIO_ERR_NOT_SETUP);
    Bytes open(QBIO_OPEN_JOB_AT, 0);
    open[QBIO_OPEN_KIND_AT] = CVCF_NK_TRANSCRIPT;
    kd_test::put_text(open, QBIO_OPEN_JOB_AT, "J1");
    ASSERT_EQ(peer.status_of(QBIO_MODULE, QBIO__OPEN_MT, open), 0);
    EXPECT_EQ(peer.status_of(QBIO_MODULE, QBIO__SEND_MT, send), 0);

    // A prompt nobody answers ends at its time-out; the daemon serves
    // another peer meanwhile.
    RawPeer other;
    ASSERT_TRUE(greet(&other));
    // Sent without waiting for the reply, which comes only when the prompt ends; the other peer's
    // request has to fit in between.
    ASSERT_TRUE(peer.send(QBIO_MODULE, QBIO__SOLICIT_MT, solicit("J1", 1)));
    Bytes clock(0);
    EXPECT_EQ(other.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, clock), 0);
    RawMessage m;
    ASSERT_TRUE(peer.read(&m, 10000));
    EXPECT_EQ(m.module, CVD_MODULE_GEN);
    // A time-out arrives as a general status message with the code in its first word, not as a
    // SOLICIT result.
    EXPECT_EQ(kd_test::word_at(m.body, 0), static_cast<uint32_t>(QBIO_ERR_TIMED_OUT));

    // Another connection finds the prompt and answers it.
    ASSERT_TRUE(peer.send(QBIO_MODULE, QBIO__SOLICIT_MT, solicit("J1", 60)));
    Bytes first(4, 0);
    first[QBIO_INQ_FIRST_AT] = 1;
    bool present = false;
    // Nothing orders requests on two connections, so the first inquiries may run before the prompt
    // is registered; up to 250 tries bridge that gap.
    for (int i = 0; i < 250 && !present; ++i) {
        ASSERT_EQ(other.status_of(QBIO_MODULE, QBIO__INQ_PROMPT_MT, first, 0, &m), 0);
        present = m.body[QBIO_INQ_RES_PRESENT_AT] != 0;
        if (!present) wait_a_little();
    }
    ASSERT_TRUE(present);
    EXPECT_EQ(kd_test::word_at(m.body, QBIO_INQ_RES_PID_AT), static_cast<uint32_t>(getpid()));
    Bytes answer(QBIO_ANSWER_TEXT_AT, 0);
    // The answer picks its prompt by process id, here the one the inquiry reported, which is this
    // test's own.
    kd_test::put_word(answer, QBIO_ANSWER_PID_AT, static_cast<uint32_t>(getpid()));
    for (char ch : std::string("yes"))
        answer.push_back(static_cast<unsigned char>(ch));
    answer.push_back(0);
    EXPECT_EQ(other.status_of(QBIO_MODULE, QBIO__ANSWER_MT, answer), 0);
    ASSERT_TRUE(peer.read(&m, 10000));
    EXPECT_EQ(m.message, QBIO__SOLICIT_RES_MT);
    // No prompt is left to answer.
    EXPECT_EQ(other.status_of(QBIO_MODULE, QBIO__ANSWER_MT, answer), QBIO_ERR_NOT_PROMPTING);
}

// A transcript text acknowledged in two pieces is on disk when the daemon
// is killed right after, and still there once it is started again.
TEST_F(KdservicedTools, AnAcknowledgedTranscriptSurvivesAKill)
{
    Bytes open(QBIO_OPEN_JOB_AT, 0);
    open[QBIO_OPEN_KIND_AT] = CVCF_NK_TRANSCRIPT;
    kd_test::put_text(open, QBIO_OPEN_JOB_AT, "J5");
    ASSERT_EQ(peer.status_of(QBIO_MODULE, QBIO__OPEN_MT, open), 0);
    // The fixed seed gives the same letters on every run, and 450 of them will not turn up in a
    // file by chance.
    std::mt19937 rng(20261216);
    std::string text;
    for (int i = 0; i < 450; ++i)
        text.push_back(static_cast<char>('a' + rng() % 26));
    text += "\n";
    // 451 bytes split into 225 and 226; both pieces announce the full 451 as total, and only the
    // first sets the first and more flags.
    const size_t half = text.size() / 2;
    for (int piece = 0; piece < 2; ++piece) {
        Bytes send(QBIO_SEND_PIECE_AT, 0);
        send[QBIO_SEND_LEVEL_AT] = 2;
        send[QBIO_SEND_FIRST_AT] = piece == 0 ? 1 : 0;
        send[QBIO_SEND_MORE_AT] = piece == 0 ? 1 : 0;
        kd_test::put_word(send, QBIO_SEND_TOTAL_AT, static_cast<uint32_t>(text.size()));
        std::string part = piece == 0 ? text.substr(0, half) : text.substr(half);
        send.insert(send.end(), part.begin(), part.end());
        ASSERT_EQ(peer.status_of(QBIO_MODULE, QBIO__SEND_MT, send), 0) << piece;
    }
    daemon.kill_hard();
    // The line feed is left off, but the line still spans both pieces, so a file holding just one
    // of them does not match.
    const std::string line = text.substr(0, text.size() - 1);
    // Reads the files directly, so it works while the daemon is dead; a match needs J5 in the file
    // name and the unbroken line inside.
    auto on_disk = [&] {
        for (const auto &e : std::filesystem::recursive_directory_iterator(inst.root))
            if (e.is_regular_file() &&
                e.path().filename().string().find("J5") != std::string::npos &&
                kd_test::read_file(e.path().string()).find(line) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(on_disk());
    ASSERT_TRUE(daemon.restart()) << log();
    // Checked again because starting up must not empty or replace the transcript.
    EXPECT_TRUE(on_disk());
}

} // namespace
