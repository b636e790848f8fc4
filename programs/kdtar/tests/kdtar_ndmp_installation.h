// An installation around a real kdtar run through NDMP: this host the
// administrative server (the real kdserviced), a virtual library with one drive and a
// blank tape, kdndmpd as the NDMP server "tapehost" in front of that drive
// (its device "ndmpdrive", whose mover writes and reads the tape; kdtar
// logs in with a token of this host's service daemon, the daemon's), the
// NDMP test server of "filer", whose data service streams a tree with tar
// and restores one, a scheduler that takes the sessions' progress, and a
// user who may back up, restore and read every file-system image. The
// round trip, blank medium, restart, restore and hardware-encryption tests
// and the backup and restore benchmark share it.
//
// kdndmpd starts after the daemon and is reached through a route
// (kdndmpd_tape_host.h).
//
// A tape write that fails comes from the drive itself: fail_tape_write_at
// gives the virtual drive a bad spot at a block of the tape, where the
// mover's write fails once as a medium error.
#ifndef KDTAR_TESTS_KDTAR_NDMP_INSTALLATION_H
#define KDTAR_TESTS_KDTAR_NDMP_INSTALLATION_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "programs/kdtar/tests/kdndmpd_tape_host.h"
#include "programs/kdtar/tests/kdtar_installation.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

// The run ended well: with 0, so without a warning either.
inline bool kdtar_ended_well(const ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

class KdtarNdmpInstallation : public KdtarInstallation
{
  protected:
    HelperProcess filer;
    KdndmpdTapeHost ndmpd;
    // Set before SetUp: the directory the library's tapes are kept in
    // (empty: the installation's), and the blank tape's capacity.
    std::string tape_parent;
    uint32_t tape_megabytes = 64;
    // The kdtar that kdtar() runs.
    std::string kdtar_program = KDTAR_PROGRAM;
    // Set before SetUp: more option words for the filer's server.
    std::vector<std::string> filer_words;
    // Set before SetUp: whether the filer's restore asks the mover for the
    // whole stream at its start (false: the mover, as the protocol has it,
    // sends nothing, and a restore stands with both services active).
    bool filer_data_read = true;
    // Set before SetUp: a scheduler that takes a session's progress, started
    // by the administrative server's daemon (false: none).
    bool with_scheduler = true;
    // Set before SetUp: the option words of that scheduler (the test
    // service daemon's).
    std::vector<std::string> scheduler_words = {"jobs"};

    void SetUp() override
    {
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        // The virtual drive with block positions whose position query tells
        // BOT, in a library holding one blank tape.
        write_drive_types(true);
        write_robot_types();
        if (!tape_parent.empty()) lib_dir = tape_parent + "/vlib";
        library_with_drive();
        if (HasFatalFailure()) return;
        load_blank_tape("T1");
        if (HasFatalFailure()) return;

        start_servers();
    }

    // Makes the blank tape name in the library and puts it into the drive.
    void load_blank_tape(const std::string &name) { blank_tape_in_drive(name, tape_megabytes); }

    // Starts the filer's server (again: a session that was killed leaves
    // its services as it left them) and points the host objects at the
    // servers.
    void start_ndmp_servers()
    {
        // kdndmpd's mover sends a restore's stream only as asked.
        std::vector<std::string> words = {"tape-mover=" + work.path() + "/unused",
                                          "os=NetApp Release 8.1"};
        if (filer_data_read) words.emplace_back("data-read");
        words.insert(words.end(), filer_words.begin(), filer_words.end());
        ASSERT_TRUE(filer.start(kNdmpTestServer, words));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        if (tape_host == nullptr) {
            tape_host = KdndmpdTapeHost::make_host();
            filer_host = ndmp_loopback_host("filer", ndmp_test_server_port(filer));
            ASSERT_NE(tape_host, nullptr);
            ASSERT_NE(filer_host, nullptr);
            return;
        }
        filer_host->ndmp_port = static_cast<uint32_t>(ndmp_test_server_port(filer));
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &filer_host->header, nullptr, &err))
            << std::hex << err;
    }

    // The drive's next write at block or past it fails once as a medium
    // error (the tape's label is block 0, an image's records follow it).
    void fail_tape_write_at(uint32_t block)
    {
        mkdir(drive_dir.c_str(), 0700); // the attach point need not exist before
        write_file(drive_dir + "/write-fault", std::to_string(block) + "\n");
    }
    // Whether the drive met the bad spot.
    bool tape_write_failed() const { return !exists(drive_dir + "/write-fault"); }

    void start_servers()
    {
        start_ndmp_servers();
        if (HasFatalFailure()) return;
        ASSERT_NE(create_object<qde_device>(
                      QOB_TYPE_DEVICE, "ndmpdrive",
                      [&](qde_device *d) {
                          d->zantu_port = d->zan_id = -1;
                          d->flags = QDE_KIND_TAPE;
                          d->in_service = 1;
                          int err = 0;
                          qde__add_attachment(d, &tape_host->header.uuid, drive_dir.c_str(),
                                              nullptr, &err);
                      },
                      nullptr),
                  nullptr);

        log_in_operator("operators", (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 12),
                        true);
        start_daemon();
    }

    // Starts the administrative server's daemon (again: it reads the host
    // objects when it starts) and routes its port; then kdndmpd, whose
    // routes name the daemon's port.
    void start_daemon()
    {
        start_serviced(with_scheduler, scheduler_words);
        if (HasFatalFailure()) return;
        start_ndmpd();
    }

    // (Re)starts kdndmpd in this installation, routed to the daemon (this
    // host's own service daemon at own_daemon when given), and routes the
    // tape host's NDMP port to it.
    void start_ndmpd(int own_daemon = 0) { ASSERT_TRUE(ndmpd.start(root, temp, own_daemon)); }

    void TearDown() override
    {
        ndmpd.stop();
        KdtarInstallation::TearDown();
    }

    // kdtar with args on the NDMP drive, its status file in the work
    // directory.
    ProgramResult kdtar(std::vector<std::string> args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return run_kdtar(std::move(args), {"-f", "ndmpdrive", "-Xsa_drive"}, kdtar_program,
                         timeout);
    }
    std::string servers() const
    {
        return "\ntape server:\n" + ndmpd.log() + "\nfiler:\n" + filer.output() + "\ndaemon:\n" +
               serviced_log(installation());
    }

  private:
    qho_host *tape_host = nullptr, *filer_host = nullptr;
};

} // namespace kd_test

#endif
