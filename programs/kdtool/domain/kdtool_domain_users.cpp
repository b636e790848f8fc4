// The users a new domain starts with: admin (its password given, asked or
// none) and optionally tervane, whose password is random and shown to
// nobody. Passwords are kept only as salted hashes.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::session;

// The admin password given or asked for, and whether it was.
struct AdminPassword {
    // Only the fact that the prompt was answered is kept here; the text itself goes to the
    // session's adminpassword.
    bool given = false;
};
// One value for the whole run, built at first use: cvt__query_admin_password sets it and
// admin_password_given reads it.
AdminPassword &admin_password()
{
    static AdminPassword a;
    return a;
}

// Replaces the user's e-mail with a copy under QUS_EMAIL_TAG. The new text is allocated before the
// old one is freed, so a failed allocation leaves the address as it was.
bool set_email(qus_user *u, const char *email, int *err)
{
    const size_t n = std::strlen(email) + 1;
    char *copy = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, static_cast<int>(n)));
    if (copy == nullptr) {
        *err = CVT_ERR_NO_MEMORY;
        return false;
    }
    std::memcpy(copy, email, n);
    mm__free(QUS_EMAIL_TAG, u->email);
    u->email = copy;
    return true;
}

// Hashes password with the user's salt and stores it through the store.
bool store_hash(qus_user *u, const char *password, int *err)
{
    // The salt goes into the hash, so it must be in place before this call; changing it later
    // would leave a stored hash that no longer matches the password.
    if (!qus__hash_password(password, u->salt, u->hash, err)) {
        cvt__error(*err, "Error: couldn't hash password\n");
        return false;
    }
    if (!qtl__local_update_password(&u->header.uuid, u->hash, err)) {
        cvt__error(*err, "Error: couldn't update password\n");
        return false;
    }
    return true;
}

} // namespace

namespace kd::cvt
{

// Whether an admin password came with the command line or the prompt.
bool admin_password_given()
{
    // The option covers the command line, the static covers the prompt. An empty text still counts
    // as given; cvt__update_admin_user then treats it as no password.
    const auto &f = session().flags;
    return f.adminpassword_given != 0 || admin_password().given;
}

} // namespace kd::cvt

