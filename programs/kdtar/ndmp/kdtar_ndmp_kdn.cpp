// What only the system's own data service receives: the command line's
// option environment, the backup encryption key and the job user's
// credentials. The key and the credentials are secrets and travel only
// over a data connection that SSL keeps encrypted.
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
            return refused(err);
        }
        s.quil = value != 0;
    }
    const bool send_key = s.software_encryption && !s.quil;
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
        return refused(err);
    }
    if (send_credentials) {
        const int ok = np__kdn_set_credentials(data->np, s.credentials, &err);
        qtarndmp__free_credentials();
        if (!ok) {
            cverror("can't send user credentials to data service - %s\n", er__get_error(err));
            return refused(err);
        }
    }
    return 0;
}
