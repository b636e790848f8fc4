/* Turning a raw index file and its volume data window file into an ascii
 * index file the import reads. A backup that only knows byte offsets in
 * its data stream writes "Y" lines; the windows say which byte ranges lie
 * in which blocks of which volume, so each offset becomes a block position
 * and the volume lines go where the stream moves to another volume. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr size_t kBufferSize = 16384;
constexpr size_t kVdwLineMax = 1025; /* characters before the newline */
constexpr size_t kRawLineMax = 1025;
// Applies to volume names and to tags.
constexpr size_t kVolumeMax = 31;
// Inclusion paths from the raw file and from the window file are cut at the same length, so that
// long ones still compare equal.
constexpr size_t kPathKeep = 1279;
constexpr size_t kLeafMax = 255;
constexpr size_t kNameLimit = 256;
// The second half of a written position counts units of this many bytes within the block.
constexpr uint64_t kUnit = 512;

// A run of consecutive blocks on one volume, holding the stream bytes from start up to but not
// including end. An empty path means that the window serves every inclusion.
struct Window {
    std::string volume;
    std::string tag;
    std::string path;
    uint32_t block_size = 0;
    uint32_t first_block = 0;
    uint32_t blocks = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    // Set once the stream has got to this window, so that its volume lines are not written again
    // for each position in it.
    bool reached = false;
};

std::string cut(const char *text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

/* Reads one line of at most max characters into line (newline removed).
 * 1 with a line, 0 at the end of the file, -1 for a line that does not end
 * in a newline within max characters, -2 on a read error (*err set). */
int read_line(FILE *f, size_t max, std::string *line, int *err)
{
    line->clear();
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) {
            // fgetc returns EOF for a read error as well as for the end of the file. EIO stands in
            // when errno was left at 0.
            if (std::ferror(f)) {
                *err = ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
                return -2;
            }
            // Text after the last newline is an unterminated line, so a file cut off in the middle
            // of a line is noticed.
            return line->empty() ? 0 : -1;
        }
        if (c == '\n') return 1;
        // Tested after the newline, so a line of exactly max characters is still accepted.
        if (line->size() >= max) return -1;
        line->push_back(static_cast<char>(c));
    }
}

