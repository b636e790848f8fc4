/* Device description tables: the drive table (kd_drives) and the robot
 * table (kd_robots) looked up by vendor and product, with a per-thread
 * cache. Format: core/devices/README.md. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "platform/memory/memory.h"

namespace kd::wst
{

namespace
{

// Looks up the table line for a vendor and product and turns it into a wst_entry. A lookup goes to
// the cached list of its kind first; on a miss the table file is read from the top until a line
// matches, and that line alone is decoded into a new Cached node. The node is linked into the
// list, and callers receive a pointer into it, so the pointer holds only until the cache is freed.
const char kEntryTag[] = "CVwst/find/table entry";
const char kStringTag[] = "CVwst/find/string";
constexpr int kLineMax = 1023;
constexpr int kTokenMax = 127;

// The key is the text the caller asked for, while entry.product is the table's own text, which may
// be just a part of it.
struct Cached {
    Cached *next;
    std::string key; // the product text asked for
    wst_entry entry;
};

} // namespace

// Stands outside the unnamed namespaces because devices_internal.h declares it and State points to
// it.
struct TableCache {
    Cached *drives = nullptr;
    Cached *robots = nullptr;
};

namespace
{

char *copy_string(const std::string &s)
{
    // An empty token becomes null, which the cache search in wst__find takes as "any vendor".
    if (s.empty()) return nullptr;
    auto *p = static_cast<char *>(mm__malloc(kStringTag, s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void free_entry(Cached *c)
{
    mm__free(kStringTag, c->entry.name);
    mm__free(kStringTag, c->entry.vendor);
    mm__free(kStringTag, c->entry.product);
    // The node was built by placement new in mm__calloc memory, so the destructor must run by hand
    // to release the key string before the memory goes back.
    c->~Cached();
    mm__free(kEntryTag, c);
}

// Splits a line into tokens: blanks separate, quotes allow an empty token
// or blanks inside one, '#' ends the line. A token over 127 characters
// rejects the line.
bool tokenize(const char *line, std::vector<std::string> &out)
{
    out.clear();
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
        if (*p == '\0' || *p == '#') return true;
        std::string t;
        if (*p == '"') {
            ++p;
            while (*p != '\0' && *p != '"')
                t += *p++;
            if (*p == '"') ++p;
        } else {
            // A '#' ends a bare token even in mid-word: abc#x gives abc and the rest is a comment.
            // Inside quotes it is ordinary text.
            while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '#')
                t += *p++;
        }
        if (t.size() > kTokenMax) return false;
        out.push_back(t);
    }
}

bool decode_number(const std::string &t, int &v)
{
    if (t.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(t.c_str(), &end, 10);
    // The range admits signed and unsigned spellings of one byte: -1 and 255 are both stored as
    // 0xFF, and the reader of the field picks the meaning (field or sfield). Trailing characters,
    // as in 12x, are refused.
    if (*end != '\0' || errno != 0 || n < -128 || n > 255) return false;
    v = static_cast<int>(n);
    return true;
}

// Reads the table for one lookup; 1 with *out (a new entry), or 0 and err.
int read_table(const Record *r, int kind, const char *vendor, const char *product, Cached **out,
               int *err)
{
    *out = nullptr;
    bool drives = kind == WST_TABLE_DRIVES;
    char path[1024];
    if (!cvcf__local_component_name(kind, path, sizeof path, err)) {
        if (*err == 0) *err = WST_ERR_NO_TABLE;
        return 0;
    }
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        *err = errno == ENOENT ? WST_ERR_NO_TABLE : ER_SYSTEM_BASE + errno;
        return 0;
    }
    int expected = drives ? 8 : 10;
    int code = WST_ERR_NOT_IN_TABLE;
    bool version_seen = false;
    char line[kLineMax + 2];
    std::vector<std::string> tok;
    std::string matched;
    std::vector<std::string> match_tok;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // No newline and not at end of file means the buffer filled up first. A last line without
        // a newline is still used.
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
            // Longer than a line may be: skip the rest of it.
            int ch;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
            }
            continue;
        }
        if (!tokenize(line, tok) || tok.empty()) continue;
        if (tok[0] == "version") {
            int v = 0;
            if (tok.size() < 2 || !decode_number(tok[1], v)) {
                code = WST_ERR_BAD_TABLE_VERSION_LINE;
                break;
            }
            if (v != expected) {
                if (r != nullptr && errors(r))
                    trace(r, "find: expected version %d, found %d (comp = %s)\n", expected, v,
                          drives ? "drive" : "robot");
                code = WST_ERR_TABLE_VERSION;
                break;
            }
            version_seen = true;
            continue;
        }
        // This applies to lines ahead of the match too, so one short line ends the lookup with an
        // error.
        if (tok.size() < 3) {
            if (r != nullptr && errors(r)) trace(r, "find: missing %s\n", "vendor or product id");
            code = WST_ERR_BAD_TABLE_LINE;
            break;
        }
        const std::string &tv = tok[1], &tp = tok[2];
        // An empty vendor on either side matches; otherwise the two must be equal. The product
        // test is looser: the table's text need only occur somewhere in the product asked for.
        bool vendor_ok = tv.empty() || vendor == nullptr || *vendor == '\0' || tv == vendor;
        if (!vendor_ok || (!tp.empty() && std::strstr(product, tp.c_str()) == nullptr) ||
            (tp.empty() && *product != '\0' && false))
            continue;
        // The version is demanded only once a line matches, so a table without a version line
        // still reports "not in table" for unknown products.
        if (!version_seen) {
            code = WST_ERR_BAD_TABLE_VERSION_LINE;
            break;
        }
        matched = line;
        match_tok = tok;
        code = 0;
        break;
    }
    std::fclose(f);
    if (code != 0) {
        *err = code;
        return 0;
    }
    if (r != nullptr && verbose(r)) trace(r, "find: %s\n", matched.c_str());
    void *p = mm__calloc(kEntryTag, 1, sizeof(Cached));
    if (p == nullptr) {
        *err = 12;
        return 0;
    }
    auto *c = new (p) Cached{};
    c->key = product;
    int numbers = drives ? WST_DRIVE_FIELDS : 28;
    size_t at = 3;
    // Drops the half-built entry and returns 0, so *out stays null on every decoding failure.
    auto bad = [&](int e) {
        if (r != nullptr && errors(r)) trace(r, "find: bad line: \"%s\"\n", matched.c_str());
        free_entry(c);
        *err = e;
        return 0;
    };
    for (int i = 0; i < numbers; ++i, ++at) {
        int v = 0;
        if (at >= match_tok.size()) return bad(WST_ERR_BAD_TABLE_LINE);
        if (!decode_number(match_tok[at], v)) return bad(WST_ERR_BAD_TABLE_NUMBER);
        c->entry.field[i] = static_cast<uint8_t>(v);
    }
    if (drives) {
        if (at < match_tok.size()) return bad(WST_ERR_BAD_TABLE_LINE);
    } else {
        // The loop above has consumed 28 numbers, so this cannot go below zero. What remains must
        // be whole groups of three, at most 16: 48 numbers, filling fields 28 to 75.
        size_t rest = match_tok.size() - at;
        if (rest % 3 != 0 || rest / 3 > 16) return bad(WST_ERR_BAD_TABLE_LINE);
        for (int i = 28; at < match_tok.size(); ++i, ++at) {
            int v = 0;
            if (!decode_number(match_tok[at], v)) return bad(WST_ERR_BAD_TABLE_NUMBER);
            c->entry.field[i] = static_cast<uint8_t>(v);
        }
    }
    c->entry.name = copy_string(match_tok[0]);
    c->entry.vendor = copy_string(match_tok[1]);
    c->entry.product = copy_string(match_tok[2]);
    *out = c;
    return 1;
}

} // namespace

void free_tables(State &s)
{
    if (s.tables == nullptr) return;
    for (Cached **list : {&s.tables->drives, &s.tables->robots})
        while (*list != nullptr) {
            // The successor is read before the node is freed.
            Cached *c = *list;
            *list = c->next;
            free_entry(c);
        }
    delete s.tables;
    s.tables = nullptr;
}

} // namespace kd::wst

using namespace kd::wst;

int wst__find(int handle, int kind, const char *vendor, const char *product,
              const wst_entry **entry, int *err)
{
    *err = 0;
    *entry = nullptr;
    State *s = state();
    if (s == nullptr) {
        *err = WST_ERR_NO_RESOURCES;
        return 0;
    }
    const Record *r = nullptr;
    // Handle -1 asks without an open device; r then stays null and nothing is traced.
    if (handle != -1 && (r = record(handle, err)) == nullptr) return 0;
    if (product == nullptr) product = "";
    if (s->tables == nullptr) s->tables = new (std::nothrow) TableCache();
    if (s->tables == nullptr) {
        *err = 12;
        return 0;
    }
    Cached **list = kind == WST_TABLE_DRIVES ? &s->tables->drives : &s->tables->robots;
    bool has_vendor = vendor != nullptr && *vendor != '\0';
    for (Cached *c = *list; c != nullptr; c = c->next) {
        if (c->key != product) continue;
        // An entry with no vendor serves any caller, and a caller with no vendor takes the first
        // entry with this key.
        if (has_vendor && c->entry.vendor != nullptr && std::strcmp(c->entry.vendor, vendor) != 0)
            continue;
        *entry = &c->entry;
        return 1;
    }
    Cached *c = nullptr;
    if (!read_table(r, kind, vendor, product, &c, err)) {
        // Only a drive missing from a readable table falls back to the "canned" line; a missing or
        // malformed table is reported as it is.
        if (*err != WST_ERR_NOT_IN_TABLE || kind != WST_TABLE_DRIVES) return 0;
        if (!read_table(r, kind, nullptr, "canned", &c, err)) return 0;
        // Replaces the key "canned" with the product asked for, so that the next lookup of it can
        // be met from the cache.
        c->key = product;
    }
    c->next = *list;
    *list = c;
    *entry = &c->entry;
    return 1;
}

void wst__free_table_entries(void)
{
    State *s = state();
    if (s != nullptr) free_tables(*s);
}
