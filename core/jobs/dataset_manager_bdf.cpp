/* Writing the backup description file of one per-host tree. */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/internal/dataset_manager_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"

using kd::qds::fail;

namespace
{

// The most bytes of operand an exclude path line carries; exclude_path cuts a longer one to this,
// while the other kinds of line are written at full length.
constexpr size_t kOperandMax = 2048;

// Splits text into words by calling tx__next_token until it returns 0. An empty text gives
// whatever that first call yields, so callers test for an empty list.
std::vector<std::string> tokens(const char *text, unsigned short flags)
{
    std::vector<std::string> out;
    tx_token_state s{};
    s.cursor = text;
    s.flags = flags;
    // One token must fit here, so the buffer is as long as the whole text plus its terminator.
    std::vector<char> tok(std::strlen(text) + 1);
    while (tx__next_token(&s, tok.data())) {
        // The flags are set again before each call so that every token is read under the same
        // ones, whatever the call left in the state.
        s.flags = flags;
        out.emplace_back(tok.data());
    }
    return out;
}

// True for a name that is absolute under neither path convention: no leading "/" or "\" and no
// drive letter with a colon. "lib/x" and an empty name pass; "/lib", "\lib" and "C:lib" do not.
bool relative_everywhere(const std::string &p)
{
    if (p.empty()) return true;
    if (p[0] == '/' || p[0] == '\\') return false;
    return !(p.size() >= 2 && p[1] == ':' &&
             ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')));
}

// The command line of a database inclusion, built from its command
// statements: each word tagged as it was given.
enum WordTag { kCommand, kFlag, kFlagArg, kPlain };
struct Word {
    std::string text;
    WordTag tag;
};

// The words stay in the order command, flags with their arguments, plain words. command inserts at
// the front and use places the rest, so text can print them straight through.
struct CommandLine {
    std::vector<Word> words;

    void remove_all_but_command()
    {
        std::erase_if(words, [](const Word &w) { return w.tag != kCommand; });
    }

    // Removes an equal word of the same tag and the flag arguments directly
    // behind it.
    void remove(const std::string &text, WordTag tag)
    {
        for (size_t i = 0; i < words.size(); ++i)
            if (words[i].tag == tag && words[i].text == text) {
                size_t j = i + 1;
                while (j < words.size() && words[j].tag == kFlagArg)
                    ++j;
                // Flag arguments go with a flag; when the match is a plain word or a flag
                // argument, that one word is taken out.
                if (tag != kFlag) j = i + 1;
                words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(j));
                return;
            }
    }

    // Tags words by position: a word starting with "-" is a flag, words before the first flag are
    // plain, and every other word after it is a flag argument. "db -l 3 x" becomes plain db, flag
    // -l, then arguments 3 and x.
    static std::vector<Word> tag_words(const std::vector<std::string> &toks)
    {
        std::vector<Word> out;
        bool seen_flag = false;
        for (const std::string &t : toks) {
            if (!t.empty() && t[0] == '-') {
                seen_flag = true;
                out.push_back({t, kFlag});
            } else {
                out.push_back({t, seen_flag ? kFlagArg : kPlain});
            }
        }
        return out;
    }

    // Merges arguments into the line, replacing an equal flag or plain word instead of repeating
    // it. With "cmd -a 1 db", using "-a 5 -b 2" first removes "-a 1", then gives "cmd -a 5 -b 2
    // db".
    void use(const std::vector<std::string> &toks)
    {
        size_t inserted = 0;
        bool have_inserted = false;
        for (const Word &w : tag_words(toks)) {
            if (w.tag == kPlain || w.tag == kFlag) remove(w.text, w.tag);
            if (w.tag == kPlain) {
                words.push_back(w);
                inserted = words.size() - 1;
            } else if (w.tag == kFlag) {
                // A flag goes behind the last word that is not plain, which keeps it ahead of the
                // plain words and does not split an earlier flag from its arguments.
                size_t at = 0;
                for (size_t i = 0; i < words.size(); ++i)
                    if (words[i].tag != kPlain) at = i + 1;
                words.insert(words.begin() + static_cast<long>(at), w);
                inserted = at;
            } else {
                // An argument follows the word inserted just before it, so several arguments of
                // one flag keep their order.
                size_t at = have_inserted ? inserted + 1 : words.size();
                words.insert(words.begin() + static_cast<long>(at), w);
                inserted = at;
            }
            have_inserted = true;
        }
    }

    void drop(const std::vector<std::string> &toks)
    {
        for (const Word &w : tag_words(toks))
            remove(w.text, w.tag);
    }

    // Replaces the command words and keeps the arguments collected so far. Words here are tagged
    // kCommand even when they start with "-", so dropping arguments leaves them in place.
    void command(const std::vector<std::string> &toks)
    {
        std::erase_if(words, [](const Word &w) { return w.tag == kCommand; });
        std::vector<Word> head;
        for (const std::string &t : toks)
            head.push_back({t, kCommand});
        words.insert(words.begin(), head.begin(), head.end());
    }

    // Applies one statement to the line. The result depends on statement order, because each one
    // edits what the earlier ones left; other kinds change nothing.
    void apply(const qds_item *s)
    {
        std::vector<std::string> toks = tokens(s->text, TX_TOK_QUOTES);
        switch (s->kind) {
        case QDS_USE_COMMAND:
            command(toks);
            break;
        case QDS_USEONLY_ARGUMENTS:
            remove_all_but_command();
            use(toks);
            break;
        case QDS_USE_ARGUMENTS:
            use(toks);
            break;
        case QDS_DROP_ARGUMENTS:
            drop(toks);
            break;
        case QDS_DROP_ALL_ARGUMENTS:
            remove_all_but_command();
            break;
        default:
            break;
        }
    }

    std::string text() const
    {
        std::string out;
        for (const Word &w : words) {
            if (!out.empty()) out += ' ';
            out += kd::qds::quote(w.text.c_str());
        }
        return out;
    }
};

// The refusal of an item whose line would not be one line, naming the
// statement it came from.
int refusal(int kind)
{
    switch (kind) {
    case QDS_INCLUDE_PATH:
        return QDS_ERR_BAD_INCLUDE_PATH;
    case QDS_EXCLUDE_PATH:
        return QDS_ERR_BAD_EXCLUDE_PATH;
    case QDS_EXCLUDE_NAME:
        return QDS_ERR_BAD_EXCLUDE_NAME;
    case QDS_EXCLUDE_FILE:
        return QDS_ERR_BAD_EXCLUDE_FILE;
    case QDS_EXCLUDE_DIR:
        return QDS_ERR_BAD_EXCLUDE_DIR;
    case QDS_BEFORE_BACKUP:
        return QDS_ERR_BAD_BEFORE_PROGRAM;
    case QDS_AFTER_BACKUP:
        return QDS_ERR_BAD_AFTER_PROGRAM;
    default: // a database inclusion and its environment and command
        return QDS_ERR_BAD_INCLUDE_DB;
    }
}

struct BdfWriter {
    int fd = -1;
    // Set once a line has been written in full; if it is still false at the end, qds__write_bdf
    // reports QDS_ERR_NO_DATA.
    bool any = false;
    // True while the latest inclusion is a path or a database; item skips excludes, crossing
    // options and programs otherwise.
    bool in_inclusion = false;
    bool have_path = false;
    // The latest include path, valid while have_path is set; exclude_path makes names relative to
    // it.
    std::string path;

