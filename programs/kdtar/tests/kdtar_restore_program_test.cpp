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
#include "programs/kdtar/archive/archive.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/tests/kdtar_installation.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

class KdtarRestore : public kd_test::KdtarInstallation
{
  protected:
    kd_test::HelperProcess filer, client;
    std::string src, dest, mover_file;

    void SetUp() override
    {
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        write_drive_types(false);
        write_robot_types();
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        library_with_drive();
        if (HasFatalFailure()) return;
        blank_tape_in_drive("T1", 64);
        if (HasFatalFailure()) return;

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
        rvd__term();
        KdtarInstallation::TearDown();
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
        log_in_operator("restorers", (1u << 7) | (1u << 8) | (1u << 12), true);
        start_admin_daemon(admin_daemon_words({"qor"}));
    }

    kd_test::ProgramResult kdtar(std::vector<std::string> args)
    {
        return run_kdtar(std::move(args), {"-f", "ndmpdrive", "-Xsa_drive"});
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
    // The drive has block positions and its position query tells BOT, as a
    // loaded tape's does.
    write_drive_types(true);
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
    write_rdf("job1", "/", dest);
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
    write_rdf("job2", "/vol/vol0/home", dest + "/home");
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
