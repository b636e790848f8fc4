// The automount search of a library drive against the test robot daemon
// serving the virtual library, with the real service daemon keeping the
// reservations and the catalog: the cases that need the operator's
// mail, a ZANTU library or a scripted changer's hardware faults. The rest is tested
// against the real robot daemon (programs/kdrobotd/tests).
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
        // The real service daemon of this installation, taking this
        // host's object as the test made it.
        catalog_started = true;
        catalog_daemon.start(root, false);
        if (HasFatalFailure()) return;
        const int port = catalog_daemon.port();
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
    // The service daemon's port, the robot daemon's port and the ids the
    // test robot daemon took.
    std::vector<std::string> helper_args;
};

// Six labelled cartridges, the first write-protected: that one is dropped
// from the drive's use list with a mail to the operator, and the next one
// is mounted for overwriting.
class SixVolumes : public Automount
{
  protected:
    virtual int volume_count() const { return 6; }
    virtual bool first_protected() const { return true; }
    std::string slots() const override
    {
        std::string s;
        for (int i = 1; i <= volume_count(); ++i)
            s += "in se" + std::to_string(i) + ": barcode VT000" + std::to_string(i) + "\n";
        return s;
    }
    void before_robot() override
    {
        for (int i = 1; i <= volume_count(); ++i) {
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
        if (!first_protected()) return;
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

// A search that resumes finds the drive's automount state marking the
// first cartridge's element as looked at. Marks of the searching job, or of no
// named job (a file written before states named their job, or a search
// outside a job), still steer it past that slot; marks another job left
// (a job that died in its mount) do not.
struct LeftMarks {
    const char *name;
    const char *marked_by; // the file's job line; empty: none
    const char *searching; // the job this search runs for; empty: none
    const char *mounted;
};

class MarkedState : public SixVolumes, public ::testing::WithParamInterface<LeftMarks>
{
  protected:
    int volume_count() const override { return 2; }
    bool first_protected() const override { return false; }
};

TEST_P(MarkedState, OnlyTheSearchingJobsOwnMarksSteerIt)
{
    const LeftMarks &c = GetParam();
    char rel[128];
    cvcf__make_obj_rel_path(&drive->header.uuid, nullptr, rel);
    char path[CS_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_AUTOMOUNT, rel, path, sizeof path, 1, &err)) << err;
    std::string marks = "pass 1\n";
    if (*c.marked_by != '\0') marks += std::string("job ") + c.marked_by + "\n";
    write_admin(path, marks + "se 2 1\n");
    ASSERT_TRUE(qdv__set_automount_job(c.searching, &err)) << std::hex << err;

    qdv_mount_vopt write = option(QDV_VT_OVERWRITE);
    qdv_mount_req req{1, &write};
    EXPECT_EQ(automount(QDV_AMH_ANY_DRIVE | QDV_AMH_KEEP_STATE, &req), 0);
    qdv_mount_info m{};
    ASSERT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    EXPECT_STREQ(m.volume_id, c.mounted);
    // What the search leaves is its own job's.
    qdv_amh_state left{};
    ASSERT_TRUE(qdv__read_automh_state(0, 1, &drive->header.uuid, &left, &err)) << std::hex << err;
    EXPECT_STREQ(left.job, c.searching);
    qdv__free_automh_state(&left);
}

INSTANTIATE_TEST_SUITE_P(
    Automount, MarkedState,
    ::testing::Values(LeftMarks{"OfAnotherJob", "admin/47.1", "admin/48.1", "VOL001"},
                      LeftMarks{"OfThisJob", "admin/48.1", "admin/48.1", "VOL002"},
                      LeftMarks{"OfNoNamedJob", "", "admin/48.1", "VOL002"},
                      LeftMarks{"OfAJobSeenOutsideAJob", "admin/47.1", "", "VOL002"}),
    [](const ::testing::TestParamInfo<LeftMarks> &i) { return std::string(i.param.name); });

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
