// KDN SET_ENCRYPTKEY and SET_CREDENTIALS of the data service: the engine's
// key record, and the local account the service reads and writes data as.
// Neither secret outlives its use: the slots, the environment list and the
// chosen password are overwritten once taken.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/text.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_kdn_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

// The record the session writes: six words, hash, salt, material.
constexpr int kKeyRecordSize = 100;
// The PAM service a data service checks passwords with; without a file of
// its own the system's "other" policy applies.
constexpr const char kPamService[] = "keldrin";

constexpr uint32_t kIllegalArgs = 0x20002609u; // "illegal arguments in request"
constexpr uint32_t kNoDomain = 0x2000881bu;    // "user has no associated Windows domain"
constexpr uint32_t kLoginFailed = 0x20002623u; // "could not login as user"
constexpr uint32_t kImpersonate = 0x20002625u; // "could not impersonate user"

const char *text_of(int err)
{
    static char text[256];
    return kd::ndmpd::error_text(err, text, sizeof text);
}

void wipe_env(np_env *env)
{
    for (np_env *e = env; e != nullptr; e = e->next) {
        if (e->name != nullptr) explicit_bzero(e->name, std::strlen(e->name));
        if (e->value != nullptr) explicit_bzero(e->value, std::strlen(e->value));
    }
}

void wipe_list(tx_text_list *list)
{
    if (list == nullptr) return;
    for (int i = 0; i < list->count; ++i)
        explicit_bzero(list->entries[i], std::strlen(list->entries[i]));
}

// Answers PAM's prompts for the secret with the password, others with
// nothing. The answers are PAM's to free.
int converse(int count, const pam_message **messages, pam_response **out, void *password)
{
    auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (r == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
        r[i].resp = strdup(static_cast<const char *>(password));
        if (r[i].resp == nullptr) {
            for (int j = 0; j < i; ++j)
                if (r[j].resp != nullptr) {
                    explicit_bzero(r[j].resp, std::strlen(r[j].resp));
                    free(r[j].resp);
                }
            free(r);
            return PAM_BUF_ERR;
        }
    }
    *out = r;
    return PAM_SUCCESS;
}

// The account's password through PAM, then its account checks (expired,
// locked). Returns 0 or the PAM result; *why its text.
int pam_login(const char *account, char *password, std::string *why)
{
    pam_conv conv{converse, password};
    pam_handle_t *h = nullptr;
    int rc = pam_start(kPamService, account, &conv, &h);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) *why = pam_strerror(h, rc);
    if (h != nullptr) pam_end(h, rc);
    return rc;
}

// The account's groups and group, the first half of taking its identity
// for good (*uid: the user id that completes it). A data service serves
// one session, so there is no way back to need.
uint32_t take_groups(const char *account, uid_t *uid, int *err)
{
    errno = 0;
    passwd *pw = getpwnam(account);
    if (pw == nullptr) {
        *err = static_cast<int>(ER_SYSTEM_BASE) + (errno != 0 ? errno : ENOENT);
        return kImpersonate;
    }
    *uid = pw->pw_uid;
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0) {
        *err = static_cast<int>(ER_SYSTEM_BASE) + errno;
        return kImpersonate;
    }
    return 0;
}

void said(const std::string &who, uint32_t answer)
{
    const qtar_engine_settings *s = qtar__engine_settings();
    if (answer == 0) {
        tio__printf(3, "svc_datakdnsetcredentials: successfully changed identity to %s\n",
                    who.c_str());
        if (s->debug > 0) cvdebugnt("    SETC: successfully changed identity to %s\n", who.c_str());
        return;
    }
    tio__printf(7, "svc_datakdnsetcredentials: failed to change identity to %s - %s\n",
                who.c_str(), text_of(static_cast<int>(answer)));
    if (s->debug > 0)
        cvdebugnt("    SETC: failed to change identity to %s - %s\n", who.c_str(),
                  text_of(static_cast<int>(answer)));
}

} // namespace

