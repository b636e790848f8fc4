// A volume written by a real backup, duplicated by the real kddupvol that
// the service daemon starts for kdtool's dupvol job, and restored by the
// real kdtar from the duplicate alone: the live domain with a second drive
// in its library and family DUP, whose volumes take the copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/devices/devices.h"
#include "core/util/utilities.h"
#include "programs/kdtool/tests/support/kdtool_live_backups.h"
#include "programs/kdtool/tests/support/kdtool_live_domain.h"
#include "programs/utilities/kddupvol/kddupvol.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;
namespace fs = std::filesystem;

// A text field of a tape label block.
std::string label_text(const std::vector<unsigned char> &block, int at, int width = 32)
{
    if (block.size() < size_t(512 + at + width)) return "(short label)";
    const char *p = reinterpret_cast<const char *>(block.data()) + 512 + at;
    return std::string(p, strnlen(p, size_t(width)));
}

int32_t label_time(const std::vector<unsigned char> &block, int at)
{
    if (block.size() < size_t(512 + at + 12)) return 0;
    return cvu__from_oct_proc(12, reinterpret_cast<const char *>(block.data()) + 512 + at);
}

// The value after "label:" on the last line of text that has it.
std::string field(const std::string &text, const std::string &label)
{
    const size_t at = text.rfind(label + ":");
    if (at == std::string::npos) return std::string();
    const size_t from = text.find_first_not_of(' ', at + label.size() + 1);
    if (from == std::string::npos) return std::string();
    return text.substr(from, text.find('\n', from) - from);
}

// How the copy is made: when both drives are attached to the NDMP server
// (mover), kddupvol finds the pair and moves the data mover to mover;
// when the second drive is attached to this host only, it copies block by
// block itself.
struct CopyCase {
    const char *name;
    bool second_on_mover;
    const char *copy_line;
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

class LiveDupvol : public kd_test::LiveDomain, public testing::WithParamInterface<CopyCase>
{
  protected:
    static constexpr const char *kCopies = "DUP";
    static constexpr const char *kSecond = "vdrive2";

