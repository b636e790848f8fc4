// Background I/O: local transcripts (lines, numbers, cuts, resuming), and
// transcripts and prompts through the real service daemon, run over the
// test's installation as the administrative server's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config/tests/installation_fixture.h"
#include "core/messaging/background_io.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/testsupport/raw_peer.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"

namespace
{

// The test process is the first host and the daemon the second, so the two never share an
// identity.
const char *const kHostUuid = "11111111-1111-1111-1111-111111111111";
const char *const kAdminUuid = "22222222-2222-2222-2222-222222222222";

// This host, with the administrative server at 127.0.0.1 whose service
// daemon listens on port (when given).
void register_identity(int port)
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, kHostUuid, &err);
    uu__from_string(&id.admin, kAdminUuid, &err);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    cvu__register_host_id(nullptr, &err); // in place of one made before
    cvu__register_host_id(&id, &err);
    tx__free_text_list(&id.admin_ips);
    // Port 0 sets the identity alone, as SetUp does before there is a daemon to reach.
    if (port != 0)
        cvd__register_port(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, port, CVD_PORT_KEEP,
                           &err);
}

// A second client: waits until a process prompts at the daemon, then
// answers it with argv[1]. argv[0] is the daemon's port.
KD_TEST_HELPER(qbio_answerer)
{
    // The helper is a process of its own, so it needs its own set-up and identity.
    cvd__init();
    qbio__init();
    register_identity(std::atoi(argv[0]));
    int err = 0;
    // Up to 2000 tries 10 ms apart, about 20 seconds, since the prompt may come well after this
    // process starts. Each way of failing has its own exit code, which the test shows when it is
    // not 0.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        qbio_prompting_proc *procs = nullptr;
        if (!qbio__inq_prompting_procs(&cvd__admin_cdesc, &procs, &err)) return 3;
        if (procs != nullptr) {
            // Printed before answering; the tests match this line to check what the daemon
            // reported about the prompt.
            std::printf("waiting %s %d %d\n", procs->job_id, procs->seconds_left, procs->name_kind);
            cvd_bhandle *bh = nullptr;
            if (!cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0, &bh,
                                       &err))
                return 4;
            // The host and process id from the list select the prompt to answer, so the list is
            // freed only afterwards.
            int ok = qbio__answer(bh, &procs->host, procs->pid, argv[1], &err);
            cvd__disconnect_buffered(bh, &err);
            qbio__free_prompting_procs(&procs);
            return ok ? 0 : 5;
        }
        usleep(10000);
    }
    return 6;
}

// Gives each test a fresh installation and, once start_service is called, a real daemon working on
// the same directories. That lets a test read the files the daemon writes.
class BackgroundIo : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        qbio__init();
        register_identity(0);
    }
    void TearDown() override
    {
        // Null stands for the current handle, which CurrentHandleTakesOverTheTerminal leaves set
        // up.
        qbio__free_bgio(nullptr);
        // inst is filled only by start_service, so an empty temp means there is no daemon log to
        // show.
        if (HasFailure() && !inst.temp.empty())
            std::fprintf(stderr, "kdserviced:\n%s\n", kd_test::serviced_log(inst).c_str());
        if (shared != nullptr) {
            // The registration is withdrawn first, so that it does not point to a closed
            // connection.
            cvu__register_shared_conn(nullptr);
            int err = 0;
            cvd__disconnect_buffered(shared, &err);
        }
        qbio__term();
        Installation::TearDown();
    }

    // The path is built with CVCF_CREATE because some tests write the transcript before any handle
    // has been set up for it.
    std::string transcript(const char *job) const
    {
        char path[CVCF_PATH_MAX];
        int err = 0;
        cvcf__build_name(CVCF_NK_TRANSCRIPT, job, path, sizeof path, CVCF_CREATE, &err);
        return path;
    }
    // QBIO_NO_CALLBACKS is always added, so the handle is not made the current one and terminal
    // output stays where it was.
    qbio_handle *local(const char *job, int flags)
    {
        qbio_handle *h = nullptr;
        int err = 0;
        EXPECT_EQ(qbio__setup_background_io(&cvd__local_cdesc, flags | QBIO_NO_CALLBACKS,
                                            CVCF_NK_TRANSCRIPT, job, &h, &err),
                  1);
        EXPECT_EQ(err, 0);
        return h;
    }
    // Starts the daemon over this installation, as the administrative
    // server this host's identity names, and shares a connection to it.
    void start_service()
    {
        // Host and admin are the same uuid here, which makes the daemon the administrative server.
        // It must be on disk before the daemon starts.
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, kAdminUuid, &err);
        id.admin = id.host;
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        inst = {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
        ASSERT_TRUE(service.start(KDSERVICED_PROGRAM, inst)) << kd_test::serviced_log(inst);
        port = service.port();
        // The port is known only once the daemon runs, so the identity is registered a second time
        // with it.
        register_identity(port);
        ASSERT_EQ(cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0,
                                        &shared, &err),
                  1)
            << std::hex << err;
        cvu__register_shared_conn(shared);
    }
    // A raw QBIO request on the shared connection; its status code.
    int raw(int message, const std::vector<unsigned char> &body)
    {
        // The length in the header includes the header itself.
        ns_header h{QBIO_MODULE, static_cast<uint8_t>(message),
                    0,           static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                    0,           {}};
        int err = 0, code = 0;
        // A failed exchange returns its own error; otherwise the code is the one in the daemon's
        // reply, 0 for success.
        if (!cvd__sar(shared->conn, &h, body.data(), &err)) return err;
        cvd__error_response(shared->conn, &code);
        return code;
    }

    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer service;
    cvd_bhandle *shared = nullptr;
    int port = 0;
};

