// Notification mail: recipients by rights or as given, the settings of the
// operations class and the refusals, against an SMTP sink on loopback.
#include "core/objects/tests/user_objects_fixture.h"
#include "core/util/remote_mail.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The SMTP sink, accepting every mail: argv[0] is its directory.
KD_TEST_HELPER(rma_smtp_sink)
{
    // The "ok" mode takes every mail; what arrives is read back from the file "record" in the
    // directory passed as argv[0].
    return kd_test::run_smtp_sink("ok", argv[0]);
}

// Sends real mail through the mail manager to an SMTP sink in a helper process, so the tests judge
// what arrived and not just what rma__mail returned.
class NotificationMail : public kd_test::UserObjects
{
  protected:
    void SetUp() override
    {
        UserObjects::SetUp();
        // Comes after the base fixture's set-up because rights bits need the class and user types
        // in place.
        ASSERT_EQ(rma__init(), RMA_VERSION);
        // The originator given here is the address the tests later expect in MAIL FROM.
        mail_to_sink(sink, "rma_smtp_sink", scratch,
                     "mail originator:            keldrin@example.org\n");
    }
    void TearDown() override
    {
        rma__term();
        UserObjects::TearDown();
    }

    // The lines the sink received so far that begin with prefix, once the
    // mail manager's workers are done.
    std::vector<std::string> received(const std::string &prefix)
    {
        // rma__mail only queues the mail, so reading the record without this step could miss lines
        // still on their way.
        ma__check_mailer();
        return lines_starting(scratch / "record", prefix);
    }

    // Declared before sink and so destroyed after it: the sink's directory outlives the helper
    // object.
    kd_test::ScratchDir scratch;
    kd_test::HelperProcess sink;
};

// Ops holds the input right, Other the error right and More both, so each combination of bits
// picks a different group of users.
TEST_F(NotificationMail, RightsBitsAddressTheHoldersOfTheRight)
{
    qob_object *ops = create_class("Ops", QCL_RIGHT_MAILINPUT);
    qob_object *more = create_class("More", QCL_RIGHT_MAILINPUT | QCL_RIGHT_MAILERRORS);
    qob_object *other = create_class("Other", QCL_RIGHT_MAILERRORS);
    add_user("ann", ops, "", "ann@example.org");
    add_user("bob", more, "", "bob@example.org");
    add_user("cat", other, "", "cat@example.org");
    // Holds the right but has no address, so he must be passed over without spoiling the list.
    add_user("dan", ops, "", nullptr);
    int err = -1;
    // The To text given here must not be used, since a rights bit is set.
    ASSERT_TRUE(rma__mail("Keldrin", "Input needed", "ignored@example.org", nullptr,
                          "Mount volume 7", RMA_TO_INPUT_REQUEST, &err))
        << std::hex << err;
    EXPECT_EQ(err, 0);
    std::vector<std::string> rcpt = received("RCPT TO:");
    // Sorted because the test does not depend on the order in which users are listed.
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt,
              (std::vector<std::string>{"RCPT TO:<ann@example.org>", "RCPT TO:<bob@example.org>"}));
    EXPECT_EQ(received("MAIL FROM:"), std::vector<std::string>{"MAIL FROM:<keldrin@example.org>"});
    EXPECT_EQ(received("Subject:"), std::vector<std::string>{"Subject: Input needed"});
    EXPECT_EQ(received("Mount"), std::vector<std::string>{"Mount volume 7"});

    // Several bits: the classes holding all of them; Cc by the same rule.
    ASSERT_TRUE(rma__mail("Keldrin", "Both", nullptr, nullptr, "body",
                          RMA_TO_INPUT_REQUEST | RMA_TO_INTERNAL_ERROR | RMA_CC_INTERNAL_ERROR,
                          &err));
    rcpt = received("RCPT TO:");
    // The record keeps growing: two recipients from the first mail, then one To and two Cc, make
    // five. The size must hold before the entries are indexed.
    ASSERT_EQ(rcpt.size(), 5u);
    EXPECT_EQ(rcpt[2], "RCPT TO:<bob@example.org>"); // To: More only
    // Entries 3 and 4 are the Cc holders of the error right. Bob shows up again, as an address in
    // both To and Cc is not merged.
    std::vector<std::string> cc(rcpt.begin() + 3, rcpt.end());
    std::sort(cc.begin(), cc.end());
    EXPECT_EQ(cc,
              (std::vector<std::string>{"RCPT TO:<bob@example.org>", "RCPT TO:<cat@example.org>"}));
}

// Having no address to send to is an error, and the mail does not fall back to the given To text.
TEST_F(NotificationMail, NobodyToAddressSendsNothing)
{
    qob_object *ops = create_class("Ops", QCL_RIGHT_MAILINPUT);
    add_user("dan", ops, "", nullptr);
    // Eve has an address but the wrong right, so she must not be picked.
    add_user("eve", create_class("Other", QCL_RIGHT_MAILERRORS), "", "eve@example.org");
    int err = 0;
    EXPECT_FALSE(rma__mail("Keldrin", "Input needed", "given@example.org", nullptr, "body",
                           RMA_TO_INPUT_REQUEST, &err));
    EXPECT_EQ(err, RMA_ERR_NO_RECIPIENTS);
    // None of the classes created here holds the right behind this bit, so the list is empty for
    // want of holders, not of addresses.
    EXPECT_FALSE(
        rma__mail("Keldrin", "Key expiry", nullptr, nullptr, "body", RMA_TO_EXPIRED_KEY, &err));
    EXPECT_EQ(err, RMA_ERR_NO_RECIPIENTS);
    EXPECT_TRUE(received("CONNECT").empty());
}

