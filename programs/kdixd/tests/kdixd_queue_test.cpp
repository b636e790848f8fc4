// The update queue with the real kdixd on a terminal: which index files a
// scan queues and in what order, what it leaves or throws away, how a
// batch is chosen, and what server flags and cleanup words queue.
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "programs/kdixd/index_daemon.h"
#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::FrameDaemon;
using kd_test::RawPeer;

class KdixdQueue : public kd_test::KdixdTest
{
  public:
    // An index file with its first line (none when empty), aged by seconds.
    void index_file(const std::string &leaf, const std::string &first, int age = 0,
                    off_t size = 0)
    {
        std::string path = in_client(leaf);
        {
            std::ofstream out(path);
            if (!first.empty()) out << first << "\n";
            out << "D /data 0 0\n";
        }
        if (size != 0) {
            ASSERT_EQ(truncate(path.c_str(), size), 0);
        }
        if (age != 0) {
            struct timeval tv[2];
            gettimeofday(&tv[0], nullptr);
            tv[0].tv_sec -= age;
            tv[1] = tv[0];
            ASSERT_EQ(utimes(path.c_str(), tv), 0);
        }
    }
    // The update list as the console shows it, from the heading on.
    std::string url()
    {
        size_t from = daemon.seen().size();
        EXPECT_TRUE(daemon.type("url"));
        EXPECT_TRUE(daemon.shows("url", 20000, from)) << daemon.seen();
        size_t echo = daemon.seen().find("url", from);
        // The prompt comes back before the main thread answers: the answer
        // of a later word marks the end of the list.
        EXPECT_TRUE(daemon.type("wdog"));
        EXPECT_TRUE(daemon.shows("timer interval is", 20000, echo)) << daemon.seen();
        size_t end = daemon.seen().find("timer interval is", echo);
        // Lines the last scan logged can still reach the terminal after the
        // echo (a slow machine): the list starts at its own first line.
        std::string text = daemon.seen().substr(echo, end - echo);
        size_t head =
            std::min(text.find("Event                Int  String"), text.find("List is empty."));
        EXPECT_NE(head, std::string::npos) << text;
        return head == std::string::npos ? text : text.substr(head);
    }
};