void svc_datakdnsetencrypt(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = nullptr;
    if (!kd::ndmpd::data_take_slot(cxt, &slot, true)) {
        kd::ndmpd::data_answer_error(cxt, NDMPD_UNDEFINED_ERR);
        return;
    }
    qtar_engine_settings *s = qtar__engine_settings();
    std::memcpy(s->key, slot, kKeyRecordSize);
    s->key_length = kKeyRecordSize;
    explicit_bzero(const_cast<unsigned char *>(slot), kKeyRecordSize);
    tio__printf(0, "svc_datakdnsetencrypt:    encryption record taken\n");
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
}

void svc_datakdnsetcredentials(ndmpd_svc_context *cxt)
{
    int err = 0;
    if (!zn__cache_wallet(&err))
        tio__printf(7, "svc_datakdnsetcredentials: unable to cache wallet - %s\n", text_of(err));
    err = 0;
    np_env *env = nullptr;
    tx_text_list *triples = nullptr;
    char *domain = nullptr, *account = nullptr, *password = nullptr;
    std::string who;
    uint32_t answer = 0;
    if (!collect_envvars(cxt, &env, &err)) {
        tio__printf(7, "svc_datakdnsetcredentials: unable to unpack credentials list - %s\n",
                    text_of(err));
        answer = static_cast<uint32_t>(err);
    } else if (env == nullptr) {
        tio__printf(7, "svc_datakdnsetcredentials: no credentials list supplied\n");
        answer = kIllegalArgs;
    } else {
        // The DMA's first pair is the account's Unix name and group; the
        // logons follow as pairs of pairs: (domain, account), (password, 1).
        for (np_env *a = env->next; answer == 0 && a != nullptr; a = a->next->next) {
            if (a->next == nullptr) {
                tio__printf(7, "svc_datakdnsetcredentials: malformed credentials list supplied\n");
                answer = kIllegalArgs;
                break;
            }
            if (!tx__add_to_text_list(&triples, a->name, 0, &err) ||
                !tx__add_to_text_list(&triples, a->value, 0, &err) ||
                !tx__add_to_text_list(&triples, a->next->name, 0, &err)) {
                tio__printf(7, "svc_datakdnsetcredentials: unable to construct text list - %s\n",
                            text_of(err));
                answer = static_cast<uint32_t>(err);
            }
        }
        if (answer == 0 && triples == nullptr) {
            tio__printf(7, "svc_datakdnsetcredentials: no Windows logon credentials supplied\n");
            answer = kNoDomain;
        }
    }
    if (answer == 0 &&
        !qtl__get_logon_credentials(triples, nullptr, 1, &domain, &account, &password, &err)) {
        tio__printf(7, "svc_datakdnsetcredentials: unable to determine logon credentials - %s\n",
                    text_of(err));
        answer = static_cast<uint32_t>(err);
    }
    if (answer == 0) {
        who = std::string(domain) + "\\" + account;
        std::string why;
        if (pam_login(account, password, &why) != PAM_SUCCESS) {
            tio__printf(7, "svc_datakdnsetcredentials: could not login as %s - %s\n", who.c_str(),
                        why.c_str());
            answer = kLoginFailed;
        } else {
            uid_t uid = 0;
            answer = take_groups(account, &uid, &err);
            if (answer != 0) {
                tio__printf(7, "svc_datakdnsetcredentials: failed to impersonate %s - %s\n",
                            who.c_str(), text_of(err));
                said(who, answer);
            } else {
                // Said while the process may still write the log, which
                // stays the installation's.
                said(who, 0);
                if (setuid(uid) != 0) {
                    err = static_cast<int>(ER_SYSTEM_BASE) + errno;
                    tio__printf(7, "svc_datakdnsetcredentials: failed to impersonate %s - %s\n",
                                who.c_str(), text_of(err));
                    answer = kImpersonate;
                    said(who, answer);
                }
            }
        }
        if (answer == kLoginFailed) said(who, answer);
    }
    if (password != nullptr) {
        explicit_bzero(password, std::strlen(password));
        mm__free("KDqtl/password", password);
    }
    mm__free("KDqtl/domain", domain);
    mm__free("KDqtl/username", account);
    wipe_list(triples);
    tx__free_text_list(&triples);
    wipe_env(env);
    np__free_env_list(&env);
    kd::ndmpd::data_answer_error(cxt, answer);
}
