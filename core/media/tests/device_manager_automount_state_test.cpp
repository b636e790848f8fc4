// The automount state file: lines read back into one state, written in
// their fixed order, the fresh start a session makes, and damaged files
// read without harm.
#include "core/media/tests/device_manager_fixture.h"

#include <filesystem>
#include <random>

namespace
{

// Tests put text in the file with write_admin, turn it into a state with read() and hand that
// state to write(), which returns the text then on disk. A state that isn't passed to write() has
// to be released with qdv__free_automh_state.
class AutomountState : public kd_test::DeviceManager
{
  protected:
    // Must name the same drive as uuid(): the tests reach the file by this path, the functions
    // under test by the uuid.
    std::string file() const { return admin + "/state/device/vdrive1/automount"; }
    const uu_uuid *uuid() const { return &drive->header.uuid; }

    // Without code a failed read fails the test; with it the caller judges the error. The file
    // stays in place, as keep is 1.
    qdv_amh_state read(int *code = nullptr)
    {
        qdv_amh_state s;
        int err = 0;
        bool ok = qdv__read_automh_state(0, 1, uuid(), &s, &err);
        if (code != nullptr)
            *code = err;
        else
            EXPECT_TRUE(ok) << std::hex << err;
        EXPECT_EQ(ok, err == 0);
        return s;
    }
    // Writes s (freeing it) and returns the file's text.
    std::string write(qdv_amh_state &s)
    {
        int err = 0;
        EXPECT_TRUE(qdv__write_automh_state(uuid(), &s, &err)) << std::hex << err;
        // A successful write leaves nothing in s to free, so callers just drop it or read into it
        // again.
        EXPECT_EQ(s.items, nullptr);
        EXPECT_EQ(s.file, nullptr);
        return read_admin(file());
    }
};

TEST_F(AutomountState, LinesReadIntoOneStateAndAreWrittenInTheirOrder)
{
    struct Case {
        std::string file, written;
    };
    // Repeated items add up: two "oid 12 1" lines give a count of 2. The pass line is written even
    // at 0, and oid items come out before se items although the file had them the other way round.
    // "se 1 2 3" keeps its first two numbers, while "oid 5", lacking a count, is dropped.
    const Case cases[] = {
        {"oid 12 1\noid 12 1\n", "pass 0\noid 12 2\n"},
        {"rls_eltype mte\n", "pass 0\n"},
        {"", "pass 0\n"},
        {"se 4 1\noid 9 2\nrls_elnum 3\nrls_eltype se\nmediainfo_loops 2\nmediainfo_pass 1\n"
         "last_se_checked 12\npass 2\n",
         "pass 2\nlast_se_checked 12\nmediainfo_pass 1\nmediainfo_loops 2\nrls_eltype se\n"
         "rls_elnum 3\noid 9 2\nse 4 1\n"},
        // The job the marks belong to, named once; one name too long for
        // the record, or none, leaves it unknown.
        {"se 4 1\njob admin/47.1\npass 2\n", "pass 2\njob admin/47.1\nse 4 1\n"},
        {"job\njob " + std::string(QDV_AMH_JOB_SIZE, 'j') + "\n", "pass 0\n"},
        // Lines that do not read are passed over; a later value wins.
        {"# note\nbogus 1 2\npass x\noid 5\nse 1 2 3\npass 3\npass 4\n\n", "pass 4\nse 1 2\n"},
    };
    for (const Case &c : cases) {
        write_admin(file(), c.file);
        qdv_amh_state s = read();
        EXPECT_EQ(write(s), c.written) << c.file;
    }
    // The written text can't show how a state is held, so this looks at the fields: one item, not
    // two, and an unknown element type stored as none.
    write_admin(file(), "oid 12 1\noid 12 1\nrls_eltype mte\n");
    qdv_amh_state s = read();
    ASSERT_EQ(s.item_count, 1);
    EXPECT_EQ(s.items[0].count, 2);
    EXPECT_EQ(s.rls_eltype, QDV_AMH_ELTYPE_NONE);
    qdv__free_automh_state(&s);
    // Freeing an already freed state must do no harm.
    qdv__free_automh_state(&s);
}

TEST_F(AutomountState, MissingFileReadsEmptyAndIsCreatedByTheFirstWrite)
{
    EXPECT_EQ(read_admin(file()), "<missing>");
    qdv_amh_state s = read();
    EXPECT_EQ(s.pass, 0);
    EXPECT_EQ(s.item_count, 0);
    s.pass = 1;
    int err = 0;
    ASSERT_TRUE(qdv__add_item_to_state(&s, QDV_AMH_ITEM_SE, 7, 1, &err));
    EXPECT_EQ(write(s), "pass 1\nse 7 1\n");

    // keep 0 deletes it; a second delete finds nothing and is no error.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(qdv__read_automh_state(0, 0, uuid(), &s, &err)) << std::hex << err;
        EXPECT_EQ(read_admin(file()), "<missing>");
    }
}

