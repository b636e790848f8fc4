// A volume whose last image has no file mark after its last block, as an
// append killed while it wrote leaves one: made here from a whole backup by
// cutting the end of the set out of the virtual tape's control data, and by
// killing a backup while it writes. A new backup must not write over the
// catalogued image, and a walk over the labels or a restore of an image
// that is not there must end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/child_wait.h"
#include "testsupport/file_watch.h"

namespace
{

uint32_t be32_at(const std::vector<unsigned char> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put_be32(std::vector<unsigned char> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A 64-bit field: the low word first, each word big-endian.
uint64_t u64_at(const std::vector<unsigned char> &b, size_t at)
{
    return uint64_t(be32_at(b, at)) | uint64_t(be32_at(b, at + 4)) << 32;
}

void put_u64(std::vector<unsigned char> &b, size_t at, uint64_t v)
{
    put_be32(b, at, uint32_t(v));
    put_be32(b, at + 4, uint32_t(v >> 32));
}

std::vector<unsigned char> slurp(const std::string &path)
{
    std::string s = kd_test::read_file(path);
    return {s.begin(), s.end()};
}

void spill(const std::string &path, const std::vector<unsigned char> &b)
{
    kd_test::write_file(path, std::string(b.begin(), b.end()));
}

constexpr int32_t kFilemarkRun = -1;
constexpr int32_t kBlock = 0; // a label or data block
constexpr uint32_t kFilemarkBytes = 1024;
constexpr int kFlagsItem = 12; // a backup image record's flags, as updated

// Cuts from the end of the tape in dir (not loaded in any drive) the runs
// of cut, the last one first, as a writer killed before it wrote them leaves
// the tape: {file mark, file mark, block, file mark} is the end of the set
// (the marker label and the file marks around it). The drive then stands
// at the end of the data, where the writer left it, or at the beginning of
// the tape, as a reload leaves it. False when the tape does not end that
// way within one segment.
bool cut_tape_end(const std::string &dir, const std::vector<int32_t> &cut, bool at_bot)
{
    std::vector<unsigned char> tape = slurp(dir + "/tape.ctl");
    if (tape.size() < 72) return false;
    const uint32_t high = be32_at(tape, 4);
    const std::string seg = dir + "/" + std::to_string(high);
    std::vector<unsigned char> ctl = slurp(seg + ".ctl");
    if (ctl.size() < 48) return false;
    uint32_t values = be32_at(ctl, 16);
    if (ctl.size() < 48 + 4 * size_t(values)) return false;
    std::vector<int32_t> runs;
    for (uint32_t i = 0; i < values; ++i)
        runs.push_back(int32_t(be32_at(ctl, 48 + 4 * size_t(i))));
    uint64_t bytes = 0;
    uint32_t blocks = 0, marks = 0;
    for (int32_t want : cut) {
        if (runs.size() < 2) return false;
        const int32_t size = runs[runs.size() - 2];
        if ((want == kFilemarkRun) != (size == kFilemarkRun)) return false;
        bytes += size == kFilemarkRun ? kFilemarkBytes : uint32_t(size);
        marks += size == kFilemarkRun ? 1 : 0;
        ++blocks;
        if (--runs.back() == 0) runs.resize(runs.size() - 2);
    }
    if (high != 0 || runs.empty()) return false;
    std::vector<unsigned char> out(48 + 4 * runs.size());
    std::copy(ctl.begin(), ctl.begin() + 40, out.begin());
    put_be32(out, 12, be32_at(ctl, 12) - uint32_t(bytes));
    put_be32(out, 16, uint32_t(runs.size()));
    put_be32(out, 20, at_bot ? 0 : uint32_t(runs.size() - 2));
    put_be32(out, 24, at_bot ? 0 : uint32_t(runs.back()));
    put_be32(out, 40, uint32_t(runs.size()));
    put_be32(out, 44, uint32_t(runs.size()));
    for (size_t i = 0; i < runs.size(); ++i)
        put_be32(out, 48 + 4 * i, uint32_t(runs[i]));
    spill(seg + ".ctl", out);
    if (truncate(seg.c_str(), off_t(be32_at(out, 12))) != 0) return false;
    // The segment list and the end of data.
    const size_t entry = 64 + 8;
    uint32_t total = 0;
    for (size_t i = 1; i < runs.size(); i += 2)
        total += uint32_t(runs[i]);
    put_be32(tape, 8, at_bot ? 0 : total);
    const uint64_t end = u64_at(tape, 32) - bytes;
    put_u64(tape, 24, at_bot ? 0 : end);
    put_u64(tape, 32, end);
    put_be32(tape, entry, be32_at(tape, entry) - blocks);
    put_be32(tape, entry + 4, be32_at(tape, entry + 4) - marks);
    spill(dir + "/tape.ctl", tape);
    return true;
}

const std::vector<int32_t> kEndOfSet = {kFilemarkRun, kFilemarkRun, kBlock, kFilemarkRun};
// A block the writer had not finished is not on the tape: the virtual tape
// holds a block only once its control file says so.
const std::vector<int32_t> kMidBlock = {kFilemarkRun, kFilemarkRun, kBlock, kFilemarkRun, kBlock};
const std::vector<int32_t> kAfterMarker = {kFilemarkRun, kFilemarkRun};

bool cut_end_of_set(const std::string &dir)
{
    return cut_tape_end(dir, kEndOfSet, false);
}

bool exited(const kd_test::ProgramResult &r, int code)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

class KdtarBlankMedium : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest, bdf;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        dest = work.path() + "/dest";
        ASSERT_EQ(sh("mkdir -p " + dest), 0);
        tree = make_tree("tree", &bdf);
    }

    // A tree work/name/top of two files, and the BDF that backs it up.
    std::string make_tree(const std::string &name, std::string *tree_bdf)
    {
        const std::string root = work.path() + "/" + name;
        EXPECT_EQ(sh("mkdir -p " + root + "/top/d && printf '" + name + "\\n' > " + root +
                     "/top/f && head -c 200000 /dev/urandom > " + root + "/top/d/big"),
                  0);
        *tree_bdf = work.path() + "/" + name + ".bdf";
        kd_test::write_file(*tree_bdf, ":filer\n+" + root + "\n");
        return root;
    }

    // Restores image file where the tree at root was and compares it with a
    // copy.
    void restores_equal(const std::string &context, int file = 1, std::string root = "")
    {
        if (root.empty()) root = tree;
        ASSERT_EQ(sh("rm -rf " + dest + "/top && cp -a " + root + "/top " + dest + "/ && rm -rf " +
                     root + "/top"),
                  0);
        write_rdf("bm", root + "/top", root + "/top");
        if (HasFatalFailure()) return;
        kd_test::ProgramResult r =
            kdtar({"-x", "-F", std::to_string(file), "-H", "filer", "-X", "rdf:bm"});
        EXPECT_TRUE(exited(r, 0)) << context << r.output << servers();
        EXPECT_EQ(sh("diff -r --no-dereference " + dest + " " + root), 0)
            << context << r.output << servers();
    }

    // Leaves the catalog's record of the last image numbered file as a
    // writer killed while it wrote that image leaves it: its session never
    // ended, so the image stays flagged incomplete, without a last section.
    void as_a_killed_writer_left(int32_t file)
    {
        qdb_rhandle *h = archive_table();
        int err = 0;
        qdb_item_value any{};
        int32_t oid = 0, last = 0;
        uint32_t flags = 0;
        while (h != nullptr && qdb__find_object(h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &any,
                                                QDB_FIND_SCAN, &oid, nullptr, &err)) {
            std::vector<unsigned char> r(QDB_ARCHIVE_LEN);
            int len = 0;
            EXPECT_TRUE(qdb__read_object(h, QDB_ARCHIVE, oid, r.data(), int(r.size()), &len, &err))
                << std::hex << err;
            int32_t number = 0;
            std::memcpy(&number, r.data() + QDB_ARC_FILE_NUMBER, 4);
            if (number == file && oid > last) {
                last = oid;
                std::memcpy(&flags, r.data() + QDB_ARC_FLAGS, 4);
            }
        }
        EXPECT_NE(last, 0);
        qdb_item_value v{};
        v.words[0] = int32_t((flags | QDB__INCOMPLETE_BU_AF) & ~uint32_t(QDB__LAST_SECT_AF));
        if (h != nullptr && last != 0) {
            EXPECT_TRUE(qdb__update_object(h, QDB_ARCHIVE, last, kFlagsItem, &v, 0, &err))
                << std::hex << err;
        }
        leave_archive_table(h);
    }

    // The file number the last run's status file names.
    int status_file_number()
    {
        const std::string said = kd_test::read_file(work.path() + "/status");
        size_t at = said.find("\nfile ");
        return at == std::string::npos ? -1 : std::atoi(said.c_str() + at + 6);
    }
};

TEST_F(KdtarBlankMedium, AnUnendedLastImageIsNeitherOverwrittenNorReadForEver)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();
    ASSERT_TRUE(cut_end_of_set(lib_dir + "/T1"));

