// Keys for the tests that hand one to a data service, which takes the key
// record's hash, salt and material as counted bytes: any key goes whole.
// A test that must show a zero byte inside a field travelling picks one
// whose material holds a zero byte with key bytes after it.
#ifndef KDTAR_TESTS_SENDABLE_KEY_H
#define KDTAR_TESTS_SENDABLE_KEY_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

#include "core/security/encryption_manager.h"

namespace kd_test
{

// Whether no field of key holds a zero byte with key bytes after it.
inline bool key_is_sendable(const qse_key &key)
{
    auto whole = [](const unsigned char *p, size_t n) {
        const auto *zero = static_cast<const unsigned char *>(std::memchr(p, 0, n));
        return zero == nullptr || std::all_of(zero, p + n, [](unsigned char c) { return c == 0; });
    };
    return whole(key.hash, sizeof key.hash) && whole(key.salt, sizeof key.salt) &&
           whole(key.material, sizeof key.material);
}

// A new random key of the client's keystore (which must exist) without
// such a zero byte, or with cut set one whose material holds a zero byte
// with key bytes after it; stored as the keystore's current key.
inline void make_sendable_key(const uu_uuid &client, qse_key *key, bool cut = false)
{
    int err = 0;
    for (int tries = 0; tries < 200; ++tries) {
        ASSERT_TRUE(qse__local_create_key(&client, nullptr, QSE_KEY_TRANSPARENT, 1, nullptr, 0, key,
                                          &err))
            << std::hex << err;
        if (cut) {
            key->material[3] = 0;
            key->material[4] = 0x5a;
        }
        if (key_is_sendable(*key) != cut) break;
    }
    ASSERT_NE(key_is_sendable(*key), cut);
    ASSERT_TRUE(qse__local_create_key(&client, key, QSE_KEY_TRANSPARENT, 1, nullptr,
                                      QSE_CREATE_STORE | QSE_CREATE_CURRENT, nullptr, &err))
        << std::hex << err;
}

// The six words of the first key record the test data service printed
// ("encryptkey <state> <flags> <type> <created> <shredded> <algorithm>")
// in log at or after at; zeros when there is none.
inline std::array<uint32_t, 6> encryptkey_words(const std::string &log, size_t at)
{
    std::array<uint32_t, 6> v{};
    if (at == std::string::npos || log.compare(at, 12, "\nencryptkey ") != 0) return v;
    std::istringstream words(log.substr(at + 12, log.find('\n', at + 1) - at - 12));
    for (uint32_t &w : v)
        words >> w;
    return v;
}

} // namespace kd_test

#endif
