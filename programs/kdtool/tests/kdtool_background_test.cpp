// The background command server by kdtool's real command lines: the real
// kdserviced of a one-host domain starts it as component 51 under its key,
// clients send it commands (-c), end it (-z) or talk to it byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "core/testsupport/raw_peer.h"
#include "programs/testsupport/hostile_peers.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "platform/files/rock_files.h"
#include "platform/network/network_database.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_background_domain.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"

namespace
{

using kd_test::Background;
using kd_test::BackgroundRaw;

using kd_test::Bytes;
using kd_test::has;
using kd_test::RawMessage;
using kd_test::RawPeer;
using kd_test::ToolRun;

// The admin user's uuid on the wire.
// An exec body: continuation and input flags, the word (idle limit or
// input length), the user, then the text as given.
Bytes exec_body(int continuation, int input, uint32_t word, const Bytes &user,
                const std::string &text, bool nul = true)
{
    Bytes b(24, 0);
    b[0] = static_cast<unsigned char>(continuation);
    b[1] = static_cast<unsigned char>(input);
    kd_test::put_word(b, 4, word);
    std::copy(user.begin(), user.end(), b.begin() + 8);
    b.insert(b.end(), text.begin(), text.end());
    if (nul) b.push_back(0);
    return b;
}

// Sends one command over p and gathers its output messages, giving the
// server its turn after each: the texts in order, empty when the exchange
// broke.
std::vector<std::string> exchange(RawPeer *p, const Bytes &user, const std::string &command)
{
    std::vector<std::string> texts;
    Bytes body = exec_body(0, 0, 600, user, command);
    for (;;) {
        RawMessage m;
        if (!p->send(CVD_MODULE_CVT, CVT_BKGD_EXEC, body) || !p->read(&m) ||
            m.module != CVD_MODULE_CVT || m.message != CVT_BKGD_OUTPUT || m.body.size() < 5) {
            texts.clear();
            return texts;
        }
        texts.emplace_back(reinterpret_cast<const char *>(m.body.data() + 4));
        if (m.body[0] == 0) return texts;
        body = exec_body(1, 0, 0, Bytes(16, 0), "", false);
    }
}

Bytes uuid_bytes(const std::string &text)
{
    Bytes b;
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// A client of the account uid at a loopback address (argv: port, uid,
// address): exits 0 when the server closes it at once, 2 when it stays
// open, 3 when there is no connection.
KD_TEST_HELPER(peer_of_account)
{
    if (argc < 3) return 4;
    const int uid = std::atoi(argv[1]);
    if (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) return 5;
    sockaddr_storage to{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
    const auto port = htons(static_cast<uint16_t>(std::atoi(argv[0])));
    if (inet_pton(AF_INET, argv[2], &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, argv[2], &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        length = sizeof *v6;
    } else {
        return 4;
    }
    const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0) return 3;
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    while (poll(&p, 1, 5000) == 1)
        if (recv(fd, &byte, 1, 0) <= 0) return 0;
    return 2;
}

// The watchdog looks a tenth of the idle limit apart, 5 to 60 s.
TEST(BackgroundWatchdog, IntervalFollowsTheIdleLimit)
{
    const int cases[][2] = {{0, 5}, {20, 5}, {60, 6}, {599, 59}, {600, 60}, {86400, 60}};
    for (const auto &c : cases)
        EXPECT_EQ(cvt__bkgd_watchdog_interval(c[0]), c[1]) << c[0];
}

// A server started by --background runs as component 51 under its key,
// keeps a private rock file, answers a command exactly as a direct run
// does, and ends on --terminate once that client has left.
TEST_F(Background, CommandsAnswerAsDirectRunsAndTerminateEndsIt)
{
    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(rock_present(key)) << kd_test::serviced_log(inst);
    struct stat st {
    };
    ASSERT_EQ(stat(rock(key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(key, &pid, &port));
    EXPECT_TRUE(has(kd_test::read_file("/proc/" + std::to_string(pid) + "/cmdline"),
                    std::string("--key") + '\0' + key));

    struct Case {
        std::vector<std::string> words;
    } cases[] = {{{"lshost", "--long"}}, {{"lshost", "nosuch"}}, {{"help", "lshost"}}};
    for (const Case &c : cases) {
        ToolRun direct = admin(c.words);
        ToolRun served = via(key, c.words);
        EXPECT_EQ(served.status, 0) << c.words[0];
        EXPECT_EQ(served.output, direct.output) << c.words[0];
    }

    // A question through -c on a terminal: the typed line answers it.
    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    kd_test::ToolTerminal asker;
    ASSERT_TRUE(
        asker.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw", "-c", key, "rmclass", "c"}, env));
    ASSERT_TRUE(asker.wait_for("class c?")) << asker.screen();
    ASSERT_TRUE(asker.type("y\n"));
    EXPECT_EQ(asker.wait_exit(), 0) << asker.screen();
    EXPECT_FALSE(has(admin({"lsclass"}).output, "\nc\n"));

    // In gui mode the key alone.
    ToolRun gui = admin({"-g", "--background"}, "pw\n");
    EXPECT_EQ(gui.status, 0) << gui.output;
    ASSERT_EQ(gui.output.size(), 37u) << gui.output;
    keys.push_back(gui.output.substr(0, 36));
    EXPECT_TRUE(rock_present(keys.back()));

    ToolRun end = admin({"-z", key});
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_TRUE(rock_gone(key));
}

// What the client sends: a command line of quoted words arrives as those
// words, a line past the limit is refused before anything is sent, and
// the server's output comes back in turns: an empty message for a silent
// command, several for a long one.
TEST_F(BackgroundRaw, OutputComesInTurnsAndWordsArriveWhole)
{
    const std::string key = launch();
    ASSERT_FALSE(key.empty());

    // Quoting: "a b" is one word of help, so one topic.
    EXPECT_EQ(via(key, {"help", "a b"}).output, admin({"help", "a b"}).output);
    ToolRun set = via(key, {"set", "v1", "two words"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.output, "");
    EXPECT_TRUE(has(via(key, {"show", "v1"}).output, "two words"));
    // --querypassphrase leaves as --passphrase and the phrase read here
    // (under --gui a line after the password), one word however it reads;
    // set takes them as a variable's name and value. An empty phrase
    // sends nothing.
    ToolRun asked = admin({"-g", "-c", key, "set", "--querypassphrase"}, "pw\nmy phrase\n");
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_TRUE(has(via(key, {"show", "--passphrase"}).output, "my phrase"));
    ToolRun empty = admin({"-g", "-c", key, "set", "--querypassphrase"}, "pw\n\n");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.output, "Error: empty encryption passphrase.\n");

    // A line of 2,104 characters is one too many; 2,103 is sent.
    ToolRun too_long = via(key, {"help", std::string(2104 - 5, 'x')});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.output, "Error: command line too long; 2104 max.\n");
    ToolRun longest = via(key, {"help", std::string(2103 - 5, 'x')});
    EXPECT_EQ(longest.status, 0) << longest.output;
    EXPECT_FALSE(has(longest.output, "too long; 2104")) << longest.output;

    // Raw, as the admin user.
    RawPeer p;
    ASSERT_TRUE(raw_client(key, &p));
    ToolRun uuid = admin({"lsuser", "--long", "admin"});
    const size_t at = uuid.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << uuid.output;
    const std::string text = uuid.output.substr(uuid.output.find_first_not_of(" ", at + 5), 36);
    const Bytes user = uuid_bytes(text);
    ASSERT_EQ(user.size(), 16u) << text;

    std::vector<std::string> silent = exchange(&p, user, "set v2 x");
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0], "");
    std::string chain = "lshost --long";
    for (int i = 0; i < 9; ++i)
        chain += " ; lshost --long";
    std::vector<std::string> pieces = exchange(&p, user, chain);
    std::string whole;
    for (const std::string &t : pieces)
        whole += t;
    EXPECT_GE(whole.size(), 5000u);
    EXPECT_GE(pieces.size(), 3u);
    for (const std::string &t : pieces)
        EXPECT_LE(t.size(), static_cast<size_t>(CVT_BKGD_TEXT_MAX));
}

// The server's answers to a raw client: every request of groups 183 and
// 136 it takes, each malformed or out-of-turn one, and a request of a
// group it does not serve. A good client is served afterwards.
TEST_F(BackgroundRaw, RawRequestsGetTheirAnswers)
{
    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    ToolRun listing = admin({"lsuser", "--long", "admin"});
    const size_t at = listing.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << listing.output;
    const Bytes user =
        uuid_bytes(listing.output.substr(listing.output.find_first_not_of(" ", at + 5), 36));
    Bytes other = user;
    other[15] ^= 0xff;
    RawPeer p;
    ASSERT_TRUE(raw_client(key, &p));

    struct Case {
        const char *what;
        int module, message;
        Bytes body;
        int code;
    } cases[] = {
        {"init of 35 bytes", CVD_MODULE_CVT, CVT_BKGD_INIT, Bytes(19, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"exec without NUL", CVD_MODULE_CVT, CVT_BKGD_EXEC,
         exec_body(0, 0, 600, user, "lshost", false), CVD_ERR_UNKNOWN_MESSAGE},
        {"input longer than sent", CVD_MODULE_CVT, CVT_BKGD_EXEC,
         exec_body(1, 1, 9, Bytes(16, 0), "y\n", false), CVD_ERR_UNKNOWN_MESSAGE},
        {"continuation, no command", CVD_MODULE_CVT, CVT_BKGD_EXEC,
         exec_body(1, 0, 0, Bytes(16, 0), "", false), CVT_ERR_NOT_IN_PROGRESS},
        {"exec of another user", CVD_MODULE_CVT, CVT_BKGD_EXEC,
         exec_body(0, 0, 600, other, "lshost"), CVT_ERR_WRONG_USER},
        {"shutdown of another user", CVD_MODULE_CVT, CVT_BKGD_SHUTDOWN, other, CVT_ERR_WRONG_USER},
        {"type 9", CVD_MODULE_CVT, 9, Bytes(24, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"set flags", CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, Bytes(4, 0), 0},
        {"set flags, short", CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, Bytes(),
         CVD_ERR_UNKNOWN_MESSAGE},
        {"CTL_DBMODE", CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, Bytes(4, 0), 0},
        {"module 99", 99, 1, Bytes(8, 0), CVD_ERR_UNKNOWN_MESSAGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.status_of(c.module, c.message, c.body), c.code) << c.what;
    RawMessage state;
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, Bytes(), 0, &state), 0);
    EXPECT_EQ(state.message, CVD__GET_DSTATE_RES_MT);
    EXPECT_EQ(state.body, Bytes(4, 0));

    // A question comes with input wanted; a new command meanwhile is
    // refused; the typed line reaches the question.
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 600, user, "rmclass c")));
    do {
        ASSERT_TRUE(p.read(&m));
        ASSERT_EQ(m.message, CVT_BKGD_OUTPUT);
        if (m.body[1] == 0) {
            ASSERT_TRUE(
                p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 0, 0, Bytes(16, 0), "", false)));
        }
    } while (m.body[1] == 0);
    EXPECT_TRUE(has(reinterpret_cast<const char *>(m.body.data() + 4), "class c?"));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 600, user, "lshost")),
              CVT_ERR_IN_PROGRESS);
    // Random requests while the question waits: each is answered, none
    // answers the question (a random user is never the session's).
    std::mt19937 rng(117);
    const int modules[] = {CVD_MODULE_CVT, CVD_MODULE_CVD, CVD_MODULE_NS, CVD_MODULE_GEN};
    for (int round = 0; round < 300; ++round) {
        const int module = modules[rng() % 4];
        const int message = static_cast<int>(rng() % 24);
        if (module == CVD_MODULE_NS && message != 3) continue; // sink, source: no reply
        Bytes body(rng() % 4 == 0 ? rng() % 2100 : rng() % 64);
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(rng());
        if (module == CVD_MODULE_CVT && !body.empty()) body[0] = 0;
        if (module == CVD_MODULE_CVT && message == CVT_BKGD_EXEC && body.size() > 1) body[1] = 0;
        ASSERT_NE(p.status_of(module, message, body), -1) << module << "." << message;
    }
    ASSERT_TRUE(
        p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 1, 2, Bytes(16, 0), "y\n", false)));
    do {
        ASSERT_TRUE(p.read(&m));
        ASSERT_EQ(m.message, CVT_BKGD_OUTPUT);
        if (m.body[0] != 0) {
            ASSERT_TRUE(
                p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 0, 0, Bytes(16, 0), "", false)));
        }
    } while (m.body[0] != 0);
    p.close();
    ToolRun classes = admin({"lsclass"});
    EXPECT_FALSE(has(classes.output, "\nc\n")) << classes.output;
    EXPECT_EQ(via(key, {"lshost", "--long"}).output, admin({"lshost", "--long"}).output);
}

