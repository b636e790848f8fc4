// Moves on the virtual library and its virtual drive, with the catalog of
// the test service daemon behind the element states.
#include "core/media/tests/library_manager_moves_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using kd_test::Moves;

// Drives moves, loads, unloads and cleanings through the library manager and judges them by the
// code that move() or clean() returns, 0 for success, and by the element states left behind.
// Cartridges are first put into numbered slots; a destination of "0" means the session's drive,
// whose state is element LM_DTE 1. Steps within a test build on each other, since every move
// changes which slots are full. Some nonzero codes report a move that did take place, so the
// states are checked beside them.
TEST_F(Moves, SlotToSlotMovesCarryTheState)
{
    cartridge("1", "B001");
    EXPECT_EQ(move(kMove, kNormal, "1", kNormal, "1"), 0);
    EXPECT_TRUE(full(LM_SE, 1)) << "a move onto itself moves nothing";
    EXPECT_EQ(move(kMove, kBarcode, "B001", kNormal, "2"), 0);
    EXPECT_FALSE(full(LM_SE, 1));
    ASSERT_TRUE(full(LM_SE, 2));
    EXPECT_STREQ(element(LM_SE, 2)->barcode, "B001");
    // The tape is in slot 2 and could go, but the plain move operation serves slots only; the
    // drive needs a load.
    EXPECT_EQ(move(kMove, kNormal, "2", kNormal, "0"), LM_ERR_USE_LOAD_UNLOAD);
}

TEST_F(Moves, ReferencesAndOperationsAreChecked)
{
    cartridge("1", "B001");
    cartridge("2", "B002");
    cartridge("3", "B003");
    for (uint32_t n : {1u, 2u, 3u})
        element(LM_SE, n)->scratch_pool = 5;
    // One volume id on two slots makes a lookup by volume ambiguous, while their barcodes still
    // tell the tapes apart.
    std::strcpy(element(LM_SE, 1)->volume_id, "TWIN");
    std::strcpy(element(LM_SE, 2)->volume_id, "TWIN");
    // Every row must fail without moving a tape: the scratch move after the loop needs slot 5
    // empty and B003 still in slot 3.
    struct Case {
        int op, sk;
        const char *st;
        int dk;
        const char *dt;
        int want;
    } cases[] = {
        {kMove, kVolume, "TWIN", kNormal, "5", LM_ERR_AMBIGUOUS_SOURCE},
        {kMove, kVolume, "NONE", kNormal, "5", LM_ERR_VOLUME_NOT_FOUND},
        {kMove, kBarcode, "NONE", kNormal, "5", LM_ERR_BARCODE_NOT_FOUND},
        {kMove, kScratch, "6", kNormal, "5", LM_ERR_SCRATCH_POOL_EMPTY},
        {11, kNormal, "1", kNormal, "5", LM_ERR_UNKNOWN_PATHNAME},
        {kUnload, kNormal, "0", kVolume, "TWIN", LM_ERR_SE_REQUIRED},
        {kMove, 1, "1", kNormal, "5", LM_ERR_SE_REQUIRED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(move(c.op, c.sk, c.st, c.dk, c.dt), c.want) << c.st << " op " << c.op;

    // Of three slots of one scratch pool the last in element order goes.
    EXPECT_EQ(move(kMove, kScratch, "5", kNormal, "5"), 0);
    EXPECT_STREQ(element(LM_SE, 5)->barcode, "B003");

    // A slot outside the drive's use list is not taken, and says so.
    int err = 0;
    // B003 now sits in slot 5 and is to go to 6. Both lie outside 1-2, so the refusal doesn't tell
    // which end was checked.
    ASSERT_TRUE(lm__set_uselist(&session, LM_UL_REPLACE, "1-2", &err)) << std::hex << err;
    EXPECT_EQ(move(kMove, kBarcode, "B003", kNormal, "6"), LM_ERR_SE_NOT_IN_USE_LIST);
}

TEST_F(Moves, LoadAndUnloadTheSessionDrive)
{
    cartridge("1", "B001");
    cartridge("2", "B002");
    ASSERT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), 0);
    EXPECT_TRUE(full(LM_DTE, 1));
    // The drive remembers the slot its tape came from. The kCurrent unload below returns the tape
    // there and resets this to LM_SE_UNKNOWN.
    EXPECT_EQ(drive(1)->current_se, 1u);
    EXPECT_TRUE(drive(1)->loaded);

    // Slot 1 is empty by now, yet this succeeds because its tape is the one loaded. A plain load
    // of another tape is refused instead.
    EXPECT_EQ(move(kLoadIfReqd, kNormal, "1", kNormal, "0"), 0) << "already there";
    EXPECT_FALSE(full(LM_SE, 1));
    EXPECT_EQ(move(kLoad, kNormal, "2", kNormal, "0"), LM_ERR_TAPE_IN_DRIVE);
    EXPECT_TRUE(full(LM_SE, 2));

    ASSERT_EQ(move(kUnload, kNormal, "0", kCurrent, ""), 0);
    EXPECT_TRUE(full(LM_SE, 1));
    EXPECT_FALSE(full(LM_DTE, 1));
    EXPECT_FALSE(drive(1)->loaded);
    EXPECT_EQ(drive(1)->current_se, LM_SE_UNKNOWN);
}

TEST_F(Moves, ForceLoadEmptiesTheDriveFirst)
{
    cartridge("1", "B001");
    cartridge("2", "B002");
    ASSERT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), 0);
    // Operation 2 makes two moves in one call: B001 goes home to slot 1, then B002 leaves slot 2
    // for the drive.
    ASSERT_EQ(move(2, kNormal, "2", kNormal, "0"), 0);
    EXPECT_TRUE(full(LM_SE, 1));
    EXPECT_FALSE(full(LM_SE, 2));
    EXPECT_STREQ(element(LM_DTE, 1)->barcode, "B002");
}