    // One line of kind for item from. The engine reads a line per
    // statement and takes its first character as the kind: an operand
    // holding a line break would give the dataset's author lines of any
    // kind (another description file, another host, a program run as the
    // engine), so an operand with any control character is refused.
    bool line(char kind, const std::string &operand, const qds_item *from, int *err)
    {
        // The search for a zero byte comes first because has_control gets a C string and would not
        // see past one.
        if (operand.find('\0') != std::string::npos || kd::qds::has_control(operand.c_str()))
            return fail(err, refusal(from->kind));
        std::string l(1, kind);
        l += operand;
        l += '\n';
        const char *p = l.data();
        size_t left = l.size();
        // write may take part of the line, so the rest is sent until nothing is left; an
        // interrupted call is repeated, and a count of 0 becomes EIO instead of looping forever.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(err, ER_SYSTEM_BASE + (n < 0 ? errno : EIO));
            p += n;
            left -= static_cast<size_t>(n);
        }
        any = true;
        return true;
    }

    // Writes the exclusion relative to the current include path. With "/usr", "/usr/lib" gives
    // "-lib" and "/usr" itself gives "-*". A name that is not below the path is written as it
    // stands if relative, and otherwise left out without an error.
    bool exclude_path(const std::string &p, const qds_item *from, int *err)
    {
        if (have_path && p.compare(0, path.size(), path) == 0) {
            char sep = path.find('/') != std::string::npos ? '/' : '\\';
            std::string rest = p.substr(path.size());
            // A common prefix is not enough: "/usrlocal" starts with "/usr" but must not count as
            // below it, so the match has to end at a separator. An include path of "/" already
            // ends in one.
            if ((!path.empty() && path.back() == sep) || rest.empty() || rest[0] == sep) {
                size_t skip = rest.find_first_not_of(sep);
                rest = skip == std::string::npos ? std::string() : rest.substr(skip);
                return line('-', rest.empty() ? "*" : rest.substr(0, kOperandMax), from, err);
            }
        }
        if (relative_everywhere(p)) return line('-', p.substr(0, kOperandMax), from, err);
        return true;
    }

