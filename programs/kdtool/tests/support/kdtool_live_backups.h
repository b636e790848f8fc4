// Backups and restores in the live domain (kdtool_live_domain.h) as the
// tests of restores and of incremental backups run them: a backup of ds at
// a level, a restore line whose jobs must succeed, each image's volume and
// file number from lsbu, and trees compared entry by entry.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_BACKUPS_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_BACKUPS_H

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_domain.h"

namespace kd_test
{

// What a restore must bring back of an entry: its type, permission bits,
// owner, modification time (not a directory's, which the restore's own
// writes move), a file's bytes (their size and hash), a link's target.
inline std::string live_entry_text(const std::filesystem::path &p)
{
    struct stat st {
    };
    if (lstat(p.c_str(), &st) != 0) return "missing";
    std::string t = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + "." +
                    std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        t += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
        const std::string bytes = read_file(p.string());
        t += " " + std::to_string(bytes.size()) + "#" +
             std::to_string(std::hash<std::string>{}(bytes));
    }
    if (S_ISLNK(st.st_mode)) t += " -> " + std::filesystem::read_symlink(p).string();
    return t;
}

// Every entry below root (root itself as "."), by its path below root;
// with dirs false, only what is not a directory.
inline std::map<std::string, std::string> live_tree_entries(const std::filesystem::path &root,
                                                            bool dirs = true)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    if (dirs) out["."] = live_entry_text(root);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!dirs && it->is_directory() && !it->is_symlink()) continue;
        out[fs::relative(it->path(), root).string()] = live_entry_text(it->path());
    }
    return out;
}

// The differences of b from a, one line each.
inline std::string live_differences(const std::filesystem::path &a, const std::filesystem::path &b)
{
    const auto x = live_tree_entries(a), y = live_tree_entries(b);
    std::string out;
    for (const auto &[path, text] : x) {
        auto it = y.find(path);
        if (it == y.end())
            out += path + ": not restored\n";
        else if (it->second != text)
            out += path + ": " + text.substr(0, 80) + " | " + it->second.substr(0, 80) + "\n";
    }
    for (const auto &[path, text] : y)
        if (x.count(path) == 0) out += path + ": not in the tree\n";
    return out;
}

class LiveBackups : public LiveDomain
{
  protected:
    // A backup of ds at level (a --level word) to family, extra words
    // before --go; its end state ("succeeded", ...) and the id that ran.
    std::string backup_ends(const std::string &level, std::string *ran,
                            const std::string &family = kFamily,
                            const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> words{"backup",  "-D",  "ds",         "--family",   family,
                                       "--level", level, "--restrict", kDriveOnMover};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back("--go");
        ToolRun r = admin(words);
        const std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        if (ids.size() != 1u) return "not submitted";
        std::string state;
        EXPECT_TRUE(wait_job_end(ids[0], &state, ran)) << logs();
        return state;
    }

    // A backup of ds at level to family that must end succeeded.
    void backup(const std::string &level, const std::string &family = kFamily)
    {
        std::string ran;
        const std::string state = backup_ends(level, &ran, family);
        ASSERT_EQ(state, "succeeded") << level << " " << ran << "\n"
                                      << job_transcript(ran) << logs();
    }

    // The transcript of job id, for a failure's message.
    std::string job_transcript(const std::string &id) const
    {
        const std::string path = transcript(id);
        return exists(path) ? read_file(path) : "(no transcript of " + id + ")\n";
    }

    // Runs the kdtool line of a restore and waits for each job it reports
    // to end succeeded; the ids.
    std::vector<std::string> restore(const std::vector<std::string> &words)
    {
        ToolRun r = admin(words);
        const std::vector<std::string> ids = submitted(r.output);
        EXPECT_FALSE(ids.empty()) << r.output << logs();
        for (const std::string &id : ids) {
            std::string state, ran;
            EXPECT_TRUE(wait_job_end(id, &state, &ran)) << id << logs();
            EXPECT_EQ(state, "succeeded") << id << " " << ran << "\n"
                                          << r.output << job_transcript(ran) << logs();
        }
        return ids;
    }

    // The output of one command line within a session's output: from its
    // prompt to the next.
    static std::string answer(const std::string &output, const std::string &command)
    {
        return command_answer(output, command);
    }

    // "<volume id> <file number>" of each image lsbu lists, in its order,
    // asked again for up to 2 minutes until there are count of them (an
    // image reaches the catalog after its job's end).
    std::vector<std::string> images(size_t count, std::string *listed = nullptr)
    {
        std::vector<std::string> out;
        std::string text;
        until_catalog_changes([&] {
            text = admin({"lsbu", "--host", host_name, "--long"}).output;
            out.clear();
            std::string vid;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(':'), start = line.find_first_not_of(' ');
                if (at == std::string::npos || start >= at) continue;
                const size_t from = line.find_first_not_of(' ', at + 1);
                const std::string label = line.substr(start, at - start),
                                  value = from == std::string::npos ? "" : line.substr(from);
                if (label == "Volume ID") vid = value;
                if (label == "File number") out.push_back(vid + " " + value);
            }
            return out.size() >= count;
        });
        if (listed != nullptr) *listed = text;
        return out;
    }

    // A raw restore of the whole image "<volume id> <file number>" below
    // destination, which then holds the tree at its own path.
    void restore_image(const std::string &image, const std::string &destination)
    {
        std::istringstream in(image);
        std::string vid, file;
        in >> vid >> file;
        const std::vector<std::string> ids =
            restore({"restore", "-R", "--vid", vid, "-F", file, "--all", "--aspath", destination,
                     "--device", kDriveOnMover, "--go"});
        EXPECT_EQ(ids.size(), 1u);
    }
};

} // namespace kd_test

#endif
