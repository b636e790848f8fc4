// An installation around a real kdtar run through NDMP: this host the
// administrative server (the test service daemon with the catalog and the
// object store, which trusts it), a virtual library with one drive and a
// blank tape, the NDMP server "tapehost" in front of that drive (its
// device "ndmpdrive", whose mover writes and reads the tape), the NDMP
// server of "filer", whose data service streams a tree with tar and
// restores one, a scheduler that takes the sessions' progress, and a user
// who may back up, restore and read every file-system image. The round
// trip, blank medium and restart tests and the backup and restore
// benchmark share it.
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
#include "core/util/tests/login_fixture.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/kdtar/tests/this_host_installation.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

inline std::string rdf_be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A field of a restore description record: its length, then its bytes.
inline std::string rdf_field(const std::string &data)
{
    return rdf_be32(static_cast<uint32_t>(data.size())) + data;
}

// A restore description of one entry: from restored as to.
inline std::string rdf_one(const std::string &from, const std::string &to)
{
    return rdf_be32(1) + rdf_be32(3) + rdf_field(from) + rdf_field(to) + rdf_field("");
}

// The run ended well: with 0, so without a warning either.
inline bool kdtar_ended_well(const ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

class KdtarNdmpInstallation : public Login
{
  protected:
    static constexpr const char *kThisHost = "11111111-1111-1111-1111-111111111111";
    static constexpr const char *kAdminIp = "127.0.0.2";

    HelperProcess daemon, tape_server, filer, scheduler_stub;
    ScratchDir certs_dir, work;
    HostCertificates certs;
    std::string drive_dir, lib_dir;
    uu_uuid me{};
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

    void SetUp() override
    {
        Login::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(
            kd_test::install_this_host(certs, certs_dir.path(), db, kThisHost, kAdminIp, &me));
        int err = 0;

        // The virtual drive with block positions whose position query tells
        // BOT, in a library holding one blank tape.
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                   zeros(8) + " 6" + zeros(4) + " 1" + zeros(19) +
                                                   "\n");
        write_file(root + "/device/kd_robots",
                   "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
        lib_dir = (tape_parent.empty() ? root : tape_parent) + "/vlib";
        drive_dir = root + "/vdrive1";
        ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
        qde_device *lib = virtual_device("vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir,
                                         nullptr, 0, [](qde_device *d) {
                                             d->n_ses = 4;
                                             d->n_iees = 1;
                                         });
        ASSERT_NE(lib, nullptr);
        ASSERT_NE(virtual_device("vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, drive_dir, lib, 1),
                  nullptr);
        load_blank_tape("T1");
        if (HasFatalFailure()) return;

        start_servers();
    }
    void TearDown() override
    {
        kd_test::unroute_admin_port();
        int err = 0;
        qde__local_teardown(&err);
        qde__term();
        Login::TearDown();
    }

    static int sh(const std::string &command) { return std::system(command.c_str()); }

    // Makes the blank tape name in the library and puts it into the drive.
    void load_blank_tape(const std::string &name)
    {
        int err = 0;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), tape_megabytes, 0, &err)) << err;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, name.c_str(), &err)) << err;
    }

    qde_device *virtual_device(const std::string &name, uint32_t flags, const std::string &raw,
                               const qde_device *lib, int dte,
                               const std::function<void(qde_device *)> &fill = nullptr)
    {
        return kd_test::attached_device(me, name, flags, raw, lib, dte, fill);
    }

    // Starts the tape server and the filer's server (again: a session that
    // was killed leaves their services as it left them) and points their
    // host objects at them.
    void start_ndmp_servers()
    {
        std::vector<std::string> words = {"tape-drive=" + drive_dir};
        words.insert(words.end(), tape_words.begin(), tape_words.end());
        ASSERT_TRUE(tape_server.start(kNdmpDeviceServer, words));
        ASSERT_TRUE(tape_server.wait_ready()) << tape_server.output();
        words = {"tape-mover=" + work.path() + "/unused", "os=NetApp Release 8.1"};
        words.insert(words.end(), filer_words.begin(), filer_words.end());
        ASSERT_TRUE(filer.start(kNdmpTestServer, words));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        if (tape_host == nullptr) {
            tape_host = ndmp_loopback_host("tapehost", ndmp_test_server_port(tape_server));
            filer_host = ndmp_loopback_host("filer", ndmp_test_server_port(filer));
            ASSERT_NE(tape_host, nullptr);
            ASSERT_NE(filer_host, nullptr);
            return;
        }
        for (auto [host, server] :
             {std::pair{tape_host, &tape_server}, std::pair{filer_host, &filer}}) {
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
                          qde__add_attachment(d, &tape_host->header.uuid, "nrst0a", nullptr, &err);
                      },
                      nullptr),
                  nullptr);

        const uint32_t rights = (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 12);
        qob_object *cls = create_object<qob_object>(
            QOB_TYPE_CLASS, "operators",
            [&](qob_object *o) {
                auto *c = reinterpret_cast<qcl_class *>(o);
                c->rights = rights;
                c->file_system = QCL_ACCESS_ALL;
            },
            nullptr);
        qus_user *u = create_user("operator", cls);
        const std::string who = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + who + ".u"), token_line(-60, u->header.uuid));

        if (with_scheduler) {
            ASSERT_TRUE(scheduler_stub.start(kServiceDaemon, {"jobs"}));
            ASSERT_TRUE(scheduler_stub.wait_ready()) << scheduler_stub.output();
            daemon_words.insert(
                daemon_words.end(),
                {"admin-server", "15=" + std::to_string(service_daemon_port(scheduler_stub))});
        }
        // The backup saves the image's EDCF there: this host is trusted.
        std::vector<std::string> words = {"admin",
                                          "login",
                                          "qsd",
                                          "objects",
                                          "catalog",
                                          "qor",
                                          "trust-all",
                                          "catalog-rights=" + std::to_string(QDB_PEER_DOMAIN_HOST),
                                          "wallet=" + certs.wallet_dir(kThisHost)};
        words.insert(words.end(), daemon_words.begin(), daemon_words.end());
        daemon_start_words = words;
        start_daemon();
    }

    // Starts the administrative server's daemon (again: it reads the host
    // objects when it starts) and routes its port.
    void start_daemon()
    {
        ASSERT_TRUE(daemon.start(kServiceDaemon, daemon_start_words));
        ASSERT_TRUE(daemon.wait_ready());
        const int port = service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        kd_test::route_admin_port(port);
    }

    // kdtar with args on the NDMP drive, its status file in the work
    // directory.
    ProgramResult kdtar(std::vector<std::string> args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        args.insert(args.end(), {"-f", "ndmpdrive", "-Xsa_drive", "-y", work.path() + "/status"});
        // The tape stays in the drive for the next run.
        setenv("QTARNOUNLOAD", "1", 1);
        ProgramResult r = run_program(kdtar_program, args, timeout);
        unsetenv("QTARNOUNLOAD");
        return r;
    }
    // Writes the restore description name holding one entry.
    static void write_rdf(const std::string &name, const std::string &from, const std::string &to)
    {
        int err = 0;
        char path[1025];
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_RDF, name.c_str(), path, sizeof path, 0, &err))
            << std::hex << err;
        write_file(path, rdf_one(from, to));
    }
    std::string servers() const
    {
        return "\ntape server:\n" + tape_server.output() + "\nfiler:\n" + filer.output() +
               "\ndaemon:\n" + daemon.output();
    }

  private:
    qho_host *tape_host = nullptr, *filer_host = nullptr;
    std::vector<std::string> daemon_start_words;

    static std::string zeros(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 0";
        return s;
    }
};

} // namespace kd_test

#endif
