// The library client against the robot daemon kdserviced starts for it:
// the open with the reservation hand-over, the handle slots, requests and
// their errors, a library opened again after its daemon ended.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/internal/big_endian.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "platform/memory/memory.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "testsupport/child_wait.h"
#include "testsupport/helper_process.h"

namespace
{

class KdrobotdLibraryClient : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        start_domain();
    }
    void TearDown() override
    {
        int err = 0;
        if (qlm_started)
            for (int i = 0; i < QLM_HANDLES; ++i)
                if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        RobotFixture::TearDown();
    }
    // Whether the library's state file has a cartridge in element.
    bool full(const std::string &element) const
    {
        std::string text = "\n" + vdb();
        return text.find("\nin " + element + ":") != std::string::npos &&
               text.find("\nin " + element + ": vacant") == std::string::npos;
    }
    std::string vdb() const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 0, &err);
        return kd_test::read_file(path);
    }
    // The barcode of the tape in the first drive, empty when none is.
    std::string in_drive() const
    {
        char name[RVT_BARCODE_MAX + 1] = {};
        int e = 0;
        EXPECT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, name, &e)) << std::hex << e;
        return name;
    }
};

TEST_F(KdrobotdLibraryClient, OpenHandsTheReservationToTheDaemon)
{
    int err = 0;
    int first = open_library(&err);
    ASSERT_EQ(first, 0) << std::hex << err << "\n" << robot_log() << log();
    // A library-only session has no drive to count time on.
    EXPECT_FALSE(qlm__time_used(first, 10, &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE);
    EXPECT_TRUE(qlm__db(first, &err));

    uint32_t counts[5] = {};
    ASSERT_TRUE(qlm__counts(first, counts, &err)) << std::hex << err;
    EXPECT_EQ(counts[LM_SE], 4u);
    lm_element_state *states = nullptr;
    int n = 0;
    ASSERT_TRUE(qlm__inq_inventory(first, &states, &n, nullptr, &err)) << std::hex << err;
    EXPECT_EQ(n, int(counts[0] + counts[1] + counts[2] + counts[3]));
    mm__free("QLMinv", states);
    uint32_t *bits = nullptr;
    ASSERT_TRUE(qlm__text_to_uselist(first, "1-3", &bits, &err)) << std::hex << err;
    EXPECT_EQ(bits[0], 0x7u);
    mm__free("QLM/tt", bits);
    // Setting a scratch pool id is taken and changes nothing.
    char vid[40] = "VOL001";
    EXPECT_TRUE(qlm__manip_vid(first, 9, 11, vid, 2, "1", 5, 0, &err)) << std::hex << err;
    EXPECT_STREQ(vid, "");

    uu_uuid where = library->header.uuid;
    int type = 0;
    uint32_t number = 0;
    EXPECT_FALSE(qlm__find_vid(first, "NOPE01", 6, &where, &type, &number, &err));
    EXPECT_EQ(err, LM_ERR_VOLUME_NOT_FOUND) << std::hex << err;
    EXPECT_EQ(uu__compare(&where, &uu__nil), 0);
    uu_list *found = nullptr;
    int in_drive = 1;
    EXPECT_FALSE(qlm__find_vid2(first, "NOPE01", 6, 1, &in_drive, &found, &type, &number, &err));
    EXPECT_EQ(err, LM_ERR_VOLUME_NOT_FOUND) << std::hex << err;
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(robot_log_shows("had trouble finding volume or drive")) << robot_log();

    EXPECT_EQ(qlm__open_int(library, nullptr, nullptr, QLM_OPEN_REUSE, &err), first);
    EXPECT_EQ(err, QLM_ERR_ALREADY_OPEN);

    // Three more handles in this thread leave no slot for a fifth.
    for (int i = 1; i < QLM_HANDLES; ++i)
        kd::qlm::state()->slots[i] =
            static_cast<qlm_handle *>(mm__calloc("CVqlm/open/handle", 1, sizeof(qlm_handle)));
    EXPECT_EQ(open_library(&err), -1);
    EXPECT_EQ(err, QLM_ERR_TOO_MANY_HANDLES);
    EXPECT_FALSE(qlm__term(&err));
    EXPECT_EQ(err, QLM_ERR_TERM_WITH_HANDLES);
    EXPECT_TRUE(qlm__db(first, &err)) << std::hex << err;

    // The client let its own reservation go; the daemon's stays.
    uint32_t cookie = 0;
    EXPECT_FALSE(qsd__reserve(LMP_RESERVE_KIND, &library->header.uuid, &cookie, nullptr, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_TRUE(qlm__close(i, &err)) << std::hex << err;
}

TEST_F(KdrobotdLibraryClient, TheServerVersionComesFromTheConnection)
{
    int major = -1, minor = -1, patch = -1, err = 0;
    EXPECT_FALSE(qlm__get_server_version(0, &major, &minor, &patch, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_OPEN);
    int index = open_library(&err);
    ASSERT_EQ(index, 0) << std::hex << err << robot_log();
    ASSERT_TRUE(qlm__get_server_version(index, &major, &minor, &patch, &err)) << std::hex << err;
    EXPECT_EQ(major * 10000 + minor * 100 + patch, CVD_SOFTWARE_VERSION);
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A library closed is opened again, whether its daemon is still ending or
// kdserviced starts a new one, and never with a cookie the daemon refuses.
TEST_F(KdrobotdLibraryClient, ALibraryClosedIsOpenedAgain)
{
    for (int round = 0; round < 3; ++round) {
        int err = 0;
        int index = open_library(&err);
        ASSERT_EQ(index, 0) << round << " " << std::hex << err << "\n" << robot_log();
        uint32_t counts[5] = {};
        EXPECT_TRUE(qlm__counts(index, counts, &err)) << std::hex << err;
        EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
    }
    EXPECT_EQ(robot_log().find("0x20009c15"), std::string::npos) << robot_log();
}

// A virtual library's handle takes the testing policy's word on whether
// it stands for a real one.
TEST_F(KdrobotdLibraryClient, AVirtualLibraryReadsTheTestingPolicy)
{
    for (bool real : {false, true}) {
        kd_test::write_file(inst.admin + "/config/default/testing",
                            std::string("treat vdev as rdev:         ") + (real ? "1" : "0") + "\n");
        cvcf__free_some_class_data(CVCF_CLASS_TESTING);
        int err = 0;
        int index = open_library(&err);
        ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
        qlm_handle *h = qlm__get_handle(index, &err);
        EXPECT_TRUE(h->virtual_library);
        EXPECT_EQ(h->treat_virtual_as_real, real);
        EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
    }
}

// Only the ZANTU library daemon takes notices: the robot daemon answers one
// as unsupported although it comes without a session, and the handle
// opened for the call is gone after.
TEST_F(KdrobotdLibraryClient, ANoticeUsesAHandleOfItsOwn)
{
    int err = 0;
    EXPECT_FALSE(qlm__notify(library, nullptr, nullptr, std::string(100, 'n').c_str(), 1, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE) << std::hex << err << "\n" << robot_log();
    EXPECT_TRUE(robot_log_shows("warning, unsupported message 9C.37 received")) << robot_log();
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_EQ(kd::qlm::state()->slots[i], nullptr);
}

TEST_F(KdrobotdLibraryClient, UnloadGoesThroughTheLibrary)
{
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    const std::string before = vdb();
    // The drive is empty: the library manager's answer to the move is the
    // caller's, and the drive was not touched behind the library's back.
    int handle = -1;
    EXPECT_FALSE(qlm__unload(drives[0], index, &handle, O_RDWR, 0, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(vdb(), before);
    EXPECT_EQ(in_drive(), "");
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A robot daemon killed while a session holds a drive leaves nothing that
// keeps the drive: the service daemon drops what the daemon joined when its
// connection goes, the client's own hold lasts until it closes, and the
// next session gets a new daemon and the drive.
TEST_F(KdrobotdLibraryClient, ADriveHeldByAKilledDaemonServesTheNext)
{
    const uu_uuid drive = drives[0]->header.uuid;
    // The drive's holders: "robot:<pid>" for a robot daemon, "<pid>" else.
    auto holders = [&] {
        qsd_res *list = nullptr;
        int e = 0;
        EXPECT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &drive, &list, &e)) << std::hex << e;
        std::vector<std::string> words;
        for (qsd_res *r = list; r != nullptr; r = r->next)
            words.push_back((r->component == 20 ? "robot:" : "") + std::to_string(r->pid));
        qsd__free_res(&list);
        std::sort(words.begin(), words.end());
        return words;
    };
    const std::string me = std::to_string(getpid());
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    std::vector<std::string> held = holders();
    ASSERT_EQ(held.size(), 2u);
    ASSERT_EQ(held[0], me);
    ASSERT_EQ(held[1].rfind("robot:", 0), 0u) << held[1];
    const int robot = std::atoi(held[1].c_str() + 6);

    ASSERT_EQ(kill(robot, SIGKILL), 0);
    ASSERT_TRUE(kd_test::wait_ended(robot, std::chrono::seconds(20)));
    // The service daemon learns of the end from the connection; the next
    // request it serves comes after that.
    EXPECT_TRUE(within([&] { return holders() == std::vector<std::string>{me}; })) << robot_log();
    EXPECT_FALSE(qlm__close(index, &err));
    EXPECT_TRUE(holders().empty());

    index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    held = holders();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held[1], "robot:" + std::to_string(robot));
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
    EXPECT_TRUE(holders().empty());
}

// Loads into the session drive ("0") reach the drive element the daemon's
// session names, however the source is given.
TEST_F(KdrobotdLibraryClient, LoadsReachTheSessionDrive)
{
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    struct Case {
        int source_kind;
        const char *source;
    } cases[] = {{7, "VT0001"}, {2, "1"}};
    for (const Case &c : cases) {
        ASSERT_TRUE(qlm__move(index, 1, c.source_kind, c.source, 2, "0", &err))
            << c.source << " " << std::hex << err << "\n"
            << robot_log();
        EXPECT_EQ(in_drive(), "VT0001") << c.source;
        EXPECT_FALSE(full("se0")) << vdb();
        ASSERT_TRUE(qlm__move(index, 3, 2, "0", 3, "", &err)) << std::hex << err << robot_log();
        EXPECT_EQ(in_drive(), "") << c.source;
        EXPECT_TRUE(full("se0")) << vdb();
    }
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// The chosen slot, its state and the selection's trace come back to the
// client; a failed selection still brings its trace, and the lines of one
// request are not handed out again with the next.
TEST_F(KdrobotdLibraryClient, TheChoiceAndItsTraceComeBack)
{
    auto request = [&](uint32_t vtype) {
        std::vector<unsigned char> r(LM_VOLREQ_LEN, 0);
        uu_uuid net;
        uu__to_network(&drives[0]->header.uuid, &net);
        std::memcpy(r.data(), &net, sizeof net);
        kd::put_be32(r.data() + 20, vtype);
        return r;
    };
    auto joined = [](const tx_text_list *list) {
        std::string all;
        for (int i = 0; list != nullptr && i < list->count; ++i)
            all += list->entries[i] != nullptr ? list->entries[i] : "(null)";
        return all;
    };
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();

    tx_text_list *log = nullptr;
    uint32_t se = 99;
    lm_element_state state{};
    int ok = qlm__select_volume(index, request(QDV_VT_OVERWRITE).data(), &log, &se, &state, &err);
    std::string lines = joined(log);
    tx__free_text_list(&log);
    ASSERT_TRUE(ok) << std::hex << err << "\n" << lines << robot_log();
    // Labelled by barcode but not on tape: the third pass takes the first.
    EXPECT_EQ(se, 1u) << lines;
    EXPECT_TRUE(state.flags & LM_ES_VALID) << std::hex << state.flags;
    EXPECT_FALSE(state.flags & LM_ES_VACANT) << std::hex << state.flags;
    EXPECT_NE(lines.find("doesn't meet mount requirements - unlabeled"), std::string::npos) << lines;
    EXPECT_NE(lines.find("(lm_amh)  beginning pass 3"), std::string::npos) << lines;

    // Each resumed search goes on past the slot taken, with only its own
    // lines, until none is left.
    std::vector<unsigned char> again = request(QDV_VT_OVERWRITE);
    kd::put_be32(again.data() + 16, LM_VSEL_RESUME);
    for (uint32_t want = 2; want <= 4; ++want) {
        ok = qlm__select_volume(index, again.data(), &log, &se, &state, &err);
        lines = joined(log);
        tx__free_text_list(&log);
        ASSERT_TRUE(ok) << want << " " << std::hex << err << "\n" << lines;
        EXPECT_EQ(se, want) << lines;
        EXPECT_NE(lines.find("received resume flag"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("beginning pass 1"), std::string::npos) << lines;
    }
    EXPECT_FALSE(qlm__select_volume(index, again.data(), &log, &se, &state, &err));
    EXPECT_EQ(err, LM_ERR_NO_AUTOMOUNT_MATCH) << std::hex << err << "\n" << joined(log);
    lines = joined(log);
    tx__free_text_list(&log);
    EXPECT_NE(lines.find("reporting no match in library"), std::string::npos) << lines;

    // A requirement the library manager refuses leaves the handle usable.
    EXPECT_FALSE(qlm__select_volume(index, request(9).data(), &log, &se, &state, &err));
    EXPECT_EQ(err, LM_ERR_BAD_VOLUME_SPEC) << std::hex << err;
    EXPECT_NE(joined(log).find("lm_scan_mreq failed"), std::string::npos) << joined(log);
    tx__free_text_list(&log);
    int value = 0;
    EXPECT_TRUE(qlm__drive_info(index, &value, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A second program of the daemon's host, proven by its certificate, joins
// the running robot daemon with the cookie kdserviced shows it, at once.
TEST_F(KdrobotdLibraryClient, ASecondProgramOnTheDaemonsHostJoinsItsSession)
{
    int err = 0;
    int index = open_library(&err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    char uuid[UU_STRING_SIZE] = "";
    uu__to_string(&library->header.uuid, uuid);
    kd_test::HelperResult r = kd_test::run_helper("second_library_program", {uuid});
    EXPECT_TRUE(r.finished);
    EXPECT_NE(r.output.find("open 0 0x0\n"), std::string::npos)
        << "status " << r.status << "\n" << r.output << robot_log();
    // The first client's session goes on.
    uint32_t counts[5] = {};
    EXPECT_TRUE(qlm__counts(index, counts, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A library of eight slots, the tapes in the first four.
class KdrobotdEightSlots : public KdrobotdLibraryClient
{
  protected:
    KdrobotdEightSlots() { slots = 8; }
};

TEST_F(KdrobotdEightSlots, MovesAndCleaningsReachTheLibrary)
{
    int err = 0;
    int index = open_library(&err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    ASSERT_TRUE(full("se1"));
    EXPECT_TRUE(qlm__move(index, 0, 2, "2", 2, "5", &err)) << std::hex << err << robot_log();
    EXPECT_TRUE(full("se4"));
    EXPECT_FALSE(full("se1"));

    // A source that fills its field without an end is refused before the
    // library manager sees it.
    unsigned char move[71] = {};
    move[1] = 2;
    std::memset(move + 2, '5', 34);
    move[36] = 2;
    move[37] = '8';
    EXPECT_FALSE(qlm__sar(index, QLM__MOVE_REQ_MT, move, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE) << std::hex << err;
    EXPECT_TRUE(robot_log_shows("warning, malformed message QLM__MOVE_REQ_MT received"))
        << robot_log();
    EXPECT_TRUE(full("se4"));
    EXPECT_FALSE(full("se7"));

    // The library manager's own refusals come back as they are.
    EXPECT_FALSE(qlm__move(index, 0, 2, "2", 2, "8", &err));
    EXPECT_EQ(err, LM_ERR_EMPTY_SE_IN_SWAP) << std::hex << err;
    EXPECT_FALSE(qlm__clean(index, 5, 0, &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE) << std::hex << err;
    EXPECT_TRUE(full("se4"));
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

TEST_F(KdrobotdEightSlots, AttributesAreSetByTheirTableType)
{
    // Traced from the session's OPEN on: what reaches the daemon is logged.
    kd_test::RobotPeer keeper;
    ASSERT_TRUE(keeper.connect(kLibrary)) << log();
    kd_test::Bytes debug2(4, 0);
    debug2[0] = 1;
    ASSERT_EQ(keeper.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, debug2), 0);
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    int32_t loaded = 1;
    EXPECT_TRUE(qlm__set_attr(index, LM_ATTR_TAPE_LOADED_NOW, &loaded, &err)) << std::hex << err;
    int32_t usage[2] = {3, CVU_UNIT_MINUTE};
    EXPECT_TRUE(qlm__set_attr(index, LM_ATTR_DRIVE_USAGE, usage, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__set_attr(index, LM_ATTR_CURRENT_TAPE, "3", &err)) << std::hex << err;
    int32_t value[2] = {};
    ASSERT_TRUE(
        qlm__inq_attr(index, LM_ATTR_DRIVE_USAGE, 0, nullptr, value, sizeof value, nullptr, &err))
        << std::hex << err;
    EXPECT_EQ(value[0], 180);
    char slot[128] = {};
    ASSERT_TRUE(
        qlm__inq_attr(index, LM_ATTR_CURRENT_TAPE, 0, nullptr, slot, sizeof slot, nullptr, &err));
    EXPECT_STREQ(slot, "3");
    ASSERT_TRUE(robot_log_shows("inq_attr")) << robot_log();

    std::string sent = robot_log();
    const std::string long_text(128, 'a');
    struct Case {
        int code;
        const void *value;
        int want;
    } refused[] = {
        {99, &loaded, CVCF_ERR_BAD_PARAM}, // no row in the table
        {5, "x", CVCF_ERR_BAD_PARAM_TYPE}, // a token list
        {LM_ATTR_CURRENT_TAPE, "vacant", LM_ERR_REF_NOT_VALID_HERE},
        {LM_ATTR_CURRENT_TAPE, "0", LM_ERR_SE_REQUIRED},
        {LM_ATTR_USE, long_text.c_str(), QLM_ERR_TOO_LARGE},
    };
    for (const Case &c : refused) {
        EXPECT_FALSE(qlm__set_attr(index, c.code, c.value, &err)) << c.code;
        EXPECT_EQ(err, c.want) << c.code << " " << std::hex << err;
    }
    // Refused before sending; a request after them is the first one logged.
    EXPECT_TRUE(qlm__db(index, &err)) << std::hex << err;
    std::string fresh;
    ASSERT_TRUE(within([&] {
        fresh = robot_log().substr(sent.size());
        return fresh.find("qlm_") != std::string::npos;
    })) << robot_log();
    // One answer traced: the DB's.
    EXPECT_EQ(fresh.find("qlm_"), fresh.rfind("qlm_")) << fresh;
    EXPECT_NE(fresh.find("qlm_ok"), std::string::npos) << fresh;
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// Peers that reached the robot daemon's port but never proved, on their own
// connection, that they share the library's reservation: before the rightful
// client came and after it joined, none of them opens a session or moves a
// cartridge, and a zero cookie sent first does not take the library from it.
TEST_F(KdrobotdEightSlots, OnlyAConnectionThatPresentedTheCookieDrivesTheLibrary)
{
    using kd_test::Bytes;
    Bytes open(static_cast<size_t>(lmp__request_length(QLM__OPEN_REQ_MT)), 0);
    Bytes move(static_cast<size_t>(lmp__request_length(QLM__MOVE_REQ_MT)), 0);
    move[1] = 2; // se0 to se5, by element address
    move[2] = '1';
    move[36] = 2;
    move[37] = '6';
    const Bytes zero(8, 0);
    const Bytes wrong{0, 0, 0x12, 0x34, 0, 0, 0, 0};
    struct Step {
        int message;
        const Bytes &body;
        int code;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"OPEN without a cookie", {{QLM__OPEN_REQ_MT, open, QLM_ERR_NOT_RESERVED}}},
        {"OPEN after a refused cookie",
         {{QLM__SEND_COOKIE_REQ_MT, wrong, QLM_ERR_BAD_COOKIE},
          {QLM__OPEN_REQ_MT, open, QLM_ERR_NOT_RESERVED}}},
        {"MOVE after a refused cookie",
         {{QLM__SEND_COOKIE_REQ_MT, wrong, QLM_ERR_BAD_COOKIE},
          {QLM__OPEN_REQ_MT, open, QLM_ERR_NOT_RESERVED},
          {QLM__MOVE_REQ_MT, move, QLM_ERR_NOT_RESERVED}}},
        {"a zero cookie",
         {{QLM__SEND_COOKIE_REQ_MT, zero, QLM_ERR_BAD_COOKIE},
          {QLM__OPEN_REQ_MT, open, QLM_ERR_NOT_RESERVED},
          {QLM__MOVE_REQ_MT, move, QLM_ERR_NOT_RESERVED}}},
    };
    auto run_cases = [&](const char *when) {
        const std::string before = vdb();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(when) + ": " + c.name);
            kd_test::RobotPeer peer;
            ASSERT_TRUE(peer.connect(kLibrary)) << log();
            for (const Step &s : c.steps)
                EXPECT_EQ(peer.qlm(s.message, s.body), s.code)
                    << std::hex << s.message << "\n"
                    << robot_log();
        }
        EXPECT_EQ(vdb(), before);
    };
    run_cases("before the rightful client");
    if (HasFatalFailure()) return;

    int err = 0;
    int index = open_library(&err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot_log();
    run_cases("after it joined");
    EXPECT_TRUE(full("se0")) << vdb();
    EXPECT_FALSE(full("se5"));
    // The rightful client's session still moves.
    EXPECT_TRUE(qlm__move(index, 0, 2, "1", 2, "6", &err)) << std::hex << err;
    EXPECT_TRUE(full("se5")) << vdb();
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace
