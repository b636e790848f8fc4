// The automount search of a library drive against the test robot daemon
// serving the virtual library, with the core tests' service daemon keeping
// the reservations and the catalog.
#include "core/media/tests/device_manager_fixture.h"
#include "core/media/tests/support/robot_setup.h"

#include "core/devices/changer_handler.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/user_objects.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "platform/processes/program_manager.h"
#include "testsupport/scratch_dir.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace
{

KD_TEST_HELPER(amh_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

thread_local std::string traced;

void keep_trace(const char *line)
{
    traced += line;
    if (getenv("AMH_TRACE") != nullptr) fputs(line, stderr);
}

qdv_mount_vopt option(int vtype, const char *id = "")
{
    qdv_mount_vopt o{};
    o.vtype = vtype;
    std::snprintf(o.volume_id, sizeof o.volume_id, "%s", id);
    return o;
}

class Automount : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        kd_test::write_test_robot_table(root);
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::create_self_host(host);
        drive->in_service = 1;
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"qsd", "rights=1", "catalog", "admin", "catalog-rights=4"}));
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        int port = kd_test::service_daemon_port(daemon);
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                       CVD_PORT_KEEP, &err))
            << std::hex << err;
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        ASSERT_TRUE(pr__register_component(1, &err));
        kd_test::connect_shared_service_conn(port);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err))
            << std::hex << err;

        char rel[128];
        cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
        char path[CS_PATH_MAX];
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
        write_admin(path, slots());
        before_robot();
        if (HasFatalFailure()) return;

        kd_test::RobotIds ids;
        kd_test::robot_ids(library->header.uuid, &ids);
        if (HasFatalFailure()) return;
        const char *text = ids.library, *self = ids.self, *admin_id = ids.admin;
        std::vector<std::string> args = {
            std::to_string(port), text, self, admin_id, "trace", "catalog=" + std::to_string(port)};
        for (const std::string &extra : robot_options())
            args.push_back(extra);
        int robot_port = 0;
        kd_test::start_test_robot(robot, args, &robot_port);
        if (HasFatalFailure()) return;
        kd_test::register_robot_port(robot_port);
        if (HasFatalFailure()) return;
        helper_args = {std::to_string(port), std::to_string(robot_port), text, self, admin_id};
        kd::qlm::set_pass_timing(50, 750);
        kd::qdv::state()->wait_ms = 1;
        kd::qdv::set_trace_sink(keep_trace);
        traced.clear();
    }
    void TearDown() override
    {
        kd::qdv::set_trace_sink(nullptr);
        if (HasFailure())
            std::fprintf(stderr, "trace:\n%s\nrobot:\n%s\n", traced.c_str(),
                         robot.output().c_str());
        int err = 0;
        for (int i = 0; i < QLM_HANDLES; ++i)
            if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        qlm__term(&err);
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        qho__local_teardown(&err);
        qho__term();
        DeviceManager::TearDown();
    }

    // The library's slots when the daemon starts, and what else is made
    // before it starts.
    virtual std::string slots() const { return ""; }
    virtual void before_robot() {}
    // More arguments of the robot daemon.
    virtual std::vector<std::string> robot_options() const { return {}; }

    int automount(int flags, const qdv_mount_req *req)
    {
        int err = 0;
        bool ok = qdv__automount_in_mh(flags | QDV_TRACE, drive, nullptr, req, nullptr, &err);
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    // The lines the robot daemon traced since the last call.
    std::string requests()
    {
        std::string out = robot.output();
        std::string fresh = out.substr(std::min(seen, out.size()));
        seen = out.size();
        return fresh;
    }

    kd_test::HelperProcess robot;
    size_t seen = 0;
    // The arguments of the helper second_program.
    std::vector<std::string> helper_args;
};

// Requirements the search cannot serve are refused before the library is
// contacted; a read without a volume id once it is.
TEST_F(Automount, RefusalsOfTheRequirement)
{
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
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
    for (const Case &c : cases)
        EXPECT_EQ(automount(c.flags, c.req), c.err) << c.what;
    EXPECT_EQ(requests().find("\n47 "), std::string::npos) << "the daemon was contacted";
    EXPECT_NE(traced.find("(amh)  MOUNT REQUIREMENTS LIST IS EMPTY!\n"), std::string::npos);
    EXPECT_NE(traced.find("(amh)  MOUNT VOLUME OPTIONS LIST IS EMPTY!\n"), std::string::npos);

    qdv_mount_vopt read = option(QDV_VT_READ);
    qdv_mount_req reading{1, &read};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &reading), QDV_ERR_NO_READ_VID);
    EXPECT_NE(traced.find("(fal)  can't use find_vid2 -- no VID in mount request!\n"),
              std::string::npos);
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_EQ(kd::qlm::state()->slots[i], nullptr);
}

// An empty library is scanned pass after pass to the end; element reads go
// through reservations unless the marker file turns them off; a search told
// to resume starts after the slot the state names.
TEST_F(Automount, AnEmptyLibraryIsScannedToTheEnd)
{
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_NE(traced.find("(amh)  beginning pass 3, mediainfo pass 1\n"), std::string::npos);
    EXPECT_NE(traced.find("(amh)  reporting no match in library\n"), std::string::npos);
    EXPECT_NE(requests().find("\n45 0x0\n"), std::string::npos) << "read under reservation";

    char dir[CS_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__local_db_dir(dir, sizeof dir, &err)) << std::hex << err;
    ASSERT_EQ(std::system(("mkdir -p '" + std::string(dir) + "'").c_str()), 0);
    kd_test::write_file(std::string(dir) + "/dvmhnores", "");
    // The state of a search that stopped after slot 12.
    qdv_amh_state st{};
    st.pass = 1;
    st.last_se_checked = 12;
    st.mediainfo_pass = 1;
    st.mediainfo_loops = 1;
    ASSERT_TRUE(qdv__write_automh_state(&drive->header.uuid, &st, &err)) << std::hex << err;
    traced.clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE | QDV_AMH_KEEP_STATE, &req), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_NE(traced.find("(amh)  element reservations overridden\n"), std::string::npos);
    std::string sent = requests();
    EXPECT_EQ(sent.find("\n45 "), std::string::npos) << sent;
    EXPECT_NE(sent.find("\n17 0x0\n"), std::string::npos) << sent;
    size_t first = traced.find(" vacant\n");
    ASSERT_NE(first, std::string::npos) << traced;
    EXPECT_EQ(traced.substr(first - 10, 18), "(amh)   13 vacant\n") << traced;
    EXPECT_NE(traced.find("(amh)    1 vacant\n"), std::string::npos) << "the next pass starts at 1";
}

// With the automount reservation asked for and a timeout of 0 no
// reservation is attempted and the search goes on; with a timeout the
// search waits for the holder, names it, and gives up at the end.
TEST_F(Automount, TheAutomountReservationWaitsForItsTimeout)
{
    kd_test::write_file(class_file("testing"), "mount flags:                1\n"
                                               "mount reservation timeout:  0\n");
    cvcf__free_some_class_data(CVCF_CLASS_TESTING);
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_NE(traced.find("(amh)  acquiring automount reservation for vlib\n"), std::string::npos);
    EXPECT_EQ(traced.find("(par)"), std::string::npos) << traced;

    // This program holds it now: a minute's tries, 3 (shortened) seconds
    // apart, do not get it.
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_AUTOMOUNT, &library->header.uuid, &cookie, nullptr, &err))
        << std::hex << err;
    kd_test::write_file(class_file("testing"), "mount flags:                1\n"
                                               "mount reservation timeout:  1\n");
    cvcf__free_some_class_data(CVCF_CLASS_TESTING);
    traced.clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), QSD_ERR_IN_USE);
    std::string held =
        "(par)  reservation held by host self, process " + std::to_string(getpid()) + " (kdtar)\n";
    size_t at = traced.find(held), count = 0;
    for (; at != std::string::npos; at = traced.find(held, at + 1))
        ++count;
    EXPECT_EQ(count, 19u) << traced;
    EXPECT_NE(traced.find("(amh)  can't reserve automount resource - "), std::string::npos);
    EXPECT_EQ(traced.find("beginning pass"), std::string::npos) << "no search without it";
}

// Six labelled cartridges, the first write-protected: that one is dropped
// from the drive's use list with a mail to the operator, and the next one
// is mounted for overwriting.
class SixVolumes : public Automount
{
  protected:
    std::string slots() const override
    {
        std::string s;
        for (int i = 1; i <= 6; ++i)
            s += "in se" + std::to_string(i) + ": barcode VT000" + std::to_string(i) + "\n";
        return s;
    }
    void before_robot() override
    {
        for (int i = 1; i <= 6; ++i) {
            std::string barcode = "VT000" + std::to_string(i);
            int err = 0;
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + barcode).c_str(), 8, 0, &err)) << err;
            ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, barcode.c_str(), &err)) << err;
            open_drive();
            kd_test::VolumeLabel l = label("VOL00" + std::to_string(i));
            l.octal(408, 12, int32_t(time(nullptr)) + 30 * 86400).octal(452, 12, 0);
            ASSERT_EQ(write_block(label_block(l)), 0);
            ASSERT_EQ(filemark(), 0);
            ASSERT_EQ(rewind(), 0);
            wst__close(handle, &err);
            handle = -1;
            ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
        }
        // The first one's write-protect tab is set (byte 40 of its control
        // file).
        std::string ctl = lib_dir + "/VT0001/tape.ctl";
        kd_test::Bytes b = read_file(ctl);
        ASSERT_GT(b.size(), 40u);
        b[40] = 1;
        kd_test::write_file(ctl, std::string(b.begin(), b.end()));
    }
};

TEST_F(SixVolumes, AWriteMountsAUsableVolumeAndDropsAProtectedOne)
{
    int err = 0;
    ASSERT_EQ(qus__init(), QUS_VERSION);
    ASSERT_TRUE(qus__local_setup(&err)) << err;
    create_object<qus_user>(
        QOB_TYPE_USER, "ann",
        [&](qus_user *u) {
            u->class_uuid = create_class("Ops", QCL_RIGHT_MAILINPUT)->uuid;
            u->email = tx__malloc_and_copy(QUS_EMAIL_TAG, "ann@example.org");
        },
        nullptr);
    kd_test::ScratchDir mail;
    kd_test::HelperProcess sink;
    mail_to_sink(sink, "amh_smtp_sink", mail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cvu__register_host_data("adminhost", nullptr, "robothost", nullptr, &err));

    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_STREQ(m.volume_id, "VOL002");
    EXPECT_NE(traced.find("dropping this volume from uselist after unload\n"), std::string::npos);

    ma__check_mailer();
    std::string record = kd_test::read_file(mail / "record");
    EXPECT_NE(record.find("Subject: Keldrin (adminhost) automount warning"), std::string::npos)
        << record;
    EXPECT_NE(requests().find("\n31 0x0\n"), std::string::npos) << "the use list was changed";
    EXPECT_NE(record.find("element 2 was dropped from the uselist for the following reason:"),
              std::string::npos)
        << record;
    qus__local_teardown(&err);
    qus__term();
}

} // namespace

namespace
{

// The six cartridges and a second drive of the library.
class TwoDrives : public SixVolumes
{
  protected:
    void before_robot() override
    {
        SixVolumes::before_robot();
        make_drive(2);
        drive2 = reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, "vdrive2"));
        ASSERT_NE(drive2, nullptr);
        drive2->in_service = 1;
    }
    qde_device *drive2 = nullptr;
};

