// Moves that meet the faults a virtual library never shows: closed doors,
// hardware errors, a drive that stays off line, a stuck tape, and the
// import/export port's door.
#include "core/media/tests/library_manager_moves_fixture.h"

#include <cstring>
#include <deque>
#include <string>

namespace
{

using kd_test::Answer;
using kd_test::check_answer;
using kd_test::Moves;
using kd_test::scripted;

constexpr int kMoveMedium = 0xA5, kTestUnitReady = 0x00;

Answer door_closed()
{
    return check_answer(5, 0x3B, 0x83);
}
// A hardware error of the library (ascq 1) or of a drive (2); moved: the
// tape went all the same.
Answer hardware(int ascq, bool moved = false)
{
    Answer a = check_answer(4, 0x40, ascq);
    a.through = moved;
    return a;
}
// A move the library carries out as asked.
Answer passed()
{
    Answer a;
    a.through = true;
    return a;
}

class MoveFaults : public Moves
{
  protected:
    void SetUp() override
    {
        Moves::SetUp();
        if (HasFatalFailure()) return;
        scripted().front = lib_dir;
    }
    // The answers the changer gives its next moves; the rest are the
    // virtual library's own.
    static void changer_answers(const std::deque<Answer> &answers)
    {
        scripted().next[kMoveMedium] = answers;
        scripted().clear_sent();
    }
    static size_t moves_sent() { return scripted().sent_with(kMoveMedium).size(); }
};

TEST_F(MoveFaults, AClosedDriveDoorIsWaitedForOnlyBetweenSlots)
{
    std::deque<Answer> for_ever(70, door_closed());
    struct Case {
        const char *what;
        int op;
        const char *from, *to;
        std::deque<Answer> answers;
        int want;
        size_t tries;
    } cases[] = {
        {"opened after five tries", kMove, "1", "2", std::deque<Answer>(5, door_closed()), 0, 6},
        {"never opened: 180 seconds, 3 apart", kMove, "2", "3", for_ever,
         TH_ERR_DRIVE_DOOR_IS_CLOSED, 60},
        {"into a drive: not retried",
         kLoad,
         "2",
         "0",
         {door_closed()},
         TH_ERR_DRIVE_DOOR_IS_CLOSED,
         1},
    };
    cartridge("1", "B001");
    for (const Case &c : cases) {
        changer_answers(c.answers);
        EXPECT_EQ(move(c.op, kNormal, c.from, kNormal, c.to), c.want) << c.what;
        EXPECT_EQ(moves_sent(), c.tries) << c.what;
    }
    EXPECT_FALSE(full(LM_SE, 1));
    EXPECT_TRUE(full(LM_SE, 2)) << "the failed moves left the tape where it was";
}

TEST_F(MoveFaults, HardwareErrorsAreTriedThreeTimes)
{
    cartridge("1", "B001");
    // The tape did not move: two more tries, and the third succeeds.
    changer_answers({hardware(1), hardware(2)});
    EXPECT_EQ(move(kMove, kNormal, "1", kNormal, "2"), 0);
    EXPECT_EQ(moves_sent(), 3u);
    EXPECT_TRUE(full(LM_SE, 2));

    // The tape arrived in spite of the error: it is taken back to its slot
    // and moved again.
    changer_answers({hardware(1, true), passed()});
    EXPECT_EQ(move(kMove, kNormal, "2", kNormal, "3"), 0);
    EXPECT_EQ(moves_sent(), 3u);
    EXPECT_FALSE(full(LM_SE, 2));
    ASSERT_TRUE(full(LM_SE, 3));
    EXPECT_STREQ(element(LM_SE, 3)->barcode, "B001");

    // A load that fails three times reports the drive to the administrator.
    changer_answers({hardware(2), hardware(2), hardware(2)});
    kd_test::captured_terminal().clear();
    EXPECT_EQ(move(kLoad, kNormal, "3", kNormal, "0"), TH_ERR_TAPE_DRIVE_HARDWARE_ERROR);
    EXPECT_EQ(moves_sent(), 3u);
    EXPECT_NE(
        errors_printed().find("is experiencing hardware errors:\n   tape drive hardware error"),
        std::string::npos)
        << errors_printed();
    EXPECT_TRUE(full(LM_SE, 3));
}

TEST_F(MoveFaults, ADriveThatStaysOffLineGetsItsTapeBack)
{
    cartridge("1", "B001");
    scripted().front = root + "/vdrive1";
    Answer offline;
    offline.kind = Answer::CODE;
    offline.code = WST_ERR_OFFLINE;
    // The drive reports itself empty when it is opened, and off line ever
    // after.
    std::deque<Answer> &ready = scripted().next[kTestUnitReady];
    ready.assign(2, check_answer(2, 0x3A, 0));
    ready.insert(ready.end(), 20, offline);
    EXPECT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), LM_ERR_DRIVE_NOT_ONLINE);
    EXPECT_TRUE(full(LM_SE, 1));
    EXPECT_FALSE(full(LM_DTE, 1));
}