    b = kdtar({"-g", bdf, "-SG", "-SU"});
    EXPECT_TRUE(exited(b, 53)) << b.output << servers();
    EXPECT_NE(b.output.find("label not found for requested file"), std::string::npos) << b.output;

    // Reading sessions end at the blank medium, well within their time.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-F", "a", "-z", "-z"},
          std::vector<std::string>{"-x", "-F", "2", "-H", "filer"}}) {
        kd_test::ProgramResult r = kdtar(args, std::chrono::seconds(30));
        EXPECT_TRUE(exited(r, 50)) << args[0] << r.output.substr(0, 4000) << servers();
        EXPECT_NE(r.output.find("could not find requested file on tape."), std::string::npos)
            << r.output.substr(0, 4000);
    }
    restores_equal("after the refused backup\n");
}

// The tape as a killed writer and a reload leave it: the end of the set cut
// and the drive back at the beginning of the tape. A backup not told where
// to write must not start the volume again over the catalogued image.
TEST_F(KdtarBlankMedium, AReloadedTapeWithoutItsEndIsNotWrittenFromItsBeginning)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();
    ASSERT_TRUE(cut_tape_end(lib_dir + "/T1", kEndOfSet, true));

    std::string second_bdf;
    make_tree("second", &second_bdf);
    b = kdtar({"-g", second_bdf, "-SG", "-SU"});
    EXPECT_TRUE(exited(b, 53)) << b.output << servers();
    EXPECT_NE(b.output.find("volume VOL000001 ends inside a backup image"), std::string::npos)
        << b.output;
    EXPECT_EQ(b.output.find("to VOL000002"), std::string::npos) << b.output;
    restores_equal("image 1 after the second backup\n");
}

