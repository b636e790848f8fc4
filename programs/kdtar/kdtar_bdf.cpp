// The backup description file reader: one BDF (and the BDFs it includes)
// into the inclusion list, with exclusions, attachments, change directories
// and mount crossing.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/archive/common/qtar_glob.h"

namespace kd::qtar
{
namespace
{

// Parser::parse reports a line of this length or more as "line too long" and ignores it, so 2047
// characters pass and 2048 do not. load_remote sizes its line buffer from the same constant.
constexpr size_t kLineMax = 2048;
constexpr size_t kItemMax = 2047;

// Copies the text with its terminator into qalloc memory, because the lists built here are plain C
// structures released with qfree. Running out of memory ends the program through qtar__fatal, so
// callers use the result without testing it.
char *dup(const std::string &s, const char *tag)
{
    auto *p = static_cast<char *>(qalloc(s.size() + 1, tag));
    if (!p) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int syntax_of(int name_type)
{
    return name_type == QTAR_NAMETYPE_NT ? FS_SYNTAX_DRIVE : FS_SYNTAX_SLASH;
}

// A leading slash or backslash counts under either name type; the drive form counts just for NT
// and is judged by the colon in second place. Empty text is not absolute, so callers report a
// missing path separately.
bool is_absolute(const std::string &p, int name_type)
{
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
    return name_type == QTAR_NAMETYPE_NT && p.size() >= 2 && p[1] == ':';
}

// Rewrites backslash pairs from left to right. An unknown pair is copied whole and stepped over,
// so in two backslashes followed by "t" the second one does not start a tab escape. A lone
// backslash at the end stays as it is.
void decode_escapes(std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out += t[i];
            continue;
        }
        char n = t[i + 1];
        switch (n) {
        case 't':
        case '\t':
            out += '\t';
            ++i;
            continue;
        case ' ':
            out += ' ';
            ++i;
            continue;
        case '?':
            out += '\x7f';
            ++i;
            continue;
        case 'b':
            out += '\b';
            ++i;
            continue;
        case 'f':
            out += '\f';
            ++i;
            continue;
        case 'n':
            out += '\n';
            ++i;
            continue;
        case 'r':
            out += '\r';
            ++i;
            continue;
        // Takes up to three octal digits after the zero: \0101 gives 1*64 + 0*8 + 1 = 65, the
        // letter A. Setting i to j - 1 lets the loop's own increment land on the first unread
        // character. With no digit after it, the pair is copied unchanged.
        case '0': {
            size_t j = i + 2;
            int v = 0, digits = 0;
            while (j < t.size() && digits < 3 && t[j] >= '0' && t[j] <= '7') {
                v = v * 8 + (t[j] - '0');
                ++j;
                ++digits;
            }
            if (digits == 0) break;
            out += static_cast<char>(v);
            i = j - 1;
            continue;
        }
        default:
            break;
        }
        out += t[i];
        out += n;
        ++i;
    }
    t = out;
}

// The path text of a line: blanks off both ends, escapes decoded when the
// text is a slash path, trailing separators trimmed.
std::string clean(std::string t, char kind, int name_type)
{
    // For these line kinds NT backslashes become slashes before anything else, so no escapes are
    // left to decode. A ":" host line is not in the set and keeps its backslashes.
    if (name_type == QTAR_NAMETYPE_NT && std::strchr("+-!FD~.C", kind))
        for (char &c : t)
            if (c == '\\') c = '/';
    size_t b = t.find_first_not_of(" \t");
    t = b == std::string::npos ? "" : t.substr(b);
    // Must be settled before the trimming loop, which treats a blank after a backslash differently
    // in slash text.
    bool slash = t.find('/') != std::string::npos;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) {
        if (slash && t.size() >= 2 && t[t.size() - 2] == '\\' && t.back() != '\n') break;
        t.pop_back();
    }
    if (slash) decode_escapes(t);
    if (!t.empty()) {
        // fs__trim_com edits a C string in place, so the text goes through a writable, terminated
        // copy. Reading it back as a C string picks up the shortened length.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        fs__trim_com(buf.data(), syntax_of(name_type));
        t = buf.data();
    }
    return t;
}

