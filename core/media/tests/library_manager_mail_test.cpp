// Operator mail of the library manager, against an SMTP sink on loopback.
#include "core/media/internal/library_manager_internal.h"
#include "core/objects/tests/user_objects_fixture.h"
#include "core/util/utilities.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Checks operator mail from start to end: a helper process plays the SMTP server, and the tests
// read back what it recorded. SetUp brings up the user objects and the library manager before mail
// is directed to the sink, and TearDown ends them in reverse order. A test adds users with rights,
// triggers a notice, then calls received(), which runs the mailer before it reads the record.
KD_TEST_HELPER(lm_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

class LibraryMail : public kd_test::UserObjects
{
  protected:
    void SetUp() override
    {
        UserObjects::SetUp();
        ASSERT_EQ(lm__init(), LM_VERSION);
        mail_to_sink(sink, "lm_smtp_sink", scratch);
    }
    void TearDown() override
    {
        lm__term();
        UserObjects::TearDown();
    }
    std::vector<std::string> received(const std::string &prefix)
    {
        ma__check_mailer();
        return lines_starting(scratch / "record", prefix);
    }

    // Declared before sink and so destroyed after it: the directory outlives the helper process
    // object.
    kd_test::ScratchDir scratch;
    kd_test::HelperProcess sink;
};

TEST_F(LibraryMail, ANoticeGoesToTheHoldersOfTheInputRight)
{
    add_user("ann", create_class("Ops", QCL_RIGHT_MAILINPUT), "", "ann@example.org");
    // cat holds a different mail right, so the exact one-element list expected below also proves
    // that she gets nothing.
    add_user("cat", create_class("Other", QCL_RIGHT_MAILERRORS), "", "cat@example.org");
    int err = 0;
    ASSERT_TRUE(cvu__register_host_data("adminhost", nullptr, "robothost", nullptr, &err));
    kd::lm::bawl(4, "drive %s needs cleaning\n", "dte1");
    EXPECT_EQ(received("RCPT TO:"), std::vector<std::string>{"RCPT TO:<ann@example.org>"});
    EXPECT_EQ(received("Subject:"),
              std::vector<std::string>{"Subject: Keldrin (adminhost) library problem"});
    std::vector<std::string> from = received("From:");
    ASSERT_EQ(from.size(), 1u);
    EXPECT_NE(from[0].find("Keldrin"), std::string::npos) << from[0];
    EXPECT_EQ(received("drive"), std::vector<std::string>{"drive dte1 needs cleaning"});
}

TEST_F(LibraryMail, ADriveThatNeedsCleaningIsMarkedAndReported)
{
    add_user("ann", create_class("Ops", QCL_RIGHT_MAILINPUT), "", "ann@example.org");
    int err = 0;
    ASSERT_TRUE(cvu__register_host_data("adminhost", nullptr, "robothost", nullptr, &err));
    kd::lm::State *s = kd::lm::state();
    auto *lib = new lm_handle();
    lib->which = LM_WHICH_LIBRARY;
    lib->devname = "changer0";
    auto *d = new lm_handle();
    d->which = LM_WHICH_DRIVE;
    d->devname = "tape1";
    d->dte = 2;
    // The index is the drive's dte, with the library at 0. Entry 1 stays null, as no drive 1
    // exists.
    s->handles.assign(3, nullptr);
    s->handles[0] = lib;
    s->handles[2] = d;
    // Only the drive is passed, so the name changer0 in the mail has to come from the library
    // handle in the state.
    kd::lm::notice_cleaning(d);
    EXPECT_TRUE(d->cleaning_required);
    EXPECT_TRUE(d->dirty);
    EXPECT_EQ(received("Drive"),
              std::vector<std::string>{"Drive tape1, dte 2 in changer0 requires cleaning."});
}

} // namespace