// Told to write image 1, a backup refuses to write over the catalogued
// image that has no expire time; told to overwrite, it does.
TEST_F(KdtarBlankMedium, ImageOneIsWrittenOverOnlyWhenAskedTo)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();
    std::string second_bdf;
    const std::string second = make_tree("second", &second_bdf);
    b = kdtar({"-g", second_bdf, "-SG", "-SU", "-F", "1"});
    EXPECT_TRUE(exited(b, 56)) << b.output << servers();
    EXPECT_NE(b.output.find("can't overwrite unexpired archive at file 1"), std::string::npos)
        << b.output;
    restores_equal("image 1 after the refused backup\n");

    b = kdtar({"-g", second_bdf, "-SG", "-SU", "-F", "1", "-X", "ow"});
    EXPECT_TRUE(exited(b, 0)) << b.output << servers();
    EXPECT_EQ(status_file_number(), 1);
    restores_equal("the image written over image 1\n", 1, second);

    // A volume labelled again starts anew: the next backup is image 1.
    // (The installation's library keeps no barcode settings: a warning.)
    b = kdtar({"-X", "label", "-X", "ow"});
    EXPECT_TRUE(exited(b, 114)) << b.output << servers();
    b = kdtar({"-g", bdf, "-SG", "-SU"});
    EXPECT_TRUE(exited(b, 0)) << b.output << servers();
    EXPECT_EQ(status_file_number(), 1) << b.output;
    restores_equal("image 1 of the volume labelled again\n");
}

