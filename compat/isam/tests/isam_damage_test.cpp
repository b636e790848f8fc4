// Damaged, lost and half-built tables: no process dies or hangs on them, no
// walk ends early without an error, and the data file brings every record
// back, in the order the records were added.
#include "support/isam_support.h"

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace kd::isam::tests;

namespace
{

constexpr size_t kPage = 4096;

// Walks the id index and then the group index of the table argv[0] and prints
// how many records each walk met. Exits 0 when both walks reached the end of
// the file, 3 (after printing iserrno) when a call failed.
int walk_both(const char *table)
{
    int fd = isopen(table, ISINPUT | ISMANULOCK);
    if (fd < 0) {
        printf("open: isam error %d\n", iserrno);
        return 3;
    }
    for (const keydesc &k : {id_key(), group_key()}) {
        Rec r;
        long n = 0;
        if (isstart(fd, &k, 0, r.bytes, ISFIRST) != 0 && iserrno != EENDFILE) {
            printf("start: isam error %d\n", iserrno);
            return 3;
        }
        while (isread(fd, r.bytes, ISNEXT) == 0)
            ++n;
        if (iserrno != EENDFILE) {
            printf("walk: isam error %d\n", iserrno);
            return 3;
        }
        printf("%ld ", n);
    }
    return isclose(fd) == 0 ? 0 : 3;
}

KD_TEST_HELPER(isam_walk_both)
{
    return walk_both(argv[0]);
}

// Both walks over each table named, each in a process forked for it:
// "round <n>" before it, what it printed, "round <n> ended: <how>" after.
// Starting a sanitized helper per table costs a second of CPU each.
KD_TEST_HELPER(isam_walk_each)
{
    for (int i = 0; i < argc; ++i) {
        printf("round %d\n", i);
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            int code = walk_both(argv[i]);
            fflush(stdout);
            _exit(code);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 1;
        if (WIFEXITED(status))
            printf("\nround %d ended: exit %d\n", i, WEXITSTATUS(status));
        else
            printf("\nround %d ended: signal %d\n", i, WTERMSIG(status));
        fflush(stdout);
    }
    return 0;
}

// Builds, fills and erases the table argv[0] over and over until killed.
KD_TEST_HELPER(isam_build_over_and_over)
{
    keydesc id = id_key(), group = group_key();
    for (int round = 0;; ++round) {
        int fd = isbuild(argv[0], kRecLen, &id, ISINOUT | ISMANULOCK);
        if (fd < 0 || isaddindex(fd, &group) != 0) return 1;
        for (int i = 0; i < 20; ++i) {
            Rec r(i, "b" + std::to_string(i), i % 3);
            if (iswrite(fd, r.bytes) != 0) return 2;
        }
        if (isclose(fd) != 0 || iserase(argv[0]) != 0) return 3;
        if (round == 0) kd_test::helper_ready();
    }
}

class IsamDamage : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string name = dir / "damaged";
    std::set<long> live;

    // A few thousand records with a unique and a duplicates index, every
    // tenth deleted again.
    void build()
    {
        keydesc id = id_key(), group = group_key();
        int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        ASSERT_EQ(isaddindex(fd, &group), 0);
        for (int i = 1; i <= 3000; ++i) {
            Rec r(i, "n" + std::to_string(i), i % 7);
            ASSERT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
        }
        for (int i = 10; i <= 3000; i += 10) {
            Rec r(i);
            ASSERT_EQ(isread(fd, r.bytes, ISEQUAL), 0);
            ASSERT_EQ(isdelcurr(fd), 0);
        }
        ASSERT_EQ(isclose(fd), 0);
        live = live_slots(name, kRecLen);
        ASSERT_EQ(live.size(), 2700u);
    }