// How a server ends: quit through a client once that client leaves, quit
// --now at once; a second server of a key tells the first one's
// interfaces and ends with 5.
TEST_F(Background, QuitEndsTheServerAndASecondOneStepsAside)
{
    const std::string first = launch();
    ASSERT_FALSE(first.empty());
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(first, &pid, &port));
    ToolRun second = kd_test::run_kdtool({"--key", first}, "", env);
    EXPECT_EQ(second.status, CVT_BKGD_EXIT_RUNNING) << second.output;
    nd__init();
    nd_iface_list *list = nullptr;
    int err = 0, told = 0;
    std::string line = second.output.substr(0, second.output.find('\n'));
    ASSERT_TRUE(nd__decode_iface_list(line.c_str(), &list, &err)) << second.output;
    ASSERT_GT(list->count, 0);
    EXPECT_TRUE(nd__get_port_number(&list->entries[0].address, &told, &err));
    EXPECT_EQ(told, port);
    nd__free_iface_list(&list);
    nd__term();
    EXPECT_TRUE(rock_present(first));

    for (const std::vector<std::string> &quit :
         {std::vector<std::string>{"quit"}, std::vector<std::string>{"quit", "--now"}}) {
        const std::string key = quit.size() == 1 ? first : launch();
        ToolRun r = via(key, quit);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(rock_gone(key)) << quit.size();
    }
}