// A volume to read is found by its tag, taken out of the other drive that
// holds it and mounted here; one the library places in this drive while
// the drive itself says otherwise is refused.
TEST_F(TwoDrives, AVolumeToReadIsFoundWhereverItIs)
{
    int32_t oid = catalog_volume([](unsigned char *v) {
        std::strcpy(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_ID), "VOL003");
        std::strcpy(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_TAG), "VT0003");
    });
    ASSERT_GT(oid, 0);
    int err = 0;
    int other = qlm__open(nullptr, drive2, nullptr, &err);
    ASSERT_GE(other, 0) << std::hex << err;
    ASSERT_TRUE(qlm__move(other, 1, QLM_REF_BARCODE, "VT0003", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    ASSERT_TRUE(qlm__close(other, &err)) << std::hex << err;

    qdv_mount_vopt read = option(QDV_VT_READ, "VOL003");
    qdv_mount_req req{1, &read};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    EXPECT_NE(traced.find("(fal)  unloading volume from drive \"vdrive2\"\n"), std::string::npos);
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_READ);
    EXPECT_STREQ(m.volume_id, "VOL003");

    drive->in_service = 0;
    traced.clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), LM_ERR_TAPE_IN_DRIVE);
    EXPECT_NE(traced.find("(fal)  find_vid2 says vol is in our drive!\n"), std::string::npos);
}

// A mount reports the volume to a library session of its own drive, also
// when this thread holds one of another drive of the library: the mount on
// its own opens one (and closes it again), under an automount it takes the
// automount's. A report to the other drive's session left this drive's
// element without the volume, and automounts refused good volumes.
TEST_F(TwoDrives, AMountReportsToItsOwnDrivesSession)
{
    int err = 0;
    int mine = qlm__open(nullptr, drive, nullptr, &err);
    ASSERT_GE(mine, 0) << std::hex << err;
    ASSERT_TRUE(qlm__move(mine, 1, QLM_REF_BARCODE, "VT0002", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    ASSERT_TRUE(qlm__close(mine, &err)) << std::hex << err;
    int other = qlm__open(nullptr, drive2, nullptr, &err);
    ASSERT_GE(other, 0) << std::hex << err;
    // Read and let go again at once.
    auto dte = [&](uint32_t n) {
        lm_element_state s{};
        EXPECT_TRUE(qlm__read_and_rsv(other, LM_DTE, n, &s, LM_DTE, n, &err)) << std::hex << err;
        return s;
    };

    qdv_mount_info info{};
    int unmounted = 0, written = 0, h = -1;
    ASSERT_TRUE(qdv__mount(&ref, QDV_MODE_READ, 0, &h, &info, &unmounted, &written, &err))
        << std::hex << err;
    EXPECT_NE(info.vol_oid, 0);
    lm_element_state s = dte(1);
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    EXPECT_STREQ(dte(2).volume_id, "");
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_EQ(kd::qlm::state()->slots[i] != nullptr, i == other) << "handle " << i;
    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_UNLOAD, &h, nullptr, &written, &err))
        << std::hex << err;

    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    EXPECT_EQ(traced.find("OID MISMATCH"), std::string::npos) << traced;
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &info, &err)) << std::hex << err;
    EXPECT_STREQ(info.volume_id, "VOL002");
    s = dte(1);
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    EXPECT_STREQ(dte(2).volume_id, "");
    EXPECT_TRUE(qlm__close(other, &err)) << std::hex << err;
}

} // namespace

namespace
{

// The library manager chooses, under the automount reservation: its first
// choice is refused and unloaded, the next one is taken, and the
// reservation is let go at the end.
TEST_F(SixVolumes, TheLibraryManagerChoosesUnderTheReservation)
{
    kd_test::write_file(class_file("testing"), "mount flags:                33\n");
    cvcf__free_some_class_data(CVCF_CLASS_TESTING);
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    EXPECT_NE(traced.find("(amh) attempting automount with lm based volume selection\n"),
              std::string::npos);
    EXPECT_NE(traced.find("(ulg) (lm_amh)"), std::string::npos);
    EXPECT_NE(traced.find("(amh)    2 dropping this volume from uselist after unload\n"),
              std::string::npos);
    EXPECT_NE(traced.find("(amh)  releasing automount reservation prior to load\n"),
              std::string::npos);
    EXPECT_NE(requests().find("\n67 0x0\n"), std::string::npos);
    qdv_mount_info m{};
    int err = 0;
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_STREQ(m.volume_id, "VOL002");
    uint32_t cookie = 0;
    EXPECT_TRUE(qsd__reserve(QSD_RES_AUTOMOUNT, &library->header.uuid, &cookie, nullptr, &err))
        << std::hex << err;
}

} // namespace

