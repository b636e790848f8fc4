/* The installation root and kdconfig.txt. The file keeps every line it
 * had; kdcfg changes only the lines of the keys it sets or drops. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::cfg
{

namespace
{

// Holds kdconfig.txt as a map of keys and writes changes back by merging them into the lines
// already there. OpenExisting or StartNew prepares the map, SetValue and MarkDelete only flag
// entries, and nothing reaches the disk until Save writes a second file and renames it into place.
// CInstallConfig uses this in WriteConfigFile, where directories named in an existing file replace
// those SetRoot derived from the root, so SetRoot has to run first.
std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A rename survives a crash for certain only once its directory is synced. The slash is kept so
// that a file directly below the root gives "/" and not an empty name.
void sync_dir(const std::string &file)
{
    size_t slash = file.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool CConfigTextFile::ParseLine(const std::string &line, std::string *key, std::string *value)
{
    if (line.empty() || line[0] == '#') return false;
    // The first colon splits the line, so a value may hold more of them: "kd dir: /a:b" gives "kd
    // dir" and "/a:b".
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    *key = trimmed(line.substr(0, colon));
    *value = trimmed(line.substr(colon + 1));
    return true;
}

bool CConfigTextFile::OpenExisting(const std::string &name)
{
    file_name = name;
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(name);
    if (!in) return false;
    active = exists = true;
    keys.clear();
    std::string line, key, value;
    // When a key is repeated the last line wins. Entries start as unchanged, which makes Save copy
    // their lines as they stand.
    while (std::getline(in, line))
        if (ParseLine(line, &key, &value)) keys[key] = ConfigEntry{value, false, false, true};
    return true;
}

void CConfigTextFile::StartNew(const std::string &name)
{
    file_name = name;
    keys.clear();
    exists = false;
    active = true;
}

void CConfigTextFile::SetValue(const std::string &key, const std::string &value)
{
    // Replaces the whole entry, so an earlier mark for deletion is lifted too.
    keys[key] = ConfigEntry{value, false, true, false};
}

// The entry stays in the map until Save, which needs it to recognise the line to drop; Get hides
// it from now on.
void CConfigTextFile::MarkDelete(const std::string &key)
{
    auto it = keys.find(key);
    if (it == keys.end()) return;
    it->second.remove = true;
    it->second.changed = true;
    it->second.written = false;
}

const ConfigEntry *CConfigTextFile::Get(const std::string &key) const
{
    auto it = keys.find(key);
    return it == keys.end() || it->second.remove ? nullptr : &it->second;
}

bool CConfigTextFile::Save()
{
    // Both names lie beside the file because rename cannot cross file systems.
    std::string fresh = file_name + ".new", old = file_name + ".old";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text;
    if (exists) {
        std::ifstream in(file_name);
        std::string line, key, value;
        while (std::getline(in, line)) {
            // Comments, lines without a colon and unknown keys end up at keys.end() and are copied
            // unchanged.
            auto it = ParseLine(line, &key, &value) ? keys.find(key) : keys.end();
            if (it != keys.end() && it->second.changed) {
                // Keeps the loop below from adding the key a second time at the end.
                it->second.written = true;
                if (it->second.remove) continue;
                line = key + ": " + it->second.value;
            }
            text += line + "\n";
        }
    }
    // Adds the keys that had no line yet, in the map's sorted order. For a new file these are all
    // its lines.
    for (auto &[key, e] : keys)
        if (e.changed && !e.written && !e.remove) {
            text += key + ": " + e.value + "\n";
            e.written = true;
        }
    // The contents must be on disk before the rename, or a crash could leave the name on an
    // incomplete file.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    ::close(fd);
    // A file left from an earlier run must not keep the current one from
    // being moved aside.
    if (ok && exists) {
        unlink(old.c_str());
        ok = std::rename(file_name.c_str(), old.c_str()) == 0 || errno == ENOENT;
    }
    bool moved = ok && std::rename(fresh.c_str(), file_name.c_str()) == 0;
    if (!moved) {
        if (exists) std::rename(old.c_str(), file_name.c_str());
        unlink(fresh.c_str());
        return false;
    }
    sync_dir(file_name);
    if (exists) unlink(old.c_str());
    // Brings the map in line with the saved file, so that a later Save sees only new changes.
    for (auto it = keys.begin(); it != keys.end();) {
        if (it->second.remove) {
            it = keys.erase(it);
            continue;
        }
        it->second.changed = false;
        it->second.written = true;
        ++it;
    }
    exists = true;
    return true;
}

void CInstallConfig::SetRoot(const std::string &text)
{
    char buf[PATH_MAX];
    root = cfg__long_path(text.c_str(), buf, sizeof buf) ? buf : "";
    db_dir = root + "/db";
    temp_dir = root + "/temp";
    admin_dir = root + "/admin";
    // Programs started later find the installation as it was named.
    setenv("KdRoot", text.c_str(), 1);
    setenv("KdTemp", (text + "/temp").c_str(), 1);
    setenv("KdConfig", (text + "/db/kdconfig.txt").c_str(), 1);
}

bool CInstallConfig::WriteConfigFile()
{
    // Fixed before reading: "local db dir" may change db_dir, but the file is saved where it was
    // found.
    std::string name = db_dir + "/kdconfig.txt";
    if (file.OpenExisting(name)) {
        // Read first because the defaults build on it: "kd dir: /srv/kd" without a "temp dir" line
        // gives /srv/kd/temp.
        if (const ConfigEntry *e = file.Get("kd dir")) root = e->value;
        const ConfigEntry *db = file.Get("local db dir"), *temp = file.Get("temp dir");
        db_dir = db != nullptr ? db->value : root + "/db";
        temp_dir = temp != nullptr ? temp->value : root + "/temp";
        if (admin_server) {
            const ConfigEntry *admin = file.Get("admin dir");
            admin_dir = admin != nullptr ? admin->value : root + "/admin";
        } else {
            file.MarkDelete("admin dir");
        }
    } else {
        file.StartNew(name);
        file.SetValue("kd dir", root);
        file.SetValue("temp dir", temp_dir);
        file.SetValue("local db dir", db_dir);
        if (admin_server) file.SetValue("admin dir", admin_dir);
    }
    file.SetValue("version", version);
    bool ok = file.Save();
    file.Close();
    return ok;
}

} // namespace kd::cfg

int cfg__long_path(const char *text, char *buf, int len)
{
    if (buf == nullptr || len <= 0) return 0;
    buf[0] = '\0';
    std::string t = text != nullptr ? text : "";
    // The size test keeps a lone "/" whole.
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    char real[PATH_MAX];
    struct stat st;
    if (t.empty() || realpath(t.c_str(), real) == nullptr || stat(real, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return 1;
    // The terminating null needs room too: a path of 10 characters takes a len of at least 11.
    if (std::strlen(real) >= static_cast<size_t>(len)) return 0;
    std::strcpy(buf, real);
    return 1;
}
