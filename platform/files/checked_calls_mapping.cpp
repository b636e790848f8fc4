/* Path mapping of the administrative directory. The mapping state is shared
 * by every thread of the process; it is written at start-up and by
 * cs__chdir, and read by every file call. */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"

namespace
{

constexpr size_t max_chars = CS_PATH_MAX - 1;

struct mapping_state {
    std::mutex lock;
    std::string admin; /* empty: none registered, nothing is mapped */
    bool cwd_inside = false;
    /* Whether admin is set, readable without the lock: until a directory is
       registered every file call passes its path unchanged, at no cost. */
    std::atomic<bool> registered{false};
};

mapping_state &mapping()
{
    static mapping_state m;
    return m;
}

/* True when path is admin or lies below it, as whole components. */
bool below(const std::string &admin, const char *path)
{
    if (admin.empty() || std::strncmp(path, admin.c_str(), admin.size()) != 0) return false;
    char next = path[admin.size()];
    return next == '\0' || next == '/' || admin.back() == '/';
}

std::string slashed(const char *path)
{
    std::string s(path);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

/* The trailing-dot rule is for names that end in a dot, not for the "." and
 * ".." components, which must keep meaning what they mean. */
bool ends_in_dot_component(const char *path, size_t len)
{
    size_t start = len;
    while (start > 0 && path[start - 1] != '/')
        start--;
    size_t n = len - start;
    return (n == 1 && path[start] == '.') ||
           (n == 2 && path[start] == '.' && path[start + 1] == '.');
}

/* Appends the mapped form of path[from..] to out (holding used characters). */
bool map_rest(char *out, size_t used, const char *path, size_t from)
{
    size_t len = std::strlen(path);
    bool keep_last_dot = ends_in_dot_component(path, len);
    for (size_t i = from; i < len; i++) {
        char c = path[i];
        char form[2];
        size_t n = 1;
        if (c >= 'A' && c <= 'Z') {
            form[0] = '~';
            form[1] = static_cast<char>(c - 'A' + 'a');
            n = 2;
        } else if (c == '~') {
            form[0] = form[1] = '~';
            n = 2;
        } else if (c == '.' && i == len - 1 && !keep_last_dot) {
            form[0] = '~';
            form[1] = ',';
            n = 2;
        } else {
            form[0] = c;
        }
        if (used + n > max_chars) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(out + used, form, n);
        used += n;
    }
    out[used] = '\0';
    return true;
}

bool copy_plain(char *out, const char *path)
{
    size_t len = std::strlen(path);
    if (len > max_chars) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out, path, len + 1);
    return true;
}

} // namespace

namespace kd::cs
{

bool map_path(char *out, const char *path)
{
    std::string admin;
    bool cwd_inside;
    {
        mapping_state &m = mapping();
        if (!m.registered.load(std::memory_order_acquire)) return copy_plain(out, path);
        std::lock_guard<std::mutex> hold(m.lock);
        admin = m.admin;
        cwd_inside = m.cwd_inside;
    }
    if (admin.empty()) return copy_plain(out, path);
    if (!cwd_inside || path[0] == '/') {
        if (!below(admin, path)) return copy_plain(out, path);
        std::memcpy(out, path, admin.size());
        return map_rest(out, admin.size(), path, admin.size());
    }
    return map_rest(out, 0, path, 0);
}

bool is_mapped(const char *directory)
{
    mapping_state &m = mapping();
    if (!m.registered.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(m.lock);
    if (m.admin.empty()) return false;
    if (m.cwd_inside && directory[0] != '/') return true;
    return below(m.admin, directory);
}

void unmap_name(char *name)
{
    char *out = name;
    for (const char *in = name; *in; in++) {
        if (*in == '~' && in[1] != '\0') {
            in++;
            if (*in >= 'a' && *in <= 'z')
                *out++ = static_cast<char>(*in - 'a' + 'A');
            else if (*in == ',')
                *out++ = '.';
            else
                *out++ = *in;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

void unmap_path(char *path)
{
    size_t keep;
    {
        mapping_state &m = mapping();
        if (!m.registered.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> hold(m.lock);
        if (!below(m.admin, path)) return;
        keep = m.admin.size();
    }
    unmap_name(path + keep);
}

} // namespace kd::cs

int cs__set_admin_dir(const char *directory)
{
    if (directory == nullptr || std::strlen(directory) > max_chars) {
        errno = ENAMETOOLONG;
        return 0;
    }
    char cwd[PATH_MAX];
    bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    mapping_state &m = mapping();
    std::lock_guard<std::mutex> hold(m.lock);
    m.admin = slashed(directory);
    m.registered.store(!m.admin.empty(), std::memory_order_release);
    if (!have_cwd) {
        m.cwd_inside = false;
        return 0;
    }
    if (std::strlen(cwd) > max_chars) {
        m.cwd_inside = false;
        errno = ENAMETOOLONG;
        return 0;
    }
    m.cwd_inside = below(m.admin, cwd);
    return 1;
}

int cs__map(char *out, const char *path)
{
    return kd::cs::map_path(out, path) ? 0 : -1;
}

int cs__chdir(const char *path)
{
    if (std::strlen(path) > max_chars) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char mapped[CS_PATH_MAX];
    if (!kd::cs::map_path(mapped, path)) return -1;
    if (chdir(mapped) != 0) return -1;
    /* Where we ended up decides, so that a relative change inside the
       administrative directory keeps relative names mapped. */
    char cwd[PATH_MAX];
    mapping_state &m = mapping();
    std::lock_guard<std::mutex> hold(m.lock);
    if (getcwd(cwd, sizeof cwd) != nullptr)
        m.cwd_inside = below(m.admin, cwd);
    else
        m.cwd_inside = below(m.admin, slashed(path).c_str());
    return 0;
}