    // Both walks in a helper process: it must end by itself, and either meet
    // every live record in both indexes or fail with an ISAM error.
    // The same over many damaged copies of the table, in one helper: each
    // copy is the table's data file with the index given.
    void
    expect_walks_whole_or_error(const std::vector<std::pair<std::string, std::vector<char>>> &cases)
    {
        const std::vector<char> dat = read_file(name + ".dat");
        std::vector<std::string> tables;
        for (size_t i = 0; i < cases.size(); ++i) {
            tables.push_back(dir / ("copy" + std::to_string(i)));
            write_file(tables.back() + ".dat", dat);
            write_file(tables.back() + ".idx", cases[i].second);
        }
        kd_test::HelperResult r =
            kd_test::run_helper("isam_walk_each", tables, {}, std::chrono::seconds(120));
        // The last round the output names is the one that hung.
        ASSERT_TRUE(r.finished) << "a walk hung:\n" << r.output;
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string &what = cases[i].first;
            const std::string begin = "round " + std::to_string(i) + "\n";
            const std::string end = "\nround " + std::to_string(i) + " ended: ";
            const size_t from = r.output.find(begin), to = r.output.find(end);
            ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to)
                << what << "\n"
                << r.output;
            const std::string printed =
                r.output.substr(from + begin.size(), to - from - begin.size());
            const std::string how = r.output.substr(
                to + end.size(), r.output.find('\n', to + end.size()) - to - end.size());
            int code = -1;
            ASSERT_EQ(std::sscanf(how.c_str(), "exit %d", &code), 1)
                << what << ": the walk died by " << how << "\n"
                << printed;
            EXPECT_TRUE(code == 0 || code == 3) << what << ": " << code << "\n" << printed;
            if (code == 0) {
                EXPECT_EQ(printed, "2700 2700 ") << what;
            }
        }
    }

    void expect_walk_whole_or_error(const std::string &what)
    {
        kd_test::HelperResult r =
            kd_test::run_helper("isam_walk_both", {name}, {}, std::chrono::seconds(60));
        ASSERT_TRUE(r.finished) << what << ": the walk hung";
        ASSERT_TRUE(WIFEXITED(r.status)) << what << ": the walk died by signal "
                                         << WTERMSIG(r.status) << "\n" << r.output;
        int code = WEXITSTATUS(r.status);
        EXPECT_TRUE(code == 0 || code == 3) << what << ": " << code << "\n" << r.output;
        if (code == 0) {
            EXPECT_EQ(r.output, "2700 2700 ") << what;
        }
    }

    void expect_everything_back()
    {
        int fd = isopen(name.c_str(), ISINPUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        EXPECT_EQ(walk_index(fd, id_key()), live);
        EXPECT_EQ(walk_index(fd, group_key()), live);
        isclose(fd);
    }
};

TEST_F(IsamDamage, DamagedIndexPagesNeverKillAWalk)
{
    build();
    const std::vector<char> pristine = read_file(name + ".idx");
    ASSERT_EQ(pristine.size() % kPage, 0u);
    const size_t pages = pristine.size() / kPage;
    ASSERT_GT(pages, 20u);

    std::vector<std::pair<std::string, std::vector<char>>> cases;
    for (size_t p = 0; p < pages; ++p) {
        std::vector<char> idx = pristine;
        std::fill_n(idx.begin() + long(p * kPage), kPage, '\0');
        cases.emplace_back("page " + std::to_string(p) + " zeroed", std::move(idx));
    }
    // Runs of 0xff at offsets spread over the file, several at once.
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> at(0, pristine.size() - 16);
    for (int round = 0; round < 24; ++round) {
        std::vector<char> idx = pristine;
        for (int run = 0; run < 1 + round % 4; ++run)
            std::fill_n(idx.begin() + long(at(rng)), 16, char(0xff));
        cases.emplace_back("0xff runs, round " + std::to_string(round), std::move(idx));
    }
    expect_walks_whole_or_error(cases);

    std::vector<char> idx = pristine;
    std::fill_n(idx.begin() + long(pages / 2 * kPage), kPage, '\0');
    write_file(name + ".idx", idx);
    ASSERT_EQ(isrepair(name.c_str()), 0) << iserrno;
    expect_everything_back();
}

// A torn index file (as a power cut between unsynced commits leaves one):
// the open rebuilds it rather than trusting it.
TEST_F(IsamDamage, IndexFileCutShortIsRebuilt)
{
    build();
    std::vector<char> idx = read_file(name + ".idx");
    idx.resize(idx.size() / 2);
    write_file(name + ".idx", idx);
    expect_walk_whole_or_error("index cut in half");
    expect_everything_back();
}

TEST_F(IsamDamage, LostIndexFileComesBackWithKeysAndUniqueIds)
{
    keydesc keys[] = {id_key(), name_key(), group_key()};
    int fd = isbuild(name.c_str(), kRecLen, &keys[0], ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(isaddindex(fd, &keys[1]), 0);
    ASSERT_EQ(isaddindex(fd, &keys[2]), 0);
    ASSERT_EQ(issetunique(fd, 500), 0);
    long id = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(isuniqueid(fd, &id), 0);
        Rec r(int32_t(id), "u" + std::to_string(id), 1);
        ASSERT_EQ(iswrite(fd, r.bytes), 0);
    }
    EXPECT_EQ(id, 502);
    ASSERT_EQ(isclose(fd), 0);
    ASSERT_EQ(unlink((name + ".idx").c_str()), 0);

    fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    dictinfo d{};
    ASSERT_EQ(isindexinfo(fd, &d, 0), 0);
    EXPECT_EQ(d.di_nkeys, 3);
    EXPECT_EQ(d.di_recsize, kRecLen);
    EXPECT_EQ(d.di_nrecords, 3);
    for (int i = 1; i <= 3; ++i) {
        keydesc k{};
        ASSERT_EQ(isindexinfo(fd, &k, i), 0);
        EXPECT_EQ(k.k_flags, keys[i - 1].k_flags) << i;
        EXPECT_EQ(std::memcmp(k.k_part, keys[i - 1].k_part, sizeof k.k_part), 0) << i;
        EXPECT_EQ(walk_index(fd, k), (std::set<long>{1, 2, 3})) << i;
    }
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 503);
    isclose(fd);
}