// With flags 0 the texts pass through rma__mail unchanged; blanks and commas may both part the
// addresses.
TEST_F(NotificationMail, WithoutRightsBitsTheToTextGoesAsGiven)
{
    int err = 0;
    ASSERT_TRUE(rma__mail("Keldrin Reports", "Report", "a@example.org b@example.org,c@example.org",
                          "d@example.org", "text", 0, &err))
        << std::hex << err;
    // Left unsorted on purpose: the given order is kept, with the To addresses ahead of Cc.
    EXPECT_EQ(received("RCPT TO:"),
              (std::vector<std::string>{"RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>",
                                        "RCPT TO:<c@example.org>", "RCPT TO:<d@example.org>"}));
    // The mail manager writes the header with commas whatever parted the addresses, and the Cc
    // address stays out of it.
    EXPECT_EQ(received("To:"),
              std::vector<std::string>{"To: a@example.org,b@example.org,c@example.org"});
}

// Sends one mail from each kind of body file; the two differ in whether the file is still there
// afterwards.
TEST_F(NotificationMail, BodyFromAFile)
{
    std::string path = scratch / "body.txt";
    kd_test::write_file(path, "line from the file\n");
    int err = 0;
    ASSERT_TRUE(
        rma__mail("Keldrin", "Report", "a@example.org", nullptr, path.c_str(), RMA_BODY_FILE, &err))
        << std::hex << err;
    EXPECT_EQ(received("line from"), std::vector<std::string>{"line from the file"});
    EXPECT_TRUE(kd_test::exists(path)); // kept

    std::string temp = scratch / "temp-body.txt";
    kd_test::write_file(temp, "line from the temporary file\n");
    ASSERT_TRUE(rma__mail("Keldrin", "Report", "a@example.org", nullptr, temp.c_str(),
                          RMA_BODY_TEMP_FILE, &err))
        << std::hex << err;
    // The longer prefix is needed because the record still holds "line from the file" from the
    // first mail.
    EXPECT_EQ(received("line from the temp"),
              std::vector<std::string>{"line from the temporary file"});
    // Checked only after received() has waited for the workers, since the file goes once the mail
    // is sent.
    EXPECT_FALSE(kd_test::exists(temp)); // removed after sending
}

// Each row spoils a single argument and keeps the others valid, so the expected code can come only
// from that one.
TEST_F(NotificationMail, Refusals)
{
    std::string missing = scratch / "no-such-body";
    kd_test::write_file(scratch / "plain", "x");
    // "plain" is a regular file, so going through it as if it were a directory fails with ENOTDIR,
    // where the missing file gives ENOENT.
    std::string under_a_file = scratch / "plain/body";
    struct Case {
        const char *what, *sender, *subject, *to, *body;
        int flags, err;
    } cases[] = {
        {"no sender", "", "s", "a@example.org", "b", 0, RMA_ERR_NO_SENDER},
        {"null sender", nullptr, "s", "a@example.org", "b", 0, RMA_ERR_NO_SENDER},
        {"no subject", "K", "", "a@example.org", "b", 0, RMA_ERR_NO_SUBJECT},
        {"no recipient", "K", "s", "", "b", 0, RMA_ERR_NO_RECIPIENTS},
        {"no body", "K", "s", "a@example.org", "", 0, RMA_ERR_NO_BODY},
        {"null body", "K", "s", "a@example.org", nullptr, 0, RMA_ERR_NO_BODY},
        {"missing file", "K", "s", "a@example.org", missing.c_str(), RMA_BODY_FILE,
         RMA_ERR_NO_BODY_FILE},
        {"body path through a file", "K", "s", "a@example.org", under_a_file.c_str(), RMA_BODY_FILE,
         ER_SYSTEM_BASE + ENOTDIR},
        {"missing temp file", "K", "s", "a@example.org", missing.c_str(), RMA_BODY_TEMP_FILE,
         RMA_ERR_NO_BODY_FILE},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_FALSE(rma__mail(c.sender, c.subject, c.to, nullptr, c.body, c.flags, &err))
            << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
    // Asked once after all nine cases: no refusal may get as far as connecting to the server.
    EXPECT_TRUE(received("CONNECT").empty());
}

// An error from the operations class must be passed on; rma__mail must not carry on with default
// settings such as localhost.
TEST_F(NotificationMail, AnUnreadableOperationsClassIsReported)
{
    // Replaces the class file with a single line of over 2100 characters, too long for the
    // configuration reader.
    kd_test::write_file(class_file("operations"), "mail server: " + std::string(2100, 'x') + "\n");
    int err = 0;
    EXPECT_FALSE(rma__mail("K", "s", "a@example.org", nullptr, "b", 0, &err));
    EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG);
    EXPECT_TRUE(received("CONNECT").empty());
}

} // namespace