// Walks the link pointers to the end, which keeps attachments in the order of their lines and
// handles an empty list without a special case. The text is copied, so the caller keeps its own
// string.
void append_attachment(qtar_attachment **list, const std::string &text)
{
    auto *a = static_cast<qtar_attachment *>(qalloc(sizeof(qtar_attachment), "CVbd/attachment"));
    if (!a) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
    a->text = dup(text, "CVbd/attachment");
    a->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = a;
}

// State shared by a BDF and the files it includes: parse() calls itself on the same object for
// each "." line, so entries, global items and the error count build up across files. What belongs
// to one file is kept in parse()'s locals. The global lists and the global change directory are
// owned here until parse_top copies them into the entries and frees them.
struct Parser {
    // parse_top fills this and the next member by position, so the two must stay first and in this
    // order.
    qtar_bdf *bdf;
    int ndmp_client;
    qtar_exclusion *global_excl = nullptr;
    qtar_attachment *global_att = nullptr;
    char *global_chdir = nullptr;
    // Mount bits from "@" lines read before any entry exists. Each new entry starts with them;
    // later "@" lines change just the latest entry.
    int global_cross = 0;
    // The last entry created in any file so far. New entries are linked after it, and exclusion
    // and "@" lines attach to it. After an include returns it may name an entry of the included
    // file, while the outer file's "current" still names its own last one.
    qtar_bdf_entry *tail = nullptr;
    int inclusions = 0;
    // Reads the file named by a "." line. Without a loader such a line is fatal, just like a file
    // that can't be read.
    bool (*load)(const std::string &name, std::string *text) = nullptr;
    bool resolve = false; // ":" lines name a client host of the session

    // Reports and counts without stopping, so a single run lists the mistakes of the whole BDF;
    // qtar__read_bdf aborts afterwards if the count is not zero. Messages sent through cvwarn are
    // not counted. The format is argument 2 in the attribute because the object itself is argument
    // 1.
    void error(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        cvtagmsg(CV_LEVEL_ERROR, format, args);
        va_end(args);
        ++bdf->errors;
    }

    int parse(const std::string &file, const std::string &text, int name_type, int check_off);
};