TEST_F(BackgroundIo, LocalTranscriptLines)
{
    // A line's header is the level, a 1 if the line ended in a newline, and the message number in
    // eight hex digits. Both lines of "a\nb\n" carry number 1. In J2 the empty message writes
    // nothing but uses up number 1. In J3 the 1400 characters are cut into 1377 and 23, and only
    // the last part is marked as ended.
    struct Case {
        const char *job;
        std::vector<std::string> messages;
        std::string expected; // a regular expression
        int flags;
    } cases[] = {
        {"J1", {"a\nb\n", "c"}, "\\[0100000001\\]a\n\\[0100000001\\]b\n\\[0000000002\\]c\n", 0},
        {"J2", {"", "x\n\ny\n"}, "\\[0100000002\\]x\n\\[0100000002\\]\n\\[0100000002\\]y\n", 0},
        {"J3",
         {std::string(1400, 'q') + "\n"},
         "\\[0000000001\\]q{1377}\n\\[0100000001\\]q{23}\n",
         0},
        {"J4",
         {"t\n"},
         "\\[0100000001\\][0-9]{4}/[0-9]{2}/[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} t\n",
         QBIO_TIMESTAMP | QBIO_TIMESTAMP_MS},
    };
    for (const Case &c : cases) {
        qbio_handle *h = local(c.job, c.flags);
        ASSERT_NE(h, nullptr);
        for (const std::string &m : c.messages)
            EXPECT_EQ(qbio__tiow(0, h, m.c_str()), 1);
        std::string got = kd_test::read_file(transcript(c.job));
        // The whole file must match, so an extra line fails the case too.
        EXPECT_TRUE(std::regex_match(got, std::regex(c.expected))) << c.job << ":\n" << got;
        qbio__free_bgio(h);
    }
}

TEST_F(BackgroundIo, ResumingKeepsCompleteHeadedLinesAndNumbering)
{
    // A last line without its newline is dropped, as is a line without a header, and numbering
    // goes on from the last line kept. In the second case 7 is the last one kept, so the new line
    // gets 8, the number of the cut line.
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"[0100000001]a\n[0000000002]c\n[01000000",
         "[0100000001]a\n[0000000002]c\n[0100000003]d\n"},
        {"[0100000007]a\nno header\n[0100000008]cut", "[0100000007]a\n[0100000008]d\n"},
        {"no header at all\n", "[0100000001]d\n"},
    };
    for (const Case &c : cases) {
        kd_test::write_file(transcript("R"), c.before);
        qbio_handle *h = local("R", QBIO_RESUME);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qbio__tiow(0, h, "d\n"), 1);
        EXPECT_EQ(kd_test::read_file(transcript("R")), c.after);
        qbio__free_bgio(h);
    }
}

