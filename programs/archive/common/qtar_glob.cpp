// Wildcard expansion of backup paths. Names are matched as characters
// decoded from UTF-8, so "?" takes one character of a name in any script;
// a byte that does not decode stands for itself.
#include "programs/archive/common/qtar_glob.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/memory/memory.h"

namespace
{

// Expands a wildcard path into the existing paths it matches. The pattern is decoded into 32-bit
// characters, compiled so that wildcards become tagged codes, and walked one component at a time:
// literal components are appended to the path as text, while one with a wildcard reads its
// directory and goes on from each matching name. When the pattern is used up, stat decides whether
// the path goes into the result array, which the caller releases with glob_free.
constexpr uint32_t kMeta = 0x80000000u;
// The two top bits are tags: the wildcard "*" is 0x8000002A and a quoted one 0x4000002A, so they
// never compare equal.
constexpr uint32_t kQuoted = 0x40000000u;
// The raw byte mark lies inside this mask, so taking the tags off does not turn byte 0xFF into
// character U+00FF.
constexpr uint32_t kChar = 0x3FFFFFFFu;
// A byte that starts no valid sequence: kept as itself, so a name that is
// not UTF-8 comes back byte for byte.
constexpr uint32_t kRawByte = 0x20000000u;

constexpr uint32_t meta(char c)
{
    return kMeta | static_cast<unsigned char>(c);
}
constexpr uint32_t M_ALL = meta('*');
constexpr uint32_t M_ONE = meta('?');
constexpr uint32_t M_SET = meta('[');
constexpr uint32_t M_NOT = meta('!');
constexpr uint32_t M_RNG = meta('-');
constexpr uint32_t M_END = meta(']');

// One code point from s at i (advanced past it); a malformed sequence
// yields its first byte.
uint32_t decode(const std::string &s, size_t &i)
{
    auto b = static_cast<unsigned char>(s[i]);
    size_t extra = b >= 0xF0 && b < 0xF8   ? 3
                   : b >= 0xE0 && b < 0xF0 ? 2
                   : b >= 0xC0 && b < 0xE0 ? 1
                                           : 0;
    if (b >= 0x80 && extra == 0) {
        ++i;
        return kRawByte | b;
    }
    // The index i + extra is that of the last byte needed, so a sequence cut off by the end of the
    // text is taken byte by byte.
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return b >= 0x80 ? kRawByte | b : b;
    }
    // The mask drops the length bits of the first byte: for C3 A9 it leaves 3, and the loop makes
    // (3 << 6) | 0x29 = 0xE9.
    uint32_t c = b & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        auto n = static_cast<unsigned char>(s[i + k]);
        if ((n & 0xC0) != 0x80) {
            ++i;
            return kRawByte | b;
        }
        c = (c << 6) | (n & 0x3F);
    }
    // An overlong form or one beyond Unicode would not encode back to the
    // same bytes: its first byte stands for itself.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF) {
        ++i;
        return kRawByte | b;
    }
    i += extra + 1;
    return c;
}

std::vector<uint32_t> decode_all(const std::string &s)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();)
        out.push_back(decode(s, i));
    return out;
}