// Goes through the text line by line, with the first character choosing the action. The result
// counts "+" lines that had a path, includes added in, even those later rejected, whereas
// bdf->count counts the entries really made. name_type and check_off are passed by value: an "N"
// or ":" line changes them for the rest of this file and for files included after it, but not for
// the file that included this one.
int Parser::parse(const std::string &file, const std::string &text, int name_type, int check_off)
{
    const char *f = file.c_str();
    // While skip is set, exclusion lines are dropped: before the first "+" of a file and after an
    // overlong inclusion. pending_db means that the latest "+" allows one "X" line.
    bool skip = true, pending_db = false;
    qtar_bdf_entry *current = nullptr; // the last "+" of this file
    int count = 0, line_no = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.size() >= kLineMax) {
            error("** BDF error in \"%s\" -- line %d: %s\n", f, line_no, "line too long");
            continue;
        }
        // The kind must stand in the very first column; a line that starts with a blank ends in
        // the illegal character error.
        if (line.empty() || line[0] == '#') continue;
        char kind = line[0];
        std::string arg = line.substr(1);
        switch (kind) {
        case '+': {
            skip = false;
            pending_db = false;
            std::string path = clean(arg, kind, name_type);
            if (path.empty()) {
                error("** BDF error in \"%s\" -- line %d: Missing pathname for inclusion\n", f,
                      line_no);
                break;
            }
            ++count;
            unsigned char f1 = 0, f2 = 0, f3 = 0;
            int db = db_bits(path, &f1, &f2, &f3, 0x02);
            // Set just for a name where db_bits returns zero and flags QTAR_NAME_DB_OTHER. The
            // next "+" clears it again, so an "X" line can't reach past its own inclusion.
            if (db == 0 && (f1 & QTAR_NAME_DB_OTHER)) pending_db = true;
            // The length and absolute path rules apply only to names for which db_bits returns
            // nonzero; other names go straight to an entry.
            if (db != 0) {
                if (path.size() > QTAR_PATH_MAX) {
                    cvwarn("line %d: Pathname exceeds maximum length of %d characters. This path "
                           "is not processed.\n",
                           line_no, QTAR_PATH_MAX);
                    // tail still points to the previous entry, so without skip the exclusions
                    // meant for this dropped path would be attached to that one.
                    skip = true;
                    current = nullptr;
                    break;
                }
                if (name_type == QTAR_NAMETYPE_NT && !check_off && !is_absolute(path, name_type)) {
                    error("** BDF error in \"%s\" -- line %d: NT bdfs cannot contain relative "
                          "pathnames\n",
                          f, line_no);
                    // Set at once so that the general QTAR_STATUS_BDF_INVALID at the end of
                    // parse(), which fills in just an empty status, does not replace this one.
                    bdf->status = QTAR_STATUS_BDF_RELATIVE;
                    current = nullptr;
                    break;
                }
            }
            auto *e = static_cast<qtar_bdf_entry *>(
                qalloc(sizeof(qtar_bdf_entry), "CVbd/parse_bdf_internal/np/1"));
            if (!e) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
            *e = qtar_bdf_entry{};
            e->path = dup(path, "CVbd/parse_bdf_internal/np/1");
            e->flags1 = f1;
            e->flags2 = f2;
            e->flags3 = f3;
            e->cross = global_cross;
            (tail ? tail->next : bdf->entries) = e;
            tail = e;
            current = e;
            ++bdf->count;
            break;
        }
        case '-':
        case '!':
        case 'F':
        case 'D':
        case '~': {
            std::string t = clean(arg, kind, name_type);
            // The file type is checked before skip is looked at, so a wrong type is reported even
            // where the exclusion would be dropped.
            if (kind == '~') {
                if (t.empty()) {
                    error("** BDF error in \"%s\" -- line %d: Missing file type for tervane "
                          "exclusion\n",
                          f, line_no);
                    break;
                }
                if (t != "files") {
                    error("** BDF error in \"%s\" -- line %d: Invalid file type for tervane "
                          "exclusion(Valid file type: files)\n",
                          f, line_no);
                    break;
                }
            }
            if (skip) break;
            if (kind != '~') {
                if (!check_off && is_absolute(t, name_type)) {
                    if (name_type == QTAR_NAMETYPE_NT)
                        error(
                            "** BDF error in \"%s\" -- line %d: Exclusion pathnames must be "
                            "relative.\n"
                            "       They cannot begin with \"/\", \"\\\", or a drive specifier.\n",
                            f, line_no);
                    else
                        error("** BDF error in \"%s\" -- line %d: Exclusion pathnames must be "
                              "relative.\n"
                              "       They cannot begin with \"/\".\n",
                              f, line_no);
                    break;
                }
                if (t.empty()) {
                    error("** BDF error in \"%s\" -- line %d: Missing pathname for exclusion\n", f,
                          line_no);
                    break;
                }
                if (t.size() > QTAR_PATH_MAX) {
                    cvwarn("line %d: Pathname exceeds maximum length of %d characters. This path "
                           "is not processed.\n",
                           line_no, QTAR_PATH_MAX);
                    break;
                }
            }
            // With check_off the line has been checked for missing or overlong text, but nothing
            // is stored.
            if (check_off) break;
            auto *x = static_cast<qtar_exclusion *>(
                qalloc(sizeof(qtar_exclusion), "CVbd/parse_bdf_internal/ep"));
            if (!x) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
            *x = qtar_exclusion{};
            x->anywhere = kind != '-';
            x->db_files = kind == '~';
            x->files_only = kind == 'F';
            x->dirs_only = kind == 'D';
            std::string pattern = kind == '-' ? "./" + t : kind == '~' ? "" : "*/" + t;
            x->pattern = dup(pattern, "CVbd/parse_bdf_internal/ep");
            // New exclusions go to the front, so an entry holds them in reverse line order.
            qtar_exclusion **list = tail ? &tail->exclusions : &global_excl;
            x->next = *list;
            *list = x;
            break;
        }
        // The included file is parsed in place, so its entries fall between those before and after
        // this line. A missing include ends the program at once instead of being counted as an
        // error.
        case '.': {
            std::string name = clean(arg, kind, name_type);
            std::string sub;
            if (!load || !load(name, &sub))
                qtar__fatal(QTAR_STATUS_BDF_NOT_FOUND, "can't read BDF include file %s - %s\n",
                            name.c_str(), "file not found");
            count += parse(name, sub, name_type, check_off);
            break;
        }
        case ':': {
            std::string host = clean(arg, kind, name_type);
            // Repeating the same host is accepted; the names are compared exactly. Once a host is
            // known, an empty name also ends here, since it differs from it.
            if (bdf->client && host != bdf->client) {
                error("BDF error in \"%s\" -- line %d: Only one data host may be specified\n", f,
                      line_no);
                break;
            }
            if (host.empty()) {
                error("** BDF error in \"%s\" -- line %d: Missing hostname\n", f, line_no);
                break;
            }
            if (!bdf->client) bdf->client = dup(host, "CVqtar/bdf client");
            // Naming the client can change how the remaining lines are read. If the data turns out
            // to be local, the name type follows the session's NDMP setting; otherwise check_off
            // stops the path checks that depend on this host, and exclusions, before/after
            // programs and change directories are no longer stored.
            if (resolve) {
                int err = 0;
                if (!set_client(host.c_str(), &err))
                    qtar__fatal(QTAR_STATUS_CLIENT,
                                "can't read information for named client host %s - %s\n",
                                host.c_str(), er__get_error(err));
                const Session &s = session();
                if (s.data_local)
                    name_type = s.ndmp_client ? QTAR_NAMETYPE_UNIX : QTAR_NAMETYPE_NT;
                else
                    check_off = 1;
            }
            break;
        }
        case '@': {
            // Compared as written, without trimming, so a stray blank makes the type invalid. Bits
            // add up: the local and remote lines together give the same as "crossallmountpoints".
            std::string w = arg;
            int bits = w == "crosslocalmountpoints"    ? QTAR_CROSS_LOCAL
                       : w == "crossremotemountpoints" ? QTAR_CROSS_REMOTE
                       : w == "crossallmountpoints"    ? QTAR_CROSS_LOCAL | QTAR_CROSS_REMOTE
                                                       : 0;
            if (w.empty())
                error("** BDF error in \"%s\" -- line %d: Missing mount type \n", f, line_no);
            else if (!bits)
                error("** BDF error in \"%s\" -- line %d: Invalid mount type \n", f, line_no);
            else if (tail)
                tail->cross |= bits;
            else
                global_cross |= bits;
            break;
        }
        case 'A':
        case 'B':
        case 'a':
        case 'b': {
            // An NDMP client is treated like NT here: backslashes become slashes and the program
            // path need not start with "/". The text does not go through clean(), so escapes stay
            // undecoded and trailing separators stay in place.
            bool windows = name_type == QTAR_NAMETYPE_NT || ndmp_client;
            std::string p = arg;
            if (windows)
                for (char &c : p)
                    if (c == '\\') c = '/';
            size_t b = p.find_first_not_of(" \t");
            p = b == std::string::npos ? "" : p.substr(b);
            while (!p.empty() && (p.back() == ' ' || p.back() == '\t'))
                p.pop_back();
            if (p.empty()) {
                error("** BDF error in \"%s\" -- line %d: Missing pathname for before/after "
                      "executable\n",
                      f, line_no);
                break;
            }
            // Unlike an overlong inclusion, exclusion or change directory, which gives a warning,
            // this counts as an error.
            if (p.size() > QTAR_PATH_MAX) {
                error("** BDF error in \"%s\" -- line %d: Pathname exceeds maximum length of %d "
                      "characters\n",
                      f, line_no, QTAR_PATH_MAX);
                break;
            }
            if (check_off) break;
            if (!windows && p[0] != '/') {
                error("** BDF error in \"%s\" -- line %d: Executable pathnames must be absolute.\n"
                      "       They must begin with \"/\".\n",
                      f, line_no);
                break;
            }
            // The kind letter stays as the first character of the stored text, since the list node
            // has no other mark: "A /usr/bin/x" is kept as "A/usr/bin/x". Before the first
            // inclusion of this file the program is global.
            append_attachment(current ? &current->attachments : &global_att,
                              std::string(1, kind) + p);
            break;
        }
        case 'C': {
            std::string p = clean(arg, kind, name_type);
            if (p.empty()) {
                error("** BDF error in \"%s\" -- line %d: missing pathname for change-dir\n", f,
                      line_no);
                break;
            }
            if (p.size() > QTAR_PATH_MAX) {
                cvwarn("line %d: Pathname exceeds maximum length of %d characters. This path is "
                       "not processed.\n",
                       line_no, QTAR_PATH_MAX);
                break;
            }
            if (check_off) break;
            if (!is_absolute(p, name_type)) {
                if (name_type == QTAR_NAMETYPE_NT)
                    error(
                        "** BDF error in \"%s\" -- line %d: change-dir pathnames must be absolute\n"
                        "       and begin with \"<drive>:/\" or \"<drive>:\\\".\n",
                        f, line_no);
                else
                    error(
                        "** BDF error in \"%s\" -- line %d: change-dir pathnames must be absolute\n"
                        "       and begin with \"/\".\n",
                        f, line_no);
                break;
            }
            // An inclusion takes one change directory and the BDF one global one; a second is an
            // error and the first stays. parse_top gives the global one to entries that have none.
            if (current) {
                if (current->chdir)
                    error("** BDF error in \"%s\" -- line %d: change-dir pathname already "
                          "specified\n",
                          f, line_no);
                else
                    current->chdir = dup(p, "CVbd/parse_bdf_internal/chdir");
            } else if (global_chdir) {
                error("** BDF error in \"%s\" -- line %d: global change-dir pathname already "
                      "specified\n",
                      f, line_no);
            } else {
                global_chdir = dup(p, "CVbd/parse_bdf_internal/global chdir");
            }
            break;
        }
        // Read with atoi, so text that is not a number gives 0.
        case 'N':
            name_type = std::atoi(arg.c_str());
            break;
        // "S" needs exactly a name and a value, "U" exactly a name. The tokens serve just to check
        // the line; what is stored is the raw text with its quotes, so whoever uses the attachment
        // has to split it again.
        case 'S':
        case 'U': {
            tx_token_state st{};
            st.cursor = arg.c_str();
            st.flags = TX_TOK_QUOTES;
            std::vector<char> tok(arg.size() + 2);
            int err = 0;
            // A false return means either the end of the text or a failure, and err tells which.
            // That is why err is looked at after each call that returns false, including the last
            // one below, where the end of the text is the good result.
            if (!tx__next_token_int(&st, tok.data(), &err)) {
                if (err)
                    error("** BDF error in \"%s\" -- line %d: %s\n", f, line_no,
                          er__get_error(err));
                else
                    error("** BDF error in \"%s\" -- line %d:%svar name missing\n", f, line_no,
                          kind == 'S' ? "" : " ");
                break;
            }
            if (kind == 'S' && !tx__next_token_int(&st, tok.data(), &err)) {
                if (err)
                    error("** BDF error processing variable \"%s\" - %s\n", arg.c_str(),
                          er__get_error(err));
                else
                    error("** BDF error in \"%s\" -- line %d: var value missing\n", f, line_no);
                break;
            }
            if (tx__next_token_int(&st, tok.data(), &err)) {
                error(kind == 'S' ? "** BDF error in \"%s\" -- line %d: to many arguments\n"
                                  : "** BDF error in \"%s\" -- line %d: too many arguments\n",
                      f, line_no);
                break;
            }
            if (err) {
                error("** BDF error in \"%s\":line %d: %s\n", f, line_no, er__get_error(err));
                break;
            }
            // Variables of the dynamic loader would change what every before
            // or after program loads.
            if (arg.find_first_not_of(" \t") != std::string::npos &&
                arg.compare(arg.find_first_not_of(" \t"), 3, "LD_") == 0) {
                cvwarn("line %d: LD_ variables are not set for before/after programs\n", line_no);
                break;
            }
            // Without an inclusion in this file the line is checked and then dropped; variables
            // have no global form, unlike before/after programs.
            if (current) append_attachment(&current->attachments, std::string(1, kind) + arg);
            break;
        }
        case 'X':
            // One "X" line uses up the permission, so a second one after the same inclusion is an
            // error.
            if (!pending_db) {
                error("** BDF error in \"%s\" -- line %d: Extrinsic DB command unexpected\n", f,
                      line_no);
                break;
            }
            pending_db = false;
            if (current) append_attachment(&current->attachments, "X" + arg);
            break;
        case 't':
            // The last "t" line wins, so the earlier copy is released first.
            qfree(bdf->ndmp_type);
            bdf->ndmp_type = dup(arg, "CVqtar/bdf/NDMP backup type");
            break;
        default:
            error("** BDF error in \"%s\" -- line %d: Illegal leading character ('%c')\n", f,
                  line_no, kind);
        }
    }
    // Makes sure that a BDF with errors has a nonzero status, which qtar__read_bdf passes to
    // qtar__fatal, while a more specific status set earlier is kept.
    if (bdf->errors && !bdf->status) bdf->status = QTAR_STATUS_BDF_INVALID;
    return count;
}

