// The automount search of a library drive through the robot daemon
// kdserviced starts for it, with kdserviced's reservations and catalog: the
// four cartridges carry labels of volumes VOL001 to VOL004, the first
// write-protected. The library's hardware faults, which only a scripted
// changer gives, are tested against the test robot daemon
// (core/media/tests).
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/terminal_capture.h"
#include "core/testsupport/volume_labels.h"
#include "testsupport/helper_process.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class KdrobotdAutomount : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        qdv = true;
        for (int i = 1; i <= 4; ++i)
            label_tape("VT000" + std::to_string(i), "VOL00" + std::to_string(i));
        if (HasFatalFailure()) return;
        // The first one's write-protect tab is set (byte 40 of its control
        // file).
        std::string ctl = lib_dir + "/VT0001/tape.ctl", b = kd_test::read_file(ctl);
        ASSERT_GT(b.size(), 40u);
        b[40] = 1;
        kd_test::write_file(ctl, b);
        before_domain();
        if (HasFatalFailure()) return;
        start_domain();
        if (HasFatalFailure()) return;
        kd::qlm::set_pass_timing(50, 750);
        ref.device = drives[0];
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        keeper.close();
        int err = 0;
        if (qlm_started)
            for (int i = 0; i < QLM_HANDLES; ++i)
                if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        if (catalog != nullptr) qdb__disconnect_db_host(catalog, &err);
        if (HasFailure())
            std::fprintf(stderr, "trace:\n%s\nrobot:\n%s\n", kd_test::captured_terminal().c_str(),
                         robot_log().c_str());
        if (qdv) {
            rvd__term();
            qdv__term();
        }
        RobotFixture::TearDown();
    }

    // Writes the label of volume id on the cartridge barcode, through the
    // first drive, and takes it out again; the label expires in 30 days.
    void label_tape(const std::string &barcode, const std::string &id)
    {
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, barcode.c_str(), &err)) << err;
        const std::string raw = inst.root + "/vdrive1";
        int h = wst__open(&drives[0]->header.uuid, raw.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        kd_test::VolumeLabel l;
        l.version(10)
            .text(0, id)
            .octal(160, 12, 1)
            .octal(172, 12, 1)
            .octal(184, 12, 1)
            .octal(196, 12, 0x10000001)
            .octal(208, 12, 0x10000000 + 5000)
            .octal(268, 12, 0x10000000)
            .octal(408, 12, long(time(nullptr)) + 30 * 86400)
            .octal(452, 12, 0);
        std::vector<unsigned char> block = kd_test::label_tape_block(l);
        wst_status st{};
        wst__exec(h, WST_OP_WRITE, block.data(), int(block.size()), 0, &st);
        EXPECT_EQ(st.code, 0);
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        EXPECT_EQ(st.code, 0);
        // A loaded tape is at its beginning.
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        EXPECT_EQ(st.code, 0);
        wst__close(h, &err);
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    }
    bool traced(const std::string &text) const
    {
        return kd_test::captured_terminal().find(text) != std::string::npos;
    }
    int automount(int flags, int vtype, const char *volume_id = "")
    {
        qdv_mount_vopt o{};
        o.vtype = vtype;
        std::snprintf(o.volume_id, sizeof o.volume_id, "%s", volume_id);
        qdv_mount_req req{1, &o};
        int err = 0;
        bool ok = qdv__automount_in_mh(flags | QDV_TRACE, drives[0], nullptr, &req, nullptr, &err);
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    qdv_mount_info mounted()
    {
        qdv_mount_info m{};
        int err = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &m, &err)) << std::hex << err;
        return m;
    }
    // The library manager's state of an element, read and let go again.
    lm_element_state element(int index, int kind, uint32_t n)
    {
        lm_element_state s{};
        int err = 0;
        EXPECT_TRUE(qlm__read_and_rsv(index, kind, n, &s, kind, n, &err)) << std::hex << err;
        return s;
    }
    // The testing policy's lines (class file "testing"), read again at once.
    void testing_policy(const std::string &lines)
    {
        kd_test::write_file(inst.admin + "/config/default/testing", lines);
        cvcf__free_some_class_data(CVCF_CLASS_TESTING);
    }
    virtual void before_domain() {}
    // Has the daemon trace the requests from the next session's OPEN on,
    // through a connection of its own that keeps it running.
    void trace_requests()
    {
        ASSERT_TRUE(keeper.connect(kLibrary)) << robot_log();
        kd_test::Bytes debug2(4, 0);
        debug2[0] = 1;
        ASSERT_EQ(keeper.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, debug2), 0);
    }
    kd_test::RobotPeer keeper;
    bool qdv = false;
    qnp_device_ref ref{};
    qdb_rhandle *catalog = nullptr;
};