/* A decimal number that fills the whole text. */
bool whole_u64(const char *text, uint64_t *out)
{
    if (*text == '\0') return false;
    uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        uint64_t d = static_cast<uint64_t>(*text - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // just fits in 64 bits and a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Stops at the first character that is not a digit, so "120,400" gives 120; the "W" lines depend
// on this. Text without a number gives 0.
uint32_t lenient_u32(const char *text)
{
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Holds the state of one conversion. read_windows() must succeed before copy() runs, as copy()
// takes it for granted that there is at least one window; mark_complete() comes last. The methods
// return 1, or 0 with *err set.
struct Converter {
    FILE *raw = nullptr;
    FILE *out = nullptr;
    char *raw_buffer = nullptr;
    // Not freed by the destructor: convert() frees it on failure and hands it to its caller on
    // success.
    char *out_path = nullptr;
    uint64_t lines = 0;
    std::vector<Window> windows;
    std::string volume, tag; /* of the output so far */
    // The path of the latest "Z" line in the raw file; position() uses it to choose among windows
    // that have a path.
    std::string inclusion;
    bool wrote_any = false;
    bool starts_with_format = false; /* the output's first line is our "F0" */

    // Covers the early returns of convert(). The raw file is closed before its buffer is freed,
    // because the stream uses that buffer until then. Whoever closes out first must set it to
    // null.
    ~Converter()
    {
        if (raw != nullptr) std::fclose(raw);
        if (out != nullptr) std::fclose(out);
        std::free(raw_buffer);
    }

    int fail(int *err, int code)
    {
        *err = code;
        return 0;
    }

    // Writes type, value and a newline as one line. An empty type lets copy() pass an input line
    // through as it is.
    int put(int *err, const char *type, const std::string &value)
    {
        wrote_any = true;
        if (std::fputs(type, out) < 0 || std::fputs(value.c_str(), out) < 0 ||
            std::fputc('\n', out) == EOF)
            return fail(err, ER_SYSTEM_BASE + (errno != 0 ? errno : EIO));
        return 1;
    }

    int put_volume(const Window &w, int *err)
    {
        if (!put(err, "@", w.volume)) return 0;
        return w.tag.empty() ? 1 : put(err, "X", w.tag);
    }

    // Places a completed window in the stream, right after the one before it. 100 blocks of 32768
    // bytes starting at 0 end at 3276800, where the next window of the same inclusion starts.
    int finish(Window &w, int *err)
    {
        // position() divides by the block size, so a window without one must not get into the
        // list.
        if (w.block_size == 0) return fail(err, QIX_ERR_IMPORT_STRUCTURE);
        // The stream begins in the first window, so it counts as reached from the start and its
        // volume is the current one. copy() also relies on windows[0] being reached.
        if (windows.empty()) {
            w.reached = true;
            volume = w.volume;
            tag = w.tag;
            w.start = 0;
        } else {
            const Window &prev = windows.back();
            /* each inclusion's stream starts again at offset 0 */
            w.start = !prev.path.empty() && prev.path != w.path ? 0 : prev.end;
        }
        w.end = w.start + static_cast<uint64_t>(w.blocks) * w.block_size;
        try {
            windows.push_back(w);
        } catch (const std::bad_alloc &) {
            qix__wt(QIX_WT_ERROR, QIX_ERR_NO_MEMORY,
                    "memory allocation failure for volume data window\n");
            return fail(err, QIX_ERR_NO_MEMORY);
        }
        return 1;
    }

    // "Z" gives a path, "@" a volume, "X" its tag, "B" the block size and "W" the first block and
    // number of blocks. These collect in w until the next window begins or the file ends, and
    // finish() then adds it to the list. Lines of other types are ignored.
    int read_windows(const char *vdw_path, int *err)
    {
        FILE *f = fs__fopen64(vdw_path, "rb");
        if (f == nullptr) return fail(err, ER_SYSTEM_BASE + errno);
        std::string line;
        Window w;
        bool open = false;
        unsigned n = 0;
        int r;
        while ((r = read_line(f, kVdwLineMax, &line, err)) > 0) {
            ++n;
            if (line.empty()) continue;
            const char *value = line.c_str() + 1;
            char type = line[0];
            // These lines describe the window being collected, so they are an error before the
            // first "Z" or "@".
            if ((type == 'X' || type == 'B' || type == 'W') && !open) {
                qix__wt(QIX_WT_ERROR, 0, "line %u appears out of sequence in vdw file\n", n);
                std::fclose(f);
                return fail(err, QIX_ERR_IMPORT_STRUCTURE);
            }
            switch (type) {
            case 'Z':
            case '@':
                // "Z" always begins a new window. "@" does so only if none is open or the open one
                // has no path; after a "Z" it fills in the volume of that same window.
                if (type == 'Z' || !open || w.path.empty()) {
                    if (open && !finish(w, err)) {
                        std::fclose(f);
                        return 0;
                    }
                    w = Window();
                    open = true;
                }
                if (type == 'Z')
                    w.path = cut(value, kPathKeep);
                else
                    w.volume = cut(value, kVolumeMax);
                break;
            case 'X':
                w.tag = cut(value, kVolumeMax);
                break;
            case 'B':
                w.block_size = lenient_u32(value);
                break;
            case 'W': {
                const char *comma = std::strchr(value, ',');
                if (comma == nullptr) {
                    qix__wt(QIX_WT_ERROR, 0, "line %u in vdw file is incorrectly formatted\n", n);
                    std::fclose(f);
                    return fail(err, QIX_ERR_IMPORT_STRUCTURE);
                }
                w.first_block = lenient_u32(value);
                w.blocks = lenient_u32(comma + 1);
                break;
            }
            default:
                break;
            }
        }
        std::fclose(f);
        if (r == -2) return 0;
        if (r == -1) {
            // n counts the complete lines, so the unterminated one is the next.
            qix__wt(QIX_WT_ERROR, 0, "line %u not properly terminated in vdw file\n", n + 1);
            return fail(err, QIX_ERR_NO_VOLUME_DATA_FILE);
        }
        // No further "Z" or "@" line follows the last window to complete it, so that is done here.
        if (open && !finish(w, err)) return 0;
        if (windows.empty()) return fail(err, QIX_ERR_VDW_READ);
        return 1;
    }

    // Writes the lines for a move to window to. Earlier windows that the stream never reached are
    // named first, so that their volumes still appear in order. The window's own lines are left
    // out if its volume and tag are already the current ones.
    int volume_switch(size_t to, int *err)
    {
        Window &w = windows[to];
        qix__wt(QIX_WT_RESULT, 0, "handle_vol_swap: volume %s\n", w.volume.c_str());
        for (size_t k = 0; k < to; ++k)
            if (!windows[k].reached && !put_volume(windows[k], err)) return 0;
        if (w.volume != volume || w.tag != tag) {
            if (!put_volume(w, err)) return 0;
            volume = w.volume;
            tag = w.tag;
        }
        return 1;
    }

    // Turns a stream offset into eight hex digits of block number and four of 512-byte units
    // within the block. Offset 100000 in a window that starts at 0, with 32768-byte blocks and
    // first block 10, is block 3 of the window with 1696 bytes over, which gives "0000000D0003".
    int position(const char *value, int *err)
    {
        uint64_t offset = 0;
        if (!whole_u64(value, &offset)) return fail(err, QIX_ERR_BAD_POSITION_DATA);
        for (size_t k = 0; k < windows.size(); ++k) {
            Window &w = windows[k];
            // Offsets start again with each inclusion, so a window with a path may match only its
            // own inclusion; the byte range alone would be ambiguous.
            if (!(w.path.empty() || w.path == inclusion) || offset < w.start || offset >= w.end)
                continue;
            uint64_t rel = offset - w.start;
            char text[32];
            std::snprintf(text, sizeof text, "%08X%04X",
                          static_cast<unsigned>(rel / w.block_size + w.first_block),
                          static_cast<unsigned>(rel % w.block_size / kUnit));
            // On the first position in a window the volume lines must be written ahead of the "p"
            // line they apply to.
            if (!w.reached) {
                w.reached = true;
                if (!volume_switch(k, err)) return 0;
            }
            return put(err, "p", text);
        }
        return fail(err, QIX_ERR_BAD_POSITION_DATA);
    }

    // In the switch, continue drops the input line or has already written its replacement, while
    // break goes on to copy the line unchanged.
    int copy(int *err)
    {
        std::string line;
        int r;
        while ((r = read_line(raw, kRawLineMax, &line, err)) > 0) {
            ++lines;
            if (line.empty()) continue;
            const char *value = line.c_str() + 1;
            switch (line[0]) {
            case 'F': {
                long v = std::strtol(value, nullptr, 10);
                if (v < 1) return fail(err, QIX_ERR_INCOMPLETE);
                if (v > QIX_IXF_FORMAT) return fail(err, QIX_ERR_FORMAT_TOO_NEW);
                // Set only if nothing has been written yet, since mark_complete() overwrites the
                // second byte of the file.
                if (!wrote_any) starts_with_format = true;
                // The output carries "F0" until mark_complete() changes it, whatever accepted
                // format the raw file names.
                if (!put(err, "F", "0")) return 0;
                continue;
            }
            case 'Z':
                inclusion = cut(value, kPathKeep);
                continue;
            // The raw file's own volume lines are dropped, as the volumes come from the windows.
            case '@':
            case 'X':
                continue;
            case 'Y':
                if (!position(value, err)) return 0;
                continue;
            // An "f" line is preceded by the volume of the last window in the unbroken run of
            // reached ones that starts at the first window.
            case 'f': {
                size_t last = 0;
                while (last + 1 < windows.size() && windows[last + 1].reached)
                    ++last;
                if (!put_volume(windows[last], err)) return 0;
                break;
            }
            // Marks the first window of the current inclusion as reached, so that a later position
            // in it writes no volume lines. The line itself is still copied.
            case 'e':
                for (Window &w : windows)
                    if (!w.path.empty() && w.path == inclusion) {
                        w.reached = true;
                        break;
                    }
                break;
            default:
                break;
            }
            if (!put(err, "", line)) return 0;
        }
        if (r == -2) return 0;
        if (r == -1) {
            qix__wt(QIX_WT_ERROR, 0, "line %llu not properly terminated\n",
                    static_cast<unsigned long long>(lines + 1));
            return fail(err, QIX_ERR_IMPORT_STRUCTURE);
        }
        if (lines == 0) return fail(err, QIX_ERR_INCOMPLETE);
        // If the data never got to the last window, its volume lines and those of unreached
        // windows before it are written now.
        if (!windows.back().reached && !volume_switch(windows.size() - 1, err)) return 0;
        qix__wt(QIX_WT_STEP, 0, "Convert raw pass 1 stats for %s:\n", out_path);
        qix__wt(QIX_WT_STEP, 0, "    input lines:      %8llu\n",
                static_cast<unsigned long long>(lines));
        return 1;
    }

    /* The complete file's first line reads "F2". A file that did not begin
     * with a format line has no digit there to overwrite. */
    int mark_complete(int *err)
    {
        if (!starts_with_format) return 1;
        // The first flush brings out any write error still pending before the digit is changed, so
        // a file whose data could not be written does not get marked. Offset 1 is the digit after
        // "F", and one digit replaces another.
        if (std::fflush(out) != 0 || std::fseek(out, 1, SEEK_SET) != 0 ||
            std::fputc('2', out) == EOF || std::fflush(out) != 0)
            return fail(err, ER_SYSTEM_BASE + (errno != 0 ? errno : EIO));
        return 1;
    }
};

/* The local midnight of the date a raw file's name begins with
 * ("YY.MM.DD."); years from 70 on are of the 1900s, as the import reads
 * them, so the date stays within 32-bit times. */
bool leaf_date(const char *leaf, time_t *out)
{
    if (std::strlen(leaf) > kLeafMax) return false;
    for (int k = 0; k < 9; ++k) {
        bool dot = k == 2 || k == 5 || k == 8;
        // A name that is too short fails at its terminating zero, which is neither a dot nor a
        // digit, so nothing beyond it is read.
        if (dot ? leaf[k] != '.' : !std::isdigit(static_cast<unsigned char>(leaf[k])))
            return false;
    }
    struct tm tm {};
    int yy = (leaf[0] - '0') * 10 + (leaf[1] - '0');
    // tm_year counts from 1900: "70" gives 70 and "24" gives 124.
    tm.tm_year = (leaf[0] >= '7' ? 1900 : 2000) + yy - 1900;
    tm.tm_mon = (leaf[3] - '0') * 10 + (leaf[4] - '0') - 1;
    tm.tm_mday = (leaf[6] - '0') * 10 + (leaf[7] - '0');
    // Lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    *out = std::mktime(&tm);
    return *out != static_cast<time_t>(-1);
}

// Checks the name, opens the raw file and reads the windows before it creates the output, so that
// failures in those steps leave no output file behind. On success the caller owns *out_path and
// releases it with mm__free.
int convert(const char *raw_path, char **out_path, int *err)
{
    const char *slash = std::strrchr(raw_path, '/');
    const char *leaf = slash != nullptr ? slash + 1 : raw_path;
    // The output goes into the raw file's directory: "a" gives ".", "/a" gives "/" and "/d/a"
    // gives "/d".
    std::string dir = slash == nullptr ? std::string(".")
                      : slash == raw_path ? std::string("/")
                                          : std::string(raw_path, slash);
    time_t date = 0;
    if (!leaf_date(leaf, &date)) {
        *err = QIX_ERR_NAME_NOT_FOUND;
        return 0;
    }
    Converter c;
    c.raw = fs__fopen64(raw_path, "rb");
    if (c.raw == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    c.raw_buffer = static_cast<char *>(std::malloc(kBufferSize));
    if (c.raw_buffer == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    setvbuf(c.raw, c.raw_buffer, _IOFBF, kBufferSize);
    std::string vdw = raw_path;
    // The window file has the same path with ".$vdw" in place of ".$raw": "24.01.02.$raw.a" goes
    // with "24.01.02.$vdw.a".
    size_t at = vdw.find(".$raw");
    if (at == std::string::npos) {
        *err = QIX_ERR_NO_VOLUME_DATA_FILE;
        return 0;
    }
    vdw.replace(at, 5, ".$vdw");
    if (!c.read_windows(vdw.c_str(), err)) return 0;

    // Goes in as the directory and comes back as the path of the file that was made. From then on
    // path no longer points into dir and has to be freed.
    char *path = const_cast<char *>(dir.c_str());
    if (!qix__local_make_ascii_index(&uu__nil, date, 0, &path, &c.out, nullptr, err)) return 0;
    c.out_path = path;

    // These two are globals that stay set while the copy runs. No return may be added before they
    // are cleared below, or they would go on showing an import.
    qix__upd_time = static_cast<int>(std::time(nullptr));
    qix__upd_op = QIX_UPD_IMPORT;
    int ignored = 0;
    if (qix__do_timing) {
        tmr__reset(TMR_ALL, &ignored);
        tmr__set_name(0, "Pass 1 raw file scanner", &ignored);
        tmr__set(0, 1, &ignored);
    }
    // The file is marked complete only if the whole copy succeeded.
    int ok = c.copy(err) && c.mark_complete(err);
    if (qix__do_timing) tmr__set(0, 0, &ignored);
    qix__upd_time = 0;
    qix__upd_op = QIX_UPD_NONE;

    std::fclose(c.out);
    // Keeps the destructor from closing the file a second time.
    c.out = nullptr;
    // A partly written output is deleted and its path freed, so *out_path stays as the caller set
    // it.
    if (!ok) {
        qix__wt(QIX_WT_ERROR, *err, "error writing ascii index import file\n");
        cs__unlink(path);
        mm__free("CVqix/index pathname", path);
        return 0;
    }
    *out_path = path;
    return 1;
}

struct RawListing {
    std::vector<std::pair<std::string, std::string>> files; /* sort key, name */
};

/* "YY.MM.DD.$raw" and whatever follows. */
bool is_raw_file(const char *name)
{
    for (int k = 0; k < 8; ++k) {
        bool dot = k == 2 || k == 5;
        if (dot ? name[k] != '.' : !std::isdigit(static_cast<unsigned char>(name[k])))
            return false;
    }
    // The loop has shown that the first eight characters exist, so name + 8 is still within the
    // string or at its end.
    return std::strncmp(name + 8, ".$raw", 5) == 0;
}

// Called for each directory entry, with the RawListing as arg. A name that is too long fails the
// whole listing; names that do not look like raw files are passed over.
int collect(const char *, struct dirent *entry, void *arg, int *err)
{
    auto *l = static_cast<RawListing *>(arg);
    const char *name = entry->d_name;
    if (std::strlen(name) >= kNameLimit) {
        *err = FS_ERR_LEAF_TOO_LONG;
        return 0;
    }
    // The key puts the century in front, so that "99.12.31.$raw" sorts as 1999, ahead of
    // "00.01.01.$raw" as 2000.
    if (is_raw_file(name))
        l->files.emplace_back(std::string(name[0] >= '7' ? "19" : "20") + name, name);
    return 1;
}

} // namespace

// *out_path is null after a failure; after a success the caller frees it.
int qix__convert_raw(qix__fh *, const char *raw_path, char **out_path, int *err)
{
    *err = 0;
    *out_path = nullptr;
    return convert(raw_path, out_path, err);
}

// Converts every raw file in the directory in date order, as the sort key begins with the full
// year. The names are all collected before the first conversion, which adds and removes files in
// that same directory.
int qix__convert_raw_dir(qix__fh *fh, const char *directory, void *, int *err)
{
    *err = 0;
    RawListing l;
    if (!fs__enumdir(directory, collect, &l, err) || *err != 0) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__convert_raw_dir) can't list %s\n", directory);
        return 0;
    }
    std::sort(l.files.begin(), l.files.end());
    for (const auto &[key, leaf] : l.files) {
        std::string path = std::string(directory) + "/" + leaf;
        char *out = nullptr;
        if (qix__convert_raw(fh, path.c_str(), &out, err)) {
            mm__free("CVqix/index pathname", out);
            // The raw file is removed only once its conversion has succeeded.
            cs__unlink(path.c_str());
            continue;
        }
        // Decides whether a failed file may be skipped; if not, the run ends with the files after
        // it unconverted.
        if (!kd::qix::pass_over_failed_file(path, err)) return 0;
    }
    return 1;
}
