// The options of the host and preferred-interface commands: one parser
// over each command's own table, the checks of single values and of their
// combinations, and the check of IP names.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns a command line into a filled cvt_host_options. cvt__parse_host_options walks the parsed
// items, collects the names and sends each option to Parser::option, which finds its handler
// through two code tables; the handler checks the value and stores it. Once all items are read,
// check_combinations judges the options against each other, so their order on the command line
// doesn't matter there. Error messages are printed where the problem is found and only false
// travels up; on failure the struct is emptied. A new option needs a row in its command's table, a
// row in a dispatch table and, if handled by a group, a case there.
constexpr unsigned kValue = GO_TAKES_VALUE;
// copy_text allocates and free_text releases under this one tag, so the two have to stay paired.
constexpr const char *kTextTag = "CVcvtool/host option text";

// A row for an option without a value; its code is stored unchanged.
#define HOPT(letter, name, min, code)                                                              \
    {                                                                                              \
        letter, name, min, code                                                                    \
    }
// A row for an option that takes a value. The value bit is merged into the code, and the parse
// loop masks it off again before dispatching.
#define HVAL(letter, name, min, code)                                                              \
    {                                                                                              \
        letter, name, min, (code) | kValue                                                         \
    }

} // namespace

extern "C" {

// Letters belong to one table only: -R is --noroles here but --addroles for chhost. The row of
// zeros ends the table, as it does in the others.
const go__option cvt__lshost_options[] = {
    HOPT('o', "inservice", 3, CVT_HOPT_INSERVICE),
    HOPT('O', "notinservice", 6, CVT_HOPT_NOTINSERVICE),
    HVAL('r', "roles", 4, CVT_HOPT_ROLES),
    HOPT('l', "long", 0, CVT_HOPT_LONG),
    HOPT('s', "short", 0, CVT_HOPT_SHORT),
    HOPT('R', "noroles", 4, CVT_HOPT_NOROLES),
    {0, nullptr, 0, 0},
};

// Only the setting forms of the list options appear here, without the add and remove forms, so for
// this command role_op and ip_op are either 0 or CVT_LIST_SET.
const go__option cvt__mkhost_options[] = {
    HVAL('a', "access", 0, CVT_HOPT_ACCESS),
    HVAL('A', "ndmpauth", 5, CVT_HOPT_NDMPAUTH),
    HVAL('B', "ndmpbackuptype", 6, CVT_HOPT_NDMPBACKUPTYPE),
    HVAL('c', "tcpipbufsize", 6, CVT_HOPT_TCPIPBUFSIZE),
    HVAL('d', "disablerds", 3, CVT_HOPT_DISABLERDS),
    HOPT('D', "dftndmppass", 4, CVT_HOPT_DFTNDMPPASS),
    HVAL('e', "encryption", 3, CVT_HOPT_ENCRYPTION),
    HVAL('g', "rekeyfrequency", 3, CVT_HOPT_REKEYFREQUENCY),
    HVAL('i', "ip", 0, CVT_HOPT_IP),
    HVAL('k', "certkeysize", 11, CVT_HOPT_CERTKEYSIZE),
    HVAL('l', "algorithm", 3, CVT_HOPT_ALGORITHM),
    HVAL('n', "ndmpport", 5, CVT_HOPT_NDMPPORT),
    HOPT('N', "nocomm", 0, CVT_HOPT_NOCOMM),
    HOPT('o', "inservice", 3, CVT_HOPT_INSERVICE),
    HOPT('O', "notinservice", 6, CVT_HOPT_NOTINSERVICE),
    HVAL('p', "ndmppass", 5, CVT_HOPT_NDMPPASS),
    HOPT('q', "queryndmppass", 6, CVT_HOPT_QUERYNDMPPASS),
    HOPT('Q', "querypassphrase", 6, CVT_HOPT_QUERYPASSPHRASE),
    HVAL('r', "roles", 4, CVT_HOPT_ROLES),
    HVAL('s', "passphrase", 5, CVT_HOPT_PASSPHRASE),
    HVAL('S', "dbufsize", 5, CVT_HOPT_DBUFSIZE),
    HVAL('t', "keytype", 4, CVT_HOPT_KEYTYPE),
    HVAL('u', "ndmpuser", 5, CVT_HOPT_NDMPUSER),
    HVAL('v', "ndmppver", 6, CVT_HOPT_NDMPPVER),
    HVAL('w', "backupev", 7, CVT_HOPT_BACKUPEV),
    HVAL('y', "restoreev", 9, CVT_HOPT_RESTOREEV),
    {0, nullptr, 0, 0},
};

// Adds the add and remove forms for roles, IP names and environment variables, and has no
// --certkeysize. Mixing a form with its rivals is refused later, partly in Parser and partly in
// check_combinations.
const go__option cvt__chhost_options[] = {
    HVAL('a', "access", 3, CVT_HOPT_ACCESS),
    HVAL('A', "ndmpauth", 5, CVT_HOPT_NDMPAUTH),
    HVAL('B', "ndmpbackuptype", 6, CVT_HOPT_NDMPBACKUPTYPE),
    HVAL('c', "tcpipbufsize", 6, CVT_HOPT_TCPIPBUFSIZE),
    HVAL('d', "disablerds", 3, CVT_HOPT_DISABLERDS),
    HOPT('D', "dftndmppass", 4, CVT_HOPT_DFTNDMPPASS),
    HVAL('e', "encryption", 3, CVT_HOPT_ENCRYPTION),
    HVAL('g', "rekeyfrequency", 3, CVT_HOPT_REKEYFREQUENCY),
    HVAL('i', "ip", 0, CVT_HOPT_IP),
    HVAL('I', "addip", 4, CVT_HOPT_ADDIP),
    HVAL('P', "rmip", 3, CVT_HOPT_RMIP),
    HVAL('l', "algorithm", 3, CVT_HOPT_ALGORITHM),
    HVAL('n', "ndmpport", 5, CVT_HOPT_NDMPPORT),
    HOPT('N', "nocomm", 0, CVT_HOPT_NOCOMM),
    HOPT('o', "inservice", 3, CVT_HOPT_INSERVICE),
    HOPT('O', "notinservice", 6, CVT_HOPT_NOTINSERVICE),
    HVAL('p', "ndmppass", 6, CVT_HOPT_NDMPPASS),
    HOPT('q', "queryndmppass", 5, CVT_HOPT_QUERYNDMPPASS),
    HOPT('Q', "querypassphrase", 6, CVT_HOPT_QUERYPASSPHRASE),
    HVAL('r', "roles", 4, CVT_HOPT_ROLES),
    HVAL('R', "addroles", 4, CVT_HOPT_ADDROLES),
    HVAL('E', "rmroles", 3, CVT_HOPT_RMROLES),
    HVAL('s', "passphrase", 5, CVT_HOPT_PASSPHRASE),
    HVAL('S', "dbufsize", 5, CVT_HOPT_DBUFSIZE),
    HVAL('t', "keytype", 4, CVT_HOPT_KEYTYPE),
    HVAL('u', "ndmpuser", 5, CVT_HOPT_NDMPUSER),
    HVAL('v', "ndmppver", 6, CVT_HOPT_NDMPPVER),
    HVAL('w', "backupev", 7, CVT_HOPT_BACKUPEV),
    HVAL('W', "addbackupev", 10, CVT_HOPT_ADDBACKUPEV),
    HVAL('x', "rmbackupev", 9, CVT_HOPT_RMBACKUPEV),
    HVAL('y', "restoreev", 9, CVT_HOPT_RESTOREEV),
    HVAL('Y', "addrestoreev", 12, CVT_HOPT_ADDRESTOREEV),
    HVAL('z', "rmrestoreev", 11, CVT_HOPT_RMRESTOREEV),
    {0, nullptr, 0, 0},
};

// --nq and --noquery are two spellings with the same code, so the rest of the code sees one
// option.
const go__option cvt__rmhost_options[] = {
    HOPT('N', "nocomm", 0, CVT_HOPT_NOCOMM),
    HOPT('-', "nq", 0, CVT_HOPT_NOQUERY),
    HOPT('-', "noquery", 0, CVT_HOPT_NOQUERY),
    {0, nullptr, 0, 0},
};

const go__option cvt__renhost_options[] = {
    HOPT('N', "nocomm", 0, CVT_HOPT_NOCOMM),
    HOPT('-', "nq", 0, CVT_HOPT_NOQUERY),
    HOPT('-', "noquery", 0, CVT_HOPT_NOQUERY),
    {0, nullptr, 0, 0},
};

const go__option cvt__revhost_options[] = {
    HOPT('-', "nq", 0, CVT_HOPT_NOQUERY),
    HOPT('-', "noquery", 0, CVT_HOPT_NOQUERY),
    {0, nullptr, 0, 0},
};

const go__option cvt__pinghost_options[] = {
    HOPT('a', "all", 0, CVT_HOPT_ALL),
    HVAL('f', "addrfamily", 0, CVT_HOPT_ADDRFAMILY),
    HOPT('v', "verbose", 0, CVT_HOPT_VERBOSE),
    HOPT('q', "quiet", 0, CVT_HOPT_QUIET),
    {0, nullptr, 0, 0},
};

const go__option cvt__updatehost_options[] = {
    HOPT('f', "force", 0, CVT_HOPT_FORCE),
    HOPT('r', "recertify", 0, CVT_HOPT_RECERTIFY),
    {0, nullptr, 0, 0},
};

// Just the end row: this command has a table to pass to the common parser but accepts no options.
const go__option cvt__lspni_options[] = {
    {0, nullptr, 0, 0},
};

const go__option cvt__mkpni_options[] = {
    HVAL('i', "interface", 0, CVT_HOPT_INTERFACE),
    HVAL('c', "client", 0, CVT_HOPT_CLIENT),
    {0, nullptr, 0, 0},
};

// --client replaces a list while --addclient and --rmclient change it; check_combinations refuses
// the first together with either of the others.
const go__option cvt__chpni_options[] = {
    HVAL('i', "interface", 0, CVT_HOPT_INTERFACE),
    HVAL('c', "client", 0, CVT_HOPT_CLIENT),
    HVAL('a', "addclient", 0, CVT_HOPT_ADDCLIENT),
    HVAL('r', "rmclient", 0, CVT_HOPT_RMCLIENT),
    {0, nullptr, 0, 0},
};

const go__option cvt__rmpni_options[] = {
    HVAL('i', "interface", 0, CVT_HOPT_INTERFACE),
    HVAL('c', "client", 0, CVT_HOPT_CLIENT),
    {0, nullptr, 0, 0},
};

} // extern "C"