TEST_F(BackgroundIo, CurrentHandleTakesOverTheTerminal)
{
    int err = 0;
    // A null handle means the current one, and none has been set up yet.
    EXPECT_EQ(qbio__get_last_code(nullptr), QBIO_ERR_NOT_SETUP);
    EXPECT_EQ(qbio__set_read_timeout(nullptr, 5, &err), 0);
    EXPECT_EQ(err, QBIO_ERR_NOT_SETUP);
    // With no place to return a handle and without QBIO_NO_CALLBACKS, this becomes the current
    // handle.
    ASSERT_EQ(
        qbio__setup_background_io(&cvd__local_cdesc, 0, CVCF_NK_TRANSCRIPT, "T", nullptr, &err), 1);
    // There can be only one current handle, even for a different transcript.
    EXPECT_EQ(
        qbio__setup_background_io(&cvd__local_cdesc, 0, CVCF_NK_TRANSCRIPT, "T2", nullptr, &err),
        0);
    EXPECT_EQ(err, QBIO_ERR_ALREADY_SETUP);
    // Ordinary terminal output now lands in the transcript, with its level 3 as the first digit of
    // the header.
    tio__printf(3, "hello %d\n", 7);
    EXPECT_EQ(kd_test::read_file(transcript("T")), "[3100000001]hello 7\n");
    // Another writer is refused while this one holds the transcript.
    qbio_handle *second = nullptr;
    EXPECT_EQ(qbio__setup_background_io(&cvd__local_cdesc, QBIO_NO_CALLBACKS, CVCF_NK_TRANSCRIPT,
                                        "T", &second, &err),
              0);
    EXPECT_EQ(err, QBIO_ERR_IN_USE);
    // Ends the take-over of terminal output before the test returns.
    tio__set_callback(nullptr);
}

TEST_F(BackgroundIo, RemoteTranscriptTravelsAsSendPieces)
{
    start_service();
    // The switch takes no handle, so it stays in force for later calls until it is set back to 0
    // below.
    cvd__force_nonlocal_ref(1);
    qbio_handle *h = nullptr;
    int err = 0;
    ASSERT_EQ(qbio__setup_background_io(&cvd__admin_cdesc, QBIO_NO_CALLBACKS, CVCF_NK_TRANSCRIPT,
                                        "REM", &h, &err),
              1)
        << std::hex << err;
    // 3000 bytes with the newline, too long for a single transcript line.
    std::string text = std::string(2999, 'm') + "\n";
    EXPECT_EQ(qbio__tiow(0, h, text.c_str()), 1);
    EXPECT_EQ(qbio__tiow(2, h, "tail"), 1);
    qbio__free_bgio(h);
    cvd__force_nonlocal_ref(0);
    // The daemon joins the pieces and cuts the lines as a local writer
    // does.
    std::string got = kd_test::read_file(transcript("REM"));
    // 1377 + 1377 + 245 makes the 2999 letters. Only the third line is marked as ended, and all
    // three carry number 1 because they are one message.
    EXPECT_TRUE(
        std::regex_match(got, std::regex("\\[0000000001\\]m{1377}\n\\[0000000001\\]m{1377}\n"
                                         "\\[0100000001\\]m{245}\n\\[2000000002\\]tail\n")))
        << got;
}

