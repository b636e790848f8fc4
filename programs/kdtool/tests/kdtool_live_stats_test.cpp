// What a real backup reports of the tree it wrote, and the catalog of a
// domain that has not backed anything up yet. The backup runs as in the
// live domain's other tests (the scheduler, kdserviced, kdtar, kdndmpd's
// data service and mover); the service daemon keeps the job's status file
// (CVKEEPSTATE), in which kdtar writes the statistics that kdndmpd's data
// service posted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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