// Who may connect: once root's client named the session's user, a client
// of another account of this host is closed at accept, and root's clients
// are served.
TEST_F(Background, AnotherAccountsClientIsClosedAtAccept)
{
    if (geteuid() != 0) GTEST_SKIP() << "a second account needs root";
    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(key, &pid, &port));
    // An IPv4 client reaches the dual-stack listener as a mapped address.
    for (const char *address : {"127.0.0.1", "::1"}) {
        kd_test::HelperResult r =
            kd_test::run_helper("peer_of_account", {std::to_string(port), "65534", address});
        ASSERT_TRUE(r.finished) << address;
        EXPECT_TRUE(kd_test::exited_with(r.status, 0)) << address << ' ' << r.status << r.output;
    }
    EXPECT_EQ(via(key, {"lshost"}).output, admin({"-g", "lshost"}, "pw\n").output);
}

// quit ends the server once its client has left (it answers that client
// meanwhile); quit --now ends it at once, closing the client.
TEST_F(BackgroundRaw, QuitWaitsForItsClientQuitNowDoesNot)
{
    ToolRun listing = admin({"lsuser", "--long", "admin"});
    const size_t at = listing.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << listing.output;
    const Bytes user =
        uuid_bytes(listing.output.substr(listing.output.find_first_not_of(" ", at + 5), 36));
    for (const bool now : {false, true}) {
        const std::string key = launch();
        ASSERT_FALSE(key.empty());
        RawPeer p;
        ASSERT_TRUE(raw_client(key, &p));
        EXPECT_EQ(exchange(&p, user, now ? "quit --now" : "quit").size(), 1u) << now;
        if (now) {
            EXPECT_TRUE(p.closed_within(10000));
        } else {
            RawMessage state;
            EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, Bytes(), 0, &state), 0);
            EXPECT_EQ(state.message, CVD__GET_DSTATE_RES_MT);
            EXPECT_TRUE(rock_present(key));
            p.close();
        }
        EXPECT_TRUE(rock_gone(key)) << now;
    }
}

