// The fields of a host object that reach an NDMP server on this machine,
// for tests that store such hosts.
#ifndef KD_CORE_OBJECTS_TESTS_NDMP_HOST_RECORD_H
#define KD_CORE_OBJECTS_TESTS_NDMP_HOST_RECORD_H

#include <cstdint>
#include <cstring>

#include "core/objects/host_objects.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace kd_test
{

// h reached at 127.0.0.1:port in access_mode (QHO_ACCESS_*) with user and
// password, in service, with no preferred interface. The texts are copied
// onto the object heap, which the record frees.
inline void fill_ndmp_host(qho_host *h, uint32_t access_mode, int port, const char *user,
                           const char *password)
{
    auto copy = [](const char *text) {
        size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test", static_cast<int>(n)));
        std::memcpy(p, text, n);
        return p;
    };
    int err = 0;
    h->preferred_index = QHO_PNI_NONE;
    h->interface_index = QHO_INTERFACE_NONE;
    h->in_service = 1;
    h->access_mode = access_mode;
    h->ndmp_port = static_cast<uint32_t>(port);
    h->ndmp_user = copy(user);
    h->ndmp_password = copy(password);
    tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err);
}

} // namespace kd_test

#endif
