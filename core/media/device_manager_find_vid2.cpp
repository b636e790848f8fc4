/* Which element of a library holds a volume, and which drives could reach
 * it, read from the library's geometry and handler databases without a
 * session with its robot daemon. The element rules (slot names, inventory
 * words, use lists) are applied from the geometry db, not from a library
 * handle, so a lookup works on a host where no library manager runs. */
#include "core/media/device_manager.h"

#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/media/internal/library_manager_internal.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using kd::fail;

constexpr int kLevel = 7;
constexpr int kLineMax = 512;
constexpr int kUseListMax = 512;
// Element addresses are 16 bits wide: no library counts more of a type.
constexpr uint32_t kCountMax = 0xffff;
const char kStatesTag[] = "CVqdv/element state";

// The handler db's attribute codes of the inventory lines, by type.
constexpr int kInventoryCode = 4; // 4 mte, 5 se, 6 iee, 7 dte

// What the geometry db tells of a library.
struct Geometry {
    uint32_t counts[4] = {};
    uint32_t row_size = 0;
    bool exb120 = false, two_d = false, fake_mte = false, fake_iee = false;
};

bool all_digits(const char *p)
{
    if (*p == '\0') return false;
    for (; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool decimal(const char *p, uint32_t max, uint32_t *out)
{
    if (!all_digits(p) || std::strlen(p) > 10) return false;
    unsigned long long v = std::strtoull(p, nullptr, 10);
    if (v > max) return false;
    *out = uint32_t(v);
    return true;
}

// ---- Slot names ----

// The column letters of the 116-slot layout after A (no D).
const char kExbLetters[] = "BCEFG";

// A slot name or number: 1 to the slot count.
bool decode_se_ref(const Geometry &g, const char *text, uint32_t *number)
{
    uint32_t n = 0;
    if (!decimal(text, 0xffffffffu, &n)) {
        char letter = char(std::toupper(static_cast<unsigned char>(text[0])));
        uint32_t row = 0;
        if (!std::isalpha(static_cast<unsigned char>(letter)) ||
            !decimal(text + 1, 0xffffffffu, &row))
            return false;
        if (!g.exb120 && g.row_size != 0) {
            if (row < 1 || row > g.row_size) return false;
            n = row + uint32_t(letter - 'A') * g.row_size;
        } else if (letter == 'A') {
            if (row < 1 || row > 16) return false;
            n = row;
        } else {
            const char *at = std::strchr(kExbLetters, letter);
            if (at == nullptr || row < 1 || row > 20) return false;
            n = 16 + 20 * uint32_t(at - kExbLetters) + row;
        }
    }
    if (n < 1 || n > g.counts[LM_SE]) return false;
    *number = n;
    return true;
}

// ---- Inventory words ----

// A last-slot reference: a slot name, or "se" and one.
bool decode_lastse(const Geometry &g, const std::string &word, uint32_t *number)
{
    const char *p = word.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (decode_se_ref(g, p, number)) return true;
    if (std::tolower(static_cast<unsigned char>(p[0])) != 's' ||
        std::tolower(static_cast<unsigned char>(p[1])) != 'e')
        return false;
    p += 2;
    while (*p == ' ' || *p == '\t')
        ++p;
    return decode_se_ref(g, p, number);
}

// The state the words of an inventory line give; false for a line that
// does not read.
bool decode_state(const Geometry &g, const std::vector<std::string> &words, lm_element_state *out)
{
    return kd::lm::parse_state_words(
        words, [&g](const std::string &word, uint32_t *n) { return decode_lastse(g, word, n); }, out);
}

// ---- Use lists ----

// Whether slot is in the use list text ("all", "none", slot names and
// ranges); false with *valid false for a list that does not read.
bool in_use_list(const Geometry &g, const std::string &text, uint32_t slot, bool *valid)
{
    *valid = true;
    if (text == "all") return true;
    if (text == "none" || text.empty()) return false;
    bool hit = false;
    *valid = kd::lm::walk_use_list(
        text.c_str(), [&g](const char *name, uint32_t *n) { return decode_se_ref(g, name, n); },
        [&](uint32_t a, uint32_t b) {
            if (a > b) std::swap(a, b);
            if (slot >= a && slot <= b) hit = true;
            return true;
        });
    return *valid && hit;
}

// ---- The databases ----

struct CachedFile {
    cvcf_cached_file *file = nullptr;
    CachedFile() = default;
    CachedFile(const CachedFile &) = delete;
    CachedFile &operator=(const CachedFile &) = delete;
    ~CachedFile()
    {
        int ignored = 0;
        if (file != nullptr) cvcf__free_cached_file(file, 0, &ignored);
    }
};

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

int read_geometry(const char *rel, Geometry *g, int *err)
{
    CachedFile f;
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_GEOM, rel, &f.file, err)) {
        tio__printf(kLevel, "(qghi) can't open handler geometry db - %s\n", er__get_error(*err));
        return fail(err, QDV_ERR_NOT_APPLICABLE);
    }
    cvcf__rewind(f.file);
    char line[kLineMax + 1];
    for (;;) {
        int e = 0;
        int got = cvcf__next_line_cb(f.file, line, sizeof line, &e);
        if (e == CVCF_ERR_LINE_TOO_LONG) continue;
        if (e != 0) {
            tio__printf(kLevel, "(qghi) can't open handler geometry db - %s\n", er__get_error(e));
            return fail(err, QDV_ERR_NOT_APPLICABLE);
        }
        if (!got) break;
        const char *colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        std::string key = trim(std::string(line, size_t(colon - line)));
        if (key == "vendor" || key == "product") continue;
        std::string rest = trim(colon + 1);
        std::string value = rest.substr(0, rest.find_first_of(" \t"));
        uint32_t v = 0;
        if (!decimal(value.c_str(), 0xffffffffu, &v)) continue;
        static const char *const kCounts[4] = {"mte count", "se count", "iee count", "dte count"};
        bool counted = false;
        for (int t = 0; t < 4; ++t)
            if (key == kCounts[t]) {
                // A count no library can have: the file is not one we wrote.
                if (v > kCountMax) {
                    tio__printf(kLevel, "(qghi) can't open handler geometry db - %s %u\n",
                                kCounts[t], v);
                    return fail(err, QDV_ERR_NOT_APPLICABLE);
                }
                g->counts[t] = v;
                counted = true;
            }
        if (counted) continue;
        if (key == "row size")
            g->row_size = v;
        else if (key == "exb-120")
            g->exb120 = v != 0;
        else if (key == "2d se names")
            g->two_d = v != 0;
        else if (key == "fake mte")
            g->fake_mte = v != 0;
        else if (key == "fake iee")
            g->fake_iee = v != 0;
    }
    *err = 0;
    return 1;
}

