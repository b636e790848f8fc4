// What the type modules with lists in their records share beyond the
// type-module frame: the version checks and head of their packed forms, the
// lists of those forms with one-byte counts, the lines of their lists in the
// object files, the split of an object file line into its tag and value,
// the words of their enumerations, and the key and value pairs of their
// selections.
#ifndef KD_CORE_PACKED_FIELDS_INTERNAL_H
#define KD_CORE_PACKED_FIELDS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv"
#endif

#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kd::qob
{

using kd::cvd::get32;
using kd::cvd::put32;

// The most entries a one-byte count can carry: a longer list cannot be
// packed rather than wrap its count.
constexpr int kMaxCounted = 255;
// Selection keys longer than this are passed over.
constexpr size_t kLongestSelectionKey = 31;

// Whether a type of version can make a packed form of format_version: its
// own, or any.
inline bool packable_version(int version, int format_version)
{
    return format_version == version || format_version == QOB_VERSION_ANY || format_version == -1;
}

// The packed-size callback of a type of version whose form of the object
// takes length bytes.
inline int packed_size(int version, int format_version, int length, int *size, int *err)
{
    *err = 0;
    *size = 0;
    if (!packable_version(version, format_version)) return *err = QOB_ERR_BAD_VERSION, 0;
    *size = length;
    return 1;
}

// The head of a packed form of length bytes at to, whose lists have counts
// entries: QOB_ERR_BUFFER_TOO_SMALL when it does not fit in space or a list
// is longer than its one-byte count carries (refused rather than wrapped);
// else the fixed bytes zeroed but for the version first.
inline int start_pack(unsigned char *to, int space, int length, int fixed, int version,
                      std::initializer_list<int> counts, int *err)
{
    for (int count : counts)
        if (count > kMaxCounted) return *err = QOB_ERR_BUFFER_TOO_SMALL, 0;
    if (space < length) return *err = QOB_ERR_BUFFER_TOO_SMALL, 0;
    std::memset(to, 0, static_cast<size_t>(fixed));
    to[0] = static_cast<unsigned char>(version);
    return 1;
}

// The checks of a packed form's head: its first byte the type's version
// (QOB_ERR_BAD_VERSION), set in *format_version, then at least the fixed
// bytes (QOB_ERR_TOO_FEW_BYTES).
inline int check_packed_head(const unsigned char *from, int length, int version, int fixed,
                             int *format_version, int *err)
{
    if (length < 1 || from[0] != version) return *err = QOB_ERR_BAD_VERSION, 0;
    *format_version = version;
    if (length < fixed) return *err = QOB_ERR_TOO_FEW_BYTES, 0;
    return 1;
}

inline int entries(const tx_text_list *l)
{
    return l != nullptr ? l->count : 0;
}

inline int entries(const uu_list *l)
{
    return l != nullptr ? l->count : 0;
}

inline bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

inline void put_uuid(unsigned char *at, const uu_uuid &u)
{
    uu_uuid net;
    uu__to_network(&u, &net);
    std::memcpy(at, &net, sizeof net);
}

inline uu_uuid get_uuid(const unsigned char *at)
{
    uu_uuid u;
    std::memcpy(&u, at, sizeof u);
    uu__from_network(&u, &u);
    return u;
}

// Frees the chain of records from head linked by next, each allocated
// under tag, and leaves head and tail empty.
template <typename Link> void free_chain(Link *&head, Link *&tail, const char *tag)
{
    for (Link *l = head, *next = nullptr; l != nullptr; l = next) {
        next = l->next;
        mm__free(tag, l);
    }
    head = tail = nullptr;
}

// Appends a copy of link, allocated under tag, to the chain of head and
// tail; no_memory_code when it cannot be had.
template <typename Link>
int append_to_chain(Link *&head, Link *&tail, const Link &link, const char *tag, int no_memory_code,
                    int *err)
{
    auto *l = static_cast<Link *>(mm__malloc(tag, sizeof(Link)));
    if (l == nullptr) return *err = no_memory_code, 0;
    *l = link;
    l->next = nullptr;
    (tail != nullptr ? tail->next : head) = l;
    tail = l;
    return 1;
}

// Writes every text of l with its NUL at to; returns the bytes written.
inline int put_texts(unsigned char *to, const tx_text_list *l)
{
    int at = 0;
    for (int i = 0; i < entries(l); i++) {
        size_t n = std::strlen(l->entries[i]) + 1;
        std::memcpy(to + at, l->entries[i], n);
        at += static_cast<int>(n);
    }
    return at;
}

// Reads count NUL-ended texts from data[*at, length) onto *list (flags of
// tx__add_to_text_list); *at moves past them. QOB_ERR_TOO_FEW_BYTES when
// one runs to the end of the data, the list's own errors.
inline int get_texts(const unsigned char *data, int length, int *at, int count, tx_text_list **list,
                     int flags, int *err)
{
    for (int i = 0; i < count; i++) {
        const void *nul = *at < length
                              ? std::memchr(data + *at, '\0', static_cast<size_t>(length - *at))
                              : nullptr;
        if (nul == nullptr) return *err = QOB_ERR_TOO_FEW_BYTES, 0;
        const char *text = reinterpret_cast<const char *>(data + *at);
        if (!tx__add_to_text_list(list, text, flags, err)) return 0;
        *at = static_cast<int>(static_cast<const unsigned char *>(nul) - data) + 1;
    }
    return 1;
}

// Reads count uuids (16 bytes each, network form) onto *list (flags of
// uu__add_to_uuid_list). QOB_ERR_TOO_FEW_BYTES when they run past length.
inline int get_uuids(const unsigned char *data, int length, int *at, int count, uu_list **list,
                     int flags, int *err)
{
    constexpr int kUuid = static_cast<int>(sizeof(uu_uuid));
    if (count > (length - *at) / kUuid) return *err = QOB_ERR_TOO_FEW_BYTES, 0;
    for (int i = 0; i < count; i++, *at += kUuid) {
        uu_uuid u = get_uuid(data + *at);
        if (!uu__add_to_uuid_list(list, &u, flags, err)) return 0;
    }
    return 1;
}

// A line of label and text for each text of l; with tokenize, a text that
// would not read back as one word is quoted.
inline void write_text_lines(FILE *f, const char *label, const tx_text_list *l,
                             bool tokenize = true)
{
    for (int i = 0; i < entries(l); i++)
        std::fprintf(f, "%s%s\n", label, tokenize ? tx__tokenize(l->entries[i]) : l->entries[i]);
}

// A line of label and uuid for each uuid of l.
inline void write_uuid_lines(FILE *f, const char *label, const uu_list *l)
{
    char uuid[UU_STRING_SIZE];
    for (int i = 0; i < entries(l); i++) {
        uu__to_string(&l->uuids[i], uuid);
        std::fprintf(f, "%s%s\n", label, uuid);
    }
}

// The word of value in words into buf (size bytes), or "UNKNOWN(value)".
template <size_t N>
char *encode_word(const char *const (&words)[N], int value, char *buf, size_t size)
{
    if (value >= 0 && static_cast<size_t>(value) < N)
        std::snprintf(buf, size, "%s", words[value]);
    else
        std::snprintf(buf, size, "UNKNOWN(%d)", value);
    return buf;
}

// The index of text among words into *value, text being any abbreviation of
// at least shortest letters; 0 when none matches.
template <size_t N>
int decode_word(const char *const (&words)[N], int shortest, const char *text, int *value)
{
    for (size_t i = 0; i < N; i++)
        if (tx__streq(text, words[i], shortest)) {
            *value = static_cast<int>(i);
            return 1;
        }
    return 0;
}

// An object file line split into its tag (up to and including the first
// ':') and its first value word; rest is where the value begins, for a
// caller that reads it otherwise (durations, rules), and after goes on past
// the first word, for one that reads more words.
struct ObjectLine {
    std::string tag;
    std::vector<char> word;
    bool have = false;
    const char *rest = nullptr;
    tx_token_state after{};

    const char *value() const { return word.data(); }
};

// Splits line; quotes honoured in the value when quotes is set. False when
// the line holds no tag.
inline bool split_line(const char *line, ObjectLine &l, bool quotes = true)
{
    std::vector<char> tag(std::strlen(line) + 1);
    l.word.assign(std::strlen(line) + 1, '\0');
    tx_token_state state{};
    state.cursor = line;
    state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | (quotes ? TX_TOK_QUOTES : 0);
    if (!tx__next_token(&state, tag.data())) return false;
    l.tag = tag.data();
    l.rest = state.cursor;
    l.have = tx__next_token(&state, l.word.data()) != 0;
    if (!l.have) l.word[0] = '\0';
    l.after = state;
    return true;
}

// "0x" or "0X" and hexadecimal digits into *value; false for anything else.
inline bool parse_hex(const char *text, uint32_t *value)
{
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X') ||
        !std::isxdigit(static_cast<unsigned char>(text[2])))
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text + 2, &end, 16);
    if (*end != '\0') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// A duration read from the value of a line into count and unit; the
