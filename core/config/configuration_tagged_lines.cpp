/* Tagged lines of cached files: a tag (one or more words, often ending in a
 * colon) and a value; the tags of policy parameters; token substitution in
 * templates; the "start backups at:" times. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"

namespace
{

// Allocator labels: a block allocated here under one of these is also freed under it.
const char kValueTag[] = "CVcvcf/tagged line data";
const char kTimesTag[] = "CVcvcf/times list";
const char kBackupTimesTag[] = "start backups at:";

// Lines longer than this are refused while reading tags.
constexpr int kReadLineMax = 510;
// A substituted line of a template holds at most this many characters.
constexpr int kSubstituteLineMax = 511;
// Tag and value of a written line hold fewer characters than this.
constexpr int kWriteLineMax = 510;
// The column where a written value starts (counted from 0).
constexpr int kValueColumn = 20;
// Entries added when a times list is full: the first allocation holds 4, and a fifth distinct time
// raises the capacity to 8.
constexpr int kTimesGrowth = 4;

bool ends_in_colon(const char *tag)
{
    size_t n = std::strlen(tag);
    return n > 0 && tag[n - 1] == ':';
}

// The tag being looked for, not the line, picks the flags. A tag with a colon is read so that
// several words come back as one token, as "start backups at:" must for the strcmp with it.
unsigned short tag_flags(const char *tag)
{
    return ends_in_colon(tag) ? TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES : TX_TOK_QUOTES;
}

// The first token of line; *rest points after it. 0 when the line has none.
bool first_token(const char *line, unsigned short flags, char *token, const char **rest)
{
    tx_token_state st{};
    st.cursor = line;
    st.flags = flags;
    int terr = 0;
    // The tokenizer's own error is dropped here, so a line it cannot split counts as a line
    // without a token and the callers skip it.
    if (!tx__next_token_int(&st, token, &terr)) return false;
    *rest = st.cursor;
    return true;
}

std::string trimmed(const char *text)
{
    const char *b = text;
    while (*b == ' ' || *b == '\t')
        ++b;
    const char *e = b + std::strlen(b);
    // The test against b stops a text of nothing but blanks at its start, which gives an empty
    // string.
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        --e;
    return std::string(b, static_cast<size_t>(e - b));
}

// Calls take(value) for every line of file whose first token is tag; stops
// with 0 when take fails or a line is too long.
template <typename Take>
int each_tagged_value(cvcf_cached_file *file, const char *tag, Take take, int *err)
{
    cvcf__rewind(file);
    unsigned short flags = tag_flags(tag);
    char line[kReadLineMax + 1], token[kReadLineMax + 1];
    while (cvcf__next_line(file, line, sizeof line, err)) {
        const char *rest = nullptr;
        if (!first_token(line, flags, token, &rest) || std::strcmp(token, tag) != 0) continue;
        if (!take(trimmed(rest), err)) return 0;
    }
    // cvcf__next_line returns 0 both at the end and on a failure. Only the end-of-file code means
    // that every line was seen, and it is cleared so that callers find 0 on success.
    if (*err != CVCF_ERR_EOF) return 0;
    *err = 0;
    return 1;
}

// The parameter's tag with a colon, kept in the thread's state.
const char *param_line_tag(int param, int *err)
{
    kd::cvcf::State *s = kd::cvcf::state();
    const cvcf_param_row *row = s != nullptr ? kd::cvcf::find_param_row(*s, param) : nullptr;
    if (row == nullptr) {
        kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
        return nullptr;
    }
    // The returned pointer leads into the state's string, so the next call on this thread
    // overwrites it.
    s->line_tag = std::string(row->tag) + ":";
    return s->line_tag.c_str();
}

} // namespace

// Gives printable text even for an identifier without a row: 999, if no row has it, yields
// "cp=999?". That text sits in the thread's state until the next unknown identifier replaces it,
// so it is not the caller's to free. Null comes back only when the thread has no state.
const char *cvcf__param_to_tag(int param)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return nullptr;
    const cvcf_param_row *row = kd::cvcf::find_param_row(*s, param);
    if (row != nullptr) return row->tag;
    std::snprintf(s->unknown_tag, sizeof s->unknown_tag, "cp=%d?", param);
    return s->unknown_tag;
}

// A tag that appears nowhere is a success with a null list. After a failure *list may still hold
// the values gathered before it.
int cvcf__read_tagged_lines(cvcf_cached_file *file, const char *tag, tx_text_list **list,
                            int duplicates, int *err)
{
    *err = 0;
    *list = nullptr;
    return each_tagged_value(
        file, tag,
        [&](const std::string &value, int *e) {
            if (tx__add_to_text_list(list, value.c_str(), duplicates, e)) return true;
            // A value the list refuses as a duplicate is dropped and the reading goes on; its code
            // is cleared so that it does not surface as the result.
            if (*e != TX_ERR_DUPLICATE) return false;
            *e = 0;
            return true;
        },
        err);
}

// A tag that appears nowhere is a success with *value null. A second line with the tag is an error
// even if both values are equal. *value is set only after the whole file was read, so a failure
// never hands out the copy that is freed here.
int cvcf__read_tagged_line(cvcf_cached_file *file, const char *tag, char **value, int *err)
{
    *err = 0;
    *value = nullptr;
    char *found = nullptr;
    int ok = each_tagged_value(
        file, tag,
        [&](const std::string &v, int *e) {
            // fail stores the code and returns 0, so this comparison is false and ends the
            // reading.
            if (found != nullptr) return kd::cvcf::fail(e, CVCF_ERR_DUPLICATE_TAGS) != 0;
            found = tx__malloc_and_copy(kValueTag, v.c_str());
            return found != nullptr || kd::cvcf::fail(e, CVCF_ERR_NO_MEMORY) != 0;
        },
        err);
    if (!ok) {
        if (found != nullptr) mm__free(kValueTag, found);
        return 0;
    }
    *value = found;
    return 1;
}

int cvcf__read_cp_lines(cvcf_cached_file *file, int param, tx_text_list **list, int duplicates,
                        int *err)
{
    *err = 0;
    *list = nullptr;
    const char *tag = param_line_tag(param, err);
    if (tag == nullptr) return 0;
    std::string copy(tag); // the thread's buffer may be reused below
    return cvcf__read_tagged_lines(file, copy.c_str(), list, duplicates, err);
}

int cvcf__read_cp_line(cvcf_cached_file *file, int param, char **value, int *err)
{
    *err = 0;
    *value = nullptr;
    const char *tag = param_line_tag(param, err);
    if (tag == nullptr) return 0;
    std::string copy(tag);
    return cvcf__read_tagged_line(file, copy.c_str(), value, err);
}

// Deletes every line with the tag, then adds one line per value at the end of the file, not where
// the old lines stood. A null or empty list just deletes.
int cvcf__replace_tagged_lines(cvcf_cached_file *file, const char *tag, const tx_text_list *values,
                               int *err)
{
    *err = 0;
    size_t tag_len = std::strlen(tag);
    int count = values != nullptr ? values->count : 0;
    // All values are measured before the first deletion, so one that is too long leaves the file
    // untouched. Tag and value may have 509 characters together.
    for (int i = 0; i < count; ++i)
        if (tag_len + std::strlen(values->entries[i]) >= kWriteLineMax)
            return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    cvcf__rewind(file);
    unsigned short flags = tag_flags(tag);
    char line[kReadLineMax + 1], token[kReadLineMax + 1];
    for (;;) {
        // The position is taken before the line is read, because a match must be deleted from its
        // start and reading has already moved past it.
        int start = cvcf__tell(file);
        if (!cvcf__next_line(file, line, sizeof line, err)) break;
        const char *rest = nullptr;
        if (!first_token(line, flags, token, &rest) || std::strcmp(token, tag) != 0) continue;
        if (!cvcf__seek(file, start, err) || !cvcf__delete_line(file, err)) return 0;
    }
    if (*err != CVCF_ERR_EOF) return 0;
    *err = 0;
    if (!cvcf__seek(file, CVCF_SEEK_END, err)) return 0;
    for (int i = 0; i < count; ++i) {
        char out[kWriteLineMax + kValueColumn + 2];
        // The tag is padded to 19 characters and one blank follows, so after "ab:" come 17 blanks
        // and the value starts at column 20. A tag of 20 or more characters pushes its value to
        // the right instead.
        std::snprintf(out, sizeof out, "%-*s %s", kValueColumn - 1, tag, values->entries[i]);
        if (tag_len >= kValueColumn)
            std::snprintf(out, sizeof out, "%s %s", tag, values->entries[i]);
        if (!cvcf__insert_line(file, out, err)) return 0;
    }
    return 1;
}

// The list alternates token and replacement, so an odd count is refused before anything is read.
// At most one token is replaced in each line: the first one, from the left, that equals a listed
// token.
int cvcf__substitute_tokens(cvcf_cached_file *file, const tx_text_list *pairs, int *err)
{
    *err = 0;
    if (pairs == nullptr || pairs->count == 0) return 1;
    if (pairs->count % 2 != 0) return kd::cvcf::fail(err, CVCF_ERR_BAD_SUBSTITUTION);
    cvcf__rewind(file);
    char line[kSubstituteLineMax + 1], token[kSubstituteLineMax + 1];
    for (;;) {
        int start = cvcf__tell(file);
        if (!cvcf__next_line(file, line, sizeof line, err)) break;
        tx_token_state st{};
        st.cursor = line;
        st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
        std::string changed;
        bool replaced = false;
        int terr = 0;
        for (;;) {
            // Remembers where the coming token starts in the line, past the blanks, since the
            // tokenizer hands back only the text and the position after it.
            const char *before = st.cursor;
            while (*before == ' ' || *before == '\t')
                ++before;
            if (!tx__next_token_int(&st, token, &terr)) break;
            int hit = -1;
            for (int i = 0; i + 1 < pairs->count && hit < 0; i += 2)
                if (std::strcmp(token, pairs->entries[i]) == 0) hit = i;
            if (hit < 0) continue;
            // The token's text and the one character that ended it give way
            // to the value.
            size_t n = std::strlen(token);
            // When the line holds the token letter for letter, its end is counted from its start;
            // quotes or folded blanks make the two differ, and then the cursor marks the end. If
            // NAME is matched at offset 4 of "say NAME now", after moves from 8 to 9, and the
            // value "kd1" gives "say kd1now".
            const char *after = std::strncmp(before, token, n) == 0 ? before + n : st.cursor;
            if (*after != '\0') ++after;
            changed = std::string(line, static_cast<size_t>(before - line)) +
                      pairs->entries[hit + 1] + after;
            replaced = true;
            break;
        }
        if (!replaced) continue;
        if (!cvcf__seek(file, start, err) || !cvcf__delete_line(file, err) ||
            !cvcf__insert_line(file, changed.c_str(), err))
            return 0;
    }
    if (*err != CVCF_ERR_EOF) return 0;
    *err = 0;
    return 1;
}

// Builds a list of distinct times in ascending order from the lines the reader supplies. Lines
// with another tag, without a time or with one that cannot be decoded are passed over, and *times
// stays null if no line gives a time. The list is released with cvcf__free_backup_times.
int cvcf__backup_times(cvcf_line_reader reader, void *arg, cvcf_times_list **times, int *err)
{
    *err = 0;
    *times = nullptr;
    char line[kSubstituteLineMax + 1], token[kSubstituteLineMax + 1];
    int rerr = 0;
    while (reader(arg, line, kSubstituteLineMax, &rerr)) {
        tx_token_state st{};
        st.cursor = line;
        st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
        int terr = 0;
        if (!tx__next_token_int(&st, token, &terr) || std::strcmp(token, kBackupTimesTag) != 0)
            continue;
        int seconds = 0;
        if (!tx__next_token_int(&st, token, &terr) ||
            !cvu__decode_time(token, CVU_TIME_LOOSE, &seconds))
            continue;
        cvcf_times_list *t = *times;
        // Finds the place by index rather than by pointer, so that it still holds after the list
        // has moved to a larger block.
        int at = 0;
        while (t != nullptr && at < t->count && t->entries[at].seconds < seconds)
            ++at;
        if (t != nullptr && at < t->count && t->entries[at].seconds == seconds) continue;
        if (t == nullptr || t->count == t->capacity) {
            int cap = t == nullptr ? kTimesGrowth : t->capacity + kTimesGrowth;
            size_t bytes = sizeof(cvcf_times_list) + sizeof(cvcf_time_entry) * cap;
            void *p =
                t == nullptr ? mm__calloc(kTimesTag, 1, bytes) : mm__realloc(kTimesTag, t, bytes);
            if (p == nullptr) break;
            t = static_cast<cvcf_times_list *>(p);
            t->capacity = static_cast<uint16_t>(cap);
            *times = t;
        }
        // Opens a gap at the found place; the growth above guarantees a free entry behind the
        // last. With 3600 and 7200 in the list, 5400 gets index 1 and one entry moves up.
        std::memmove(&t->entries[at + 1], &t->entries[at],
                     sizeof(cvcf_time_entry) * static_cast<size_t>(t->count - at));
        t->entries[at].flags = CVCF_TIME_ENTRY_FLAG;
        t->entries[at].seconds = seconds;
        ++t->count;
    }
    return 1;
}

// The pointer is cleared, so a second call does nothing; times itself must not be null.
void cvcf__free_backup_times(cvcf_times_list **times)
{
    if (*times != nullptr) mm__free(kTimesTag, *times);
    *times = nullptr;
}