// The element states of every element, transports first, then slots,
// ports and drives (tagged, zeroed, freed on every path).
struct Elements {
    lm_element_state *states = nullptr;
    uint32_t first[4] = {}, total = 0;
    Elements() = default;
    Elements(const Elements &) = delete;
    Elements &operator=(const Elements &) = delete;
    ~Elements()
    {
        if (states != nullptr) mm__free(kStatesTag, states);
    }
    int allocate(const Geometry &g, int *err)
    {
        for (int t = 0; t < 4; ++t) {
            first[t] = total;
            total += g.counts[t];
        }
        size_t bytes = size_t(total > 0 ? total : 1) * sizeof(lm_element_state);
        states = static_cast<lm_element_state *>(mm__malloc(kStatesTag, bytes));
        if (states == nullptr) return fail(err, QLM_ERR_NO_INVENTORY_MEMORY);
        std::memset(states, 0, bytes);
        return 1;
    }
    lm_element_state *at(const Geometry &g, int type, uint32_t number)
    {
        if (type < 0 || type > 3 || number < 1 || number > g.counts[type]) return nullptr;
        return &states[first[type] + number - 1];
    }
};

// A device database read afresh for one lookup. The configuration
// manager's device-database cache would keep the first copy read for the
// life of the thread, and a long-running caller would go on finding
// volumes where they were then.
int open_db(const char *rel, CachedFile *f, int *err)
{
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_DEVICE_DB, rel, &f->file, err)) return 0;
    cvcf__rewind(f->file);
    return 1;
}