// Returns false only if the file can't be opened; an empty file gives empty text and true. The
// reason for a failure is left in errno, where qtar__read_bdf picks it up.
bool load_local(const std::string &name, std::string *text)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

void free_attachments(qtar_attachment *a)
{
    while (a) {
        // The link is read before the node that holds it is freed.
        qtar_attachment *n = a->next;
        qfree(a->text);
        qfree(a);
        a = n;
    }
}

void free_exclusions(qtar_exclusion *x)
{
    while (x) {
        qtar_exclusion *n = x->next;
        qfree(x->pattern);
        qfree(x);
        x = n;
    }
}

// Static because the session keeps a pointer to it after qtar__read_bdf returns.
qtar_bdf g_bdf;

// Kind of a BDF among the configuration manager's cached files.
constexpr int kBdfFileKind = 9;

// A BDF kept on another host comes through that host's service daemon.
bool load_remote(const char *host_name, const char *path, std::string *text, int *err)
{
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, host_name, &object, err)) return false;
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, reinterpret_cast<qho_host *>(object));
    cvcf_cached_file *entry = nullptr;
    bool ok = cvcf__cache_file(&d, kBdfFileKind, path, &entry, err);
    if (ok) {
        char line[kLineMax + 1];
        int e = 0;
        while (cvcf__next_line_cb(entry, line, sizeof line, &e)) {
            *text += line;
            // parse() splits the text at newlines, so one is added when the line came without it.
            if (text->empty() || text->back() != '\n') *text += '\n';
        }
        cvcf__free_cached_file(entry, 0, &e);
    }
    qob__free(object);
    return ok;
}

} // namespace
} // namespace kd::qtar