// How a text is cut into SEND pieces shows only where the pieces arrive,
// and the real daemon does not show them: this case stays on the test
// service daemon, which prints each piece's length.
TEST_F(BackgroundIo, RemoteTextTravelsInPiecesOfTheWireLimit)
{
    kd_test::HelperProcess pieces;
    ASSERT_TRUE(pieces.start(kd_test::kServiceDaemon, {"admin", "qbio"}));
    ASSERT_TRUE(pieces.wait_ready());
    register_identity(kd_test::service_daemon_port(pieces));
    int err = 0;
    // Kept in shared, so that TearDown withdraws and closes it as it does for the real daemon.
    ASSERT_EQ(
        cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0, &shared, &err),
        1)
        << std::hex << err;
    cvu__register_shared_conn(shared);
    cvd__force_nonlocal_ref(1);
    qbio_handle *h = nullptr;
    ASSERT_EQ(qbio__setup_background_io(&cvd__admin_cdesc, QBIO_NO_CALLBACKS, CVCF_NK_TRANSCRIPT,
                                        "REM", &h, &err),
              1)
        << std::hex << err;
    EXPECT_EQ(qbio__tiow(0, h, (std::string(2999, 'm') + "\n").c_str()), 1);
    EXPECT_EQ(qbio__tiow(2, h, "tail"), 1);
    qbio__free_bgio(h);
    cvd__force_nonlocal_ref(0);
    std::string out = pieces.output(), sends;
    // Only complete lines are looked at, and those that are not about SEND are passed over.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        if (out.compare(at, 5, "SEND ") == 0) sends += out.substr(at, nl - at + 1);
    // 2119 + 881 are the 3000 bytes of the first text, newline included. The second text starts a
    // piece of its own and is not joined to the first.
    EXPECT_EQ(sends, "SEND 2119\nSEND 881\nSEND 4\n");
}

TEST_F(BackgroundIo, DaemonRefusesSendsOutOfOrderAndAnswersNobodyAsks)
{
    start_service();
    // The same faulty piece is sent before and after OPEN. The first time the missing OPEN is
    // reported, the second time the total that does not fit.
    std::vector<unsigned char> send(QBIO_SEND_PIECE_AT + 5, 0);
    send[QBIO_SEND_FIRST_AT] = 1;
    send[QBIO_SEND_TOTAL_AT + 3] = 3; // announces 3 bytes, carries 5
    EXPECT_EQ(raw(QBIO__SEND_MT, send), QBIO_ERR_NOT_SETUP);
    std::vector<unsigned char> open(QBIO_OPEN_JOB_AT + 3, 0);
    open[QBIO_OPEN_KIND_AT] = CVCF_NK_TRANSCRIPT;
    // Three bytes, for the NUL after "PR".
    memcpy(&open[QBIO_OPEN_JOB_AT], "PR", 3);
    EXPECT_EQ(raw(QBIO__OPEN_MT, open), 0);
    EXPECT_EQ(raw(QBIO__SEND_MT, send), QBIO_ERR_PROTOCOL);

    uu_uuid nobody{};
    int err = 0;
    uu__from_string(&nobody, kHostUuid, &err);
    // The connection is good and the host uuid well formed, but no process is waiting for an
    // answer.
    EXPECT_EQ(qbio__answer(shared, &nobody, 1, "yes", &err), 0);
    EXPECT_EQ(err, QBIO_ERR_NOT_PROMPTING);
}

