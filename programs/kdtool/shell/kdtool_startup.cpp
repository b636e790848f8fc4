// The tool's life: start-up, invocation options, the session's objects and
// login, the mode, and teardown in a fixed order.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "core/media/rotation_policy.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "platform/common/version.h"

namespace kd::cvt
{

// Takes the tool from its first set-up call to its exit status. cvt__main brings up the platform
// modules, lets parse_options fill the session's flags and values, and has check_exclusions refuse
// clashing modes. A domain set-up or upgrade then ends early; otherwise set_up_session opens the
// object managers, log_in finds the user, and run_mode picks between background service, one
// command and the interactive loop. All steps share the one Session returned here, built on the
// first call. teardown must run before cvt__terminate, because it still sends daemon notices and
// frees objects, while cvt__terminate takes the modules themselves down.
Session &session()
{
    static Session s;
    return s;
}

// Prefers the name in the logged-in user object and falls back to the text given with --user,
// which may be empty. The pointer belongs to the session: teardown frees the user object, so don't
// keep the result past that point.
const char *job_user()
{
    const Session &s = session();
    if (s.logged_in != nullptr && s.logged_in->name != nullptr) return s.logged_in->name;
    return s.user.c_str();
}

} // namespace kd::cvt

namespace
{

using kd::cvt::session;

// er__register gets this table without a length, so the zero row has to stay last.
const er_table_row kErrorTable[] = {CVT_ERRORS(ER_TABLE_ROW){0, nullptr}};

constexpr int kFailed = 1;

// Codes start at 1 because a zero code closes kOptions. They share one word with the GO_ bits, so
// they must stay within GO_CODE_MASK, which take_option applies before comparing.
enum Option : unsigned int {
    O_ADMINPASSWORD = 1,
    O_QUERYADMINPASSWORD,
    O_CREATETERVANEUSER,
    O_BACKGROUND,
    O_CONNECT,
    O_DRYRUN,
    O_LONGERRORS,
    O_FORCE,
    O_GUI,
    O_CONNDEBUG,
    O_DEBUG,
    O_KEY,
    O_KEYPASSWORD,
    O_DUMPMM,
    O_ADMINEMAIL,
    O_NORC,
    O_NULLPASSWORD,
    O_PASSWORD,
    O_PROGNAME,
    O_DUNVALE,
    O_TIMEOUT,
    O_TEST,
    O_USER,
    O_VERBOSE,
    O_VERSION,
    O_TERMINATE,
    O_INITNEWDOMAIN,
    O_UPGRADEDOMAIN,
    O_LOCAL,
    O_NOSERVICED,
    O_HELP,
};

// For options whose value may itself start with a dash, as a password can. The bits are or-ed into
// the option code in kOptions.
constexpr unsigned int V = GO_TAKES_VALUE | GO_VALUE_MAY_DASH;

// Minimum abbreviations count the letters after "--": --keypass and
// --adminpa are the shortest forms, --nullpa that of --nullpassword.

const go__option kOptions[] = {
    {'A', "adminpassword", 7, O_ADMINPASSWORD | V},
    {'-', "queryadminpassword", 0, O_QUERYADMINPASSWORD},
    {'-', "createtervaneuser", 0, O_CREATETERVANEUSER},
    {'b', "background", 0, O_BACKGROUND},
    {'c', "connect", 0, O_CONNECT | V},
    {'d', "dryrun", 0, O_DRYRUN},
    {'E', "longerrors", 0, O_LONGERRORS},
    {'-', "force", 0, O_FORCE},
    {'g', "gui", 0, O_GUI},
    {'j', "conndebug", 0, O_CONNDEBUG},
    {'J', "debug", 0, O_DEBUG},
    {'k', "key", 0, O_KEY | V},
    {'K', "keypassword", 7, O_KEYPASSWORD | V},
    {'m', "dumpmm", 0, O_DUMPMM},
    {'M', "adminemail", 0, O_ADMINEMAIL | V},
    {'n', "norc", 0, O_NORC},
    {'N', "nullpassword", 6, O_NULLPASSWORD},
    {'p', "password", 0, O_PASSWORD | V},
    {'P', "progname", 0, O_PROGNAME},
    {'r', "dunvale", 0, O_DUNVALE},
    {'t', "timeout", 0, O_TIMEOUT | V},
    {'T', "test", 0, O_TEST},
    {'u', "user", 0, O_USER | V},
    {'v', "verbose", 0, O_VERBOSE},
    {'V', "version", 0, O_VERSION},
    {'z', "terminate", 0, O_TERMINATE | V},
    {'-', "initnewdomain", 0, O_INITNEWDOMAIN},
    {'-', "upgradedomain", 0, O_UPGRADEDOMAIN},
    {'-', "LOCAL", 0, O_LOCAL},
    {'-', "noserviced", 0, O_NOSERVICED},
    {'?', "help", 0, O_HELP},
    {0, nullptr, 0, 0},
};

// The object managers in set-up order; teardown goes in its own order.
struct Manager {
    const char *name;
    // The local pair serves runs with --LOCAL and the rpc pair all others. set_up_session and
    // teardown must choose by the same flag, or a manager would be closed by the wrong half. Zero
    // means failure, with the reason in the int passed in.
    int (*local_setup)(int *);
    int (*rpc_setup)(int *);
    int (*local_teardown)(int *);
    int (*rpc_teardown)(int *);
};
// kTeardownOrder refers to these rows by index, so inserting or moving a row means renumbering
// that list as well.
const Manager kManagers[] = {
    {"QHO", qho__local_setup, qho__rpc_setup, qho__local_teardown, qho__rpc_teardown},
    {"QDE", qde__local_setup, qde__rpc_setup, qde__local_teardown, qde__rpc_teardown},
    {"QCL", qcl__local_setup, qcl__rpc_setup, qcl__local_teardown, qcl__rpc_teardown},
    {"QUS", qus__local_setup, qus__rpc_setup, qus__local_teardown, qus__rpc_teardown},
    {"ROC", roc__local_setup, roc__rpc_setup, roc__local_teardown, roc__rpc_teardown},
    {"QLO", qlo__local_setup, qlo__rpc_setup, qlo__local_teardown, qlo__rpc_teardown},
    {"QRP", qrp__local_setup, qrp__rpc_setup, qrp__local_teardown, qrp__rpc_teardown},
    {"QDP", qdp__local_setup, qdp__rpc_setup, qdp__local_teardown, qdp__rpc_teardown},
    {"QMF", qmf__local_setup, qmf__rpc_setup, qmf__local_teardown, qmf__rpc_teardown},
    {"QSK", qsk__local_setup, qsk__rpc_setup, qsk__local_teardown, qsk__rpc_teardown},
    {"QSM", qsm__local_setup, qsm__rpc_setup, qsm__local_teardown, qsm__rpc_teardown},
};
// Indexes into kManagers. The order is that of set-up except that QUS (3) goes before QCL (2). A
// manager added above but not here would be set up and never torn down.
const int kTeardownOrder[] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10};

