/* The serving daemon's NDMP daemon authorisation tokens: issued on
 * INQ_NDMPD, taken once by VAL_NDMPD_AUTH, dropped unused after their
 * lifetime. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <new>

#include "platform/crypto/random_values.h"

namespace
{

// Every byte is looked at whatever the first difference: the time taken
// tells a guesser nothing of how much of a token was right.
bool same_token(const unsigned char *a, const unsigned char *b)
{
    unsigned char diff = 0;
    for (int i = 0; i < QSD_NDMP_TOKEN_SIZE; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

} // namespace

int qsd__local_issue_ndmpd_token(long long now, unsigned char *token, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return kd::fail(err, QSD_ERR_DAEMON_INIT);
    kd::qsd::State::Token t;
    t.issued = now;
    if (!ran__bytes(t.bytes.data(), t.bytes.size(), err)) return 0;
    try {
        s->tokens.push_back(t);
    } catch (const std::bad_alloc &) {
        return kd::fail(err, QSD_ERR_NO_MEMORY);
    }
    std::memcpy(token, t.bytes.data(), t.bytes.size());
    return 1;
}

int qsd__local_take_ndmpd_token(const unsigned char *token, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return kd::fail(err, QSD_ERR_BAD_NDMP_TOKEN);
    for (auto it = s->tokens.begin(); it != s->tokens.end(); ++it)
        if (same_token(it->bytes.data(), token)) {
            s->tokens.erase(it);
            return 1;
        }
    return kd::fail(err, QSD_ERR_BAD_NDMP_TOKEN);
}

int qsd__local_expire_ndmpd_tokens(long long now)
{
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return 0;
    return static_cast<int>(std::erase_if(s->tokens, [now](const kd::qsd::State::Token &t) {
        return now - t.issued > QSD_NDMP_TOKEN_LIFETIME;
    }));
}