TEST_F(BackgroundIo, PromptsAreAnsweredOrTimeOut)
{
    start_service();
    // The transcript is a local file; the prompt itself goes to the daemon over the shared
    // connection, where the helper can find it.
    qbio_handle *h = local("P", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qbio__tiow(0, h, "Mount volume V1? "), 1);

    kd_test::HelperProcess answerer;
    // Started before the read, because qbio__tior does not return until an answer or the time-out
    // comes.
    ASSERT_TRUE(answerer.start("qbio_answerer", {std::to_string(port), "mounted"}));
    int err = 0;
    ASSERT_EQ(qbio__set_read_timeout(h, 600, &err), 1);
    char answer[64];
    // The result is the length of the answer, 7 for "mounted".
    EXPECT_EQ(qbio__tior(h, answer, sizeof answer), 7);
    EXPECT_STREQ(answer, "mounted");
    int status = 0;
    ASSERT_TRUE(answerer.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << answerer.output();
    // Job id, seconds left of the 600 and the transcript's name kind.
    EXPECT_TRUE(
        std::regex_search(answerer.output(), std::regex("waiting P (600|5[0-9][0-9]) 16\n")))
        << answerer.output();

    // No answer within its second: the prompt times out.
    ASSERT_EQ(qbio__set_prompt_type(h, 2, &err), 1);
    ASSERT_EQ(qbio__set_read_timeout(h, 1, &err), 1);
    EXPECT_EQ(qbio__tior(h, answer, sizeof answer), QBIO_READ_TIMED_OUT);
    EXPECT_EQ(qbio__get_last_code(h), QBIO_ERR_TIMED_OUT);

    // Prompts and answers take no number of their own but repeat that of the last message, here 1.
    // The prompt's line holds its time-out, 600 and then 1. A prompt that timed out has no answer
    // line after it.
    EXPECT_EQ(kd_test::read_file(transcript("P")), "[0000000001]Mount volume V1? \n"
                                                   "[A000000001]600\n"
                                                   "[0100000001]mounted\n"
                                                   "[C000000001]1\n");
    qbio__free_bgio(h);
}

TEST_F(BackgroundIo, PruningReadsTheStampsAsTheyAreWritten)
{
    // Two old messages, then one written now with a stamp.
    kd_test::write_file(transcript("O"), "[0100000001]2020/01/02.03:04:05 old\n"
                                         "[0100000002]2020/01/02.03:04:06 older\n");
    // Resuming continues after the two old messages, so the new one gets number 3.
    qbio_handle *h = local("O", QBIO_RESUME | QBIO_TIMESTAMP);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qbio__tiow(0, h, "new\n"), 1);
    // Starts at -1 so that the check for 0 shows the call has set it.
    int err = -1;
    // Removes what is older than one day: both messages of 2020 go, the one just written stays.
    ASSERT_EQ(qbio__prune(h, 0, 1, TI_DAYS, &err), 1);
    EXPECT_EQ(err, 0);
    std::string got = kd_test::read_file(transcript("O"));
    EXPECT_TRUE(std::regex_match(got, std::regex("\\[0100000003\\][0-9/.:]{19} new\n"))) << got;
    // Later output still lands after what remains.
    EXPECT_EQ(qbio__tiow(0, h, "more\n"), 1);
    // Pruning changes the file under an open handle, so a further write must still find its end.
    EXPECT_NE(kd_test::read_file(transcript("O")).find(" more\n"), std::string::npos);
    qbio__free_bgio(h);

    // When every message is old the file is left empty, not deleted.
    kd_test::write_file(transcript("A"), "[0100000001]2020/01/02.03:04:05 old\n");
    h = local("A", QBIO_RESUME);
    ASSERT_EQ(qbio__prune(h, 0, 1, TI_DAYS, &err), 1);
    EXPECT_EQ(kd_test::read_file(transcript("A")), "");
    qbio__free_bgio(h);
}

TEST_F(BackgroundIo, ReadingBackJoinsCutLinesAndFindsTheWaitingPrompt)
{
    // The input mixes lines to skip, one without a header and one with the unknown mark "@", with
    // message 2 cut in two parts and a prompt that has no answer. The B line makes message 4 the
    // text of that prompt.
    kd_test::write_file(transcript("B"), "[0100000001]first\n"
                                         "not a transcript line\n"
                                         "[@100000001]skipped\n"
                                         "[3000000002]half \n"
                                         "[3100000002]joined\n"
                                         "[1100000003]low level\n"
                                         "[0000000004]Mount V2? \n"
                                         "[B000000004]0\n");
    // With a lowest level of 2 only message 2, written at level 3, remains. The text of the
    // waiting prompt is left out of the output unless QBIO_PARSE_KEEP_PROMPT asks for it.
    struct Case {
        int min_level;
        int flags;
        const char *output;
    } cases[] = {
        {0, 0, "first\nhalf joined\nlow level\n"},
        {2, 0, "half joined\n"},
        {0, QBIO_PARSE_KEEP_PROMPT, "first\nhalf joined\nlow level\nMount V2? \n"},
    };
    for (const Case &c : cases) {
        qbio_read_handle *r = nullptr;
        int err = -1;
        ASSERT_EQ(qbio__load_xcript(&cvd__local_cdesc, CVCF_NK_TRANSCRIPT, "B", c.min_level,
                                    c.flags, &r, &err),
                  1)
            << std::hex << err;
        // The data pointer may be null when there is no output, and a string must not be built
        // from null.
        std::string out(r->output->data != nullptr ? r->output->data : "",
                        static_cast<size_t>(r->output->length));
        EXPECT_EQ(out, c.output) << c.min_level << " " << c.flags;
        // The prompt is reported in all three cases, whether or not its text passes the level or
        // is kept in the output.
        EXPECT_EQ(r->prompting, 1);
        EXPECT_EQ(r->prompt_type, 1);
        ASSERT_NE(r->prompt_lines, nullptr);
        // The prompt's text comes separately, without the newline it has in the output.
        ASSERT_EQ(r->prompt_lines->count, 1);
        EXPECT_STREQ(r->prompt_lines->entries[0], "Mount V2? ");
        qbio__free_read_handle(r, &err);
    }
}