struct Cache {
    int type;
    const char *message;
};
// Loaded top to bottom, and only with --LOCAL. The type numbers are those passed to
// qob__local_load_cache and must also appear in kFlushOrder.
const Cache kCaches[] = {
    {7, "Error: couldn't cache host objects\n"},
    {8, "Error: couldn't cache device objects\n"},
    {10, "Error: couldn't cache class objects\n"},
    {6, "Error: couldn't cache user objects\n"},
    {11, "Error: couldn't cache tervane config object\n"},
    {12, "Error: couldn't cache location object\n"},
    {13, "Error: couldn't cache rotation policy object\n"},
    {14, "Error: couldn't cache duplication policy object\n"},
    {15, "Error: couldn't cache media family object\n"},
    {16, "Error: couldn't cache schedule object\n"},
    {17, "Error: couldn't cache summary object\n"},
};
// Users (6) are flushed before classes (10), the reverse of their loading order, which matches the
// swap in kTeardownOrder.
const int kFlushOrder[] = {7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17};

// Callback handed to cvd__set_db_flags when --conndebug is given. It adds no newline, so the text
// has to bring its own.
void trace_line(int, const char *text)
{
    tio__printf(CVT_LEVEL_TRACE, "    CVD: %s", text);
}

// A text value of an option: one word that fits its field. Cutting it
// would store or try a password other than the one typed.
bool take_text(const char *option, const char *value, size_t max, bool first_token,
               std::string *out)
{
    // A null value is treated like an empty one, so later code needs no null check.
    std::string v(value != nullptr ? value : "");
    // An empty value is kept as such: the operation that reads it decides.
    if (v.empty()) {
        out->clear();
        return true;
    }
    // Here the splitter decides what counts as one word, and the word it returns replaces the raw
    // text before the length is checked.
    if (first_token) {
        int count = 0, err = 0;
        char **words = nullptr;
        if (!cvt__split_line(v.c_str(), &count, &words, &err)) return false;
        const bool one = count == 1;
        // The copy has to be made before cvt__free_words releases the array that words[0] points
        // into.
        if (one) v = words[0];
        cvt__free_words(count, words);
        if (!one) {
            cvt__error(0, "Error: the value of --%s must be one word.\n", option);
            return false;
        }
    } else if (v.find_first_of(" \t") != std::string::npos) {
        // Without the splitter any space or tab is refused, even a leading or trailing one.
        cvt__error(0, "Error: the value of --%s must be one word.\n", option);
        return false;
    }
    // A value of exactly max characters is accepted; one more is refused, and *out keeps what it
    // had.
    if (v.size() > max) {
        cvt__error(0, "Error: the value of --%s is longer than %d characters.\n", option,
                   static_cast<int>(max));
        return false;
    }
    *out = v;
    return true;
}