using namespace kd::qtar;

namespace kd::qtar
{
namespace
{

// Parses the text and then hands out the global items, which can happen only now because
// inclusions may follow the lines that set them. Each entry gets its own copies, since
// qtar__free_bdf releases the entries one by one.
int parse_top(const char *file, const char *text, int name_type, int ndmp_client, qtar_bdf *bdf,
              bool resolve)
{
    Parser p{bdf, ndmp_client};
    p.load = load_local;
    p.resolve = resolve;
    int count = p.parse(file, text, name_type, 0);
    // Global items reach every inclusion, after its own.
    for (qtar_bdf_entry *e = bdf->entries; e; e = e->next) {
        for (qtar_exclusion *g = p.global_excl; g; g = g->next) {
            auto *x = static_cast<qtar_exclusion *>(
                qalloc(sizeof(qtar_exclusion), "CVbd/parse_bdf_internal/ep"));
            if (!x) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
            *x = *g;
            // The structure copy above also copied the pattern pointer and the link. Both must be
            // replaced, or several entries would free the same pattern and share the tail of the
            // global list.
            x->pattern = dup(g->pattern, "CVbd/parse_bdf_internal/ep");
            x->next = nullptr;
            qtar_exclusion **end = &e->exclusions;
            while (*end)
                end = &(*end)->next;
            *end = x;
        }
        for (qtar_attachment *a = p.global_att; a; a = a->next)
            if (std::strchr("ABab", a->text[0])) append_attachment(&e->attachments, a->text);
        // An inclusion's own change directory takes precedence over the global one.
        if (!e->chdir && p.global_chdir)
            e->chdir = dup(p.global_chdir, "CVbd/parse_bdf_internal/chdir");
    }
    free_exclusions(p.global_excl);
    free_attachments(p.global_att);
    qfree(p.global_chdir);
    return count;
}

} // namespace
} // namespace kd::qtar