TEST_F(BackgroundIo, PromptTimeOutsOutOfRangeAreSentAsNone)
{
    start_service();
    qbio_handle *h = local("L", 0);
    kd_test::HelperProcess answerer;
    // The helper answers with an empty text, which is a valid answer and not a time-out.
    ASSERT_TRUE(answerer.start("qbio_answerer", {std::to_string(port), ""}));
    int err = 0;
    // 5000 is accepted here but is beyond the range that is sent, so the prompt goes out without a
    // limit: the helper sees -1 seconds left and the transcript shows 0.
    ASSERT_EQ(qbio__set_read_timeout(h, 5000, &err), 1);
    // Filled beforehand, so that the empty string below proves the buffer was written.
    char answer[8] = "x";
    EXPECT_EQ(qbio__tior(h, answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "");
    int status = 0;
    ASSERT_TRUE(answerer.wait_exit(&status));
    EXPECT_TRUE(std::regex_search(answerer.output(), std::regex("waiting L -1 16\n")))
        << answerer.output();
    // Nothing was written before the prompt, so both lines carry number 0. The empty answer still
    // gets its line.
    EXPECT_EQ(kd_test::read_file(transcript("L")), "[A000000000]0\n[0100000000]\n");
    qbio__free_bgio(h);
}

TEST_F(BackgroundIo, RelayedLinesKeepTheirKindsAndAreNumberedAnew)
{
    qbio_handle *h = local("RL", 0);
    ASSERT_NE(h, nullptr);
    char buffer[16];
    qbio_relay r{};
    // The kind is what marks this structure as a relay when it is passed as a handle below, so it
    // must be set before the cast is used.
    r.kind = QBIO_KIND_RELAY;
    r.target = h;
    r.partial = buffer;
    r.partial_size = sizeof buffer;
    qbio_handle *as_handle = reinterpret_cast<qbio_handle *>(&r);
    // The last line has no newline yet and is held back in the buffer: 12 characters of header and
    // the "y" make the 13 checked next.
    EXPECT_EQ(qbio__tiow(0, as_handle, "[0100000005]x\nno header\n[3000000005]y"), 1);
    EXPECT_EQ(r.partial_length, 13);
    // Completes the held line to "[3000000005]y more". That is 18 characters, more than the buffer
    // of 16, and it must still come out whole.
    EXPECT_EQ(qbio__tiow(0, as_handle, " more\n[0100000006]z\n[A000000006]0\n"), 1);
    // Levels are kept from the headers, not from the 0 given to qbio__tiow. Lines that shared
    // number 5 share the new number 1, and 6 becomes 2. The line without a header and the prompt's
    // A line are not passed on.
    EXPECT_EQ(kd_test::read_file(transcript("RL")),
              "[0100000001]x\n[3000000001]y more\n[0100000002]z\n");
    qbio__free_bgio(h);
}

} // namespace