// Shared by --connect, --key and --terminate, which all write the same session field.
// check_exclusions later refuses more than one of them, so the field never has to serve two modes.
// An empty key is stored as it is.
bool take_key(const char *value)
{
    std::string v(value != nullptr ? value : "");
    if (v.size() > CVT_KEY_MAX) {
        cvt__error(0, "Error: key too long.\n");
        return false;
    }
    session().key = v;
    return true;
}

// What an option does beyond counting: 1 to go on, 0 to exit with 0,
// -1 to end with status 1 (after the message).
using OptionStep = int (*)(const go__item &it);
using Flags = kd::cvt::Flags;

int on_adminpassword(const go__item &it)
{
    return take_text("adminpassword", it.text, CVT_PASSWORD_MAX, true, &session().adminpassword)
               ? 1
               : -1;
}

int on_key_option(const go__item &it)
{
    return take_key(it.text) ? 1 : -1;
}

int on_gui(const go__item &)
{
    session().gui = true;
    return 1;
}

// A background server also counts as a gui session, so code that tests the gui field treats both
// alike.
int on_key(const go__item &it)
{
    session().gui = true;
    return take_key(it.text) ? 1 : -1;
}

int on_keypassword(const go__item &it)
{
    return take_text("keypassword", it.text, CVT_PASSWORD_MAX, true, &session().keypassword) ? 1
                                                                                             : -1;
}

// Tracking starts while options are still being read, before the session's objects exist. The flag
// counted by take_option later makes cvt__terminate print the dump.
int on_dumpmm(const go__item &)
{
    mm__enable_tracking();
    return 1;
}

int on_adminemail(const go__item &it)
{
    return take_text("adminemail", it.text, CVT_EMAIL_MAX, true, &session().adminemail) ? 1 : -1;
}

int on_password(const go__item &it)
{
    return take_text("password", it.text, CVT_PASSWORD_MAX, true, &session().password) ? 1 : -1;
}

