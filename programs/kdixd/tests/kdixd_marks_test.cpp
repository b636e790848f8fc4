// Deleted backup image marks: a backup image record goes out marked by the
// client's deletion records or by the pairs kept in ".amxdeletions", and
// the updater's apply qda writes the marks into the database, keeps them in
// ".amxdeletions" until its copy is current and flags the deletion records
// done.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <random>

#include "core/catalog/deleted_archives.h"
#include "core/util/utilities.h"
#include "programs/kdixd/index_daemon.h"
#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::FrameDaemon;

// The test's own name callback: the client's directory is named by its
// uuid, as the daemon names it.
int client_name(const uu_uuid *, char *name, int *err)
{
    *err = 0;
    std::strcpy(name, kd_test::kClient);
    return 1;
}

class KdixdMarks : public kd_test::KdixdTest
{
  public:
    void SetUp() override
    {
        KdixdTest::SetUp();
        if (HasFatalFailure()) return;
        qda__init();
        cvcf__set_u2n_cb(client_name, nullptr);
        // The deletion files are the administrative server's: this process
        // takes the installation's identity.
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(uu__from_string(&client, kd_test::kClient, &err));
    }
    void TearDown() override
    {
        int err = 0;
        cvu__register_host_id(nullptr, &err);
        qda__term();
        KdixdTest::TearDown();
    }
    // The identity of the example's backup image, read from a database.
    qix__arch_rec *image_of(const std::string &leaf)
    {
        qix__fh *fh = nullptr;
        qix__arch_rec *a = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__open(in_client(leaf).c_str(), QIX_O_READ, 0, &fh, &err)) << std::hex << err;
        if (fh == nullptr) return nullptr;
        EXPECT_TRUE(qix__read_arch(fh, 0, &a, &err)) << std::hex << err;
        qix__close(fh, &err);
        return a;
    }
    // A deletion record of the example's image in the client's deletion
    // files.
    void record_deletion()
    {
        qix__arch_rec *a = image_of("indices.cur");
        ASSERT_NE(a, nullptr);
        qda_record *r = nullptr;
        int created = 0, err = 0;
        ASSERT_TRUE(qda__add_deletion(a->volume_id, a->volume_tag, static_cast<int32_t>(a->vol_ctime),
                                      a->file_no, a->section, static_cast<int32_t>(a->ctime),
                                      &client, 0, &r, &created, &err))
            << std::hex << err;
        qix__free_arch(a);
        ASSERT_TRUE(qda__append(&err)) << std::hex << err;
        ASSERT_EQ(deletion_lines(), 1);
    }
    int deletion_lines()
    {
        std::string all;
        for (int n = 0; n <= QDA_MAX_FILE; ++n)
            all += kd_test::read_file(in_client(".deletions." + std::to_string(n)));
        return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
    }
    // The mark the daemon sends the image with.
    int sent_mark()
    {
        qix__r_handle *h = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &h, &err)) << std::hex << err;
        if (h == nullptr) return -1;
        EXPECT_TRUE(qix__r_open(h, &err)) << std::hex << err << log();
        cvu_num_list *amxs = nullptr;
        cvu__add_to_num_list(&amxs, 0, &err);
        qix__arch_rec *list = nullptr;
        EXPECT_TRUE(qix__r_read_arch_list(h, amxs, 0, &list, &err)) << std::hex << err;
        int mark = list != nullptr && list->error == 0 ? list->removed : -1;
        qix__free_arch_list(list);
        cvu__free_num_list(&amxs);
        qix__r_disconnect(h, &err);
        return mark;
    }

    uu_uuid client{};
};

TEST_F(KdixdMarks, ARecordGoesOutWithItsMark)
{
    struct Case {
        const char *name;
        bool deletion;
        const char *amx_deletions; // null: no file
        int mark;
    } cases[] = {
        {"nothing deleted", false, nullptr, 0},
        {"in the deletion records", true, nullptr, 2},
        {"a pair of reason 3 before its update is current", false, "3 0\n", 3},
        {"a line of one number is skipped", true, "5\n", 2},
        {"a pair of another map slot", false, "3 7\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -f '" + client_dir + "'/.deletions.* '" + client_dir + "'/.amxdeletions")
                        .c_str());
        make_db("indices.cur");
        if (c.deletion) record_deletion();
        if (c.amx_deletions != nullptr)
            kd_test::write_file(in_client(".amxdeletions"), c.amx_deletions);
        ASSERT_FALSE(HasFatalFailure());
        start();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(sent_mark(), c.mark) << log();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0);
        std::remove(in_client("indices.cur").c_str());
    }
}