void encode(uint32_t c, std::string &out)
{
    // Tested first, because the mark makes the value larger than any code point and it would end
    // up in the four-byte branch.
    if (c & kRawByte) {
        out += static_cast<char>(c & 0xFF);
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The settings of one expansion, passed unchanged down the recursion; the matches collect in
// result.
struct Expander {
    uint32_t sep;
    bool icase;
    bool mark;
    glob_result *result;
};

// Takes the tags off, so a quoted letter equals a plain one. Raw bytes are never lower-cased, and
// which letters beyond ASCII are depends on the locale of the process.
uint32_t fold(const Expander &x, uint32_t c)
{
    c &= kChar;
    if (c & kRawByte) return c;
    return x.icase ? static_cast<uint32_t>(std::towlower(static_cast<wint_t>(c))) : c;
}

// The pattern as literal characters (quoted ones carry kQuoted) and meta
// characters; true when any meta character was made.
bool compile(const std::vector<uint32_t> &in, bool quote, std::vector<uint32_t> &out)
{
    bool magic = false;
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (quote && c == '\\') {
            // A trailing backslash stands for itself.
            out.push_back((i + 1 < in.size() ? in[++i] : '\\') | kQuoted);
            continue;
        }
        if (c == '?') {
            out.push_back(M_ONE);
            magic = true;
        } else if (c == '*') {
            // A run of stars matches the same names as one star and would cost match a nested
            // retry for each.
            if (out.empty() || out.back() != M_ALL) out.push_back(M_ALL);
            magic = true;
        } else if (c == '[') {
            size_t j = i + 1;
            bool negate = j < in.size() && in[j] == '!';
            if (negate) ++j;
            // The first member may be "]" itself.
            size_t close = j + 1;
            while (close < in.size() && in[close] != ']')
                ++close;
            // Without a closing bracket only the "[" becomes literal; the characters after it are
            // read as usual, so the star in "m[*" is still a wildcard.
            if (j >= in.size() || close >= in.size()) {
                out.push_back('[');
                continue;
            }
            out.push_back(negate ? M_NOT : M_SET);
            // Members are copied as they stand, so a backslash between brackets does not quote.
            for (size_t k = j; k < close; ++k) {
                out.push_back(in[k]);
                // A dash needs a member on both sides: "[1-5]" gives 1, M_RNG, 5, while the dash
                // in "[a-]" is a plain member.
                if (k + 2 < close && in[k + 1] == '-') {
                    out.push_back(M_RNG);
                    out.push_back(in[k + 2]);
                    k += 2;
                }
            }
            out.push_back(M_END);
            i = close;
            magic = true;
        } else {
            out.push_back(c);
        }
    }
    return magic;
}

// Compares one name with one pattern component; both must be used up together, unless the pattern
// ends in a star.
bool match(const Expander &x, const uint32_t *name, const uint32_t *name_end, const uint32_t *pat,
           const uint32_t *pat_end)
{
    while (pat < pat_end) {
        uint32_t c = *pat++;
        if (c == M_ALL) {
            if (pat == pat_end) return true;
            // The star takes nothing at first, then one character more each time: "*b" on "abb"
            // fails at "abb" and "bb" and succeeds at "b".
            for (const uint32_t *n = name; n <= name_end; ++n)
                if (match(x, n, name_end, pat, pat_end)) return true;
            return false;
        }
        if (name == name_end) return false;
        uint32_t k = *name++;
        if (c == M_ONE) continue;
        if (c == M_SET || c == M_NOT) {
            bool ok = false;
            uint32_t fk = fold(x, k);
            // Runs on after a hit, because pat has to end up behind the set for the next pattern
            // code.
            while (*pat != M_END) {
                uint32_t lo = *pat++;
                if (*pat == M_RNG) {
                    uint32_t hi = pat[1];
                    pat += 2;
                    // Folding can empty a range: "[A-_]" becomes 0x61 to 0x5F, and only the
                    // second, unfolded test still lets "B" (0x42) in.
                    if ((fold(x, lo) <= fk && fk <= fold(x, hi)) ||
                        ((lo & kChar) <= k && k <= (hi & kChar)))
                        ok = true;
                } else if (fold(x, lo) == fk) {
                    ok = true;
                }
            }
            ++pat;
            if (ok == (c == M_NOT)) return false;
            continue;
        }
        if (fold(x, c) != fold(x, k)) return false;
    }
    return name == name_end;
}

bool is_sep(const Expander &x, uint32_t c)
{
    return c == x.sep;
}

// Declared ahead because walk and walk_directory call each other, one level deeper per wildcard
// component.
int walk(const Expander &x, std::string path, const uint32_t *pat, const uint32_t *end);

// Every name of the directory built so far that matches one component.
int walk_directory(const Expander &x, const std::string &path, const uint32_t *seg,
                   const uint32_t *seg_end, const uint32_t *rest, const uint32_t *end)
{
    DIR *dir = opendir(path.empty() ? "." : path.c_str());
    // A path that cannot be opened, such as a plain file in the middle of a pattern, means no
    // match and not an error.
    if (!dir) return 0;
    // A leading dot is matched only by a dot of the pattern.
    bool dot_ok = seg < seg_end && (*seg & ~kQuoted) == '.';
    // The names are collected and the directory closed before the recursion, so only one directory
    // is open at a time however deep the pattern goes.
    std::vector<std::string> names;
    while (dirent *d = readdir(dir)) {
        if (d->d_name[0] == '.' && !dot_ok) continue;
        std::vector<uint32_t> n = decode_all(d->d_name);
        if (match(x, n.data(), n.data() + n.size(), seg, seg_end)) names.emplace_back(d->d_name);
    }
    closedir(dir);
    for (const std::string &n : names)
        if (walk(x, path + n, rest, end) != 0) return -1;
    return 0;
}

int walk(const Expander &x, std::string path, const uint32_t *pat, const uint32_t *end)
{
    while (true) {
        if (pat == end) {
            struct stat st {
            };
            if (stat(path.c_str(), &st) != 0) return 0;
            if (x.mark && S_ISDIR(st.st_mode) &&
                (path.empty() || path.back() != static_cast<char>(x.sep)))
                encode(x.sep, path);
            return globextend(path.c_str(), x.result);
        }
        const uint32_t *seg = pat;
        bool magic = false;
        while (pat < end && !is_sep(x, *pat)) {
            if (*pat & kMeta) magic = true;
            ++pat;
        }
        if (magic) {
            // The rest still begins with its separator, which the next walk appends behind the
            // matched name.
            const uint32_t *next = pat;
            return walk_directory(x, path, seg, pat, next, end);
        }
        // A literal component is not looked up in its directory, so it keeps the case of the
        // pattern even when case is ignored.
        for (const uint32_t *p = seg; p < pat; ++p)
            encode(*p & kChar, path);
        while (pat < end && is_sep(x, *pat))
            encode(*pat++ & kChar, path);
    }
}

// The pattern with its quoting backslashes taken out.
std::string unquoted(const std::vector<uint32_t> &in, bool quote)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (quote && in[i] == '\\' && i + 1 < in.size()) ++i;
        encode(in[i], out);
    }
    return out;
}

} // namespace