// Returning 0 ends option parsing at once, so options after --progname are not acted on.
int on_progname(const go__item &)
{
    char path[PATH_MAX];
    int err = 0;
    if (!cvcf__local_component_name(CVT_COMPONENT, path, sizeof path, &err)) {
        cvt__error(err, "Error: failed to build the kdtool pathname\n");
        return -1;
    }
    cvt__print("%s\n", path);
    return 0;
}

int on_timeout(const go__item &it)
{
    const char *t = it.text != nullptr ? it.text : "";
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would make a good number
    // look bad.
    errno = 0;
    long v = std::strtol(t, &end, 10);
    // Refuses empty text, trailing characters and anything outside 1 to INT_MAX. With \"30s\" end
    // stops at the s; 3000000000 fits a 64-bit long without an error, and only the INT_MAX test
    // keeps it from the cast below.
    if (*t == '\0' || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX) {
        cvt__error(0, "Error: bad timeout value, %s.\n", t);
        return -1;
    }
    session().timeout = static_cast<int>(v);
    return 1;
}

// The name is not run through the word splitter; it is kept as typed once it has no blanks and
// fits.
int on_user(const go__item &it)
{
    return take_text("user", it.text, QTL_LOGIN_NAME_MAX, false, &session().user) ? 1 : -1;
}

// invocation_verbose remembers the command-line choice, so that unsetting the verbose variable
// later returns to it rather than to a fixed default.
int on_verbose(const go__item &)
{
    auto &s = session();
    s.verbose = s.invocation_verbose = true;
    return 1;
}

int on_version(const go__item &)
{
    char banner[256];
    // __DATE__ is the day this source was compiled, so a build that reuses the object file keeps
    // the older date.
    std::snprintf(banner, sizeof banner, "kdtool: %s release %s, Linux x86-64, built %s",
                  QTL_PRODUCT_NAME, KD_VERSION, __DATE__);
    pr__print_version(banner);
    return 0;
}

// Each invocation option: the flag that counts it (if any) and what it
// does beyond that (if anything).
struct InvocationOption {
    unsigned code;
    // A pointer to member, so one loop can bump any counter in Flags. It is null for --progname,
    // --timeout and --version, which leave no count behind.
    int Flags::*count;
    // Null when counting is all the option needs; take_option then goes on as if the step had
    // returned 1.
    OptionStep step;
};

// Needs a row for each code in kOptions. A code without one would be parsed and then passed over
// silently, because take_option returns 1 when nothing matches.
const InvocationOption kInvocationOptions[] = {
    {O_ADMINPASSWORD, &Flags::adminpassword_given, on_adminpassword},
    {O_QUERYADMINPASSWORD, &Flags::queryadminpassword, nullptr},
    {O_CREATETERVANEUSER, &Flags::createtervaneuser, nullptr},
    {O_BACKGROUND, &Flags::background, nullptr},
    {O_CONNECT, &Flags::connect, on_key_option},
    {O_DRYRUN, &Flags::dryrun, nullptr},
    {O_LONGERRORS, &Flags::longerrors, nullptr},
    {O_FORCE, &Flags::force, nullptr},
    {O_GUI, &Flags::gui, on_gui},
    {O_CONNDEBUG, &Flags::conndebug, nullptr},
    {O_DEBUG, &Flags::debug, nullptr},
    {O_KEY, &Flags::key, on_key},
    {O_KEYPASSWORD, &Flags::keypassword_given, on_keypassword},
    {O_DUMPMM, &Flags::dumpmm, on_dumpmm},
    {O_ADMINEMAIL, &Flags::adminemail_given, on_adminemail},
    {O_NORC, &Flags::norc, nullptr},
    {O_NULLPASSWORD, &Flags::nullpassword, nullptr},
    {O_PASSWORD, &Flags::password_given, on_password},
    {O_PROGNAME, nullptr, on_progname},
    {O_DUNVALE, &Flags::dunvale, nullptr},
    {O_TIMEOUT, nullptr, on_timeout},
    {O_TEST, &Flags::test, nullptr},
    {O_USER, &Flags::user_given, on_user},
    {O_VERBOSE, &Flags::verbose, on_verbose},
    {O_VERSION, nullptr, on_version},
    {O_TERMINATE, &Flags::terminate, on_key_option},
    {O_INITNEWDOMAIN, &Flags::initnewdomain, nullptr},
    {O_UPGRADEDOMAIN, &Flags::upgradedomain, nullptr},
    {O_LOCAL, &Flags::local, nullptr},
    {O_NOSERVICED, &Flags::noserviced, nullptr},
    {O_HELP, &Flags::help, nullptr},
};

