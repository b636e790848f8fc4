// The set-up of a backup by the real program: the real kdserviced as the
// administrative server with the catalog, a virtual library and drive
// behind kdndmpd (the tape host "tapehost", kdndmpd_tape_host.h), and the
// NDMP test server of the client "filer" whose data service streams a tree
// to kdndmpd's mover.
#ifndef KDTAR_TESTS_BACKUP_PROGRAM_FIXTURE_H
#define KDTAR_TESTS_BACKUP_PROGRAM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "core/tools/tools.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/kdndmpd_tape_host.h"
#include "programs/kdtar/tests/kdtar_installation.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class KdtarBackup : public KdtarInstallation
{
  protected:
    static int shell(const std::string &cmd, std::string *out)
    {
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        if (p == nullptr) return -1;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        return pclose(p);
    }

    kd_test::HelperProcess data_server;
    kd_test::KdndmpdTapeHost ndmpd;
    std::unique_ptr<kd_test::NdmpRelay> relay; // in front of kdndmpd
    bool with_relay = false;
    // With relay_filer set before start_filer, filer_relay stands in front
    // of the filer's server (one session's connection).
    bool relay_filer = false;
    std::unique_ptr<kd_test::NdmpRelay> filer_relay;
    std::string tree, bdf;

    void SetUp() override
    {
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        // The virtual drive the NDMP server's tape service stands in front
        // of, with block positions and a position query that tells BOT.
        write_drive_types(true);
        write_robot_types();
        library_with_drive();
        if (HasFatalFailure()) return;
        blank_tape_in_drive("T1", 64);
        if (HasFatalFailure()) return;
        blank_tape = tape_files();

        tree = work.path() + "/tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
        std::ofstream(tree + "/a.txt") << "alpha\n";
        std::ofstream(tree + "/sub/b.bin") << std::string(300000, 'b');
    }

    // The tape host (the drive its device "ndmpdrive") and the NDMP
    // server of the client "filer", whose data service sends the tree to
    // the mover over TCP; kdndmpd itself starts with the daemon.
    // relayed: the tape host's connection (one session's) passes a relay.
    // filer_words: more option words for the filer's server.
    void start_filer(bool relayed = false, const std::vector<std::string> &filer_words = {})
    {
        with_relay = relayed;
        std::vector<std::string> filer = {"tape-mover=" + work.path() + "/unused",
                                          "os=NetApp Release 8.1"};
        filer.insert(filer.end(), filer_words.begin(), filer_words.end());
        ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer, filer));
        ASSERT_TRUE(data_server.wait_ready());
        qho_host *tape_host = kd_test::KdndmpdTapeHost::make_host();
        ASSERT_NE(tape_host, nullptr);
        const int filer_port = kd_test::ndmp_test_server_port(data_server);
        if (relay_filer) filer_relay = std::make_unique<kd_test::NdmpRelay>(filer_port);
        ASSERT_NE(ndmp_host("filer", relay_filer ? filer_relay->port() : filer_port), nullptr);
        qde_device *drive = create_object<qde_device>(
            QOB_TYPE_DEVICE, "ndmpdrive",
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = QDE_KIND_TAPE;
                d->in_service = 1;
                int err = 0;
                qde__add_attachment(d, &tape_host->header.uuid, drive_dir.c_str(), nullptr, &err);
            },
            nullptr);
        ASSERT_NE(drive, nullptr);
    }

    // A host whose NDMP server listens on port (user and password "ndmp").
    static qho_host *ndmp_host(const std::string &name, int port)
    {
        return kd_test::ndmp_loopback_host(name, port);
    }

    // The real kdserviced, with the test's scheduler, then kdndmpd routed
    // to it.
    void start_daemon()
    {
        start_serviced(true);
        if (HasFatalFailure()) return;
        start_ndmpd();
    }
    void start_ndmpd()
    {
        ASSERT_TRUE(ndmpd.start(root, temp));
        if (!with_relay) return;
        relay = std::make_unique<kd_test::NdmpRelay>(ndmpd.port());
        kd_test::KdndmpdTapeHost::route_to(relay->port());
    }
    void TearDown() override
    {
        ndmpd.stop();
        KdtarInstallation::TearDown();
    }

    // The one who runs the test, logged in as a user who may back up and
    // manage devices.
    void logged_in_user()
    {
        log_in_operator("kdtar-users", (1u << 3) | (1u << 4) | (1u << 12), false);
    }

    kd_test::ProgramResult backup(std::vector<std::string> more = {})
    {
        bdf = work.path() + "/filer.bdf";
        kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
        std::vector<std::string> args = {
            "-g", bdf, "-f", "ndmpdrive", "-y", work.path() + "/status", "-Xsa_drive"};
        args.insert(args.end(), more.begin(), more.end());
        return kd_test::run_program(KDTAR_PROGRAM, args);
    }

    std::string first_tape_file(int size) { return kd_test::first_tape_file(drive_dir, size); }

    // The names and contents of the tape's files: a drive opened and closed
    // again leaves its position in them.
    std::string tape_files() const
    {
        std::string out;
        EXPECT_EQ(shell("cd " + lib_dir + "/T1 && for f in $(ls | sort); do echo \"== $f\"; "
                        "od -An -tx1 \"$f\"; done",
                        &out),
                  0);
        return out;
    }
    std::string blank_tape;
};

} // namespace kd_test

#endif
