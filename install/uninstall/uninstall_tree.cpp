/* Tree deletion that stays inside its tree: every step works relative to a
 * directory descriptor opened without following links. */
#include "install/uninstall/uninstall.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

void note(int *first, int e)
{
    // Later errors are often just results of the first, such as a directory that is not empty
    // because an entry in it stayed.
    if (*first == 0) *first = e;
}

// Empties the directory open as fd (taken over); depth bounds the walk.
void empty_dir(int fd, int depth, int *first)
{
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        // The error is noted before close, which may change errno. fdopendir did not take the
        // descriptor over, so it is closed here.
        note(first, errno);
        ::close(fd);
        return;
    }
    // The names are collected before anything is deleted, so that removals do not disturb the
    // readdir scan.
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string &n : names) {
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            note(first, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // un__delete_tree starts at 256, so directories nested up to 256 levels below the path
            // are emptied; one level deeper is left and noted as ELOOP. Each level keeps a
            // descriptor open while those below it are walked.
            if (depth <= 0) {
                note(first, ELOOP);
                continue;
            }
            // A read-only directory is opened up so that its entries can go.
            if ((st.st_mode & S_IWUSR) == 0 &&
                fchmodat(fd, n.c_str(), st.st_mode | S_IRWXU, 0) != 0)
                note(first, errno);
            int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                note(first, errno);
                continue;
            }
            empty_dir(sub, depth - 1, first);
            if (unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0) note(first, errno);
        } else if (unlinkat(fd, n.c_str(), 0) != 0) {
            note(first, errno);
        }
    }
    // Closes fd too, which belongs to the stream since fdopendir.
    closedir(d);
}

} // namespace

int un__delete_tree(const char *path, int *err)
{
    try {
        *err = 0;
        std::string p = path != nullptr ? path : "";
        // With a trailing slash, lstat would follow a link to its directory; without it the link
        // itself is seen and removed alone.
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        struct stat st;
        // A null or empty path gives EINVAL.
        if (p.empty() || lstat(p.c_str(), &st) != 0) return *err = p.empty() ? EINVAL : errno, 0;
        if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0 ? 1 : (*err = errno, 0);
        if ((st.st_mode & S_IWUSR) == 0) chmod(p.c_str(), st.st_mode | S_IRWXU);
        int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return *err = errno, 0;
        int first = 0;
        empty_dir(fd, 256, &first);
        if (rmdir(p.c_str()) != 0) note(&first, errno);
        return first == 0 ? 1 : (*err = first, 0);
    } catch (...) {
        return *err = ENOMEM, 0;
    }
}