// One option counted and done: 1 to go on, 0 or -1 as parse_options.
int take_option(const go__item &it)
{
    const unsigned code = it.code & GO_CODE_MASK;
    for (const InvocationOption &o : kInvocationOptions) {
        if (o.code != code) continue;
        // Counts instead of setting a flag, which lets check_exclusions see that an option was
        // repeated. It happens before the step, so the count is there even if the step fails.
        if (o.count != nullptr) ++(session().flags.*o.count);
        return o.step != nullptr ? o.step(it) : 1;
    }
    return 1;
}

// Parses the options; *first is the index of the command line's first
// word (argc when there is none). -1 to end with status 1, 0 to exit with
// 0 (after --progname, --version), 2 to exit with the session's status
// (--help), 1 to go on.
int parse_options(int argc, char **argv, int *first)
{
    auto &s = session();
    go__result *r = nullptr;
    int name_at = -1;
    // The parser is given the arguments without argv[0], so name_at is one less than the index in
    // argv. For \"kdtool -v lsp\" it is 1 and *first becomes 2. Parsing stops at the first plain
    // word, which leaves the command's own options to the command.
    if (!go__parse(GO_STOP_AT_NAME, argc - 1, argv + 1, kOptions, &r, &name_at)) return -1;
    *first = name_at >= 0 ? name_at + 1 : argc;
    go__item it{};
    int ok = 1;
    // The first step that does not return 1 ends the loop, and its result becomes the result of
    // the parse.
    while (ok == 1 && go__next(r, &it))
        ok = take_option(it);
    // Runs whichever way the loop ended. The session holds its own copies of the values, so
    // nothing there points into the freed result.
    go__free(&r);
    // Acted on only after every option was read without trouble, so a bad value or --version
    // elsewhere among the options wins over --help.
    if (ok == 1 && s.flags.help) {
        // The help command with the invocation's words after the options.
        std::vector<char *> words{const_cast<char *>("help")};
        // \"kdtool --help lsp\" thus calls the help command with the words help and lsp.
        for (int i = *first; i < argc; ++i)
            words.push_back(argv[i]);
        cvt__help(static_cast<int>(words.size()), words.data());
        // The exit after --help is 0 whatever status was in the session before.
        s.exit_status = 0;
        ok = 2;
    }
    return ok;
}

bool check_exclusions()
{
    const auto &f = session().flags;
    // These are counts, not booleans, so the sum catches repeats as well as mixtures: --key with
    // --background gives 2, and so does --dryrun given twice.
    const int modes = f.initnewdomain + f.upgradedomain + f.key + f.terminate + f.background +
                      f.connect + f.dryrun;
    // At most one of the three ways to settle the admin password may be used, and only once.
    const int passwords = f.nullpassword + f.adminpassword_given + f.queryadminpassword;
    if (modes > 1 || passwords > 1) {
        cvt__error(0, "Error: conflicting arguments.\n");
        return false;
    }
    if (f.noserviced && !f.initnewdomain) {
        cvt__error(0, "Error: --noserviced can be used only with --initnewdomain.\n");
        return false;
    }
    if (f.queryadminpassword && !f.initnewdomain && !f.upgradedomain) {
        cvt__error(0, "Error: --queryadminpassword can only be used with --initnewdomain or "
                      "--upgradedomain.\n");
        return false;
    }
    if (f.createtervaneuser && !f.initnewdomain) {
        cvt__error(0, "Error: --createtervaneuser can only be used with --initnewdomain.\n");
        return false;
    }
    return true;
}