namespace
{

// A mount in a library drive tells the library manager the volume id and
// oid of the drive's cartridge; an unmount that unloads puts it back in
// its slot through the library.
TEST_F(SixVolumes, MountAndUnmountReachTheLibrary)
{
    int err = 0;
    int index = qlm__open(nullptr, drive, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err;
    ASSERT_TRUE(qlm__move(index, 1, QLM_REF_BARCODE, "VT0002", QLM_REF_NORMAL, "0", &err))
        << std::hex << err;
    qdv_mount_info info{};
    int unmounted = 0, written = 0, h = -1;
    ASSERT_TRUE(qdv__mount(&ref, QDV_MODE_READ, 0, &h, &info, &unmounted, &written, &err))
        << std::hex << err;
    lm_element_state s{};
    ASSERT_TRUE(qlm__read_and_rsv(index, LM_DTE, 1, &s, LM_NO_TYPE, 0, &err)) << std::hex << err;
    EXPECT_STREQ(s.volume_id, "VOL002");
    EXPECT_NE(info.vol_oid, 0);
    EXPECT_EQ(s.u.oid, uint32_t(info.vol_oid));
    ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;

    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_UNLOAD, &h, nullptr, &written, &err))
        << std::hex << err;
    char name[32] = {};
    ASSERT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, name, &err)) << std::hex << err;
    EXPECT_STREQ(name, "");
    index = qlm__open(library, nullptr, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err;
    ASSERT_TRUE(qlm__read_and_rsv(index, LM_SE, 3, &s, LM_NO_TYPE, 0, &err)) << std::hex << err;
    EXPECT_FALSE(s.flags & LM_ES_VACANT);
    EXPECT_STREQ(s.barcode, "VT0002");
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace

namespace
{

// A slot another session holds is read again, as patiently as the pass
// allows, and then passed over.
TEST_F(SixVolumes, AReservedSlotIsPassedOverAfterThePassesPatience)
{
    kd_test::HelperProcess other;
    std::vector<std::string> args = helper_args;
    args.insert(args.end(), {"hold", "2"});
    ASSERT_TRUE(other.start("second_program", args));
    ASSERT_TRUE(other.wait_ready()) << other.output();
    ASSERT_NE(other.output().find("held 0x0"), std::string::npos) << other.output();
    int err = 0;
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    EXPECT_NE(traced.find("(pqrs) element 0x2 still reserved after 6 attempts, skipping\n"),
              std::string::npos);
    EXPECT_NE(traced.find("(amh)    2 get_el_p failed - "), std::string::npos);
    EXPECT_EQ(traced.find("(amh)    2 loading\n"), std::string::npos);
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_STREQ(m.volume_id, "VOL002");
}

} // namespace

namespace
{

// The volume already in the drive is tried first; told not to, the search
// puts it back in its slot and scans.
TEST_F(SixVolumes, TheLoadedVolumeIsTriedFirst)
{
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    ASSERT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    traced.clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), 0);
    EXPECT_NE(traced.find("(amh)  pass 0 - trying to automount loaded volume\n"),
              std::string::npos);
    EXPECT_NE(traced.find("(amh)  automount of loaded volume succeeded\n"), std::string::npos);
    EXPECT_EQ(traced.find("loading"), std::string::npos) << traced;

    traced.clear();
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE | QDV_AMH_NOT_LOADED, &req), 0);
    EXPECT_EQ(traced.find("pass 0"), std::string::npos);
    size_t unload = traced.find("(una)  unload_anywhere entered\n");
    ASSERT_NE(unload, std::string::npos) << traced;
    EXPECT_LT(unload, traced.find("loading")) << traced;
}

} // namespace

