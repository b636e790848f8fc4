// Helpers of every data source: wide and narrow text, error words, volume
// information, unique and temporary names, substitute paths.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

// Converts names between UTF-8 and wide characters, finds the volume a path lies on, and looks
// after the temporary files read in place of an entry's own path. A byte that is not valid UTF-8
// travels as one wide character from 0xDC80 to 0xDCFF and is restored on the way back.
// ntfs__temp_file builds a time-based stem and leaves the search for a free name to
// ntfs__unique_name. The text buffers and the mount table are static and unlocked, so the code
// counts on a single thread.
constexpr char kPathTag[] = "NTRG/ppath";

// One UTF-8 sequence at s (n bytes left): its code point and length, or
// length 0 when the bytes are not a well-formed sequence.
int utf8_decode(const unsigned char *s, size_t n, wchar_t *out)
{
    unsigned c = s[0];
    int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || static_cast<size_t>(len) > n) return 0;
    if (len == 1) {
        *out = static_cast<wchar_t>(c);
        return 1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 the lead gives 3, and 3 << 6 | 0x29 makes 0xE9.
    unsigned v = c & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    static const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms such as C0 80, and surrogates. Otherwise ED B2 80 would decode to
    // 0xDC80, which ntfs__to_wide uses for the raw byte 0x80, and three bytes would come back as
    // one.
    if (v < min[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *out = static_cast<wchar_t>(v);
    return len;
}

struct Mount {
    std::string point, type;
};

// The mount table by device, read again when a device is not in it.
std::map<dev_t, std::vector<Mount>> read_mounts()
{
    std::map<dev_t, std::vector<Mount>> table;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, majmin, root, mnt;
        if (!(f >> id >> parent >> majmin >> root >> mnt)) continue;
        unsigned maj = 0, min = 0;
        if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2) continue;
        std::string word, fstype;
        // The number of optional fields varies by line, so words are skipped up to the lone dash
        // that precedes the type.
        while (f >> word && word != "-") {
        }
        f >> fstype;
        // Blanks and the like are octal escapes in the table.
        std::string point;
        for (size_t i = 0; i < mnt.size(); ++i) {
            if (mnt[i] == '\\' && i + 3 < mnt.size()) {
                int v = 0;
                if (std::sscanf(mnt.c_str() + i + 1, "%3o", &v) == 1) {
                    point += static_cast<char>(v);
                    // Skips the three digits; the loop's own step skips the backslash. So \040
                    // adds one blank, octal 40 being 32.
                    i += 3;
                    continue;
                }
            }
            point += mnt[i];
        }
        table[makedev(maj, min)].push_back({point, fstype});
    }
    return table;
}

// Mount point and type of the mount that holds dev, best match for path.
bool find_mount(const std::string &path, dev_t dev, std::string &point, std::string &type)
{
    static std::map<dev_t, std::vector<Mount>> table;
    // A device not in the cached table may have been mounted since, so the whole table is replaced
    // before the lookup is repeated.
    if (table.find(dev) == table.end()) table = read_mounts();
    auto it = table.find(dev);
    if (it == table.end()) return false;
    size_t best = 0;
    bool found = false;
    for (const Mount &m : it->second) {
        // A mount point must end at a path component: /mnt/a holds /mnt/a/x but not /mnt/ab. The
        // root is tested apart, since no second slash follows its own.
        bool prefix = m.point == "/" || (path.compare(0, m.point.size(), m.point) == 0 &&
                                         (path.size() == m.point.size() || path[m.point.size()] == '/'));
        // The longest mount point wins; at equal length the later line of the table replaces the
        // earlier one.
        if (!prefix || (found && m.point.size() < best)) continue;
        best = m.point.size();
        point = m.point;
        type = m.type;
        found = true;
    }
    return found;
}

} // namespace