TEST_F(Moves, AnUnloadForgetsTheMountAndFindsRoomElsewhere)
{
    cartridge("1", "B001");
    ASSERT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), 0);
    qdv_mount_info info{};
    // A mount record in write mode, which the unload has to reset; it is read back below with
    // rw_mode 0.
    info.rw_mode = QDV_MODE_WRITE;
    std::strcpy(info.volume_id, "VOL001");
    int err = 0;
    ASSERT_TRUE(qdv__write_mount_db(&drive(1)->uuid, &info, &err)) << std::hex << err;

    // The drive's slot was filled meanwhile.
    cartridge("1", "B009");
    // The code is not 0 although the unload worked: home slot 1 is taken, so the tape goes to slot
    // 2 and the caller is told it is not where it came from.
    EXPECT_EQ(move(kUnloadAny, kNormal, "0", kCurrent, ""), LM_ERR_UNLOADED_ELSEWHERE);
    EXPECT_FALSE(full(LM_DTE, 1));
    ASSERT_TRUE(full(LM_SE, 2));
    EXPECT_STREQ(element(LM_SE, 2)->barcode, "B001");
    EXPECT_STREQ(element(LM_SE, 1)->barcode, "B009");

    qdv_mount_info after{};
    ASSERT_TRUE(qdv__read_mount_db(&drive(1)->uuid, &after, &err)) << std::hex << err;
    EXPECT_EQ(after.rw_mode, 0);

    EXPECT_EQ(move(kUnloadAny, kNormal, "0", kVacant, ""), TH_ERR_SOURCE_IS_EMPTY);
}

TEST_F(Moves, ADriveThatNeverReachesTheBeginningKeepsTheTape)
{
    // Without field 14 the drive's state never shows the beginning of tape.
    kd_test::write_file(root + "/device/kd_drives",
                        "version 8\n\"canned\" \"\" \"canned\" 99" + zeros(33) + "\n");
    // Drops the table entries already read, so that the rewritten file takes effect.
    wst__free_table_entries();
    cartridge("1", "B001");
    // The timeout comes after the robot has done its part, and the move is not undone: the tape
    // stays in the drive and its slot stays empty.
    EXPECT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), LM_ERR_BOT_TIMEOUT);
    EXPECT_TRUE(full(LM_DTE, 1));
    EXPECT_FALSE(full(LM_SE, 1));
}

TEST_F(Moves, CleaningPicksATapeByItsUsesLeft)
{
    // Uses left are 3 in slot 3, 7 in slot 5 and none in slot 7. With clean_fullest set slot 3 is
    // picked, otherwise slot 5.
    cleaning_tape("3", 7, 10);
    cleaning_tape("5", 3, 10);
    cleaning_tape("7", 4, 4);
    lm_handle *lib = kd::lm::library();
    lib->clean_fullest = true;
    // Slot 0 leaves the choice of tape to the library manager; any other number names the slot to
    // use.
    ASSERT_EQ(clean(0, 0), 0);
    EXPECT_EQ(element(LM_SE, 3)->u.clean.uses, 8) << "fewest uses left";
    EXPECT_TRUE(full(LM_SE, 3)) << "the tape is put back";
    EXPECT_FALSE(full(LM_DTE, 1));

    lib->clean_fullest = false;
    ASSERT_EQ(clean(0, 0), 0);
    EXPECT_EQ(element(LM_SE, 5)->u.clean.uses, 4) << "most uses left";

    // Equal counts: the first slot found.
    element(LM_SE, 3)->u.clean.uses = 4;
    // Both tapes now have 6 of 10 uses left.
    element(LM_SE, 5)->u.clean.uses = 4;
    ASSERT_EQ(clean(0, 0), 0);
    EXPECT_EQ(element(LM_SE, 3)->u.clean.uses, 5);
    EXPECT_EQ(element(LM_SE, 5)->u.clean.uses, 4);
    EXPECT_EQ(element(LM_SE, 7)->u.clean.uses, 4) << "a used-up tape is never picked";

    struct Case {
        uint32_t slot;
        int want;
    } cases[] = {{7, LM_ERR_CLEANING_TAPE_USED_UP}, {9, LM_ERR_SOURCE_EMPTY}};
    // A named slot is not replaced by a better one: slot 7 is refused although slots 3 and 5 still
    // hold usable tapes.
    for (const Case &c : cases)
        EXPECT_EQ(clean(0, c.slot), c.want) << c.slot;
    // A plain cartridge, without the LM_ES_CLEANING flag that cleaning_tape() sets: the slot is
    // full but still refused.
    cartridge("9", "DATA09");
    EXPECT_EQ(clean(0, 9), LM_ERR_NOT_CLEANING_TAPE);
}

TEST_F(Moves, TheUseThatFillsACleaningTapeIsCounted)
{
    cleaning_tape("3", 9, 10);
    drive(1)->time_used = 5000;
    drive(1)->cleaning_required = true;
    // Use 10 of 10 does clean the drive, so the code is a notice about the tape: the drive's time
    // and cleaning mark are reset and the tape goes back to its slot.
    EXPECT_EQ(clean(0, 3), LM_ERR_CLEANING_USED_UP);
    EXPECT_EQ(element(LM_SE, 3)->u.clean.uses, 10);
    EXPECT_EQ(drive(1)->time_used, 0u);
    EXPECT_FALSE(drive(1)->cleaning_required);
    EXPECT_TRUE(full(LM_SE, 3));
    // The only cleaning tape is at 10 of 10, so an automatic choice finds none.
    EXPECT_EQ(clean(0, 0), LM_ERR_NO_CLEANING_TAPE);
}

} // namespace