int read_handler(const char *rel, const Geometry &g, Elements *el, int *err)
{
    char path[1024] = {};
    int e = 0;
    if (!cvcf__remote_build_name(&cvd__admin_cdesc, CVCF_NK_DEVICE_DB, rel, path, sizeof path, &e))
        std::snprintf(path, sizeof path, "%s", rel);
    CachedFile db;
    if (!open_db(rel, &db, err)) return 0;
    if (!el->allocate(g, err)) return 0;
    int number_of_line = 0, errors = 0;
    char line[kLineMax + 1];
    for (;;) {
        int rerr = 0;
        int got = cvcf__next_line_cb(db.file, line, sizeof line, &rerr);
        if (rerr != 0) {
            ++number_of_line;
            if (rerr != CVCF_ERR_LINE_TOO_LONG) {
                *err = rerr;
                return 0;
            }
            tio__printf(kLevel, "(qii) unrecognized parameter in %s line %d\n", path,
                        number_of_line);
            ++errors;
            continue;
        }
        if (!got) break;
        ++number_of_line;
        std::string key, value;
        long number = -1;
        std::vector<std::string> words;
        if (!kd::lm::split_db_line(line, &key, &number, &words, &value)) continue;
        const cvcf_dev_attr *row = cvcf__inq_attr(key.c_str(), 0, CVCF_DA_LIBRARY);
        if (row == nullptr) {
            tio__printf(kLevel, "(qii) unrecognized parameter \"%s\" in %s line %d:\n", key.c_str(),
                        path, number_of_line);
            tio__printf(kLevel, "    %s\n", line);
            ++errors;
            continue;
        }
        int code = row->code;
        if (code >= kInventoryCode && code < kInventoryCode + 4) {
            if (number < 0) continue;
            lm_element_state *target = el->at(g, code - kInventoryCode, uint32_t(number));
            lm_element_state state{};
            if (target == nullptr || !decode_state(g, words, &state)) {
                tio__printf(kLevel, "(qii) warning: bad inventory line in %s line %d -- ignored:\n",
                            path, number_of_line);
                tio__printf(kLevel, "    %s\n", line);
                continue;
            }
            *target = state;
        } else if (code == 0 || code == 1 || code == 2 || code == 3 || code == LM_ATTR_DBHANDLER ||
                   code == LM_ATTR_DEBUG) {
            continue;
        } else {
            tio__printf(kLevel, "(qii) unrecognized parameter in %s line %d\n", path,
                        number_of_line);
            tio__printf(kLevel, "    %s\n", line);
            ++errors;
        }
    }
    if (errors > 0) return fail(err, LM_ERR_HANDLER_DB_CORRUPT);
    return 1;
}

struct ListFree {
    void operator()(qob_object_list *l) const { qob__free_object_list(l); }
};

// The tape drives of library (at dte when it is not 0).
int library_drives(const qde_device *library, uint32_t dte, qob_object_list **list, int *err)
{
    char uuid[UU_STRING_SIZE], selection[128];
    uu__to_string(&library->header.uuid, uuid);
    if (dte != 0)
        std::snprintf(selection, sizeof selection, "type tape in.mc %s in.dte %u", uuid, dte);
    else
        std::snprintf(selection, sizeof selection, "type tape in.mc %s", uuid);
    return qob__enum(QOB_TYPE_DEVICE, selection, 0, list, err);
}

