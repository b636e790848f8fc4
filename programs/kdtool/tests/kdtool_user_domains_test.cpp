// Windows account passwords of the user options are encoded at once with
// the domain's key, through the real kdserviced.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"
#include "programs/kdtool/tests/support/kdtool_terminal_keep.h"
#include "testsupport/helper_process.h"

namespace
{

// chuser's --adddomain without a password, on the terminal the test
// drives: the password is asked, then what was stored is deciphered and
// shown.
KD_TEST_HELPER(adddomain_on_terminal)
{
    // The helper is a process of its own, so the fixture's SetUp does nothing for it and it starts
    // these modules itself before anything uses them.
    tio__init();
    qzn__init();
    go__init();
    cvcf__init();
    qus__init();
    cvu_host_id id{};
    int err = 0;
    // Each exit status names the step that failed: 2 for the host identity, 1 for the parse, 3 for
    // a missing or undecodable password. Only 0 follows the printed line.
    if (!cvcf__local_read_host_id(&id, &err) || !cvu__register_host_id(&id, &err)) return 2;
    cvu__free_host_id_contents(&id);
    std::vector<std::string> words = {"chuser", "--adddomain", "dom,acct", "x"};
    std::vector<char *> args;
    for (std::string &w : words)
        args.push_back(w.data());
    cvt_user_options o;
    // "dom,acct" has two fields and no third, which is what makes the parser ask for the password.
    if (!cvt__parse_user_options(static_cast<int>(args.size()), args.data(), GO_OPTIONS_AFTER_NAMES,
                                 cvt__chuser_options, &o))
        return 1;
    char back[QUS_PASSWORD_SIZE] = "";
    int status = 3;
    // Entries come in threes: domain, account, encoded password. One --adddomain therefore gives a
    // count of 3, with the password at index 2.
    if (o.domains != nullptr && o.domains->count == 3 &&
        qus__decode_password(o.domains->entries[2], back, &err)) {
        std::printf("stored %s,%s,%s\n", o.domains->entries[0], o.domains->entries[1], back);
        status = 0;
    }
    std::fflush(stdout);
    cvt__free_user_options(&o);
    return status;
}

class KdtoolUserDomains : public kd_test::KdtoolDomain
{
  protected:
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so this check stops the
        // modules being started on a half-built domain.
        if (HasFatalFailure()) return;
        tio__init();
        qzn__init();
        ASSERT_EQ(go__init(), GO_VERSION);
        tio__set_callback(&kd_test::kTerminalKeep);
    }
    void TearDown() override
    {
        // The callback goes first, while the terminal module is still up; the modules then end in
        // reverse order of their start, and the domain last.
        tio__set_callback(nullptr);
        go__term();
        qzn__term();
        tio__term();
        KdtoolDomain::TearDown();
    }
    std::string errors;
    // Holds a pointer to errors, so it is declared after it and destroyed before it.
    kd_test::TerminalKeepScope keep{{.errors = &errors}};
};

TEST_F(KdtoolUserDomains, AGivenAccountPasswordIsStoredEncoded)
{
    std::vector<std::string> words = {
        "mkuser", "-d", "dom,acct,sixteen-chars-pw", "-d", "*,Administrator,pw", "x"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    cvt_user_options o;
    ASSERT_EQ(cvt__parse_user_options(static_cast<int>(argv.size()), argv.data(),
                                      GO_OPTIONS_AFTER_NAMES, cvt__mkuser_options, &o),
              1)
        << errors;
    ASSERT_NE(o.domains, nullptr);
    ASSERT_EQ(o.domains->count, 6);
    EXPECT_STREQ(o.domains->entries[0], "dom");
    EXPECT_STREQ(o.domains->entries[1], "acct");
    EXPECT_STREQ(o.domains->entries[3], "*");
    const char *clear[] = {"sixteen-chars-pw", "pw"};
    // Passwords sit at index 3 * i + 2, so 2 and 5 here. The 16-character and the 2-character one
    // both encode to 32 characters, so the stored length does not show the clear length.
    for (int i = 0; i < 2; ++i) {
        const char *stored = o.domains->entries[3 * i + 2];
        EXPECT_EQ(std::strlen(stored), 32u) << stored;
        char back[QUS_PASSWORD_SIZE] = "";
        int err = 0;
        ASSERT_TRUE(qus__decode_password(stored, back, &err)) << std::hex << err;
        EXPECT_STREQ(back, clear[i]);
    }
    cvt__free_user_options(&o);
}

TEST_F(KdtoolUserDomains, AnAccountPasswordLeftOutIsAskedOnTheTerminal)
{
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start("/proc/self/exe", {"--kd-helper=adddomain_on_terminal"}));
    // The password is asked twice, and both answers must agree. Each is typed only once the prompt
    // is up and echo is off, so the text neither arrives early nor shows on the screen.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(t.wait_for("Password")) << t.screen();
        ASSERT_TRUE(t.wait_echo_off()) << t.screen();
        ASSERT_TRUE(t.type("acctpw\n"));
    }
    ASSERT_TRUE(t.wait_for("stored dom,acct,acctpw")) << t.screen();
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
}

} // namespace