TEST_F(AutomountState, ItemsGrowAndTheFirstMatchIsFound)
{
    qdv_amh_state s{};
    s.rls_eltype = QDV_AMH_ELTYPE_NONE;
    int err = 0;
    // Numbers 0 to 24 don't repeat, so each call adds an item; the odd ones go in as SE.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(qdv__add_item_to_state(&s, i % 2, i, 1, &err));
    EXPECT_EQ(s.item_count, 25);
    // Room grows ahead of the count: 25 items leave five places spare.
    EXPECT_EQ(s.item_capacity, 30);
    // SE 3 is already there with count 1, so 4 is added to it, making 5, and no item is appended.
    ASSERT_TRUE(qdv__add_item_to_state(&s, QDV_AMH_ITEM_SE, 3, 4, &err));
    EXPECT_EQ(s.item_count, 25);
    qdv_amh_item *found = qdv__find_item_in_state(&s, QDV_AMH_ITEM_SE, 3);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->count, 5);
    // The number alone is no match; the type has to agree too.
    EXPECT_EQ(qdv__find_item_in_state(&s, QDV_AMH_ITEM_OID, 3), nullptr);
    qdv__free_automh_state(&s);
    EXPECT_EQ(s.item_capacity, 0);
}

TEST_F(AutomountState, AFreshStartRemembersOnlyTheMountedVolume)
{
    write_admin(file(), "pass 3\noid 1 1\n");
    int err = 0;
    ASSERT_TRUE(qdv__reset_mh_state(uuid(), &err)) << std::hex << err;
    EXPECT_EQ(read_admin(file()), "<missing>") << "nothing mounted: no file";

    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_READ;
    m.lformat = QDV_LFMT_KDTAR;
    m.vol_oid = 7;
    ASSERT_TRUE(qdv__write_mount_db(uuid(), &m, &err)) << std::hex << err;
    write_admin(file(), "pass 3\noid 1 1\n");
    ASSERT_TRUE(qdv__reset_mh_state(uuid(), &err)) << std::hex << err;
    // The old pass 3 and oid 1 are gone; the mounted volume's oid 7 counts as seen once, in pass
    // 1.
    EXPECT_EQ(read_admin(file()), "pass 1\noid 7 1\n");
}

TEST_F(AutomountState, AStateThatCannotBeWrittenBackIsReportedAsLost)
{
    // A directory where the file belongs cannot be replaced by the writer.
    std::filesystem::create_directories(file() + "/inside");
    qdv_amh_state s{};
    s.rls_eltype = QDV_AMH_ELTYPE_NONE;
    s.pass = 2;
    int err = 0;
    EXPECT_FALSE(qdv__write_automh_state(uuid(), &s, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(s.items, nullptr);
}

TEST_F(AutomountState, DamagedFilesReadOrFailWithACode)
{
    const std::string good = "pass 2\nlast_se_checked 12\nmediainfo_pass 1\nmediainfo_loops 2\n"
                             "rls_eltype se\nrls_elnum 3\noid 9 2\nse 4 1\n";
    // The fixed seed repeats the same damage on every run of a build, so a failing round can be
    // reproduced.
    std::mt19937 random(58);
    for (int round = 0; round < 200; ++round) {
        std::string text = good;
        for (int n = 0; n < 4; ++n) {
            // Chosen anew for each edit because the length changes. The text starts at 102
            // characters and loses at most four, so the modulus is never zero.
            size_t at = random() % text.size();
            // An edit overwrites one byte with any value, newline and NUL included, removes one,
            // or inserts up to 699 copies of a digit, which can make a line too long or a number
            // huge.
            switch (random() % 3) {
            case 0:
                text[at] = char(random() % 256);
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, std::string(random() % 700, char('0' + random() % 10)));
            }
        }
        write_admin(file(), text);
        int code = 0;
        qdv_amh_state s = read(&code);
        EXPECT_TRUE(code == 0 || code == CVCF_ERR_LINE_TOO_LONG) << std::hex << code;
        if (code == 0) {
            EXPECT_LE(s.item_count, s.item_capacity);
        }
        // Also runs after a failed read, which must therefore leave a state that can be freed.
        qdv__free_automh_state(&s);
    }
}

} // namespace
