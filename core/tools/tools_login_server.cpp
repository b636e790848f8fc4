/* The administrative server's side of logins: the decision on a LOGIN body
 * (password, login token, preauthorisation), the login token files, the
 * password update, and the serving of LOGIN and UPD_PASS on a service
 * daemon's connection. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/tools/internal/tools_login_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/message_output.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/internal/error_return.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/time/time_calendar.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd::qtl::LoginRequest;
using kd::qtl::Owned;

const qus_user *as_user(const qob_object *o)
{
    return reinterpret_cast<const qus_user *>(o);
}

// The text of a field that ends within len bytes; false when it does not.
bool field(const unsigned char *at, size_t len, std::string *out)
{
    const void *end = std::memchr(at, '\0', len);
    if (end == nullptr) return false;
    out->assign(reinterpret_cast<const char *>(at), static_cast<const unsigned char *>(end) - at);
    return true;
}

bool token_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == '$';
}

// The token file of the request from host: empty when the host has no
// object (and so no name to give its tokens), or false (QTL_ERR_BAD_LOGIN)
// when the name is not one a token may have.
int token_path(const uu_uuid *host, const LoginRequest &r, std::string *path, int *err)
{
    path->clear();
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, err)) return kd::set_err(err, 0);
    Owned owned(o);
    std::string name;
    // Only a host known to run a system whose user names differ in case
    // keeps the case of a Windows-form name: elsewhere "Alice" and "alice"
    // are one user.
    uint32_t os = reinterpret_cast<const qho_host *>(o)->os_type;
    bool fold_case = os == QHO_OS_NT || os == QHO_OS_UNKNOWN;
    if (o->name == nullptr || !kd::qtl::token_name(o->name, r, fold_case, &name))
        return kd::fail(err, QTL_ERR_BAD_LOGIN);
    char buf[CS_PATH_MAX];
    if (!cvcf__build_name(CVCF_NK_USER_STATE, name.c_str(), buf, sizeof buf, CVCF_CREATE, err))
        return 0;
    *path = buf;
    return 1;
}

// A new password hash as qus__hash_password makes it: QUS_HASH_SIZE - 1
// upper-case hexadecimal digits, nothing that could end its line and add
// another field to the user's file. (An empty one would change nothing: an
// update keeps the stored hash when it is given none.)
bool hash_form(const char *hash)
{
    size_t n = strnlen(hash, QUS_HASH_SIZE);
    if (n != QUS_HASH_SIZE - 1) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(hash[i])) && (hash[i] < 'A' || hash[i] > 'F'))
            return false;
    return true;
}

int system_error()
{
    return ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
}

// Writes "1 <local time> <user>" to a fresh file beside the token and moves
// it over the token, so a reader never sees a part of a line.
int write_token(const std::string &path, const uu_uuid *user, int *err)
{
    ti_ymdhms t{};
    ti__sec_to_ymdhms(ti__utc_to_local(static_cast<int>(std::time(nullptr))), &t);
    char uuid[UU_STRING_SIZE];
    uu__to_string(user, uuid);
    char line[128];
    int n =
        std::snprintf(line, sizeof line, "%d %02d/%02d/%04d %02d:%02d:%02d %s\n", QTL_TOKEN_VERSION,
                      t.month, t.day, t.year, t.hour, t.minute, t.second, uuid);
    // Named after the writing thread: two threads of one daemon may write the
    // same token at once, and each must move only its own file.
    std::string temporary =
        path + "." + std::to_string(getpid()) + "." + std::to_string(gettid()) + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = cs__open(temporary.c_str(), flags, 0700);
    if (fd < 0 && errno == EEXIST && cs__unlink(temporary.c_str()) == 0)
        fd = cs__open(temporary.c_str(), flags, 0700);
    if (fd < 0) return kd::fail(err, system_error());
    bool ok =
        fchmod(fd, 0700) == 0 && write(fd, line, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    int code = ok ? 0 : system_error();
    if (close(fd) != 0 && code == 0) code = system_error();
    if (code == 0 && !cs__movefileex(temporary.c_str(), path.c_str(), CS_MOVEFILE_REPLACE_EXISTING))
        code = system_error();
    if (code != 0) cs__unlink(temporary.c_str());
    return kd::set_err(err, code);
}

// The user of a token that is still good. Errors: QTL_ERR_NO_LOGIN_TOKEN,
// QTL_ERR_BAD_LOGIN_TOKEN, QTL_ERR_LOGIN_TOKEN_EXPIRED, system errors.
int read_token(const std::string &path, uu_uuid *user, int *err)
{
    int fd = cs__open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return kd::fail(err, errno == ENOENT ? QTL_ERR_NO_LOGIN_TOKEN : system_error());
    char text[QTL_TOKEN_READ_MAX + 1] = {};
    ssize_t n = read(fd, text, QTL_TOKEN_READ_MAX);
    int read_errno = errno;
    close(fd);
    if (n < 0) return kd::fail(err, ER_SYSTEM_BASE + read_errno);
    std::vector<std::string> words;
    for (const char *p = text; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            ++p;
        if (p == start) break;
        if (p - start > QTL_TOKEN_WORD_MAX) return kd::fail(err, QTL_ERR_BAD_LOGIN_TOKEN);
        words.emplace_back(start, p);
    }
    if (words.size() < 4 || words[0] != std::to_string(QTL_TOKEN_VERSION))
        return kd::fail(err, QTL_ERR_BAD_LOGIN_TOKEN);
    int when = ti__str_to_utc((words[1] + " " + words[2]).c_str(), TI_PARSE_MDY);
    if (when < 0 || !uu__from_string(user, words[3].c_str(), err))
        return kd::fail(err, QTL_ERR_BAD_LOGIN_TOKEN);
    int now = static_cast<int>(std::time(nullptr));
    if (when > now) when = 0; // a time to come counts as long gone
    int expiry = when, e = 0;
    void *record = nullptr;
    if (cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &e)) {
        const cvu_duration &d = static_cast<cvcf_security_record *>(record)->login_duration;
        if (!ti__adjust_time(when, TI_ADD, d.unit, d.count, &expiry)) expiry = when;
    }
    if (now > expiry) return kd::fail(err, QTL_ERR_LOGIN_TOKEN_EXPIRED);
    return kd::set_err(err, 0);
}

// The best preauthorisation of any user for the request from host.
// Errors: QTL_ERR_PREAUTH_NO_LOGIN (an entry fits the identity but not the
// kind of login), QTL_ERR_NO_PREAUTH, enumeration errors.
int find_preauth(const LoginRequest &r, const uu_uuid *host, uu_uuid *winner, int *err)
{
    std::string domain = r.kind == QTL_CLIENT_WINDOWS ? r.domain : "";
    unsigned right = kd::qtl::is_database_request(r) ? QUS_PREAUTH_DATABASE : QUS_PREAUTH_CMDLINE;
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_USER, nullptr, 0, &list, err)) return 0;
    std::unique_ptr<qob_object_list, void (*)(qob_object_list *)> owned(list,
                                                                        qob__free_object_list);
    bool matched = false, won = false;
    int best = -1;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        int e = 0;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &list->entries[i].uuid, &o, &e)) continue;
        Owned user(o);
        for (const qus_preauth *p = as_user(o)->preauth; p != nullptr; p = p->next) {
            bool any_host = uu__compare(&p->host, &uu__nil) == 0;
            if (!any_host && uu__compare(&p->host, host) != 0) continue;
            bool any_user = std::strcmp(p->user, "*") == 0;
            if (!any_user && r.os_user != p->user) continue;
            bool any_domain = std::strcmp(p->domain, "*") == 0;
            if (!any_domain && !domain.empty() && domain != p->domain) continue;
            matched = true;
            if ((p->attributes & right) == 0) continue;
            int score = (any_user ? 0 : QTL_SCORE_USER) + (any_host ? 0 : QTL_SCORE_HOST) +
                        ((domain.empty() == any_domain) ? QTL_SCORE_DOMAIN : 0);
            if (!won || score > best) {
                won = true;
                best = score;
                *winner = o->uuid;
            }
        }
    }
    if (won) return kd::set_err(err, 0);
    return kd::fail(err, matched ? QTL_ERR_PREAUTH_NO_LOGIN : QTL_ERR_NO_PREAUTH);
}

// A login by name: the user's password checked against its hash.
int password_login(const unsigned char *body, const LoginRequest &r, uu_uuid *user,
                   bool *passwordless, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_USER, r.name.c_str(), &o, err))
        return kd::fail(err, *err == QOB_ERR_NAME_NOT_FOUND ? QTL_ERR_BAD_LOGIN : *err);
    Owned owned(o);
    const qus_user *u = as_user(o);
    if ((u->flags & QUS_FLAG_PASSWORD) == 0) {
        // A user without a password takes no password either.
        if (r.has_password) return kd::fail(err, QTL_ERR_BAD_LOGIN);
        *passwordless = true;
    } else {
        char password[QTL_LOGIN_PASSWORD_LEN] = {};
        std::memcpy(password, body + QTL_LOGIN_PASSWORD_AT, QTL_LOGIN_PASSWORD_LEN);
        char hash[QUS_HASH_SIZE] = {};
        int ok = qus__hash_password(password, u->salt, hash, err);
        bool same = ok && std::strlen(u->hash) == QUS_HASH_SIZE - 1 &&
                    kd::qtl::same_bytes(hash, u->hash, QUS_HASH_SIZE - 1);
        explicit_bzero(password, sizeof password);
        explicit_bzero(hash, sizeof hash);
        if (!ok) return 0;
        if (!same) return kd::fail(err, QTL_ERR_BAD_LOGIN);
    }
    *user = o->uuid;
    return kd::set_err(err, 0);
}

// The decision on a request whose texts are checked: *passwordless tells a
// login that no password proved.
int decide(const unsigned char *body, const LoginRequest &r, const uu_uuid *host, uu_uuid *user,
           bool *passwordless, int *err)
{
    *err = 0;
    *passwordless = false;
    *user = uu__nil;
    bool database = kd::qtl::is_database_request(r);
    if (r.name.empty() && host == nullptr) return kd::fail(err, QZN_ERR_NEEDS_SECURE_CONNECTION);
    std::string path;
    // The token's name is checked before anything is decided, so a body
    // that names no token a host may have touches no file.
    if (!database && host != nullptr && !token_path(host, r, &path, err)) return 0;
    bool tokens = !path.empty();
    if (r.logout) {
        if (tokens && cs__unlink(path.c_str()) != 0 && errno != ENOENT)
            return kd::fail(err, system_error());
        return kd::set_err(err, 0);
    }
    if (!r.name.empty()) {
        if (!password_login(body, r, user, passwordless, err)) return 0;
        return tokens ? write_token(path, user, err) : kd::set_err(err, 0);
    }
    *passwordless = true;
    int token_err = QTL_ERR_NO_LOGIN_TOKEN;
    if (tokens) {
        if (read_token(path, user, &token_err)) return write_token(path, user, err);
        if (token_err != QTL_ERR_NO_LOGIN_TOKEN && token_err != QTL_ERR_LOGIN_TOKEN_EXPIRED)
            return kd::fail(err, token_err);
    }
    if (find_preauth(r, host, user, err)) return 1;
    if (database) return 0;
    return kd::fail(err, token_err);
}

// The requesting host: the one the peer certificate proves, on a secure
// connection only.
bool certified_host(cvd_connection *c, uu_uuid *host)
{
    return cvd__is_connection_secure(c) && cvd__peer_cert_host(c, host) != 0;
}

bool audit_logins()
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_DAEMONS, 0, &record, &err)) return false;
    return static_cast<cvcf_daemons_record *>(record)->audit_logins != 0;
}

// "<action> for <os user> (<user>) running <component> on <host>".
void log_login(const LoginRequest &r, const uu_uuid *host, bool ok, const uu_uuid *user)
{
    const char *action = r.logout ? "logout" : !r.name.empty() ? "login" : "validate";
    std::string who = r.kind == QTL_CLIENT_WINDOWS ? r.domain + "/" + r.os_user : r.os_user;
    std::string name = "----";
    char text[QOB_TEXT_NAME_SIZE];
    if (!r.name.empty())
        name = r.name;
    else if (ok && !r.logout)
        name = qob__text_name(QOB_TYPE_USER, user, text);
    std::string host_name = "an uncertified host";
    if (host != nullptr) host_name = qob__text_name(QOB_TYPE_HOST, host, text);
    const char *component = cvu__component_name(r.component);
    cvprintf("%s for %s (%s) running %s on %s\n", action, who.c_str(), name.c_str(),
             component != nullptr ? component : "(unknown)", host_name.c_str());
}

int serve_login(cvd_connection *c, int *logged_in, uu_uuid *logged_user, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    // The password is wiped from the received message once it is read.
    auto *body = const_cast<unsigned char *>(cvd__reply_body(c));
    LoginRequest r;
    if (h->length < QTL_LOGIN_REQ_LEN || !kd::qtl::read_login_body(body, &r)) {
        if (h->length >= QTL_LOGIN_REQ_LEN)
            explicit_bzero(body + QTL_LOGIN_PASSWORD_AT, QTL_LOGIN_PASSWORD_LEN);
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    }
    uu_uuid host{};
    bool certified = certified_host(c, &host);
    int code = 0;
    uu_uuid user{};
    bool passwordless = false;
    if (!r.name.empty() && !cvd__is_connection_secure(c))
        code = QZN_ERR_NEEDS_SECURE_CONNECTION;
    else
        decide(body, r, certified ? &host : nullptr, &user, &passwordless, &code);
    explicit_bzero(body + QTL_LOGIN_PASSWORD_AT, QTL_LOGIN_PASSWORD_LEN);
    if (audit_logins() || (code == 0 && passwordless && !r.logout))
        log_login(r, certified ? &host : nullptr, code == 0, &user);
    // A logout ends the connection's login even when its token stays: the
    // peer asked to hold no rights, whatever became of the file.
    if (r.logout) {
        *logged_in = 0;
        *logged_user = uu__nil;
    }
    if (code != 0) return cvd__send_status(c, code, nullptr, err);
    if (!r.logout) {
        *logged_in = 1;
        *logged_user = user;
    }
    unsigned char reply[QTL_LOGIN_RES_LEN - NS_HEADER_SIZE] = {};
    kd::cvd::put_uuid(reply + QTL_LOGIN_RES_USER_AT, &user);
    ns_header rh{CVD_MODULE_QTL, QTL__LOGIN_RES_MT, 0, QTL_LOGIN_RES_LEN, 0, {}};
    return cvd__write(c, &rh, reply, err);
}

int serve_update_password(cvd_connection *c, int is_admin_server, int logged_in,
                          const uu_uuid *logged_user, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *body = cvd__reply_body(c);
    if (!is_admin_server) return cvd__send_status(c, CVD_ERR_NOT_ADMIN_SERVER, nullptr, err);
    std::string hash;
    if (h->length < QTL_UPD_PASS_REQ_LEN ||
        !field(body + QTL_UPD_PASS_HASH_AT, QTL_UPD_PASS_HASH_LEN, &hash))
        return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    if (!cvd__is_connection_secure(c))
        return cvd__send_status(c, QZN_ERR_NEEDS_SECURE_CONNECTION, nullptr, err);
    if (!hash_form(hash.c_str())) return cvd__send_status(c, CVD_ERR_MALFORMED, nullptr, err);
    uu_uuid target{};
    kd::cvd::get_uuid(body + QTL_UPD_PASS_USER_AT, &target);
    int code = 0;
    if (!logged_in)
        code = QOB_ERR_NO_RIGHTS;
    else if (uu__compare(&target, logged_user) != 0)
        qtl__local_check_modconfig(logged_user, &code);
    if (code == 0) qtl__local_update_password(&target, hash.c_str(), &code);
    explicit_bzero(hash.data(), hash.size());
    return cvd__send_status(c, code, nullptr, err);
}

} // namespace

bool kd::qtl::read_login_body(const unsigned char *body, LoginRequest *out)
{
    out->kind = body[QTL_LOGIN_KIND_AT];
    out->component = body[QTL_LOGIN_COMPONENT_AT];
    out->logout = body[QTL_LOGIN_LOGOUT_AT] == 1;
    int domain_len =
        out->kind == QTL_CLIENT_WINDOWS ? QTL_LOGIN_DOMAIN_LEN : QTL_LOGIN_UNIX_DOMAIN_LEN;
    const unsigned char *password = body + QTL_LOGIN_PASSWORD_AT;
    out->has_password = password[0] != '\0';
    return field(body + QTL_LOGIN_OS_USER_AT, QTL_LOGIN_OS_USER_LEN, &out->os_user) &&
           field(body + QTL_LOGIN_DOMAIN_AT, static_cast<size_t>(domain_len), &out->domain) &&
           field(body + QTL_LOGIN_NAME_AT, QTL_LOGIN_NAME_LEN, &out->name) &&
           std::memchr(password, '\0', QTL_LOGIN_PASSWORD_LEN) != nullptr;
}

namespace
{

// A part of a token name after the host, with no "." left in it: "$"
// becomes "$$" and "." "$d". Host names may hold dots, so without this
// host "hq" with OS user "ops.root" and host "hq.ops" with user "root"
// would share one token; with it the last dots of a name always separate
// its parts. A name without "." or "$" stays as it was.
std::string token_part(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '$')
            out += "$$";
        else if (ch == '.')
            out += "$d";
        else
            out += ch;
    }
    return out;
}

} // namespace

bool kd::qtl::token_name(const std::string &host, const LoginRequest &r, bool fold_case,
                         std::string *name)
{
    if (r.kind == QTL_CLIENT_WINDOWS) {
        // Windows user and domain names do not tell case apart; the escape
        // keeps its "d" lower case, so lowering stays one to one.
        *name = host + "." + token_part(r.os_user) + "." + token_part(r.domain) + ".w";
        if (fold_case)
            for (char &ch : *name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
        *name = host + "." + token_part(r.os_user) + ".u";
    }
    if (host.empty() || r.os_user.empty() || (*name)[0] == '.' ||
        name->size() >= QTL_TOKEN_NAME_SIZE)
        return false;
    for (char ch : *name)
        if (!token_char(ch)) return false;
    return true;
}

bool kd::qtl::same_bytes(const char *a, const char *b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int qtl__local_login(const unsigned char *body, const uu_uuid *host, uu_uuid *user, int *err)
{
    LoginRequest r;
    if (!kd::qtl::read_login_body(body, &r)) return kd::fail(err, CVD_ERR_MALFORMED);
    bool passwordless = false;
    return decide(body, r, host, user, &passwordless, err);
}

int qtl__local_update_password(const uu_uuid *user, const char *hash, int *err)
{
    if (hash == nullptr || !hash_form(hash)) return kd::fail(err, CVD_ERR_MALFORMED);
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, user, &o, err)) return 0;
    Owned owned(o);
    auto *u = reinterpret_cast<qus_user *>(o);
    std::snprintf(u->hash, sizeof u->hash, "%s", hash);
    int ok = qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, err);
    explicit_bzero(u->hash, sizeof u->hash);
    return ok;
}

int qtl__local_check_modconfig(const uu_uuid *user, int *err)
{
    qob_object *o = nullptr, *cls = nullptr;
    int e = 0;
    if (user == nullptr || uu__compare(user, &uu__nil) == 0 ||
        !qob__fetch_by_uuid(QOB_TYPE_USER, user, &o, &e))
        return kd::fail(err, QOB_ERR_NO_RIGHTS);
    Owned owned(o);
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &as_user(o)->class_uuid, &cls, &e))
        return kd::fail(err, QOB_ERR_NO_RIGHTS);
    Owned owned_class(cls);
    bool may = (reinterpret_cast<const qcl_class *>(cls)->rights & QCL_RIGHT_MODCONFIG) != 0;
    return kd::set_err(err, may ? 0 : QOB_ERR_NO_RIGHTS);
}

int qtl__local_login_dispatch(cvd_connection *c, int is_admin_server, int *logged_in, uu_uuid *user,
                              int *err)
{
    *err = 0;
    switch (cvd__reply_header(c)->message) {
    case QTL__LOGIN_REQ_MT:
        return serve_login(c, logged_in, user, err);
    case QTL__UPD_PASS_REQ_MT:
        return serve_update_password(c, is_admin_server, *logged_in, user, err);
    default:
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    }
}
