// What only the system's own data service receives: the command line's
// option environment, the backup encryption key and the job user's
// credentials. The key and the credentials are secrets and travel only
// over a data connection that SSL keeps encrypted.
#include <cstring>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

int refused(int err)
{
    if (err == NP_ERR_ILLEGAL_ARGS) return 17;
    if (err == NP_ERR_NOT_AUTHORIZED) return 18;
    return 21;
}

} // namespace

extern "C" int qtarndmp__send_kdn_args(qnp_connection *data, np_env **options)
{
    qtarndmp_session &s = *qtarndmp__session();
    int err = 0;
    if (options != nullptr && *options != nullptr) {
        uint16_t value = 0;
        const int ok = np__kdn_args(data->np, *options, &value, &err);
        np__free_env_list(options);
        if (!ok) {
            cverror("can't pass command line options to data service - %s\n", er__get_error(err));
            return qtarndmp__data_failed(data, err, refused(err));
        }
        s.quil = value != 0;
    }
    const bool send_key = s.software_encryption && !s.quil;
    // The Unix name and group, then a logon (domain, account, password) at
    // least: a user without a logon leaves the data service as it runs,
    // where the list alone would only be refused.
    if (s.credentials != nullptr && s.credentials->count < 5) {
        cvdebugnt("    KDNA: the job's user has no logon; no credentials are sent\n");
        qtarndmp__free_credentials();
    }
    const bool send_credentials = s.credentials != nullptr;
    if ((send_key || send_credentials) && !qtarndmp__data_connection_protected()) {
        cverror(
            "the data connection to %s is not encrypted with SSL; the %s cannot be sent over it\n",
            data->host_info != nullptr ? data->host_info->host_name : "the data service",
            send_key && send_credentials ? "encryption key and user credentials"
            : send_key                   ? "encryption key"
                                         : "user credentials");
        qtarndmp__free_credentials();
        return QTAR_STATUS_SYSTEM;
    }
    if (send_key && !np__kdn_set_encryptkey(data->np, s.key.values, s.key.text1, s.key.text2,
                                            s.key.text3, &err)) {
        cverror("can't pass encrypt key to data service - %s\n", er__get_error(err));
        return qtarndmp__data_failed(data, err, refused(err));
    }
    if (send_credentials) {
        const int ok = np__kdn_set_credentials(data->np, s.credentials, &err);
        qtarndmp__free_credentials();
        if (!ok) {
            cverror("can't send user credentials to data service - %s\n", er__get_error(err));
            return qtarndmp__data_failed(data, err, refused(err));
        }
    }
    return 0;
}

extern "C" void qtarndmp__set_key(const qse_key *key, int state)
{
    qtarndmp_session &s = *qtarndmp__session();
    qtarndmp__wipe_key();
    // The data service reads these as its encryption record: the state,
    // then the key record as it is kept in memory.
    qtarndmp_key &k = s.key;
    k.values[0] = static_cast<uint32_t>(state);
    k.values[1] = key->flags;
    k.values[2] = key->key_type;
    k.values[3] = static_cast<uint32_t>(key->created);
    k.values[4] = static_cast<uint32_t>(key->shredded);
    k.values[5] = key->algorithm;
    static_assert(sizeof k.text1 == sizeof key->hash && sizeof k.text2 == sizeof key->salt &&
                  sizeof k.text3 >= sizeof key->material);
    std::memcpy(k.text1, key->hash, sizeof key->hash);
    std::memcpy(k.text2, key->salt, sizeof key->salt);
    std::memcpy(k.text3, key->material, sizeof key->material);
    s.software_encryption = 1;
}

extern "C" void qtarndmp__set_drive_key(const qse_key *key)
{
    qtarndmp_session &s = *qtarndmp__session();
    static_assert(sizeof s.hw_key == sizeof key->material);
    std::memcpy(s.hw_key, key->material, sizeof key->material);
}

extern "C" void qtarndmp__wipe_drive_key(void)
{
    qtarndmp_session &s = *qtarndmp__session();
    explicit_bzero(s.hw_key, sizeof s.hw_key);
}

extern "C" void qtarndmp__wipe_key(void)
{
    qtarndmp_session &s = *qtarndmp__session();
    explicit_bzero(&s.key, sizeof s.key);
    s.software_encryption = 0;
}
