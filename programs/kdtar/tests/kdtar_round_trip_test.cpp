// A tree backed up and restored by the real program: kdtar -g has the data
// service of the NDMP host "filer" stream the tree to the mover of the NDMP
// server in front of a virtual tape drive; kdtar -x then has the same data
// service restore that image, read back by the same mover from the same
// tape, into another directory. The test service daemon is the
// administrative server with the catalog and the object store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/ndmp_device_server.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/tests/login_fixture.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kAdminIp[] = "127.0.0.2";
const char *const kMaps[] = {"TBR_MAP_127_0_0_2_400", "TBR_MAP_127_0_0_1_400",
                             "TBR_MAP_0_0_0_0_0_0_0_1_400"};

std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " 0";
    return s;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string field(const std::string &data)
{
    return be32(static_cast<uint32_t>(data.size())) + data;
}

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

class KdtarRoundTrip : public kd_test::Login
{
  protected:
    kd_test::HelperProcess daemon, tape_server, filer;
    kd_test::ScratchDir certs_dir, work;
    kd_test::HostCertificates certs;
    std::string drive_dir, lib_dir, tree, dest;
    uu_uuid me{};

    void SetUp() override
    {
        Login::SetUp();
        ASSERT_TRUE(certs.make(certs_dir.path()));
        ASSERT_TRUE(certs.host(kThisHost));
        ASSERT_EQ(sh("cd '" + certs_dir.path() +
                     "' && openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile "
                     "root.key -out root.crl >/dev/null 2>&1 && mkdir -p '" +
                     db + "/wallet' && cp -r '" + certs.wallet_dir(kThisHost) + "'/. '" + db +
                     "/wallet/' && cp root.crl '" + db + "/wallet/crl.txt'"),
                  0);
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, kThisHost, &err);
        me = id.host;
        id.admin = id.host;
        tx__add_to_text_list(&id.admin_ips, kAdminIp, 0, &err);
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        create_object<qho_host>(
            QOB_TYPE_HOST, "me",
            [&](qho_host *h) {
                h->header.uuid = me;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->preferred_index = QHO_PNI_NONE;
                tx__add_to_text_list(&h->ip_names, kAdminIp, 0, &err);
            },
            nullptr);

        // The virtual drive with block positions whose position query tells
        // BOT, in a library holding one blank tape.
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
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

        // Under one top directory (restored under its own name, as a
        // NetApp data service wants it): files of several sizes and modes,
        // an empty and a nested directory, a relative and a dangling
        // symbolic link.
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        const std::string top = tree + "/top";
        ASSERT_EQ(sh("mkdir -p " + top + "/home/a/deep " + top + "/empty " + dest +
                     " && printf 'one\\n' > " + top +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + top +
                     "/home/a/deep/big && : > " + top + "/zero && printf '#!/bin/sh\\n' > " + top +
                     "/home/run.sh && chmod 0755 " + top + "/home/run.sh && chmod 0600 " + top +
                     "/home/a/f1 && chmod 0751 " + top + "/home/a/deep && chmod 0700 " + top +
                     "/empty && ln -s f1 " + top + "/home/a/link && ln -s ../gone " + top +
                     "/home/dangling"),
                  0);

        start_servers();
    }
    void TearDown() override
    {
        for (const char *v : kMaps)
            unsetenv(v);
        int err = 0;
        qde__local_teardown(&err);
        qde__term();
        Login::TearDown();
    }

    qde_device *virtual_device(const std::string &name, uint32_t flags, const std::string &raw,
                               const qde_device *lib, int dte,
                               const std::function<void(qde_device *)> &fill = nullptr)
    {
        return create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = flags;
                d->in_service = 1;
                d->dte = uint32_t(dte);
                if (lib != nullptr) d->library = lib->header.uuid;
                int err = 0;
                qde__add_attachment(d, &me, raw.c_str(), nullptr, &err);
                if (fill) fill(d);
            },
            nullptr);
    }

    // The NDMP server in front of the drive (host "tapehost", the drive its
    // device "ndmpdrive"), whose mover writes and reads the tape; the NDMP
    // server of "filer", whose data service backs the tree up and restores
    // it; the daemon; the one who runs the test, logged in as a user who
    // may back up, restore and read every file-system image.
    void start_servers()
    {
        ASSERT_TRUE(tape_server.start(kd_test::kNdmpDeviceServer, {"tape-drive=" + drive_dir}));
        ASSERT_TRUE(tape_server.wait_ready()) << tape_server.output();
        ASSERT_TRUE(filer.start(kd_test::kNdmpTestServer, {"tape-mover=" + work.path() + "/unused",
                                                           "os=NetApp Release 8.1"}));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        qho_host *tape_host =
            kd_test::ndmp_loopback_host("tapehost", kd_test::ndmp_test_server_port(tape_server));
        ASSERT_NE(tape_host, nullptr);
        ASSERT_NE(kd_test::ndmp_loopback_host("filer", kd_test::ndmp_test_server_port(filer)),
                  nullptr);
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

        // The backup saves the image's EDCF there: this host is trusted.
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"admin", "login", "qsd", "objects", "catalog", "qor", "trust-all",
                                  "catalog-rights=" + std::to_string(QDB_PEER_DOMAIN_HOST),
                                  "wallet=" + certs.wallet_dir(kThisHost)}));
        ASSERT_TRUE(daemon.wait_ready());
        const int port = kd_test::service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        setenv(kMaps[0], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        setenv(kMaps[1], ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        setenv(kMaps[2], ("0_0_0_0_0_0_0_1_" + std::to_string(port)).c_str(), 1);
    }

    kd_test::ProgramResult kdtar(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-f", "ndmpdrive", "-Xsa_drive", "-y", work.path() + "/status"});
        // The tape stays in the drive for the next run.
        setenv("QTARNOUNLOAD", "1", 1);
        kd_test::ProgramResult r = kd_test::run_program(KDTAR_PROGRAM, args);
        unsetenv("QTARNOUNLOAD");
        return r;
    }
    std::string servers() const
    {
        return "\ntape server:\n" + tape_server.output() + "\nfiler:\n" + filer.output() +
               "\ndaemon:\n" + daemon.output();
    }
};

// The run ends well: 0, or 114 for its warnings (this installation has no
// scheduler).
bool ended_well(const kd_test::ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) &&
           (WEXITSTATUS(r.status) == 0 || WEXITSTATUS(r.status) == 114);
}

TEST_F(KdtarRoundTrip, ABackedUpTreeIsRestoredAsItWas)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(ended_well(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    ASSERT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u) << b.output;

    // The restore description puts the tree's top directory into dest.
    int err = 0;
    char path[1025];
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_RDF, "rt", path, sizeof path, 0, &err)) << std::hex << err;
    kd_test::write_file(path, be32(1) + be32(3) + field(tree + "/top") + field(dest + "/top") +
                                  field(""));
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:rt"});
    EXPECT_TRUE(ended_well(r)) << b.output << r.output << servers();
    EXPECT_NE(filer.output().find("data tar started " + dest + "\n"), std::string::npos)
        << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest), 0) << r.output << servers();
    // diff does not compare modes.
    const std::string modes = "cd '%s' && find . -printf '%%p %%m %%y %%l\\n' | sort";
    std::string want, got;
    for (auto [dir, out] : {std::pair{tree, &want}, std::pair{dest, &got}}) {
        char cmd[2048];
        std::snprintf(cmd, sizeof cmd, modes.c_str(), dir.c_str());
        FILE *p = popen(cmd, "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        pclose(p);
    }
    EXPECT_EQ(want, got);
}

} // namespace
