// The set-up of a backup by the real program: the test service daemon as
// the administrative server with the catalog, a virtual library and drive
// behind the NDMP test server with "tape-drive=", and the NDMP test server
// of the client "filer" whose data service streams a tree to the mover.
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
#include "core/testsupport/ndmp_device_server.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/tests/login_fixture.h"
#include "core/util/tools.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/kdtar/tests/this_host_installation.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class KdtarBackup : public Login
{
  protected:
    static constexpr const char *kThisHost = "11111111-1111-1111-1111-111111111111";
    static constexpr const char *kAdminIp = "127.0.0.2";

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

    static std::string zeros(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 0";
        return s;
    }

    kd_test::HelperProcess daemon, ndmp, data_server;
    std::unique_ptr<kd_test::NdmpRelay> relay; // in front of the drive's server
    // With relay_filer set before start_filer, filer_relay stands in front
    // of the filer's server (one session's connection).
    bool relay_filer = false;
    std::unique_ptr<kd_test::NdmpRelay> filer_relay;
    kd_test::ScratchDir certs_dir, work;
    kd_test::HostCertificates certs;
    std::string drive_dir, lib_dir, tree, bdf;
    uu_uuid me{};

    void SetUp() override
    {
        Login::SetUp();
        ASSERT_TRUE(
            kd_test::install_this_host(certs, certs_dir.path(), db, kThisHost, kAdminIp, &me));
        int err = 0;

        // The virtual drive the NDMP server's tape service stands in front of.
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        // The canned drive with block positions (field 9) whose position
        // query tells BOT (field 14).
        kd_test::write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                            zeros(8) + " 6" + zeros(4) + " 1" +
                                                            zeros(19) + "\n");
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
        lib_dir = root + "/vlib";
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
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/T1").c_str(), 64, 0, &err)) << err;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err)) << err;

        tree = work.path() + "/tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
        std::ofstream(tree + "/a.txt") << "alpha\n";
        std::ofstream(tree + "/sub/b.bin") << std::string(300000, 'b');
    }
    void TearDown() override
    {
        kd_test::unroute_admin_port();
        int err = 0;
        qde__local_teardown(&err);
        qde__term();
        Login::TearDown();
    }

    qde_device *virtual_device(const std::string &name, uint32_t flags, const std::string &raw,
                               const qde_device *lib, int dte,
                               const std::function<void(qde_device *)> &fill = nullptr)
    {
        return kd_test::attached_device(me, name, flags, raw, lib, dte, fill);
    }

    // The NDMP server in front of the drive (host "tapehost", the drive its
    // device "ndmpdrive") and the NDMP server of the client "filer", whose
    // data service sends the tree to the mover over TCP.
    // with_relay: the drive's connection (one session's) passes a relay.
    // filer_words: more option words for the filer's server.
    void start_filer(bool with_relay = false, const std::vector<std::string> &filer_words = {})
    {
        std::vector<std::string> words = {"tape-drive=" + drive_dir};
        ASSERT_TRUE(ndmp.start(kd_test::kNdmpDeviceServer, words));
        ASSERT_TRUE(ndmp.wait_ready()) << ndmp.output();
        std::vector<std::string> filer = {"tape-mover=" + work.path() + "/unused",
                                          "os=NetApp Release 8.1"};
        filer.insert(filer.end(), filer_words.begin(), filer_words.end());
        ASSERT_TRUE(data_server.start(kd_test::kNdmpTestServer, filer));
        ASSERT_TRUE(data_server.wait_ready());
        // A relay records the drive's connection for the dissector.
        const int port = kd_test::ndmp_test_server_port(ndmp);
        if (with_relay) relay = std::make_unique<kd_test::NdmpRelay>(port);
        qho_host *tape_host = ndmp_host("tapehost", with_relay ? relay->port() : port);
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
                qde__add_attachment(d, &tape_host->header.uuid, "nrst0a", nullptr, &err);
            },
            nullptr);
        ASSERT_NE(drive, nullptr);
    }

    // A host whose NDMP server listens on port (user and password "ndmp").
    static qho_host *ndmp_host(const std::string &name, int port)
    {
        return kd_test::ndmp_loopback_host(name, port);
    }

    // more: more option words for the daemon.
    void start_daemon(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> words = {"admin",
                                          "login",
                                          "qsd",
                                          "objects",
                                          "catalog",
                                          "catalog-rights=" + std::to_string(QDB_PEER_DOMAIN_HOST),
                                          "wallet=" + certs.wallet_dir(kThisHost)};
        words.insert(words.end(), more.begin(), more.end());
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, words));
        ASSERT_TRUE(daemon.wait_ready());
        const int port = kd_test::service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        kd_test::route_admin_port(port);
    }

    // The one who runs the test, logged in as a user who may back up and
    // manage devices.
    void logged_in_user()
    {
        const uint32_t rights = (1u << 3) | (1u << 4) | (1u << 12);
        qob_object *cls = create_class("kdtar-users", rights);
        qus_user *u = create_user("operator", cls);
        const std::string who = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + who + ".u"), token_line(-60, u->header.uuid));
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
};

} // namespace kd_test

#endif