bool set_up_session()
{
    auto &s = session();
    int err = 0;
    // The identity comes up by itself first. That allows the security record to be read and its
    // securecomms setting passed to cvd before the second init call, which keeps the identity and
    // adds the connection part.
    if (!qtl__init_objects(QTL_INIT_IDENTITY_ONLY, &err)) return false;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) {
        cvt__error(err, "Error: failed to read configuration data\n");
        return false;
    }
    cvd__cache_ident_flags(static_cast<cvcf_security_record *>(record)->securecomms != 0 ? 1 : 0);
    if (!qtl__init_objects(
            QTL_INIT_EXIT_ON_CLOSE | QTL_INIT_KEEP_IDENTITY | QTL_INIT_CONNECTION_ONLY, &err))
        return false;
    const bool local = s.flags.local != 0;
    // Stops at the first manager that fails and names it. The caches below rely on the whole list
    // having been set up.
    for (const Manager &m : kManagers)
        if (!(local ? m.local_setup : m.rpc_setup)(&err)) {
            cvt__error(err, "Internal error: %s setup failed\n", m.name);
            return false;
        }
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, &err)) {
        cvt__error(err, "Error: can't get host ID\n");
        return false;
    }
    // uu__compare gives 0 for equal ids, so this is true when the host's own id is also that of
    // its admin host.
    s.is_admin_server = uu__compare(&id->host, &id->admin) == 0;
    if (local) {
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        // A cache that fails to load is reported but does not stop the tool; the remaining caches
        // are still tried.
        for (const Cache &c : kCaches)
            if (!qob__local_load_cache(c.type, &err)) cvt__error(err, "%s", c.message);
    }
    return true;
}

// Accepts exactly \"lsp --webpass\" followed by one of two paths. The caller passes the line
// without the program name, so any option placed in front, even -v, makes the match fail.
bool is_web_tool_read(int words, char **argv)
{
    return words == 3 && std::strcmp(argv[0], "lsp") == 0 &&
           std::strcmp(argv[1], "--webpass") == 0 &&
           (std::strcmp(argv[2], "daemons/webpass") == 0 ||
            std::strcmp(argv[2], "security/webinactivitytimeout") == 0);
}

bool log_in(int argc, char **argv)
{
    auto &s = session();
    bool webpass = false;
    // Looks at the whole command line, options and command words alike, and not just at the words
    // from the first command on.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--webpass") == 0) webpass = true;
    if (is_web_tool_read(argc - 1, argv + 1)) {
        // This read goes ahead without a login: logged_in stays null, and running under the
        // service account takes its place.
        if (cvt__is_service_account()) return true;
        cvt__error(0, "Error: username does not match the kdserviced user.\n");
        return false;
    }
    if (webpass) {
        cvt__error(0, "Error: Bad argument count.\n");
        return false;
    }
    std::string name = s.user;
    std::string password = s.password;
    bool have_password = s.flags.password_given != 0;
    int err = 0;
    // A gui session can't be prompted for a name, so --user is required. The password is read from
    // standard input and replaces one given with --password; a failed read counts as an empty
    // password.
    if (s.gui) {
        if (!s.flags.user_given) {
            cvt__error(0, "Error: user name required.\n");
            return false;
        }
        if (!kd::cvt::read_answer(&password, CVT_PASSWORD_MAX)) password.clear();
        have_password = true;
    } else if (!s.flags.user_given) {
        // Without --user an existing login identity is tried first. If it is valid there is no
        // prompt, and logged_in is already filled in.
        if (qtl__user_validate(&s.logged_in, &err)) return true;
        cvt__print("%s %s\n", QTL_PRODUCT_NAME, KD_VERSION);
        // A missing login token gets no warning and leads straight to the prompt; the other
        // failures are explained first.
        if (err == QOB_ERR_UUID_NOT_FOUND)
            cvt__error(0, "Warning: your previous login identity is no longer valid.\n");
        else if (err != QTL_ERR_NO_LOGIN_TOKEN)
            cvt__error(err, "Warning: auto-login failed\n");
        cvt__print("login: ");
        if (!kd::cvt::read_answer(&name, QTL_LOGIN_NAME_MAX)) name.clear();
    }
    // A null password says that none was given, which is kept distinct from an empty one.
    if (!qtl__user_login(name.c_str(), have_password ? password.c_str() : nullptr, &s.logged_in,
                         &err)) {
        // The login itself succeeded here, but the user has no class. The session goes on without
        // rights instead of ending.
        if (err == QTL_ERR_NO_CLASS) {
            cvt__error(err, "Warning:\n");
            cvt__error(0, "           You have been logged in with no rights.\n");
        } else {
            // A refused login waits two seconds before the message. There is no second try: the
            // caller tears down and exits with status 1.
            pr__sleep(2);
            cvt__error(0, "Error: login incorrect.\n");
            return false;
        }
    }
    std::fill(password.begin(), password.end(), '\0');
    return true;
}