TEST_F(KdrobotdAutomount, AWriteMountsAUsableLabelledTape)
{
    ASSERT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    EXPECT_TRUE(traced("(amh)    1 dropping this volume from uselist after unload\n"));
    qdv_mount_info m = mounted();
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_STREQ(m.volume_id, "VOL002");
    EXPECT_NE(m.vol_oid, 0);
    char loaded[32] = {};
    int err = 0;
    ASSERT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, loaded, &err)) << err;
    EXPECT_STREQ(loaded, "VT0002");
    // The search let its session go.
    EXPECT_TRUE(within([&] { return !library_reserved(); }));
}

// Requirements the search cannot serve are refused before the library is
// contacted: kdserviced never starts its robot daemon.
TEST_F(KdrobotdAutomount, RefusalsOfTheRequirement)
{
    qdv_mount_vopt write{};
    write.vtype = QDV_VT_OVERWRITE;
    qdv_mount_vopt two[] = {write, write};
    qdv_mount_req one{1, &write}, both{2, two}, none{0, nullptr};
    struct Case {
        const char *what;
        int flags;
        const qdv_mount_req *req;
        int err;
    } cases[] = {
        {"a drive without automount", 0, &one, QDV_ERR_NOT_AUTOMOUNTABLE},
        {"two options", QDV_AMH_ANY_DRIVE, &both, QDV_ERR_BAD_USAGE},
        {"no option", QDV_AMH_ANY_DRIVE, &none, QDV_ERR_BAD_USAGE},
        {"no requirement", QDV_AMH_ANY_DRIVE, nullptr, QDV_ERR_BAD_USAGE},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_FALSE(
            qdv__automount_in_mh(c.flags | QDV_TRACE, drives[0], nullptr, c.req, nullptr, &err));
        EXPECT_EQ(err, c.err) << c.what;
    }
    EXPECT_FALSE(rock_exists());
    EXPECT_EQ(robot_log(), "");
    // A read without a volume id is refused once the library is reached.
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_READ), QDV_ERR_NO_READ_VID);
    EXPECT_TRUE(traced("(fal)  can't use find_vid2 -- no VID in mount request!\n"));
}

// The volume already in the drive is tried first; told not to, the search
// puts it back in its slot and scans.
TEST_F(KdrobotdAutomount, TheLoadedVolumeIsTriedFirst)
{
    ASSERT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    kd_test::captured_terminal().clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    EXPECT_TRUE(traced("(amh)  pass 0 - trying to automount loaded volume\n"));
    EXPECT_TRUE(traced("(amh)  automount of loaded volume succeeded\n"));
    EXPECT_FALSE(traced("loading")) << kd_test::captured_terminal();

    kd_test::captured_terminal().clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE | QDV_AMH_NOT_LOADED, QDV_VT_OVERWRITE), 0);
    EXPECT_FALSE(traced("pass 0"));
    const std::string t = kd_test::captured_terminal();
    size_t unload = t.find("(una)  unload_anywhere entered\n");
    ASSERT_NE(unload, std::string::npos) << t;
    EXPECT_LT(unload, t.find("loading")) << t;
}

// The library manager chooses, under the automount reservation: its first
// choice is refused and unloaded, the next one is taken, and the
// reservation is let go at the end.
TEST_F(KdrobotdAutomount, TheLibraryManagerChoosesUnderTheReservation)
{
    testing_policy("mount flags:                33\n");
    ASSERT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    EXPECT_TRUE(traced("(amh) attempting automount with lm based volume selection\n"));
    // The daemon's own trace of its choice, a line for each of its lines.
    EXPECT_TRUE(traced("\n1:(ulg) 1,(lm_amh)  beginning pass 1, mediainfo pass 1 at "));
    EXPECT_TRUE(traced("\n1:(ulg) 1,(lm_amh)    1 no vid\n"));
    EXPECT_TRUE(traced("(amh)    1 dropping this volume from uselist after unload\n"));
    EXPECT_TRUE(traced("(amh)  releasing automount reservation prior to load\n"));
    EXPECT_STREQ(mounted().volume_id, "VOL002");
    uint32_t cookie = 0;
    int err = 0;
    EXPECT_TRUE(qsd__reserve(QSD_RES_AUTOMOUNT, &library->header.uuid, &cookie, nullptr, &err))
        << std::hex << err;
}