namespace
{

// The words of value between blanks, tabs and commas.
std::vector<std::string> words_of(const char *value)
{
    // Value must not be null; Parser::option makes sure of that for its handlers.
    std::vector<std::string> out;
    std::string w;
    for (const char *p = value;; ++p) {
        // The end of the text counts as a separator, so the last word is stored before the loop
        // ends. Empty words are dropped: "a, b,,c" gives a, b and c, and a value of blanks gives
        // nothing.
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else
            w += *p;
    }
    return out;
}

// A decimal text of digits only into *out (at most 9 digits).
bool decimal(const char *text, int *out)
{
    const size_t n = std::strlen(text);
    // Nine digits are at most 999999999, which fits a 32-bit int, so the conversion can't
    // overflow. Signs and blanks fail the digit test, so "-5" and " 5" are refused.
    if (n == 0 || n > 9) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    *out = static_cast<int>(std::strtol(text, nullptr, 10));
    return true;
}

// A code-table word, letter case ignored.
bool decode_code(int table, const char *text, int *code)
{
    // The text is lowered before the lookup, so "AES256" is looked up as "aes256". The lookup's
    // error code is dropped; callers print a message of their own.
    std::string lower(text);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int err = 0;
    return qse__decode_idmap(table, lower.c_str(), code, &err) != 0;
}

// Adds w unless the list holds it already (a repeat is dropped).
bool add_once(tx_text_list **list, const std::string &w, int *err)
{
    if (tx__add_to_text_list(list, w.c_str(), TX_ADD_NO_DUPLICATE, err)) return true;
    // A duplicate is the one error treated as success, and the code is cleared so that it can't
    // show up in a later message.
    if (*err != TX_ERR_DUPLICATE) return false;
    *err = 0;
    return true;
}

// Stores a private copy that free_text must release. The old pointer is overwritten without being
// freed, so callers first check that the field is null.
bool copy_text(char **field, const char *value)
{
    const size_t n = std::strlen(value);
    char *t = static_cast<char *>(mm__malloc(kTextTag, n + 1));
    if (t == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: can't copy option value\n");
        return false;
    }
    std::memcpy(t, value, n + 1);
    *field = t;
    return true;
}

// Null is accepted and the field is null afterwards, so a second call does nothing.
void free_text(char **field, bool secret)
{
    if (*field == nullptr) return;
    // A secret is overwritten before its memory goes back to the allocator; explicit_bzero is used
    // because a plain memset before a free may be optimised away.
    if (secret) explicit_bzero(*field, std::strlen(*field));
    mm__free(kTextTag, *field);
    *field = nullptr;
}

// Applies one option at a time to a cvt_host_options it doesn't own. It keeps no state besides
// that pointer: repeats are noticed by looking at what earlier options left in the struct.
class Parser
{
  public:
    explicit Parser(cvt_host_options *o) : o_(o) {}
    bool option(unsigned code, const char *value);
    // The four group handlers share one signature so that kHandledOptions can hold pointers to
    // them.
    bool list_option(unsigned code, const char *value);
    bool ndmp_option(unsigned code, const char *value);
    bool security_option(unsigned code, const char *value);
    bool host_option(unsigned code, const char *value);

