/* The program's side of logins: LOGIN and UPD_PASS to the administrative
 * server's service daemon, the thread's user and the cached rights of its
 * class. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/tools/internal/tools_login_internal.h"
#include "core/util/internal/utilities_internal.h"

#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace
{

using kd::qtl::Owned;

// Runs the client side of logins: it fills a fixed-size LOGIN body, exchanges it with the
// administrative server, and turns the uuid in the reply into a user object. Login by name,
// validation, logout and the proxy check share fill_body and login_exchange, and differ in the
// fields they fill and in what they do with the answer. A login or validation also registers the
// user and caches the rights of its class in kd::qtl::state(), which the rights queries read
// later. Buffers that carry a password are wiped as soon as they have been copied or sent.
void put_text(unsigned char *at, size_t len, const char *text)
{
    // Writes at most len - 1 bytes and relies on the caller having zeroed the field, since strncpy
    // adds no terminator to a text that fills it. A field of 4 given "abcdef" ends up as "abc" and
    // the zero already there; the cut isn't reported.
    std::strncpy(reinterpret_cast<char *>(at), text != nullptr ? text : "", len - 1);
}

// The operating-system user of the process.
std::string os_user_name()
{
    struct passwd pw {
    }, *found = nullptr;
    char buf[1024];
    // The entry's strings live in buf, so the name must be copied into the result before
    // returning.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    // Without an entry, or when the lookup fails, the numeric id stands in as text, such as
    // "1000".
    return std::to_string(geteuid());
}

// A LOGIN body of this program: its component, the process's user and the
// host's domain (kept once fetched), then the name and password or none.
void fill_body(unsigned char *body, const char *os_user, const char *name, const char *password,
               bool logout)
{
    // Initialised once, on the first call. If that fetch yields no name, "." stays in use for the
    // rest of the process.
    static const std::string domain = [] {
        const char *d = nullptr;
        int e = 0;
        cvu__my_domain_name(&d, &e);
        return std::string(d != nullptr ? d : ".");
    }();
    // The zeros serve as terminators for put_text, and they leave a null name or password empty.
    // The server reads an empty name as a request to validate by token or preauthorisation.
    std::memset(body, 0, QTL_LOGIN_BODY);
    int component = 0, e = 0;
    pr__component(&component, &e);
    body[QTL_LOGIN_VERSION_AT] = QTL_LOGIN_VERSION;
    body[QTL_LOGIN_KIND_AT] = QTL_CLIENT_LINUX;
    body[QTL_LOGIN_COMPONENT_AT] = static_cast<unsigned char>(component);
    body[QTL_LOGIN_LOGOUT_AT] = logout ? 1 : 0;
    // The temporary string from os_user_name() lives until this statement ends, which is long
    // enough for put_text to copy it.
    put_text(body + QTL_LOGIN_OS_USER_AT, QTL_LOGIN_OS_USER_LEN,
             os_user != nullptr ? os_user : os_user_name().c_str());
    put_text(body + QTL_LOGIN_DOMAIN_AT, QTL_LOGIN_UNIX_DOMAIN_LEN, domain.c_str());
    put_text(body + QTL_LOGIN_NAME_AT, QTL_LOGIN_NAME_LEN, name);
    put_text(body + QTL_LOGIN_PASSWORD_AT, QTL_LOGIN_PASSWORD_LEN, password);
}

void clear_rights()
{
    kd::qtl::State *s = kd::qtl::state();
    if (s == nullptr) return;
    s->rights = s->browse_rights = s->orights = 0;
}

// Caches the rights of the user's class, registers the user and hands the
// object to the caller. A user whose class is gone is the thread's user,
// without rights.
int take_user(Owned owned, qob_object **user, int *err)
{
    // The rights come first, so any failure other than a missing class leaves the user
    // unregistered.
    if (!qtl__recache_rights(owned.get(), err) && *err != QTL_ERR_NO_CLASS) return 0;
    cvu__register_user(&owned->uuid);
    // With no place to hand the object to, owned still holds it and frees it on return.
    if (user != nullptr) *user = owned.release();
    // A user without a class yields 0 with QTL_ERR_NO_CLASS, although it is registered and *user
    // is already set. Callers must look at *err before treating 0 as a refused login.
    return *err == 0;
}

// The user of a validation's uuid, taken for the thread.
int validated(const uu_uuid *uuid, qob_object **user, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, uuid, &o, err)) {
        if (*err == QOB_ERR_NAME_NOT_FOUND) *err = QTL_ERR_BAD_LOGIN_TOKEN;
        return 0;
    }
    return take_user(Owned(o), user, err);
}

} // namespace

// Uses up the body: it is wiped on every path, so a caller can't send it twice. *user is written
// only after a reply of the right type and otherwise keeps the caller's value.
int kd::qtl::login_exchange(unsigned char *body, bool shared_only, uu_uuid *user, int *err)
{
    *err = 0;
    kd::cvu::AdminConnection admin;
    if (!admin.open(shared_only, err)) {
        explicit_bzero(body, QTL_LOGIN_BODY);
        return 0;
    }
    cvd_bhandle *h = admin.handle();
    h->request_header = ns_header{CVD_MODULE_QTL, QTL__LOGIN_REQ_MT, 0, QTL_LOGIN_REQ_LEN, 0, {}};
    std::memcpy(h->request_body, body, QTL_LOGIN_BODY);
    explicit_bzero(body, QTL_LOGIN_BODY);
    int code = 0;
    cvd__mark_secret(h->conn);
    bool sent = cvd__sar(h->conn, &h->request_header, h->request_body, &code) != 0;
    // The handle holds a second copy of the password, which is wiped before the reply is examined,
    // whether or not the send worked.
    explicit_bzero(h->request_body, QTL_LOGIN_BODY);
    if (sent && !cvd__error_response(h->conn, &code) &&
        cvd__right_type(h->conn, CVD_MODULE_QTL, QTL__LOGIN_RES_MT, &code))
        kd::cvd::get_uuid(cvd__reply_body(h->conn) + QTL_LOGIN_RES_USER_AT, user);
    // close() gets both the outcome of the exchange and its code, and what it returns is the final
    // result.
    return kd::set_err(err, admin.close(sent, code));
}

int qtl__user_login(const char *name, const char *password, qob_object **user, int *err)
{
    *err = 0;
    // Checked here because put_text would cut a longer password without a word.
    if (password != nullptr && std::strlen(password) > QTL_PASSWORD_MAX)
        return kd::fail(err, QUS_ERR_PASSWORD_TOO_LONG);
    qob_object *o = nullptr;
    // An unknown name gets the same code the server gives for a wrong password, so the two look
    // alike to the user.
    if (!qob__fetch_by_name(QOB_TYPE_USER, name, &o, err))
        return kd::fail(err, *err == QOB_ERR_NAME_NOT_FOUND ? QTL_ERR_BAD_LOGIN : *err);
    Owned owned(o);
    // One character more than a password may have: a longer line typed is
    // refused, never cut to a password that might be right.
    char typed[QTL_PASSWORD_MAX + 2] = {};
    const qus_user *u = reinterpret_cast<const qus_user *>(o);
    if ((u->flags & QUS_FLAG_PASSWORD) != 0) {
        if (password == nullptr) qtl__get_password("Password: ", typed, sizeof typed);
        // The prompt keeps up to QTL_PASSWORD_MAX + 1 characters, so a line that is too long shows
        // by that one extra character. When the caller passed a password, typed is empty and the
        // test has no effect.
        if (std::strlen(typed) > QTL_PASSWORD_MAX) {
            explicit_bzero(typed, sizeof typed);
            return kd::fail(err, QUS_ERR_PASSWORD_TOO_LONG);
        }
    } else if (password != nullptr && password[0] != '\0') {
        // A user without a password accepts null or an empty text but nothing else, the same rule
        // the server applies.
        return kd::fail(err, QTL_ERR_BAD_LOGIN);
    }
    unsigned char body[QTL_LOGIN_BODY];
    fill_body(body, nullptr, name, password != nullptr ? password : typed, false);
    explicit_bzero(typed, sizeof typed);
    uu_uuid found{};
    if (!kd::qtl::login_exchange(body, false, &found, err)) return 0;
    return take_user(std::move(owned), user, err);
}

// Drops the local user and rights before contacting the server, so they are gone even if the
// exchange fails. The result speaks for the exchange alone.
int qtl__user_logout(int *err)
{
    cvu__register_user(&uu__nil);
    clear_rights();
    unsigned char body[QTL_LOGIN_BODY];
    fill_body(body, nullptr, nullptr, nullptr, true);
    uu_uuid none{};
    return kd::qtl::login_exchange(body, false, &none, err);
}

int qtl__user_validate(qob_object **user, int *err)
{
    *err = 0;
    uu_uuid current{};
    int e = 0;
    // A thread that already has a user succeeds without asking the server, and *user isn't set.
    // Callers should initialise it and not count on an object after a 1.
    if (cvu__get_user(&current, &e) && uu__compare(&current, &uu__nil) != 0) return 1;
    unsigned char body[QTL_LOGIN_BODY];
    fill_body(body, nullptr, nullptr, nullptr, false);
    uu_uuid found{};
    if (!kd::qtl::login_exchange(body, false, &found, err)) return 0;
    return validated(&found, user, err);
}

int qtl__user_validate_and_login(const char *version, int no_prompt, const char *password, void *,
                                 qob_object **user, int *err)
{
    if (qtl__user_validate(user, err)) return 1;
    // *err still holds the reason the validation failed.
    if (no_prompt) return 0;
    int failure = *err;
    tio__printf(CV_LEVEL_INFO, "%s %s\n", QTL_PRODUCT_NAME, version != nullptr ? version : "");
    // A missing token is the normal state before a first login, so it gets no warning.
    if (failure == QOB_ERR_UUID_NOT_FOUND)
        tio__printf(CV_LEVEL_WARNING,
                    "Warning: your previous login identity is no longer valid.\n");
    else if (failure != QTL_ERR_NO_LOGIN_TOKEN)
        tio__printf(CV_LEVEL_WARNING, "Warning: auto-login failed - %s\n", er__get_error(failure));
    tio__write(CV_LEVEL_OUTPUT, "login: ");
    char name[QTL_LOGIN_NAME_MAX + 2] = {};
    if (tio__read2(CV_LEVEL_OUTPUT, name, sizeof name) < 0) name[0] = '\0';
    name[std::strcspn(name, "\r\n")] = '\0';
    if (static_cast<unsigned char>(name[0]) == 0xFF) name[0] = '\0'; // the end of input
    if (qtl__user_login(name, password, user, err)) return 1;
    // take_user reports a user without a class as 0 although the login went through; here that
    // becomes a success with a warning.
    if (*err == QTL_ERR_NO_CLASS) {
        tio__printf(CV_LEVEL_WARNING, "Warning: %s\n", er__get_error(*err));
        tio__printf(CV_LEVEL_WARNING, "           You have been logged in with no rights.\n");
        *err = 0;
        return 1;
    }
    int failed = *err;
    // Each failed login at the prompt costs a second, which slows down repeated guessing.
    sleep(1);
    return kd::fail(err, failed);
}

// Finds out which user an operating-system user would be validated as. Unlike qtl__user_validate,
// it neither registers the user nor caches rights, so the caller's own login is untouched.
int qtl__proxy_user_validate(const char *os_user, qob_object **user, int *err)
{
    char cut[QTL_LOGIN_OS_USER_LEN] = {};
    // A null name becomes an empty text, not null, because fill_body would replace null with the
    // process's own user.
    std::snprintf(cut, sizeof cut, "%s", os_user != nullptr ? os_user : "");
    unsigned char body[QTL_LOGIN_BODY];
    fill_body(body, cut, nullptr, nullptr, false);
    uu_uuid found{};
    if (!kd::qtl::login_exchange(body, true, &found, err)) return 0;
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, &found, &o, err)) {
        if (*err == QOB_ERR_NAME_NOT_FOUND) *err = QTL_ERR_BAD_LOGIN_TOKEN;
        return 0;
    }
    if (user != nullptr)
        *user = o;
    else
        qob__free(o);
    return kd::set_err(err, 0);
}

// Takes a finished hash, not a password; the server turns down anything but upper-case hexadecimal
// digits of the exact length.
int qtl__update_password(const uu_uuid *user, const char *hash, int *err)
{
    *err = 0;
    kd::cvu::AdminConnection admin;
    if (!admin.open(false, err)) return 0;
    cvd_bhandle *h = admin.handle();
    h->request_header =
        ns_header{CVD_MODULE_QTL, QTL__UPD_PASS_REQ_MT, 0, QTL_UPD_PASS_REQ_LEN, 0, {}};
    std::memset(h->request_body, 0, QTL_UPD_PASS_BODY);
    kd::cvd::put_uuid(h->request_body + QTL_UPD_PASS_USER_AT, user);
    put_text(h->request_body + QTL_UPD_PASS_HASH_AT, QTL_UPD_PASS_HASH_LEN, hash);
    int code = 0;
    cvd__mark_secret(h->conn);
    bool sent = cvd__sar(h->conn, &h->request_header, h->request_body, &code) != 0;
    explicit_bzero(h->request_body, QTL_UPD_PASS_BODY);
    if (sent && !cvd__error_response(h->conn, &code))
        cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, &code);
    return kd::set_err(err, admin.close(sent, code));
}

int qtl__user_has(int right)
{
    kd::qtl::State *s = kd::qtl::state();
    if (s == nullptr) return 0;
    // The remainder keeps the shift within 32 bits. With rights at 5 (binary 101), right 2 gives
    // 1, right 1 gives 0, and right 34 tests the same bit as 2.
    return (s->rights >> (static_cast<unsigned>(right) % 32)) & 1u;
}

uint32_t qtl__get_browse_rights(void)
{
    kd::qtl::State *s = kd::qtl::state();
    return s != nullptr ? s->browse_rights : 0;
}

uint32_t qtl__get_orights(void)
{
    kd::qtl::State *s = kd::qtl::state();
    return s != nullptr ? s->orights : 0;
}

int qtl__recache_rights(const qob_object *user, int *err)
{
    *err = 0;
    // Cleared before the lookup, so a failure leaves no rights rather than those of the previous
    // user.
    clear_rights();
    qob_object *o = nullptr;
    const qus_user *u = reinterpret_cast<const qus_user *>(user);
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &u->class_uuid, &o, err))
        return kd::fail(err, *err == QOB_ERR_UUID_NOT_FOUND ? QTL_ERR_NO_CLASS : *err);
    Owned owned(o);
    const qcl_class *c = reinterpret_cast<const qcl_class *>(o);
    kd::qtl::State *s = kd::qtl::state();
    if (s != nullptr) {
        s->rights = c->rights;
        s->browse_rights = static_cast<uint32_t>(c->browse);
        s->orights = static_cast<uint32_t>(c->tervane);
    }
    return 1;
}

// Replaces the general and browse rights only; orights keeps its value.
int qtl__set_rights(uint32_t rights, uint32_t browse, int *err)
{
    kd::qtl::State *s = kd::qtl::state();
    if (s != nullptr) {
        s->rights = rights;
        s->browse_rights = browse;
    }
    return kd::set_err(err, 0);
}

// Compares the thread's user with an object's owner, as strictly as the cached orights level
// demands. Without a user the answer is CVU_ERR_NO_USER, whatever the level.
int qtl__validate_oaccess(const uu_uuid *owner, const uu_uuid *owner_class, int *err)
{
    uu_uuid current{};
    if (!cvu__get_user(&current, err) || uu__compare(&current, &uu__nil) == 0)
        return kd::fail(err, CVU_ERR_NO_USER);
    switch (qtl__get_orights()) {
    case QTL_OACCESS_OWNER:
        return kd::set_err(err, uu__compare(&current, owner) == 0 ? 0 : QTL_ERR_NO_RESTORE_RIGHT);
    case QTL_OACCESS_CLASS: {
        qob_object *o = nullptr;
        // The user is fetched at each call, so the comparison uses the class stored now, not the
        // one held at login.
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &current, &o, err)) return 0;
        Owned owned(o);
        bool same =
            uu__compare(&reinterpret_cast<const qus_user *>(o)->class_uuid, owner_class) == 0;
        return kd::set_err(err, same ? 0 : QTL_ERR_NO_RESTORE_RIGHT);
    }
    case QTL_OACCESS_ALL:
        return kd::set_err(err, 0);
    default:
        return kd::fail(err, QTL_ERR_NO_RESTORE_RIGHT); // no access, or a level unknown
    }
}