TEST_F(MoveFaults, AStuckTapeIsPutAwayOrReported)
{
    cartridge("1", "B001");
    cartridge("2", "B002");
    ASSERT_EQ(move(kLoad, kNormal, "2", kNormal, "0"), 0);
    // The library manager forgets the tape, and the drive says it is empty.
    scripted().front = root + "/vdrive1";
    auto forget = [&] {
        drive(1)->loaded = false;
        drive(1)->current_se = LM_SE_UNKNOWN;
        *element(LM_DTE, 1) = lm_element_state{};
        element(LM_DTE, 1)->flags = LM_ES_VALID | LM_ES_VACANT;
        scripted().next[kTestUnitReady].assign(10, check_answer(2, 0x3A, 0));
    };

    // With no slot of the drive's use list free the tape stays there.
    forget();
    int err = 0;
    ASSERT_TRUE(lm__set_uselist(&session, LM_UL_REPLACE, "1", &err)) << std::hex << err;
    kd_test::captured_terminal().clear();
    EXPECT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), LM_ERR_TAPE_STUCK);
    EXPECT_NE(errors_printed().find("may have a stuck tape and has been taken out of service."),
              std::string::npos)
        << errors_printed();

    // A free slot takes it, and the inventory learns whose it is.
    forget();
    ASSERT_TRUE(lm__set_uselist(&session, LM_UL_REPLACE, "1-2", &err)) << std::hex << err;
    kd_test::captured_terminal().clear();
    EXPECT_EQ(move(kLoad, kNormal, "1", kNormal, "0"), LM_ERR_TAPE_UNSTUCK);
    EXPECT_NE(errors_printed().find("had a stuck tape with barcode \"B002\" and volume id: \"\". "
                                    "It was recovered into se2."),
              std::string::npos)
        << errors_printed();
    ASSERT_TRUE(full(LM_SE, 2));
    EXPECT_STREQ(element(LM_SE, 2)->barcode, "B002");
    EXPECT_TRUE(full(LM_SE, 1)) << "the tape asked for stays in its slot";
    EXPECT_FALSE(full(LM_DTE, 1));
}

TEST_F(MoveFaults, ThePortDoorOpensWithZeroAndIsAskedTwice)
{
    auto answered = [](int kind) {
        Answer a;
        a.kind = Answer::Kind(kind);
        if (kind == Answer::CHECK) a.sense = kd_test::sense_data(5, 0x3B, 0x0D);
        return a;
    };
    struct Case {
        const char *what;
        int op;
        std::deque<Answer> answers;
        int want;
        size_t tries;
        int byte11;
    } cases[] = {
        {"open", TH_PORT_OPEN, {answered(Answer::DATA)}, 0, 1, 0x40},
        {"close", TH_PORT_CLOSE, {answered(Answer::DATA)}, 0, 1, 0x80},
        {"open at the second try",
         TH_PORT_OPEN,
         {answered(Answer::CHECK), answered(Answer::DATA)},
         0,
         2,
         0x40},
        {"never closed",
         TH_PORT_CLOSE,
         {answered(Answer::CHECK), answered(Answer::CHECK)},
         TH_ERR_DESTINATION_IS_FULL,
         2,
         0x80},
        {"no such operation", 2, {}, TH_ERR_NOT_SUPPORTED, 0, 0},
    };
    for (const Case &c : cases) {
        changer_answers(c.answers);
        int err = 0;
        EXPECT_EQ(lm__ctl_door(&session, c.op, 1, &err) != 0, c.want == 0) << c.what;
        EXPECT_EQ(err, c.want) << c.what << std::hex << " " << err;
        std::vector<kd_test::Bytes> sent = scripted().sent_with(kMoveMedium);
        ASSERT_EQ(sent.size(), c.tries) << c.what;
        for (const kd_test::Bytes &b : sent)
            EXPECT_EQ(b[11], c.byte11) << c.what;
    }
}

TEST_F(MoveFaults, ABarcodePaddedWithBlanksIsStoredWithoutThem)
{
    // Slot 2's element status as a library gives it: the volume tag filled
    // out with blanks to its 32 bytes.
    kd_test::Bytes r(68, 0);
    const int address = 0x1001;
    r[0] = r[16] = uint8_t(address >> 8), r[1] = r[17] = uint8_t(address);
    r[3] = 1;
    r[7] = 68;
    r[8] = 2;
    r[9] = 0x80;
    r[11] = r[15] = 52;
    r[18] = 0x09;
    std::memset(r.data() + 28, ' ', 32);
    std::memcpy(r.data() + 28, "AB12", 4);
    Answer status;
    status.data = r;
    scripted().next[0xB8] = {status, status};
    bool may_reread_all = true;
    int err = 0;
    ASSERT_TRUE(kd::lm::open_device(kd::lm::library(), &err)) << std::hex << err;
    ASSERT_TRUE(kd::lm::sense_element(LM_SE, 2, false, false, &may_reread_all, &err)) << std::hex << err;
    EXPECT_FALSE(scripted().sent_with(0xB8).empty());
    scripted().next[0xB8].clear();
    EXPECT_STREQ(element(LM_SE, 2)->barcode, "AB12");
}

} // namespace