// A mount in a library drive tells the library manager the volume id and
// oid of the drive's cartridge; an unmount that unloads puts it back in
// its slot through the library.
TEST_F(KdrobotdAutomount, MountAndUnmountReachTheLibrary)
{
    int err = 0;
    int index = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << robot_log();
    ASSERT_TRUE(qlm__move(index, 1, QLM_REF_BARCODE, "VT0002", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    qdv_mount_info info{};
    int unmounted = 0, written = 0, h = -1;
    ASSERT_TRUE(qdv__mount(&ref, QDV_MODE_READ, 0, &h, &info, &unmounted, &written, &err))
        << std::hex << err;
    lm_element_state s = element(index, LM_DTE, 1);
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_NE(info.vol_oid, 0);
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;

    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_UNLOAD, &h, nullptr, &written, &err))
        << std::hex << err;
    char name[32] = {};
    ASSERT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, name, &err)) << std::hex << err;
    EXPECT_STREQ(name, "");
    index = open_library(&err);
    ASSERT_EQ(index, 0) << std::hex << err;
    s = element(index, LM_SE, 2);
    EXPECT_FALSE(s.flags & LM_ES_VACANT);
    EXPECT_STREQ(s.barcode, "VT0002");
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A mount reports the volume to a library session of its own drive, also
// when this thread holds one of the other drive: the mount on its own
// opens one (and closes it again), under an automount it takes the
// automount's.
TEST_F(KdrobotdAutomount, AMountReportsToItsOwnDrivesSession)
{
    int err = 0;
    int mine = qlm__open(nullptr, drives[0], nullptr, &err);
    ASSERT_GE(mine, 0) << std::hex << err << robot_log();
    ASSERT_TRUE(qlm__move(mine, 1, QLM_REF_BARCODE, "VT0002", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    ASSERT_TRUE(qlm__close(mine, &err)) << std::hex << err;
    int other = qlm__open(nullptr, drives[1], nullptr, &err);
    ASSERT_GE(other, 0) << std::hex << err;

    qdv_mount_info info{};
    int unmounted = 0, written = 0, h = -1;
    ASSERT_TRUE(qdv__mount(&ref, QDV_MODE_READ, 0, &h, &info, &unmounted, &written, &err))
        << std::hex << err;
    EXPECT_NE(info.vol_oid, 0);
    lm_element_state s = element(other, LM_DTE, 1);
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    EXPECT_STREQ(element(other, LM_DTE, 2).volume_id, "");
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_EQ(kd::qlm::state()->slots[i] != nullptr, i == other) << "handle " << i;
    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_UNLOAD, &h, nullptr, &written, &err))
        << std::hex << err;

    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    EXPECT_FALSE(traced("OID MISMATCH")) << kd_test::captured_terminal();
    info = mounted();
    EXPECT_STREQ(info.volume_id, "VOL002");
    s = element(other, LM_DTE, 1);
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    EXPECT_STREQ(element(other, LM_DTE, 2).volume_id, "");
    EXPECT_TRUE(qlm__close(other, &err)) << std::hex << err;
}

// A volume to read is found by its tag, taken out of the other drive that
// holds it and mounted here; one the library places in this drive while
// the drive itself says otherwise is refused.
TEST_F(KdrobotdAutomount, AVolumeToReadIsFoundWhereverItIs)
{
    ASSERT_EQ(qdb__init(), QDB_VERSION);
    int err = 0;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err))
        << std::hex << err;
    std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
    r[QDB_VOL_STATE] = QDB_VS_KNOWN;
    std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), "VOL003");
    std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), "VT0003");
    ASSERT_TRUE(qdb__write_object(catalog, QDB_VOLUME, r.data(), int(r.size()), &err))
        << std::hex << err;
    int other = qlm__open(nullptr, drives[1], nullptr, &err);
    ASSERT_GE(other, 0) << std::hex << err << robot_log();
    ASSERT_TRUE(qlm__move(other, 1, QLM_REF_BARCODE, "VT0003", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    ASSERT_TRUE(qlm__close(other, &err)) << std::hex << err;

    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_READ, "VOL003"), 0);
    EXPECT_TRUE(traced("(fal)  unloading volume from drive \"vdrive2\"\n"));
    qdv_mount_info m = mounted();
    EXPECT_EQ(m.rw_mode, QDV_MODE_READ);
    EXPECT_STREQ(m.volume_id, "VOL003");

    drives[0]->in_service = 0;
    kd_test::captured_terminal().clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_READ, "VOL003"), LM_ERR_TAPE_IN_DRIVE);
    EXPECT_TRUE(traced("(fal)  find_vid2 says vol is in our drive!\n"));
    qdb__disconnect_db_host(catalog, &err);
    catalog = nullptr;
    qdb__term();
}

