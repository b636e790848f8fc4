// The restore, label display and set walk of the real program: kdtar
// reads the labels of a virtual tape behind an NDMP server (the device
// server, which runs the device layer in front of the drive), and an
// extract has the image's data (written by GNU tar into the mover's file)
// restored by the client's data service, another NDMP test server. The
// test service daemon is the administrative server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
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
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/ndmp_device_server.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/volume_labels.h"
#include "core/util/tests/login_fixture.h"
#include "programs/kdtar/archive/archive.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/kdtar/tests/this_host_installation.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kAdminIp[] = "127.0.0.2";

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

class KdtarRestore : public kd_test::Login
{
  protected:
    kd_test::HelperProcess daemon, filer, client;
    kd_test::ScratchDir certs_dir, work;
    kd_test::HostCertificates certs;
    std::string drive_dir, lib_dir, src, dest, mover_file;
    uu_uuid me{};

    void SetUp() override
    {
        Login::SetUp();
        ASSERT_TRUE(
            kd_test::install_this_host(certs, certs_dir.path(), db, kThisHost, kAdminIp, &me));
        int err = 0;

        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        kd_test::write_file(root + "/device/kd_drives",
                            "version 8\n\"canned\" \"\" \"canned\" 99" + zeros(33) + "\n");
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
        ASSERT_EQ(rvd__init(), RVD_VERSION);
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

        src = work.path() + "/src";
        dest = work.path() + "/dest";
        mover_file = work.path() + "/mover-tape";
        ASSERT_EQ(sh("mkdir -p " + src + "/home/a/deep " + dest + " && printf 'one\\n' > " + src +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + src +
                     "/home/a/deep/big && chmod 0751 " + src + "/home/a/deep && ln -s f1 " + src +
                     "/home/a/link && tar -cf " + mover_file + " -C " + src + " ."),
                  0);
    }
    void TearDown() override
    {
        kd_test::unroute_admin_port();
        rvd__term();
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

    // The set on tape: per image its label, a file mark; then the
    // end-of-data label and two file marks.
    void lay_out_set(int images, const char *edcf = nullptr)
    {
        int err = 0;
        const int h = wst__open(nullptr, drive_dir.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        qtar_buffer_setup b{};
        b.handle = h;
        b.display = "vdrive1";
        b.factor = b.write_factor = b.max_factor = QTAR_DEFAULT_FACTOR;
        b.tape = 1;
        b.labeled = 1;
        for (int file = 1; file <= images + 1; file++) {
            qtar__buffer_open(&b);
            kd_test::VolumeLabel l;
            l.text(QTAR_LB_VOLUME_ID, "V1").text(QTAR_LB_OWNER, "operator");
            l.text(QTAR_LB_CLIENT, "filer").octal(QTAR_LB_FILE, 12, file);
            l.octal(QTAR_LB_SEQUENCE, 12, 1).octal(QTAR_LB_SECTION, 12, 1);
            l.octal(QTAR_LB_CREATE, 12, 1700000000 + file);
            if (file > images) l.byte(QTAR_LB_MARKER, QTAR_MARKER_END_OF_DATA);
            if (edcf != nullptr && file <= images)
                l.text(QTAR_LB_NDMP_TYPE, "dump").text(QTAR_LB_EDCF_UUID, edcf);
            l.version(10);
            qtar_entry e{};
            std::strcpy(e.path, QTAR_LABEL_NAME);
            e.mode = 0777;
            ASSERT_EQ(qtar__write_typed_record(l.data(), QTAR_LABEL_SIZE, QTAR_LABEL_NAME, LF_LABEL,
                                               &e, QTAR_LABEL_SIZE),
                      1);
            qtar__flush_block();
            qtar__buffer_close();
            wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        }
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        wst__close(h, &err);
    }

    // A tape without labels: one image of data alone, then the end.
    void lay_out_unlabeled()
    {
        int err = 0;
        const int h = wst__open(nullptr, drive_dir.c_str(), O_RDWR, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        std::string block(QTAR_DEFAULT_FACTOR * QTAR_RECORD, '\0');
        const std::string data = kd_test::read_file(mover_file);
        block.replace(0, std::min(block.size(), data.size()), data.substr(0, block.size()));
        wst__exec(h, WST_OP_WRITE, block.data(), int(block.size()), 0, &st);
        ASSERT_EQ(st.code, 0) << std::hex << st.code;
        wst__exec(h, WST_OP_WFM, nullptr, 2, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        wst__close(h, &err);
    }

    qho_host *ndmp_host(const std::string &name, const kd_test::HelperProcess &server)
    {
        const int port = kd_test::ndmp_test_server_port(server);
        EXPECT_GT(port, 0);
        return kd_test::ndmp_loopback_host(name, port);
    }

    // The device server in front of the drive (host "filer", its drive
    // "ndmpdrive"), the client's data service (host "client"), the daemon,
    // and the one who runs the test logged in as a user who may restore
    // and read every file-system image.
    void start_all()
    {
        ASSERT_TRUE(filer.start(kd_test::kNdmpDeviceServer,
                                {"dev:vtape0=" + drive_dir, "tape-mover=" + mover_file}));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        ASSERT_TRUE(
            client.start(kd_test::kNdmpTestServer, {"tape-mover=" + work.path() + "/client-tape"}));
        ASSERT_TRUE(client.wait_ready()) << client.output();
        qho_host *f = ndmp_host("filer", filer);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(ndmp_host("client", client), nullptr);
        ASSERT_NE(create_object<qde_device>(
                      QOB_TYPE_DEVICE, "ndmpdrive",
                      [&](qde_device *d) {
                          d->zantu_port = d->zan_id = -1;
                          d->flags = QDE_KIND_TAPE;
                          d->in_service = 1;
                          int err = 0;
                          qde__add_attachment(d, &f->header.uuid, "vtape0", nullptr, &err);
                      },
                      nullptr),
                  nullptr);
        const uint32_t rights = (1u << 7) | (1u << 8) | (1u << 12);
        qob_object *cls = create_object<qob_object>(
            QOB_TYPE_CLASS, "restorers",
            [&](qob_object *o) {
                auto *c = reinterpret_cast<qcl_class *>(o);
                c->rights = rights;
                c->file_system = QCL_ACCESS_ALL;
            },
            nullptr);
        qus_user *u = create_user("operator", cls);
        const std::string who = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + who + ".u"), token_line(-60, u->header.uuid));

        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"admin", "login", "qsd", "objects", "catalog", "qor",
                                  "catalog-rights=" + std::to_string(QDB_PEER_DOMAIN_HOST),
                                  "wallet=" + certs.wallet_dir(kThisHost)}));
        ASSERT_TRUE(daemon.wait_ready());
        const int port = kd_test::service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        kd_test::route_admin_port(port);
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
        return "\nfiler:\n" + filer.output() + "\nclient:\n" + client.output() + "\ndaemon:\n" +
               daemon.output();
    }
};

