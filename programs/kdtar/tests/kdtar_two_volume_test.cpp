// A backup that does not fit on one volume, with the real program: kdtar -g
// has the data service of the NDMP host "filer" stream a tree to the mover
// of kdndmpd in front of a virtual drive of a virtual library; the
// first tape is small, so the mover pauses at its early warning, kdtar ends
// the volume and the library's robot daemon kdrobotd swaps the second tape
// in. The image's labels are then shown and it is restored, across the two
// volumes, with the real program. The real kdserviced is the administrative
// server with the catalog and the object store, and this host's service
// daemon, which starts kdrobotd for the library and the test's scheduler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/tools/library_commands.h"
#include "core/media/library_client.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/objects/object_repository.h"
#include "core/tools/tools.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/tests/kdtar_installation.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/testsupport/this_host_installation.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/command_output.h"

namespace
{

class KdtarTwoVolumes : public kd_test::KdtarInstallation
{
  protected:
    static constexpr int kTapeHostPort = 10000;
    static constexpr const char *kTapeHostRoute = "TBR_MAP_127_0_0_1_10000";
    kd_test::HelperProcess filer;
    kd_test::NdmpdServer ndmpd;
    kd_test::NdmpdInstallation inst;
    std::string tree, dest;
    qde_device *library = nullptr, *drive = nullptr;