// A slot another program of this host holds in the session is read again,
// as patiently as the pass allows, and then passed over.
TEST_F(KdrobotdAutomount, AReservedSlotIsPassedOverAfterThePassesPatience)
{
    char uuid[UU_STRING_SIZE] = "";
    uu__to_string(&library->header.uuid, uuid);
    kd_test::HelperProcess other;
    ASSERT_TRUE(other.start("second_library_program", {uuid, "hold", "1"}));
    ASSERT_TRUE(other.wait_ready()) << other.output() << robot_log();
    ASSERT_NE(other.output().find("held 0x0"), std::string::npos) << other.output();
    kd::qdv::state()->wait_ms = 1;
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), 0);
    EXPECT_TRUE(traced("(pqrs) element 0x1 still reserved after 6 attempts, skipping\n"));
    EXPECT_TRUE(traced("(amh)    1 get_el_p failed - "));
    EXPECT_FALSE(traced("(amh)    1 loading\n"));
    EXPECT_STREQ(mounted().volume_id, "VOL002");
    other.signal(SIGKILL);
    int status = 0;
    EXPECT_TRUE(other.wait_exit(&status));
}

// No cartridge in any slot.
class KdrobotdEmptyAutomount : public KdrobotdAutomount
{
  protected:
    void before_domain() override
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 1, &err));
        kd_test::write_file(path, "");
    }
};

// An empty library is scanned pass after pass to the end; element reads go
// through reservations unless the marker file turns them off; a search told
// to resume starts after the slot the state names.
TEST_F(KdrobotdEmptyAutomount, AnEmptyLibraryIsScannedToTheEnd)
{
    trace_requests();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_TRUE(traced("(amh)  beginning pass 3, mediainfo pass 1\n"));
    EXPECT_TRUE(traced("(amh)  reporting no match in library\n"));
    EXPECT_TRUE(robot_log_shows("reserve se 1")) << "read under reservation\n" << robot_log();

    char dir[CS_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__local_db_dir(dir, sizeof dir, &err)) << std::hex << err;
    ASSERT_EQ(std::system(("mkdir -p '" + std::string(dir) + "'").c_str()), 0);
    kd_test::write_file(std::string(dir) + "/dvmhnores", "");
    // The state of a search that stopped after slot 2.
    qdv_amh_state st{};
    st.pass = 1;
    st.last_se_checked = 2;
    st.mediainfo_pass = 1;
    st.mediainfo_loops = 1;
    ASSERT_TRUE(qdv__write_automh_state(&drives[0]->header.uuid, &st, &err)) << std::hex << err;
    kd_test::captured_terminal().clear();
    const size_t before = robot_log().size();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE | QDV_AMH_KEEP_STATE, QDV_VT_OVERWRITE),
              QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_TRUE(traced("(amh)  element reservations overridden\n"));
    EXPECT_TRUE(robot_log_shows("inq_inventory"));
    EXPECT_EQ(robot_log().find("reserve se", before), std::string::npos) << robot_log();
    const std::string t = kd_test::captured_terminal();
    size_t first = t.find(" vacant\n");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.substr(first - 10, 18), "(amh)    3 vacant\n") << t;
    EXPECT_TRUE(traced("(amh)    1 vacant\n")) << "the next pass starts at 1";
}

// With the automount reservation asked for and a timeout of 0 no
// reservation is attempted and the search goes on; with a timeout the
// search waits for the holder, names it, and gives up at the end.
TEST_F(KdrobotdEmptyAutomount, TheAutomountReservationWaitsForItsTimeout)
{
    testing_policy("mount flags:                1\nmount reservation timeout:  0\n");
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_TRUE(traced("(amh)  acquiring automount reservation for vlib\n"));
    EXPECT_FALSE(traced("(par)")) << kd_test::captured_terminal();

    // This program holds it now: a minute's tries, 3 (shortened) seconds
    // apart, do not get it.
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_AUTOMOUNT, &library->header.uuid, &cookie, nullptr, &err))
        << std::hex << err;
    testing_policy("mount flags:                1\nmount reservation timeout:  1\n");
    kd::qdv::state()->wait_ms = 1;
    kd_test::captured_terminal().clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, QDV_VT_OVERWRITE), QSD_ERR_IN_USE);
    const std::string t = kd_test::captured_terminal(),
                      held = "(par)  reservation held by host ",
                      process = ", process " + std::to_string(getpid()) + " (";
    size_t count = 0;
    for (size_t at = t.find(held); at != std::string::npos; at = t.find(held, at + 1)) {
        ++count;
        EXPECT_NE(t.substr(at, t.find('\n', at) - at).find(process), std::string::npos) << t;
    }
    EXPECT_EQ(count, 19u) << t;
    EXPECT_TRUE(traced("(amh)  can't reserve automount resource - "));
    EXPECT_FALSE(traced("beginning pass")) << "no search without it";
}

} // namespace
