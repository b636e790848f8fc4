/* The registry stand-in file: "name=value" lines, values of a subkey named
 * "sub\name". A change is written to a new file beside it, synced and
 * renamed over it, and the directory synced. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>

namespace kd::cfg
{

namespace
{

// The file's lines; false with errno when it cannot be read.
bool read_lines(std::vector<std::string> *lines)
{
    // The "e" closes the descriptor on exec, so programs started by systemctl() do not inherit it.
    FILE *f = std::fopen(registry_file().c_str(), "re");
    if (f == nullptr) return false;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines->push_back(line);
    }
    std::fclose(f);
    return true;
}

// Names compare without regard to case and the first match wins. The split is at the first "=", so
// "a=b=c" is the value "b=c" of "a". Lines without "=" are passed over, and *value is untouched
// when nothing matches.
bool value_of(const std::vector<std::string> &lines, const std::string &name, std::string *value)
{
    for (const std::string &line : lines) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && strcasecmp(line.substr(0, eq).c_str(), name.c_str()) == 0) {
            *value = line.substr(eq + 1);
            return true;
        }
    }
    return false;
}

// Replaces the file with lines; 0 or errno.
int replace(const std::vector<std::string> &lines)
{
    std::string file = registry_file();
    std::string tmp = file + ".upd";
    // A leftover from an interrupted run has to go first, or O_EXCL would make the open fail.
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // Saved before close and unlink can change it. A short write may set no errno, hence the EIO
    // below.
    int e = errno;
    ::close(fd);
    if (ok && std::rename(tmp.c_str(), file.c_str()) != 0) ok = false, e = errno;
    if (!ok) {
        unlink(tmp.c_str());
        return e != 0 ? e : EIO;
    }
    // The rename lasts through a crash once the directory is synced too. "/a/b/registry" gives
    // "/a/b/"; a bare file name gives "", since npos + 1 is 0, and so ".". A failure here is not
    // reported, as the new file is already in place.
    std::string dir = file.substr(0, file.find_last_of('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

} // namespace

std::string registry_file()
{
    return setting("KDREGISTRY", "/etc/keldrin/registry");
}

// Succeeds whenever the file can be read, even if no value of subkey exists yet; the lines read
// here are dropped. What stays is the prefix, "sub\" for "sub" and empty for the top level, which
// the other methods put before each name.
bool CRegistryKey::Open(const std::string &subkey)
{
    open = false;
    std::vector<std::string> lines;
    if (!read_lines(&lines)) {
        error.SetError(errno, "RegOpenKeyEx(,%s)", subkey.c_str());
        return false;
    }
    prefix = subkey.empty() ? "" : subkey + "\\";
    return open = true;
}

// Makes an empty file when there is none and otherwise leaves the content alone. The directory
// must exist, because replace() does not make it.
bool CRegistryKey::Create(const std::string &subkey)
{
    open = false;
    if (access(registry_file().c_str(), F_OK) != 0) {
        int e = replace({});
        if (e != 0) {
            error.SetError(e, "RegCreateKeyEx(,%s)", subkey.c_str());
            return false;
        }
    }
    return Open(subkey);
}

// Reads the file anew on each call, so it sees changes made since Open. A missing value is
// recorded as ENOENT, unlike in FindString.
bool CRegistryKey::QueryValue(const std::string &name, std::string *value)
{
    std::vector<std::string> lines;
    if (!read_lines(&lines)) {
        error.SetError(errno, "RegQueryValue()");
        return false;
    }
    if (!value_of(lines, prefix + name, value)) {
        error.SetError(ENOENT, "RegQueryValue()");
        return false;
    }
    return true;
}

bool CRegistryKey::FindString(const std::string &name, std::string *value)
{
    std::vector<std::string> lines;
    if (!read_lines(&lines)) {
        error.SetError(errno, "RegEnumValue(,%d)", 1);
        return false;
    }
    // Running out of values is no recorded failure.
    return value_of(lines, prefix + name, value);
}

bool CRegistryKey::SetString(const std::string &name, const std::string &value)
{
    std::vector<std::string> lines;
    bool ok = value.find('\n') == std::string::npos && read_lines(&lines);
    int e = ok ? 0 : (errno != 0 ? errno : EINVAL);
    if (ok) {
        std::string full = prefix + name;
        bool found = false;
        // Only the first matching line changes, the one value_of() would find; the other lines
        // keep their text and order. The name is written in the caller's spelling.
        for (std::string &l : lines) {
            size_t eq = l.find('=');
            if (eq != std::string::npos && strcasecmp(l.substr(0, eq).c_str(), full.c_str()) == 0) {
                l = full + "=" + value;
                found = true;
                break;
            }
        }
        if (!found) lines.push_back(full + "=" + value);
        e = replace(lines);
    }
    if (e != 0) {
        error.SetError(e, "RegSetValueEx(,%s,0,REG_SZ,%s)", name.c_str(), value.c_str());
        return false;
    }
    return true;
}

bool CRegistryKey::SetDword(const std::string &name, uint32_t value)
{
    if (SetString(name, std::to_string(value))) return true;
    // The code from SetString is kept, and just the text is replaced to name the DWORD call.
    error.SetError(error.code, "RegSetValueEx(,%s,0,REG_DWORD,%u)", name.c_str(), value);
    return false;
}

} // namespace kd::cfg

int cfg__has_install_option(const char *word)
{
    kd::cfg::CRegistryKey key;
    std::string value;
    if (!key.Open("") || !key.QueryValue("InstallOptions", &value)) return 0;
    // Words beyond the first 128 characters do not count, and one that crosses the limit is
    // compared in its cut form.
    if (value.size() > 128) value.resize(128);
    std::istringstream words(value);
    std::string w;
    while (words >> w)
        if (strcasecmp(w.c_str(), word) == 0) return 1;
    return 0;
}

int cfg__registry_query(const char *name, char *buf, int len, int *err)
{
    try {
        kd::cfg::CRegistryKey key;
        std::string value;
        *err = 0;
        if (!key.Open("") || !key.QueryValue(name != nullptr ? name : "", &value))
            return *err = key.error.code != 0 ? key.error.code : ENOENT, 0;
        // The terminating zero needs room as well: a value of 10 characters takes a len of 11 or
        // more. Nothing is copied when it does not fit.
        if (len <= 0 || value.size() >= static_cast<size_t>(len)) return *err = ERANGE, 0;
        std::memcpy(buf, value.c_str(), value.size() + 1);
        return 1;
    } catch (...) {
        return *err = ENOMEM, 0;
    }
}

int cfg__registry_set(const char *name, const char *value, int *err)
{
    try {
        *err = 0;
        std::string n = name != nullptr ? name : "";
        // A "=" in the name would move the point where the line is split, and a line break would
        // start another line. A "\r" ending the value would be lost on reading. A backslash is
        // allowed, so "sub\name" reaches a subkey's value through the empty prefix.
        if (n.empty() || n.find_first_of("=\n\r") != std::string::npos || value == nullptr ||
            std::strchr(value, '\r') != nullptr)
            return *err = EINVAL, 0;
        kd::cfg::CRegistryKey key;
        if (!key.Create("") || !key.SetString(n, value)) return *err = key.error.code, 0;
        return 1;
    } catch (...) {
        return *err = ENOMEM, 0;
    }
}