// Parses text already in memory. Client hosts are recorded but the session is left alone, and
// counted errors stay in bdf for the caller to look at; a missing include file is still fatal. bdf
// must come in empty, because the first inclusion overwrites bdf->entries. Release the result with
// qtar__free_bdf.
extern "C" int qtar__parse_bdf_text(const char *file, const char *text, int name_type,
                                    int ndmp_client, qtar_bdf *bdf)
{
    return parse_top(file, text, name_type, ndmp_client, bdf, false);
}

namespace
{

// Leaves the entry with an empty list, so qtar__expand_bdf_paths can be called again on the same
// entry.
void free_matches(qtar_bdf_entry *e)
{
    for (int i = 0; i < e->match_count; ++i)
        qfree(e->matches[i]);
    qfree(e->matches);
    e->matches = nullptr;
    e->match_count = 0;
}

} // namespace

// Fills e->matches from e->path and drops the result of an earlier call. Returns 0 only when a
// wildcard matched nothing, after a warning. A path without "*" or "?", or any path when
// no_wildcard is set, becomes its own single match without a check that it exists.
extern "C" int qtar__expand_bdf_paths(qtar_bdf_entry *e, int no_wildcard)
{
    free_matches(e);
    std::vector<std::string> found;
    std::string path = e->path;
    if (!no_wildcard && path.find_first_of("*?") != std::string::npos) {
        int flags = GLOB_X_IGNORECASE;
        if (path.find('/') != std::string::npos) flags |= GLOB_X_QUOTE;
        glob_result g{};
        if (glob_expand(path.c_str(), flags, nullptr, &g) != 0) {
            glob_free(&g);
            return 1;
        }
        if (g.count == 0) {
            glob_free(&g);
            cvwarn("no match for wildcard \"%s\"\n", e->path);
            return 0;
        }
        // The names belong to the glob result and start at index g.offs, so they are copied out
        // before glob_free.
        for (int i = 0; i < g.count; ++i)
            found.emplace_back(g.pathv[g.offs + i]);
        glob_free(&g);
    } else {
        found.push_back(path);
    }
    e->matches =
        static_cast<char **>(qalloc(found.size() * sizeof(char *), "CVbd/expand_bdf_paths"));
    if (!e->matches) qtar__fatal(QTAR_STATUS_NO_MEMORY, "out of memory\n");
    for (const std::string &f : found)
        e->matches[e->match_count++] = dup(f, "CVbd/expand_bdf_paths");
    return 1;
}