    void prepare_domain() override
    {
        LiveDomain::prepare_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KDDUPVOL_PROGRAM, (inst.root + "/bin/kddupvol").c_str()), 0);
        // The drive type of the live domain, which also tells the tape's
        // room in its sense data (32 KiB units at byte 23): kddupvol weighs
        // the output against the input's data before it writes.
        std::map<int, int> fields = {{0, 99}, {9, 6}, {14, 1}, {25, 23}, {26, 3}, {27, 32}};
        std::string line = "version 8\n\"canned\" \"\" \"canned\"";
        for (int i = 0; i < WST_DRIVE_FIELDS; ++i)
            line += " " + std::to_string(fields.count(i) ? fields[i] : 0);
        kd_test::write_file(inst.root + "/device/kd_drives", line + "\n");
    }

    void SetUp() override
    {
        LiveDomain::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const std::vector<std::vector<std::string>> lines = {
            {"mkdev", "-t", "tape", "--virtual", "-l", kLibrary, "-d", "2", "-a",
             host_name + ":" + vdir + "/" + kSecond +
                 (GetParam().second_on_mover
                      ? std::string(",") + kMover + ":" + vdir + "/" + kSecond
                      : std::string()),
             kSecond},
            {"mkmf", kCopies, "--retain", "2weeks"},
        };
        for (const std::vector<std::string> &words : lines) {
            ToolRun r = admin(words);
            ASSERT_EQ(r.status, 0) << words[0] << ": " << r.output << logs();
        }
    }

    std::string job_transcript(const std::string &id) const
    {
        const std::string path = transcript(id);
        return kd_test::exists(path) ? kd_test::read_file(path) : "(no transcript of " + id + ")\n";
    }

    // Runs a kdtool line that submits one job and waits for its end; its
    // state and the id that ran.
    std::string run_job(const std::vector<std::string> &words, std::string *ran)
    {
        ToolRun r = admin(words);
        const std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        if (ids.size() != 1) return std::string();
        std::string state;
        EXPECT_TRUE(wait_job_end(ids[0], &state, ran)) << ids[0] << logs();
        return state;
    }

    // The barcode of the tape in drive element n of the library (from 1).
    std::string in_drive(int n) const
    {
        const std::string path = vdir + "/" + kLibrary + "/dte" + std::to_string(n);
        if (!kd_test::exists(path)) return std::string();
        const std::string text = kd_test::read_file(path);
        return text.substr(0, text.find('\0'));
    }

    // The files of a tape of the library as its control files tell them,
    // each a list of its blocks: the first block of each is its label.
    std::vector<std::vector<std::vector<unsigned char>>>
    tape_files(const std::string &barcode) const
    {
        auto be32 = [](const std::string &b, size_t at) {
            return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
                   uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
        };
        const std::string tape = vdir + "/" + kLibrary + "/" + barcode;
        if (barcode.empty() || !kd_test::exists(tape + "/tape.ctl")) return {};
        const std::string ctl = kd_test::read_file(tape + "/tape.ctl");
        if (ctl.size() < 64) return {};
        std::vector<std::vector<std::vector<unsigned char>>> files(1);
        for (uint32_t seg = 0; seg <= be32(ctl, 4) && seg < 4096; ++seg) {
            const std::string n = tape + "/" + std::to_string(seg);
            if (!kd_test::exists(n + ".ctl")) return {};
            const std::string runs = kd_test::read_file(n + ".ctl"), data = kd_test::read_file(n);
            if (runs.size() < 48) return {};
            const uint32_t values = be32(runs, 44);
            size_t at = 0;
            for (uint32_t i = 0; i + 1 < values && 48 + 4 * size_t(i + 2) <= runs.size(); i += 2) {
                const uint32_t size = be32(runs, 48 + 4 * size_t(i)),
                               count = be32(runs, 52 + 4 * size_t(i));
                for (uint32_t k = 0; k < count; ++k) {
                    if (size == 0xffffffffu) {
                        files.emplace_back();
                        at += 1024;
                        continue;
                    }
                    if (at + size > data.size()) return {};
                    files.back().emplace_back(data.begin() + long(at),
                                              data.begin() + long(at + size));
                    at += size;
                }
            }
        }
        // The end of data is two filemarks.
        while (!files.empty() && files.back().empty())
            files.pop_back();
        return files;
    }
};

