// A user's logon identity on this host, and the password prompt on a
// terminal.
#include "core/tools/tools.h"
#include "core/tools/internal/tools_login_internal.h"

#include "core/objects/user_objects.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Checks which domain, account and password are picked from a flat list of text triples, and how a
// password is read from a terminal. The fixture starts the modules and records the real account
// and host name, since the expected results depend on both. A test fills the shared list through
// triples() and then calls credentials(), which turns the outcome into one comparable string.
class LogonCredentials : public ::testing::Test
{
  protected:
    std::string me, host;
    tx_text_list *list = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        qus__init();
        me = getpwuid(geteuid())->pw_name;
        char buf[HOST_NAME_MAX + 1] = {};
        ASSERT_EQ(gethostname(buf, sizeof buf), 0);
        host = buf;
    }
    void TearDown() override
    {
        tx__free_text_list(&list);
        qus__term();
        qtl__term();
    }

    // Replaces the whole list, so cases do not add up. ASSERT_TRUE returns from the enclosing
    // function, which is why this one returns void.
    void triples(const std::vector<std::string> &texts)
    {
        tx__free_text_list(&list);
        int err = 0;
        for (const std::string &t : texts)
            ASSERT_TRUE(tx__add_to_text_list(&list, t.c_str(), 0, &err));
    }

    // "domain account password", or the error.
    std::string credentials(int clear = 1)
    {
        char *domain = nullptr, *account = nullptr, *password = nullptr;
        int err = 0;
        if (!qtl__get_logon_credentials(list, nullptr, clear, &domain, &account, &password, &err))
            return "error " + std::to_string(err);
        std::string out = std::string(domain) + " " + account + " " + password;
        mm__free("KDqtl/domain", domain);
        mm__free("KDqtl/username", account);
        // Wiped before the free, while the memory is still ours; unlike a plain memset,
        // explicit_bzero is not optimised away.
        explicit_bzero(password, std::strlen(password));
        mm__free("KDqtl/password", password);
        return out;
    }
};

TEST_F(LogonCredentials, TheTripleThatFitsThisHost)
{
    // Three entries make one triple. A matched "*" comes back as this host's name, while "." stays
    // ".". Order alone does not decide: {"*", me, "p2", host, "someone", "p3"} yields p3, because
    // the later host name beats the earlier "*".
    struct Case {
        const char *what;
        std::vector<std::string> list;
        std::string expected;
    } cases[] = {
        {"an unknown domain, then any domain",
         {"OTHERDOM", "x", "p1", "*", me, "p2"},
         host + " " + me + " p2"},
        {"this host's name wins over any domain",
         {"*", me, "p2", host, "someone", "p3"},
         host + " someone p3"},
        {"the local domain with a known account",
         {".", me, "p4", "*", "nobody-here", "p5"},
         ". " + me + " p4"},
        {"the local domain with an unknown account falls to any domain",
         {".", "no-such-account-kd", "p4", "*", me, "p5"},
         host + " " + me + " p5"},
        {"the last of several any-domain triples",
         {"*", "no-such-account-kd", "p6", "*", me, "p7"},
         host + " " + me + " p7"},
        {"no usable triple",
         {"OTHERDOM", me, "p8"},
         "error " + std::to_string(QTL_ERR_NOT_IN_DOMAIN)},
        {"any domain with an unknown account",
         {"*", "no-such-account-kd", "p9"},
         "error " + std::to_string(ER_SYSTEM_BASE + ENOENT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        triples(c.list);
        EXPECT_EQ(credentials(), c.expected);
    }
    // The list is used again right after this call, now as the empty list, which has an error of
    // its own.
    tx__free_text_list(&list);
    EXPECT_EQ(credentials(), "error " + std::to_string(QTL_ERR_NO_DOMAIN));
}

TEST_F(LogonCredentials, StoredPasswordsAreDecoded)
{
    // Host and account both match here, so the error can only come from the password: clear 0 has
    // it decoded, where clear 1 returns it as it stands.
    triples({host, me, "ZZ00000000000000000000000000000000"});
    EXPECT_EQ(credentials(0), "error " + std::to_string(QUS_ERR_INCORRECT_PASSWORD));
}

// The prompt reads a terminal with its echo off and puts the terminal back.
TEST(PasswordPrompt, ReadsWithoutEcho)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before {
    };
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Echo must be on at the start, or the wait below would end at once and the last check would
    // prove nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);
    char buf[8];
    // The read blocks until a line arrives, so it needs its own thread while this one types. It
    // fills buf by reference, so buf is looked at only after the join.
    std::thread reader([&] {
        tio__init();
        kd::qtl::read_password(slave, "Password: ", buf, sizeof buf);
        tio__term();
    });
    // Typed once the echo is off, as a person would after the prompt.
    for (int i = 0; i < 500; ++i) {
        struct termios now {
        };
        tcgetattr(slave, &now);
        if ((now.c_lflag & ECHO) == 0) break;
        usleep(10000);
    }
    const char typed[] = "hunter2-and-more\n";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    reader.join();
    EXPECT_STREQ(buf, "hunter2"); // size - 1 characters kept
    // Nothing should be waiting on the master, and a blocking read would then hang. Non-blocking,
    // it returns -1, which passes; any echoed character makes n positive.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[128] = {};
    ssize_t n = read(master, echoed, sizeof echoed - 1);
    EXPECT_LE(n, 0) << echoed;
    struct termios after {
    };
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(master);
    close(slave);
}

} // namespace