    void SetUp() override
    {
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        int err = 0;

        // A load waits for the drive to read the beginning of the tape; the
        // library answers its inquiry as the virtual library.
        write_drive_types(true);
        kd_test::write_test_robot_table(root);
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KDROBOTD_PROGRAM, (root + "/bin/kdrobotd").c_str()), 0);
        library = virtual_library();
        ASSERT_NE(library, nullptr);
        // Two blank tapes: T1 of one megabyte in slot 1, T2 with room to
        // spare in slot 2; the drive is empty.
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/T1").c_str(), 1, 0, &err)) << err;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/T2").c_str(), 64, 0, &err)) << err;
        char path[CS_PATH_MAX], rel[128];
        cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
        write_admin(path, "in se0: barcode T1\nin se1: barcode T2\n");

        // About 1.5 megabytes under one top directory (restored under its
        // own name, as a NetApp data service wants it): more than the first
        // tape holds.
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        const std::string top = tree + "/top";
        ASSERT_EQ(sh("mkdir -p " + top + "/a/deep " + top + "/empty " + dest +
                     " && printf 'one\\n' > " + top + "/a/f1 && head -c 700000 /dev/urandom > " +
                     top + "/a/deep/big1 && head -c 800000 /dev/urandom > " + top +
                     "/big2 && : > " + top + "/zero && chmod 0600 " + top + "/a/f1 && chmod 0751 " +
                     top + "/a/deep && chmod 0700 " + top + "/empty && chmod 0640 " + top +
                     "/big2 && touch -d '2020-02-03 04:05:06' " + top + "/a/f1 " + top + "/big2"),
                  0);

        start_servers();
    }
    void TearDown() override
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (rlm_up) rlm__term(&err);
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        if (qzn_up) qzn__term();
        if (HasFailure()) std::fprintf(stderr, "robot:\n%s\n", robot_log().c_str());
        ndmpd.stop();
        unsetenv(kTapeHostRoute);
        KdtarInstallation::TearDown();
    }

    // kdndmpd in front of the library's drive (host "tapehost", the drive
    // its device "ndmpdrive", in the library as the same drive number); the
    // NDMP server of "filer"; the daemon, which starts the robot daemon of
    // the library for the first session; the one who runs the test, logged
    // in as a user who may back up, restore and read every file-system
    // image.
    void start_servers()
    {
        // The library's one drive is reached through kdndmpd on tapehost,
        // which opens it on this host as a virtual drive. kdndmpd reaches
        // the daemon through the routes of its environment, so it starts
        // after the daemon, which reads the host objects when it starts:
        // "tapehost" names the NDMP port kTapeHostPort, which nothing binds,
        // and the test's processes route it to kdndmpd's port.
        qho_host *tape_host = kd_test::ndmp_loopback_host("tapehost", kTapeHostPort, QHO_ACCESS_KD);
        ASSERT_NE(tape_host, nullptr);
        drive = create_object<qde_device>(
            QOB_TYPE_DEVICE, "ndmpdrive",
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = QDE_KIND_TAPE | RVD_FLAG_VIRTUAL;
                d->in_service = 1;
                d->library = library->header.uuid;
                d->dte = 1;
                int err = 0;
                qde__add_attachment(d, &tape_host->header.uuid, drive_dir.c_str(), nullptr, &err);
                qde__add_attachment(d, &me, drive_dir.c_str(), nullptr, &err);
            },
            nullptr);
        ASSERT_NE(drive, nullptr);
        ASSERT_TRUE(filer.start(kd_test::kNdmpTestServer, {"tape-mover=" + work.path() + "/unused",
                                                           "os=NetApp Release 8.1", "data-read"}));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        ASSERT_NE(kd_test::ndmp_loopback_host("filer", kd_test::ndmp_test_server_port(filer)),
                  nullptr);

        log_in_operator("operators", (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 12),
                        true);

        // kdrobotd reaches the daemon as its host's service daemon and as
        // the administrative server.
        serviced.map_own_port({kAdminIp});
        start_serviced(true);
        if (HasFatalFailure()) return;
        start_ndmpd();
        if (HasFatalFailure()) return;

        // The operator loads T1 into the drive: a program of this host,
        // proven by its certificate.
        ASSERT_EQ(qzn__init(), QZN_VERSION);
        qzn_up = true;
        int err = 0;
        ASSERT_EQ(rlm__init(), RLM_VERSION);
        rlm_up = true;
        ASSERT_TRUE(qtl__set_rights(QCL_RIGHT_MANAGEDEVS, 0, &err)) << err;
        ASSERT_TRUE(pr__register_component(51, &err));
        cvd_bhandle *shared = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err))
            << std::hex << err;
        cvu__register_shared_conn(shared);
        const int index = qlm__open(nullptr, drive, nullptr, &err);
        ASSERT_GE(index, 0) << std::hex << err << robot_log();
        EXPECT_TRUE(rlm__command(index, "loadvol 1", &err)) << std::hex << err << robot_log();
        ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
    }
    bool qzn_up = false, rlm_up = false;

    // The log of the library's robot daemon.
    std::string robot_log() const
    {
        char path[1100];
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_DEVICE_LOG_BY_NAME, "vlib kdrobotd", path, sizeof path, 0,
                              &err) ||
            !kd_test::exists(path))
            return "";
        return kd_test::read_file(path);
    }

    // kdndmpd in this installation, routed to the daemon; the tape host's
    // NDMP port is routed to it.
    void start_ndmpd()
    {
        inst.root = root;
        inst.temp = temp;
        inst.env = {"KDREGISTRY=" + root + "/registry"};
        std::vector<std::string> env;
        for (const char *map : kd_test::kAdminPortMaps)
            if (const char *to = std::getenv(map)) env.push_back(std::string(map) + "=" + to);
        ASSERT_TRUE(ndmpd.start(KDNDMPD_PROGRAM, inst, {}, env)) << ndmpd.output();
        setenv(kTapeHostRoute, ("127_0_0_1_" + std::to_string(ndmpd.port())).c_str(), 1);
    }

    // The operator puts the tape of slot into the drive (the one there
    // goes back to its slot).
    void load(int slot)
    {
        int err = 0;
        const int index = qlm__open(nullptr, drive, nullptr, &err);
        ASSERT_GE(index, 0) << std::hex << err << robot_log();
        EXPECT_TRUE(rlm__command(index, "unloadvol", &err)) << std::hex << err;
        EXPECT_TRUE(rlm__command(index, ("loadvol " + std::to_string(slot)).c_str(), &err))
            << std::hex << err << robot_log();
        ASSERT_TRUE(qlm__close(index, &err)) << std::hex << err;
    }

    // Every tape file of the loaded tape, read block after block through
    // the device layer as any reader of the drive would.
    std::vector<std::string> tape_files()
    {
        std::vector<std::string> files;
        int err = 0;
        const int h = wst__open(nullptr, drive_dir.c_str(), O_RDONLY, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        if (h < 0) return files;
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        std::vector<char> block(65536);
        std::string file;
        for (;;) {
            st = wst_status{};
            const int n = wst__exec(h, WST_OP_READ, block.data(), int(block.size()), 0, &st);
            if (n < 0 || (st.checks & WST_CHK_BLANK_TAPE) != 0) break;
            if ((st.checks & WST_CHK_FILEMARK) != 0) {
                files.push_back(file);
                file.clear();
                continue;
            }
            file.append(block.data(), block.size() - size_t(st.resid));
        }
        // The last file may end at the end of the data without a mark.
        if (!file.empty()) files.push_back(file);
        wst__close(h, &err);
        return files;
    }

    kd_test::ProgramResult kdtar(std::vector<std::string> args)
    {
        return run_kdtar(std::move(args), {"-f", "ndmpdrive"});
    }
    // Rewrites the EDCF object of the image whose label is given without
    // its section variables: its one tree keeps its paths, its saved
    // environment and its first block.
    void strip_edcf_sections(const std::string &label)
    {
        ASSERT_EQ(label.size(), size_t(QVL_LABEL_SIZE));
        const std::string text = label.substr(QVL_LB_EDCF_UUID, 36);
        uu_uuid id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id, text.c_str(), &err)) << text;
        FILE *f = nullptr;
        ASSERT_TRUE(qor__fetch(QOB_TYPE_EDCF, &id, &f, QOR_MODE_READ, &err)) << std::hex << err;
        std::string kept, dropped;
        char line[4096];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const std::string l = line;
            const bool section = l.rfind("vQTAR_", 0) == 0 &&
                                 l.rfind("vQTAR_FIRST_BLOCK=", 0) != 0 &&
                                 l.rfind("vQTAR_CLIENT_", 0) != 0;
            (section ? dropped : kept) += l;
        }
        std::fclose(f);
        ASSERT_NE(dropped.find("vQTAR_VOLUME_ID1=VOL000002\n"), std::string::npos) << dropped;
        ASSERT_TRUE(
            qor__local_open(QOB_TYPE_EDCF, &id, nullptr, QOR_MODE_WRITE, 0, &f, nullptr, 0, &err))
            << std::hex << err;
        std::fwrite(kept.data(), 1, kept.size(), f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    std::string servers() const
    {
        std::string tape = inst.log();
        if (kd_test::exists(temp + "/kdndmpdms.log"))
            tape += "\nmover:\n" + kd_test::read_file(temp + "/kdndmpdms.log");
        return "\ntape server:\n" + tape + "\nfiler:\n" + filer.output() + "\ndaemon:\n" +
               kd_test::serviced_log(installation()) + "\nrobot:\n" + robot_log();
    }
};