TEST_F(KdixdMarks, ApplyQdaWritesTheMarksAndFlagsTheRecordsDone)
{
    struct Case {
        const char *name;
        bool filled;
        const char *log_line;
    } cases[] = {
        {"a deleted image", true, "amx deletions: 0(2)"},
        {"an empty archive map", false, "1 removed from client, 0 removed from unclaimed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_db("indices.cur", true);
        record_deletion();
        if (!c.filled) make_db("indices.cur", false);
        ASSERT_FALSE(HasFatalFailure());
        start(FrameDaemon::kTerminal, {"-d", "-d"});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(daemon.type("clup 8"));
        ASSERT_TRUE(log_shows("checked out (no general errors)")) << log();
        EXPECT_TRUE(log_shows(c.log_line)) << log();
        ASSERT_TRUE(daemon.type("url"));
        EXPECT_TRUE(daemon.shows("List is empty.")) << daemon.seen();
        ASSERT_TRUE(daemon.type("Q"));
        EXPECT_EQ(daemon.wait_exit(), 0);
        // The records are done, and the marks in the current database.
        EXPECT_EQ(deletion_lines(), 0);
        EXPECT_EQ(kd_test::read_file(in_client(".amxdeletions")), "");
        if (c.filled) {
            qix__arch_rec *a = image_of("indices.cur");
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->removed, 1);
            qix__free_arch(a);
        }
        std::remove(in_client("indices.cur").c_str());
        std::remove(in_client(".amxdeletions").c_str());
        std::remove((inst.temp + "/kdixd.log").c_str());
    }
}

// A deletion file another process holds locked is waited for 15 seconds;
// then the apply qda fails the run, which stops updates.
TEST_F(KdixdMarks, ADeletionFileLockedPastTheWaitFailsTheRun)
{
    make_db("indices.cur");
    record_deletion();
    ASSERT_FALSE(HasFatalFailure());
    qda_file *held = nullptr;
    int err = 0;
    ASSERT_TRUE(qda__open(&client, 0, QDA_OPEN_UPDATE, &held, &err)) << std::hex << err;
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("clup 8"));
    ASSERT_TRUE(log_shows("catalog update process terminated with error", 40000)) << log();
    EXPECT_TRUE(log_shows("can't read deleted backup section data for")) << log();
    EXPECT_TRUE(appears("NOUPDATE"));
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
    qda__free_file(held, &err);
    EXPECT_EQ(deletion_lines(), 1) << "nothing was flagged done";
}

// ".amxdeletions" as the daemon reads it: a line is a pair "reason amx"
// with a reason of the three marks, or it is skipped; damaged files (fixed
// seed) never end the reading or reach past a line.
TEST_F(KdixdMarks, DamagedAmxDeletionsLinesAreSkipped)
{
    ixd__set_dirs((inst.admin + "/history/host").c_str(), client_dir.c_str());
    // The mark of map slot 7 after reading text.
    auto mark_after = [&](const std::string &text) {
        kd_test::write_file(in_client(".amxdeletions"), text);
        int err = 0;
        EXPECT_TRUE(ixd__read_amx_deletions(&err)) << std::hex << err;
        unsigned char data[20] = {};
        ixd__mark_deleted(7, data, sizeof data);
        return static_cast<int>(data[IXD_MARK_BYTE]);
    };
    const struct {
        const char *text;
        int mark;
    } cases[] = {
        {"3 7\n", 3},         {"5\n3 7\n", 3},        {"2 7", 2},
        {"3 7 9\n", 0},       {"4 7\n", 0},            {"0 7\n", 0},
        {"1 -7\n", 0},        {"99999999999 7\n", 0}, {"1 99999999999\n", 0},
        {"x3 7\n1 7\n", 1},  {"3,7\n", 0},            {"  2\t7  \r\n", 2},
    };
    for (const auto &c : cases) EXPECT_EQ(mark_after(c.text), c.mark) << c.text;
    std::string with_nul("3 7\0\n2 7\n", 9);
    EXPECT_EQ(mark_after(with_nul), 2) << "a NUL spoils its own line only";
    EXPECT_EQ(mark_after(std::string(100000, '1') + "\n1 7\n"), 1);

    std::mt19937 rng(113);
    const char alphabet[] = "0123456789 -\t\n\r\0x7";
    for (int round = 0; round < 300; ++round) {
        std::string text = "3 7\n";
        for (int n = static_cast<int>(rng() % 400); n > 0; --n)
            text.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 256)
                                          : alphabet[rng() % (sizeof alphabet - 1)]);
        ASSERT_EQ(mark_after(text), 3) << round;
    }
}

} // namespace