extern "C" const wchar_t *ntfs__to_wide(const char *text)
{
    // The next call overwrites this buffer, so a caller must copy what it keeps. Null gives an
    // empty string.
    static wchar_t buf[NT_PATH_SIZE];
    size_t n = text != nullptr ? std::strlen(text) : 0, at = 0, i = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (i < n && at < NT_PATH_SIZE - 1) {
        wchar_t w = 0;
        int len = utf8_decode(s + i, n - i, &w);
        if (len == 0) {
            // Bytes below 0x80 always decode, so s[i] is at least 0x80 here: 0xFF becomes 0xDCFF.
            // One byte is consumed and decoding resumes at the next.
            w = static_cast<wchar_t>(0xDC00 + s[i]);
            len = 1;
        }
        buf[at++] = w;
        i += static_cast<size_t>(len);
    }
    buf[at] = L'\0';
    return buf;
}

extern "C" const char *ntfs__to_narrow(const wchar_t *text, int *lossy)
{
    static char buf[NT_PATH_SIZE];
    size_t at = 0;
    if (lossy != nullptr) *lossy = 0;
    for (const wchar_t *p = text; p != nullptr && *p; ++p) {
        unsigned v = static_cast<unsigned>(*p);
        char out[4];
        int len;
        // Turns a raw byte kept by ntfs__to_wide back into itself; without this case it would end
        // as a question mark.
        if (v >= 0xDC80 && v <= 0xDCFF) {
            out[0] = static_cast<char>(v - 0xDC00);
            len = 1;
        } else if (v < 0x80) {
            out[0] = static_cast<char>(v);
            len = 1;
        } else if (v < 0x800) {
            out[0] = static_cast<char>(0xC0 | (v >> 6));
            out[1] = static_cast<char>(0x80 | (v & 0x3F));
            len = 2;
        } else if (v < 0x10000 && (v < 0xD800 || v > 0xDFFF)) {
            out[0] = static_cast<char>(0xE0 | (v >> 12));
            out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (v & 0x3F));
            len = 3;
        } else if (v >= 0x10000 && v <= 0x10FFFF) {
            out[0] = static_cast<char>(0xF0 | (v >> 18));
            out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (v & 0x3F));
            len = 4;
        } else {
            out[0] = '?';
            len = 1;
            if (lossy != nullptr) *lossy = 1;
        }
        // Stops before a sequence that would not fit whole beside the terminator, so the text
        // never ends inside a character.
        if (at + static_cast<size_t>(len) >= NT_PATH_SIZE) break;
        std::memcpy(buf + at, out, static_cast<size_t>(len));
        at += static_cast<size_t>(len);
    }
    buf[at] = '\0';
    return buf;
}

extern "C" int ntfs__last_error(nt_entry *e, int *err)
{
    // Saved first, because the debug calls below may change errno. ENOENT and EEXIST keep their
    // numbers; EACCES (13) becomes ER_SYSTEM_BASE + 13.
    int n = errno;
    *err = n == ENOENT || n == EEXIST ? n : ER_SYSTEM_BASE + n;
    if (e != nullptr && kd::ntops::debug_level() > 0) {
        char text[256];
        cvdebugnt("    NTFS: *** %s (%s): %s\n", e->path, e->path, er__text(*err, text, sizeof text));
    }
    return *err;
}

extern "C" int ntfs__volume_info(const char *path, char *fs_name, int fs_size, uint32_t *fs_flags,
                                 uint64_t *serial, char *root, int root_size, int *err)
{
    *err = 0;
    struct statfs sf;
    struct stat st;
    if (statfs(path, &sf) != 0 || stat(path, &st) != 0) {
        ntfs__last_error(nullptr, err);
        return 0;
    }
    std::string full = path;
    // Mount points are absolute, so a relative path needs the working directory in front before
    // find_mount can compare it.
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            ntfs__last_error(nullptr, err);
            return 0;
        }
        full = std::string(cwd) + "/" + full;
    }
    // These defaults stand when no mount matches; the call still succeeds.
    std::string point = "/", type = "unknown";
    find_mount(full, st.st_dev, point, type);
    if (fs_name != nullptr && fs_size > 0) std::snprintf(fs_name, static_cast<size_t>(fs_size), "%s", type.c_str());
    if (root != nullptr && root_size > 0) std::snprintf(root, static_cast<size_t>(root_size), "%s", point.c_str());
    if (fs_flags != nullptr) *fs_flags = static_cast<uint32_t>(sf.f_flags);
    if (serial != nullptr) {
        uint64_t v;
        std::memcpy(&v, &sf.f_fsid, sizeof v);
        *serial = v;
    }
    return 1;
}