int run_mode(int argc, char **argv, int first)
{
    auto &s = session();
    const int words = argc - first;
    // Tested first because a server has no logged-in user and must not fall through to a command
    // or the interactive loop. A nonzero result from the start call becomes the exit status, and
    // serving begins only after 0.
    if (s.flags.key) {
        const int started = cvt__bkgd_start();
        return started != 0 ? started : cvt__bkgd_serve();
    }
    if (s.flags.background) return cvt__bkgd_launch();
    if (s.flags.terminate) return cvt__bkgd_terminate();
    // Words left on the line mean one command, run either by the background server or in this
    // process.
    if (words > 0) {
        if (s.flags.connect) return cvt__bkgd_connect(words, argv + first);
        return cvt__dispatch(words, argv + first);
    }
    if (s.flags.connect) {
        cvt__error(0, "Error: background client access is unavailable in interactive mode.\n");
        return 1;
    }
    if (!s.gui) {
        // A writable array, because the command takes char ** and a string literal must not be
        // modified.
        char word[] = "chkbw";
        char *w[] = {word};
        cvt__chkbw(1, w);
    }
    return cvt__interactive_loop();
}

int teardown(int status)
{
    auto &s = session();
    int err = 0;
    cvt__bkgd_stop();
    // Sent while the managers are still up. The bits are cleared afterwards so that a later call
    // can't send the same notices again.
    cvt__notify_daemons(s.pending_notify);
    s.pending_notify = 0;
    cvt__browse_end();
    cvt__free_restore_queue();
    if (s.browse_host != nullptr) qob__free(s.browse_host);
    s.browse_host = nullptr;
    // Objects are freed before their managers close. Clearing the pointer also makes job_user fall
    // back to the --user text.
    if (s.logged_in != nullptr) qob__free(s.logged_in);
    s.logged_in = nullptr;
    const bool local = s.flags.local != 0;
    // Only --LOCAL runs loaded caches, and they are flushed before the managers that own the
    // objects go away.
    if (local)
        for (int type : kFlushOrder)
            qob__local_flush(type);
    // A failing manager doesn't stop the others. It does turn the exit status into 1, even when
    // the command itself succeeded.
    for (int i : kTeardownOrder) {
        const Manager &m = kManagers[i];
        if (!(local ? m.local_teardown : m.rpc_teardown)(&err)) {
            cvt__error(err, "Internal error: %s teardown failed\n", m.name);
            status = kFailed;
        }
    }
    qsd__release_all(&err);
    qtl__term_objects(QTL_TERM_KEEP_TYPES, &err);
    return status;
}

} // namespace