// parser's error when it does not parse (count and unit unchanged).
inline int parse_duration(const char *rest, uint32_t *count, uint32_t *unit, int *err)
{
    tx_token_state state{};
    state.cursor = rest;
    state.flags = TX_TOK_QUOTES;
    int c = 0, u = 0;
    if (!cvu__parse_timeunits(&state, &c, &u, err)) {
        if (*err == 0) *err = CVU_ERR_TIME_UNITS;
        return 0;
    }
    *count = static_cast<uint32_t>(c);
    *unit = static_cast<uint32_t>(u);
    return 1;
}

// Calls pair(key, value) for each pair of words, keys longer than
// kLongestSelectionKey passed over; stops at the first code pair returns
// (0 goes on). A key left without a value gives lone_code (0: the
// expression just ends there).
template <typename Pair> int for_each_pair(const tx_text_list *words, int lone_code, Pair pair)
{
    const char *key = nullptr;
    for (int i = 0; i < entries(words); i++) {
        const char *word = words->entries[i];
        if (key == nullptr) {
            if (std::strlen(word) <= kLongestSelectionKey) key = word;
            continue;
        }
        if (int code = pair(key, word); code != 0) return code;
        key = nullptr;
    }
    return key != nullptr ? lone_code : 0;
}

// The compile-selection callback of a type selected by one other object,
// given as name_key and its name or uuid_key and its uuid text (bad_code
// for any other key); the selection state is that object's uuid, nil for
// none.
inline int compile_uuid_selection(const char *selection, void *state, int type,
                                  const char *name_key, const char *uuid_key, int bad_code,
                                  int *err)
{
    return compile_selection_words<uu_uuid>(
        selection, state,
        [&](const tx_text_list *words, uu_uuid &u) {
            return for_each_pair(words, 0, [&](const char *key, const char *value) {
                if (strcasecmp(key, name_key) == 0) return uuid_by_name(type, value, &u);
                int e = 0;
                if (strcasecmp(key, uuid_key) == 0) return uu__from_string(&u, value, &e) ? 0 : e;
                return bad_code;
            });
        },
        err);
}

} // namespace kd::qob

#endif
