/* The expanded dataset text: per-host trees with their results written as
 * tagged lines, and read back. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "platform/errors/portable_errors.h"
#include "platform/memory/memory.h"

using kd::qds::fail;

namespace
{

// A value starts at column 16 when its tag is shorter than that. The padding is layout only, as
// the reader cuts a line at its colon and not at a column.
constexpr int kTagWidth = 16;
// Passed both to tx__malloc_and_copy and to mm__free, so that one constant keeps the two calls in
// step.
constexpr char kVolumeSetTag[] = "CVqds/volume set";

struct StatementLine {
    int kind;
    const char *tag;     // with its colon
    const char *opt_tag; // the optional form, or null
    // False for a statement that consists of its tag alone. takes_value has to answer false for
    // the same kinds, or the reader would look for a word that was not written.
    bool value;
};
// The writer's half of the statement tags; kTags holds the reader's half, and a tag reworded here
// needs the same wording there, less a leading blank, which line_tag skips. A kind without a row
// is left out of the text and raises no error.
const StatementLine kStatements[] = {
    {QDS_EXCLUDE_PATH, "exclude path:", nullptr, true},
    {QDS_CROSS_LOCAL, " cross local mountpoints:", nullptr, false},
    {QDS_CROSS_REMOTE, " cross remote mountpoints:", nullptr, false},
    {QDS_CROSS_ALL, " cross all mountpoints:", nullptr, false},
    {QDS_INCLUDE_NAME, "include name:", nullptr, true},
    {QDS_EXCLUDE_NAME, "exclude name:", nullptr, true},
    {QDS_EXCLUDE_DB_FILES, "exclude tervane database files:", nullptr, false},
    {QDS_EXCLUDE_FILE, "exclude file:", nullptr, true},
    {QDS_EXCLUDE_DIR, "exclude dir:", nullptr, true},
    {QDS_BEFORE_BACKUP, "before:", "before opt:", true},
    {QDS_AFTER_BACKUP, "after:", "after opt:", true},
    {QDS_SETENV, "setenv:", nullptr, true},
    {QDS_UNSETENV, "unsetenv:", nullptr, true},
    {QDS_USE_COMMAND, "use command:", nullptr, true},
    {QDS_USEONLY_ARGUMENTS, "useonly argument:", nullptr, true},
    {QDS_USE_ARGUMENTS, "use argument:", nullptr, true},
    {QDS_DROP_ARGUMENTS, "drop argument:", nullptr, true},
    {QDS_DROP_ALL_ARGUMENTS, "drop all arguments:", nullptr, false},
    {QDS_LOGIN_AS, "login as:", nullptr, true},
};

// For example, "host:" has 5 characters and gets 11 blanks, while "useonly argument:" has 17 and
// gets a single blank, and that only if a value follows.
std::string tagged(const char *tag, const std::string &value)
{
    std::string line = tag;
    if (line.size() < kTagWidth) line.resize(kTagWidth, ' ');
    else if (!value.empty()) line += ' ';
    return line + value;
}

// Each member returns false as soon as a line fails, with the reason in *err, and its caller
// passes that up at once. Lines written before the failure stay in the cached file, which
// qds__write_exp then discards without copying it to its output.
struct Writer {
    cvcf_cached_file *file;
    int *err;

    // No line is written that the reader would refuse.
    bool line(const std::string &text)
    {
        // The length is taken without a line end, the same measure qds__read_exp uses from the
        // start of a line up to its newline.
        if (text.size() > QDS_EXP_LINE_MAX) return fail(err, QDS_ERR_LINE_TOO_LONG) != 0;
        return cvcf__insert_line(file, text.c_str(), err) != 0;
    }
    bool tag(const char *t, const std::string &v) { return line(tagged(t, v)); }

    // A list goes on in further lines of its tag rather than losing entries;
    // the reader adds every line's words to the list.
    bool list(const char *t, const tx_text_list *l)
    {
        // An empty list gives no line at all rather than a bare tag.
        if (l == nullptr || l->count == 0) return true;
        const std::string head = tagged(t, "");
        std::string text = head;
        for (int i = 0; i < l->count; ++i) {
            std::string entry = std::string(l->entries[i]) + " ";
            // Entries are gathered until the next one would pass the limit: behind a 16 character
            // head, two names of 6 characters with their blanks bring the text to 30. The second
            // condition keeps a line holding nothing but the tag from being written when the first
            // entry is itself too long.
            if (text.size() + entry.size() > QDS_EXP_VOLUME_LINE_MAX && text.size() > head.size()) {
                if (!line(text)) return false;
                text = head;
            }
            // An entry too long for a line of its own ends the writing with an error, since
            // cutting it would store a different name.
            if (head.size() + entry.size() > QDS_EXP_VOLUME_LINE_MAX)
                return fail(err, QDS_ERR_LINE_TOO_LONG) != 0;
            text += entry;
        }
        // This last line holds at least one entry, because text is reset to the bare head only
        // just before another entry is appended.
        return line(text);
    }

    // Values at their unset mark (zero, QDS_SIZE_NOT_SET, null or an empty list) are skipped, so
    // an item without results adds no lines. The lines have to stand between the item's head and
    // the next head, because the reader attaches them to the host or section it read last.
    bool results(const qds_item *i)
    {
        if (i->level != 0 && !tag("level:", std::to_string(i->level))) return false;
        if (i->code != 0) {
            int code = static_cast<int>(i->code);
            // Codes below 200 go through sy__sys_to_zid first; the rest are written as they are,
            // so 255 comes out as "0xFF". The variable already holds the plain number before the
            // call.
            if (i->code < 200) sy__sys_to_zid(static_cast<int>(i->code), &code);
            char buf[16];
            // Printed unsigned, so a code with its top bit set becomes eight hexadecimal digits
            // and not a negative number. That needs at most 11 bytes with prefix and terminator,
            // and the reader's upper bound of UINT32_MAX accepts it again.
            std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
            if (!tag("code:", buf)) return false;
        }
        if (i->exit_code != 0 && !tag("exit code:", std::to_string(i->exit_code))) return false;
        if (i->size != QDS_SIZE_NOT_SET && !tag("size:", std::to_string(i->size))) return false;
        if (i->volume_set != nullptr && !tag("volume set:", i->volume_set)) return false;
        if (!list("volume:", i->volumes) || !list("volume tag:", i->volume_tags)) return false;
        if (i->file_number != 0 && !tag("file:", std::to_string(i->file_number))) return false;
        if (i->attempts != 0 && !tag("attempts:", std::to_string(i->attempts))) return false;
        if (i->data_failures != 0 && !tag("data failures:", std::to_string(i->data_failures)))
            return false;
        return true;
    }

    bool statement(const qds_item *s)
    {
        for (const StatementLine &row : kStatements)
            if (row.kind == s->kind) {
                // An optional statement whose row has no second form goes out under its plain tag.
                const char *t = s->optional && row.opt_tag != nullptr ? row.opt_tag : row.tag;
                // The text is quoted because the reader takes only the first word behind the tag;
                // a name with a blank in it would otherwise be cut there.
                return row.value ? tag(t, kd::qds::quote(s->text)) : line(t);
            }
        return true;
    }

    // Each section is written complete in itself: a blank line, its head, its results, its own
    // statements, then those of the host. A host with two paths and one "exclude name" directly
    // beneath it thus writes that statement twice, and reading the text back puts it under both
    // paths and not under the host.
    bool host(const qds_item *h)
    {
        if (!tag("host:", kd::qds::quote(h->text)) || !results(h)) return false;
        for (const qds_item *sec = h->first_child; sec != nullptr; sec = sec->next) {
            std::string head;
            switch (sec->kind) {
            case QDS_INCLUDE_PATH:
                head = tagged("path:", kd::qds::quote(sec->text));
                break;
            case QDS_INCLUDE_DATABASE:
                head = tagged("database:", kd::qds::quote(sec->text));
                break;
            case QDS_INCLUDE_ALL_FS:
                // The three filesystem kinds share one tag and differ in a fixed word, which
                // Reader::apply maps back to the kind.
                head = tagged("filesystems:", "all");
                break;
            case QDS_INCLUDE_LOCAL_FS:
                head = tagged("filesystems:", "local");
                break;
            case QDS_INCLUDE_REMOTE_FS:
                head = tagged("filesystems:", "remote");
                break;
            default:
                continue; // a statement under the host: written in each section
            }
            if (!line("") || !line(head) || !results(sec)) return false;
            for (const qds_item *s = sec->first_child; s != nullptr; s = s->next)
                if (!statement(s)) return false;
            // Statements standing directly under the host apply to every section.
            for (const qds_item *s = h->first_child; s != nullptr; s = s->next)
                if (kd::qds::is_statement(s->kind) && !statement(s)) return false;
        }
        return true;
    }

};

// Reader of the expanded text.
enum Action {
    kHost,
    kSection,
    kVolumeSet,
    kVolumes,
    kVolumeTags,
    // Known tags whose lines are accepted and skipped, wherever they stand.
    kIgnore,
    // Known tags that end the reading with QDS_ERR_NO_DSX_CASE.
    kNoHandler,
    kNumber,
    kSize,
    kStatement,
};
// Only kNumber rows use this. kDataFailures has no case of its own in Reader::apply but is what
// the default branch stands for, so a value added here needs its own case or its number lands in
// data_failures.
enum Field { kNoField, kLevel, kCode, kExitCode, kFile, kAttempts, kDataFailures };

struct Tag {
    const char *tag;
    Action action;
    int kind;   // the section or statement kind
    Field field;
    bool optional;
};
// Rows are compared with the whole tag including its colon, so their order does not matter:
// "before:" cannot catch a "before opt:" line. The "filesystems:" row has kind 0 because the word
// behind it decides the kind.
const Tag kTags[] = {
    {"host:", kHost, QDS_INCLUDE_HOST, kNoField, false},
    {"path:", kSection, QDS_INCLUDE_PATH, kNoField, false},
    {"database:", kSection, QDS_INCLUDE_DATABASE, kNoField, false},
    {"filesystems:", kSection, 0, kNoField, false},
    {"volume set:", kVolumeSet, 0, kNoField, false},
    {"volume:", kVolumes, 0, kNoField, false},
    {"volume tag:", kVolumeTags, 0, kNoField, false},
    {"transcript:", kIgnore, 0, kNoField, false},
    {"media servers:", kIgnore, 0, kNoField, false},
    {"devices:", kIgnore, 0, kNoField, false},
    {"transcripts:", kNoHandler, 0, kNoField, false},
    {"state:", kNoHandler, 0, kNoField, false},
    {"level:", kNumber, 0, kLevel, false},
    {"code:", kNumber, 0, kCode, false},
    {"exit code:", kNumber, 0, kExitCode, false},
    {"file:", kNumber, 0, kFile, false},
    {"attempts:", kNumber, 0, kAttempts, false},
    {"data failures:", kNumber, 0, kDataFailures, false},
    {"size:", kSize, 0, kNoField, false},
    {"before:", kStatement, QDS_BEFORE_BACKUP, kNoField, false},
    {"before opt:", kStatement, QDS_BEFORE_BACKUP, kNoField, true},
    {"after:", kStatement, QDS_AFTER_BACKUP, kNoField, false},
    {"after opt:", kStatement, QDS_AFTER_BACKUP, kNoField, true},
    {"exclude path:", kStatement, QDS_EXCLUDE_PATH, kNoField, false},
    {"exclude name:", kStatement, QDS_EXCLUDE_NAME, kNoField, false},
    {"exclude file:", kStatement, QDS_EXCLUDE_FILE, kNoField, false},
    {"exclude dir:", kStatement, QDS_EXCLUDE_DIR, kNoField, false},
    {"include name:", kStatement, QDS_INCLUDE_NAME, kNoField, false},
    {"setenv:", kStatement, QDS_SETENV, kNoField, false},
    {"unsetenv:", kStatement, QDS_UNSETENV, kNoField, false},
    {"use command:", kStatement, QDS_USE_COMMAND, kNoField, false},
    {"useonly argument:", kStatement, QDS_USEONLY_ARGUMENTS, kNoField, false},
    {"use argument:", kStatement, QDS_USE_ARGUMENTS, kNoField, false},
    {"drop argument:", kStatement, QDS_DROP_ARGUMENTS, kNoField, false},
    {"login as:", kStatement, QDS_LOGIN_AS, kNoField, false},
    {"exclude tervane database files:", kStatement, QDS_EXCLUDE_DB_FILES, kNoField, false},
    {"cross local mountpoints:", kStatement, QDS_CROSS_LOCAL, kNoField, false},
    {"cross remote mountpoints:", kStatement, QDS_CROSS_REMOTE, kNoField, false},
    {"cross all mountpoints:", kStatement, QDS_CROSS_ALL, kNoField, false},
    {"drop all arguments:", kStatement, QDS_DROP_ALL_ARGUMENTS, kNoField, false},
};

// The range test relies on the cross kinds being consecutive, with QDS_CROSS_LOCAL the lowest and
// QDS_CROSS_ALL the highest. Where the answer is false, the reader ignores whatever follows the
// colon.
bool takes_value(int kind)
{
    return kind != QDS_EXCLUDE_DB_FILES && kind != QDS_DROP_ALL_ARGUMENTS &&
           (kind < QDS_CROSS_LOCAL || kind > QDS_CROSS_ALL);
}

// The tag of a line: its first word up to and including its colon, inner
// blanks folded to one; *rest after it.
bool line_tag(const char *line, std::string &tag, const char **rest)
{
    // Leading blanks are dropped, which is what lets the indented cross tags of the writer match
    // their rows.
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    tag.clear();
    for (; *p != '\0'; ++p) {
        // The first colon ends the tag, so later ones, such as that of a drive letter in a path,
        // stay in the value.
        if (*p == ':') {
            tag += ':';
            *rest = p + 1;
            return true;
        }
        if (*p == ' ' || *p == '\t') {
            // A run of blanks or tabs counts as one blank, so "exclude", three blanks and "name:"
            // still give "exclude name:". A blank before the colon is kept too, and "host :"
            // therefore matches no row.
            if (!tag.empty() && tag.back() != ' ') tag += ' ';
            continue;
        }
        tag += *p;
    }
    // Without a colon *rest is left unset, and the caller must not use it.
    return false;
}

// An integer filling the whole word: decimal, 0x hexadecimal or 0 octal.
bool whole_number(const std::string &w, long long lo, long long hi, long long *value)
{
    if (w.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char *end = nullptr;
    // Base 0 picks the notation from the prefix: "0x1F" gives 31 and "010" gives 8. For "12a" the
    // conversion stops at the letter, *end is not the terminator, and the word is refused.
    long long v = std::strtoll(w.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

// Holds the position between lines. New sections become children of host, while results and
// statements go to current, which is the host itself until its first section and the newest
// section after that. Lines therefore depend on the heads above them.
struct Reader {
    qds_item **hosts;
    qds_item *host = nullptr;
    qds_item *current = nullptr;

    bool words(const char *rest, tx_text_list **list, int *err)
    {
        tx_token_state s{};
        s.cursor = rest;
        s.flags = TX_TOK_QUOTES;
        // A single token can be no longer than the rest of the line, so this length plus a
        // terminator holds it.
        std::vector<char> tok(std::strlen(rest) + 1);
        while (tx__next_token(&s, tok.data())) {
            s.flags = TX_TOK_QUOTES;
            if (!tx__add_to_text_list(list, tok.data(), 0, err)) return false;
        }
        return true;
    }

    // Words behind the first are ignored. A line without a word gives an empty string, which the
    // numeric tags refuse and a host or path takes as its name.
    std::string first(const char *rest)
    {
        tx_token_state s{};
        s.cursor = rest;
        s.flags = TX_TOK_QUOTES;
        std::vector<char> tok(std::strlen(rest) + 1);
        return tx__next_token(&s, tok.data()) ? std::string(tok.data()) : std::string();
    }

    bool apply(const Tag &t, const char *rest, int *err)
    {
        if (t.action == kHost) {
            std::string name = first(rest);
            // A host named before is continued, not made twice, and a new one goes behind the
            // last. The lines a, b, a give two hosts in that order, with the sections after the
            // third line added to a.
            qds_item *h = *hosts, *last = nullptr;
            for (; h != nullptr; last = h, h = h->next)
                if (name == h->text) break;
            if (h == nullptr) {
                if (!qds__create_item(QDS_INCLUDE_HOST, name.c_str(),
                                      last != nullptr ? QDS_PLACE_AFTER : QDS_PLACE_NONE, last, &h,
                                      err))
                    return false;
                if (last == nullptr) *hosts = h;
            }
            // Results read before the first section head belong to the host itself.
            host = current = h;
            return true;
        }
        if (t.action == kIgnore) return true;
        // Tested before current, so such a tag fails the reading even ahead of the first host.
        if (t.action == kNoHandler) return fail(err, QDS_ERR_NO_DSX_CASE);
        if (t.action == kSection) {
            // A section before any host line is skipped without an error. Since current is then
            // still null, the results and statements below it are skipped as well, their values
            // unchecked.
            if (host == nullptr) return true;
            int kind = t.kind;
            std::string value = first(rest);
            if (kind == 0) {
                kind = value == "all"      ? QDS_INCLUDE_ALL_FS
                       : value == "local"  ? QDS_INCLUDE_LOCAL_FS
                       : value == "remote" ? QDS_INCLUDE_REMOTE_FS
                                           : 0;
                if (kind == 0) return fail(err, QDS_ERR_UNKNOWN_KEYWORD);
                // The word has served to choose the kind and is not kept as the item's text.
                value.clear();
            }
            return qds__create_item(kind, value.c_str(), QDS_PLACE_LAST_CHILD, host, &current,
                                    err) != 0;
        }
        if (current == nullptr) return true;
        switch (t.action) {
        case kVolumeSet: {
            // The new copy is made before the old one is freed, so running out of memory leaves
            // the earlier name in place. A second "volume set:" line replaces the first, whereas
            // volume lists grow.
            char *v = tx__malloc_and_copy(kVolumeSetTag, first(rest).c_str());
            if (v == nullptr) return fail(err, QDS_ERR_NO_MEMORY);
            if (current->volume_set != nullptr) mm__free(kVolumeSetTag, current->volume_set);
            current->volume_set = v;
            return true;
        }
        case kVolumes:
            return words(rest, &current->volumes, err);
        case kVolumeTags:
            return words(rest, &current->volume_tags, err);
        case kNumber: {
            long long v = 0;
            bool code = t.field == kCode;
            // A code is read as an unsigned 32-bit number, the other fields as signed 32-bit ones.
            if (!whole_number(first(rest), code ? 0 : INT32_MIN, code ? UINT32_MAX : INT32_MAX, &v))
                return fail(err, QDS_ERR_NON_NUMERIC);
            // The remaining fields are 16 bits wide. A file number of 40000 passes the first check
            // but is above 32767 and is refused here, before the cast could change it.
            if (t.field != kCode && t.field != kExitCode && (v < INT16_MIN || v > INT16_MAX))
                return fail(err, QDS_ERR_NON_NUMERIC);
            switch (t.field) {
            case kLevel:
                current->level = static_cast<int16_t>(v);
                break;
            case kCode: {
                int c = static_cast<int>(static_cast<uint32_t>(v));
                // Numbers in this range go through sy__zid_to_sys, facing the call the writer
                // makes for codes below 200. Others, such as 0xFF, are stored unchanged.
                if (static_cast<uint32_t>(v) >= 0x20001A01u && static_cast<uint32_t>(v) <= 0x2000262Eu)
                    sy__zid_to_sys(c, &c);
                current->code = static_cast<uint32_t>(c);
                break;
            }
            case kExitCode:
                current->exit_code = static_cast<int32_t>(v);
                break;
            case kFile:
                current->file_number = static_cast<int16_t>(v);
                break;
            case kAttempts:
                current->attempts = static_cast<int16_t>(v);
                break;
            default:
                current->data_failures = static_cast<int16_t>(v);
                break;
            }
            return true;
        }
        case kSize: {
            std::string w = first(rest);
            errno = 0;
            char *end = nullptr;
            // A leading minus is refused by hand because strtoull accepts one and wraps the value
            // around. The base is 10, so "010" means 10 here, though it means 8 for the other
            // numbers.
            unsigned long long v = w.empty() || w[0] == '-' ? 0 : std::strtoull(w.c_str(), &end, 10);
            if (w.empty() || w[0] == '-' || errno != 0 || end == nullptr || *end != '\0')
                return fail(err, QDS_ERR_NON_NUMERIC);
            current->size = static_cast<int64_t>(v);
            return true;
        }
        case kStatement: {
            std::string value = takes_value(t.kind) ? first(rest) : std::string();
            qds_item *s = nullptr;
            if (!qds__create_item(t.kind, value.c_str(), QDS_PLACE_LAST_CHILD, current, &s, err))
                return false;
            s->optional = t.optional ? 1 : 0;
            return true;
        }
        default:
            return true;
        }
    }
};

} // namespace

// Returns 1 with the text in *out, or 0 with the reason in *err. The text is built in an in-memory
// file first, so a failure while writing leaves the old content of *out alone; no hosts at all
// give an empty text.
int qds__write_exp(const qds_item *hosts, cvu_str *out, int *err)
{
    *err = 0;
    if (out == nullptr) return fail(err, QDS_ERR_INCONSISTENT_USAGE);
    cvcf_cached_file *f = nullptr;
    if (!cvcf__create_inmem_file(&f, err)) return 0;
    Writer w{f, err};
    bool ok = true;
    for (const qds_item *h = hosts; ok && h != nullptr; h = h->next)
        ok = (h == hosts || w.line("")) && w.host(h);
    if (ok) {
        cvu__free_str(out);
        // The bytes are copied to a string first because the append takes terminated text, while
        // the file's data is bounded by its length.
        if (f->length > 0 && !cvu__append_to_str(out, std::string(f->data, static_cast<size_t>(f->length)).c_str()))
            ok = kd::qds::fail(err, QDS_ERR_NO_MEMORY) != 0;
    }
    // A separate error variable keeps the clean-up from overwriting the reason already in *err.
    int ignored = 0;
    cvcf__free_cached_file(f, 0, &ignored);
    return ok ? 1 : 0;
}

// Splits the text at newlines and hands each line with its table row to Reader::apply. The last
// line needs no newline, and a null or empty buffer gives success with no hosts. After a failure,
// the hosts built so far remain in *hosts for the caller.
int qds__read_exp(const cvu_str *text, qds_item **hosts, int *err)
{
    *err = 0;
    *hosts = nullptr;
    if (text == nullptr) return fail(err, QDS_ERR_INCONSISTENT_USAGE);
    Reader r{hosts};
    const char *p = text->buf;
    const char *end = p != nullptr ? p + text->length : p;
    std::string line;
    while (p != nullptr && p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl != nullptr ? nl : end;
        if (stop - p > QDS_EXP_LINE_MAX) return fail(err, QDS_ERR_LINE_TOO_LONG);
        line.assign(p, static_cast<size_t>(stop - p));
        p = nl != nullptr ? nl + 1 : end;
        // The steps below work on terminated strings, so a zero byte would silently hide the rest
        // of its line.
        if (line.find('\0') != std::string::npos) return fail(err, QDS_ERR_UNKNOWN_TAG);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string tag;
        const char *rest = nullptr;
        const Tag *found = nullptr;
        if (line_tag(line.c_str(), tag, &rest))
            for (const Tag &t : kTags)
                if (tag == t.tag) {
                    found = &t;
                    break;
                }
        if (found == nullptr) return fail(err, QDS_ERR_UNKNOWN_TAG);
        if (!r.apply(*found, rest, err)) return 0;
    }
    return 1;
}

// The buffer must have 14 bytes: the longest result, "ds-2147483648", has 13 characters and a
// terminator.
void qds__build_tac_leaf(int number, char *buf)
{
    std::snprintf(buf, 14, "ds%d", number);
}

// The reverse of qds__build_tac_leaf for numbers from zero up. The tests run left to right and
// stop at the terminator of a short name. Text behind the digits is ignored, so "ds12x" gives 12;
// on a mismatch *number is untouched.
int qds__disect_tac_leaf(const char *leaf, int *number)
{
    if (leaf == nullptr || leaf[0] != 'd' || leaf[1] != 's' || leaf[2] < '0' || leaf[2] > '9')
        return 0;
    *number = std::atoi(leaf + 2);
    return 1;
}