// Releases what the structure holds, not the structure itself, and resets it so that it can be
// filled again. Each entry is unlinked from the head before it is freed.
extern "C" void qtar__free_bdf(qtar_bdf *bdf)
{
    while (qtar_bdf_entry *e = bdf->entries) {
        bdf->entries = e->next;
        free_matches(e);
        free_exclusions(e->exclusions);
        free_attachments(e->attachments);
        tx__free_text_list(&e->volumes);
        qfree(e->chdir);
        qfree(e->path);
        qfree(e);
    }
    qfree(bdf->client);
    qfree(bdf->ndmp_type);
    *bdf = qtar_bdf{};
}

extern "C" qtar_bdf *qtar__session_bdf(void)
{
    return session().bdf;
}

// Splits "host:path" at the first colon, unless the name starts with a backslash or the colon
// comes first or follows a backslash: "hostA:/etc/x.bdf" gives host "hostA" and path "/etc/x.bdf".
// Without a host, *host stays null and a relative path is completed from the working directory.
// Returns 0 with *err set and both results null on failure; otherwise the caller frees them with
// qfree.
extern "C" int qtar__resolve_bdf_name(const char *name, char **host, char **path, int *err)
{
    *host = nullptr;
    *path = nullptr;
    *err = 0;
    std::string n = name;
    size_t colon = n.find(':');
    std::string h, p = n;
    if (!n.empty() && n[0] != '\\' && colon != std::string::npos && colon > 0 &&
        n[colon - 1] != '\\') {
        h = n.substr(0, colon);
        p = n.substr(colon + 1);
        if (h.size() > 127) {
            *err = QHO_ERR_HOST_NAME_TOO_LONG;
            return 0;
        }
    }
    if (!h.empty()) {
        // The working directory here means nothing on another host, so a path with a host must be
        // absolute already, in slash, backslash or drive form.
        if (p.empty() || (p[0] != '/' && p[0] != '\\' && !(p.size() > 1 && p[1] == ':'))) {
            *err = ER_SYSTEM_BASE + EINVAL;
            return 0;
        }
        *host = dup(h, "CVqtar/bdf host");
    } else if (p.empty() || p[0] != '/') {
        char cwd[1280];
        // The joined path must leave room for a terminator in 1280 bytes: "/home/u" and "x.bdf"
        // need 7 + 1 + 5 = 13 characters, and 1279 is the most accepted.
        if (!getcwd(cwd, sizeof cwd) || std::strlen(cwd) + 1 + p.size() >= 1280) {
            *err = ER_SYSTEM_BASE + ENAMETOOLONG;
            return 0;
        }
        p = std::string(cwd) + "/" + p;
    }
    *path = dup(p, "CVqtar/constructed absolute path");
    return 1;
}

