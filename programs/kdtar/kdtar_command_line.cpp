// The command line: the background I/O pre-scan, the option loop, the -X
// keywords and the checks after the last option.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/message_output.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_rdf.h"
#include "platform/common/version.h"

namespace kd::qtar
{
namespace
{

// Names and values added by qtar__send_option() during a parse. Each new parse frees the list
// first, and qtar__option_env() hands out the address of this pointer, so the reader always gets
// to the current head.
np_env *g_env = nullptr;
// The option texts point into the parser's result list, which lives as long
// as the options.
go__result *g_result = nullptr;
bool g_client_sent = false;
// Set only once initialization has succeeded, so a failed attempt is tried again on the next call,
// and nothing here resets it between parses.
bool g_objects_ready = false;
// The host of a background transcript (-Xbgh), kept for the run: the
// connection description points into it.
qob_object *g_bg_host = nullptr;
// Filled from g_bg_host by qho__mk_host_cdesc() and passed on only while g_bg_host is non-null.
// The two must change together.
cvd_cdesc g_bg_where{};

// Completes the "Only one %s may be specified" message in select().
constexpr const char *kModeNoun =
    "of -c, -x, -t, -d, -X label, -X reuse, -X unlabel or -X allowdiffspldev";

// Exact, case-sensitive match. A keyword has just the spellings listed at its call, so any other
// abbreviation falls through to the next test.
bool is(const std::string &kw, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (kw == n) return true;
    return false;
}

} // namespace

// Returns 0 at once when the objects are ready, otherwise a status the caller can pass straight
// up. It may be called before every use of configuration objects.
int init_objects_once()
{
    if (g_objects_ready) return 0;
    int err = 0;
    if (!qtl__init_objects(4096, &err)) {
        cverror("can't initialize configuration objects - %s\n", er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    g_objects_ready = true;
    return 0;
}

namespace
{

// Only the joined form (-Xbga:target) is seen here, so that the transcript
// is redirected before anything is printed.
int background_prescan(int argc, char **argv)
{
    // Covers every word except bgh, which describes the host and not the target. A second target
    // is refused, while a repeated bgh just replaces the host.
    bool seen = false;
    for (int i = 1; i < argc; ++i) {
        const char *at = std::strstr(argv[i], "-X");
        if (!at) continue;
        std::string word = at + 2;
        size_t colon = word.find(':');
        // The split is at the first colon, so the value may hold colons itself: in "-Xbga:a:b" the
        // keyword is "bga" and the value "a:b". Without a colon npos makes the whole word the
        // keyword.
        std::string kw = word.substr(0, colon);
        bool has_value = colon != std::string::npos;
        std::string value = has_value ? word.substr(colon + 1) : "";
        if (!is(kw, {"bgh", "bg", "background", "bga", "bgi"})) continue;
        // Object setup is put off until a background word turns up, so a command line without one
        // does not run it here.
        if (int st = init_objects_once()) return st;
        if (kw == "bgh") {
            int err = 0;
            // The host of an earlier bgh, even from a previous parse, is released first. Clearing
            // the pointer before the fetch keeps a failure from leaving it aimed at the freed
            // object, which the next bgh would free again.
            qob__free(g_bg_host);
            g_bg_host = nullptr;
            if (!qob__fetch_by_name(QOB_TYPE_HOST, value.c_str(), &g_bg_host, &err)) {
                cverror("can't get host data for %s - %s\n", value.c_str(), er__get_error(err));
                return QTAR_STATUS_CLI;
            }
            qho__mk_host_cdesc(&g_bg_where, reinterpret_cast<qho_host *>(g_bg_host));
            continue;
        }
        if (seen) {
            cverror("Redundant background I/O spec (-X%s) not permitted\n", kw.c_str());
            return QTAR_STATUS_CLI;
        }
        seen = true;
        int flags = kw == "bga" ? QBIO_RESUME : 0;
        int err = 0;
        // The host is looked up at this moment, so -Xbgh has to stand before the word that names
        // the target. Without a value the output is discarded and the host plays no part.
        if (!value.empty()) {
            if (!qbio__setup_background_io(g_bg_host ? &g_bg_where : nullptr, flags, 16,
                                           value.c_str(), nullptr, &err)) {
                cverror("can't setup background I/O to %s - %s\n", value.c_str(),
                        er__get_error(err));
                return QTAR_STATUS_BGIO;
            }
        } else if (!qbio__setup_background_io(nullptr, flags | QBIO_DISCARD, 0, nullptr, nullptr,
                                              &err)) {
            cverror("can't setup background I/O - %s\n", er__get_error(err));
            return QTAR_STATUS_BGIO;
        }
    }
    return 0;
}

// Working state of one parse. It owns only the raw vector; o, mode and argv belong to the caller,
// and the strings in raw belong to the parser's result list. position_state is 0 without -q, 1
// once -q is seen and 2 after the position has gone to a name. The object is built by a positional
// initializer, so the order of the fields matters.
struct Parser {
    qtar_options *o;
    int *mode;
    std::vector<const char *> raw; // names and "-C", dir pairs
    int position_state = 0;
    int argc = 0;
    char **argv = nullptr;

    // Called from letter() on the first -J only, while o->debug is still 0, so the heading appears
    // once however often -J is repeated.
    void first_debug_lines()
    {
        const char *user = std::getenv("USER");
        cvdebugnt("    KDTR: started with PID 0x%x, user name %s\n",
                  static_cast<unsigned>(getpid()), user && *user ? user : "[unknown]");
        cvdebugnt("    KDTR: %s\n                   %s\n", "kdtar version " KD_VERSION,
                  "Keldrin backup engine");
        std::string line;
        for (int i = 0; i < argc; ++i)
            line += (i ? " " : "") + std::string(argv[i]);
        cvdebugnt("    KDTR: %s\n", line.c_str());
    }

    // An interactive aid: reads lines until "go" or "quit".
    int input_test()
    {
        for (;;) {
            std::printf("Enter any string, \"go\" to continue; \"quit\" to exit: ");
            std::fflush(stdout);
            char line[101];
            if (!std::fgets(line, sizeof line, stdin)) {
                if (std::feof(stdin)) {
                    std::printf("\nEOF read\n");
                    std::clearerr(stdin);
                    // At end of input on a terminal the cleared stream can be read again, so the
                    // loop goes on. For a pipe or a file there is nothing more to wait for, and
                    // the result is the same as for "go".
                    if (std::feof(stdin) || !isatty(0)) return 0;
                    continue;
                }
                std::printf("failure (errno says %s)\n", std::strerror(errno));
                // A read error also counts as "go": the test is only an aid and does not stop the
                // run.
                return 0;
            }
            std::string text = line;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text == "go") return 0;
            if (text == "quit") return fail("quit out of inputtest\n");
            std::printf("%d chars, \"%s\"\n", static_cast<int>(std::strlen(line)), line);
        }
    }

    // Returns the command line status so that callers can write "return fail(...)". The format may
    // use at most one %s, as only one argument is passed on.
    int fail(const char *fmt, const char *arg = nullptr)
    {
        cverror(fmt, arg);
        return QTAR_STATUS_CLI;
    }
    // Stores the pointer, not a copy, so value must live as long as the options. A non-null slot
    // means "already given", which makes an empty string count as given too.
    int once(const char **slot, const char *value, const char *noun)
    {
        if (*slot) return fail("Only one %s may be specified\n", noun);
        *slot = value;
        return 0;
    }
    // Create may be chosen twice because both -c and -g ask for it. Any other repetition is
    // refused, even of the same mode: -c with -g passes, while -t -t and -c -x fail.
    int select(int m)
    {
        if (*mode != QTAR_MODE_NONE && !(m == QTAR_MODE_CREATE && *mode == QTAR_MODE_CREATE))
            return fail("Only one %s may be specified\n", kModeNoun);
        *mode = m;
        return 0;
    }
    int send(unsigned code, const char *value) { return qtar__send_option(code, value); }

    // A cap of 0 means no upper limit. A larger value is lowered without a message: with a cap of
    // 65536, 100000 becomes 65536. On a decoding error *out keeps its old value.
    int qtar__opt_decimal(const std::string &kw, const std::string &value, int cap, int *out)
    {
        int v = 0;
        if (!cvu__decode_dec(value.c_str(), &v)) {
            cverror("-X %s requires a decimal argument\n", kw.c_str());
            return QTAR_STATUS_CLI;
        }
        if (cap > 0 && v > cap) v = cap;
        *out = v;
        return 0;
    }
    int boolean(const std::string &value, int *out)
    {
        // The returned number cannot tell a bad word from a valid answer, so errors come through a
        // separate flag. It must be cleared first, or an error left from an earlier option would
        // be blamed on this one.
        qtar__clear_option_error();
        const int b = qtar__opt_bool(value.c_str());
        if (qtar__option_error_seen()) return QTAR_STATUS_CLI;
        *out = b;
        return 0;
    }
    // Shared by the keep-volume, keep-archive and write-window keywords. The given mark sets an
    // explicit value apart from the zeroed default, and o->label is raised because these settings
    // count as label options.
    int duration(const std::string &kw, const std::string &value, qtar_duration *d)
    {
        tx_token_state st{};
        st.cursor = value.c_str();
        st.flags = TX_TOK_QUOTES;
        int err = 0;
        if (!cvu__parse_timeunits(&st, &d->count, &d->unit, &err)) {
            cverror("Trouble parsing -X %s expression\n", kw.c_str());
            return QTAR_STATUS_CLI;
        }
        d->given = 1;
        o->label = 1;
        return 0;
    }

    int file_number(const char *v)
    {
        // The parse starts with QTAR_FILE_NONE, so any other value means that -F was seen before.
        // Zero could not serve as that mark, since "c" and "0" both store it.
        if (o->file_number != QTAR_FILE_NONE)
            return fail("Only one %s may be specified\n", "file number");
        // For words the first letter alone decides. Numbers go through atoi(), which stops at the
        // first non-digit, so "12" and "12x" both give 12.
        if (v[0] == 'a')
            o->file_number = QTAR_FILE_ALL;
        else if (v[0] == 'c')
            o->file_number = 0;
        else if (v[0] == 'e')
            o->file_number = QTAR_FILE_END;
        else if (v[0] >= '0' && v[0] <= '9')
            o->file_number = std::atoi(v);
        else
            return fail("Invalid file number %s\n", v);
        return 0;
    }

    int level(const char *v)
    {
        // A slash marks a date and has to be tested first: "3/14/99" begins with a digit and would
        // otherwise end up in the numeric branch below. The level then becomes incremental, with
        // the date as its reference.
        if (std::strchr(v, '/')) {
            int t = ti__str_to_utc(v, TI_PARSE_MDY);
            if (t == -1) return fail("Invalid date/time string: \"%s\"\n", v);
            o->level = QTAR_LEVEL_INCREMENTAL;
            o->level_date = t;
            return 0;
        }
        // Only the first letter counts for the named levels, so "f" and "full" are the same and
        // both store level 0.
        switch (v[0]) {
        case 'f':
            o->level = 0;
            break;
        case 'i':
            o->level = QTAR_LEVEL_INCREMENTAL;
            break;
        case 'e':
            o->level = 1;
            break;
        case 'o':
            o->level = QTAR_LEVEL_OFFSITE;
            break;
        default:
            // Two checks give two messages: a value that does not start with a digit is an invalid
            // level, while "10" or "5x" starts well but fails the range or the decoding.
            if (v[0] < '0' || v[0] > '9') return fail("Invalid backup level '%s'\n", v);
            int n = 0;
            if (!cvu__decode_dec(v, &n) || n < 0 || n > 9)
                return fail("Backup levels must be between 0 and 9 inclusive\n");
            o->level = n;
        }
        o->level_given = 1;
        return send(GO_TAKES_VALUE | 24, v);
    }

    // The first character of the value serves as the delimiter, so one can be picked that does not
    // occur in the paths. With ",/a/b,/c," the delimiter is a comma, rest is "/a/b,/c,", the
    // prefix "/a/b" and the replacement "/c".
    int replace(const char *v)
    {
        if (int st = send(GO_TAKES_VALUE | 36, v)) return st;
        char delim = v[0];
        std::string rest = delim ? v + 1 : "";
        size_t end = rest.find(delim);
        std::string prefix = rest.substr(0, end);
        std::string repl;
        // Without a second delimiter the whole rest is the prefix and the replacement stays empty.
        // The closing delimiter may be left out, because find() then returns npos and substr()
        // takes everything.
        if (end != std::string::npos) {
            std::string after = rest.substr(end + 1);
            repl = after.substr(0, after.find(delim));
        }
        if (prefix.empty()) return fail("-s must be followed by a prefix string\n");
        if (prefix.size() > QTAR_PATH_MAX) {
            cverror("prefix pathname \"%s\" exceeds maximum length of %d characters.\n",
                    prefix.c_str(), QTAR_PATH_MAX);
            return QTAR_STATUS_CLI;
        }
        if (repl.size() > QTAR_PATH_MAX) {
            cverror("replace pathname \"%s\" exceeds maximum length of %d characters.\n",
                    repl.c_str(), QTAR_PATH_MAX);
            return QTAR_STATUS_CLI;
        }
        // Uses the state of -Xtr at this point, so -Xtr must stand before the -s it is meant for.
        // The buffers are as long as the input plus the terminator, which relies on
        // tx__normal_text() not making the text longer.
        if (o->transliterate) {
            std::string buf(prefix.size() + 1, '\0');
            tx__normal_text(prefix.c_str(), buf.data());
            prefix = buf.c_str();
            buf.assign(repl.size() + 1, '\0');
            tx__normal_text(repl.c_str(), buf.data());
            repl = buf.c_str();
        }
        // All blocks are obtained before any is filled, so a shortage leaves the prefix list
        // untouched. An empty replacement is kept as a null pointer with length 0 and is not a
        // failure.
        auto *p = static_cast<qtar_prefix *>(qalloc(sizeof(qtar_prefix), "DVta/options/r"));
        char *pt = p ? static_cast<char *>(qalloc(prefix.size() + 1, "DVta/options/r")) : nullptr;
        char *rt = nullptr;
        if (p && pt && !repl.empty())
            rt = static_cast<char *>(qalloc(repl.size() + 1, "DVta/options/r"));
        // rt needs no release here: it is requested only after p and pt have succeeded, so
        // whichever test fails, rt is still null.
        if (!p || !pt || (!repl.empty() && !rt)) {
            qfree(p);
            qfree(pt);
            cverror("no memory for replacement string\n");
            return QTAR_STATUS_NO_MEMORY;
        }
        std::memcpy(pt, prefix.c_str(), prefix.size() + 1);
        if (rt) std::memcpy(rt, repl.c_str(), repl.size() + 1);
        *p = {pt, static_cast<int>(prefix.size()), rt, static_cast<int>(repl.size()), nullptr};
        // Appends at the end to keep the order of the command line. Walking over the link fields
        // lets an empty list work without a special case. qtar__free_options() releases the
        // entries.
        qtar_prefix **tail = &o->prefixes;
        while (*tail)
            tail = &(*tail)->next;
        *tail = p;
        return 0;
    }

    int device_option(const char *v)
    {
        std::string arg = v;
        size_t colon = arg.find(':');
        std::string d = arg.substr(0, colon);
        bool has = colon != std::string::npos;
        // The text "[NULL]" is there for the error messages. For "format" without a value it
        // matches no table name and is no hex number, so it is reported as an unknown format.
        std::string value = has ? arg.substr(colon + 1) : "[NULL]";
        if (d == "compress" || d == "compression") {
            int b = 0;
            if (!has) {
                cverror("Unknown option value: %s\n", value.c_str());
                return QTAR_STATUS_CLI;
            }
            // On and off have separate fields, so leaving both at 0 means that compression was not
            // mentioned at all.
            if (int st = boolean(value, &b)) return st;
            (b ? o->compress_on : o->compress_off) = 1;
            return 0;
        }
        if (d != "format") return fail("Unknown -M option: %s\n", d.c_str());
        static const struct {
            const char *name;
            int code;
        } formats[] = {
            {"8200", 0},  {"8500", 1},   {"dft", -1},   {"default", -1}, {"unchanged", 127},
            {"2.6", 23},  {"6", 24},     {"10", 25},    {"20", 26},      {"35", 27},
            {"40", 65},   {"110", 72},   {"160", 73},   {"10n", 128},    {"10c", 129},
            {"20n", 130}, {"20c", 131},  {"35n", 132},  {"35c", 133},    {"40n", 136},
            {"40c", 137}, {"110n", 144}, {"110c", 145}, {"160n", 146},   {"160c", 147}};
        o->format_given = 1;
        // Names are tried before numbers. This matters for entries such as "10" or "6", which are
        // names with codes of their own and not literal codes.
        for (const auto &f : formats)
            if (value == f.name) {
                o->format = f.code;
                return 0;
            }
        // Any other code can be given as 0x and one to eight hex digits, which the size limits of
        // 3 to 10 characters enforce and which fit 32 bits. For example "0x48" gives 72, the same
        // code as "110".
        if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
            value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
            value.size() <= 10) {
            o->format = static_cast<int>(std::strtoul(value.c_str() + 2, nullptr, 16));
            return 0;
        }
        return fail("Unknown format name: %s\n", value.c_str());
    }

    int keyword(const char *arg);
    int letter(int c, const char *v);
    int build_names();
    int after();
};

// Handles one -X word. The std::string copies serve only for comparing and decoding and vanish on
// return, so whatever is stored in the options must come from val, which points into the original
// argument.
int Parser::keyword(const char *arg)
{
    std::string word = arg;
    size_t colon = word.find(':');
    std::string kw = word.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : word.substr(colon + 1);
    // Without a colon this points at the terminating zero, so val is an empty string and not null.
    // With "job:a:b" it points at "a:b".
    const char *val = arg + (colon == std::string::npos ? word.size() : colon + 1);
    // Raises a field, sends an option, or both: a null pointer means that no field keeps it, and
    // code 0 that nothing is sent.
    auto flag = [&](int *f, unsigned code) {
        if (f) *f = 1;
        return code ? send(code, "1") : 0;
    };
    if (is(kw, {"kv", "keepvol", "keepvolume"})) return duration(kw, value, &o->keep_volume);
    if (is(kw, {"ka", "keeparch", "keeparchive"})) return duration(kw, value, &o->keep_archive);
    if (is(kw, {"ww", "writewindow"})) return duration(kw, value, &o->write_window);
    if (is(kw, {"fa", "fam", "family"})) {
        o->family = value.empty() ? nullptr : val;
        o->label = 1;
        return 0;
    }
    if (kw == "ndmptype") {
        o->ndmp_type = val;
        return send(82, val);
    }
    if (kw == "R") {
        o->reserve_drive = 0;
        cvwarn("disabling drive reservation is dangerous!\n");
        return 0;
    }
    if (kw == "job") {
        o->job = val;
        return send(72, val);
    }
    // The number must be a valid decimal, but the result is dropped: v is local and nothing is
    // sent.
    if (kw == "uq") {
        int v = 0;
        return qtar__opt_decimal(kw, value, 64, &v);
    }
    if (kw == "nice") {
        if (int st = qtar__opt_decimal(kw, value, 0, &o->nice)) return st;
        o->nice_given = 1;
        return send(83, val);
    }
    if (kw == "no_mod_chk") return flag(nullptr, 84);
    if (kw == "inputtest") return input_test();
    // The joined forms were acted on by background_prescan() before parsing began. The words are
    // accepted here so that they do not reach the "Unknown extended" error.
    if (is(kw, {"bgh", "bg", "background", "bga", "bgi"})) return 0;
    if (is(kw, {"de", "depth"})) {
        if (value.empty())
            o->depth = 1;
        else if (int st = qtar__opt_decimal(kw, value, 0, &o->depth))
            return st;
        return send(62, val);
    }
    if (kw == "tag") {
        o->tag = value.empty() ? nullptr : val;
        o->label = 1;
        return 0;
    }
    if (kw == "pre20") return flag(&o->pre20, 94);
    if (is(kw, {"ncl", "nochaselinks"})) return flag(nullptr, 85);
    // A toggle, so giving it twice cancels it. Names are converted in build_names() after the last
    // option and see the final state, whereas each -s uses the state at its own place.
    if (is(kw, {"tr", "transliterate"})) {
        o->transliterate = !o->transliterate;
        return 0;
    }
    if (kw == "updtu") return flag(nullptr, 114);
    if (kw == "edcf") return flag(&o->edcf, 63);
    if (kw == "use_ctime") return flag(nullptr, 116);
    if (kw == "crossmp") return flag(&o->crossmp, 61);
    if (is(kw, {"ow", "overwrite"})) return flag(&o->overwrite, 0);
    if (kw == "rescookie" || kw == "libcookie") {
        char *end = nullptr;
        errno = 0;
        // strtoull() accepts a minus sign and wraps the number round, so a leading minus is
        // refused by hand. Base 0 allows prefixes: "0x10" is 16 and "010" is 8.
        unsigned long long v =
            value.empty() || value[0] == '-' ? 0 : std::strtoull(value.c_str(), &end, 0);
        // Four failures meet here: no conversion at all, trailing characters, overflow reported
        // through errno, which is why it was cleared, and a value that does not fit 32 bits.
        if (value.empty() || value[0] == '-' || !end || *end || errno || v > 0xFFFFFFFFull)
            return fail("-X%s requires an unsigned integer argument\n", kw.c_str());
        if (kw == "libcookie") {
            o->libcookie = static_cast<unsigned>(v);
            return 0;
        }
        // The given mark lets a cookie of 0 be told from no cookie.
        o->rescookie = static_cast<unsigned>(v);
        o->rescookie_given = 1;
        return 0;
    }
    if (kw == "scd") return 0;
    if (is(kw, {"kmh", "keepmhstate"})) return flag(&o->keep_mh_state, 0);
    if (is(kw, {"ti", "timers"})) return flag(&o->timers, 111);
    if (is(kw, {"lab", "label"})) {
        o->label = 1;
        return select(QTAR_MODE_LABEL);
    }
    if (is(kw, {"reu", "reuse"})) {
        o->label = 1;
        return select(QTAR_MODE_REUSE);
    }
    if (kw == "stat") {
        o->statistics = 1;
        return send(107, "1");
    }
    if (kw == "nostat") {
        o->statistics = 0;
        return send(89, "1");
    }
    if (is(kw, {"unl", "unlabel"})) {
        o->label = 1;
        return select(QTAR_MODE_UNLABEL);
    }
    if (kw == "kd") {
        o->job_system = 1;
        o->label = 1;
        // "7.3" sets 7 and 3. With "7" only the major number is stored, and the minor one keeps
        // its value.
        std::sscanf(value.c_str(), "%d.%d", &o->kd_major, &o->kd_minor);
        return send(96, val);
    }
    if (kw == "readrdf") return flag(nullptr, 98);
    if (kw == "maxsect") {
        int v = 0;
        // The cap is the largest multiple of 512 that fits a signed 32-bit int, so a value lowered
        // to it still passes the test below. 1000 leaves a remainder of 488 and is refused.
        if (int st = qtar__opt_decimal(kw, value, 0x7FFFFE00, &v)) return st;
        if (v <= 0 || v % 512) return fail("-Xmaxsect requires a decimal multiple of 512\n");
        o->max_section = v;
        return send(80, val);
    }
    if (kw == "ntdb") return 0; // no debugger hook on this platform
    if (kw == "home") {
        if (value.empty()) return fail("-Xhome requires pathname\n");
        o->home = val;
        return send(69, val);
    }
    if (kw == "clientlog") {
        if (value.empty()) return fail("-Xclientlog requires pathname\n");
        o->client_log = val;
        return send(60, val);
    }
    if (kw == "verifyarchive") {
        // Without a value the field gets "block", while the text sent on stays empty.
        o->verify = value.empty() ? "block" : val;
        return send(117, val);
    }
    if (kw == "stdin_sock" || kw == "stderr_sock") {
        int v = 0;
        return qtar__opt_decimal(kw, value, 0, &v);
    }
    if (kw == "skipcdfs") {
        // The given mark separates an explicit "no" from silence. Only a true value is sent, so a
        // false one is known through the options structure alone. skiplocked works the same way.
        if (int st = boolean(value, &o->skipcdfs)) return st;
        o->skipcdfs_given = 1;
        return o->skipcdfs ? send(57, "1") : 0;
    }
    if (kw == "skiplocked") {
        if (int st = boolean(value, &o->skiplocked)) return st;
        o->skiplocked_given = 1;
        return o->skiplocked ? send(78, "1") : 0;
    }
    if (kw == "fs") {
        if (value.empty()) return fail("-Xfs requires file system type\n");
        if (value == "unix")
            o->name_type = QTAR_NAMETYPE_UNIX;
        else if (value == "apollo" || value == "domain")
            o->name_type = QTAR_NAMETYPE_DOMAIN;
        else if (value == "nt")
            o->name_type = QTAR_NAMETYPE_NT;
        else
            return fail("-Xfs: unrecognized file system type\n");
        return send(66, val);
    }
    if (kw == "chkmnttab") return flag(&o->chkmnttab, 58);
    if (kw == "Ver") return 0;
    if (kw == "nomrdirchk") return flag(nullptr, 87);
    if (kw == "markerfiles") return flag(nullptr, 79);
    if (kw == "noindexfilter") return flag(nullptr, 86);
    if (kw == "cleara") return flag(nullptr, 59);
    if (kw == "pktsiz") return qtar__opt_decimal(kw, value, 65536, &o->packet_size);
    if (kw == "rdf") {
        // Every input source raises the counter, and after() checks the total once the mode is
        // known.
        if (int st = once(&o->rdf, val, "recovery description file")) return st;
        ++o->input_sources;
        return 0;
    }
    if (kw == "ndmp") return flag(&o->ndmp_positions, 0);
    if (kw == "nonquotatree") return flag(nullptr, 88);
    if (kw == "cvddb") {
        if (int st = qtar__opt_decimal(kw, value, 0, &o->cvddb)) return st;
        if (o->cvddb > 255 || o->cvddb < 0) return fail("cvddb value limited to 255\n");
        return 0;
    }
    if (kw == "rmtntdb") return send(95, val);
    if (kw == "highlatency") return flag(nullptr, 68);
    if (kw == "incrrestore") return flag(nullptr, 70);
    if (is(kw, {"lc", "localclient"})) return flag(&o->local_client, 0);
    if (kw == "restart") return flag(&o->restart, 100);
    if (kw == "writev2ndmppos") return 0;
    if (kw == "gui") return flag(nullptr, 67);
    if (kw == "kdtool") return flag(nullptr, 91);
    if (is(kw, {"shm", "shmidfile"})) {
        if (value.empty()) return fail("-X%s requires filename\n", kw.c_str());
        if (int st = once(&o->shm, val, "shared memory id file")) return st;
        ++o->input_sources;
        return send(106, val);
    }
    if (kw == "sa_drive") {
        o->sa_drive = 1;
        return 0;
    }
    if (kw == "backupowner") {
        if (value.empty()) return fail("-X%s requires backup owner username\n", kw.c_str());
        if (int st = once(&o->backup_owner, val, "backup owner username")) return st;
        return send(54, val);
    }
    if (kw == "sowi") return flag(nullptr, 122);
    if (kw == "noechk") return 0;
    // Only recorded here. The mode may still be chosen by a later -x, so after() checks that the
    // two go together.
    if (kw == "allowdiffspldev") return flag(&o->allow_diff_dev, 123);
    return fail("Unknown extended (-X) argument %s\n", kw.c_str());
}

int Parser::letter(int c, const char *v)
{
    // The counts are results in their own right: after() reads those of z and l. Codes from 128 up
    // are not counted.
    if (c < 128) ++o->count[c];
    switch (c) {
    // These letters have no effect here beyond the count made above.
    case 'a':
    case 'd':
    case 'I':
    case 'j':
    case 'W':
    case 'Y':
    case 'B':
    case 'r':
        return 0;
    case 'A':
        return send(2, "1");
    case 'b':
        o->blocking_factor = std::atoi(v);
        return send(GO_TAKES_VALUE | 3, v);
    case 'c':
        if (int st = select(QTAR_MODE_CREATE)) return st;
        return send(5, "1");
    case 'C':
        // The marker and its directory go into the same vector as the names, which keeps their
        // order. build_names() takes the pairs apart again. A -C alone already counts as names
        // given.
        raw.push_back("-C");
        raw.push_back(v);
        o->names_given = 1;
        return 0;
    case 'D':
        return send(8, "1");
    case 'e':
        return once(&o->volume_id, v, "volume id");
    case 'E':
        o->label = 1;
        return once(&o->volume_id_file, v, "volume id file");
    case 'f':
        return once(&o->device, v, "device");
    case 'F':
        return file_number(v);
    case 'g':
        if (int st = once(&o->bdf, v, "backup description file")) return st;
        if (std::strlen(v) > QTAR_PATH_MAX) {
            cverror("BDF pathname \"%s\" exceeds maximum length of %d characters.\n", v,
                    QTAR_PATH_MAX);
            return QTAR_STATUS_CLI;
        }
        ++o->input_sources;
        if (*mode != QTAR_MODE_CREATE)
            if (int st = select(QTAR_MODE_CREATE)) return st;
        return send(GO_TAKES_VALUE | 13, "1");
    case 'G':
        o->index = 1;
        o->label = 1;
        return 0;
    case 'h':
        return send(15, "1");
    case 'H':
        if (int st = once(&o->client, v, "data host")) return st;
        if (g_client_sent) return 0;
        g_client_sent = true;
        return send(GO_TAKES_VALUE | 16, v);
    case 'i':
        return send(17, "1");
    case 'J':
        if (o->debug == 0) first_debug_lines();
        ++o->debug;
        return send(20, "1");
    case 'k':
        return send(21, "1");
    case 'K':
        // Read as hexadecimal with or without 0x, so "10" means 16.
        o->driver_debug = static_cast<unsigned>(std::strtoul(v, nullptr, 16));
        return 0;
    case 'l':
        return send(23, "1");
    case 'L':
        return level(v);
    case 'm':
        return send(25, "1");
    case 'M':
        return device_option(v);
    case 'n':
        if (int st = once(&o->owner_id, v, "owner ID")) return st;
        return send(GO_TAKES_VALUE | 27, v);
    case 'N':
        return fail("The \"-M\" option is no longer supported.\n");
    case 'o':
        return send(29, "1");
    case 'O':
        return send(30, "1");
    case 'P':
        return send(32, "1");
    case 'q':
        if (int st = once(&o->position, v, "position string")) return st;
        // The text is not decoded yet because -Xndmp, which decides whether it is hexadecimal, may
        // come later.
        position_state = 1;
        return 0;
    case 'R':
        return send(35, "1");
    case 's':
        return replace(v);
    case 'S':
        switch (v[0]) {
        case 'a':
            o->negate |= QTAR_NEGATE_ALL;
            return 0;
        case 'G':
            o->negate |= QTAR_NEGATE_INDEX;
            return 0;
        case 'U':
            o->negate |= QTAR_NEGATE_HISTORY;
            return 0;
        case 'z':
            o->negate |= QTAR_NEGATE_LABEL;
            return 0;
        default:
            return fail("unrecognized -S option: \"%s\"\n", v);
        }
    case 't':
        if (int st = select(QTAR_MODE_LIST)) return st;
        // Listing counts as one -v, so -t alone gives a count of 1 and -tv gives 2.
        ++o->count['v'];
        return send(38, "1");
    case 'u':
        return send(40, "1");
    case 'U':
        o->history = 1;
        return 0;
    case 'v':
        return send(42, "1");
    case 'w':
        return send(44, "1");
    case 'x':
        if (int st = select(QTAR_MODE_EXTRACT)) return st;
        return send(46, "1");
    case 'X':
        return keyword(v);
    case 'y':
        if (int st = once(&o->status_file, v, "status file")) return st;
        if (std::strlen(v) > QTAR_PATH_MAX) {
            cverror("status pathname \"%s\" exceeds maximum length of %d characters.\n", v,
                    QTAR_PATH_MAX);
            return QTAR_STATUS_CLI;
        }
        qtar__set_status_file(v);
        return 0;
    // Only the count matters: with no other mode, after() takes one z as showing the label and two
    // or more as indexing the volume.
    case 'z':
        return 0;
    case 'Z':
        return send(52, "1");
    case 'V':
    case '?':
        // Ends the loop in qtar__parse_command_line() with status 0 and skips after(), so the
        // caller must look at stop_parsing before relying on the mode.
        o->stop_parsing = c;
        return 0;
    }
    return fail("command line flag %s not found in opt_name table!\n", "?");
}

// Turns raw into name entries once every option is known, so that -Xtr, -Xndmp and the mode apply
// to names written before them as well.
int Parser::build_names()
{
    std::vector<unsigned char> pos;
    if (position_state == 1 && o->ndmp_positions) {
        std::string p = o->position;
        // Each byte takes two hex digits, hence the even length and the limit of twice
        // QTAR_POSITION_MAX. "0a1F" becomes the bytes 0x0a and 0x1F.
        bool ok = p.size() % 2 == 0 && p.size() <= 2 * QTAR_POSITION_MAX;
        for (size_t i = 0; ok && i < p.size(); i += 2) {
            unsigned b = 0;
            char pair[3] = {p[i], p[i + 1], 0};
            char *end = nullptr;
            b = static_cast<unsigned>(std::strtoul(pair, &end, 16));
            // The end check refuses pairs such as "5g". strtoul() would also take a leading blank
            // or sign, as in "+5", so the first character has to be a hex digit itself.
            ok = end && *end == 0 && std::isxdigit(static_cast<unsigned char>(pair[0]));
            pos.push_back(static_cast<unsigned char>(b));
        }
        if (!ok) return fail("illegal position string, \"%s\"\n", o->position);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        const char *chdir = nullptr;
        if (std::strcmp(raw[i], "-C") == 0) {
            // The directory belongs to the name after it; without one it is lost.
            if (i + 2 >= raw.size()) return fail("Missing directory name after -C\n");
            // With raw holding "-C", "/tmp", "a", "b", the first pass takes "/tmp" as the
            // directory and moves i to "a". The next pass handles "b" with a null chdir, because a
            // directory serves one name only.
            chdir = raw[i + 1];
            i += 2;
        }
        std::string name = raw[i];
        if (o->transliterate) {
            std::string buf(name.size() + 1, '\0');
            tx__normal_text(name.c_str(), buf.data());
            name = buf.c_str();
        }
        // The position goes to the first name only, and state 2 then shuts out the rest. Without
        // -Xndmp pos is empty and no name receives one.
        bool first = position_state == 1 && !pos.empty();
        if (int st = add_name(o, *mode, name.c_str(), nullptr, chdir, first ? pos.data() : nullptr,
                              first ? static_cast<int>(pos.size()) : 0, 0))
            return st;
        if (first) position_state = 2;
    }
    return 0;
}

// Checks and defaults that depend on several options and therefore must wait for the last one. The
// mode is settled before the source check, and the conflicts are cleared before any names are
// built.
int Parser::after()
{
    if (*mode != QTAR_MODE_EXTRACT && o->allow_diff_dev)
        return fail("-Xallowdiffspldev is allowed only for restore operation.\n");
    // No option chose a mode directly, so the weaker hints are tried in order: the number of z
    // letters first, then -Xedcf.
    if (*mode == QTAR_MODE_NONE) {
        if (o->count['z'] == 1)
            *mode = QTAR_MODE_SHOW_LABEL;
        else if (o->count['z'] >= 2)
            *mode = QTAR_MODE_INDEX_VOLUME;
        else if (o->edcf)
            *mode = QTAR_MODE_EDCF;
        else {
            cverror("you must specify one of the g, c, t, x, z, -Xlabel, -Xreuse, or\n"
                    "      -Xunlabel options.  For a complete list of options, type %s -?\n",
                    session().program.c_str());
            return QTAR_STATUS_CLI;
        }
    }
    if (*mode == QTAR_MODE_CREATE) {
        // All names together count as one source. A -g file plus names makes 2 and is refused, as
        // is 0; only create has this rule.
        int sources = o->input_sources + (o->names_given ? 1 : 0);
        if (sources > 1)
            return fail("specify only one of BDF, RDF, SHM file, or names on the command line.\n");
        if (sources == 0)
            return fail("Create operation requires one of a BDF, SHM file, or names on the "
                        "command line.\n");
    }
    // Crossing mount points overrides -l and -Xchkmnttab wherever they stood on the command line.
    if (o->crossmp) {
        o->count['l'] = 0;
        o->chkmnttab = 0;
    }
    // Statistics start switched on, so this is sent unless -Xnostat was the last word on the
    // matter.
    if (o->statistics)
        if (int st = send(107, "1")) return st;
    if (*mode == QTAR_MODE_EXTRACT && o->index) {
        cvwarn("ignoring index file creation options because -x option was given\n");
        o->index = 0;
    }
    if (o->rdf) {
        // Ends the process itself when the file cannot be read.
        if (qtar__read_rdf(o, *mode)) session().position_state = 1;
    } else if (o->names_given) {
        if (int st = build_names()) return st;
    }
    return 0;
}

} // namespace
} // namespace kd::qtar

