// Mail manager: the whole SMTP exchange against a sink on loopback, the
// headers, dot-stuffing, refusals and the logging of failed deliveries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// The SMTP sink: argv[0] its mode, argv[1] its directory.
KD_TEST_HELPER(smtp_sink)
{
    return kd_test::run_smtp_sink(argv[0], argv[1]);
}

// Queues a mail to the server on port argv[0] from a thread that is still
// waiting when the process ends, and one from the main thread, then ends
// the process at once, without any term.
KD_TEST_HELPER(mail_and_end)
{
    // Each call works on the thread that makes it, so both threads run their own ma__init and set
    // the server themselves. The result is true when the server was set and the mail was queued.
    auto queue = [port = std::atoi(argv[0])](const char *subject) {
        ma__init();
        int err = 0;
        return ma__set_server("127.0.0.1", port, &err) == 1 &&
               ma__unix_mailer("kd", "ops@example.org", subject, "a@example.org", nullptr,
                               MA_BODY_TEXT, "body\n", &err) == 1;
    };
    int queued[2];
    if (pipe(queued) != 0) return 2;
    // The byte is written after the thread's mail is queued, which orders the two mails. The
    // thread then sits in pause, so it is still alive, with no ma__term, when the process ends.
    std::thread([&queue, out = queued[1]] {
        const char ok = queue("from a thread still waiting") ? 1 : 0;
        if (write(out, &ok, 1) == 1) pause();
    }).detach();
    char ok = 0;
    // The read blocks until the thread reports. A failed read, a zero byte or a failure to queue
    // the second mail ends the helper with 2 before it reports ready.
    if (read(queued[0], &ok, 1) != 1 || ok != 1 || !queue("from the main thread")) return 2;
    // Neither mail can have been delivered yet: the "held" sink has not greeted its first client,
    // and it serves one connection at a time. Returning here therefore puts both deliveries into
    // the end of the process.
    kd_test::helper_ready();
    return 0;
}