namespace
{

// A ZANTU library's search has a fourth pass, for unlabelled cartridges
// outside the scratch pools, and reaches its library daemon.
TEST_F(Automount, AZantuLibraryIsSearchedInFourPasses)
{
    library->flags |= QDE_FLAG_ZAN;
    std::strcpy(library->zantu_host, "zanhost");
    library->zantu_port = 5000;
    library->zan_id = 3;
    std::strcpy(library->zantu_userid, "ops");
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, 88, " -a zanhost -p 5000 -i 3 -u ops -l vlib",
                                   std::stoi(helper_args[1]), CVD_PORT_KEEP, &err));
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), QDV_ERR_NO_USABLE_VOLUME);
    EXPECT_NE(traced.find("(amh)  beginning pass 4, mediainfo pass 1\n"), std::string::npos);
    EXPECT_NE(traced.find("(amh)  end of pass 4 at "), std::string::npos);
}

} // namespace

namespace
{

// Ten blank cartridges in slots 2 to 11, and a changer whose first nine moves fail: seven
// with the library's hardware errors, one with another fault, and then
// once more a hardware error.
class FailingChanger : public Automount
{
  protected:
    std::string slots() const override
    {
        std::string s;
        for (int i = 1; i <= 10; ++i)
            s += "in se" + std::to_string(i) + ": barcode " + barcode(i) + "\n";
        return s;
    }
    void before_robot() override
    {
        for (int i = 1; i <= 10; ++i) {
            int err = 0;
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + barcode(i)).c_str(), 8, 0, &err)) << err;
        }
    }
    std::vector<std::string> robot_options() const override
    {
        // Cover open, pick error, an invalid field (no hardware error),
        // internal failure, move failure, positioning error, internal
        // failure, cover open; and one internal failure more.
        return {"quick", "move-faults=" + lib_dir +
                             ":04/83,15/81,24/00,44/00,3b/81,15/00,44/00,04/83,44/00"};
    }
    static std::string barcode(int i) { return "HW" + std::to_string(1000 + i); }
    // The slots whose load failed, in order.
    static std::vector<int> failed_loads()
    {
        std::vector<int> slots;
        for (size_t at = traced.find(" load failed - "); at != std::string::npos;
             at = traced.find(" load failed - ", at + 1))
            slots.push_back(std::atoi(traced.c_str() + traced.rfind("(amh)", at) + 5));
        return slots;
    }
};

// Six hardware errors of loads are borne and the seventh ends the call,
// other load faults not counting; the count starts again with each call.
TEST_F(FailingChanger, TheSeventhHardwareErrorOfALoadEndsTheCall)
{
    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE, &req), TH_ERR_COVER_IS_OPEN);
    EXPECT_EQ(failed_loads(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9})) << traced;
    for (const char *text :
         {"(amh)    2 load failed - cover is open",
          "(amh)    3 load failed - pick error (problem with gripper)",
          "(amh)    4 load failed - invalid cdb field", "(amh)    5 load failed - internal failure",
          "(amh)    6 load failed - move failure",
          "(amh)    7 load failed - mechanical positioning error"})
        EXPECT_NE(traced.find(text), std::string::npos) << text;
    EXPECT_EQ(traced.find("(amh)   10 loading"), std::string::npos) << traced;
    qdv_mount_info m{};
    int err = 0;
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_EQ(m.rw_mode, QDV_MODE_UNKNOWN);

    traced.clear();
    int second = automount(QDV_AMH_ANY_DRIVE, &req);
    EXPECT_EQ(failed_loads(), std::vector<int>{2}) << traced;
    EXPECT_NE(traced.find("(amh)    3 loading"), std::string::npos) << traced;
    EXPECT_NE(second, TH_ERR_INTERNAL_FAILURE);
}

} // namespace