extern "C" int ntfs__is_cdfs(const char *path)
{
    char fs[32];
    uint32_t flags;
    uint64_t serial;
    int err;
    // A path whose volume cannot be read counts as not being a CD, and the error is dropped.
    if (!ntfs__volume_info(path, fs, sizeof fs, &flags, &serial, nullptr, 0, &err)) return 0;
    return std::strcmp(fs, "iso9660") == 0 || std::strcmp(fs, "udf") == 0;
}

extern "C" int ntfs__unique_name(const char *base, const char *ext, char *out, int size, int *err)
{
    *err = 0;
    std::string b = base, x = ext != nullptr ? ext : "";
    auto free_name = [](const std::string &name) {
        struct stat st;
        // Only ENOENT makes a name free. Any other failure counts as taken, and lstat makes a
        // dangling link count as taken too.
        return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
    };
    std::string name = b + x;
    for (int i = 0; !free_name(name); ++i) {
        if (i >= 26 * 26) {
            *err = NT_ERR_EXISTS;
            return 0;
        }
        // The bare name is tried first, then the 676 suffixes AA to ZZ: i = 0 gives AA, i = 27
        // gives BB.
        name = b + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26) + x;
    }
    if (name.size() >= static_cast<size_t>(size)) {
        *err = NT_ERR_PATH_TOO_LONG;
        return 0;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    return 1;
}

extern "C" int ntfs__temp_file(const char *prefix, char *out, int size, int *err)
{
    char dir[NT_PATH_SIZE];
    if (!cvu__expand_path(dir, "%KdTemp%", sizeof dir, err)) return 0;
    // An empty expansion is no error: TMPDIR is used if set and not empty, else /tmp.
    if (!dir[0]) {
        const char *t = std::getenv("TMPDIR");
        std::snprintf(dir, sizeof dir, "%s", t != nullptr && *t ? t : "/tmp");
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        ntfs__last_error(nullptr, err);
        return 0;
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char base[NT_PATH_SIZE + 64];
    std::snprintf(base, sizeof base, "%s/%s%02d%02d%02d", dir, prefix, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    // At 14:05:09 the stem ends in 140509; a second call within that second moves on to the AA
    // suffix if the first file exists by then.
    return ntfs__unique_name(base, ".tmp", out, size, err);
}

extern "C" int ntfs__set_path(nt_entry *e, const char *path, int *err)
{
    *err = 0;
    // The old substitute is deleted and freed first, so path must not point into it, and a failure
    // below leaves the entry with none.
    ntfs__drop_path(e);
    size_t n = std::strlen(path);
    if (n >= NT_PATH_SIZE) {
        *err = NT_ERR_PATH_TOO_LONG;
        return 0;
    }
    auto *copy = static_cast<char *>(mm__malloc(kPathTag, static_cast<int>(n + 1)));
    if (copy == nullptr) {
        *err = ER_SYSTEM_BASE + ENOMEM;
        return 0;
    }
    std::memcpy(copy, path, n + 1);
    e->substitute = copy;
    return 1;
}

extern "C" void ntfs__drop_path(nt_entry *e)
{
    if (e->substitute == nullptr) return;
    // The entry owns the file as well as the string, so dropping the path also removes the file
    // from disk.
    unlink(e->substitute);
    mm__free(kPathTag, e->substitute);
    // Cleared so that a repeated call does nothing.
    e->substitute = nullptr;
}