using namespace kd::qtar;

extern "C" np_env **qtar__option_env(void)
{
    return &g_env;
}

// Looks up the name for a code and appends the pair to g_env. An unknown code is a command line
// error, a failed append a system error.
extern "C" int qtar__send_option(unsigned int code, const char *value)
{
    int found = 0;
    const char *name = option_name(code, &found);
    if (!found) {
        cverror("command line flag %d not found in opt_name table!\n",
                static_cast<int>(code & ~GO_TAKES_VALUE));
        return QTAR_STATUS_CLI;
    }
    // An empty name marks a code that is known but has nothing to pass on, so it counts as
    // success.
    if (!*name) return 0;
    if (!np__add_env_dupok(&g_env, name, value)) {
        cverror("failed to add \"%s:%s\" to np_vec!\n", name, value);
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

// Fills o and mode and returns 0 or a status. The structure is overwritten without being released,
// so lists from an earlier parse must first go through qtar__free_options(). After a failure o may
// be partly filled.
extern "C" int qtar__parse_command_line(int argc, char **argv, qtar_options *o, int *mode)
{
    np__free_env_list(&g_env);
    g_client_sent = false;
    *o = qtar_options{};
    // These defaults are not zero and so must be set after the structure is cleared and before any
    // option is handled.
    o->file_number = QTAR_FILE_NONE;
    o->reserve_drive = 1;
    o->statistics = 1;
    o->format = QTAR_FORMAT_UNCHANGED;
    *mode = QTAR_MODE_NONE;
    if (argc > 0) {
        const char *slash = std::strrchr(argv[0], '/');
        session().program = slash ? slash + 1 : argv[0];
    }
    int err = 0;
    go__set_prefix("Error: ", &err);
    // Has to run before go__parse(), so that messages from the parser and the options already go
    // to the background target.
    if (int st = background_prescan(argc, argv)) return st;

    // Held in a local until the end: g_result still keeps the previous run's texts alive and is
    // replaced only after this parse is through.
    go__result *result = nullptr;
    if (!go__parse(GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE, argc - 1, argv + 1, letter_table(),
                   &result, nullptr))
        return QTAR_STATUS_CLI;
    Parser p{o, mode, {}, 0, argc, argv};
    go__item item{};
    int status = 0;
    // Stops at the first error or at -V and -?, leaving later arguments unexamined.
    while (status == 0 && !o->stop_parsing && go__next(result, &item)) {
        if (item.code == GO_NAME) {
            if (std::strlen(item.text) > QTAR_PATH_MAX) {
                cverror("pathname \"%s\" exceeds maximum length of %d characters.\n", item.text,
                        QTAR_PATH_MAX);
                status = QTAR_STATUS_CLI;
                break;
            }
            p.raw.push_back(item.text);
            o->names_given = 1;
            continue;
        }
        // Options without a value get an empty string, so the handlers may read v[0] without a
        // null test.
        status = p.letter(letter_of(item.code), item.text ? item.text : "");
    }
    if (status == 0 && !o->stop_parsing) status = p.after();
    // The new list is kept even when the status is an error, because the options filled so far
    // point into it.
    go__free(&g_result);
    g_result = result;
    return status;
}

// Frees the name and prefix lists and the parser's result. Afterwards texts such as o->device or
// o->tag must not be read, as they pointed into that result. g_env is left alone until the next
// parse.
extern "C" void qtar__free_options(qtar_options *o)
{
    while (qtar_name *n = o->names) {
        // The head moves on before the node is freed, so the link is not read from released memory
        // and the list ends up null.
        o->names = n->next;
        qfree(n->name);
        qfree(n->restore_as);
        qfree(n->chdir);
        qfree(n);
    }
    while (qtar_prefix *p = o->prefixes) {
        o->prefixes = p->next;
        qfree(p->prefix);
        qfree(p->replacement);
        qfree(p);
    }
    o->name_count = 0;
    go__free(&g_result);
}
