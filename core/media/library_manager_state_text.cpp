/* The element state as text: the words of the handler db's inventory
 * lines, their reader, and the trace of a state record. */
#include "core/media/internal/library_manager_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::lm
{

namespace
{

// Indexed by the enum below, so the order of the two must stay in step. Entry 0 stands in for an
// index that has no name.
const char *const kStateNames[12] = {"[unknown]", "vacant",        "unlabeled",    "questionable",
                                     "lastse",    "volume",        "barcode",      "oid",
                                     "status",    "cleaning_tape", "scratch_pool", "mediainfo"};
enum {
    kVacant = 1,
    kUnlabeled,
    kQuestionable,
    kLastse,
    kVolume,
    kBarcode,
    kOid,
    kStatus,
    kCleaning,
    kScratch,
    kMediainfo
};

// Accepts digits alone, without sign or blanks. Ten digits are enough for 4294967295 and can't
// overflow the 64-bit value, so 4294967296 is converted correctly and then refused by max. *out is
// untouched on failure.
bool decimal(const std::string &w, uint32_t max, uint32_t *out)
{
    if (w.empty() || w.size() > 10) return false;
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    unsigned long long v = std::strtoull(w.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = uint32_t(v);
    return true;
}

// The magnitude may reach 32768 because -32768 is valid; the range check after the sign is applied
// then refuses a plain 32768. An empty word, or a minus with nothing after it, fails in decimal.
bool signed16(const std::string &w, int16_t *out)
{
    const char *p = w.c_str();
    if (*p == '-') ++p;
    uint32_t v = 0;
    if (!decimal(p, 32768, &v)) return false;
    long s = w[0] == '-' ? -long(v) : long(v);
    if (s < -32768 || s > 32767) return false;
    *out = int16_t(s);
    return true;
}

// Takes one to eight hex digits, with or without 0x, so the value fits 32 bits. The digits are
// checked first because strtoul would also accept a sign or leading blanks; a bare 0x has no
// digits left and is refused.
bool hex(const std::string &w, uint32_t *out)
{
    const char *p = w.c_str();
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (*p == '\0' || std::strlen(p) > 8) return false;
    for (const char *q = p; *q != '\0'; ++q)
        if (!std::isxdigit(static_cast<unsigned char>(*q))) return false;
    *out = uint32_t(std::strtoul(p, nullptr, 16));
    return true;
}

} // namespace

const char *encode_state_name(int index)
{
    return index >= 1 && index <= 11 ? kStateNames[index] : kStateNames[0];
}

// Returns -1 for a word that isn't in the table. The literal "[unknown]" gives 0, which
// parse_state_words refuses just the same.
int decode_state_name(const char *word)
{
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(word, kStateNames[i]) == 0) return i;
    return -1;
}

// Sets the state of the element named by ref from the words of its line. The record is built apart
// and copied over once the whole line has parsed, so a corrupt line leaves the element's earlier
// state alone.
int decode_element_state(const char *ref, const std::vector<std::string> &words, int *err)
{
    *err = 0;
    int type = 0;
    uint32_t number = 0;
    if (!simple_decode_element(ref, &type, &number)) return fail(err, TH_ERR_BAD_ELEMENT);
    lm_element_state *target = get_element_state_p(type, number);
    if (target == nullptr) return fail(err, TH_ERR_BAD_ELEMENT);
    lm_element_state rec{};
    // The last slot must be an LM_SE element; a reference that decodes to another type makes the
    // line corrupt.
    auto lastse = [](const std::string &word, uint32_t *n) {
        int t = 0;
        return simple_decode_element(word.c_str(), &t, n) && t == LM_SE;
    };
    if (!parse_state_words(words, lastse, &rec)) return fail(err, LM_ERR_HANDLER_DB_CORRUPT);
    *target = rec;
    return 1;
}

// Reads the words in whatever order they come; one that takes an argument consumes it by advancing
// i. An unknown word or a missing or malformed argument fails the line, and *out is written only
// on success. An empty list gives a record with just LM_ES_VALID set.
bool parse_state_words(const std::vector<std::string> &words, const LastseFn &lastse,
                       lm_element_state *out)
{
    lm_element_state rec{};
    rec.flags = LM_ES_VALID;
    bool bad = false;
    for (size_t i = 0; i < words.size(); ++i) {
        int name = decode_state_name(words[i].c_str());
        bool has_arg = i + 1 < words.size();
        uint32_t v = 0;
        switch (name) {
        case kVacant:
            rec.flags |= LM_ES_VACANT;
            continue;
        case kUnlabeled:
            rec.flags |= LM_ES_UNLABELED;
            continue;
        case kQuestionable:
            rec.flags |= LM_ES_BCQ;
            continue;
        case kLastse:
            if (!has_arg || !lastse(words[++i], &v)) return false;
            rec.lastse = v;
            continue;
        case kVolume:
        case kBarcode: {
            // Checking the length before the copy makes an overlong id fail instead of being cut.
            // Both copies are bounded by the size of volume_id, so barcode must not be the smaller
            // field.
            if (!has_arg || words[i + 1].size() > LM_ID_MAX) return false;
            char *into = name == kVolume ? rec.volume_id : rec.barcode;
            std::snprintf(into, sizeof rec.volume_id, "%s", words[++i].c_str());
            continue;
        }
        // oid shares its storage with the two cleaning counts, so if a line has both words the
        // later one overwrites the earlier.
        case kOid:
        case kScratch:
            if (!has_arg || !decimal(words[++i], 0xffffffffu, &v)) return false;
            (name == kOid ? rec.u.oid : rec.scratch_pool) = v;
            continue;
        case kStatus:
            if (!has_arg || !decimal(words[++i], 255, &v)) return false;
            // The old status bits are masked out first, so a repeated status word replaces the
            // value instead of merging with it.
            rec.flags = uint16_t((rec.flags & ~LM_ES_STATUS_MASK) | (v << LM_ES_STATUS_SHIFT));
            continue;
        case kCleaning:
            rec.flags |= LM_ES_CLEANING;
            // A bad count spoils the line, but the rest of it is still read.
            for (int16_t *count : {&rec.u.clean.uses, &rec.u.clean.max_uses}) {
                // A count is consumed only if it parses: "cleaning_tape 3 50" sets uses to 3 and
                // max_uses to 50, while a word that isn't a number stays in place and is read next
                // as a state name.
                if (i + 1 < words.size() && signed16(words[i + 1], count))
                    ++i;
                else
                    bad = true;
            }
            continue;
        case kMediainfo:
            if (!has_arg || !hex(words[++i], &v)) return false;
            rec.mediainfo = v;
            continue;
        default:
            return false;
        }
    }
    if (bad) return false;
    *out = rec;
    return true;
}

void lm_show_state(const char *label, int type, uint32_t number, int code)
{
    const char *tname = lm__eltype_to_text(type);
    if (tname == nullptr) tname = "?";
    // A drive number with its top bit set is shown in hex, since in decimal it would be a
    // meaningless huge number.
    if (type == LM_DTE && int32_t(number) < 0)
        wt(1, "%s: %s 0x%x: ", label, tname, number);
    else
        wt(1, "%s: %s %u: ", label, tname, number);
    const lm_element_state *e = get_element_state_p(type, number);
    if (e == nullptr) {
        wt(1, "null ptr\n");
        return;
    }
    std::string f = (e->flags & LM_ES_VALID) ? "VAL" : "INVAL";
    static const struct {
        uint16_t bit;
        const char *name;
    } kNames[] = {{LM_ES_VACANT, ",VAC"}, {LM_ES_UNLABELED, ",UNL"}, {LM_ES_BCQ, ",BCQ"},
                  {LM_ES_USE, ",USE"},    {LM_ES_NSE, ",NSE"},       {LM_ES_CLEANING, ",CLN"}};
    for (const auto &n : kNames)
        if (e->flags & n.bit) f += n.name;
    if (e->flags & LM_ES_STATUS_MASK) {
        char st[32];
        std::snprintf(st, sizeof st, ",ELST=0x%x",
                      (e->flags & LM_ES_STATUS_MASK) >> LM_ES_STATUS_SHIFT);
        f += st;
    }
    // For a cleaning tape the oid printed here is the bits of its two counts, as they share
    // storage.
    wt(1, "%s, lastse %u, oid 0x%x (%u), vid \"%s\", barcode \"%s\", code 0x%x\n", f.c_str(),
       e->lastse, e->u.oid, e->u.oid, e->volume_id, e->barcode, unsigned(code));
}

} // namespace kd::lm