  private:
    bool roles(int op, const char *value);
    bool ips(int op, const char *value);
    bool interfaces(const char *value);
    bool clients(tx_text_list **list, const char *value);
    bool env_pairs(tx_text_list **list, const char *value);
    bool env_names(tx_text_list **list, const char *value);
    // Refuses a repeated option and marks the first one. The mark is made before the value is
    // checked, which does no harm because a bad value discards the whole struct. The same flag
    // later tells the commands "given" apart from a zero value.
    bool once(int *given, const char *message)
    {
        if (*given) {
            cvt__error(0, "%s", message);
            return false;
        }
        *given = 1;
        return true;
    }
    bool small_decimal(const char *value, int low, int *field, int *given, const char *again,
                       const char *bad);
    bool ndmp_auth(const char *value);
    bool rekey(const char *value);
    bool tcpip(const char *value);
    bool disable_rds(const char *value);
    bool passphrase(const char *value, bool query);
    bool ndmp_password(const char *value, bool query);

    // Borrowed from the caller of cvt__parse_host_options, which also owns all that is allocated
    // into it.
    cvt_host_options *o_;
};

// One role option per command, whichever of the three forms it takes. The words are collected as
// bits, so "admin,m" gives the admin and mediaserver bits, and naming a role twice changes
// nothing.
bool Parser::roles(int op, const char *value)
{
    if (o_->role_op != 0) {
        cvt__error(0, "Error: only one of --role, --addrole, -rmrole may be specified.\n");
        return false;
    }
    // Recorded even if the value holds no words, so an empty list of roles can be told from no
    // role option.
    o_->role_op = op;
    for (const std::string &w : words_of(value)) {
        if (w.size() > CVT_ROLE_MAX) {
            cvt__error(0, "Error: role \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), CVT_ROLE_MAX);
            return false;
        }
        // The full word or its first letter is accepted, in lower case only; the comparison is
        // exact.
        if (w == "admin" || w == "a")
            o_->roles |= QHO_ROLE_ADMIN;
        else if (w == "mediaserver" || w == "m")
            o_->roles |= QHO_ROLE_MEDIASERVER;
        else if (w == "client" || w == "c")
            o_->roles |= QHO_ROLE_CLIENT;
        else {
            cvt__error(0, "Error: unknown role, %s.\n", w.c_str());
            return false;
        }
    }
    return true;
}

// Only length and repeats are dealt with here. Whether a name is well formed is left to
// check_combinations, which by then knows the operation.
bool Parser::ips(int op, const char *value)
{
    if (o_->ip_op != 0) {
        cvt__error(0, "Error: only one IP specification (--ip, --addip, --rmip) is permitted.\n");
        return false;
    }
    o_->ip_op = op;
    int err = 0;
    for (const std::string &w : words_of(value)) {
        if (w.size() > CVT_IP_NAME_MAX) {
            cvt__error(0, "Error: IP string \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), CVT_IP_NAME_MAX);
            return false;
        }
        // A repeated name in the value is dropped silently instead of failing the command.
        if (!add_once(&o_->ips, w, &err)) {
            cvt__error(err, "Error: can't add IP string to text list\n");
            return false;
        }
    }
    return true;
}

// There is no operation or given flag, so the option may be repeated and its words add up in one
// list without repeats.
bool Parser::interfaces(const char *value)
{
    int err = 0;
    for (const std::string &w : words_of(value)) {
        if (w.size() > CVT_IP_NAME_MAX) {
            cvt__error(0,
                       "Error: interface string \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), CVT_IP_NAME_MAX);
            return false;
        }
        if (!add_once(&o_->interfaces, w, &err)) {
            cvt__error(err, "Error: can't add to text list\n");
            return false;
        }
    }
    return true;
}

// Hands the splitting to cvt__parse_list, which appends to the given list, and then checks
// lengths.
bool Parser::clients(tx_text_list **list, const char *value)
{
    // Only the entries added by this value are checked: with 2 names present and 3 added, the loop
    // looks at indexes 2 to 4, so a name isn't reported twice over repeated options.
    const int before = *list != nullptr ? (*list)->count : 0;
    int err = 0;
    if (!cvt__parse_list(value, list, &err)) {
        cvt__error(err, "Error: can't parse string into text list\n");
        return false;
    }
    // The loop goes on after a bad name, so that every overlong one gets its message before the
    // option fails.
    bool ok = true;
    for (int i = before; *list != nullptr && i < (*list)->count; ++i)
        if (std::strlen((*list)->entries[i]) > CVT_CLIENT_NAME_MAX) {
            cvt__error(0,
                       "Error: client hostname \"%s\" exceeds maximum length of %d characters.\n",
                       (*list)->entries[i], CVT_CLIENT_NAME_MAX);
            ok = false;
        }
    return ok;
}

// Stores a pair as two consecutive entries, name then value, so the list always has to be read in
// twos. Each option carries one pair, and repeated options append more.
bool Parser::env_pairs(tx_text_list **list, const char *value)
{
    // An empty value adds nothing and is no error. For the setting options the given flag is
    // already set by then, which leaves "set to nothing".
    if (value[0] == '\0') return true;
    // The first '=' splits the text, so later ones stay in the value: "OPTS=a=b" gives the name
    // OPTS and the value a=b. "OPTS=" gives an empty value.
    const char *eq = std::strchr(value, '=');
    if (eq == nullptr) {
        cvt__error(0, "Error: '=' is missing in environment variable name/value argument.\n");
        return false;
    }
    if (eq == value) {
        cvt__error(0, "Error: a null environment variable name is not permitted.\n");
        return false;
    }
    const std::string name(value, eq);
    int err = 0;
    // Added without the no-duplicate flag: two variables may share a value, and dropping the
    // second copy would shift every following pair.
    if (!tx__add_to_text_list(list, name.c_str(), 0, &err) ||
        !tx__add_to_text_list(list, eq + 1, 0, &err)) {
        cvt__error(err, "Error: can't add to text list\n");
        return false;
    }
    return true;
}

// The list for removal holds bare names, one per option, unlike the pairs of env_pairs. An '=' is
// refused because a value has no place in it.
bool Parser::env_names(tx_text_list **list, const char *value)
{
    if (value[0] == '\0') return true;
    if (std::strchr(value, '=') != nullptr) {
        cvt__error(0, "Error: '=' is not permitted in remove environment variable argument.\n");
        return false;
    }
    int err = 0;
    if (!tx__add_to_text_list(list, value, 0, &err)) {
        cvt__error(err, "Error: can't add to text list\n");
        return false;
    }
    return true;
}

// Common to options that take one number with a lower bound. The two messages are passed in, one
// for a repeat and one for a bad value.
bool Parser::small_decimal(const char *value, int low, int *field, int *given, const char *again,
                           const char *bad)
{
    if (!once(given, again)) return false;
    // An empty value is accepted as 0 even when low is higher, so the bound applies to typed
    // numbers only. The given flag is set by now, so the 0 counts as chosen.
    if (value[0] == '\0') {
        *field = 0;
        return true;
    }
    int v = 0;
    // With low at 2, "2" passes while "1" fails on the bound and "2k" fails as not decimal.
    if (!decimal(value, &v) || v < low) {
        cvt__error(0, "%s", bad);
        return false;
    }
    *field = v;
    return true;
}

bool Parser::ndmp_auth(const char *value)
{
    if (!once(&o_->ndmp_auth_given, "Error: --ndmpauth is permitted only once.\n")) return false;
    // Words and the codes stored for them, compared exactly. The empty word is a legal choice and
    // stores 0.
    static const struct {
        const char *word;
        int code;
    } kAuth[] = {{"", 0}, {"negotiated", 1}, {"text", 4}, {"md5", 8}, {"none", 2}};
    for (const auto &a : kAuth)
        if (std::strcmp(value, a.word) == 0) {
            o_->ndmp_auth = a.code;
            return true;
        }
    // Outside the GUI the long message is broken into indented lines; in the GUI it stays on one.
    const char *brk = kd::cvt::session().gui ? "" : "\n      ";
    cvt__error(0,
               "Error: %s is not a legal NDMP authorization type; supply the null string"
               "%s (\"\") to select the default (policy ndmp/authenticationtype), else one of"
               "%s (negotiated, text, md5, or none).\n",
               value, brk, brk);
    return false;
}

// Splits the text into a count and a unit and refuses periods shorter than a day.
bool Parser::rekey(const char *value)
{
    if (!once(&o_->rekey_given, "Error: only one rekey frequency may be specified.\n"))
        return false;
    int count = 0, unit = 0, err = 0;
    if (!qse__parse_rekey_frequency(value, &count, &unit, &err)) {
        cvt__error(0, "Error: bad argument (\"%s\") to --rekeyfrequency.\n", value);
        return false;
    }
    // Stays -1 for every unit other than second, minute and hour, and so skips the check below.
    long seconds = -1;
    if (unit == CVU_UNIT_SECOND) seconds = count;
    if (unit == CVU_UNIT_MINUTE) seconds = 60L * count;
    if (unit == CVU_UNIT_HOUR) seconds = 3600L * count;
    // 86400 is one day in seconds: 23 hours give 82800 and are refused, 24 hours give 86400 and
    // pass. A count below 1 isn't measured against the minimum.
    if (count >= 1 && seconds >= 0 && seconds < 86400) {
        cvt__error(0, "Error: minimum time unit for rekey frequency is 1 day.\n");
        return false;
    }
    o_->rekey_count = count;
    o_->rekey_unit = unit;
    return true;
}

bool Parser::tcpip(const char *value)
{
    if (!once(&o_->tcpip_buffer_size_given,
              "Error: only one TCP/IP buffer size may be specified.\n"))
        return false;
    int v = 0;
    // An empty value skips the number check and leaves v at 0, the same as typing 0; both lead to
    // the note about the default.
    if (value[0] != '\0' && !decimal(value, &v)) {
        cvt__error(0, "Error: TCP/IP buffer size must be specified as number of bytes.\n");
        return false;
    }
    o_->tcpip_buffer_size = v;
    if (v == 0) cvt__print("Info: TCP/IP buffer size will be reset to default.\n");
    return true;
}

bool Parser::disable_rds(const char *value)
{
    if (!once(&o_->disable_rds_given, "Error: only one --disablerds option may be specified.\n"))
        return false;
    // These two words store 0 directly; every other value has to be understood by the yes/no
    // parser.
    if (std::strcmp(value, "systemdefault") == 0 || std::strcmp(value, "sys") == 0) {
        o_->disable_rds = 0;
        return true;
    }
    // The yes/no parser writes an unsigned char, so its answer goes through a local before it is
    // stored in the options.
    unsigned char state = 0;
    if (!cvt__parse_yes_no_option("disablerds", &state, value)) return false;
    o_->disable_rds = state;
    return true;
}

// Typed and queried passphrases share one given flag, so --passphrase and --querypassphrase can't
// be combined.
bool Parser::passphrase(const char *value, bool query)
{
    if (!once(&o_->passphrase_given, "Error: only one --passphrase may be specified.\n"))
        return false;
    if (query) {
        // Has room for one character more than the limit plus the terminator.
        char buf[CVT_PASSPHRASE_MAX + 2] = "";
        const bool ok = cvt__query_password(buf, CVT_PASSPHRASE_MAX + 1, nullptr) != 0;
        // Copies the full size of the destination, so the passphrase field must not be larger than
        // buf if either size is changed.
        if (ok) std::memcpy(o_->passphrase, buf, sizeof o_->passphrase);
        // Terminates the text at the limit, whatever the query returned.
        o_->passphrase[CVT_PASSPHRASE_MAX] = '\0';
        // Reached on success and failure alike, so the typed passphrase doesn't stay on the stack.
        explicit_bzero(buf, sizeof buf);
        return ok;
    }
    // This length test is what makes the unbounded strcpy below fit.
    if (std::strlen(value) > CVT_PASSPHRASE_MAX) {
        cvt__error(0, "Error: max --passphrase length is %d chars.\n", CVT_PASSPHRASE_MAX);
        return false;
    }
    std::strcpy(o_->passphrase, value);
    return true;
}

bool Parser::ndmp_password(const char *value, bool query)
{
    // The pointer itself marks the option as given. It works for an empty password too, as
    // copy_text still allocates one byte for it.
    if (o_->ndmp_password != nullptr) {
        cvt__error(0, query ? "Error: only one NDMP password is permitted.\n"
                            : "Error: only one NDMP password may be specified.\n");
        return false;
    }
    if (!query) return copy_text(&o_->ndmp_password, value);
    char buf[CVT_NDMP_PASSWORD_QUERY_MAX + 1] = "";
    // Copying is tried only if the query succeeded; the local buffer is wiped either way.
    bool ok = cvt__query_password(buf, CVT_NDMP_PASSWORD_QUERY_MAX, nullptr) != 0 &&
              copy_text(&o_->ndmp_password, buf);
    explicit_bzero(buf, sizeof buf);
    return ok;
}

// The options that set, add to or remove from a list.
bool Parser::list_option(unsigned code, const char *value)
{
    // Each case picks an operation or a destination list, and the helper does the checking. The
    // three role forms share one field, as do the three IP forms, while environment variables and
    // clients have separate lists for each form.
    switch (code) {
    case CVT_HOPT_ROLES:
        return roles(CVT_LIST_SET, value);
    case CVT_HOPT_ADDROLES:
        return roles(CVT_LIST_ADD, value);
    case CVT_HOPT_RMROLES:
        return roles(CVT_LIST_REMOVE, value);
    case CVT_HOPT_IP:
        return ips(CVT_LIST_SET, value);
    case CVT_HOPT_ADDIP:
        return ips(CVT_LIST_ADD, value);
    case CVT_HOPT_RMIP:
        return ips(CVT_LIST_REMOVE, value);
    case CVT_HOPT_INTERFACE:
        return interfaces(value);
    case CVT_HOPT_CLIENT:
        return clients(&o_->clients_set, value);
    case CVT_HOPT_ADDCLIENT:
        return clients(&o_->clients_add, value);
    case CVT_HOPT_RMCLIENT:
        return clients(&o_->clients_remove, value);
    case CVT_HOPT_BACKUPEV:
        // Needed beside the list, because an empty value leaves the list null and must still count
        // as given.
        o_->backup_env_set_given = 1;
        return env_pairs(&o_->backup_env_set, value);
    case CVT_HOPT_ADDBACKUPEV:
        return env_pairs(&o_->backup_env_add, value);
    case CVT_HOPT_RMBACKUPEV:
        return env_names(&o_->backup_env_remove, value);
    case CVT_HOPT_RESTOREEV:
        o_->restore_env_set_given = 1;
        return env_pairs(&o_->restore_env_set, value);
    case CVT_HOPT_ADDRESTOREEV:
        return env_pairs(&o_->restore_env_add, value);
    case CVT_HOPT_RMRESTOREEV:
        return env_names(&o_->restore_env_remove, value);
    // Fails without a message. It is reached only if kHandledOptions sends a code here that has no
    // case, so table and switch have to be changed together.
    default:
        return false;
    }
}

// An NDMP server's access and buffer options.
bool Parser::ndmp_option(unsigned code, const char *value)
{
    switch (code) {
    case CVT_HOPT_NDMPPASS:
        return ndmp_password(value, false);
    case CVT_HOPT_QUERYNDMPPASS:
        return ndmp_password(value, true);
    case CVT_HOPT_NDMPUSER:
        // The text options use a non-null pointer in place of a given flag to refuse a repeat.
        if (o_->ndmp_user != nullptr) {
            cvt__error(0, "Error: only one ndmp user name may be specified.\n");
            return false;
        }
        return copy_text(&o_->ndmp_user, value);
    case CVT_HOPT_NDMPBACKUPTYPE:
        if (o_->ndmp_backup_type != nullptr) {
            cvt__error(0, "Error: only one ndmp backup type may be specified.\n");
            return false;
        }
        return copy_text(&o_->ndmp_backup_type, value);
    // The three numeric options differ only in their field and lower bound: 1 for the port, 2 for
    // the protocol version and for the buffer size.
    case CVT_HOPT_NDMPPORT:
        return small_decimal(value, 1, &o_->ndmp_port, &o_->ndmp_port_given,
                             "Error: only one ndmp port may be specified.\n",
                             "Error: NDMP port number must be decimal, >0.\n");
    case CVT_HOPT_NDMPPVER:
        return small_decimal(value, 2, &o_->ndmp_version, &o_->ndmp_version_given,
                             "Error: only one NDMP protocol version may be specified.\n",
                             "Error: NDMP protocol version number must be decimal, >=2.\n");
    case CVT_HOPT_DBUFSIZE:
        return small_decimal(value, 2, &o_->data_buffer_size, &o_->data_buffer_size_given,
                             "Error: only one data shared memory buffer size may be specified.\n",
                             "Error: data shared memory buffer size must be decimal, > 1.\n");
    case CVT_HOPT_NDMPAUTH:
        return ndmp_auth(value);
    default:
        return false;
    }
}

// The certificate, encryption and passphrase options.
bool Parser::security_option(unsigned code, const char *value)
{
    switch (code) {
    case CVT_HOPT_CERTKEYSIZE: {
        if (!once(&o_->cert_key_size_given,
                  "Error: only one certificate key size may be specified.\n"))
            return false;
        int v = 0;
        // An empty value leaves v at 0, which fill reads as "use the policy's size". Any other
        // text must be one of the six sizes, so "1536" is refused although it is a number.
        if (value[0] != '\0' && !(decimal(value, &v) && (v == 512 || v == 768 || v == 1024 ||
                                                         v == 2048 || v == 3072 || v == 4096))) {
            cvt__error(0, "Error: certificate key size must be one of 512, 768, 1024, 2048, "
                          "3072, or 4096.\n");
            return false;
        }
        o_->cert_key_size = v;
        return true;
    }
    case CVT_HOPT_ALGORITHM:
        if (!once(&o_->algorithm_given, "Error: --algorithm is permitted only once.\n"))
            return false;
        // Tested before the lookup, and in lower case only. The -1 it stores makes fill take the
        // policy's algorithm.
        if (std::strcmp(value, "default") == 0) {
            o_->algorithm = -1;
            return true;
        }
        if (!decode_code(QSE_IDMAP_ALGORITHM, value, &o_->algorithm)) {
            cvt__error(0, "Error: if --algorithm specified, must be one of <default | aes128 | "
                          "aes192 | aes256>\n");
            return false;
        }
        return true;
    case CVT_HOPT_ENCRYPTION:
        if (!once(&o_->encryption_given, "Error: --encryption is permitted only once.\n"))
            return false;
        if (!decode_code(QSE_IDMAP_POLICY, value, &o_->encryption)) {
            cvt__error(0,
                       "Error: %s is not a legal encryption value.  Valid values are (required | "
                       "allowed)\n",
                       value);
            return false;
        }
        return true;
    case CVT_HOPT_KEYTYPE:
        if (!once(&o_->key_type_given, "Error: only one encryption key type may be specified.\n"))
            return false;
        if (!decode_code(QSE_IDMAP_KEY_TYPE, value, &o_->key_type)) {
            cvt__error(0, "Error: bad argument (\"%s\") to --keytype.\n", value);
            return false;
        }
        return true;
    case CVT_HOPT_REKEYFREQUENCY:
        return rekey(value);
    case CVT_HOPT_PASSPHRASE:
        return passphrase(value, false);
    case CVT_HOPT_QUERYPASSPHRASE:
        return passphrase(value, true);
    default:
        return false;
    }
}

// The host's network, service and address options.
bool Parser::host_option(unsigned code, const char *value)
{
    switch (code) {
    case CVT_HOPT_TCPIPBUFSIZE:
        return tcpip(value);
    case CVT_HOPT_DISABLERDS:
        return disable_rds(value);
    case CVT_HOPT_INSERVICE:
    case CVT_HOPT_NOTINSERVICE:
        // Both options write this one field, so giving either twice or the two together is
        // refused.
        if (o_->in_service != 0) {
            cvt__error(0, "Error: multiple --inservice/--notinservice specifications are not "
                          "permitted.\n");
            return false;
        }
        o_->in_service = code == CVT_HOPT_INSERVICE ? CVT_IN_SERVICE : CVT_NOT_IN_SERVICE;
        return true;
    case CVT_HOPT_ACCESS:
        // "kd" and "dv" select the same mode. The words are matched in lower case only.
        if (std::strcmp(value, "kd") == 0 || std::strcmp(value, "dv") == 0)
            o_->access_mode = QHO_ACCESS_KD;
        else if (std::strcmp(value, "ndmp") == 0)
            o_->access_mode = QHO_ACCESS_NDMP;
        else {
            cvt__error(0, "Error: invalid access mode, %s.\n", value);
            return false;
        }
        return true;
    case CVT_HOPT_ADDRFAMILY:
        // An empty value gets a message of its own, because the general one would show a blank
        // where the bad word belongs.
        if (value[0] == '\0') {
            cvt__error(0, "Error: address family can only be inet4 or inet6.\n");
            return false;
        }
        // Case is ignored here, so "INET6" works as well as "inet6".
        if (strcasecmp(value, "inet4") == 0)
            o_->address_family = CVT_FAMILY_INET4;
        else if (strcasecmp(value, "inet6") == 0)
            o_->address_family = CVT_FAMILY_INET6;
        else {
            cvt__error(0, "Error: invalid ip address family %s.\n", value);
            return false;
        }
        return true;
    default:
        return false;
    }
}

// The valueless options: a switch is set, a counter counts each time.
struct FlagOption {
    unsigned code;
    // A pointer to member, so one loop can update whichever field the row names.
    int cvt_host_options::*field;
    // True adds one for each use, false stores 1 however often the option is given.
    bool counts;
};

// Options that need no checking when they are read; rivals among them, such as --long and --short,
// are compared in check_combinations.
const FlagOption kFlagOptions[] = {
    {CVT_HOPT_NOQUERY, &cvt_host_options::no_query, false},
    {CVT_HOPT_LONG, &cvt_host_options::long_count, true},
    {CVT_HOPT_SHORT, &cvt_host_options::short_count, true},
    {CVT_HOPT_VERBOSE, &cvt_host_options::verbose_count, true},
    {CVT_HOPT_QUIET, &cvt_host_options::quiet_count, true},
    {CVT_HOPT_ALL, &cvt_host_options::all, true},
    {CVT_HOPT_NOCOMM, &cvt_host_options::no_comm, true},
    {CVT_HOPT_FORCE, &cvt_host_options::force_count, true},
    {CVT_HOPT_RECERTIFY, &cvt_host_options::recertify_count, true},
    {CVT_HOPT_NOROLES, &cvt_host_options::noroles_count, true},
    {CVT_HOPT_DFTNDMPPASS, &cvt_host_options::dftndmppass_count, true},
};

// Which group handles which option.
struct HandledOption {
    unsigned code;
    // Called on the current Parser with the option's code, which the group's own switch then tells
    // apart.
    bool (Parser::*handler)(unsigned code, const char *value);
};

// Searched from the top, and the first match decides. A row must name the group whose switch has
// the case for its code.
const HandledOption kHandledOptions[] = {
    {CVT_HOPT_ROLES, &Parser::list_option},
    {CVT_HOPT_ADDROLES, &Parser::list_option},
    {CVT_HOPT_RMROLES, &Parser::list_option},
    {CVT_HOPT_IP, &Parser::list_option},
    {CVT_HOPT_ADDIP, &Parser::list_option},
    {CVT_HOPT_RMIP, &Parser::list_option},
    {CVT_HOPT_INTERFACE, &Parser::list_option},
    {CVT_HOPT_CLIENT, &Parser::list_option},
    {CVT_HOPT_ADDCLIENT, &Parser::list_option},
    {CVT_HOPT_RMCLIENT, &Parser::list_option},
    {CVT_HOPT_BACKUPEV, &Parser::list_option},
    {CVT_HOPT_ADDBACKUPEV, &Parser::list_option},
    {CVT_HOPT_RMBACKUPEV, &Parser::list_option},
    {CVT_HOPT_RESTOREEV, &Parser::list_option},
    {CVT_HOPT_ADDRESTOREEV, &Parser::list_option},
    {CVT_HOPT_RMRESTOREEV, &Parser::list_option},
    {CVT_HOPT_NDMPPASS, &Parser::ndmp_option},
    {CVT_HOPT_QUERYNDMPPASS, &Parser::ndmp_option},
    {CVT_HOPT_NDMPUSER, &Parser::ndmp_option},
    {CVT_HOPT_NDMPBACKUPTYPE, &Parser::ndmp_option},
    {CVT_HOPT_NDMPPORT, &Parser::ndmp_option},
    {CVT_HOPT_NDMPPVER, &Parser::ndmp_option},
    {CVT_HOPT_DBUFSIZE, &Parser::ndmp_option},
    {CVT_HOPT_NDMPAUTH, &Parser::ndmp_option},
    {CVT_HOPT_CERTKEYSIZE, &Parser::security_option},
    {CVT_HOPT_ALGORITHM, &Parser::security_option},
    {CVT_HOPT_ENCRYPTION, &Parser::security_option},
    {CVT_HOPT_KEYTYPE, &Parser::security_option},
    {CVT_HOPT_REKEYFREQUENCY, &Parser::security_option},
    {CVT_HOPT_PASSPHRASE, &Parser::security_option},
    {CVT_HOPT_QUERYPASSPHRASE, &Parser::security_option},
    {CVT_HOPT_TCPIPBUFSIZE, &Parser::host_option},
    {CVT_HOPT_DISABLERDS, &Parser::host_option},
    {CVT_HOPT_INSERVICE, &Parser::host_option},
    {CVT_HOPT_NOTINSERVICE, &Parser::host_option},
    {CVT_HOPT_ACCESS, &Parser::host_option},
    {CVT_HOPT_ADDRFAMILY, &Parser::host_option},
};

// The single entry for one option: first the handlers that look at a value, then the plain
// switches. False means that parsing stops.
bool Parser::option(unsigned code, const char *v)
{
    // An option without a value arrives as null. Handlers index and compare the text freely, so
    // they get an empty string in its place.
    const char *value = v != nullptr ? v : "";
    for (const HandledOption &h : kHandledOptions)
        if (h.code == code) return (this->*h.handler)(code, value);
    for (const FlagOption &f : kFlagOptions)
        if (f.code == code) {
            if (f.counts)
                ++(o_->*f.field);
            else
                o_->*f.field = 1;
            return true;
        }
    // Reached when a command's table offers a code that neither dispatch table knows.
    cvt__error(0, "Internal error: missing host case %X\n.", code);
    return false;
}

// The checks of the options taken together, in order; false after the
// first failing one's message.
bool check_combinations(const cvt_host_options *o)
{
    // The counters are only tested for nonzero here, so repeated use of one option is no conflict.
    if (o->verbose_count && o->quiet_count) {
        cvt__error(0, "Error: specify only one of --verbose, --quiet.\n");
        return false;
    }
    if (o->long_count && o->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        return false;
    }
    if (o->dftndmppass_count && o->ndmp_password != nullptr) {
        cvt__error(0, "Error: specify either --dftndmppass or an NDMP password.\n");
        return false;
    }
    // Judged from --keytype on the command line alone; policy defaults are not known to this
    // function.
    const bool passphrase_type = o->key_type_given && o->key_type == QSE_KEY_PASSPHRASE;
    if (o->passphrase_given && !passphrase_type) {
        cvt__error(0, "Error: cannot specify --passphrase with transparent key type.\n");
        return false;
    }
    if (passphrase_type && !o->passphrase_given) {
        cvt__error(0, "Error: must specify --passphrase for passphrase based key type.\n");
        return false;
    }
    // Names being set or added must be well formed. Names under --rmip are not checked here.
    if (o->ip_op == CVT_LIST_SET || o->ip_op == CVT_LIST_ADD)
        for (int i = 0; o->ips != nullptr && i < o->ips->count; ++i)
            if (!cvt__check_ip_name(o->ips->entries[i])) return false;
    // Applies to all three IP forms: one list of addresses can't belong to several hosts. One
    // name, or none, passes.
    if (o->ip_op != 0 && o->names != nullptr && o->names->count > 1) {
        cvt__error(0, "Error: multiple host names are not permitted when using --ip.\n");
        return false;
    }
    // Pairs of a replacing and a changing option for the same list. Every clash is worked out when
    // the table is built, and the loop reports the first that holds.
    struct Exclusive {
        bool clash;
        const char *message;
    } const rules[] = {
        {o->backup_env_set_given && o->backup_env_add != nullptr,
         "Error: --addbackupev may not be specified with --backupev.\n"},
        {o->backup_env_set_given && o->backup_env_remove != nullptr,
         "Error: --rmbackupev may not be specified with --backupev.\n"},
        {o->restore_env_set_given && o->restore_env_add != nullptr,
         "Error: --addrestoreev may not be specified with --restoreev.\n"},
        {o->restore_env_set_given && o->restore_env_remove != nullptr,
         "Error: --rmrestoreev may not be specified with --restoreev.\n"},
        {o->clients_set != nullptr && o->clients_add != nullptr,
         "Error: --addclients may not be specified with --clients.\n"},
        {o->clients_set != nullptr && o->clients_remove != nullptr,
         "Error: --rmclients may not be specified with --clients.\n"},
    };
    for (const Exclusive &r : rules)
        if (r.clash) {
            cvt__error(0, "%s", r.message);
            return false;
        }
    return true;
}

// Checks one component between dots: 2 to 63 characters, letters, digits and inner hyphens, and
// not digits alone.
bool check_label(const std::string &label)
{
    // Also guarantees the non-empty label that front() and back() need below.
    if (label.size() < 2) {
        cvt__error(0,
                   "Error: hostname component \"%s\" is too short - minimum length is 2 "
                   "characters\n",
                   label.c_str());
        return false;
    }
    if (label.size() >= 64) {
        cvt__error(0,
                   "Error: hostname component \"%s\" is too long - maximum length is 63 "
                   "characters\n",
                   label.c_str());
        return false;
    }
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    char bad = '\0';
    // The ends are looked at first because a hyphen is allowed only inside. "-db" reports '-',
    // "web_1" reports '_', and "web-1" passes; the first bad character found is the one named.
    if (!alnum(label.front()))
        bad = label.front();
    else if (!alnum(label.back()))
        bad = label.back();
    else
        for (size_t i = 1; i + 1 < label.size() && bad == '\0'; ++i)
            if (!alnum(label[i]) && label[i] != '-') bad = label[i];
    if (bad != '\0') {
        cvt__error(0, "Error: invalid character \"%c\" in hostname component \"%s\"\n", bad,
                   label.c_str());
        return false;
    }
    // A component of digits only is refused, so "2024" fails while "2024a" passes.
    bool digits = true;
    for (char c : label)
        digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) {
        cvt__error(0, "Error: numeric hostname component \"%s\" is not allowed\n", label.c_str());
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Accepts either a numeric address or a host name, deciding first which of the two the text is
// meant to be. It prints its own message and returns 0 on failure, so callers only pass the result
// on.
KDTOOL_API int cvt__check_ip_name(const char *text)
{
    if (text == nullptr || text[0] == '\0') {
        cvt__error(0, "Error: invalid IP string \"%s\" specified\n",
                   text == nullptr ? "(null)" : text);
        return 0;
    }
    // Letters and hyphens don't occur in a dotted IPv4 address, so finding one means that a dotted
    // text is a name.
    bool letter_or_hyphen = false;
    for (const char *p = text; *p != '\0'; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p)) || *p == '-') letter_or_hyphen = true;
    if (std::strchr(text, ':') != nullptr ||
        (std::strchr(text, '.') != nullptr && !letter_or_hyphen)) {
        ndaddr a{};
        int err = 0;
        if (!nd__parse_inet_address(text, 0, &a, &err)) {
            cvt__error(0, "Error: invalid IP address \"%s\" specified\n", text);
            return 0;
        }
        return 1;
    }
    // Limits the whole name; the limit on each component is applied separately in check_label.
    if (std::strlen(text) > CVT_HOST_NAME_MAX) {
        cvt__error(0, "Error: invalid IP string \"%s\" specified - length exceeds %d characters\n",
                   text, CVT_HOST_NAME_MAX);
        return 0;
    }
    std::string label;
    for (const char *p = text;; ++p) {
        // The terminator closes the last label just as a dot does, so that one is checked too
        // before the loop ends.
        if (*p == '.' || *p == '\0') {
            // Empty labels are passed over, so a trailing dot as in "db1.example." is accepted.
            if (!label.empty() && !check_label(label)) return 0;
            label.clear();
            if (*p == '\0') break;
        } else
            label += *p;
    }
    return 1;
}

// Overwrites out without releasing what it held, so the caller must pass a struct that owns
// nothing. After success the caller has to call cvt__free_host_options; after failure there is
// nothing left to free.
KDTOOL_API int cvt__parse_host_options(int argc, char **argv, int flags, const go__option *table,
                                       cvt_host_options *out)
{
    *out = cvt_host_options{};
    go__result *r = nullptr;
    // The first argument, the command word itself, is skipped. A failure here can return directly,
    // as out is still empty.
    if (!go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    Parser p(out);
    go__item it{};
    int err = 0;
    bool ok = true;
    while (ok && go__next(r, &it)) {
        // Names and options come through the same loop; a name is only collected, and its meaning
        // is left to the command.
        if (it.code == GO_NAME) {
            if (!tx__add_to_text_list(&out->names, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add to text list\n");
                ok = false;
            }
            continue;
        }
        // The mask removes the value bit that HVAL put into the code, so that it compares equal to
        // the plain codes in the dispatch tables.
        ok = p.option(it.code & GO_CODE_MASK, it.text);
    }
    // Released whether or not an option failed; the checks after it read only out.
    go__free(&r);
    if (ok) ok = check_combinations(out);
    // Options read before the failure may already have allocated text or lists, including a
    // password, so everything is released and wiped here.
    if (!ok) cvt__free_host_options(out);
    return ok ? 1 : 0;
}

// Wipes the two secrets, frees every owned text and list, and resets the struct to its initial
// state, so calling it again is harmless. A new owned field has to be added here, since the final
// reset would otherwise lose its pointer.
KDTOOL_API void cvt__free_host_options(cvt_host_options *o)
{
    free_text(&o->ndmp_password, true);
    free_text(&o->ndmp_user, false);
    free_text(&o->ndmp_backup_type, false);
    // The passphrase is an array inside the struct, so it is wiped in place at its full size and
    // not freed.
    explicit_bzero(o->passphrase, sizeof o->passphrase);
    // Visits the address of each list pointer, so one loop serves all twelve fields.
    for (tx_text_list **l :
         {&o->names, &o->ips, &o->backup_env_set, &o->backup_env_add, &o->backup_env_remove,
          &o->restore_env_set, &o->restore_env_add, &o->restore_env_remove, &o->clients_set,
          &o->clients_add, &o->clients_remove, &o->interfaces})
        tx__free_text_list(l);
    *o = cvt_host_options{};
}

} // extern "C"