// The ways a writer killed while it appended image 2 can leave the tape,
// reloaded at the beginning of the tape or left at the end of its data. A
// backup that follows either appends after the last whole image (where the
// unfinished one began, or after a whole one whose end the catalog never
// heard of) or ends with 53 where the end of the data cannot be found; every
// image the catalog holds whole still restores.
TEST_F(KdtarBlankMedium, EveryWholeImageSurvivesTheWaysAKilledWriterLeavesATape)
{
    const struct {
        const char *what;
        std::vector<int32_t> cut; // from the end, the last run first
        bool image_2_whole;       // its data and the file mark after it are on the tape
        bool at_bot;
        int status, file;
    } cases[] = {
        {"killed mid-block, left at the end", kMidBlock, false, false, 0, 2},
        {"killed mid-block, reloaded", kMidBlock, false, true, 53, 0},
        {"killed before the file mark after its data, left at the end", kEndOfSet, false, false, 0,
         2},
        {"killed before the file mark after its data, reloaded", kEndOfSet, false, true, 53, 0},
        {"killed after the marker label, left at the end", kAfterMarker, true, false, 0, 3},
        {"killed after the marker label, reloaded", kAfterMarker, true, true, 0, 3},
        {"killed between the last file marks, reloaded", {kFilemarkRun}, true, true, 0, 3},
    };
    std::string second_bdf, third_bdf;
    const std::string second = make_tree("second", &second_bdf);
    const std::string third = make_tree("third", &third_bdf);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "K" + std::to_string(++n);
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << std::hex << err;
        load_blank_tape(name);
        if (HasFatalFailure()) return;
        kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
        ASSERT_TRUE(exited(b, 0)) << b.output << servers();
        b = kdtar({"-g", second_bdf, "-SG", "-SU"});
        ASSERT_TRUE(exited(b, 0)) << b.output << servers();
        ASSERT_EQ(status_file_number(), 2) << b.output;
        ASSERT_TRUE(cut_tape_end(lib_dir + "/" + name, c.cut, c.at_bot));
        as_a_killed_writer_left(2);
        if (HasFatalFailure()) return;

        b = kdtar({"-g", third_bdf, "-SG", "-SU"});
        EXPECT_TRUE(exited(b, c.status)) << b.output << servers();
        if (c.status == 0) {
            EXPECT_EQ(status_file_number(), c.file) << b.output;
            restores_equal("the image after the killed one\n", c.file, third);
        }
        restores_equal("image 1\n");
        if (c.image_2_whole) restores_equal("the killed writer's whole image\n", 2, second);
    }
}

// The processes below pid (its children, theirs and so on).
std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) {
        out.push_back(child);
        for (pid_t below : descendants(child))
            out.push_back(below);
    }
    return out;
}