// Writes a state in the vocabulary parse_state_words reads. An invalid state gives an empty text,
// and one longer than size - 1 characters is cut. LM_ES_USE and LM_ES_NSE have no word, so the
// text doesn't carry them.
void lm__state_to_text(const void *, const lm_element_state *state, char *text, int size)
{
    using namespace kd::lm;
    if (size <= 0) return;
    text[0] = '\0';
    if (!(state->flags & LM_ES_VALID)) return;
    std::string out;
    auto add = [&](const std::string &w) {
        if (!out.empty()) out += ' ';
        out += w;
    };
    char buf[64];
    if (state->flags & LM_ES_VACANT) add(encode_state_name(kVacant));
    if (state->flags & LM_ES_UNLABELED) add(encode_state_name(kUnlabeled));
    if (state->volume_id[0] != '\0') {
        add(encode_state_name(kVolume));
        // strnlen stops at LM_ID_MAX characters even if the field has no terminator.
        add(std::string(state->volume_id, strnlen(state->volume_id, LM_ID_MAX)));
    }
    if (state->barcode[0] != '\0') {
        add(encode_state_name(kBarcode));
        std::string b(state->barcode, strnlen(state->barcode, LM_ID_MAX));
        add(b.find(' ') != std::string::npos ? "\"" + b + "\"" : b);
    }
    // The flag tells which member of the union is meaningful, so it is tested before oid is looked
    // at.
    if (state->flags & LM_ES_CLEANING) {
        std::snprintf(buf, sizeof buf, "%s %d %d", encode_state_name(kCleaning),
                      state->u.clean.uses, state->u.clean.max_uses);
        add(buf);
    } else if (state->u.oid != 0) {
        add(encode_state_name(kOid));
        add(std::to_string(state->u.oid));
    }
    if (state->flags & LM_ES_BCQ) add(encode_state_name(kQuestionable));
    if (state->flags & LM_ES_STATUS_MASK) {
        add(encode_state_name(kStatus));
        add(std::to_string((state->flags & LM_ES_STATUS_MASK) >> LM_ES_STATUS_SHIFT));
    }
    // Zero means there is no last slot to write; leaving the word out gives zero again on reading,
    // because the parser starts from a blank record.
    if (state->lastse != 0) {
        add(encode_state_name(kLastse));
        encode_se_ref(state->lastse, buf, sizeof buf);
        add(buf);
    }
    if (state->scratch_pool != 0) {
        add(encode_state_name(kScratch));
        add(std::to_string(state->scratch_pool));
    }
    if (state->mediainfo != 0) {
        add(encode_state_name(kMediainfo));
        // Written without 0x, which hex() accepts as well.
        std::snprintf(buf, sizeof buf, "%x", state->mediainfo);
        add(buf);
    }
    std::snprintf(text, size_t(size), "%s", out.c_str());
}
