// What a real backup reports of the tree it wrote, and the catalog of a
// domain that has not backed anything up yet. The backup runs as in the
// live domain's other tests (the scheduler, kdserviced, kdtar, kdndmpd's
// data service and mover); the service daemon keeps the job's status file
// (CVKEEPSTATE), in which kdtar writes the statistics that kdndmpd's data
// service posted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport/outside_program.h"

#include "programs/kdtool/tests/support/kdtool_live_domain.h"

namespace
{

using kd_test::ToolRun;

class LiveStats : public kd_test::LiveDomain
{
  protected:
    void prepare_domain() override
    {
        LiveDomain::prepare_domain();
        inst.env.push_back("CVKEEPSTATE=1");
    }

    // The status files the service daemon kept, by name.
    std::map<std::string, std::string> status_files() const
    {
        std::map<std::string, std::string> out;
        DIR *d = opendir(inst.temp.c_str());
        if (d == nullptr) return out;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".kdstat") == 0)
                out[name] = kd_test::read_file(inst.temp + "/" + name);
        }
        closedir(d);
        return out;
    }

    std::string index_log() const
    {
        const std::string path = inst.temp + "/kdixd.log";
        return "--- kdixd.log ---\n" +
               (kd_test::exists(path) ? tail(kd_test::read_file(path), 40) : "");
    }

    // The "name N" lines of a status file.
    static std::map<std::string, std::string> counters_of(const std::string &status)
    {
        std::map<std::string, std::string> out;
        std::istringstream in(status);
        for (std::string line; std::getline(in, line);) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) out[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return out;
    }
};

// The tree of the live domain (directories tree and nested, files empty,
// one and nested/text of 70,000 bytes, symbolic link "link") with a second
// link to nested/text and a file the dataset excludes. kdtar wrote the
// data service's counters by its own names, and the data service sent
// them in the walk's order: "entries_excluded" then held the entries
// written, and "files" 0.
TEST_F(LiveStats, TheStatusFileCountsTheTreeAsWritten)
{
    ASSERT_EQ(link((tree() + "/nested/text").c_str(), (tree() + "/nested/again").c_str()), 0);
    kd_test::write_file(tree() + "/skip.o", "left out");
    ToolRun ds = admin({"mkds", "--nq", "--input", "dsx"},
                       "dataset dsx {\n  include host " + host_name + " {\n    include path " +
                           tree() + "\n    exclude name *.o\n  }\n}\n.\n");
    ASSERT_EQ(ds.status, 0) << ds.output;
    ToolRun r = admin({"backup", "-D", "dsx", "--family", kFamily, "--level", "full", "--restrict",
                       kDriveOnMover, "--go"});
    std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output << logs();
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(ids[0], &state, &ran)) << logs();
    ASSERT_EQ(state, "succeeded") << admin({"catxcr", ran}).output << logs();

    const std::map<std::string, std::string> files = status_files();
    ASSERT_EQ(files.size(), 1u) << admin({"catxcr", ran}).output;
    const std::string &status = files.begin()->second;
    const std::map<std::string, std::string> got = counters_of(status);
    // nested/again comes before nested/text: the text is its second link.
    // The files' data is 1 + 137 blocks of 512, written as (138 + 1) / 2
    // kbytes.
    const struct {
        const char *name, *want;
    } cases[] = {
        {"entries_scanned", "7"}, {"entries_excluded", "1"},     {"entries_skipped", "0"},
        {"files", "3"},           {"directories", "2"},          {"hardlinks", "1"},
        {"symlinks", "1"},        {"mount_points_skipped", "0"}, {"filesys_errors", "0"},
        {"unknown_type", "0"},    {"sparse_files", "0"},         {"file_kbytes", "69"},
    };
    for (const auto &c : cases) {
        auto it = got.find(c.name);
        ASSERT_NE(it, got.end()) << c.name << "\n" << status;
        EXPECT_EQ(it->second, c.want) << c.name << "\n" << status;
    }
    // The directories' and the link's own sizes count too.
    ASSERT_TRUE(got.count("kbytes_scanned")) << status;
    EXPECT_GE(std::stoull(got.at("kbytes_scanned")), 69u * 2) << status;
}

// What each listing says of one backup section, in kilobytes.
struct SectionSizes {
    std::string results, lssection, lsvol, dbdump;
    std::string oid, vid, file; // the section's
};