class MailTest : public ::testing::Test
{
  protected:
    // The time zone and the log socket are in place before ma__init, so whatever it starts already
    // finds both in the environment.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        syslog_path_ = dir_ / "syslog";
        syslog_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un u{};
        // The path has to fit sun_path with its terminator. snprintf would cut a longer one, and
        // the socket would then be bound under another name than the one put in KDSYSLOG_SOCKET.
        u.sun_family = AF_UNIX;
        snprintf(u.sun_path, sizeof u.sun_path, "%s", syslog_path_.c_str());
        ASSERT_EQ(bind(syslog_, reinterpret_cast<sockaddr *>(&u), sizeof u), 0);
        setenv("KDSYSLOG_SOCKET", syslog_path_.c_str(), 1);
        ma__init();
    }
    void TearDown() override
    {
        // The mail manager ends first, while the log socket is still open to receive what it may
        // send.
        ma__term();
        close(syslog_);
    }

    void start_sink(const char *mode) { start_sink(sink_, mode); }
    // The caller supplies the process, so a test can run several sinks one after another, each
    // with its own lifetime.
    void start_sink(kd_test::HelperProcess &sink, const char *mode)
    {
        ASSERT_TRUE(sink.start("smtp_sink", {mode, dir_.path()}));
        ASSERT_TRUE(sink.wait_ready());
        int err = -1;
        // The sink writes "port" before it reports ready, so the file is complete once wait_ready
        // has returned.
        int port = std::stoi(kd_test::read_file(dir_ / "port"));
        ASSERT_EQ(ma__set_server("127.0.0.1", port, &err), 1);
    }
    // The sink flushes after each line, so the record can be read while the sink is still running.
    std::string record() const { return kd_test::read_file(dir_ / "record"); }
    // Everything the workers sent to the system log so far.
    std::string logged() const
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        // One recv takes one datagram, hence one log message, and a newline is added to separate
        // them. MSG_DONTWAIT ends the loop when the queue is empty instead of blocking. Messages
        // are consumed: a second call returns just those that came after the first.
        while ((n = recv(syslog_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.append(buf, static_cast<size_t>(n)).append("\n");
        return all;
    }

    // Declared before sink_, and so destroyed after it: the directory object outlives the process
    // object whose files it holds.
    kd_test::ScratchDir dir_;
    kd_test::HelperProcess sink_;
    std::string syslog_path_;
    int syslog_ = -1;
};

TEST_F(MailTest, SendsTheWholeDialogueWithHeadersAndDotStuffing)
{
    start_sink("ok");
    std::string long_line(3000, 'x');
    // One body covers four cases: a line that begins with a dot, a line that is a lone dot and
    // would otherwise end the mail early, a line too long to send whole, and a last line without a
    // newline.
    std::string body = "first line\n.x\n.\n" + long_line + "\nlast";
    int err = -1;
    ASSERT_EQ(ma__unix_mailer("Backup Operator", "ops@example.org", "Nightly report",
                              "a@example.org, b@example.org", "c@example.org", MA_BODY_TEXT,
                              body.c_str(), &err),
              1);
    EXPECT_EQ(err, 0);
    // The record is read after this call because the mailer call itself just queues; the checks
    // below rely on the delivery having ended by now.
    ma__check_mailer();

    // A regular expression, because the HELO name and the date vary from run to run. The
    // recipients, given with a comma and a space, get one RCPT each and are joined by a bare comma
    // in the To line.
    std::string expected_head = "CONNECT\n"
                                "HELO [^\n]+\n"
                                "MAIL FROM:<ops@example.org>\n"
                                "RCPT TO:<a@example.org>\n"
                                "RCPT TO:<b@example.org>\n"
                                "RCPT TO:<c@example.org>\n"
                                "DATA\n"
                                "From: \"Backup Operator\" <ops@example.org>\n"
                                "To: a@example.org,b@example.org\n"
                                "Cc: c@example.org\n"
                                "Subject: Nightly report\n"
                                "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\n"
                                "MIME-Version: 1.0\n"
                                "Content-Type: text/plain; charset=ISO-8859-1\n"
                                "Content-Transfer-Encoding: 7bit\n"
                                "Content-Disposition: inline\n"
                                "\n"
                                "first line\n"
                                "\\.\\.x\n"
                                "\\.\\.\n";
    // The 3000 characters arrive as lines of 1022, 1022 and 956, and "last" has gained its line
    // end before the closing dot.
    std::string expected_tail = std::string(1022, 'x') + "\n" + std::string(1022, 'x') + "\n" +
                                std::string(956, 'x') + "\n" + "last\n.\nQUIT\n";
    std::string got = record();
    // Without this check a short record would make the subtractions below wrap around. The tail is
    // compared literally, which keeps the long lines out of the regular expression.
    ASSERT_GE(got.size(), expected_tail.size());
    EXPECT_TRUE(std::regex_match(got.substr(0, got.size() - expected_tail.size()),
                                 std::regex(expected_head)))
        << got.substr(0, 800);
    EXPECT_EQ(got.substr(got.size() - expected_tail.size()), expected_tail);
    // A delivery that succeeds logs nothing.
    EXPECT_EQ(logged(), "");
}

TEST_F(MailTest, FromHeaderAndSenderForms)
{
    start_sink("ok");
    // A display name with a space is quoted in the From line, and a single word is not. A null
    // sender gets an address made up by the mail manager, so that case checks just its shape, one
    // @ between two non-empty parts.
    struct Case {
        const char *display;
        const char *sender;
        const char *from_line; // a regular expression
        const char *mail_from;
    } cases[] = {
        {"Backup Operator", "ops@example.org", "From: \"Backup Operator\" <ops@example.org>",
         "MAIL FROM:<ops@example.org>"},
        {"kdserviced", "ops@example.org", "From: kdserviced <ops@example.org>",
         "MAIL FROM:<ops@example.org>"},
        {"kdserviced", nullptr, "From: kdserviced <[^@<>]+@[^@<>]+>",
         "MAIL FROM:<[^@<>]+@[^@<>]+>"},
    };
    for (const Case &c : cases) {
        int err = -1;
        ASSERT_EQ(ma__unix_mailer(c.display, c.sender, "s", "to@example.org", nullptr, MA_BODY_TEXT,
                                  "body\n", &err),
                  1);
        ma__check_mailer();
        std::string all = record();
        // One sink serves all three cases and its record keeps growing, so the search starts at
        // the last CONNECT. Otherwise a line from an earlier case could satisfy this one.
        std::string got = all.substr(all.rfind("CONNECT\n")); // this mail's connection
        // The newlines on both sides make the expression match a whole line and not a part of one.
        EXPECT_TRUE(std::regex_search(got, std::regex(std::string("\n") + c.from_line + "\n")))
            << c.display;
        EXPECT_TRUE(std::regex_search(got, std::regex(std::string("\n") + c.mail_from + "\n")))
            << c.display;
        EXPECT_EQ(got.find("\nCc:"), std::string::npos);
    }
}

TEST_F(MailTest, ServerRefusalsEndTheExchangeAndAreLogged)
{
    struct Case {
        const char *mode;
        const char *record;
    } cases[] = {
        // No HELO after a refused greeting, and no QUIT either.
        {"greet554", "CONNECT\n"},
        // A refused recipient gets QUIT and no DATA.
        {"reject-rcpt", nullptr},
    };
    for (const Case &c : cases) {
        // A new sink for each case opens "record" afresh and empties it, so the record holds this
        // case alone.
        kd_test::HelperProcess sink;
        start_sink(sink, c.mode);
        int err = -1;
        // Queuing succeeds although the server will refuse: the refusal is met during delivery,
        // after the call has returned, and shows up in the log instead of in err.
        ASSERT_EQ(ma__unix_mailer("kd", "ops@example.org", "refused", "a@example.org", nullptr,
                                  MA_BODY_TEXT, "body\n", &err),
                  1);
        ma__check_mailer();
        std::string got = record();
        if (c.record != nullptr) {
            EXPECT_EQ(got, c.record) << c.mode;
        } else {
            // QUIT directly after the recipient line shows that nothing was sent in between.
            EXPECT_NE(got.find("RCPT TO:<a@example.org>\nQUIT\n"), std::string::npos) << got;
            EXPECT_EQ(got.find("DATA"), std::string::npos) << got;
        }
        std::string log = logged();
        EXPECT_NE(log.find("mail \"refused\" to a@example.org not delivered: SMTP server error "
                           "response"),
                  std::string::npos)
            << c.mode << ": " << log;
    }
}

// No sink is started here: the call itself must return 0, before anything is queued. The cases put
// a line break, a tab or the DEL character into each of the five text arguments in turn.
TEST_F(MailTest, RefusesControlCharactersBeforeAnyHeaderOrCommand)
{
    struct Case {
        const char *display;
        const char *sender;
        const char *subject;
        const char *to;
        const char *cc;
    } cases[] = {
        {"kd", "ops@example.org", "report\r\nBcc: evil@example.org", "a@example.org", nullptr},
        {"kd\nBcc: evil@example.org", "ops@example.org", "s", "a@example.org", nullptr},
        {"kd", "ops@example.org>\r\nRCPT TO:<evil@example.org", "s", "a@example.org", nullptr},
        {"kd", "ops@example.org", "s", "a@example.org\t", nullptr},
        {"kd", "ops@example.org", "s", "a@example.org", "c@example.org\x7f"},
        {"kd", "ops@example.org", "tab\there", "a@example.org", nullptr},
    };
    for (const Case &c : cases) {
        // Starts at 0 so that the expected code can come from the call alone.
        int err = 0;
        EXPECT_EQ(ma__unix_mailer(c.display, c.sender, c.subject, c.to, c.cc, MA_BODY_TEXT,
                                  "body\n", &err),
                  0);
        EXPECT_EQ(err, MA_ERR_BAD_HEADER_TEXT) << c.subject;
    }
    int err = 0;
    EXPECT_EQ(ma__unix_mailer("kd", "o@example.org", "s", "a@example.org", nullptr, 'X', "b", &err),
              0);
    EXPECT_EQ(err, MA_ERR_BAD_BODY_TYPE);
}

TEST_F(MailTest, BodyFilesAndMailsWithoutRecipient)
{
    start_sink("ok");
    std::string kept = dir_ / "kept.txt";
    std::string temp = dir_ / "temp.txt";
    kd_test::write_file(kept, "kept body\n");
    kd_test::write_file(temp, "temp body\n");
    int err = -1;
    ASSERT_EQ(ma__unix_mailer("kd", "o@example.org", "f", "a@example.org", nullptr, MA_BODY_FILE,
                              kept.c_str(), &err),
              1);
    ASSERT_EQ(ma__unix_mailer("kd", "o@example.org", "t", "a@example.org", nullptr,
                              MA_BODY_TEMP_FILE, temp.c_str(), &err),
              1);
    ma__check_mailer();
    // Both files were sent, but the temporary one is gone after delivery while the ordinary one
    // stays.
    EXPECT_TRUE(kd_test::exists(kept));
    EXPECT_FALSE(kd_test::exists(temp));
    std::string got = record();
    EXPECT_NE(got.find("\nkept body\n.\n"), std::string::npos);
    EXPECT_NE(got.find("\ntemp body\n.\n"), std::string::npos);

    // Only separators: queued, then refused by the worker before it
    // connects, and logged.
    ASSERT_EQ(ma__unix_mailer("kd", "o@example.org", "nobody", " , ,\n", nullptr, MA_BODY_TEXT,
                              "b\n", &err),
              1);
    ma__check_mailer();
    // The sink writes CONNECT for every connection it accepts, so an unchanged record shows that
    // the worker did not connect.
    EXPECT_EQ(record(), got);
    EXPECT_NE(logged().find("mail \"nobody\" to (nobody) not delivered: no recipient specified"),
              std::string::npos);
}

TEST_F(MailTest, DateHeaderCarriesTheLocalOffsetFromUtc)
{
    start_sink("ok");
    // The sign in a POSIX TZ value is the reverse of the header's: "<-01>1" means one hour behind
    // UTC and gives -0100, while "-5:30" means ahead and gives +0530. The plus is escaped because
    // the endings are regular expressions.
    struct Case {
        const char *tz;
        const char *ending;
    } cases[] = {{"UTC0", "\\+0000"}, {"<-01>1", "-0100"}, {"<+0530>-5:30", "\\+0530"}};
    for (const Case &c : cases) {
        // The zone changes within the running process, so each mail has to pick up the current
        // value. SetUp puts UTC back for the next test.
        setenv("TZ", c.tz, 1);
        int err = -1;
        ASSERT_EQ(ma__unix_mailer("kd", "o@example.org", "d", "a@example.org", nullptr,
                                  MA_BODY_TEXT, "b\n", &err),
                  1);
        ma__check_mailer();
        std::string got = record();
        std::string last = got.substr(got.rfind("CONNECT\n")); // this mail's connection
        EXPECT_TRUE(
            std::regex_search(last, std::regex(std::string("\nDate: [^\n]+ ") + c.ending + "\n")))
            << c.tz << "\n"
            << last;
    }
}

} // namespace

