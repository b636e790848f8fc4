// kdixd: the catalog index daemon of one client host (README.md). The
// command line is read here; what the frame takes is passed on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "programs/kdixd/internal/index_daemon_internal.h"
#include "platform/common/version.h"

namespace
{

// Turns the command line into a running index daemon or, when -u names a parent port, into an
// updater. The words are first split at blanks, then sorted into three places: the daemon's
// settings, the list rest that is handed to the frame, and a few locals meant for the updater. An
// updater leaves before the frame is set up. Otherwise the client's identity and the lock name are
// derived from the settings, a dmn_daemon record is filled with limits and callbacks, and
// dmn__main runs on rest, its result being the exit status.
const dmn_level_row kLevels[] = {
    {"debug2", 0}, {"debug1", 1}, {"note", 2},  {"progress", 3}, {"info", 4},
    {"warn", 5},   {"error", 6},  {"fatal", 7}, {nullptr, 0},
};

// Also handed to the frame as r.usage, so the text has to suit both the parser here and the frame.
const char kUsage[] = "usage: kdixd { -V } | { [-c] [-d] [-i <it>] [-m] [-r] [-t] [-u <port>] \\\n"
                      "             [<indexclient>] [<port>] }\n"
                      "    -V        show version number and exit\n"
                      "    -c        show RPC connects/disconnects\n"
                      "    -d        set debug2 mode\n"
                      "    -i <it>   set import threshold to <it>\n"
                      "    -m        show heap consumption on exit\n"
                      "    -r        show certain RPC messages\n"
                      "    -t        timeout foreground operations\n"
                      "    -u <port> run as updater; parent is listening on port <port>\n";

// Accepts a non-empty run of digits and nothing else: "8080" passes, while null, "", "-1" and
// "80a" fail. The option code relies on null failing here when a value is missing. The size of the
// number is not looked at, so a caller with a range tests it afterwards.
bool decimal(const char *t)
{
    if (t == nullptr || *t == '\0') return false;
    for (const char *c = t; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Ends with null because no count goes to the frame with it; a new line belongs before the null.
const char *const kHelp[] = {
    "ft             show the qix file table",
    "rs             retry the file table's startup",
    "qixscan        rescan the client's index directory",
    "srpc/nsrpc     QIX message trace on/off",
    "enbu/disu      permit/forbid imports",
    "clup FLAGS     queue the cleanups of the hex flags",
    "url            show the update request list",
    "ascscan        scan for index files",
    nullptr,
};

} // namespace

int main(int argc, char **argv)
{
    ixd_settings *s = ixd__settings();
    // The default has to be in place before the options are read, so that -i can replace it.
    s->import_threshold = 48828;
    // The frame takes -c, -d, -V and the port; the daemon's own letters and
    // its operands are read here.
    std::vector<char *> rest{argv[0]};
    // The frame's argument list holds char pointers, so this word needs writable storage that
    // lasts as long as rest is in use.
    static std::string dd = "-d";
    int updater_port = 0, fork_sleep = 0;
    const char *status_path = nullptr;
    // The service daemon passes a qualifier such as "-a hostA" as one
    // word: a word holding blanks is taken as the words it holds.
    static std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w.find(' ') == std::string::npos) {
            words.push_back(w);
            continue;
        }
        // Cuts at each blank and drops empty pieces: "-a  hostA" with two blanks gives "-a" and
        // "hostA", with no empty word between them.
        for (size_t at = 0; at < w.size();) {
            size_t end = w.find(' ', at);
            if (end == std::string::npos) end = w.size();
            if (end > at) words.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
    static std::vector<char *> split{argv[0]};
    // Pointers are taken only once words is complete, since a later push_back could move the
    // strings and leave these dangling. The closing null keeps argv[argc] null, as in the vector
    // main was given, and is not counted in argc.
    for (std::string &w : words) split.push_back(w.data());
    split.push_back(nullptr);
    argc = static_cast<int>(split.size()) - 1;
    argv = split.data();
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // A lone "-" is no option and goes on to the operands. Letters may share a word: "-rt"
        // sets both rpc_trace and keep_timeout.
        if (a[0] == '-' && a[1] != '\0') {
            for (const char *l = a + 1; *l != '\0'; ++l) {
                switch (*l) {
                case 'a':
                    s->ascii_only = 1;
                    break;
                case 'r':
                    s->rpc_trace = 1;
                    break;
                case 't':
                    s->keep_timeout = 1;
                    break;
                case 'f':
                    s->scan_at_start = 1;
                    break;
                case 'b':
                case 'B':
                case 'm':
                    break;
                case 'd':
                    ++s->debug_count;
                    break;
                case 'c':
                    rest.push_back(const_cast<char *>("-c"));
                    break;
                case 'V':
                    rest.push_back(const_cast<char *>("-V"));
                    break;
                case '?':
                    std::fputs(kUsage, stderr);
                    return DMN_EXIT_OK;
                case 'i':
                case 'S':
                case 'u':
                case 's':
                case 'z': {
                    char letter = *l;
                    // The value is the rest of the word if there is one, else the next word, which
                    // ++i then keeps from being read as an operand: "-i500" and "-i 500" both give
                    // "500". At the end of the line it is null.
                    const char *v = l[1] != '\0' ? l + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                    if (letter == 'i' && !decimal(v)) {
                        std::fputs("Error: bad import threshold value.\n", stderr);
                        return DMN_EXIT_FATAL;
                    }
                    if (letter == 'i') s->import_threshold = std::atoi(v);
                    if (letter == 'S') {
                        if (!decimal(v)) {
                            std::fputs("Error: bad catalog block size.\n", stderr);
                            return DMN_EXIT_FATAL;
                        }
                        int size = std::atoi(v);
                        if (size != 32 && size != 64 && size != 128 && size != 256 && size != 512) {
                            std::fprintf(stderr,
                                         "Error: bad catalog block size: %d Must be 32, 64, 128, "
                                         "256 or 512\n",
                                         size);
                            return DMN_EXIT_FATAL;
                        }
                        s->block_size = size;
                    }
                    if (letter == 'u') {
                        // The digit test comes first, so a sign or a missing value never reaches
                        // atoi. Zero is refused, which lets updater_port == 0 mean below that -u
                        // was not given.
                        if (!decimal(v) || std::atoi(v) <= 0 || std::atoi(v) > 65535) {
                            std::fputs("Error: bad parent port number.\n", stderr);
                            return DMN_EXIT_FATAL;
                        }
                        updater_port = std::atoi(v);
                    }
                    // For the other value letters decimal has already refused null; these two take
                    // any text, so a missing value must be caught before atoi reads it.
                    if ((letter == 's' || letter == 'z') && v == nullptr) {
                        std::fputs(kUsage, stderr);
                        return DMN_EXIT_FATAL;
                    }
                    if (letter == 's') status_path = v;
                    if (letter == 'z') s->fork_sleep = fork_sleep = std::atoi(v);
                    // Moves to the last character of the word, so that the loop's ++l meets the
                    // NUL and the value is not read as letters. In "-i500" l goes from the i over
                    // three characters to the last 0; in a bare "-i" it stays.
                    l += std::strlen(l) - 1;
                    break;
                }
                default:
                    std::fputs(kUsage, stderr);
                    return DMN_EXIT_FATAL;
                }
            }
            continue;
        }
        // An operand of digits alone is the port and goes to the frame, so a client cannot be
        // named by digits only.
        if (decimal(a)) {
            rest.push_back(argv[i]);
            continue;
        }
        // One client at most, and no '/' in its name, which becomes part of the lock name built
        // below.
        if (s->client[0] != '\0' || std::strlen(a) > IXD_CLIENT_MAX || std::strchr(a, '/')) {
            std::fputs(kUsage, stderr);
            return DMN_EXIT_FATAL;
        }
        std::snprintf(s->client, sizeof s->client, "%s", a);
    }
    // A single -d stays in the daemon's own count; two or more also give the frame one -d.
    if (s->debug_count > 1) rest.push_back(dd.data());
    // Must come before the frame's setup: an updater takes no lock name and registers no callbacks
    // here.
    if (updater_port != 0) return ixd__updater_main(argv[0], updater_port, status_path, fork_sleep);
    qix__init();
    auto &d = kd::ixd::daemon();
    int err = 0;
    // A client that does not parse as a uuid is no error: has_client_uuid stays false and the name
    // is taken as a host name, to be resolved later.
    if (s->client[0] != '\0' && uu__from_string(&d.client_uuid, s->client, &err))
        d.has_client_uuid = true;
    // Client hostA gives "kdixd.hostA.lck", no client gives "kdixd.lck", and -a adds
    // ".ascii_index" at the end. Daemons for different clients thus get different lock names.
    static std::string rock = std::string("kdixd.") +
                              (s->client[0] != '\0' ? std::string(s->client) + "." : "") + "lck" +
                              (s->ascii_only ? ".ascii_index" : "");
    dmn_daemon r{};
    r.program = "kdixd";
    r.title = "KD index daemon";
    r.version = "kdixd " KD_VERSION;
    r.component = QIX_COMPONENT;
    r.usage = kUsage;
    r.rock_name = rock.c_str();
    r.log_name = "kdixd.log";
    r.level_table = kLevels;
    r.levels = dmn_levels{IXD_DEBUG2, IXD_DEBUG1, IXD_NOTE,  IXD_INFO,   IXD_INFO,
                          IXD_WARN,   IXD_ERROR,  IXD_FATAL, IXD_CONSOLE};
    r.default_level = IXD_NOTE;
    r.serves_test = 1;
    r.serves_dbmode = 1;
    // The largest body plus its header, so a message whose body fills body_size still fits.
    r.max_length = QIX_STREAM_MAX_BODY + NS_HEADER_SIZE;
    r.body_size = QIX_STREAM_MAX_BODY;
    r.object_flags = QTL_INIT_IDENTITY_ONLY;
    r.watchdog_ms = IXD_WATCHDOG_START_MS;
    // KDIXD_WATCHDOG_MS: every watchdog interval, for tests that wait for
    // what a tick does.
    if (const char *w = std::getenv("KDIXD_WATCHDOG_MS"); w != nullptr && std::atoi(w) > 0)
        r.watchdog_ms = s->watchdog_ms = std::atoi(w);
    r.start = ixd__start;
    r.dispatch = ixd__dispatch;
    r.tick = ixd__tick;
    r.console_word = ixd__console_word;
    r.show_state = ixd__show_state;
    r.stop = ixd__stop;
    r.help = kHelp;
    r.accepted = ixd__accepted;
    r.admit = ixd__admit;
    r.conn_gone = ixd__conn_gone;
    // Gets rest and not argv: the frame sees the program name, -c, -V, -d and the port, while the
    // letters consumed above are left out.
    int status = dmn__main(&r, static_cast<int>(rest.size()), rest.data());
    return status;
}