// Lines in order within text.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t found = text.find(l, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << l << "\" not in order in\n" << text;
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(KdixdQueue, ScanQueuesCompleteFilesInDateOrderAndSortsOutTheRest)
{
    make_db("indices.cur");
    struct File {
        const char *leaf, *first;
        int age;
        enum { queued, left, gone } fate;
    } files[] = {
        {"13.06.06.2", "F1", 0, File::queued},
        {"13.06.06.10", "F2", 0, File::queued},
        {"99.12.31.1", "F1", 0, File::queued},
        {"13.06.06.0", "F9", 0, File::queued},
        {"13.06.06.$raw.1", "F1", 0, File::queued},
        {"13.06.06.02", "F1", 0, File::left}, // leading zero: not an index file
        {"13.06.06.x", "F1", 0, File::left},
        {"13.06.07.1", "F0", 0, File::gone}, // no restart context waits for it
        {"13.06.07.2", "", 0, File::left},   // still being written
        {"13.06.07.3", "", 400, File::gone}, // abandoned
        {"13.06.07.4", "FA", 400, File::left},
        {"13.06.07.5", "garbage", 0, File::left},
        {"13.06.07.$raw.6", "", 400, File::gone},
        {"13.06.07.$vdw.6", "", 400, File::gone},
    };
    for (const File &f : files) index_file(f.leaf, f.first, f.age);
    ASSERT_FALSE(HasFatalFailure());
    start(FrameDaemon::kTerminal, {"-d", "-d"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(log_shows("(sda) moving/deleting")) << log();
    std::string list = url();
    std::string dir = client_dir + "/";
    EXPECT_TRUE(in_order(list, {"convert raw", dir + "13.06.06.$raw.1", "import ascii",
                                dir + "99.12.31.1", dir + "13.06.06.0", dir + "13.06.06.2",
                                dir + "13.06.06.10"}));
    for (const File &f : files) {
        SCOPED_TRACE(f.leaf);
        EXPECT_EQ(exists(f.leaf), f.fate != File::gone);
        bool listed = list.find(dir + f.leaf + "\r") != std::string::npos ||
                      list.find(dir + f.leaf + "\n") != std::string::npos;
        EXPECT_EQ(listed, f.fate == File::queued) << list;
    }
    EXPECT_TRUE(log_shows("stamp 'A' of " + dir + "13.06.07.4")) << log();
    EXPECT_TRUE(log_shows("(sda) potentially corrupt file " + dir + "13.06.07.5")) << log();
    EXPECT_TRUE(log_shows("(sda) incomplete file " + dir + "13.06.07.2 -- no action")) << log();
    EXPECT_TRUE(log_shows("ascii index file " + dir + "13.06.07.1 deleted")) << log();
    EXPECT_TRUE(log_shows("volume data file " + dir + "13.06.07.$vdw.6 deleted")) << log();
    // A second scan queues nothing twice.
    ASSERT_TRUE(daemon.type("ascscan"));
    EXPECT_TRUE(log_shows(dir + "13.06.06.2 already present -- dup ignored")) << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(KdixdQueue, BatchStopsPastTheThresholdAndBeforeAnotherKind)
{
    make_db("indices.cur");
    // Three complete files of 30,000 KB against the default 48,828 KB.
    for (const char *leaf : {"13.06.06.1", "13.06.06.2", "13.06.06.3"})
        index_file(leaf, "F1", 0, 30000 * 1024);
    ASSERT_FALSE(HasFatalFailure());
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("enbu"));
    // The list is whole once the updater it was chosen for is started.
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    std::string l = log();
    std::string chosen = l.substr(l.find("select_updates() chose"));
    chosen = chosen.substr(0, chosen.find("updater running"));
    std::string dir = client_dir + "/";
    EXPECT_TRUE(in_order(chosen, {"import ascii       30000  " + dir + "13.06.06.1 (flags: EX)",
                                  "import ascii       30000  " + dir + "13.06.06.2 (flags: EX)"}));
    EXPECT_EQ(chosen.find("13.06.06.3"), std::string::npos) << chosen;
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(KdixdQueue, ImportsBeforeACollapseGoWithoutIt)
{
    make_db("indices.cur");
    index_file("13.06.06.1", "F1");
    index_file("13.06.06.2", "F1");
    ASSERT_FALSE(HasFatalFailure());
    // The updater waits before it starts, so the batch stays in the list.
    start(FrameDaemon::kTerminal, {"-z", "60"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("clup 20"));
    ASSERT_TRUE(log_shows("updater running in pid ")) << log();
    index_file("13.06.06.3", "F1");
    ASSERT_TRUE(daemon.type("ascscan"));
    std::string list = url();
    std::string dir = client_dir + "/";
    EXPECT_TRUE(in_order(list, {dir + "13.06.06.1 (flags: EX)", dir + "13.06.06.2 (flags: EX)",
                                "collapse               0  (null)\r", dir + "13.06.06.3\r"}));
    EXPECT_EQ(list.find("(null) (flags"), std::string::npos) << list;
    ASSERT_TRUE(daemon.type("clup"));
    EXPECT_TRUE(daemon.shows("cleanup flags required")) << daemon.seen();
    ASSERT_TRUE(daemon.type("clup xyz"));
    EXPECT_TRUE(daemon.shows("cleanup flags must be hex")) << daemon.seen();
    std::string l = log();
    kill(std::atoi(l.c_str() + l.find("updater running in pid ") + 23), SIGKILL);
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(KdixdQueue, CollapseBehindImportsRunsAloneOnceTheyAreIn)
{
    make_db("indices.cur");
    std::vector<std::string> ls = kd_test::example_lines();
    for (const char *leaf : {"13.06.06.1", "13.06.06.2"})
        std::ofstream(in_client(leaf)) << kd_test::lines(ls);
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_TRUE(daemon.type("clup 20"));
    ASSERT_TRUE(log_shows(in_client("13.06.06.2") + " imported")) << log();
    ASSERT_TRUE(log_shows("collapse               0  (null) (flags: EX)")) << log();
    std::string l = log();
    std::string second = l.substr(l.rfind("select_updates() chose"));
    second = second.substr(0, second.find("updater running"));
    EXPECT_EQ(second.find("import ascii"), std::string::npos) << second;
    // The period ends once the list is empty (no service daemon hears it here).
    ASSERT_TRUE(log_shows("import state")) << log();
    EXPECT_EQ(log().find("terminated with error"), std::string::npos) << log();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Server flags from this host: what each value queues or asks to scan.
TEST_F(KdixdQueue, ServerFlagsQueueCleanupsOrAskForAScan)
{
    make_db("indices.cur");
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    // The scan a terminal start asks for runs before the file comes.
    ASSERT_TRUE(daemon.type("ascscan"));
    ASSERT_NE(url().find("List is empty."), std::string::npos);
    index_file("13.06.06.1", "F1");
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // Apply qda without a scan: the index file stays unqueued.
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, kd_test::words({0x0c})), 0);
    std::string dir = client_dir + "/";
    // The status goes out before the flags act, in the same pass of the
    // main thread: the next console word sees what they did.
    std::string list = url();
    EXPECT_NE(list.find("apply qda              0  (null) (flags: EX)"), std::string::npos) << list;
    EXPECT_EQ(list.find(dir + "13.06.06.1"), std::string::npos) << list;
    // 0x04 scans: the file joins behind the cleanup.
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, kd_test::words({0x04})), 0);
    list = url();
    EXPECT_TRUE(in_order(list, {"apply qda", "import ascii", dir + "13.06.06.1"}));
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Damaged first lines (fixed seed), scanned in this process: a file is
// queued only with a stamp of 1 to 9, a letter or a live writer keeps it,
// the rest goes; never a crash or a read past the line.
TEST_F(KdixdQueue, DamagedFirstLinesAreQueuedLeftOrDisposedOf)
{
    std::snprintf(ixd__settings()->client, sizeof ixd__settings()->client, "%s", kd_test::kClient);
    ixd__set_dirs((inst.admin + "/history/host").c_str(), client_dir.c_str());
    std::mt19937 rng(111);
    const std::string pieces[] = {"F", "F1", "F9", "F0", "Fa", "F\n", "\n", "C", "C" + std::string(kd_test::kClient),
                                  "0", "12", "\r", std::string(1, '\0'), "\xff", "x"};
    enum Fate { queued, left, gone };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::map<std::string, Fate> want;
        for (int n = 1; n <= 6; ++n) {
            std::string text;
            for (int k = static_cast<int>(rng() % 5); k >= 0; --k) text += pieces[rng() % 15];
            if (rng() % 6 == 0) text += std::string(rng() % 200, 'F');
            const bool old = rng() % 2 == 0;
            const std::string leaf = "13.06.06." + std::to_string(n);
            index_file(leaf, "", old ? 400 : 0);
            kd_test::write_file(in_client(leaf), text);
            if (old) {
                struct timeval tv[2];
                gettimeofday(&tv[0], nullptr);
                tv[0].tv_sec -= 400;
                tv[1] = tv[0];
                ASSERT_EQ(utimes(in_client(leaf).c_str(), tv), 0);
            }
            // The model: "F<c>" alone on the first line is the stamp.
            const size_t nl = text.find('\n');
            const std::string first = text.substr(0, nl);
            const bool stamped = nl != std::string::npos && first.size() == 2 && first[0] == 'F' &&
                                 first[1] != '\0';
            const char c = stamped ? first[1] : 0;
            Fate f = old ? gone : left;
            if (c >= '1' && c <= '9')
                f = queued;
            else if (c == '0')
                // A C line names a context that cannot be asked about here.
                f = text.compare(3, 37, "C" + std::string(kd_test::kClient)) == 0 ? left : gone;
            else if (std::isalpha(static_cast<unsigned char>(c)))
                f = left;
            want[leaf] = f;
        }
        int err = 0;
        ASSERT_TRUE(ixd__scan_ascii_files(&err)) << std::hex << err;
        std::set<std::string> queued_paths;
        for (ixd_update_request *r = ixd__update_list(); r != nullptr; r = r->next)
            if (r->path != nullptr) queued_paths.insert(r->path);
        for (const auto &[leaf, f] : want) {
            EXPECT_EQ(queued_paths.count(in_client(leaf)) == 1, f == queued) << leaf;
            EXPECT_EQ(exists(leaf), f != gone) << leaf;
            std::remove(in_client(leaf).c_str());
        }
        ixd__free_update_list();
    }
}

} // namespace