// The run ends well: 0, with no warning on the way.
bool ended_well_two_volume(const kd_test::ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The label a tape file holds: its tar header names ###LABEL, the label
// follows it.
std::string label_of(const std::string &file)
{
    const size_t at = file.find("###LABEL");
    if (at == std::string::npos || at % 512 != 0 || file.size() < at + 512 + QVL_LABEL_SIZE)
        return "";
    return file.substr(at + 512, QVL_LABEL_SIZE);
}

std::string text_at(const std::string &label, size_t at)
{
    return label.substr(at, label.find('\0', at) - at);
}

// The files under dir with their modes and modification times.
std::string listing(const std::string &dir)
{
    return kd_test::command_output(
        "cd '" + dir + "' && find . -mindepth 1 -exec stat -c '%n %a %F %Y' {} + | sort");
}

TEST_F(KdtarTwoVolumes, ABackupAcrossTheEndOfTheFirstTapeIsRestoredAsItWas)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-J", "-SG", "-SU"});
    ASSERT_TRUE(ended_well_two_volume(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    const std::string status = kd_test::read_file(work.path() + "/status");
    ASSERT_EQ(status.rfind("status 0\n", 0), 0u) << b.output;
    // The session's status names both volumes it wrote, in order.
    EXPECT_NE(status.find("\nvolumes VOL000001 VOL000002\nvoltags T1 T2\n"), std::string::npos)
        << status;

    // The library swapped T2 in; it is labelled as the set's second
    // volume, and its image's EDCF names both volumes.
    std::vector<std::string> t2 = tape_files();
    ASSERT_FALSE(t2.empty());
    std::string label = label_of(t2[0]);
    ASSERT_FALSE(label.empty()) << t2[0].substr(0, 1024);
    EXPECT_EQ(text_at(label, QVL_LB_VOLUME_ID), "VOL000002");
    EXPECT_EQ(text_at(label, QVL_LB_PREVIOUS), "VOL000001");
    EXPECT_EQ(qvl__label_number(label.data(), QVL_LB_SEQUENCE, QVL_LW_NUMBER), 2);
    EXPECT_NE(t2[0].find("vQTAR_VOLUME_ID0=VOL000001\n"), std::string::npos);
    EXPECT_NE(t2[0].find("vQTAR_VOLUME_ID1=VOL000002\n"), std::string::npos);

    // T1's last tape file is the end-of-volume label naming the next one.
    load(1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> t1 = tape_files();
    ASSERT_GE(t1.size(), 2u);
    EXPECT_EQ(text_at(label_of(t1[0]), QVL_LB_VOLUME_ID), "VOL000001");
    label = label_of(t1.back());
    ASSERT_FALSE(label.empty()) << t1.back().substr(0, 1024);
    EXPECT_EQ(label[QVL_LB_MARKER], QVL_MARKER_END_OF_VOLUME);
    EXPECT_EQ(text_at(label, QVL_LB_VOLUME_ID), "VOL000002");

    // Label displays of each volume and a listing, from the beginning of
    // the volume the library loads. A walk over the set stops at the end
    // of the first volume and names the next one; on the second it meets
    // the image's end. The names of an NDMP image are not listed.
    struct Case {
        int slot;
        std::vector<std::string> args;
        int exit; // -1: ended well
        const char *said;
    };
    const Case cases[] = {
        {1, {"-z"}, -1, "    Volume ID:          VOL000001\n"},
        {2, {"-z"}, -1, "    File section:       2\n"},
        {1,
         {"-F", "a", "-z", "-z"},
         -1,
         "End of volume; the next volume in the volume set is VOL000002.\n"},
        {2, {"-F", "a", "-z", "-z"}, -1, "End of volume set.\n"},
        {1,
         {"-t", "-F", "1", "-H", "filer"},
         1,
         "this backup image contains NDMP \"dump\" backup data."},
    };
    for (const Case &c : cases) {
        std::string shown = std::to_string(c.slot) + ":";
        for (const std::string &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        load(c.slot);
        ASSERT_FALSE(HasFatalFailure());
        kd_test::ProgramResult r = kdtar(c.args);
        if (c.exit < 0)
            EXPECT_TRUE(ended_well_two_volume(r)) << r.output;
        else
            EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.exit)
                << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    }

    // The restore starts on T1 and asks for T2 where the image goes on; the
    // restore description puts the tree's top directory into dest.
    load(1);
    ASSERT_FALSE(HasFatalFailure());
    write_rdf("tv", tree + "/top", dest + "/top");
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:tv", "-J"});
    EXPECT_TRUE(kd_test::kdtar_ended_with_rename_warning(r)) << r.output << servers();
    EXPECT_NE(r.output.find("The Volume ID of the next tape needed is VOL000002 (tag T2).\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(sh("diff -r " + tree + " " + dest), 0) << r.output << servers();
    EXPECT_NE(kd_test::read_file(work.path() + "/status")
                  .find("\nvolumes VOL000001 VOL000002\nvoltags T1 T2\n"),
              std::string::npos)
        << kd_test::read_file(work.path() + "/status");
    EXPECT_EQ(listing(tree), listing(dest));

    // An EDCF without sections (its writer could not match them to the
    // volumes) gives the restore an unbounded read window: the mover stops
    // at the end of each tape file instead of at a section's end. On T1 the
    // end-of-volume label there names T2; on T2 the image's trailer label
    // follows, and the restore ends there without asking for a third tape.
    load(1);
    ASSERT_FALSE(HasFatalFailure());
    t1 = tape_files();
    ASSERT_FALSE(t1.empty());
    strip_edcf_sections(label_of(t1[0]));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(sh("rm -rf " + dest + " && mkdir " + dest), 0);
    r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:tv", "-J"});
    EXPECT_TRUE(kd_test::kdtar_ended_with_rename_warning(r)) << r.output << servers();
    const std::string asked = "The Volume ID of the next tape needed is ";
    const size_t first = r.output.find(asked + "VOL000002 (tag T2).\n");
    EXPECT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(asked, first + 1), std::string::npos) << r.output;
    EXPECT_EQ(sh("diff -r " + tree + " " + dest), 0) << r.output << servers();
    EXPECT_EQ(listing(tree), listing(dest));
}

} // namespace