// The "use" line of a drive's database (at most kUseListMax characters);
// a database without one, or no database yet, is read as "all", as the
// library manager reads (and makes) it. False when the database or the
// line cannot be read.
bool drive_use_list(const uu_uuid &drive, std::string *use)
{
    char rel[128];
    cvcf__make_obj_rel_path(&drive, nullptr, rel);
    CachedFile db;
    int e = 0;
    if (!open_db(rel, &db, &e)) {
        if (e != ER_SYSTEM_BASE + ENOENT) return false;
        *use = "all";
        return true;
    }
    char line[kLineMax + 1];
    bool found = false;
    for (;;) {
        int got = cvcf__next_line_cb(db.file, line, sizeof line, &e);
        if (e == CVCF_ERR_LINE_TOO_LONG) continue;
        if (e != 0 || !got) break;
        std::string key, value;
        long number = -1;
        std::vector<std::string> words;
        if (!kd::lm::split_db_line(line, &key, &number, &words, &value)) continue;
        const cvcf_dev_attr *row = cvcf__inq_attr(key.c_str(), 0, CVCF_DA_DRIVE);
        if (row == nullptr || row->code != LM_ATTR_USE) continue;
        if (value.empty() || value.size() > size_t(kUseListMax)) return false;
        *use = value;
        found = true;
    }
    if (!found) *use = "all";
    return e == 0;
}

// The drives whose use lists hold slot, into *drives.
int drives_for_slot(const qde_device *library, const Geometry &g, uint32_t slot, uu_list **drives,
                    int *err)
{
    qob_object_list *l = nullptr;
    if (!library_drives(library, 0, &l, err)) return 0;
    std::unique_ptr<qob_object_list, ListFree> list(l);
    if (list == nullptr || list->count == 0) return fail(err, LM_ERR_DRIVE_NOT_IN_HANDLER);
    int last_failed = 0;
    for (int i = 0; i < list->count; ++i) {
        const uu_uuid &drive = list->entries[i].uuid;
        std::string use;
        bool valid = drive_use_list(drive, &use);
        bool hit = valid && in_use_list(g, use, slot, &valid);
        last_failed = valid ? 0 : LM_ERR_BAD_USE_LIST;
        if (hit && !uu__add_to_uuid_list(drives, &drive, 0, err)) return 0;
    }
    // A use list that does not read is passed over, unless it was the last.
    if (last_failed != 0) return fail(err, last_failed);
    return 1;
}

} // namespace

int qdv__find_vid2(const qde_device *library, const char *text, int kind, const void *ignored,
                   unsigned char *in_drive, uu_list **drives, int *type, uint32_t *number, int *err)
{
    (void)ignored;
    *err = 0;
    if (in_drive != nullptr) *in_drive = 0;
    if ((library->flags & QDE_FLAG_ZAN) != 0) return fail(err, TH_ERR_ZANTU_VERSION);
    char rel[128];
    cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
    Geometry g;
    if (!read_geometry(rel, &g, err)) return 0;
    Elements el;
    if (!read_handler(rel, g, &el, err)) return 0;
    if (text == nullptr || text[0] == '\0') return fail(err, LM_ERR_VOLUME_NOT_FOUND);
    int t = -1;
    uint32_t n = 0;
    for (int ty = LM_MTE; ty <= LM_DTE && t < 0; ++ty)
        for (uint32_t k = 1; k <= g.counts[ty]; ++k) {
            const lm_element_state *e = el.at(g, ty, k);
            if (!(e->flags & LM_ES_VALID)) continue;
            const char *have = kind == QLM_REF_VOLUME ? e->volume_id : e->barcode;
            if (have[0] != '\0' && std::strcmp(have, text) == 0) {
                t = ty;
                n = k;
                break;
            }
        }
    if (t < 0) return fail(err, LM_ERR_VOLUME_NOT_FOUND);
    if (type != nullptr) *type = t;
    if (number != nullptr) *number = n;
    if (t == LM_SE) return drives_for_slot(library, g, n, drives, err);
    if (t != LM_DTE) return fail(err, LM_ERR_VOLUME_NOT_FOUND);
    qob_object_list *l = nullptr;
    if (!library_drives(library, n, &l, err)) return 0;
    std::unique_ptr<qob_object_list, ListFree> list(l);
    if (list == nullptr || list->count == 0) return fail(err, LM_ERR_DRIVE_NOT_IN_HANDLER);
    if (list->count != 1) return fail(err, LM_ERR_CONFLICTING_DTE);
    if (!uu__add_to_uuid_list(drives, &list->entries[0].uuid, 0, err)) return 0;
    if (in_drive != nullptr) *in_drive = 1;
    return 1;
}