// A server whose first client names a user the domain does not have ends
// with 3, its rock file gone.
TEST_F(BackgroundRaw, AnUnknownUserEndsTheServer)
{
    const std::string key = "c0ffee00-0000-4000-8000-000000000001";
    kd_test::OutsideProgram server;
    ASSERT_TRUE(server.start(KDTOOL_PROGRAM, {"--key", key}, env));
    RawPeer p;
    ASSERT_TRUE(raw_client(key, &p)) << server.output();
    Bytes init(20, 0);
    init[0] = 0x42;
    kd_test::put_word(init, 16, 600);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVT, CVT_BKGD_INIT, init), 0);
    int status = 0;
    ASSERT_TRUE(server.wait_exit(&status, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CVT_BKGD_EXIT_NO_USER);
    EXPECT_FALSE(rock_present(key));
}

// A client that keeps the server waiting past the idle limit (here a
// question it never answers) is let go and its command ends unanswered;
// with no client left the server ends too.
TEST_F(BackgroundRaw, ASilentClientIsLetGoAtTheIdleLimit)
{
    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    ToolRun listing = admin({"lsuser", "--long", "admin"});
    const size_t at = listing.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << listing.output;
    const Bytes user =
        uuid_bytes(listing.output.substr(listing.output.find_first_not_of(" ", at + 5), 36));
    const std::string key = "c0ffee00-0000-4000-8000-000000000004";
    kd_test::OutsideProgram server;
    ASSERT_TRUE(server.start(KDTOOL_PROGRAM, {"--key", key}, env));
    RawPeer p;
    ASSERT_TRUE(raw_client(key, &p)) << server.output();
    Bytes init = user;
    init.resize(20, 0);
    kd_test::put_word(init, 16, 5);
    ASSERT_EQ(p.status_of(CVD_MODULE_CVT, CVT_BKGD_INIT, init), 0);
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 5, user, "rmclass c")));
    do {
        ASSERT_TRUE(p.read(&m));
        ASSERT_EQ(m.message, CVT_BKGD_OUTPUT);
        if (m.body[1] == 0) {
            ASSERT_TRUE(
                p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 0, 0, Bytes(16, 0), "", false)));
        }
    } while (m.body[1] == 0);
    EXPECT_TRUE(p.closed_within(20000));
    int status = 0;
    ASSERT_TRUE(server.wait_exit(&status, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(rock_present(key));
    EXPECT_TRUE(has(admin({"lsclass"}).output, "\nc\n"));
}

// A server on a terminal: its banner and prompt, each client command
// shown, console lines refused while a command waits for its client, a
// second client refused, a second server of the key told where the first
// listens, and the idle limit ending it.
TEST_F(BackgroundRaw, OnATerminalTheServerShowsWhatHappens)
{
    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    ToolRun listing = admin({"lsuser", "--long", "admin"});
    const size_t at = listing.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << listing.output;
    const Bytes user =
        uuid_bytes(listing.output.substr(listing.output.find_first_not_of(" ", at + 5), 36));
    const std::string key = "c0ffee00-0000-4000-8000-000000000002";
    kd_test::ToolTerminal server;
    ASSERT_TRUE(server.start(KDTOOL_PROGRAM, {"--key", key, "--timeout", "20"}, env));
    ASSERT_TRUE(server.wait_for("listening for requests on port")) << server.screen();
    ASSERT_TRUE(server.wait_for("kd-bkgd> ")) << server.screen();
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(key, &pid, &port));

    RawPeer p;
    ASSERT_TRUE(raw_client(key, &p));
    EXPECT_EQ(p.status_of(99, 1, Bytes(8, 0)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(server.wait_for("unsupported message 63.1 received")) << server.screen();
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 20, user, "rmclass c")));
    ASSERT_TRUE(server.wait_for("RPC: \"rmclass c\"")) << server.screen();
    do {
        ASSERT_TRUE(p.read(&m));
        if (m.body[1] == 0) {
            ASSERT_TRUE(
                p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 0, 0, Bytes(16, 0), "", false)));
        }
    } while (m.body[1] == 0);
    ASSERT_TRUE(server.type("lshost\n"));
    EXPECT_TRUE(server.wait_for("Error: an RPC command is in progress; I can't do this now."))
        << server.screen();
    RawPeer second;
    ASSERT_TRUE(second.connect(port));
    EXPECT_TRUE(second.closed_within(5000));
    EXPECT_TRUE(server.wait_for("Error: superfluous connection rejected.")) << server.screen();
    kd_test::ToolTerminal again;
    ASSERT_TRUE(again.start(KDTOOL_PROGRAM, {"--key", key}, env));
    EXPECT_TRUE(again.wait_for("Error: already running in pid " + std::to_string(pid) +
                               ", listening on --"))
        << again.screen();
    EXPECT_EQ(again.wait_exit(), 1);

    ASSERT_TRUE(
        p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 1, 2, Bytes(16, 0), "n\n", false)));
    do {
        ASSERT_TRUE(p.read(&m));
        if (m.body[0] != 0) {
            ASSERT_TRUE(
                p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(1, 0, 0, Bytes(16, 0), "", false)));
        }
    } while (m.body[0] != 0);
    p.close();
    EXPECT_TRUE(has(admin({"lsclass"}).output, "\nc\n")) << "answered no";

    EXPECT_TRUE(server.wait_for("Warning: idle time limit exceeded -- max is 20, observed is ",
                                std::chrono::seconds(60)))
        << server.screen();
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(rock_present(key));
}

