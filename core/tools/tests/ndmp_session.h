// A session of the NDMP client library with the NDMP test server, for the
// tools' tests that speak NDMP.
#ifndef KD_CORE_UTIL_TESTS_NDMP_SESSION_H
#define KD_CORE_UTIL_TESTS_NDMP_SESSION_H

#include "ndmp/client/np.h"
#include "ndmp/testsupport/ndmp_test_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kd_test
{

// Starts the test server with options (it serves one connection) and opens
// an authorised session at version; with restartable, the restartable-backup
// class is negotiated. *h is null when that failed.
inline void open_ndmp_session(HelperProcess &server, const std::vector<std::string> &options,
                              int version, bool restartable, np_handle **h)
{
    *h = nullptr;
    std::vector<std::string> words = {"once"};
    words.insert(words.end(), options.begin(), options.end());
    ASSERT_TRUE(server.start(kNdmpTestServer, words));
    ASSERT_TRUE(server.wait_ready());
    int err = 0, v = 0, reason = 0;
    np_handle *s = nullptr;
    ASSERT_TRUE(np__connect("127.0.0.1", ndmp_test_server_port(server), nullptr, nullptr, &s, &err))
        << err;
    *h = s;
    ASSERT_TRUE(np__await_connection_status(s, 5000, &v, &reason, &err)) << err;
    ASSERT_TRUE(np__connect_open(s, version, &err)) << err;
    np_auth_data a{};
    std::strcpy(a.u.text.user, "ndmp");
    std::strcpy(a.u.text.password, "ndmp");
    ASSERT_TRUE(np__connect_client_auth(s, NP_AUTH_TEXT, &a, &err)) << err;
    if (!restartable) return;
    np_class_versions *sel = nullptr;
    ASSERT_TRUE(np__add_class_version(&sel, 0x2050, 2, &err));
    ASSERT_TRUE(np__config_set_ext_list(s, sel, &err)) << err;
    np__free_class_versions(&sel);
}

} // namespace kd_test

#endif
