// An installation around a real kdtar run through NDMP: this host the
// administrative server (the test service daemon with the catalog and the
// object store, which trusts it), a virtual library with one drive and a
// blank tape, kdndmpd as the NDMP server "tapehost" in front of that drive
// (its device "ndmpdrive", whose mover writes and reads the tape; kdtar
// logs in with a token of this host's service daemon, the daemon's), the
// NDMP test server of "filer", whose data service streams a tree with tar
// and restores one, a scheduler that takes the sessions' progress, and a
// user who may back up, restore and read every file-system image. The
// round trip, blank medium and restart tests and the backup and restore
// benchmark share it.
//
// kdndmpd reaches the daemon through the routes of its environment, so it
// starts after the daemon, and the daemon reads the host objects when it
// starts: "tapehost" therefore names the NDMP port 10000, which nothing
// binds, and the test's processes route it to kdndmpd's port.
//
// A test asks for kdndmpd (with_kdndmpd); the others, and those that give
// tape_words, have the NDMP test server in front of the drive, which
// tape_words configure ("fail-after=N": a mover that fails after N
// bytes).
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
#include "core/testsupport/ndmp_device_server.h"
#include "core/testsupport/service_daemon.h"
#include "programs/kdtar/tests/kdtar_installation.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/testsupport/kdndmpd_server.h"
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
    HelperProcess tape_server, filer, scheduler_stub;
    NdmpdServer ndmpd;
    // Set before SetUp: the directory the library's tapes are kept in
    // (empty: the installation's), and the blank tape's capacity.
    std::string tape_parent;
    uint32_t tape_megabytes = 64;
    // The kdtar that kdtar() runs.
    std::string kdtar_program = KDTAR_PROGRAM;
    // Set before SetUp: more option words for the tape server, the filer's
    // server and the daemon.
    std::vector<std::string> tape_words, filer_words, daemon_words;
    // Set before SetUp: a scheduler that takes a session's progress, named
    // by the administrative server's daemon (false: the test names its own).
    bool with_scheduler = true;
    // Set before SetUp: kdndmpd is the tape host.
    bool with_kdndmpd = false;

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

    // Starts the tape server and the filer's server (again: a session that
    // was killed leaves their services as it left them) and points their
    // host objects at them.
    void start_ndmp_servers()
    {
        std::vector<std::string> words;
        if (!real_tape_host()) {
            words = {"tape-drive=" + drive_dir};
            words.insert(words.end(), tape_words.begin(), tape_words.end());
            ASSERT_TRUE(tape_server.start(kNdmpDeviceServer, words));
            ASSERT_TRUE(tape_server.wait_ready()) << tape_server.output();
        }
        words = {"tape-mover=" + work.path() + "/unused", "os=NetApp Release 8.1"};
        // kdndmpd's mover sends a restore's stream only as asked.
        if (real_tape_host()) words.push_back("data-read");
        words.insert(words.end(), filer_words.begin(), filer_words.end());
        ASSERT_TRUE(filer.start(kNdmpTestServer, words));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        if (tape_host == nullptr) {
            tape_host = ndmp_loopback_host(
                "tapehost", real_tape_host() ? kTapeHostPort : ndmp_test_server_port(tape_server),
                real_tape_host() ? QHO_ACCESS_KD : QHO_ACCESS_NDMP);
            filer_host = ndmp_loopback_host("filer", ndmp_test_server_port(filer));
            ASSERT_NE(tape_host, nullptr);
            ASSERT_NE(filer_host, nullptr);
            return;
        }
        for (auto [host, server] :
             {std::pair{tape_host, &tape_server}, std::pair{filer_host, &filer}}) {
            if (host == tape_host && real_tape_host()) continue;
            host->ndmp_port = static_cast<uint32_t>(ndmp_test_server_port(*server));
            int err = 0;
            ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &host->header, nullptr, &err))
                << std::hex << err;
        }
    }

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
                          qde__add_attachment(d, &tape_host->header.uuid,
                                              real_tape_host() ? drive_dir.c_str() : "nrst0a",
                                              nullptr, &err);
                      },
                      nullptr),
                  nullptr);

        log_in_operator("operators", (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 12),
                        true);

        if (with_scheduler) {
            ASSERT_TRUE(scheduler_stub.start(kServiceDaemon, {"jobs"}));
            ASSERT_TRUE(scheduler_stub.wait_ready()) << scheduler_stub.output();
            daemon_words.insert(
                daemon_words.end(),
                {"admin-server", "15=" + std::to_string(service_daemon_port(scheduler_stub))});
        }
        // The backup saves the image's EDCF there: this host is trusted.
        // kdndmpd proves itself this host's to have the DMA's tokens
        // validated; the test daemon takes its word for that.
        daemon_start_words = admin_daemon_words(
            real_tape_host() ? std::vector<std::string>{"qor", "trust-all", "rights=3"}
                             : std::vector<std::string>{"qor", "trust-all"});
        daemon_start_words.insert(daemon_start_words.end(), daemon_words.begin(),
                                  daemon_words.end());
        start_daemon();
    }

    // Starts the administrative server's daemon (again: it reads the host
    // objects when it starts) and routes its port; then kdndmpd, whose
    // routes name the daemon's port.
    void start_daemon()
    {
        start_admin_daemon(daemon_start_words);
        if (HasFatalFailure() || !real_tape_host()) return;
        start_ndmpd();
    }

    // (Re)starts kdndmpd in this installation, routed to the daemon, and
    // routes the tape host's NDMP port to it.
    void start_ndmpd()
    {
        ndmpd.stop();
        inst.root = root;
        inst.temp = temp;
        inst.env = {"KDREGISTRY=" + root + "/registry"};
        std::vector<std::string> env;
        for (const char *map : kAdminPortMaps)
            if (const char *to = std::getenv(map)) env.push_back(std::string(map) + "=" + to);
        ASSERT_TRUE(ndmpd.start(KDNDMPD_PROGRAM, inst, {}, env)) << ndmpd.output();
        setenv(kTapeHostRoute, ("127_0_0_1_" + std::to_string(ndmpd.port())).c_str(), 1);
    }

    void TearDown() override
    {
        ndmpd.stop();
        unsetenv(kTapeHostRoute);
        KdtarInstallation::TearDown();
    }

    bool real_tape_host() const { return with_kdndmpd && tape_words.empty(); }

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
        std::string tape = tape_server.output();
        if (real_tape_host()) {
            tape = inst.log();
            if (exists(temp + "/kdndmpdms.log"))
                tape += "\nmover:\n" + read_file(temp + "/kdndmpdms.log");
        }
        return "\ntape server:\n" + tape + "\nfiler:\n" + filer.output() + "\ndaemon:\n" +
               daemon.output();
    }

  private:
    static constexpr int kTapeHostPort = 10000;
    static constexpr const char *kTapeHostRoute = "TBR_MAP_127_0_0_1_10000";
    NdmpdInstallation inst;
    qho_host *tape_host = nullptr, *filer_host = nullptr;
    std::vector<std::string> daemon_start_words;
};

} // namespace kd_test

#endif
