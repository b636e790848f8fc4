/*
 * Exercises the records of deleted archives, which are gathered in a list in memory, appended to
 * numbered .deletions files and read back to be marked done, rewritten or moved to another file. A
 * client's records go to the file in its own directory under history/host if that directory
 * exists, and otherwise to the unclaimed file beside the client directories. An open file is
 * locked, so several tests hold files from a helper process or a second thread and watch how the
 * writer gets round them or gives up. Expected lines are built from the records before an append,
 * because a successful append empties the list.
 */
#include "core/catalog/deleted_archives.h"
#include "core/testsupport/catalog_installation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "core/testsupport/uuid_text.h"

namespace
{

using kd_test::uuid_of;

// Tests create a directory for this client when they want its records kept apart. The other client
// is left without one, so its records count as unclaimed.
const char kClientText[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
const char kOtherText[] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

// Holds deletion files of a client open, and so locked, until it ends.
KD_TEST_HELPER(hold_deletion)
{
    // The installation comes with the environment (KDREGISTRY).
    kd_test::enter_admin_thread();
    qda__init();
    uu_uuid client = uuid_of(argv[0]);
    qda_file *f;
    int err;
    if (!qda__open(&client, std::atoi(argv[1]), QDA_OPEN_UPDATE | QDA_OPEN_CREATE, &f, &err))
        return 1;
    // Readiness is reported after the open has succeeded, so a parent that has waited for it can
    // rely on the lock. The file then stays open through the pause.
    kd_test::helper_ready();
    pause();
    return 0;
}

// Holds deletion files first to last of a client from another thread of
// this process until release is called.
class ThreadHolder
{
  public:
    // Returns once the worker has tried to open its files, so ok() is final and the locks are in
    // place when the caller goes on. The opening is done on the worker because open files are
    // tracked for each thread: held by the test's own thread they would make qda__append fail with
    // a different error.
    ThreadHolder(const uu_uuid &client, int first, int last)
    {
        std::promise<bool> opened;
        std::future<bool> ready = opened.get_future();
        // The promise is moved into the lambda, which must be mutable because set_value changes
        // it.
        worker_ = std::thread([this, client, first, last, p = std::move(opened)]() mutable {
            kd_test::enter_admin_thread();
            qda__init();
            bool ok = true;
            for (int n = first; n <= last && ok; ++n) {
                // The pointer is not kept, as nothing here closes a file before the qda__term that
                // follows the release.
                qda_file *f;
                int err;
                ok = qda__open(&client, n, QDA_OPEN_UPDATE | QDA_OPEN_CREATE, &f, &err);
            }
            // Failure is reported as well, otherwise the constructor would wait without end. The
            // worker then waits for release even if it opened just some of the files.
            p.set_value(ok);
            release_.get_future().wait();
            qda__term();
            kd_test::leave_admin_thread();
        });
        ok_ = ready.get();
    }
    ~ThreadHolder() { release(); }
    bool ok() const { return ok_; }
    void release()
    {
        // A test may call release itself and the destructor calls it again. Without this check the
        // second set_value would throw. The join is needed because destroying a joinable thread
        // ends the program.
        if (!worker_.joinable()) return;
        release_.set_value();
        worker_.join();
    }

  private:
    std::promise<void> release_;
    std::thread worker_;
    bool ok_ = false;
};

class DeletedArchives : public ::testing::Test
{
  protected:
    // Client directories are left to the tests, since their presence decides where append writes.
    void SetUp() override
    {
        admin = kd_test::make_catalog_installation(root.path());
        kd_test::enter_admin_thread();
        ASSERT_EQ(qda__init(), QDA_VERSION);
        ASSERT_EQ(mkdir((admin + "/history").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((admin + "/history/host").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        qda__term();
        kd_test::leave_admin_thread();
    }

    std::string client_dir(const char *uuid) { return admin + "/history/host/" + uuid; }
    // A failed assertion here leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    void make_client_dir(const char *uuid) { ASSERT_EQ(mkdir(client_dir(uuid).c_str(), 0700), 0); }

    // The times, the section and the flag are fixed, so two calls that agree in id, tag, file
    // number and client describe the same deletion. The returned record belongs to the list and
    // must not be used after a successful append.
    static qda_record *add(const char *id, const char *tag, int file, const uu_uuid *client,
                           int *created = nullptr)
    {
        qda_record *r = nullptr;
        int made = 0, err = 0;
        EXPECT_TRUE(qda__add_deletion(id, tag, 1000, file, 1, 2000, client, 0, &r, &made, &err));
        if (created) *created = made;
        return r;
    }

    // The id and tag are given as they should appear in the file, so the caller adds the quotes
    // for a tag that is empty or contains a space. The recorded time is taken from the record
    // because it is not among the values passed to add.
    static std::string line_of(const qda_record *r, const char *id, const char *tag,
                               const char *uuid)
    {
        char line[300];
        std::snprintf(line, sizeof line, "%11d %-22s %-22s %11d %5d %2d %11d %d %s\n",
                      r->recorded_time, id, tag, r->vs_create_time, r->file_number, r->section,
                      r->image_create_time, r->flag, uuid);
        return line;
    }

    static int records()
    {
        int n = 0;
        for (qda_record *r = qda__get_arch_thread(); r != nullptr; r = r->next)
            ++n;
        return n;
    }

    // The locks lslocks shows for one process on the file (matched by inode,
    // so that no path lookup of other processes' files is needed).
    // The holder's own descriptors show its locks: /proc/locks, read while
    // other processes lock and unlock, can list an entry twice or not at all.
    static std::vector<std::string> locks_on(const std::string &path, pid_t holder)
    {
        // Any failure to look returns an empty list, which the caller's check for exactly one lock
        // turns into a test failure.
        std::vector<std::string> lines;
        struct stat want;
        if (stat(path.c_str(), &want) != 0) return lines;
        std::string proc = "/proc/" + std::to_string(holder);
        DIR *d = opendir((proc + "/fd").c_str());
        if (d == nullptr) return lines;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            // stat follows the descriptor's link to the open file. Device and inode are both
            // compared, since an inode number is unique within one file system.
            if (stat((proc + "/fd/" + e->d_name).c_str(), &st) != 0 || st.st_dev != want.st_dev ||
                st.st_ino != want.st_ino)
                continue;
            // The kernel adds a line starting with "lock:" to a descriptor's fdinfo for each lock
            // held through it.
            std::istringstream info(kd_test::read_file(proc + "/fdinfo/" + e->d_name));
            for (std::string line; std::getline(info, line);)
                if (line.rfind("lock:", 0) == 0) lines.push_back(line);
        }
        closedir(d);
        return lines;
    }

    kd_test::ScratchDir root;
    std::string admin;
};

TEST_F(DeletedArchives, TheSameDeletionIsKeptOnce)
{
    int created = 0;
    qda_record *first = add("VOL1", nullptr, 3, nullptr, &created);
    EXPECT_EQ(created, 1);
    // A missing text is an empty one and a missing uuid the nil one.
    EXPECT_EQ(add("VOL1", "", 3, &uu__nil, &created), first);
    EXPECT_EQ(created, 0);
    // A different file number alone is enough to make it another deletion.
    add("VOL1", "", 4, nullptr, &created);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(records(), 2);
}

TEST_F(DeletedArchives, AppendWritesEachClientsLinesToItsFile)
{
    uu_uuid with_dir = uuid_of(kClientText), without_dir = uuid_of(kOtherText);
    make_client_dir(kClientText);
    qda_record *a = add("VOL1", "tag one", 3, &with_dir);
    qda_record *b = add("VOL2", "", 4, &without_dir);
    qda_record *nil = add("VOL3", "T3", 5, nullptr);
    std::string want_a = line_of(a, "VOL1", "\"tag one\"", kClientText);
    // Both records share the unclaimed file, in the order they were added: one has a client
    // without a directory, the other no client at all.
    std::string want_unclaimed = line_of(b, "VOL2", "\"\"", kOtherText) +
                                 line_of(nil, "VOL3", "T3", "00000000-0000-0000-0000-000000000000");
    int err = 0;
    ASSERT_TRUE(qda__append(&err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(client_dir(kClientText) + "/.deletions.0"), want_a);
    EXPECT_EQ(kd_test::read_file((admin + "/history/host/.deletions.0")), want_unclaimed);
    // Append must not create the missing directory, because its existence is what marks a client
    // as having a place of its own.
    EXPECT_FALSE(kd_test::exists(client_dir(kOtherText)));
    EXPECT_EQ(records(), 0);
}

TEST_F(DeletedArchives, AHeldFileSendsTheWriterToTheNextNumber)
{
    uu_uuid client = uuid_of(kClientText);
    make_client_dir(kClientText);
    std::string file0 = client_dir(kClientText) + "/.deletions.0";
    std::string file1 = client_dir(kClientText) + "/.deletions.1";
    // An flock lock belongs to the open file and not to the process, so a second open in the same
    // process must conflict just as one in another process does. Both kinds of holder are tried.
    for (bool other_process : {true, false}) {
        SCOPED_TRACE(other_process ? "held by another process" : "held by another open here");
        kd_test::HelperProcess helper;
        std::unique_ptr<ThreadHolder> thread;
        pid_t holder;
        if (other_process) {
            ASSERT_TRUE(helper.start("hold_deletion", {kClientText, "0"}));
            ASSERT_TRUE(helper.wait_ready());
            holder = helper.pid();
        } else {
            thread = std::make_unique<ThreadHolder>(client, 0, 0);
            ASSERT_TRUE(thread->ok());
            holder = getpid();
        }
        // The lock is verified first, so that the skipped number can be put down to it.
        std::vector<std::string> locks = locks_on(file0, holder);
        ASSERT_EQ(locks.size(), 1u) << ::testing::PrintToString(locks);
        EXPECT_NE(locks[0].find(std::to_string(holder)), std::string::npos) << locks[0];
        EXPECT_NE(locks[0].find("FLOCK"), std::string::npos) << locks[0];
        EXPECT_NE(locks[0].find("WRITE"), std::string::npos) << locks[0];

        qda_record *r = add("VOL1", "T", 3, &client);
        std::string want = line_of(r, "VOL1", "T", kClientText);
        int err = 0;
        ASSERT_TRUE(qda__append(&err)) << std::hex << err;
        // The holder created file 0, so it exists but stays empty, and the whole line lands in
        // file 1.
        EXPECT_EQ(kd_test::read_file(file0), "");
        EXPECT_EQ(kd_test::read_file(file1), want);
        // Removing both files gives the second round new ones, to which no lock of the first round
        // applies.
        ASSERT_EQ(unlink(file0.c_str()), 0);
        ASSERT_EQ(unlink(file1.c_str()), 0);
    }
}

TEST_F(DeletedArchives, AppendRefusesWhatItCannotWrite)
{
    uu_uuid client = uuid_of(kClientText);
    make_client_dir(kClientText);
    add("VOL1", "T", 3, &client);
    int err = 0;
    {
        // With each number from 0 to QDA_MAX_FILE held, there is no next one to try. The record
        // must stay in the list for a later attempt. The end of the block releases the files, so
        // that the open of number 5 below can succeed.
        ThreadHolder all(client, 0, QDA_MAX_FILE);
        ASSERT_TRUE(all.ok());
        EXPECT_FALSE(qda__append(&err));
        EXPECT_EQ(err, QDA_ERR_FILE_IN_USE);
        EXPECT_EQ(records(), 1);
    }
    // An open file of this thread: nothing is written.
    qda_file *f;
    ASSERT_TRUE(qda__open(&client, 5, QDA_OPEN_UPDATE | QDA_OPEN_CREATE, &f, &err));
    // The other numbers are free now, yet one file open in the calling thread is enough to refuse
    // the append, with an error of its own.
    EXPECT_FALSE(qda__append(&err));
    EXPECT_EQ(err, QDA_ERR_FILES_OPEN_ON_APPEND);
    for (int n = 0; n <= QDA_MAX_FILE; ++n)
        EXPECT_EQ(kd_test::read_file(client_dir(kClientText) + "/.deletions." + std::to_string(n)),
                  "");
    EXPECT_EQ(records(), 1);
}

TEST_F(DeletedArchives, ReadingTakesLegacyLinesCutsLongFieldsAndSplitsLongLines)
{
    uu_uuid client = uuid_of(kClientText);
    make_client_dir(kClientText);
    std::string uuid = kClientText;
    std::string valid = "  77 VOLT TAGT 10 2 3 30 1 " + uuid;
    // Four lines yield three records. The older form has no tag, so it has eight fields instead of
    // nine. The 200 x characters put the cut between them and the 77, which leaves a malformed
    // first piece and a complete second one. The bad uuid in the third line becomes the nil one
    // without costing the record, while "abc def" is dropped.
    std::string content = "1234 VOLL 5000 3 1 90000 0 " + uuid + "\n" // the older form
                          + std::string(200, 'x') + valid + "\n"      // read as two lines
                          + "55 " + std::string(40, 'V') + " \"a tag\" 1 1 1 1 0 not-a-uuid\n" +
                          "abc def\n";
    kd_test::write_file(client_dir(kClientText) + "/.deletions.3", content);
    // This line would be accepted in a deletions file, so a fourth record would show that files
    // were chosen without regard to their names.
    kd_test::write_file(client_dir(kClientText) + "/unrelated", "1 A B 1 1 1 1 0 x\n");
    int err = 0;
    ASSERT_TRUE(qda__read(&client, 0, &err)) << std::hex << err;
    ASSERT_EQ(records(), 3);
    // Relies on the list keeping the order of the lines in the file. The count asserted before
    // makes the two next pointers usable.
    qda_record *legacy = qda__get_arch_thread(), *tail = legacy->next, *cut = tail->next;
    EXPECT_EQ(legacy->recorded_time, 1234);
    EXPECT_STREQ(legacy->volume_id, "VOLL");
    EXPECT_STREQ(legacy->volume_tag, "");
    EXPECT_EQ(legacy->vs_create_time, 5000);
    EXPECT_EQ(legacy->file_number, 3);
    EXPECT_EQ(legacy->section, 1);
    EXPECT_EQ(legacy->image_create_time, 90000);
    EXPECT_EQ(uu__compare(&legacy->client, &client), 0);
    EXPECT_EQ(tail->recorded_time, 77);
    EXPECT_STREQ(tail->volume_tag, "TAGT");
    EXPECT_EQ(tail->flag, 1);
    EXPECT_EQ(std::string(cut->volume_id), std::string(QDA_TEXT_MAX, 'V'));
    EXPECT_STREQ(cut->volume_tag, "a tag");
    EXPECT_EQ(uu__compare(&cut->client, &uu__nil), 0);
    for (qda_record *r = legacy; r != nullptr; r = r->next) {
        EXPECT_EQ(r->read_from_file, 1);
        ASSERT_NE(r->file, nullptr);
        EXPECT_EQ(r->file->fd, -1); // read only: read and closed
    }
}

TEST_F(DeletedArchives, FileNumbersAndSectionsBeyondSixteenBitsAreMalformed)
{
    uu_uuid client = uuid_of(kClientText);
    make_client_dir(kClientText);
    const std::string uuid = kClientText;
    // Cut to sixteen bits, the refused values would pass as ordinary ones: 70000 would become
    // 4464, 65537 would become 1 and -32769 would become 32767. The limits -32768 and 32767
    // themselves are kept, and so is a negative file number.
    const struct {
        const char *file_number, *section;
        bool kept;
    } cases[] = {{"70000", "1", false},
                 {"2", "65537", false},
                 {"-32769", "1", false},
                 {"32767", "-32768", true},
                 {"-1", "32767", true}};
    std::string content;
    for (const auto &c : cases)
        content +=
            std::string("5 VOL TAG 10 ") + c.file_number + " " + c.section + " 30 0 " + uuid + "\n";
    kd_test::write_file(client_dir(kClientText) + "/.deletions.1", content);
    int err = 0;
    ASSERT_TRUE(qda__read(&client, 0, &err)) << std::hex << err;
    std::vector<std::pair<int, int>> kept;
    for (qda_record *r = qda__get_arch_thread(); r != nullptr; r = r->next)
        kept.emplace_back(r->file_number, r->section);
    // Sorting makes the comparison independent of the order of the list.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::pair<int, int>>{{-1, 32767}, {32767, -32768}}));
}

TEST_F(DeletedArchives, DoneRecordsAreRemovedByUpdate)
{
    uu_uuid client = uuid_of(kClientText);
    make_client_dir(kClientText);
    std::string file = client_dir(kClientText) + "/.deletions.0";
    add("VOL1", "T", 1, &client);
    qda_record *kept = add("VOL2", "T", 2, &client);
    std::string kept_line = line_of(kept, "VOL2", "T", kClientText);
    int err = 0;
    ASSERT_TRUE(qda__append(&err));

    // One done: the file keeps the other.
    ASSERT_TRUE(qda__read(&client, QDA_READ_UPDATE, &err));
    ASSERT_EQ(records(), 2);
    // The first record is VOL1, as the file is read in the order it was written. Setting done
    // changes nothing on disk until qda__update rewrites the file.
    qda__get_arch_thread()->done = 1;
    ASSERT_TRUE(qda__update(&err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(file), kept_line);

    // All done: the file is emptied, and the next read-write read deletes it.
    ASSERT_TRUE(qda__read(&client, QDA_READ_UPDATE, &err));
    ASSERT_EQ(records(), 1);
    qda__get_arch_thread()->done = 1;
    ASSERT_TRUE(qda__update(&err));
    ASSERT_TRUE(kd_test::exists(file));
    EXPECT_EQ(kd_test::read_file(file), "");
    ASSERT_TRUE(qda__read(&client, QDA_READ_UPDATE, &err));
    EXPECT_EQ(records(), 0);
    EXPECT_FALSE(kd_test::exists(file));
}

TEST_F(DeletedArchives, RedistributionMovesRecordsToClientsThatHaveADirectory)
{
    uu_uuid client = uuid_of(kClientText);
    qda_record *r = add("VOL1", "T", 1, &client);
    std::string moved = line_of(r, "VOL1", "T", kClientText);
    qda_record *nil = add("VOL9", "T", 9, nullptr);
    std::string stays = line_of(nil, "VOL9", "T", "00000000-0000-0000-0000-000000000000");
    int err = 0;
    ASSERT_TRUE(qda__append(&err));
    std::string unclaimed = (admin + "/history/host/.deletions.0");
    EXPECT_EQ(kd_test::read_file(unclaimed), moved + stays);

    // The directory is made after the append on purpose: had it existed earlier, the record would
    // have gone straight to the client's file and there would be nothing to move.
    make_client_dir(kClientText);
    // A null client selects the unclaimed file. It is read for update because redistribution has
    // to take the moved line out of it, while the record with the nil uuid has no client to go to
    // and stays.
    ASSERT_TRUE(qda__read(nullptr, QDA_READ_UPDATE, &err)) << std::hex << err;
    ASSERT_TRUE(qda__redistribute(&err)) << std::hex << err;
    qda__free();
    EXPECT_EQ(kd_test::read_file(client_dir(kClientText) + "/.deletions.0"), moved);
    EXPECT_EQ(kd_test::read_file(unclaimed), stays);
}

TEST_F(DeletedArchives, FreeingRefusesWhatIsNotInTheLists)
{
    // Neither object was ever put in a list, and both live on the stack, so the calls must look
    // them up and refuse instead of releasing their memory.
    qda_record stray{};
    qda_file none{};
    int err = 0;
    EXPECT_FALSE(qda__free_arch(&stray, &err));
    EXPECT_EQ(err, QDA_ERR_NO_SUCH_RECORD);
    EXPECT_FALSE(qda__free_file(&none, &err));
    EXPECT_EQ(err, QDA_ERR_NO_SUCH_FILE);
    qda_record *r = add("VOL1", "T", 1, nullptr);
    EXPECT_TRUE(qda__free_arch(r, &err));
    EXPECT_EQ(records(), 0);
}

} // namespace
