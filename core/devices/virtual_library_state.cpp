/* The virtual library's state file: one text line per element, kept on the
 * administrative server as file kind 65 through the file cache, read once
 * at open and written after every command that changed the table.
 *   in se12: barcode VT0007 lastse 3 */
#include "core/devices/internal/virtual_library_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/messaging/connection_manager.h"

namespace kd::rvl
{

namespace
{

// The position in this table is the element type: apply_line looks a name up here and
// write_library_db prints it, so the order must follow the type numbers. No name may contain a
// digit, since apply_line ends the name at the first one.
const char *const kNames[4] = {"in mte", "in se", "in iee", "in dte"};
// Largest slot index a lastse word may name.
constexpr uint32_t kMaxLastseIndex = 0x7ffe;

// Blank-separated tokens; a token in double quotes keeps its blanks.
bool tokens(const char *p, std::vector<std::string> &out)
{
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0') break;
        std::string t;
        // A quote counts at the start of a token alone; inside a plain token it is an ordinary
        // character.
        if (*p == '"') {
            ++p;
            while (*p != '\0' && *p != '"')
                t += *p++;
            // A missing closing quote makes the whole line bad; tokens pushed before it stay in
            // out.
            if (*p != '"') return false;
            ++p;
        } else {
            while (*p != '\0' && *p != ' ' && *p != '\t')
                t += *p++;
        }
        out.push_back(t);
    }
    return true;
}

bool decimal(const std::string &t, uint32_t max, uint32_t *v)
{
    // Nine digits reach at most 999999999, which fits 32 bits, so n cannot wrap before it is
    // compared with max.
    if (t.empty() || t.size() > 9) return false;
    uint32_t n = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + uint32_t(ch - '0');
    }
    if (n > max) return false;
    *v = n;
    return true;
}

// 1 applied, 0 skipped, -1 bad.
int apply_line(Lib *l, const char *line)
{
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr) return -1;
    // From "in se12: vacant" the name becomes "in se" and the digits up to the colon give index
    // 12.
    const char *digit = line;
    while (digit < colon && !std::isdigit(static_cast<unsigned char>(*digit)))
        ++digit;
    std::string name(line, size_t(digit - line));
    while (!name.empty() && (name.back() == ' ' || name.back() == ':'))
        name.pop_back();
    int type = -1;
    for (int t = 0; t < 4; ++t)
        if (name == kNames[t]) type = t;
    if (type < 0) return -1;
    if (digit == colon) return 0; // no index: nothing to apply it to
    uint32_t index = 0;
    if (!decimal(std::string(digit, size_t(colon - digit)), 0xFFFFFF, &index)) return 0;
    // A drive past the configured count is skipped and the rest of the file still loads, while an
    // index out of range for another type makes the line bad at the lookup below.
    if (type == kDrive && index >= l->count[kDrive]) return 0;
    lm_element_state *e = element(l, type, index);
    if (e == nullptr) return -1;
    std::vector<std::string> t;
    if (!tokens(colon + 1, t)) return -1;
    // The record is built aside and stored after the last token, so a bad line leaves its element
    // as it was. With nothing after the colon the element ends up occupied, without a barcode.
    lm_element_state rec{};
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == "vacant") {
            rec.flags |= LM_ES_VACANT;
        } else if (t[i] == "lastse" && i + 1 < t.size()) {
            // The file keeps the slot's index from 0; the record numbers
            // slots from 1 and keeps 0 for none.
            uint32_t index = 0;
            if (!decimal(t[++i], kMaxLastseIndex, &index)) return -1;
            // Index 3 in the file becomes 4 here, and the largest, 0x7ffe, becomes 0x7fff.
            rec.lastse = index + 1;
        } else if (t[i] == "barcode" && i + 1 < t.size()) {
            // A barcode names the tape's directory.
            if (!rvt__valid_barcode(t[++i].c_str())) return -1;
            std::snprintf(rec.barcode, sizeof rec.barcode, "%s", t[i].c_str());
        } else {
            return -1;
        }
    }
    *e = rec;
    return 1;
}

// The inverse of apply_line: barcode VT0007 with lastse 4 gives "barcode VT0007 lastse 3". A
// barcode with a blank is quoted, or tokens would split it on the way back.
std::string element_text(const lm_element_state &e)
{
    std::string text;
    auto add = [&](const std::string &t) {
        if (!text.empty()) text += ' ';
        text += t;
    };
    if (e.flags & LM_ES_VACANT) add("vacant");
    if (e.barcode[0] != '\0') {
        add("barcode");
        add(std::strchr(e.barcode, ' ') != nullptr ? "\"" + std::string(e.barcode) + "\"" : e.barcode);
    }
    if (e.lastse != 0) {
        add("lastse");
        add(std::to_string(e.lastse - 1));
    }
    return text;
}

} // namespace

