// The restore, label display and set walk of the real program: kdtar
// reads the labels of a virtual tape through kdndmpd in front of the
// drive, and an extract has kdndmpd's mover read the image's data (GNU
// tar's archive of a tree, in the records after the image's label) and
// send them to the data service of the client "filer", the NDMP test
// server, which restores them. The test service daemon is the
// administrative server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/object_repository.h"
#include "core/testsupport/volume_labels.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/outside_program.h"

namespace
{

class KdtarRestore : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string src, dest, image;
    bool devices_up = false;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        devices_up = true;

        src = work.path() + "/src";
        dest = work.path() + "/dest";
        image = work.path() + "/image.tar";
        ASSERT_EQ(sh("mkdir -p " + src + "/home/a/deep " + dest + " && printf 'one\\n' > " + src +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + src +
                     "/home/a/deep/big && chmod 0751 " + src + "/home/a/deep && ln -s f1 " + src +
                     "/home/a/link && tar -cf " + image + " -C " + src + " ."),
                  0);
    }
    void TearDown() override
    {
        if (devices_up) rvd__term();
        KdtarNdmpInstallation::TearDown();
    }

    // The image's data in whole records after its label.
    static void write_image_data(int h, const std::string &data)
    {
        const size_t record = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        for (size_t at = 0; at < data.size(); at += record) {
            std::string b = data.substr(at, record);
            b.resize(record, '\0');
            wst_status st{};
            wst__exec(h, WST_OP_WRITE, b.data(), int(record), 0, &st);
            ASSERT_EQ(st.code, 0) << std::hex << st.code;
        }
    }

    // The set on tape: per image its label, the image's data, a file mark;
    // then the end-of-data label and two file marks.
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
        const std::string data = kd_test::read_file(image);
        for (int file = 1; file <= images + 1; file++) {
            qtar__buffer_open(&b);
            kd_test::VolumeLabel l;
            l.text(QVL_LB_VOLUME_ID, "V1").text(QVL_LB_OWNER, "operator");
            l.text(QVL_LB_CLIENT, "filer").octal(QVL_LB_FILE, 12, file);
            l.octal(QVL_LB_SEQUENCE, 12, 1).octal(QVL_LB_SECTION, 12, 1);
            l.octal(QVL_LB_CREATE, 12, 1700000000 + file);
            if (file > images) l.byte(QVL_LB_MARKER, QVL_MARKER_END_OF_DATA);
            if (edcf != nullptr && file <= images)
                l.text(QVL_LB_NDMP_TYPE, "dump").text(QVL_LB_EDCF_UUID, edcf);
            l.version(10);
            qtar_entry e{};
            std::strcpy(e.path, QVL_LABEL_NAME);
            e.mode = 0777;
            ASSERT_EQ(qtar__write_typed_record(l.data(), QVL_LABEL_SIZE, QVL_LABEL_NAME, LF_LABEL,
                                               &e, QVL_LABEL_SIZE),
                      1);
            qtar__flush_block();
            qtar__buffer_close();
            if (file <= images) write_image_data(h, data);
            if (HasFatalFailure()) return;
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
        write_image_data(h, kd_test::read_file(image));
        wst__exec(h, WST_OP_WFM, nullptr, 2, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        wst__close(h, &err);
    }
};

// The session ends well: 0, with no warning on the way.
bool ended_well(const kd_test::ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

TEST_F(KdtarRestore, ALabelDisplayShowsTheImagesLabel)
{
    lay_out_set(2);
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-z"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_NE(r.output.find("Volume ID:          V1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("File number:        1"), std::string::npos) << r.output;
    EXPECT_EQ(filer.output().find("data tar"), std::string::npos);
}

// A label display of a tape without labels shows none and ends well; the
// walk over the set says so; an extract ends at the missing label.
TEST_F(KdtarRestore, ALabelDisplayOfAnUnlabeledTapeEndsWell)
{
    lay_out_unlabeled();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-z"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_EQ(r.output.find("Volume ID:"), std::string::npos) << r.output;
    // The walk over the set gets past positioning to the driver, which
    // says what it found before it imports the image.
    r = kdtar({"-z", "-z", "-H", "filer"});
    EXPECT_TRUE(r.finished) << r.output << servers();
    EXPECT_NE(r.output.find("\nno label in backup image\n"), std::string::npos) << r.output;
    // An extract is asked of a labeled image.
    r = kdtar({"-x", "-F", "1", "-H", "filer"});
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 53)
        << r.output << servers();
    EXPECT_NE(r.output.find("this tape is not labeled.\n"), std::string::npos) << r.output;
    EXPECT_EQ(filer.output().find("data tar"), std::string::npos);
}

// An extract of the names of a restore description: the data service of
// the client restores the image where the description says.
TEST_F(KdtarRestore, AnExtractRestoresTheTree)
{
    lay_out_set(1);
    ASSERT_FALSE(HasFatalFailure());
    write_rdf("job1", "/", dest);
    kd_test::ProgramResult r = kdtar({"-x", "-H", "filer", "-X", "rdf:job1"});
    EXPECT_TRUE(ended_well(r)) << r.output << servers();
    EXPECT_NE(filer.output().find("data tar started " + dest + "\n"), std::string::npos)
        << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0) << r.output << servers();
    EXPECT_EQ(sh("test \"$(stat -c %a " + dest + "/home/a/deep)\" = 751"), 0);
}

// The client's data service never connects to the mover, which was told to
// listen on the drive: the restore ends as a failed connection to its
// client (21), and the drive, which did not fail, is closed once no mover
// holds it (a close refused as busy would be a device failure and take the
// drive out of service).
struct ConnectFault {
    const char *word; // the filer's option word
    const char *said; // the filer's line that shows the fault happened
};