TEST_F(MailTest, AProcessThatEndsWithoutItsTermsStillDeliversItsMails)
{
    // start_sink is not used because it would set the server in this process; here the helper
    // program sends the mails and gets the port as its argument.
    ASSERT_TRUE(sink_.start("smtp_sink", {"held", dir_.path()}));
    ASSERT_TRUE(sink_.wait_ready());
    kd_test::HelperProcess program;
    ASSERT_TRUE(program.start("mail_and_end", {kd_test::read_file(dir_ / "port")}));
    ASSERT_TRUE(program.wait_ready());
    // The server answers only once the program is on its way out.
    ASSERT_TRUE(kd_test::release_smtp_sink(dir_.path()));
    int status = -1;
    // The record is read after the program has exited, so both deliveries must have been finished
    // by the exit itself.
    ASSERT_TRUE(program.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << program.output();
    const std::string got = record();
    EXPECT_NE(got.find("Subject: from a thread still waiting\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Subject: from the main thread\n"), std::string::npos) << got;
    // Each complete mail ends with the closing dot and QUIT, so two such endings mean that neither
    // was cut short. The order of the two mails is left open.
    size_t ended = 0;
    for (size_t at = got.find("\n.\nQUIT\n"); at != std::string::npos;
         at = got.find("\n.\nQUIT\n", at + 1))
        ++ended;
    EXPECT_EQ(ended, 2u) << got;
}