void reset(lm_element_state *e)
{
    *e = lm_element_state{};
    e->flags = LM_ES_VACANT;
}

lm_element_state *element(Lib *l, int type, uint32_t index)
{
    if (type < 0 || type > 3 || index >= l->count[type]) return nullptr;
    return &l->elems[type][index];
}

// Finds the type whose address range holds the address. With a first address of 1000 and 20
// elements, 1019 gives index 19 and 1020 belongs to another type or to none; then the outputs stay
// unset.
bool cdb_to_int(const Lib *l, uint32_t address, int *type, uint32_t *index)
{
    for (int t : {kStorage, kDrive, kImportExport, kTransport}) {
        if (address >= kFirst[t] && address < kFirst[t] + l->count[t]) {
            *type = t;
            *index = address - kFirst[t];
            return true;
        }
    }
    return false;
}

int gen_barcode(char *buf, int *err)
{
    uu_uuid u;
    if (!uu__create(&u, err)) return 0;
    char text[UU_STRING_SIZE];
    uu__to_string(&u, text);
    // 8-4-4-4-12: all but the last digit of the third group.
    std::string s = std::string(text, 8) + std::string(text + 9, 4) + std::string(text + 14, 3) +
                    std::string(text + 19, 4) + std::string(text + 24, 12);
    // 8 + 4 + 3 + 4 + 12 makes 31 characters, so buf needs 32 bytes with the ending zero.
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return 1;
}

int read_library_db(Lib *l, int *err)
{
    if (l->open) return 1;
    rvd::rvd__wt(l->ctx, rvd::kTraceFiles, "\nreading library db\n");
    const cvd_cdesc *admin = &cvd__admin_cdesc;
    if (!cvcf__cache_file(admin, CVCF_NK_VDB, l->ctx->relpath, &l->file, err)) {
        // These two codes lead to a new, empty file; any other failure ends the open.
        if (*err != 2 && *err != 0x10000002) {
            if (*err == 0x2000893e) *err = RVL_ERR_DB_NOT_FOUND;
            return 0;
        }
        if (!cvcf__new_file(admin, CVCF_NK_VDB, l->ctx->relpath, nullptr, &l->file, err)) {
            if (*err == 0x2000893e) *err = RVL_ERR_DB_NOT_FOUND;
            return 0;
        }
    }
    cvcf__rewind(l->file);
    l->changed = false;
    // Elements without a line in the file must come out vacant, and nothing of an earlier failed
    // read may remain.
    for (int t = 0; t < 4; ++t)
        for (lm_element_state &e : l->elems[t])
            reset(&e);
    int bad = 0, number = 0;
    char line[513];
    for (;;) {
        int e = 0;
        int got = cvcf__next_line_cb(l->file, line, sizeof line, &e);
        if (e != 0) {
            ++number;
            ++bad;
            // An overlong line is counted as bad and reading goes on, so that later bad lines are
            // traced too; any other read error ends the loop.
            if (e == CVCF_ERR_LINE_TOO_LONG) continue;
            break;
        }
        if (!got) break;
        ++number;
        if (apply_line(l, line) < 0) {
            rvd::rvd__wt(l->ctx, rvd::kTraceErrors,
                         "(read_library_db) bad inventory line in %s line %d:\n    %s\n",
                         l->ctx->relpath, number, line);
            ++bad;
        }
    }
    // One bad line rejects the whole file. The table may be partly filled by then, but open stays
    // false, so the next call resets and reads it again.
    if (bad > 0) {
        int e = 0;
        cvcf__free_cached_file(l->file, 0, &e);
        l->file = nullptr;
        *err = RVL_ERR_BAD_DB;
        return 0;
    }
    l->open = true;
    return 1;
}

int write_library_db(Lib *l, int *err)
{
    if (!l->open) {
        *err = RVL_ERR_DB_NOT_OPEN;
        return 0;
    }
    if (!l->changed) return 1;
    rvd::rvd__wt(l->ctx, rvd::kTraceFiles, "\nwriting library db\n");
    cvcf__inv_file_data(l->file);
    for (int t = 0; t < 4; ++t) {
        for (uint32_t i = 0; i < l->count[t]; ++i) {
            std::string text = element_text(l->elems[t][i]);
            if (text.size() > 190)
                rvd::rvd__wt(l->ctx, rvd::kTraceErrors, "    VLwh: contents overflow = %d\n",
                             int(text.size()));
            char line[300];
            std::snprintf(line, sizeof line, "%s%u: %s", kNames[t], i, text.c_str());
            // On a failure here or in the update, changed stays set, and the next call writes the
            // whole table again.
            if (!cvcf__insert_line(l->file, line, err)) return 0;
        }
    }
    if (!cvcf__update(l->file, err)) return 0;
    l->changed = false;
    return 1;
}

} // namespace kd::rvl