    // Writes the inclusion, its environment, then its command. A text of "a b" gives
    // "+database,a,b".
    bool database(const qds_item *db, int *err)
    {
        std::vector<std::string> toks = tokens(db->text, TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY);
        if (!toks.empty()) {
            std::string operand = "database";
            for (const std::string &t : toks)
                operand += "," + t;
            if (!line('+', operand, db, err)) return false;
        }
        for (const qds_item *c = db->first_child; c != nullptr; c = c->next) {
            if (c->kind == QDS_SETENV && !line('S', c->text, c, err)) return false;
            if (c->kind == QDS_UNSETENV && !line('U', c->text, c, err)) return false;
        }
        // "login as" stays in the expanded dataset only: the engine counts
        // an "L" line as an error and would abort the backup.
        CommandLine cmd;
        // All command statements are folded into one line, so this pass ends before the "X" line
        // is written; no words means no such line.
        for (const qds_item *c = db->first_child; c != nullptr; c = c->next)
            cmd.apply(c);
        if (!cmd.words.empty() && !line('X', cmd.text(), db, err)) return false;
        // A database has no path to be relative to, so an earlier include path must not be matched
        // against the excludes that follow.
        have_path = false;
        path.clear();
        in_inclusion = true;
        return true;
    }

    bool item(const qds_item *i, int *err)
    {
        switch (i->kind) {
        case QDS_INCLUDE_PATH:
            path = i->text;
            have_path = true;
            in_inclusion = true;
            return line('+', path, i, err);
        case QDS_INCLUDE_ALL_FS:
        case QDS_INCLUDE_LOCAL_FS:
        case QDS_INCLUDE_REMOTE_FS:
            // File system inclusions write nothing here, and statements after them are skipped
            // until the next path or database inclusion.
            have_path = false;
            path.clear();
            in_inclusion = false;
            return true;
        case QDS_INCLUDE_DATABASE:
            return database(i, err);
        default:
            break;
        }
        if (!in_inclusion) return true;
        switch (i->kind) {
        case QDS_EXCLUDE_PATH:
            return exclude_path(i->text, i, err);
        case QDS_EXCLUDE_NAME:
            return line('!', i->text, i, err);
        case QDS_EXCLUDE_FILE:
            return line('F', i->text, i, err);
        case QDS_EXCLUDE_DIR:
            return line('D', i->text, i, err);
        case QDS_EXCLUDE_DB_FILES:
            return line('~', "files", i, err);
        case QDS_CROSS_LOCAL:
            return line('@', "crosslocalmountpoints", i, err);
        case QDS_CROSS_REMOTE:
            return line('@', "crossremotemountpoints", i, err);
        case QDS_CROSS_ALL:
            return line('@', "crossallmountpoints", i, err);
        case QDS_BEFORE_BACKUP:
            // The letter's case carries the optional flag: lower case for an optional program,
            // upper case for a required one.
            return line(i->optional ? 'b' : 'B', i->text, i, err);
        case QDS_AFTER_BACKUP:
            return line(i->optional ? 'a' : 'A', i->text, i, err);
        default:
            return true;
        }
    }

    // Walks depth first, each item before its children, so an inclusion's "+" line precedes its
    // options. The writer's state carries over from item to item, which makes sibling order
    // matter.
    bool visit(const qds_item *first, int *err)
    {
        for (const qds_item *i = first; i != nullptr; i = i->next)
            if (!item(i, err) || !visit(i->first_child, err)) return false;
        return true;
    }
};

} // namespace

// Opens the file, lets BdfWriter walk the host's children, and removes the file again unless at
// least one line was written and everything succeeded.
int qds__write_bdf(const qds_item *host, const char *path, int *err)
{
    *err = 0;
    if (host == nullptr) return fail(err, QDS_ERR_NO_DATA);
    // O_NOFOLLOW makes the open fail when the last component of path is a symbolic link, so a
    // link's target is not truncated.
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(err, ER_SYSTEM_BASE + errno);
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set explicitly.
    if (::fchmod(fd, 0644) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(err, ER_SYSTEM_BASE + e);
    }
    BdfWriter w;
    w.fd = fd;
    bool ok = w.visit(host->first_child, err);
    // A late write error can surface at close, so it counts as a failure, but it does not replace
    // an error already reported.
    if (::close(fd) != 0 && ok) ok = fail(err, ER_SYSTEM_BASE + errno) != 0;
    if (!ok || !w.any) {
        ::unlink(path);
        return ok ? fail(err, QDS_ERR_NO_DATA) : 0;
    }
    return 1;
}
