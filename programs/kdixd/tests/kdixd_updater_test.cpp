// The updater on its real command line: it copies the current database,
// runs the selected requests on the copy and answers in the status file;
// a damaged status file is refused, never over-read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/catalog/index/index_database.h"
#include "programs/kdixd/tests/support_kdixd.h"
#include "programs/kdixd/index_daemon.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/outside_program.h"

namespace
{

// Drives the updater end to end, then feeds damaged or odd input straight to two of the daemon's
// library functions. The fixture writes requests into a status file, starts the program on it and
// reads the same file back, so a test prepares its databases and ascii files first, then calls
// write_status, run and read_back in that order. read_back sorts the records into Response values
// and plain message texts. The status file and file name tests start no process: they call the
// record reader and the key function in process. Their random input comes from a fixed seed, so a
// failing round fails again on the next run.
struct Response {
    int type;
    uint32_t flags;
    int result;
    std::string path;
};

class KdixdUpdater : public kd_test::KdixdTest
{
  public:
    void SetUp() override
    {
        KdixdTest::SetUp();
        // The parent's port: the updater holds a connection to it.
        listener = kd_test::listen_on_loopback(4, &parent_port);
        ASSERT_GE(listener, 0);
        status = dir.path() + "/kdqix.status";
    }
    void TearDown() override
    {
        close(listener);
        KdixdTest::TearDown();
    }
    void write_status(const std::vector<ixd_update_request> &requests)
    {
        int fd = open(status.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        int err = 0;
        // The result word starts out as an error. An updater that ends without answering leaves it
        // there, so a 0 read back later was written by the updater itself.
        ASSERT_TRUE(ixd__write_status_result(fd, IXD_ERR_SUBPROCESS_EXITED, &err));
        // Records begin right after the four-byte result word; the seek sets that position
        // whatever the write before it left.
        ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
        for (const ixd_update_request &r : requests) {
            ASSERT_TRUE(ixd__write_status_record(fd, &r, &err));
        }
        close(fd);
    }
    // Runs the updater; its exit status.
    int run(const std::vector<std::string> &env = {})
    {
        kd_test::OutsideProgram p;
        std::vector<std::string> e = inst.env;
        e.insert(e.end(), env.begin(), env.end());
        if (!p.start(KDIXD_PROGRAM,
                     {"-u", std::to_string(parent_port), "-s", status, "-dd", kd_test::kClient},
                     e))
            return -1;
        int st = -1;
        if (!p.wait_exit(&st)) return -1;
        output = p.output();
        // A death by signal becomes 128 plus the signal number, as shells report it, so a crash on
        // signal 11 gives 139 and is not mistaken for the exit status 1 that some tests expect.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // The result word and the records of the status file.
    int read_back(std::vector<Response> *responses, std::vector<std::string> *messages)
    {
        int fd = open(status.c_str(), O_RDONLY);
        uint32_t result = 0;
        // Reading the word also moves the descriptor to offset 4, where the record reader has to
        // start.
        EXPECT_EQ(read(fd, &result, 4), 4);
        ixd_update_request *list = nullptr;
        int err = 0;
        EXPECT_TRUE(ixd__read_status_records(fd, &list, &err)) << std::hex << err;
        close(fd);
        // Order is kept within the responses and within the messages, but not between the two.
        // Strings are copied out because the list is freed below.
        for (ixd_update_request *r = list; r != nullptr; r = r->next) {
            if (r->type == IXD_EV_MESSAGE)
                messages->push_back(r->path != nullptr ? r->path : "");
            else
                responses->push_back({r->type, r->flags, r->result, r->path ? r->path : ""});
        }
        ixd__free_request_list(list);
        // Error codes are compared as unsigned, so callers cast this back to uint32_t.
        return static_cast<int>(result);
    }
    void ascii_file(const std::string &leaf, const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the updater can be started.
        std::ofstream(in_client(leaf)) << text;
    }
    // The request borrows the caller's string instead of copying it, so that string must live
    // until write_status has returned. A null path stands for an event without a file, and the
    // zeroed struct leaves the result and the link to the next request empty.
    static ixd_update_request request(int type, const std::string *path, uint32_t flags)
    {
        ixd_update_request r{};
        r.type = type;
        r.path = path != nullptr ? const_cast<char *>(path->c_str()) : nullptr;
        r.flags = flags;
        return r;
    }

    // Nothing here accepts on this socket: the kernel completes a connection to a listening port
    // by itself, which is enough for the updater to connect.
    int listener = -1;
    int parent_port = 0;
    std::string status, output;
};

// Looks for a substring, since a message may carry more than the text sought, such as a process
// id.
bool has(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(KdixdUpdater, ImportsIntoACopyAndAnswersEachSelectedRequest)
{
    make_db("indices.cur");
    std::string good = in_client("13.06.06.2"), bad = in_client("13.06.06.3"),
                later = in_client("13.06.06.4");
    ascii_file("13.06.06.2", kd_test::lines(kd_test::example_lines()));
    // An entry before any include path: a format error.
    ascii_file("13.06.06.3", kd_test::lines({"F2", "@VOL001", " a"}));
    // IXD_RQ_EX marks a request as selected. The third has no flags, so its file is never created
    // and must not be missed.
    write_status({request(IXD_EV_IMPORT, &good, IXD_RQ_EX), request(IXD_EV_IMPORT, &bad, IXD_RQ_EX),
                  request(IXD_EV_IMPORT, &later, 0)});
    // A fatal assertion in a helper returns from the helper only; without this check the test
    // would go on with a half-written status file.
    ASSERT_FALSE(HasFatalFailure());
    struct stat before {
    };
    ASSERT_EQ(stat(in_client("indices.cur").c_str(), &before), 0);
    EXPECT_EQ(run(), 0) << output;
    std::vector<Response> rs;
    std::vector<std::string> ms;
    EXPECT_EQ(read_back(&rs, &ms), 0);
    ASSERT_EQ(rs.size(), 2u) << "the unselected request is not run";
    EXPECT_EQ(rs[0].path, good);
    // Success adds IXD_RQ_OK to the request's flags; the failed import below keeps IXD_RQ_EX alone
    // and carries its error in the result.
    EXPECT_EQ(rs[0].flags, static_cast<uint32_t>(IXD_RQ_EX | IXD_RQ_OK));
    EXPECT_EQ(rs[0].result, 0);
    EXPECT_EQ(rs[1].path, bad);
    EXPECT_EQ(rs[1].flags, static_cast<uint32_t>(IXD_RQ_EX));
    EXPECT_EQ(static_cast<uint32_t>(rs[1].result), static_cast<uint32_t>(QIX_ERR_ASCII_NO_PATH))
        << "a format error fails only its request";
    EXPECT_TRUE(has(ms, "importing " + good)) << ::testing::PrintToString(ms);
    EXPECT_TRUE(has(ms, "updater initializing in pid")) << ::testing::PrintToString(ms);
    EXPECT_TRUE(exists("indices.upd"));
    struct stat after {
    };
    ASSERT_EQ(stat(in_client("indices.cur").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime) << "the current database is never written";
}

TEST_F(KdixdUpdater, SimulatedErrorEndsTheRunBeforeTheCopy)
{
    make_db("indices.cur");
    std::string good = in_client("13.06.06.2");
    ascii_file("13.06.06.2", kd_test::lines(kd_test::example_lines()));
    write_status({request(IXD_EV_IMPORT, &good, IXD_RQ_EX)});
    ASSERT_FALSE(HasFatalFailure());
    // The variable holds an error code in hex without a prefix; the test expects it back in the
    // result word as QIX_ERR_CORRUPT_HEADER.
    EXPECT_EQ(run({"CVSIMUPDATEERR=20009d03"}), 1) << output;
    std::vector<Response> rs;
    std::vector<std::string> ms;
    EXPECT_EQ(static_cast<uint32_t>(read_back(&rs, &ms)),
              static_cast<uint32_t>(QIX_ERR_CORRUPT_HEADER));
    EXPECT_TRUE(rs.empty());
    // The missing copy shows that the run ended before the database was copied.
    EXPECT_FALSE(exists("indices.upd"));
}

TEST_F(KdixdUpdater, UnknownEventEndsTheRun)
{
    make_db("indices.cur");
    // The unknown event comes first and a valid collapse second. A single response afterwards
    // shows that the run stopped there, unlike a format error, which lets the next request run.
    write_status({request(9, nullptr, IXD_RQ_EX), request(IXD_EV_COLLAPSE, nullptr, IXD_RQ_EX)});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run(), 1) << output;
    std::vector<Response> rs;
    std::vector<std::string> ms;
    EXPECT_EQ(static_cast<uint32_t>(read_back(&rs, &ms)),
              static_cast<uint32_t>(QIX_ERR_UNKNOWN_EVENT));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(rs[0].result), static_cast<uint32_t>(QIX_ERR_UNKNOWN_EVENT));
    EXPECT_TRUE(has(ms, "unknown event 0x9")) << ::testing::PrintToString(ms);
}

TEST_F(KdixdUpdater, CommandLineWithoutItsPartsEndsAtOnce)
{
    // The cases also fix the order of the checks. The first two lack a status file as well, yet
    // the port is what is reported; the fourth names a status file that was never created, yet the
    // missing client name is reported. Ports 0 and 70000 lie just outside and far outside 1 to
    // 65535.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"-u", "0", kd_test::kClient}, "bad parent port number"},
        {{"-u", "70000", kd_test::kClient}, "bad parent port number"},
        {{"-u", std::to_string(parent_port), kd_test::kClient}, "no update status file supplied"},
        {{"-u", std::to_string(parent_port), "-s", status}, "no client host name supplied"},
        {{"-u", std::to_string(parent_port), "-s", dir.path() + "/absent", kd_test::kClient},
         "can't open update status file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        kd_test::OutsideProgram p;
        ASSERT_TRUE(p.start(KDIXD_PROGRAM, c.args, inst.env));
        int st = -1;
        ASSERT_TRUE(p.wait_exit(&st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    }
}

// Status files cut short, with flipped bytes or with lying lengths: each is
// read whole, refused with 0x20009d04, or ends at a short record.
TEST(KdixdStatusFile, DamagedFilesAreRefusedNeverOverRead)
{
    kd_test::ScratchDir dir;
    std::string path = dir.path() + "/status";
    // The lengths of these paths fix the record offsets used further down: records start at 4, 54
    // and 105, the second being 51 bytes long instead of 50 because its path is one character
    // longer. Change a path and those offsets must follow. The empty string becomes a collapse
    // request with a null path.
    std::string paths[] = {"/a/13.06.06.1", "/a/13.06.06.22", ""};
    std::vector<unsigned char> good;
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        int err = 0;
        ASSERT_TRUE(ixd__write_status_result(fd, 0, &err));
        ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
        for (std::string &p : paths) {
            ixd_update_request r{};
            r.type = p.empty() ? IXD_EV_COLLAPSE : IXD_EV_IMPORT;
            r.path = p.empty() ? nullptr : p.data();
            ASSERT_TRUE(ixd__write_status_record(fd, &r, &err));
        }
        off_t end = lseek(fd, 0, SEEK_END);
        good.resize(static_cast<size_t>(end));
        ASSERT_EQ(pread(fd, good.data(), good.size(), 0), end);
        close(fd);
    }
    std::mt19937 rng(106);
    for (int round = 0; round < 2000; ++round) {
        std::vector<unsigned char> bytes = good;
        switch (round % 3) {
        case 0:
            // The new size runs from 0 to one less than the full size, so at least one byte is cut
            // and the file may end up empty.
            bytes.resize(rng() % bytes.size());
            break;
        case 1:
            // One to four bytes are changed. The XOR value is 1 to 255, never 0, so each flip
            // alters its byte.
            for (int flips = 1 + rng() % 4; flips > 0; --flips)
                bytes[rng() % bytes.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
            break;
        default: {
            // A length word of some record says anything at all.
            size_t at = std::vector<size_t>{4, 4 + 50, 4 + 50 + 51}[rng() % 3];
            // About a third of the rounds use the largest 32-bit value, which would overflow
            // careless length sums; the rest use 0 to 199, which may be too short, right or too
            // long for the record.
            uint32_t v = rng() % 3 == 0 ? 0xffffffffu : rng() % 200;
            std::memcpy(bytes.data() + at, &v, 4);
        }
        }
        int fd = open(path.c_str(), O_RDWR | O_TRUNC);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // A file shorter than the result word is read from its start, so the reader meets the one
        // to three leftover bytes instead of starting beyond the end.
        lseek(fd, bytes.size() < 4 ? 0 : 4, SEEK_SET);
        ixd_update_request *list = nullptr;
        int err = 0;
        // Success is allowed for damaged files too: a cut may fall between records, or a flip may
        // hit a field that the reader does not check.
        if (ixd__read_status_records(fd, &list, &err)) {
            for (ixd_update_request *r = list; r != nullptr; r = r->next)
                if (r->path != nullptr) {
                    // A path as long as the whole file could only come from bytes outside it.
                    EXPECT_LT(std::strlen(r->path), bytes.size());
                }
        } else {
            EXPECT_EQ(static_cast<uint32_t>(err), static_cast<uint32_t>(QIX_ERR_PREMATURE_EOF));
            // A refused file hands out no partial list, so the free below then gets null.
            EXPECT_EQ(list, nullptr);
        }
        ixd__free_request_list(list);
        close(fd);
    }
}

} // namespace

namespace
{

// Index file names: which are taken and how they sort; random names are
// refused or keyed within bounds.
TEST(KdixdIndexFileNames, KeysSortByCenturyDateAndSequence)
{
    // Two-digit years get their century (13 gives 2013, 99 gives 1999), and the sequence is padded
    // to eight digits so that plain string order puts 2 before 10. Nine digits would not fit, and
    // 02 would share its key with 2, so both are refused. Names with $raw are taken only when raw
    // is set.
    struct Case {
        const char *name;
        int raw;
        const char *key; // null: not an index file
    } cases[] = {
        {"13.06.06.2", 0, "2013.06.06.00000002"},
        {"13.06.06.10", 0, "2013.06.06.00000010"},
        {"99.12.31.1", 0, "1999.12.31.00000001"},
        {"13.06.06.0", 0, "2013.06.06.00000000"},
        {"13.06.06.02", 0, nullptr},
        {"13.06.06.x", 0, nullptr},
        {"13.06.06.", 0, nullptr},
        {"13.06.06.123456789", 0, nullptr},
        {"1a.06.06.1", 0, nullptr},
        {"13-06.06.1", 0, nullptr},
        {"13.06.06.$raw.4", 1, "2013.06.06.$raw.00000004"},
        {"13.06.06.$raw.04", 1, nullptr},
        {"13.06.06.$vdw.4", 1, nullptr},
        {"13.06.06.$raw.4", 0, nullptr},
    };
    for (const Case &c : cases) {
        char key[64] = "";
        int got = ixd__index_file_key(c.name, c.raw, key, sizeof key);
        EXPECT_EQ(got != 0, c.key != nullptr) << c.name;
        if (c.key != nullptr) {
            EXPECT_STREQ(key, c.key) << c.name;
        }
    }
    std::mt19937 rng(106);
    const char alphabet[] = "0123456789.$rawvdx";
    for (int round = 0; round < 20000; ++round) {
        std::string name(rng() % 24, ' ');
        // The minus one leaves out the terminating null of the alphabet, which would otherwise cut
        // names short.
        for (char &ch : name) ch = alphabet[rng() % (sizeof alphabet - 1)];
        char key[32];
        if (ixd__index_file_key(name.c_str(), static_cast<int>(rng() % 2), key, sizeof key)) {
            // The longest key form in the table, the $raw one, takes 24 characters and a null, so
            // it fits in these 32 bytes.
            EXPECT_LT(std::strlen(key), sizeof key);
        }
    }
}

} // namespace