extern "C" {

// Can be called at any stage. The first part releases what the session holds by itself, and the
// modules are taken down only if they came up.
KDTOOL_API void cvt__terminate(int dump)
{
    auto &s = session();
    if (s.redirected != nullptr) std::fclose(s.redirected);
    s.redirected = nullptr;
    cvt__unset_all_vars();
    cvt__close_help_file();
    cvt__free_dup_entries();
    cvt__free_escape_buffer();
    cvt__columns_reset();
    // modules_up is cleared further down, so a second call returns here instead of ending the
    // modules twice.
    if (!s.modules_up) return;
    // Requests never sent are dropped with the session.
    cvt__free_backup_queue();
    // Before the interface manager goes down with the other modules.
    cvt__ndmp_disconnect();
    s.modules_up = false;
    kd::cvt::term_modules();
    er__term();
    pr__term();
    // The memory module goes last, so the dump is taken after the other modules have ended.
    if (dump) mm__dump();
    mm__term();
}

KDTOOL_API int cvt__main(int argc, char **argv)
{
    auto &s = session();
    int err = 0;
    // Answers are read from standard input both through stdio and, for
    // passwords, from its descriptor: stdio must not read ahead.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    cvt__set_system_env();
    pr__init();
    pr__register_arg0(argv[0], &err);
    pr__register_component(CVT_COMPONENT, &err);
    er__init();
    er__register("kdtool", "kdtool", kErrorTable);
    mm__init();
    kd::cvt::init_modules();
    // From here on cvt__terminate has modules to take down, so each early return below calls it.
    s.modules_up = true;
    // The raw argument of 1 puts these defaults straight into the list. No setter runs, and the
    // names must be primary ones because aliases are not resolved.
    for (const auto &[name, value] : {std::pair{"browsemode", "catalog"},
                                      std::pair{"viewmode", "inclusive"}, std::pair{"escape", "&"}})
        cvt__set_var(name, value, 1, &err);
    char path[PATH_MAX];
    if (!cvcf__local_component_name(CVT_COMPONENT, path, sizeof path, &err)) {
        cvt__error(err, "Error: failed to build the kdtool pathname\n");
        cvt__terminate(0);
        return kFailed;
    }
    // Starts as argc, meaning no command words, until the parser finds one.
    int first = argc;
    int parsed = parse_options(argc, argv, &first);
    if (parsed != 1) {
        cvt__terminate(0);
        // Maps the parser's codes: 0 exits with 0, 2 with the session's status, and -1 with 1.
        return parsed == 0 ? 0 : parsed == 2 ? s.exit_status : kFailed;
    }
    er__set_suppress_module(s.flags.longerrors ? 0 : 1);
    if (!check_exclusions()) {
        cvt__terminate(0);
        return kFailed;
    }
    // Switched on before set_up_session, so the connections made during set-up are traced too.
    if (s.flags.conndebug) cvd__set_db_flags(1, trace_line, &err);
    // Runs before any object manager is set up or anyone is logged in, so cvt__terminate is enough
    // and teardown is not called.
    if (s.flags.initnewdomain) {
        // Every failure ends the process with status 1 on its own.
        cvt__init_new_domain(s.flags.force != 0, s.flags.noserviced == 0);
        cvt__terminate(0);
        return 0;
    }
    if (s.flags.upgradedomain) {
        // Every failure ends the process with status 1 on its own.
        cvt__upgrade_domain();
        cvt__terminate(0);
        return 0;
    }
    if (!set_up_session()) {
        cvt__terminate(0);
        return kFailed;
    }
    // A background server takes its user from each client.
    if (!s.flags.key && !log_in(argc, argv)) {
        // The managers are up by now, so a failed login needs the full teardown, unlike the exits
        // above.
        teardown(kFailed);
        cvt__terminate(0);
        return kFailed;
    }
    // teardown takes the mode's result and may change it to 1, so its return value is the one to
    // report.
    int status = teardown(run_mode(argc, argv, first));
    cvt__terminate(s.flags.dumpmm);
    return status;
}

} // extern "C"