// Resolves the name, loads the text from this host or another, and parses it into g_bdf. Any
// failure, including errors counted during parsing, ends in qtar__fatal, so a caller that gets a
// result has a BDF without counted errors.
extern "C" int qtar__read_bdf(const char *name, int name_type, int ndmp_client)
{
    char *host = nullptr, *path = nullptr;
    int err = 0;
    if (!qtar__resolve_bdf_name(name, &host, &path, &err))
        qtar__fatal(QTAR_STATUS_CLI, "can't resolve BDF name %s - %s\n", name, er__get_error(err));
    std::string text;
    bool ok = host ? load_remote(host, path, &text, &err) : load_local(path, &text);
    if (!ok)
        qtar__fatal(QTAR_STATUS_BDF_NOT_FOUND, "can't read BDF %s - %s\n", name,
                    host ? er__get_error(err) : std::strerror(errno));
    qfree(host);
    g_bdf = qtar_bdf{};
    session().bdf = &g_bdf;
    int count = parse_top(path, text.c_str(), name_type, ndmp_client, &g_bdf, true);
    qfree(path);
    if (g_bdf.errors)
        qtar__fatal(g_bdf.status, "%d BDF error%s found - aborting session\n", g_bdf.errors,
                    g_bdf.errors > 1 ? "s" : "");
    // Checked after parsing because a ":" line may have changed data_local. g_bdf.count is used
    // instead of count, which also includes overlong paths that made no entry.
    if (session().data_local && g_bdf.count == 0)
        qtar__fatal(QTAR_STATUS_BDF_INVALID, "no files to dump.\n");
    return count;
}
