/* A private directory under /tmp for one test, removed with everything in
 * it when the test ends. Header only. */
#ifndef KD_PLATFORM_TESTS_SCRATCH_DIR_H
#define KD_PLATFORM_TESTS_SCRATCH_DIR_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kd_test
{

// Owns one directory made by mkdtemp, which fills in the X characters in place and so needs a
// writable array. If that fails, path() is empty and the destructor removes nothing.
class ScratchDir
{
  public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/kdfsXXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            // Permissions are restored first because rm cannot empty a directory that a test left
            // without write or search permission.
            std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

} // namespace kd_test

#endif