// A table whose last writer died keeps its unique ids unique when its index
// must be rebuilt: the counter goes on above every id handed out.
KD_TEST_HELPER(isam_take_ids_and_die)
{
    int fd = isopen(argv[0], ISINOUT | ISMANULOCK);
    long id = 0;
    for (int i = 0; i < 5; ++i)
        if (fd < 0 || isuniqueid(fd, &id) != 0) return 1;
    printf("%ld", id);
    fflush(stdout);
    raise(SIGKILL);
    return 2;
}

TEST_F(IsamDamage, UniqueIdsStayUniqueAfterACrashAndARebuild)
{
    keydesc id_k = id_key();
    int fd = isbuild(name.c_str(), kRecLen, &id_k, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(isclose(fd), 0);
    kd_test::HelperResult r = kd_test::run_helper("isam_take_ids_and_die", {name});
    ASSERT_TRUE(kd_test::killed_by(r.status, SIGKILL)) << r.output;
    long last = std::stol(r.output);
    ASSERT_EQ(unlink((name + ".idx").c_str()), 0);
    fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    long id = 0;
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_GT(id, last);
    isclose(fd);
}

// A builder killed at random moments of build, fill, close and erase: the
// name is always either free (isbuild makes the table) or a table (isopen
// opens it).
TEST_F(IsamDamage, BuildKilledAnywhereLeavesANameThatWorks)
{
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kill_at_random_moment("isam_build_over_and_over", {name}, 20000);
        if (HasFatalFailure()) return;

        keydesc id = id_key();
        int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
        if (fd < 0) {
            ASSERT_EQ(iserrno, ENOENT);
            fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
            ASSERT_GE(fd, 0) << iserrno;
        }
        Rec r(99, "after", 1);
        ASSERT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
        ASSERT_EQ(isclose(fd), 0);
        ASSERT_EQ(iserase(name.c_str()), 0);
    }
}

// Duplicates come back in the order they were added; a rewrite that changes
// the key puts the record behind its new equals. The order is the same after
// a reopen, a repair and the loss of the index file.
TEST_F(IsamDamage, DuplicatesKeepTheOrderTheyWereAdded)
{
    keydesc id = id_key(), group = group_key();
    int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(isaddindex(fd, &group), 0);
    Rec a(1, "A", 5), b(2, "B", 5), c(3, "C", 5), d(4, "D", 7);
    ASSERT_EQ(iswrite(fd, a.bytes), 0);
    ASSERT_EQ(iswrite(fd, b.bytes), 0);
    Rec key(1);
    ASSERT_EQ(isread(fd, key.bytes, ISEQUAL), 0);
    ASSERT_EQ(isdelcurr(fd), 0);
    ASSERT_EQ(iswrite(fd, c.bytes), 0);
    EXPECT_EQ(isrecnum, 1) << "C takes A's slot";
    ASSERT_EQ(iswrite(fd, d.bytes), 0);
    key = Rec(2);
    ASSERT_EQ(isread(fd, key.bytes, ISEQUAL), 0);
    Rec moved(2, "B", 7);
    ASSERT_EQ(isrewcurr(fd, moved.bytes), 0);
    Rec again(3, "C2", 5); // a rewrite that keeps the key keeps the place
    key = Rec(3);
    ASSERT_EQ(isread(fd, key.bytes, ISEQUAL), 0);
    ASSERT_EQ(isrewcurr(fd, again.bytes), 0);
    ASSERT_EQ(isclose(fd), 0);

    // The names met walking the group index from the start.
    auto walk = [&] {
        int wfd = isopen(name.c_str(), ISINPUT | ISMANULOCK);
        EXPECT_GE(wfd, 0) << iserrno;
        std::string seen;
        Rec r;
        if (isstart(wfd, &group, 0, r.bytes, ISFIRST) == 0)
            while (isread(wfd, r.bytes, ISNEXT) == 0)
                seen += r.name() + " ";
        isclose(wfd);
        return seen;
    };
    const std::string want = "C2 D B ";
    const struct {
        const char *how;
        void (*bring_back)(const std::string &);
    } ways[] = {
        {"reopened", [](const std::string &) {}},
        {"repaired", [](const std::string &n) { ASSERT_EQ(isrepair(n.c_str()), 0); }},
        {"index file lost",
         [](const std::string &n) { ASSERT_EQ(unlink((n + ".idx").c_str()), 0); }},
    };
    for (const auto &w : ways) {
        w.bring_back(name);
        EXPECT_EQ(walk(), want) << w.how;
    }
}

} // namespace
