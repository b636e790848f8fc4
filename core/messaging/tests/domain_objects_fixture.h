// An administrative server in a scratch directory with host and device
// objects kept locally, for the tests of the service daemon's requests and
// the tools that read or change those objects.
#ifndef KD_CORE_MESSAGING_TESTS_DOMAIN_OBJECTS_FIXTURE_H
#define KD_CORE_MESSAGING_TESTS_DOMAIN_OBJECTS_FIXTURE_H

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kd_test
{

class DomainObjects : public Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        qsd__init();
        ev__init();
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    }
    void TearDown() override
    {
        int err = 0;
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        ev__term();
        qsd__term();
        qde__local_teardown(&err);
        qho__local_teardown(&err);
        qde__term();
        qho__term();
        Objects::TearDown();
    }

    static qho_host *create_host(const std::string &name, std::vector<std::string> ip_names,
                                 uint32_t roles, const uu_uuid *uuid = nullptr)
    {
        return create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *h) {
                int err = 0;
                h->preferred_index = QHO_PNI_NONE;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->roles = roles;
                if (uuid != nullptr) h->header.uuid = *uuid;
                for (const std::string &ip : ip_names)
                    EXPECT_TRUE(tx__add_to_text_list(&h->ip_names, ip.c_str(), 0, &err));
            },
            nullptr);
    }

    // A device of kind flags (QDE_KIND_*), in library when given, in
    // service, with serial (may be empty).
    static qde_device *create_device(const std::string &name, uint32_t flags,
                                     const uu_uuid *library = nullptr, const char *serial = "")
    {
        return create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = flags;
                d->in_service = 1;
                if (library != nullptr) d->library = *library;
                std::snprintf(d->serial, sizeof d->serial, "%s", serial);
            },
            nullptr);
    }

    // A fresh copy of the device with uuid from the store.
    static qde_device *device(const uu_uuid &uuid)
    {
        qob_object *o = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__fetch_by_uuid(QOB_TYPE_DEVICE, &uuid, &o, &err)) << std::hex << err;
        return reinterpret_cast<qde_device *>(o);
    }
    static qho_host *host(const uu_uuid &uuid)
    {
        qob_object *o = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__fetch_by_uuid(QOB_TYPE_HOST, &uuid, &o, &err)) << std::hex << err;
        return reinterpret_cast<qho_host *>(o);
    }
};

} // namespace kd_test

#endif
