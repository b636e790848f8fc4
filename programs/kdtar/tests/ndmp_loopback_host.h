// The host object of an NDMP server the tests start on loopback.
#ifndef KDTAR_TESTS_NDMP_LOOPBACK_HOST_H
#define KDTAR_TESTS_NDMP_LOOPBACK_HOST_H

#include <cstring>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace kd_test
{

// A host named name whose NDMP server listens on 127.0.0.1:port, user and
// password "ndmp", through the local object store; returns the cached object.
// A host of access KD runs this system's daemons too (its NDMP logins take
// tokens of its service daemon).
inline qho_host *ndmp_loopback_host(const std::string &name, int port,
                                    uint32_t access = QHO_ACCESS_NDMP)
{
    auto copy = [](const char *text) {
        const size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test/ndmp host", static_cast<int>(n)));
        std::memcpy(p, text, n);
        return p;
    };
    return Objects::create_object<qho_host>(
        QOB_TYPE_HOST, name,
        [&](qho_host *h) {
            int err = 0;
            h->preferred_index = QHO_PNI_NONE;
            h->interface_index = QHO_INTERFACE_NONE;
            h->in_service = 1;
            h->access_mode = access;
            h->ndmp_port = static_cast<uint32_t>(port);
            h->ndmp_user = copy("ndmp");
            h->ndmp_password = copy("ndmp");
            tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err);
        },
        nullptr);
}

} // namespace kd_test

#endif
