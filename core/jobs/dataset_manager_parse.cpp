/* Reading a dataset file into a tree: the keyword phrases, their arguments,
 * braces, placement and the checks of each statement. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/config/configuration.h"
#include "platform/files/file_io.h"

using kd::qds::fail;

namespace
{

// What may follow a phrase: no name, exactly one, or the rest of the line up to a lone brace. The
// two rest forms join their words into one argument and differ only in whether it may be empty.
enum Arg { kNone, kOne, kRestOptional, kRestRequired };
// Whether a block may follow a statement. The parser carries this from one statement to the next
// in expect, since the brace may stand on a later line.
enum Brace { kNo, kAllowed, kRequired };
enum Special { kPlain, kOpen, kClose, kDatasetName };

// One accepted phrase and how its line is read. Several phrases may share a kind, as "include
// path" and "include pathname" do, and the optional spellings differ from the plain ones only in
// the flag copied to the item.
struct Keyword {
    const char *phrase;
    int kind; // 0: makes no item
    Arg arg;
    Brace brace;
    // True for statements allowed only directly in a database block. The others, apart from braces
    // and the dataset line, are refused there.
    bool db_only;
    bool optional;
    Special special;
};

// Searched in this order; the longest matching phrase of a line wins.
const Keyword kKeywords[] = {
    {"{", 0, kNone, kNo, false, false, kOpen},
    {"}", 0, kNone, kNo, false, false, kClose},
    {"before backup", QDS_BEFORE_BACKUP, kOne, kNo, false, false, kPlain},
    {"before backup opt", QDS_BEFORE_BACKUP, kOne, kNo, false, true, kPlain},
    {"before backup optional", QDS_BEFORE_BACKUP, kOne, kNo, false, true, kPlain},
    {"before backup optionally", QDS_BEFORE_BACKUP, kOne, kNo, false, true, kPlain},
    {"after backup", QDS_AFTER_BACKUP, kOne, kNo, false, false, kPlain},
    {"after backup opt", QDS_AFTER_BACKUP, kOne, kNo, false, true, kPlain},
    {"after backup optional", QDS_AFTER_BACKUP, kOne, kNo, false, true, kPlain},
    {"after backup optionally", QDS_AFTER_BACKUP, kOne, kNo, false, true, kPlain},
    {"dataset", 0, kOne, kRequired, false, false, kDatasetName},
    {"include database", QDS_INCLUDE_DATABASE, kRestOptional, kAllowed, false, false, kPlain},
    {"include dataset", QDS_INCLUDE_DATASET, kOne, kNo, false, false, kPlain},
    {"include opt dataset", QDS_INCLUDE_DATASET, kOne, kNo, false, true, kPlain},
    {"include optional dataset", QDS_INCLUDE_DATASET, kOne, kNo, false, true, kPlain},
    {"include host", QDS_INCLUDE_HOST, kOne, kAllowed, false, false, kPlain},
    {"include leaf", QDS_INCLUDE_LEAF, kOne, kNo, false, false, kPlain},
    {"include path", QDS_INCLUDE_PATH, kOne, kAllowed, false, false, kPlain},
    {"include pathname", QDS_INCLUDE_PATH, kOne, kAllowed, false, false, kPlain},
    {"include pathlist", QDS_INCLUDE_PATHLIST, kOne, kAllowed, false, false, kPlain},
    {"include opt pathlist", QDS_INCLUDE_PATHLIST, kOne, kAllowed, false, true, kPlain},
    {"include optional pathlist", QDS_INCLUDE_PATHLIST, kOne, kAllowed, false, true, kPlain},
    {"include catalog", QDS_INCLUDE_CATALOG, kNone, kAllowed, false, false, kPlain},
    {"exclude path", QDS_EXCLUDE_PATH, kOne, kNo, false, false, kPlain},
    {"exclude pathname", QDS_EXCLUDE_PATH, kOne, kNo, false, false, kPlain},
    {"exclude name", QDS_EXCLUDE_NAME, kOne, kNo, false, false, kPlain},
    {"exclude tervane database files", QDS_EXCLUDE_DB_FILES, kNone, kNo, false, false, kPlain},
    {"exclude file", QDS_EXCLUDE_FILE, kOne, kNo, false, false, kPlain},
    {"exclude dir", QDS_EXCLUDE_DIR, kOne, kNo, false, false, kPlain},
    {"exclude directory", QDS_EXCLUDE_DIR, kOne, kNo, false, false, kPlain},
    {"cross local mountpoints", QDS_CROSS_LOCAL, kNone, kNo, false, false, kPlain},
    {"cross remote mountpoints", QDS_CROSS_REMOTE, kNone, kNo, false, false, kPlain},
    {"cross all mountpoints", QDS_CROSS_ALL, kNone, kNo, false, false, kPlain},
    {"backup priority", QDS_BACKUP_PRIORITY, kOne, kNo, false, false, kPlain},
    {"define database", QDS_DEFINE_DATABASE, kOne, kRequired, false, false, kPlain},
    {"like database", QDS_LIKE_DATABASE, kOne, kNo, true, false, kPlain},
    {"use command", QDS_USE_COMMAND, kRestRequired, kNo, true, false, kPlain},
    {"use argument", QDS_USE_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"use arguments", QDS_USE_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"useonly argument", QDS_USEONLY_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"useonly arguments", QDS_USEONLY_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"drop argument", QDS_DROP_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"drop arguments", QDS_DROP_ARGUMENTS, kRestRequired, kNo, true, false, kPlain},
    {"drop all arguments", QDS_DROP_ALL_ARGUMENTS, kNone, kNo, true, false, kPlain},
    {"setenv", QDS_SETENV, kRestRequired, kNo, true, false, kPlain},
    {"unsetenv", QDS_UNSETENV, kRestRequired, kNo, true, false, kPlain},
    {"login as", QDS_LOGIN_AS, kOne, kNo, true, false, kPlain},
};

// Both limits are inclusive: a path of 1023 bytes is accepted and one of 1024 is dropped.
constexpr size_t kPathMax = 1023;
constexpr size_t kLeafMax = 255;
// Words are first read with their backslashes kept, so that unquoted Windows paths survive;
// requote reads the quoted ones again.
constexpr unsigned short kWordFlags = TX_TOK_QUOTES | TX_TOK_NO_ESCAPES;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Absolute in the Unix syntax, or in the Windows one (a drive letter with a
// separator, or a leading double separator).
bool absolute_path(const char *p)
{
    // The tests read the characters in order and stop at a mismatch, so short strings are not read
    // past their terminator. "C:\x" and "\\srv" are absolute, while "C:x" and "\x" are not.
    if (p[0] == '/') return true;
    if (is_separator(p[0]) && is_separator(p[1])) return true;
    return ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
           is_separator(p[2]);
}

// A null owner is the top level, which is no database block.
bool is_db_block(const qds_item *owner)
{
    return owner != nullptr &&
           (owner->kind == QDS_DEFINE_DATABASE || owner->kind == QDS_INCLUDE_DATABASE);
}

// One block being filled: whose children are placed, and the last placed.
struct Frame {
    // Null in the outermost frame, which is set up before the dataset item exists; owner() then
    // puts the root in its place.
    qds_item *owner;
    // Null until the block has an item. The first is placed as last child of the owner and later
    // ones behind this one.
    qds_item *last;
};

// State kept across the lines of one file. For each statement, match finds the keyword, statement
// reads its argument and follows the braces, checks judges the argument, and place adds the item
// to the innermost frame. Mistakes in the text are reported through the callback and reading goes
// on; false is returned only with an error in *err.
struct Parser {
    const char *name = nullptr;
    qds_error_cb cb = nullptr;
    void *cb_data = nullptr;
    bool listing = false;
    int max_depth = QDS_MAX_DEPTH_DEFAULT;
    // Items that may exist, the dataset item included; made is counted against it and does not go
    // down for items dropped at the end.
    long budget = QDS_MAX_ITEMS_DEFAULT;
    long made = 0;
    // Set when a bound is passed: reading ends there, before the rest of the
    // file can spend memory.
    bool too_deep = false;
    bool too_many = false;

    qds_item *root = nullptr;
    std::vector<Frame> frames{Frame{nullptr, nullptr}};
    // Items to be freed after the last line. They stay in the tree until then, so that their
    // blocks have an owner while being read.
    std::vector<qds_item *> dropped;
    // The brace rule of the statement read last. An opening brace is checked against it, and the
    // next statement finds out from it whether a required brace is missing.
    Brace expect = kNo;
    bool reported = false;
    // Set only by a "dataset" line with the right name in the right place. Without it, closing the
    // outermost block does not end the dataset.
    bool dataset_named = false;
    bool dataset_closed = false;
    int line = 0;
    const char *text = nullptr;
    std::vector<char> token;

    // Marks the file as invalid, which makes the parse fail at the end even without a callback. A
    // negative at_line means the current line; zero stands for a problem tied to no line and
    // passes no text.
    void report(int code, const char *tok, int at_line = -1)
    {
        reported = true;
        if (cb != nullptr) cb(cb_data, name, at_line < 0 ? line : at_line, at_line == 0 ? nullptr : text, code, tok);
    }
    // Reported, dropped, and yet not counted against the file.
    void report_quietly(int code, const char *tok)
    {
        if (cb != nullptr) cb(cb_data, name, line, text, code, tok);
    }

    // The dataset item is made when the first item or the "dataset" line needs it, and takes that
    // line's number.
    bool ensure_root(int *err)
    {
        if (root != nullptr) return true;
        if (!qds__create_item(QDS_DATASET, name, QDS_PLACE_NONE, nullptr, &root, err)) return false;
        root->line = line;
        made++;
        return true;
    }

    bool stopped() const { return too_deep || too_many; }

    qds_item *owner() const { return frames.back().owner != nullptr ? frames.back().owner : root; }

    bool place(const Keyword &k, const std::string &arg, qds_item **made, int *err)
    {
        *made = nullptr;
        if (!ensure_root(err)) return false;
        // The parameter hides the member of the same name, hence this->made. With a budget of 1
        // the dataset item uses it up and the first statement is refused. The result is still true
        // with a null item, and the caller ends on that; too_many then stops the reading.
        if (this->made >= budget) {
            report(QDS_ERR_NESTING_TOO_DEEP, k.phrase);
            too_many = true;
            return true;
        }
        Frame &f = frames.back();
        qds_item *it = nullptr;
        if (f.last != nullptr) {
            if (!qds__create_item(k.kind, arg.c_str(), QDS_PLACE_AFTER, f.last, &it, err))
                return false;
        } else if (!qds__create_item(k.kind, arg.c_str(), QDS_PLACE_LAST_CHILD, owner(), &it, err)) {
            return false;
        }
        it->line = line;
        it->optional = k.optional ? 1 : 0;
        // Without this step the next item would be placed behind an older one and the order of the
        // file would be lost.
        f.last = it;
        *made = it;
        this->made++;
        return true;
    }

    // A token read at the cursor; the cursor moves only when keep is true.
    bool next_token(tx_token_state &s, unsigned short flags, std::string &out, char *quote,
                    int *err)
    {
        s.flags = flags;
        int terr = 0;
        // Moves the cursor behind the token; a caller that only wants to look saves it and puts it
        // back. False means either the end of the line or an error, which only *err tells apart,
        // so callers have to test it. *quote is 0 for an unquoted word.
        if (!tx__next_token_int(&s, token.data(), &terr)) {
            if (terr != 0) *err = terr;
            return false;
        }
        out = token.data();
        *quote = s.first_quote;
        return true;
    }

    // The one-name argument.
    bool one_name(tx_token_state &s, std::string &out, bool *lone_brace, int *err)
    {
        const char *start = s.cursor;
        char q = 0;
        *lone_brace = false;
        if (!next_token(s, kWordFlags, out, &q, err)) return false;
        // An unquoted brace ends the statement and is put back for the next one; a quoted brace is
        // an ordinary name.
        if (q == 0 && (out == "{" || out == "}")) {
            s.cursor = start;
            *lone_brace = true;
            return false;
        }
        return requote(s, start, q, out, err);
    }

    // A quoted token is read again with escapes, so that the printed form of
    // any text (tx__tokenize escapes inside double quotes) reads back as it
    // was; unquoted words keep their backslashes.
    bool requote(tx_token_state &s, const char *start, char q, std::string &out, int *err)
    {
        if (q == 0) return true;
        // Whether a token is quoted is known only after reading it, so the cursor goes back to its
        // start for the second reading.
        s.cursor = start;
        return next_token(s, TX_TOK_QUOTES, out, &q, err);
    }

    // Whether the rest of the line holds a token that is not a lone brace;
    // the cursor is left before it.
    bool stray_token(tx_token_state &s, std::string &tok, int *err)
    {
        const char *start = s.cursor;
        char q = 0;
        // An error also gives false here, so callers check *err afterwards.
        if (!next_token(s, kWordFlags, tok, &q, err)) return false;
        s.cursor = start;
        return !(q == 0 && (tok == "{" || tok == "}"));
    }

    // The longest keyword phrase at the cursor: its row, the cursor behind
    // it, and the first word read (for an unknown keyword).
    const Keyword *match(tx_token_state &s, std::string &first, bool *any_token, int *err)
    {
        // Words are added one at a time and each longer phrase is compared with the table. For
        // "before backup optional x" the match "before backup" gives way to "before backup
        // optional"; the phrase with x matches nothing, and the cursor returns to just before x.
        std::string phrase, word;
        const Keyword *best = nullptr;
        const char *best_end = s.cursor;
        *any_token = false;
        for (;;) {
            const char *start = s.cursor;
            char q = 0;
            if (!next_token(s, kWordFlags, word, &q, err)) break;
            if (!*any_token) first = word;
            *any_token = true;
            // A quoted word cannot belong to a keyword. That is how a file called opt can be given
            // to "before backup": written in quotes, it is not taken for the optional form.
            if (q != 0) {
                s.cursor = start;
                break;
            }
            if (!phrase.empty()) phrase += ' ';
            phrase += word;
            for (const Keyword &k : kKeywords)
                if (phrase == k.phrase) {
                    best = &k;
                    best_end = s.cursor;
                }
            if (phrase == "{" || phrase == "}") break; // a brace stands alone
        }
        // Goes back over words read in search of a longer phrase, or to the starting point when
        // nothing matched.
        s.cursor = best_end;
        return best;
    }

    bool statement(tx_token_state &s, int *err);
    bool checks(const Keyword &k, std::string &arg, bool *make, bool *drop, int *err);
    bool leaf_line(const char *entry, int *err);
};

// The checks of one statement before its item is made: *make false when
// the statement is dropped before any item exists, *drop when the made
// item (with whatever block follows) is to go at the end.
bool Parser::checks(const Keyword &k, std::string &arg, bool *make, bool *drop, int *err)
{
    *make = true;
    *drop = false;
    switch (k.kind) {
    case QDS_INCLUDE_PATH:
        // A path that is too long is still made and only marked for dropping, because a block may
        // follow and needs an owner. A relative path is reported but its item stays in the tree.
        if (arg.size() > kPathMax) {
            report_quietly(QDS_ERR_BAD_INCLUDE_PATH, arg.c_str());
            *drop = true;
        } else if (!absolute_path(arg.c_str())) {
            report(QDS_ERR_BAD_INCLUDE_PATH, arg.c_str());
        }
        break;
    case QDS_EXCLUDE_PATH:
        // No block can belong to this statement, so it can be left out before an item exists.
        if (arg.size() > kPathMax) {
            report_quietly(QDS_ERR_BAD_EXCLUDE_PATH, arg.c_str());
            *make = false;
        }
        break;
    case QDS_EXCLUDE_NAME:
    case QDS_EXCLUDE_FILE:
    case QDS_EXCLUDE_DIR: {
        int code = k.kind == QDS_EXCLUDE_NAME   ? QDS_ERR_BAD_EXCLUDE_NAME
                   : k.kind == QDS_EXCLUDE_FILE ? QDS_ERR_BAD_EXCLUDE_FILE
                                                : QDS_ERR_BAD_EXCLUDE_DIR;
        if (arg.size() > kLeafMax) {
            report_quietly(code, arg.c_str());
            *make = false;
        } else if (arg.find('/') != std::string::npos) {
            report(code, arg.c_str());
        }
        break;
    }
    case QDS_INCLUDE_DATABASE:
        // An empty name is accepted, as the phrase may stand without one. The "database," prefix
        // supplies the form in which qdbs__parse_db_id is given the name.
        if (!arg.empty() && !qdbs__parse_db_id(("database," + arg).c_str(), nullptr, nullptr))
            report(QDS_ERR_BAD_INCLUDE_DB, arg.c_str());
        break;
    case QDS_DEFINE_DATABASE:
        if (qdbs__is_intrinsic(arg.c_str()) != QDBS_DB_NONE) {
            report(QDS_ERR_INTRINSIC_DB, arg.c_str());
            *drop = true; // its block goes with it
        }
        break;
    case QDS_LIKE_DATABASE:
        if (qdbs__is_intrinsic(arg.c_str()) != QDBS_DB_NONE) {
            report(QDS_ERR_INTRINSIC_DB, arg.c_str());
            *make = false;
        } else if (frames.back().last != nullptr) {
            report(QDS_ERR_LIKE_NOT_FIRST, arg.c_str());
        }
        break;
    case QDS_BACKUP_PRIORITY: {
        int value = 0;
        // The number must be decimal and at least 1. A bad one is reported, yet its item is made.
        if (!cvu__decode_dec(arg.c_str(), &value) || value < 1 || arg.empty())
            report(QDS_ERR_BAD_PRIORITY, arg.c_str());
        break;
    }
    case QDS_INCLUDE_LEAF: {
        // A listing names the entries of the directory the dataset is; a
        // written "include leaf" names its dataset whole.
        if (!listing) break;
        char joined[CVCF_PATH_MAX];
        // Checked before the copy, which has no bound of its own; a name of exactly the buffer's
        // size is refused because the terminator would not fit.
        if (std::strlen(name) >= sizeof joined) {
            report(QDS_ERR_INVALID_NAME, name, 0);
            *make = false;
            break;
        }
        std::strcpy(joined, name);
        int jerr = 0;
        if (!fs__append_leaf(joined, sizeof joined, arg.c_str(), &jerr)) {
            report(jerr, arg.c_str(), 0);
            *make = false;
            break;
        }
        // The item gets the full path, the dataset's name with the entry joined to it, in place of
        // the bare entry.
        arg = joined;
        break;
    }
    default:
        break;
    }
    (void)err;
    return true;
}

// One statement at the cursor, and those that follow it on the line.
bool Parser::statement(tx_token_state &s, int *err)
{
    while (*s.cursor != '\0') {
        std::string first;
        bool any = false;
        const Keyword *k = match(s, first, &any, err);
        if (*err != 0) return false;
        if (k == nullptr) {
            if (any) report(QDS_ERR_UNKNOWN_KEYWORD, first.c_str());
            return true;
        }
        // After the closing brace of a named dataset any further statement, even a brace, is
        // reported as bad nesting.
        if (dataset_closed) {
            report(QDS_ERR_BAD_NESTING, k->phrase);
            return true;
        }
        if (k->special == kOpen) {
            // The outermost frame counts as one, so max_depth blocks may be open together. With a
            // limit of 2, the third open brace finds three frames and stops the reading.
            if (static_cast<long>(frames.size()) > max_depth) {
                report(QDS_ERR_BAD_NESTING, "{");
                too_deep = true;
                return true;
            }
            // The block is opened even so; its closing brace then finds a frame and is not
            // reported as a second mistake.
            if (expect == kNo) report(QDS_ERR_BRACE_NOT_ALLOWED, "{");
            Frame &f = frames.back();
            // The block belongs to the item placed last. Right after the "dataset" line there is
            // none, and the new frame inherits the null owner that stands for the root. Do not use
            // f after the push, which may move the frames.
            frames.push_back(Frame{f.last != nullptr ? f.last : f.owner, nullptr});
            expect = kNo;
            continue; // the rest of the line is a new statement
        }
        // Also reached by a closing brace. The statement is still carried out after the report.
        if (expect == kRequired) report(QDS_ERR_BRACE_MISSING, k->phrase);
        expect = kNo;
        std::string tok;
        if (k->special == kClose) {
            if (frames.size() <= 1) {
                report(QDS_ERR_BAD_NESTING, "}");
            } else {
                frames.pop_back();
                if (frames.size() == 1 && dataset_named) dataset_closed = true;
            }
            // Only another brace may follow on the same line: "} }" closes two blocks, while "}
            // include" is reported and the rest of the line skipped.
            if (stray_token(s, tok, err)) {
                report(QDS_ERR_NAME_NOT_ALLOWED, tok.c_str());
                return true;
            }
            if (*err != 0) return false;
            continue;
        }

        // The argument.
        std::string arg;
        bool missing = false;
        if (k->arg == kNone) {
            if (stray_token(s, tok, err)) {
                report(QDS_ERR_NAME_NOT_ALLOWED, tok.c_str());
                return true;
            }
        } else if (k->arg == kOne) {
            bool brace = false;
            if (!one_name(s, arg, &brace, err)) {
                if (*err != 0) return false;
                missing = true;
            } else if (stray_token(s, tok, err)) {
                report(QDS_ERR_TOO_MANY_NAMES, tok.c_str());
                return true;
            }
        } else {
            std::string word;
            for (;;) {
                const char *start = s.cursor;
                char q = 0;
                if (!next_token(s, kWordFlags, word, &q, err)) break;
                if (q == 0 && (word == "{" || word == "}")) {
                    s.cursor = start;
                    break;
                }
                if (!requote(s, start, q, word, err)) break;
                if (!arg.empty()) arg += ' ';
                // Each word is quoted again before joining, so that a word containing blanks can
                // still be told from two words in the combined argument.
                arg += kd::qds::quote(word.c_str());
            }
            missing = arg.empty();
        }
        if (*err != 0) return false;
        if (missing && k->arg != kRestOptional) {
            report(QDS_ERR_NAME_MISSING, k->phrase);
            expect = k->brace;
            return true;
        }
        // Set before the checks below, so a block behind a refused statement is not reported a
        // second time for its brace.
        expect = k->brace;

        if (k->special == kDatasetName) {
            // The root must exist because its children are looked at next. The line makes no item
            // of its own; it has to repeat the name being parsed and come before any other item
            // and outside any block.
            if (!ensure_root(err)) return false;
            if (arg != name) report(QDS_ERR_INCONSISTENT_NAME, arg.c_str());
            else if (root->first_child != nullptr || frames.size() > 1) report(QDS_ERR_NAME_TOO_LATE, arg.c_str());
            else dataset_named = true;
            continue;
        }

        qds_item *parent = frames.back().owner;
        if (k->db_only && !is_db_block(parent)) {
            report(QDS_ERR_OUTSIDE_DB_DEF, k->phrase);
            continue;
        }
        if (!k->db_only && is_db_block(parent)) {
            report(QDS_ERR_NOT_IN_DB_DEF, k->phrase);
            continue;
        }
        bool make = true, drop = false;
        if (!checks(*k, arg, &make, &drop, err)) return false;
        if (!make) continue;
        qds_item *it = nullptr;
        if (!place(*k, arg, &it, err)) return false;
        // The item is null without an error when the budget ran out.
        if (it == nullptr) return true;
        if (drop) dropped.push_back(it);
    }
    return true;
}

bool Parser::leaf_line(const char *entry, int *err)
{
    // Skips empty entries and names starting with a dot. The rest are treated like an "include
    // leaf" statement, with checks joining the entry to the dataset's name.
    if (entry[0] == '\0' || entry[0] == '.') return true;
    static const Keyword kLeaf = {"include leaf", QDS_INCLUDE_LEAF, kOne, kNo, false, false, kPlain};
    std::string arg = entry;
    bool make = true, drop = false;
    if (!checks(kLeaf, arg, &make, &drop, err)) return false;
    qds_item *it = nullptr;
    return !make || place(kLeaf, arg, &it, err);
}

} // namespace

// A budget of 0 selects the configured limit, and the number of items made is not passed on.
int qds__parse(const char *name, qds_line_reader reader, void *context, qds_error_cb cb,
               void *cb_data, int listing, qds_item **tree, int *err)
{
    long made = 0;
    return kd::qds::parse(name, reader, context, cb, cb_data, listing, 0, &made, tree, err);
}

// Reads lines until reader returns 0. Whatever was built is given out in *tree even when the
// result is 0, so the caller must take care of it in both cases.
int kd::qds::parse(const char *name, qds_line_reader reader, void *context, qds_error_cb cb,
                   void *cb_data, int listing, long budget, long *made, qds_item **tree, int *err)
{
    *err = 0;
    *tree = nullptr;
    *made = 0;
    if (name == nullptr) name = "";
    Parser p;
    p.name = name;
    p.cb = cb;
    p.cb_data = cb_data;
    p.listing = listing != 0;
    const kd::qds::Limits bounds = kd::qds::limits();
    p.max_depth = bounds.max_depth;
    p.budget = budget > 0 ? budget : bounds.max_items;
    // Sized before the first line is read, because tokens are written straight into it. A line
    // fits in QDS_LINE_MAX bytes, so each of its tokens fits here.
    p.token.resize(QDS_LINE_MAX + 1);
    char buf[QDS_LINE_MAX];
    int rerr = 0;
    bool ok = true;
    for (;;) {
        buf[0] = '\0';
        int got = reader(context, buf, sizeof buf, &rerr);
        if (!got) {
            // A line that is too long ends the reading as a mistake in the file, with the tree
            // kept. Another reader error ends it as a failure of the call, and a plain 0 is the
            // end of the text.
            if (rerr == CVCF_ERR_LINE_TOO_LONG) {
                p.line++;
                p.text = nullptr;
                p.report(CVCF_ERR_LINE_TOO_LONG, nullptr);
            } else if (rerr != 0) {
                *err = rerr;
                ok = false;
            }
            break;
        }
        p.line++;
        // Points into the buffer that the next read overwrites, so a callback can rely on it only
        // during its call.
        p.text = buf;
        if (p.listing) {
            if (!p.leaf_line(buf, err)) {
                ok = false;
                break;
            }
            if (p.stopped()) break;
            continue;
        }
        tx_token_state s{};
        s.cursor = buf;
        if (!p.statement(s, err)) {
            // Broken quoting spoils one line only: it is reported, *err is cleared, and reading
            // goes on with the next line. Other errors end the parse.
            if (*err == TX_ERR_QUOTE_MISMATCH || *err == TX_ERR_TOKEN_TOO_LONG) {
                p.report(QDS_ERR_BAD_LINE, nullptr);
                *err = 0;
                continue;
            }
            ok = false;
            break;
        }
        if (p.stopped()) break;
    }
    p.text = nullptr;
    // Blocks still open are a mistake only if the text was read to its end; after an early stop
    // their closing braces may simply not have been reached.
    if (ok && !p.stopped() && p.frames.size() > 1) p.report(QDS_ERR_BAD_NESTING, nullptr, p.line);
    // Goes backwards so that a dropped item inside the block of another dropped item is freed
    // first. In the other order its pointer would outlive the block it belongs to.
    for (auto it = p.dropped.rbegin(); it != p.dropped.rend(); ++it) {
        int ferr = 0;
        qds__free_item(*it, &ferr);
    }
    // A file without statements still gives a dataset item, provided it has a name.
    if (p.root == nullptr && name[0] != '\0' && ok) {
        if (!qds__create_item(QDS_DATASET, name, QDS_PLACE_NONE, nullptr, &p.root, err)) ok = false;
    }
    *tree = p.root;
    *made = p.made;
    if (!ok) return 0;
    // Must come before the test of reported, which is set too when the budget runs out and would
    // give the general code. Passing the depth limit does end with that general code.
    if (p.too_many) return fail(err, QDS_ERR_NESTING_TOO_DEEP);
    if (p.reported) return fail(err, QDS_ERR_INVALID_CONTENTS);
    return 1;
}

int qds__next_cvcf_line(void *cached_file, char *buf, int size, int *err)
{
    auto *f = static_cast<cvcf_cached_file *>(cached_file);
    if (!cvcf__next_line(f, buf, size, err)) {
        // The end of the file is not an error: parse expects a 0 result with no error code there.
        if (*err == CVCF_ERR_EOF) *err = 0;
        return 0;
    }
    if (f->directory) {
        // In a listing the parent entry becomes an empty line, which leaf_line skips, and a
        // directory loses its trailing slash, so "sub/" is read as "sub".
        if (std::strncmp(buf, "../", 3) == 0) {
            buf[0] = '\0';
        } else {
            size_t n = std::strlen(buf);
            if (n > 0 && buf[n - 1] == '/') buf[n - 1] = '\0';
        }
    }
    return 1;
}