TEST_P(LiveDupvol, ABackupsDuplicateRestoresTheTree)
{
    // Two backups on one volume, the tree changed between them.
    std::string ran, state;
    for (int n = 0; n < 2; ++n) {
        if (n == 1) {
            kd_test::write_file(tree() + "/one", "changed after the first backup");
            kd_test::write_file(tree() + "/added", std::string(5000, 'a'));
            ASSERT_EQ(chmod((tree() + "/nested/text").c_str(), 0600), 0);
        }
        state = run_job({"backup", "-D", "ds", "--family", kFamily, "--level", "full", "--restrict",
                         kDriveOnMover, "--go"},
                        &ran);
        ASSERT_EQ(state, "succeeded") << ran << "\n" << job_transcript(ran) << logs();
    }
    // The second image's volume and file number, once the catalog has it.
    std::string listed, original, file;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (file != "2" && std::chrono::steady_clock::now() < until) {
        if (!listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listed = lsbu_long();
        original = field(listed, "Volume ID"), file = field(listed, "File number");
    }
    ASSERT_EQ(file, "2") << listed;

    // The copy, with the drives as this host reaches them.
    const int32_t before = int32_t(time(nullptr));
    state = run_job({"dupvol", "-v", original, "-f", kCopies, "-r",
                     std::string(kDrive) + "@" + host_name + "," + kSecond + "@" + host_name},
                    &ran);
    const std::string t = job_transcript(ran);
    ASSERT_EQ(state, "succeeded") << ran << "\n" << t << logs();
    for (const char *line : {GetParam().copy_line, "Starting duplication", "Duplication completed",
                             "Duplicate volume OID: "})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    EXPECT_FALSE(has(t, "discrepancy")) << t;

    // The duplicate in the second drive: the source volume's files, each label
    // naming the copy: its own id of family DUP, its tag, a new uuid,
    // closed now and expiring after DUP's retention.
    const auto in = tape_files(in_drive(1)), out = tape_files(in_drive(2));
    // Two images and the end-of-data label.
    ASSERT_EQ(in.size(), 3u);
    ASSERT_EQ(out.size(), in.size());
    const std::string copy = label_text(out[0][0], QVL_LB_VOLUME_ID);
    EXPECT_EQ(copy.rfind(std::string(kCopies) + "-", 0), 0u) << copy;
    for (size_t f = 0; f < in.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        ASSERT_EQ(out[f].size(), in[f].size());
        ASSERT_FALSE(in[f].empty());
        for (size_t b = 1; b < in[f].size(); ++b)
            EXPECT_TRUE(in[f][b] == out[f][b]) << b;
        const auto &l = out[f][0], &o = in[f][0];
        EXPECT_EQ(label_text(o, QVL_LB_VOLUME_ID), original);
        EXPECT_EQ(label_text(l, QVL_LB_VOLUME_ID), copy);
        EXPECT_EQ(label_text(l, QVL_LB_FAMILY), kCopies);
        EXPECT_EQ(label_text(l, QVL_LB_TAG).rfind("VT000", 0), 0u);
        EXPECT_NE(label_text(l, QVL_LB_TAG), label_text(o, QVL_LB_TAG));
        EXPECT_NE(label_text(l, QVL_LB_VOLUME_UUID, 37), label_text(o, QVL_LB_VOLUME_UUID, 37));
        EXPECT_GE(label_time(l, QVL_LB_SET_CLOSE), before);
        const int32_t expires = label_time(l, QVL_LB_SET_EXPIRE);
        EXPECT_GE(expires, before + 14 * 86400 - 5);
        EXPECT_LE(expires, int32_t(time(nullptr)) + 14 * 86400 + 5);
        // The rest of the label is the source volume's.
        for (int k : {QVL_LB_MARKER, 160, 196, 268, 1455})
            EXPECT_EQ(label_text(l, k, 12), label_text(o, k, 12)) << k;
    }

    // The catalog lists the copy as a duplicate of the source volume.
    ToolRun vols = admin({"lsvol", "--vid", copy, "--long"});
    ASSERT_EQ(vols.status, 0) << vols.output;
    ToolRun orig = admin({"lsvol", "--vid", original, "--short"});
    ASSERT_EQ(orig.status, 0) << orig.output;
    std::string oid = orig.output;
    oid.erase(0, oid.find_first_not_of(' '));
    while (!oid.empty() && (oid.back() == '\n' || oid.back() == ' '))
        oid.pop_back();
    EXPECT_FALSE(oid.empty()) << orig.output;
    EXPECT_TRUE(has(vols.output, copy)) << vols.output;
    EXPECT_EQ(field(vols.output, "Original OID"), oid) << vols.output;
    // The source volume, open until now, is closed by its duplication.
    ToolRun closed = admin({"lsvol", "--vid", original, "--long"});
    EXPECT_TRUE(has(field(closed.output, "Closes"), "(closed)")) << closed.output;

    // The source volume's blocks are overwritten where they lie: only the
    // duplicate can serve the raw restore of the image.
    const std::string gone = vdir + "/" + kLibrary + "/" + in_drive(1);
    for (const auto &e : fs::directory_iterator(gone)) {
        const std::string name = e.path().filename().string();
        if (name.find('.') != std::string::npos) continue;
        kd_test::write_file(e.path().string(), std::string(size_t(fs::file_size(e.path())), 'x'));
    }
    const std::string restored = dir.path() + "/R";
    state = run_job({"restore", "-R", "--vid", copy, "-F", file, "--all", "--aspath", restored,
                     "--device", kDriveOnMover, "--go"},
                    &ran);
    EXPECT_EQ(state, "succeeded") << ran << "\n" << job_transcript(ran) << logs();
    EXPECT_EQ(kd_test::live_differences(tree(), restored + tree()), "") << job_transcript(ran) << logs();
}

const CopyCase kCopyCases[] = {
    {"MoverToMover", true, "Using NDMP-based duplication\n"},
    {"BlockByBlock", false, " in 2 files copied, dev_iosecs "},
};
INSTANTIATE_TEST_SUITE_P(Copies, LiveDupvol, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase> &i) { return i.param.name; });

} // namespace