extern "C" {

// Fills buf with length - 1 random characters and a closing NUL. The length counts the whole
// buffer and must be at least 1.
KDTOOL_API int cvt__random_password(char *buf, int length, int *err)
{
    if (!qzn__rand(buf, length, err)) return 0;
    // Each byte is folded into the codes 32 to 127: a byte of 200 gives 200 % 96 = 8, and 8 + 32 =
    // 40, an opening parenthesis. No result is zero, so the string can't end early. The cast keeps
    // bytes above 127 from giving a negative remainder where char is signed.
    for (int i = 0; i < length; ++i)
        buf[i] = static_cast<char>(static_cast<unsigned char>(buf[i]) % 96 + 32);
    buf[length - 1] = '\0';
    return 1;
}

// Writes a fresh salt into the object in memory. A hash made with the former salt no longer fits
// afterwards, so callers hash the password after this call.
KDTOOL_API int cvt__make_salt(qob_object *user, int *err)
{
    unsigned char bytes[QUS_SALT_BYTES];
    if (!qzn__rand(bytes, sizeof bytes, err)) return 0;
    auto *u = reinterpret_cast<qus_user *>(user);
    // Each round writes two digits and a NUL, and the next round overwrites that NUL. Byte 0x0A in
    // round 1 puts 0A at offsets 2 and 3 and the NUL at 4, so the field needs 2 * QUS_SALT_BYTES +
    // 1 chars.
    for (size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(u->salt + 2 * i, 3, "%02X", bytes[i]);
    return 1;
}

KDTOOL_API int cvt__query_admin_password(void)
{
    auto &s = session();
    char buf[CVT_DOMAIN_PASSWORD_MAX + 1] = "";
    if (!cvt__query_password(buf, CVT_DOMAIN_PASSWORD_MAX,
                             "Please enter a password for the \"admin\" user"))
        return 0;
    // The session keeps the text for cvt__update_admin_user, while the stack copy is wiped at
    // once. A prompt that fails has returned before this, so nothing is marked as given.
    s.adminpassword = buf;
    explicit_bzero(buf, sizeof buf);
    admin_password().given = true;
    return 1;
}

// Fills the caller's shell object, has the store create the user from it, then salts and hashes on
// the created object. The shell stays with the caller, who frees it, and *created is set only when
// all of this worked.
KDTOOL_API int cvt__create_user(qob_object *user, qob_object **created, int flags,
                                const char *class_name, const tx_text_list *domains,
                                const char *unix_name, const char *unix_group, const char *password,
                                const char *email, const char *given_name,
                                const qus_preauth *preauth, int *err)
{
    *err = 0;
    if (created != nullptr) *created = nullptr;
    const qob_object *cls = qob__local_find_name(QOB_TYPE_CLASS, class_name);
    if (cls == nullptr) {
        cvt__error(0, "Error: bad user class\n");
        return 0;
    }
    auto *u = reinterpret_cast<qus_user *>(user);
    u->class_uuid = cls->uuid;
    u->flags = static_cast<uint32_t>(flags);
    if (domains != nullptr && !tx__copy_text_list(domains, &u->domains, err)) {
        cvt__error(*err, "Error: can't copy domains\n");
        return 0;
    }
    std::snprintf(u->unix_name, sizeof u->unix_name, "%s", unix_name != nullptr ? unix_name : "");
    std::snprintf(u->unix_group, sizeof u->unix_group, "%s",
                  unix_group != nullptr ? unix_group : "");
    std::snprintf(u->given_name, sizeof u->given_name, "%s",
                  given_name != nullptr ? given_name : "");
    // Set before qob__local_create, because the user is created from this object and its flags
    // aren't touched again here.
    if (password != nullptr && password[0] != '\0') u->flags |= QUS_FLAG_PASSWORD;
    if (email != nullptr && email[0] != '\0' && !set_email(u, email, err)) {
        cvt__error(*err, "Error: can't create user object\n");
        return 0;
    }
    // Each record is copied and pushed on the front, so a list A, B ends as B, A ahead of what the
    // user already had. Copying lets cvt__create_tervane_user pass a record from its own stack.
    for (const qus_preauth *p = preauth; p != nullptr; p = p->next) {
        auto *copy = static_cast<qus_preauth *>(
            mm__malloc(QUS_PREAUTH_TAG, static_cast<int>(sizeof(qus_preauth))));
        if (copy == nullptr) {
            cvt__error(CVT_ERR_NO_MEMORY, "Error: can't create user object\n");
            return 0;
        }
        *copy = *p;
        copy->next = u->preauth;
        u->preauth = copy;
    }
    qob_object *made = nullptr;
    if (!qob__local_create(user, &made, err)) {
        cvt__error(*err, "Error: can't create user object\n");
        return 0;
    }
    auto *mu = reinterpret_cast<qus_user *>(made);
    if (!cvt__make_salt(made, err)) {
        cvt__error(*err, "Error: couldn't generate salt\n");
        return 0;
    }
    // A null password is hashed as the empty string, so the user gets a hash either way; no
    // password flag was added for it above.
    if (!store_hash(mu, password != nullptr ? password : "", err)) return 0;
    if (created != nullptr) *created = made;
    return 1;
}

// Applies the admin options to an existing admin user. A missing user returns 0 with *err still 0,
// which is how cvt__upgrade_domain_core knows to print its own line for that case.
KDTOOL_API int cvt__update_admin_user(int *err)
{
    auto &s = session();
    *err = 0;
    qob_object *o = qob__local_find_name(QOB_TYPE_USER, "admin");
    if (o == nullptr) return 0;
    auto *u = reinterpret_cast<qus_user *>(o);
    if (s.flags.queryadminpassword && !cvt__query_admin_password()) {
        // An existing admin is not made twice: the run ends here.
        *err = CVT_ERR_USER_QUIT;
        return 0;
    }
    const bool password = kd::cvt::admin_password_given();
    const bool null_password = s.flags.nullpassword != 0;
    const bool email = s.flags.adminemail_given != 0;
    if (!password && !null_password && !email) return 1;
    if (password || null_password) {
        // An existing salt is kept; a missing one is made before the hash that depends on it.
        if (u->salt[0] == '\0' && !cvt__make_salt(o, err)) {
            cvt__error(*err, "Error: couldn't generate salt\n");
            return 0;
        }
        // The null password option wins over a given text, and an empty text has the same effect:
        // the flag is cleared and nothing is hashed.
        if (null_password || s.adminpassword.empty()) {
            u->flags &= ~static_cast<uint32_t>(QUS_FLAG_PASSWORD);
        } else {
            if (!store_hash(u, s.adminpassword.c_str(), err)) return 0;
            u->flags |= QUS_FLAG_PASSWORD;
        }
    }
    if (email && !s.adminemail.empty() && !set_email(u, s.adminemail.c_str(), err)) {
        cvt__error(*err, "Error: couldn't update admin user\n");
        return 0;
    }
    if (!qob__local_update(QOB_TYPE_USER, o, nullptr, err)) {
        cvt__error(*err, "Error: couldn't update admin user\n");
        return 0;
    }
    return 1;
}

// Gives an existing tervane user a random password. One that already has the password flag is left
// alone, so running this again doesn't replace the password.
KDTOOL_API int cvt__secure_tervane_user(int *err)
{
    *err = 0;
    qob_object *o = qob__local_find_name(QOB_TYPE_USER, "tervane");
    if (o == nullptr) return 0;
    auto *u = reinterpret_cast<qus_user *>(o);
    if (u->flags & QUS_FLAG_PASSWORD) return 1;
    char password[CVT_TERVANE_PASSWORD_LENGTH + 1];
    if (!cvt__random_password(password, sizeof password, err)) {
        cvt__error(*err, "Error: password generation failure\n");
        return 0;
    }
    if (!cvt__make_salt(o, err)) {
        explicit_bzero(password, sizeof password);
        cvt__error(*err, "Error: couldn't generate salt\n");
        return 0;
    }
    const bool stored = store_hash(u, password, err);
    // Wiped before the result is looked at, so the failing path leaves no clear password in this
    // buffer either.
    explicit_bzero(password, sizeof password);
    if (!stored) return 0;
    u->flags |= QUS_FLAG_PASSWORD;
    if (!qob__local_update(QOB_TYPE_USER, o, nullptr, err)) {
        cvt__error(*err, "Error: couldn't update tervane user\n");
        return 0;
    }
    return 1;
}

KDTOOL_API int cvt__create_tervane_user(int *err)
{
    *err = 0;
    qob_object *shell = nullptr;
    if (!qob__make_shell(QOB_TYPE_USER, "tervane", &shell, err)) return 0;
    char password[CVT_TERVANE_PASSWORD_LENGTH + 1];
    tx_text_list *domains = nullptr;
    int ok = 0;
    // Every Windows domain, as Administrator; the password position holds
    // a placeholder until one is set.
    if (cvt__random_password(password, sizeof password, err) &&
        tx__string_to_text_list("* Administrator 00", &domains, err)) {
        qus_preauth any{};
        any.host = uu__nil;
        std::snprintf(any.user, sizeof any.user, "*");
        std::snprintf(any.domain, sizeof any.domain, "*");
        any.attributes = QUS_PREAUTH_DATABASE;
        // The wallet flag keeps cvt__upgrade_users from decoding the placeholder as an old
        // password. The record's next is null from the zero initialisation, so exactly one entry
        // is copied.
        ok = cvt__create_user(shell, nullptr, QUS_FLAG_WALLET_PASSWORDS, "tervane", domains,
                              "tervane", "dba", password, nullptr, nullptr, &any, err);
    }
    explicit_bzero(password, sizeof password);
    qob__free(shell);
    tx__free_text_list(&domains);
    return ok;
}

} // extern "C"