// The first group of pattern in text, or "" when it is not there.
std::string first_match(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Bytes as kdtool's plain numbers give them, as kilobytes.
std::string as_kb(const std::string &bytes)
{
    if (bytes.empty()) return "(none)";
    const unsigned long long b = std::stoull(bytes);
    return std::to_string(b / 1024) + (b % 1024 != 0 ? "+" + std::to_string(b % 1024) : "");
}

class LiveSizes : public LiveStats
{
  protected:
    // A backup of a dataset over a directory holding one file of bytes that
    // do not compress; its job id.
    std::string backup_of(const std::string &name, uint64_t bytes)
    {
        const std::string d = dir.path() + "/" + name;
        std::filesystem::create_directory(d);
        {
            // One megabyte of its own, written over and over: the backup
            // reads and writes every byte, and making the file costs its
            // writes only.
            const std::string block = incompressible(std::min<uint64_t>(bytes, 1 << 20), bytes);
            std::ofstream out(d + "/data", std::ios::binary);
            for (uint64_t left = bytes; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        ToolRun ds = admin({"mkds", "--nq", "--input", name},
                           "dataset " + name + " {\n  include host " + host_name +
                               " {\n    include path " + d + "\n  }\n}\n.\n");
        EXPECT_EQ(ds.status, 0) << ds.output;
        ToolRun r = admin({"backup", "-D", name, "--family", kFamily, "--level", "full",
                           "--restrict", kDriveOnMover, "--go"});
        const std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        if (ids.size() != 1u) return "";
        std::string state, ran;
        EXPECT_TRUE(wait_job_end(ids[0], &state, &ran, std::chrono::seconds(1800))) << logs();
        EXPECT_EQ(state, "succeeded") << admin({"catxcr", ran}).output << logs();
        std::filesystem::remove(d + "/data");
        return ran;
    }

    // dbdump of the catalog's backup sections, as the administrator runs it
    // on the administrative server.
    std::string dbdump_sections(const std::string &oid)
    {
        kd_test::OutsideProgram p;
        if (!p.start(DBDUMP_PROGRAM, {"-t", "a", "-O", oid}, inst.env)) return "(not started)";
        p.close_input();
        int status = 0;
        p.wait_exit(&status, std::chrono::seconds(60));
        return p.output();
    }

    // The catalog's listings of section oid: lssection's and lsvol's.
    std::string catalog_lists(const SectionSizes &s, SectionSizes *out)
    {
        const std::string listed = admin({"set", "numberformat", "plain", ";", "lssection", "-l",
                                          "-v", s.vid, ";", "lsvol", "--contents", "--vid", s.vid})
                                       .output;
        out->lssection = as_kb(first_match(
            listed, "Backup section OID: +" + s.oid + "\n(?:    [^\n]*\n)*?    Size: +([0-9]+)\n"));
        out->lsvol = as_kb(first_match(listed, "\n +" + s.oid + " +" + s.file +
                                                   " +[0-9]+ +\\S+ +\\S+ +([0-9]+) "));
        return listed;
    }

    // Every listing's size of the section job wrote.
    SectionSizes sizes_of(const std::string &job)
    {
        SectionSizes out;
        const std::string results =
            admin({"set", "numberformat", "plain", ";", "lsjob", "-l", "--results", job}).output;
        out.results = as_kb(first_match(results, "\n    Backup size: +([0-9]+)\n"));
        out.vid = first_match(results, "\n        Volume ID: +(\\S+)\n");
        out.file = first_match(results, "\n    File number: +([0-9]+)\n");
        const std::string sections = admin({"lssection", "-l", "-v", out.vid}).output;
        out.oid =
            first_match(sections, "Backup section OID: +([0-9]+)\n    Containing volume: +\\S+\n"
                                  "    Containing volume OID: +[0-9]+\n    File: +" +
                                      out.file + "\n");
        const std::string listed = catalog_lists(out, &out);
        const std::string dumped = dbdump_sections(out.oid);
        const std::string kb = first_match(dumped, "\n    kb: +([0-9]+)\n");
        out.dbdump = kb.empty() ? "(none)" : kb;
        if (out.results != out.lssection || out.lssection != out.lsvol || out.lsvol != out.dbdump)
            ADD_FAILURE() << results << listed << dumped;
        return out;
    }

    // Stores the size of section oid as builds before wrote it: the
    // kilobytes in the high word, the low word 0.
    bool store_swapped(const std::string &oid, uint32_t kb)
    {
        std::string path;
        std::error_code ec;
        for (auto e = std::filesystem::recursive_directory_iterator(inst.root, ec);
             e != std::filesystem::recursive_directory_iterator(); e.increment(ec))
            if (e->path().filename() == "archives.dat") path = e->path().string();
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "no archives.dat below " << inst.root;
            return false;
        }
        // After the table's two descriptions and its shared page, one slot
        // a record: the record, its order number and its status byte.
        constexpr size_t kSlot = 284 + 8 + 1;
        unsigned char slot[kSlot];
        bool done = false;
        for (off_t at = 8192; !done && pread(fd, slot, kSlot, at) == ssize_t(kSlot); at += kSlot) {
            const uint32_t got = uint32_t(slot[0]) << 24 | slot[1] << 16 | slot[2] << 8 | slot[3];
            if (slot[kSlot - 1] != '\n' || std::to_string(got) != oid) continue;
            const unsigned char words[8] = {
                0, 0, 0, 0, uint8_t(kb >> 24), uint8_t(kb >> 16), uint8_t(kb >> 8), uint8_t(kb)};
            done = pwrite(fd, words, 8, at + 228) == 8;
        }
        close(fd);
        return done;
    }
};

// A backup of one file of 128 KB, 64 MiB and 5 GiB (past 2^32 bytes and
// 2^22 KB): its job's results (lsjob --results) and its section in the
// catalog (lssection, lsvol --contents, dbdump) give one size, to the
// kilobyte. A section whose size an earlier build stored high word first
// lists the same in each.
TEST_F(LiveSizes, EveryListingGivesABackupTheSameSize)
{
    const struct {
        const char *name;
        uint64_t bytes;
    } cases[] = {{"small", 128 << 10}, {"medium", 64 << 20}, {"large", uint64_t(5) << 30}};
    std::vector<SectionSizes> made;
    for (const auto &c : cases) {
#ifdef KD_SANITIZE_BUILD
        // The sanitizers check the memory of one path whatever its length;
        // five sanitized gigabytes cost CI minutes and find nothing the
        // optimized build's run of the same row does not.
        if (c.bytes > uint64_t(1) << 32) continue;
#endif
        SCOPED_TRACE(c.name);
        const std::string job = backup_of(c.name, c.bytes);
        ASSERT_FALSE(job.empty());
        const SectionSizes s = sizes_of(job);
        ASSERT_FALSE(s.oid.empty());
        // The section holds the file and the image's own headers and end.
        const uint64_t kb = std::stoull(s.dbdump);
        EXPECT_GE(kb, c.bytes / 1024);
        EXPECT_LT(kb, c.bytes / 1024 + 1024);
        made.push_back(s);
    }
    for (const SectionSizes &before : made) {
        SCOPED_TRACE(before.oid + " stored swapped");
        ASSERT_TRUE(store_swapped(before.oid, uint32_t(std::stoull(before.dbdump))));
        SectionSizes after;
        const std::string listed = catalog_lists(before, &after);
        EXPECT_EQ(after.lssection, before.dbdump) << listed;
        EXPECT_EQ(after.lsvol, before.dbdump) << listed;
        const std::string dumped = dbdump_sections(before.oid);
        EXPECT_EQ(first_match(dumped, "\n    kb: +([0-9]+)\n"), before.dbdump) << dumped;
    }
}

// Before any backup no index import has made the catalog's index
// directory: lsbu lists nothing, as for an empty catalog (kdixd ended when
// it could not enter that directory, and lsbu said it could not connect to
// the index daemon).
TEST_F(LiveStats, BeforeAnyBackupLsbuListsNothing)
{
    ASSERT_FALSE(kd_test::exists(inst.admin + "/history/host"));
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"lsbu", "--host", host_name},
          std::vector<std::string>{"lsbu", "--host", host_name, "--long"}}) {
        ToolRun r = admin(words);
        EXPECT_EQ(r.status, 0) << words.back() << "\n" << r.output << logs() << index_log();
        EXPECT_EQ(r.output, "") << words.back();
    }
}

} // namespace