std::string command_of(pid_t pid)
{
    std::string comm = kd_test::read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// A backup killed while its mover writes: its session ends with its
// connection and ends the mover, which leaves the image as the kill found
// it. The next backup on the volume writes over the unfinished image, and
// every image the catalog holds whole still restores.
TEST_F(KdtarBlankMedium, ABackupKilledWhileItWritesLeavesTheImagesBeforeItWhole)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();

    const std::string big = work.path() + "/big";
    ASSERT_EQ(sh("mkdir -p " + big + "/top && head -c 40000000 /dev/urandom > " + big + "/top/f"),
              0);
    const std::string big_bdf = work.path() + "/big.bdf";
    kd_test::write_file(big_bdf, ":filer\n+" + big + "\n");
    kd_test::OutsideProgram killed;
    ASSERT_TRUE(killed.start(kdtar_program,
                             {"-g", big_bdf, "-SG", "-SU", "-f", "ndmpdrive", "-Xsa_drive", "-y",
                              work.path() + "/killed-status"},
                             {"QTARNOUNLOAD=1"}));
    // The image is under way once the tape holds a second segment.
    const std::string second = lib_dir + "/T1/1";
    struct stat st {
    };
    ASSERT_TRUE(kd_test::until_files_change(
        {lib_dir + "/T1"}, [&] { return stat(second.c_str(), &st) == 0; },
        std::chrono::seconds(60)))
        << killed.output() << servers();
    // The filer's tar is held: its stream cannot end, so neither can the
    // image, whatever the kill takes.
    std::vector<pid_t> held;
    for (pid_t p : descendants(filer.pid()))
        if (command_of(p) == "tar" && kill(p, SIGSTOP) == 0) held.push_back(p);
    ASSERT_FALSE(held.empty()) << servers();
    const std::vector<pid_t> services = descendants(ndmpd.pid());
    ASSERT_FALSE(services.empty()) << servers();
    kill(killed.pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(killed.wait_exit(&status));
    // The session sees its connection close and ends its services: the
    // mover does not wait for more of the image.
    for (pid_t p : services)
        EXPECT_TRUE(kd_test::wait_ended(p, std::chrono::seconds(30)))
            << "service " << p << " outlived its session" << servers();
    for (pid_t p : held)
        kill(p, SIGKILL);
    start_ndmp_servers();
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;

    b = kdtar({"-g", bdf, "-SG", "-SU"});
    EXPECT_TRUE(exited(b, 0)) << b.output << servers();
    EXPECT_EQ(status_file_number(), 2) << b.output << servers();
    restores_equal("image 1 after the killed backup\n");
    restores_equal("the image written over the killed one\n", 2);
}

// The client fails while the mover writes the image: the process that
// sends the stream is killed (the data connection closes; the filer's data
// service lives on and halts with its own failure), or the filer's server
// is killed while its stream is held (its session's connection goes, the
// data connection stays open and the mover waits on it, active). Either way
// the backup ends with the client's failure, never the drive's: the mover
// has ended (halted on the closed connection, or aborted) before the
// image's end is written, so nothing finds the drive held; the next backup
// appends after the failed image, and every image before it restores whole.
TEST_F(KdtarBlankMedium, ADataConnectionThatDiesMidImageFailsTheBackupNotTheDrive)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();
    const std::string big = work.path() + "/big";
    ASSERT_EQ(sh("mkdir -p " + big + "/top && head -c 40000000 /dev/urandom > " + big + "/top/f"),
              0);
    const std::string big_bdf = work.path() + "/big.bdf";
    kd_test::write_file(big_bdf, ":filer\n+" + big + "\n");

    const struct {
        const char *what;
        bool server; // the filer's server is killed, its stream held
        int status;  // the failure as the filer's end gives it
        const char *said;
    } cases[] = {
        {"the stream's sender killed", false, 97, "unspecified error reported"},
        {"the filer's server killed, its stream held", true, 98,
         "the connection to the data service on "},
    };
    // The number of the tape's last segment file.
    auto last_segment = [&] {
        int last = 0;
        while (kd_test::exists(lib_dir + "/T1/" + std::to_string(last + 1)))
            ++last;
        return last;
    };
    int file = 1; // the last image on the tape
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::OutsideProgram cut;
        ASSERT_TRUE(cut.start(kdtar_program,
                              {"-g", big_bdf, "-SG", "-SU", "-f", "ndmpdrive", "-Xsa_drive", "-y",
                               work.path() + "/cut-status"},
                              {"QTARNOUNLOAD=1"}));
        // The image is under way once the tape holds a segment after the
        // ones the images before it left.
        const std::string next = lib_dir + "/T1/" + std::to_string(last_segment() + 1);
        struct stat st {
        };
        ASSERT_TRUE(kd_test::until_files_change(
            {lib_dir + "/T1"}, [&] { return stat(next.c_str(), &st) == 0; },
            std::chrono::seconds(60)))
            << cut.output() << servers();
        // The filer's tar is held first, so that the stream cannot end
        // before its sender dies or the server does.
        const std::vector<pid_t> stream = descendants(filer.pid());
        ASSERT_FALSE(stream.empty()) << servers();
        for (pid_t p : stream)
            if (command_of(p) == "tar") kill(p, SIGSTOP);
        for (pid_t p : stream)
            kill(p, c.server ? SIGSTOP : SIGKILL);
        if (c.server) kill(filer.pid(), SIGKILL);
        int status = 0;
        const bool ended = cut.wait_exit(&status, std::chrono::seconds(120));
        for (pid_t p : stream)
            kill(p, SIGKILL);
        ASSERT_TRUE(ended) << cut.output() << servers();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            << status << "\n"
            << cut.output() << servers();
        EXPECT_NE(cut.output().find(c.said), std::string::npos) << cut.output();
        EXPECT_EQ(cut.output().find("the device is in use"), std::string::npos) << cut.output();
        EXPECT_EQ(cut.output().find("can't close NDMP tape device"), std::string::npos)
            << cut.output();
        if (c.server) {
            int ignored = 0;
            filer.wait_exit(&ignored);
            start_ndmp_servers();
            if (HasFatalFailure()) return;
            start_daemon();
            if (HasFatalFailure()) return;
        }
        // The failed image was ended on the tape: the next backup follows it.
        b = kdtar({"-g", bdf, "-SG", "-SU"});
        EXPECT_TRUE(exited(b, 0)) << b.output << servers();
        file += 2;
        EXPECT_EQ(status_file_number(), file) << b.output << servers();
        restores_equal("image 1\n");
        restores_equal("the image after the failed one\n", file);
    }
}

} // namespace
