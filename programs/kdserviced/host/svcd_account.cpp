// The local account a program started as a given user runs under: the
// user's domain list names one account per domain, and this host takes the
// entry of its own name (or ".", the only domain of a Linux host) whose
// account exists here, else the "*" entry's account.
#include <cstring>
#include <strings.h>

#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/network/network_database.h"
#include "platform/system/users_groups.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr int kGroup = 3; // domain, account, password form

bool account_exists(const char *account, int *err)
{
    ug__id *id = nullptr;
    bool found = ug__get_id_from_name(UG_KIND_USER, account, &id, err) != 0;
    ug__free(id);
    return found;
}

bool this_hosts_domain(const char *domain, const char *host)
{
    return std::strcmp(domain, ".") == 0 || (host != nullptr && strcasecmp(domain, host) == 0);
}

bool fill(cvd_credentials *out, const char *domain, const char *account, int *err)
{
    if (std::strlen(domain) >= sizeof out->domain || std::strlen(account) >= sizeof out->user) {
        *err = CVD_ERR_NOT_IN_DOMAIN;
        return false;
    }
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->domain, domain);
    std::strcpy(out->user, account);
    // The start as another user switches identity as root and asks for no
    // password: the stored form is never deciphered here.
    return true;
}

} // namespace

bool choose_account(const tx_text_list *list, cvd_credentials *out, int *err)
{
    *err = 0;
    if (list == nullptr) {
        *err = CVD_ERR_NO_DOMAIN;
        return false;
    }
    if (list->count < kGroup) {
        *err = CVD_ERR_NOT_IN_DOMAIN;
        return false;
    }
    const char *host = nullptr;
    int e = 0;
    nd__my_host_name(&host, &e);
    int star = -1;
    for (int i = 0; i + kGroup <= list->count; i += kGroup) {
        const char *domain = list->entries[i] != nullptr ? list->entries[i] : "";
        const char *account = list->entries[i + 1] != nullptr ? list->entries[i + 1] : "";
        if (std::strcmp(domain, "*") == 0) {
            if (star < 0) star = i;
            continue;
        }
        if (!this_hosts_domain(domain, host)) continue;
        if (account_exists(account, &e)) return fill(out, domain, account, err);
    }
    if (star < 0) {
        *err = CVD_ERR_NOT_IN_DOMAIN;
        return false;
    }
    const char *account = list->entries[star + 1] != nullptr ? list->entries[star + 1] : "";
    if (!account_exists(account, err)) return false;
    return fill(out, host != nullptr ? host : ".", account, err);
}

int credentials_of(const uu_uuid *user, cvd_credentials *out, int *err)
{
    qob_object *object = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, user, &object, err)) return 0;
    bool ok = choose_account(reinterpret_cast<qus_user *>(object)->domains, out, err);
    qob__free(object);
    return ok ? 1 : 0;
}

} // namespace kd::svc