// What a peer that completed only the plain handshake can name in OPEN and
// SOLICIT: a job transcript and nothing else; every other file stays as it
// was, whatever the kind that names it.
TEST_F(BackgroundIo, PeersOpenOnlyJobTranscripts)
{
    start_service();
    std::string victim = root + "/victim.txt";
    // A file of the same installation, used both by its kind and through a path that climbs out of
    // the transcripts.
    const std::string general = class_file("general");
    const std::string config = db + "/kdconfig.txt";
    kd_test::write_file(victim, "keep me\n");
    kd_test::write_file(general, "admin mail:                 ops\n");
    auto read = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // Remembered as it is, since the installation made this file and the test does not know its
    // text.
    const std::string config_before = read(config);

    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port) && peer.handshake());
    // The refused names are other kinds of file, names that climb out of the directory, an empty
    // name, and slashes that are doubled or have nothing on one side. The accepted ones must
    // create the files checked at the end.
    struct Case {
        int kind;
        std::string job;
        int code;
    } cases[] = {
        {CVCF_NK_PATH, victim, CVCF_ERR_BAD_PARAM},
        {CVCF_NK_POLICY_CLASS, "general", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_CONFIG_FILE, "", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "../../config/default/general", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "..", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "J1", 0},
        {61, "J2", 0}, // the direct number of the same file
        // A job's id: its one slash is the file's "@".
        {CVCF_NK_TRANSCRIPT, "admin/5", 0},
        {CVCF_NK_TRANSCRIPT, "admin/5/x", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "/5", CVCF_ERR_BAD_PARAM},
        {CVCF_NK_TRANSCRIPT, "admin/", CVCF_ERR_BAD_PARAM},
    };
    for (int message : {QBIO__SOLICIT_MT, QBIO__OPEN_MT})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(message) + " kind " + std::to_string(c.kind) + " " + c.job);
            // An accepted SOLICIT gets no status until somebody answers, so reading one here would
            // block the test.
            if (message == QBIO__SOLICIT_MT && c.code == 0) continue; // waits for an answer
            kd_test::Bytes body(QBIO_OPEN_JOB_AT, 0);
            body[QBIO_OPEN_KIND_AT] = static_cast<unsigned char>(c.kind);
            kd_test::put_text(body, QBIO_OPEN_JOB_AT, c.job);
            // All requests use one connection, so a refusal must also leave it fit for the next
            // request.
            EXPECT_EQ(peer.status_of(QBIO_MODULE, message, body), c.code);
        }
    EXPECT_EQ(read(victim), "keep me\n");
    EXPECT_EQ(read(general), "admin mail:                 ops\n");
    EXPECT_EQ(read(config), config_before);
    // Transcripts made for a peer are readable and writable by their owner alone.
    EXPECT_EQ(mode_of(transcript("J1")), 0600);
    EXPECT_EQ(mode_of(transcript("J2")), 0600);
    // "admin/5" was stored under this name, with no directory made for the part before the slash.
    EXPECT_EQ(mode_of(transcript("admin@5")), 0600);
}

// A text's announced total is checked before any of it is kept: pieces
// that announce 0x7fffffff are refused one by one and the daemon does not
// grow, while a text within the limit still arrives whole.
TEST_F(BackgroundIo, SendTotalsAreCheckedBeforeTheTextGrows)
{
    start_service();
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port) && peer.handshake());
    kd_test::Bytes open(QBIO_OPEN_JOB_AT, 0);
    open[QBIO_OPEN_KIND_AT] = CVCF_NK_TRANSCRIPT;
    kd_test::put_text(open, QBIO_OPEN_JOB_AT, "BIG");
    ASSERT_EQ(peer.status_of(QBIO_MODULE, QBIO__OPEN_MT, open), 0);
    // Measured after OPEN, so that what the session itself needs is not counted as growth.
    long long before = kd_test::resident_bytes(service.pid());
    ASSERT_GT(before, 0);

    kd_test::Bytes piece(QBIO_SEND_PIECE_AT + QBIO_SEND_PIECE_MAX, 'x');
    piece[QBIO_SEND_LEVEL_AT] = 0;
    // Says that more pieces follow, so the daemon has a reason to collect them.
    piece[QBIO_SEND_MORE_AT] = 1;
    piece[QBIO_SEND_CONTINUATION_AT] = 0;
    kd_test::put_word(piece, QBIO_SEND_TOTAL_AT, 0x7fffffff);
    constexpr int kPieces = 40000;
    for (int i = 0; i < kPieces; ++i) {
        // Only the first piece starts a text; the others claim to continue the one that was
        // refused, and must be refused as well.
        piece[QBIO_SEND_FIRST_AT] = i == 0 ? 1 : 0;
        ASSERT_EQ(peer.status_of(QBIO_MODULE, QBIO__SEND_MT, piece), QBIO_ERR_PROTOCOL) << i;
    }
    // Had the pieces been kept, at the 2119 bytes seen in the test of the wire limit, 40000 of
    // them would come to about 85 MB, well over this bound of 64 MiB.
    EXPECT_LT(kd_test::resident_bytes(service.pid()) - before, 64LL << 20);

    kd_test::Bytes last(QBIO_SEND_PIECE_AT, 0);
    last[QBIO_SEND_FIRST_AT] = 1;
    kd_test::put_word(last, QBIO_SEND_TOTAL_AT, 3);
    kd_test::put_text(last, QBIO_SEND_PIECE_AT, "ok\n");
    // With the NUL the piece would carry four bytes against the three announced.
    last.pop_back(); // the piece carries no NUL
    EXPECT_EQ(peer.status_of(QBIO_MODULE, QBIO__SEND_MT, last), 0);
    std::ifstream in(transcript("BIG"));
    std::string line;
    std::getline(in, line);
    // Number 1 shows that the refused pieces used up no message number.
    EXPECT_EQ(line, "[0100000001]ok");
}