// Ten clients at once: each gets its command's whole output or is turned
// away with status 1, never a mix of two; a client is served afterwards.
TEST_F(Background, ClientsAtOnceAreServedWholeOrTurnedAway)
{
    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    const std::vector<std::string> commands[] = {{"lshost", "--long"}, {"help"}};
    std::string expected[2];
    for (int i = 0; i < 2; ++i)
        expected[i] = admin(commands[i]).output;
    std::vector<std::unique_ptr<kd_test::OutsideProgram>> clients;
    for (int i = 0; i < 10; ++i) {
        std::vector<std::string> args{"-u", "admin", "-p", "pw", "-c", key};
        args.insert(args.end(), commands[i % 2].begin(), commands[i % 2].end());
        clients.push_back(std::make_unique<kd_test::OutsideProgram>());
        ASSERT_TRUE(clients.back()->start(KDTOOL_PROGRAM, args, env));
    }
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        clients[i]->close_input();
        int status = 0;
        ASSERT_TRUE(clients[i]->wait_exit(&status, std::chrono::seconds(60)));
        const std::string out = clients[i]->output();
        if (out == expected[i % 2]) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ++served;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        EXPECT_EQ(out.rfind("Error: can't", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_GE(served, 1);
    EXPECT_EQ(via(key, {"lshost", "--long"}).output, expected[0]);
}

// Random requests of groups 183, 136, 22 and 23 (and now and then another)
// on one identified connection whose server is inside a command: each is
// answered and none gives the command its turn (an exec is a new command,
// refused while one runs). Then a header announcing one byte more than
// the largest message ends that connection at once.
void hostile_in_command(RawPeer *p, uint32_t seed, int rounds)
{
    std::mt19937 rng(seed);
    const int modules[] = {CVD_MODULE_CVT, CVD_MODULE_CVD, CVD_MODULE_NS, CVD_MODULE_GEN};
    for (int round = 0; round < rounds; ++round) {
        const int module = rng() % 5 == 0 ? static_cast<int>(rng() % 256) : modules[rng() % 4];
        const int message = static_cast<int>(rng() % 4 == 0 ? rng() % 256 : rng() % 24);
        // Sink and source get no reply by design.
        if (module == CVD_MODULE_NS && (message == 1 || message == 2)) continue;
        Bytes body(rng() % 4 == 0 ? rng() % 2100 : rng() % 64);
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(rng());
        if (module == CVD_MODULE_CVT && message == CVT_BKGD_EXEC)
            for (size_t i = 0; i < 2 && i < body.size(); ++i)
                body[i] = 0;
        // No SSL session asked for in the middle of a connection.
        if (module == CVD_MODULE_GEN && message == GEN__IDENT_REQ_MT &&
            body.size() >= CVD_IDENT_REQ_FLAGS_AT + 4)
            kd_test::put_word(body, CVD_IDENT_REQ_FLAGS_AT, 0);
        ASSERT_NE(p->status_of(module, message, body), -1)
            << round << ": " << module << "." << message << " of " << body.size();
    }
    Bytes lie = RawPeer::frame(CVD_MODULE_CVT, CVT_BKGD_EXEC, Bytes(24, 0));
    kd_test::put_word(lie, 4, CVT_BKGD_MESSAGE_MAX + 1);
    ASSERT_TRUE(p->send_bytes(lie));
    EXPECT_TRUE(p->closed_within(5000));
}

// Random requests of groups 183, 136, 22 and 23 in each state of the
// server: before IDENT and before init (a server no client initialised),
// idle once the session's user is known, a command running (its output
// waiting for the client's turn) and a question awaiting input. None ends
// or hangs it, no random command runs (random users never are the
// session's), and a good client is served after each.
TEST_F(BackgroundRaw, RandomRequestsInEachStateLeaveTheServerServing)
{
    ASSERT_EQ(admin({"mkclass", "c"}).status, 0);
    ToolRun listing = admin({"lsuser", "--long", "admin"});
    const size_t at = listing.output.find("UUID:");
    ASSERT_NE(at, std::string::npos) << listing.output;
    const Bytes user =
        uuid_bytes(listing.output.substr(listing.output.find_first_not_of(" ", at + 5), 36));
    const std::string direct = admin({"-g", "lshost", "--long"}, "pw\n").output;

    // Before init: a server started under its key by hand. The first user
    // named would become the session's, so init and shutdown come only
    // malformed and an exec only as a continuation.
    {
        const std::string key = "c0ffee00-0000-4000-8000-000000000003";
        kd_test::OutsideProgram server;
        ASSERT_TRUE(server.start(KDTOOL_PROGRAM, {"--key", key}, env));
        int pid = 0, port = 0;
        ASSERT_TRUE(server_of(key, &pid, &port)) << server.output();
        kd_test::RandomRequestRules rules;
        rules.seed = 1830;
        rules.rounds = 1500;
        rules.favoured = {CVD_MODULE_CVT, CVD_MODULE_CVD, CVD_MODULE_NS, CVD_MODULE_GEN};
        rules.tame = [](int module, int message, Bytes *body) {
            if (module != CVD_MODULE_CVT) return;
            if (message == CVT_BKGD_INIT && body->size() >= CVT_BKGD_INIT_LEN - 16)
                body->resize(CVT_BKGD_INIT_LEN - 17);
            if (message == CVT_BKGD_SHUTDOWN && body->size() >= CVT_BKGD_SHUTDOWN_LEN - 16)
                body->resize(CVT_BKGD_SHUTDOWN_LEN - 17);
            if (message == CVT_BKGD_EXEC && !body->empty()) (*body)[0] = 1;
            if (message == CVT_BKGD_EXEC && body->size() > 1) (*body)[1] = 0;
        };
        kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
        EXPECT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_GT(r.answered, 0);
        RawPeer p;
        ASSERT_TRUE(raw_client(key, &p)) << server.output();
        Bytes init = user;
        init.resize(20, 0);
        kd_test::put_word(init, 16, 600);
        EXPECT_EQ(p.status_of(CVD_MODULE_CVT, CVT_BKGD_INIT, init), 0);
        std::vector<std::string> texts = exchange(&p, user, "lshost --long");
        std::string whole;
        for (const std::string &t : texts)
            whole += t;
        EXPECT_EQ(whole, direct);
        EXPECT_EQ(p.status_of(CVD_MODULE_CVT, CVT_BKGD_SHUTDOWN, user), 0);
        p.close();
        int status = 0;
        ASSERT_TRUE(server.wait_exit(&status, std::chrono::seconds(30)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::string key = launch();
    ASSERT_FALSE(key.empty());
    int pid = 0, port = 0;
    ASSERT_TRUE(server_of(key, &pid, &port));
    // Idle, before and after IDENT.
    {
        kd_test::RandomRequestRules rules;
        rules.seed = 117;
        rules.rounds = 1500;
        rules.favoured = {CVD_MODULE_CVT, CVD_MODULE_CVD, CVD_MODULE_NS, CVD_MODULE_GEN};
        // A continuation of no command is refused; an exec's input never runs.
        rules.tame = [](int module, int message, Bytes *body) {
            if (module == CVD_MODULE_CVT && message == CVT_BKGD_EXEC && body->size() > 0)
                (*body)[0] = 1;
        };
        kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
        EXPECT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_GT(r.answered, 0);
        EXPECT_EQ(via(key, {"lshost", "--long"}).output, direct);
    }
    // A command running: its first piece of output sent, the rest waiting
    // for the client's turn, which never comes; the rest is dropped.
    {
        RawPeer p;
        ASSERT_TRUE(raw_client(key, &p));
        std::string chain = "lshost --long";
        for (int i = 0; i < 9; ++i)
            chain += " ; lshost --long";
        RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 600, user, chain)));
        ASSERT_TRUE(p.read(&m));
        ASSERT_EQ(m.message, CVT_BKGD_OUTPUT);
        ASSERT_EQ(m.body[0], 1) << "more follows";
        hostile_in_command(&p, 1831, 1500);
        EXPECT_EQ(via(key, {"lshost", "--long"}).output, direct);
    }
    // A question awaiting input, never answered: the class stays.
    {
        RawPeer p;
        ASSERT_TRUE(raw_client(key, &p));
        RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC, exec_body(0, 0, 600, user, "rmclass c")));
        do {
            ASSERT_TRUE(p.read(&m));
            ASSERT_EQ(m.message, CVT_BKGD_OUTPUT);
            if (m.body[1] == 0) {
                ASSERT_TRUE(p.send(CVD_MODULE_CVT, CVT_BKGD_EXEC,
                                   exec_body(1, 0, 0, Bytes(16, 0), "", false)));
            }
        } while (m.body[1] == 0);
        hostile_in_command(&p, 1832, 1500);
        EXPECT_EQ(via(key, {"lshost", "--long"}).output, direct);
        EXPECT_TRUE(has(admin({"lsclass"}).output, "\nc\n"));
    }
    EXPECT_TRUE(rock_present(key));
}

} // namespace