extern "C" int globextend(const char *path, glob_result *result)
{
    // One slot for the new path and one for the closing null: with offs 2 and no matches yet, 4
    // slots.
    int slots = result->offs + result->count + 2;
    auto **v = static_cast<char **>(mm__realloc("CVgl/globextend/pathv", result->pathv,
                                                slots * static_cast<int>(sizeof(char *))));
    if (!v) return -1;
    if (!result->pathv)
        for (int i = 0; i < result->offs; ++i)
            v[i] = nullptr;
    // Stored before the copy is allocated, as the old array may have moved; if the copy fails,
    // glob_free can still release the result.
    result->pathv = v;
    size_t n = std::strlen(path) + 1;
    auto *copy = static_cast<char *>(mm__malloc("CVgl/globextend/copy", static_cast<int>(n)));
    if (!copy) return -1;
    std::memcpy(copy, path, n);
    v[result->offs + result->count++] = copy;
    v[result->offs + result->count] = nullptr;
    return 0;
}

extern "C" void glob_free(glob_result *result)
{
    if (result->pathv) {
        for (int i = 0; i < result->count; ++i)
            mm__free("CVgl/globextend/copy", result->pathv[result->offs + i]);
        mm__free("CVgl/globextend/pathv", result->pathv);
    }
    // The value of offs stays, for a later call with GLOB_X_DOOFFS.
    result->pathv = nullptr;
    result->count = 0;
}

extern "C" int glob_expand(const char *pattern, int flags, int (*errfunc)(const char *, int),
                           glob_result *result)
{
    if (!(flags & GLOB_X_APPEND)) {
        // The old array is forgotten, not released, so a used result has to go through glob_free
        // first.
        result->count = 0;
        result->pathv = nullptr;
        if (!(flags & GLOB_X_DOOFFS)) result->offs = 0;
    }
    result->flags = flags & ~GLOB_X_MAGIC;
    result->errfunc = errfunc;
    std::string text = pattern ? pattern : "";
    std::vector<uint32_t> chars = decode_all(text);
    if (chars.size() > GLOB_X_MAX_PATTERN) return -1;
    bool quote = flags & GLOB_X_QUOTE;
    std::vector<uint32_t> compiled;
    if (compile(chars, quote, compiled)) result->flags |= GLOB_X_MAGIC;
    // A pattern without any slash takes the backslash as its separator.
    Expander x{text.find('/') != std::string::npos ? uint32_t{'/'} : uint32_t{'\\'},
               (flags & GLOB_X_IGNORECASE) != 0, (flags & GLOB_X_MARK) != 0, result};
    // Matches kept from earlier calls count neither as a match of this pattern nor in the sort
    // below.
    int before = result->count;
    if (walk(x, std::string(), compiled.data(), compiled.data() + compiled.size()) != 0) return -1;
    if (result->count == before) {
        if ((flags & GLOB_X_NOCHECK) ||
            ((flags & GLOB_X_NOMAGIC) && !(result->flags & GLOB_X_MAGIC)))
            return globextend(unquoted(chars, quote).c_str(), result);
        return 0;
    }
    // Byte order puts capitals before small letters, and names that begin with a non-ASCII
    // character last.
    if (!(flags & GLOB_X_NOSORT))
        std::sort(result->pathv + result->offs + before,
                  result->pathv + result->offs + result->count,
                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    return 0;
}
