/* Importing every ascii index file of a directory in the order the backups
 * were made, and clearing out what is done with. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr size_t kNameLimit = 256;

/* "YY.MM.DD.N": digits, with dots at 2, 5 and 8. */
bool is_index_file(const char *name)
{
    size_t n = std::strlen(name);
    if (n < 10) return false;
    for (size_t k = 0; k < n; ++k) {
        bool dot = k == 2 || k == 5 || k == 8;
        if (dot ? name[k] != '.' : !std::isdigit(static_cast<unsigned char>(name[k]))) return false;
    }
    return true;
}

/* What an interrupted run leaves: "_" at 2, 5, 8 and third from the end,
 * "i" in the last two places, digits elsewhere. */
bool is_left_over(const char *name)
{
    size_t n = std::strlen(name);
    if (n < 12) return false;
    for (size_t k = 0; k < n; ++k) {
        char c = name[k];
        if (k == 2 || k == 5 || k == 8 || k == n - 3) {
            if (c != '_') return false;
        } else if (k >= n - 2) {
            if (c != 'i') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

struct Listing {
    std::vector<std::pair<std::string, std::string>> files; /* sort key, name */
    std::vector<std::string> left_over;
};

int collect(const char *, struct dirent *entry, void *arg, int *err)
{
    auto *l = static_cast<Listing *>(arg);
    const char *name = entry->d_name;
    if (std::strlen(name) >= kNameLimit) {
        *err = FS_ERR_LEAF_TOO_LONG;
        return 0;
    }
    if (is_index_file(name))
        l->files.emplace_back(std::string(name[0] >= '7' ? "19" : "20") + name, name);
    else if (is_left_over(name))
        l->left_over.emplace_back(name);
    return 1;
}

/* The path of leaf in directory, or false (traced) when it cannot be made. */
bool leaf_path(const char *directory, const std::string &leaf, std::string *out)
{
    char path[4096];
    int err = 0;
    std::snprintf(path, sizeof path, "%s", directory);
    if (std::strlen(directory) >= sizeof path ||
        !fs__append_leaf(path, sizeof path, leaf.c_str(), &err)) {
        qix__wt(QIX_WT_WARNING, 0, "failed to append leafname \"%s\" to pathname \"%s\"\n",
                leaf.c_str(), directory);
        return false;
    }
    *out = path;
    return true;
}

} // namespace

bool kd::qix::pass_over_failed_file(const std::string &path, int *err)
{
    // An incomplete file younger than this may still be written.
    constexpr time_t kIncompleteGrace = 604800;
    if (*err == QIX_ERR_INCOMPLETE) {
        *err = 0;
        struct stat st;
        if (cs__stat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > kIncompleteGrace)
            cs__unlink(path.c_str());
        return true;
    }
    if (*err == QIX_ERR_NO_VOLUME_ID) {
        *err = 0;
        cs__unlink(path.c_str());
        return true;
    }
    return false;
}

int qix__import_dir(qix__fh *fh, const char *directory, void *, int *err)
{
    *err = 0;
    Listing l;
    if (!fs__enumdir(directory, collect, &l, err) || *err != 0) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__import_dir) can't list %s\n", directory);
        return 0;
    }
    std::string path;
    for (const std::string &leaf : l.left_over)
        if (leaf_path(directory, leaf, &path)) cs__unlink(path.c_str());
    std::sort(l.files.begin(), l.files.end());
    for (const auto &[key, leaf] : l.files) {
        if (!leaf_path(directory, leaf, &path)) continue;
        if (qix__import(fh, path.c_str(), err)) {
            cs__unlink(path.c_str());
            continue;
        }
        if (!kd::qix::pass_over_failed_file(path, err)) return 0;
    }
    return 1;
}