// A client that writes its next requests before reading the replies is
// served in order: 200 SENDs written in one go get 200 replies and make 200
// transcript lines.
TEST_F(BackgroundIo, RequestsWrittenBackToBackAreServedInOrder)
{
    start_service();
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    // The handshake is framed by hand here, because the usual helper would wait for each reply
    // before sending on.
    kd_test::Bytes wire = kd_test::RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_REQ_MT,
                                                  kd_test::RawPeer::ident_body(), 5);
    kd_test::Bytes set_user(CVD_SET_USER_BODY, 0);
    kd_test::Bytes more =
        kd_test::RawPeer::frame(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, set_user, 1);
    wire.insert(wire.end(), more.begin(), more.end());
    kd_test::Bytes open(QBIO_OPEN_JOB_AT, 0);
    open[QBIO_OPEN_KIND_AT] = CVCF_NK_TRANSCRIPT;
    kd_test::put_text(open, QBIO_OPEN_JOB_AT, "PIPE");
    more = kd_test::RawPeer::frame(QBIO_MODULE, QBIO__OPEN_MT, open);
    wire.insert(wire.end(), more.begin(), more.end());
    constexpr int kSends = 200;
    for (int i = 0; i < kSends; ++i) {
        std::string text = "line " + std::to_string(i) + "\n";
        kd_test::Bytes send(QBIO_SEND_PIECE_AT, 0);
        send[QBIO_SEND_FIRST_AT] = 1;
        // Each text fits in one piece, so the announced total is simply its length.
        kd_test::put_word(send, QBIO_SEND_TOTAL_AT, static_cast<uint32_t>(text.size()));
        send.insert(send.end(), text.begin(), text.end());
        more = kd_test::RawPeer::frame(QBIO_MODULE, QBIO__SEND_MT, send);
        wire.insert(wire.end(), more.begin(), more.end());
    }
    // Everything from the handshake to the last SEND leaves in one go, before any reply is read.
    ASSERT_TRUE(peer.send_bytes(wire));
    kd_test::RawMessage m;
    ASSERT_TRUE(peer.read(&m));
    EXPECT_EQ(m.message, GEN__IDENT_RES_MT);
    ASSERT_TRUE(peer.read(&m));
    EXPECT_EQ(m.message, GEN__SET_USER_RES_MT);
    // One reply for OPEN and one for each SEND, 201 in all, and each status must be 0.
    for (int i = 0; i < kSends + 1; ++i) {
        ASSERT_TRUE(peer.read(&m)) << i;
        ASSERT_EQ(m.message, GEN__STATUS_MT);
        ASSERT_EQ(kd_test::word_at(m.body, 0), 0u) << i;
    }
    std::ifstream in(transcript("PIPE"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        char header[16];
        std::snprintf(header, sizeof header, "[01%08X]", n + 1);
        EXPECT_EQ(line, header + ("line " + std::to_string(n)));
        ++n;
    }
    // The loop checks only lines that exist, so the count is needed to notice missing ones at the
    // end.
    EXPECT_EQ(n, kSends);
}