// The session ends well: 0, or 114 when the drive behind the server could
// not give what the open asks of it besides the data.
bool ended_well(const kd_test::ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) &&
           (WEXITSTATUS(r.status) == 0 || WEXITSTATUS(r.status) == 114);
}

TEST_F(KdtarRestore, ALabelDisplayShowsTheImagesLabel)
{
    lay_out_set(2);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-z"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_NE(r.output.find("Volume ID:          V1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("File number:        1"), std::string::npos) << r.output;
    EXPECT_EQ(client.output().find("data tar"), std::string::npos);
}

// A label display of a tape without labels shows none and ends well; the
// walk over the set says so; an extract ends at the missing label.
TEST_F(KdtarRestore, ALabelDisplayOfAnUnlabeledTapeEndsWell)
{
    lay_out_unlabeled();
    // The drive has block positions (field 9) and its position query tells
    // BOT (field 14), as a loaded tape's does.
    kd_test::write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                        zeros(8) + " 6" + zeros(4) + " 1" +
                                                        zeros(19) + "\n");
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-z"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_EQ(r.output.find("Volume ID:"), std::string::npos) << r.output;
    // The walk over the set gets past positioning to the driver, which
    // says what it found before it imports the image.
    r = kdtar({"-z", "-z", "-H", "client"});
    EXPECT_TRUE(r.finished) << r.output << servers();
    EXPECT_NE(r.output.find("\nno label in backup image\n"), std::string::npos) << r.output;
    // An extract is asked of a labeled image.
    r = kdtar({"-x", "-F", "1", "-H", "client"});
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 53)
        << r.output << servers();
    EXPECT_NE(r.output.find("this tape is not labeled.\n"), std::string::npos) << r.output;
    EXPECT_EQ(client.output().find("data tar"), std::string::npos);
}

// An extract of the names of a restore description: the data service of
// the client restores the image where the description says.
TEST_F(KdtarRestore, AnExtractRestoresTheTree)
{
    lay_out_set(1);
    char path[1025];
    int err = 0;
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_RDF, "job1", path, sizeof path, 0, &err))
        << std::hex << err;
    kd_test::write_file(path, be32(1) + be32(3) + field("/") + field(dest) + field(""));
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-x", "-H", "client", "-X", "rdf:job1"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_NE(client.output().find("data tar started " + dest + "\n"), std::string::npos)
        << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0) << r.output << servers();
    EXPECT_EQ(sh("test \"$(stat -c %a " + dest + "/home/a/deep)\" = 751"), 0);
}

// Another maker's image: the EDCF the label names, in the administrative
// server's object store, gives the tree whose restore name the client's
// data service gets.
class KdtarNdmpImage : public KdtarRestore
{
  protected:
    // One NDMP image on tape and its EDCF in the store.
    void stage()
    {
        const char *edcf = "0b8c3f4e-1111-4222-8333-944455556666";
        lay_out_set(1, edcf);
        uu_uuid id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id, edcf, &err));
        FILE *f = nullptr;
        ASSERT_TRUE(
            qor__local_open(QOB_TYPE_EDCF, &id, nullptr, QOR_MODE_CREATE, 0, &f, nullptr, 0, &err))
            << std::hex << err;
        const std::string text = "i/vol/vol0\nvQTAR_FIRST_BLOCK=0x1\n";
        ASSERT_TRUE(qor__local_write(QOB_TYPE_EDCF, f, text.data(), int(text.size()), &err));
        std::fclose(f);
    }
};

TEST_F(KdtarNdmpImage, ItIsRestoredFromItsEdcf)
{
    stage();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    char path[1025];
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_RDF, "job2", path, sizeof path, 0, &err))
        << std::hex << err;
    kd_test::write_file(path, be32(1) + be32(3) + field("/vol/vol0/home") + field(dest + "/home") +
                                  field(""));
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-x", "-H", "client", "-X", "rdf:job2"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_NE(client.output().find("data tar started " + dest + "\n"), std::string::npos)
        << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0) << r.output << servers();
}

TEST_F(KdtarNdmpImage, ItsNamesAreNotListed)
{
    stage();
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-t", "-H", "client"});
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1)
        << r.output << servers();
    EXPECT_NE(r.output.find("this backup image contains NDMP \"dump\" backup data.  The only "
                            "operations\npermitted on its contents are 'backup' (kdtar -c or -g) "
                            "and 'extract' (kdtar -x).\n"),
              std::string::npos)
        << r.output;
}

} // namespace