class KdtarRestoreConnectFaults : public KdtarRestore,
                                  public ::testing::WithParamInterface<ConnectFault>
{
  protected:
    void SetUp() override
    {
        // Long enough for kdndmpd to answer on a loaded machine: only the
        // filer falls silent.
        setenv("KDTARNDMPREPLYWAIT", "10", 1);
        filer_words = {GetParam().word};
        KdtarRestore::SetUp();
    }
};

TEST_P(KdtarRestoreConnectFaults, EndTheRestoreAsAFailedClientConnectionAndFreeTheDrive)
{
    lay_out_set(1);
    ASSERT_FALSE(HasFatalFailure());
    write_rdf("job3", "/", dest);
    kd_test::ProgramResult r = kdtar({"-x", "-H", "filer", "-X", "rdf:job3"});
    ASSERT_TRUE(r.finished) << r.output << servers();
    EXPECT_NE(filer.output().find(GetParam().said), std::string::npos) << servers();
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 21)
        << r.status << "\n"
        << r.output << servers();
    EXPECT_EQ(r.output.find("the device is in use"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("can't close NDMP tape device"), std::string::npos) << r.output;
}

std::string restore_connect_fault_name(const ::testing::TestParamInfo<ConnectFault> &i)
{
    static const char *const names[] = {"CloseAtDataConnect", "SilentAtDataConnect"};
    return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(Kdtar, KdtarRestoreConnectFaults,
                         ::testing::Values(ConnectFault{"close-at=0x40A", "closing at 0x40A"},
                                           ConnectFault{"mute-at=0x40A", "muted at 0x40A"}),
                         restore_connect_fault_name);

// The filer's server dies while a restore runs: once it has answered the
// start of its restore (a tar of its own, which still holds the data
// connection, on which the mover waits, active), or while kdtar waits for
// that answer. Either way the restore ends as the lost connection to the
// data service, the mover aborted first, so that the drive's close finds it
// free.
struct ServerLoss {
    const char *word;  // the filer's option word (empty: none)
    const char *line;  // the filer's line after which it is killed
    bool restoring;    // whether its restore's tar runs by then
};

void PrintTo(const ServerLoss &l, std::ostream *os)
{
    *os << "killed at \"" << l.line << '"';
}

class KdtarRestoreServerLoss : public KdtarRestore, public ::testing::WithParamInterface<ServerLoss>
{
  protected:
    void SetUp() override
    {
        // Nothing moves until the filer asks: both services stay active.
        filer_data_read = false;
        if (*GetParam().word != '\0') filer_words = {GetParam().word};
        KdtarRestore::SetUp();
    }
    // The filer's children: its restore's tar.
    std::vector<pid_t> filer_children() const
    {
        std::vector<pid_t> out;
        std::ifstream in("/proc/" + std::to_string(filer.pid()) + "/task/" +
                         std::to_string(filer.pid()) + "/children");
        for (pid_t child; in >> child;)
            out.push_back(child);
        return out;
    }
};

TEST_P(KdtarRestoreServerLoss, EndsTheRestoreAndFreesTheDrive)
{
    lay_out_set(1);
    ASSERT_FALSE(HasFatalFailure());
    write_rdf("job4", "/", dest);
    kd_test::OutsideProgram run;
    ASSERT_TRUE(run.start(kdtar_program,
                          {"-x", "-H", "filer", "-X", "rdf:job4", "-f", "ndmpdrive", "-Xsa_drive",
                           "-y", work.path() + "/status"},
                          {"QTARNOUNLOAD=1"}));
    const std::string line = GetParam().line;
    ASSERT_TRUE(filer.until_output(
        [&] { return filer.output().find(line) != std::string::npos; }, std::chrono::seconds(60)))
        << run.output() << servers();
    const std::vector<pid_t> restore = filer_children();
    EXPECT_EQ(!restore.empty(), GetParam().restoring) << servers();
    kill(filer.pid(), SIGKILL);
    int status = 0;
    const bool ended = run.wait_exit(&status, std::chrono::seconds(120));
    for (pid_t p : restore)
        kill(p, SIGKILL);
    ASSERT_TRUE(ended) << run.output() << servers();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 98)
        << status << "\n"
        << run.output() << servers();
    EXPECT_NE(run.output().find("the connection to the data service on "), std::string::npos)
        << run.output();
    EXPECT_EQ(run.output().find("the device is in use"), std::string::npos) << run.output();
}

std::string server_loss_name(const ::testing::TestParamInfo<ServerLoss> &i)
{
    static const char *const names[] = {"AfterTheStartWasAnswered", "InsideTheStart"};
    return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(Kdtar, KdtarRestoreServerLoss,
                         ::testing::Values(ServerLoss{"", "data tar answered", true},
                                           ServerLoss{"hold-at=0x402", "holding at 0x402", false}),
                         server_loss_name);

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
    kd_test::ProgramResult r = kdtar({"-x", "-H", "filer", "-X", "rdf:job2"});
    EXPECT_TRUE(kd_test::kdtar_ended_with_rename_warning(r)) << r.output << servers();
    EXPECT_NE(filer.output().find("data tar started " + dest + "\n"), std::string::npos)
        << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0) << r.output << servers();
}

TEST_F(KdtarNdmpImage, ItsNamesAreNotListed)
{
    stage();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::ProgramResult r = kdtar({"-t", "-H", "filer"});
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1)
        << r.output << servers();
    EXPECT_NE(r.output.find("this backup image contains NDMP \"dump\" backup data.  The only "
                            "operations\npermitted on its contents are 'backup' (kdtar -c or -g) "
                            "and 'extract' (kdtar -x).\n"),
              std::string::npos)
        << r.output;
}

} // namespace
