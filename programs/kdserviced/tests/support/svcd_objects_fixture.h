// The real program as the administrative server of an installation that
// holds classes, users and a device made beforehand with the object
// store's local calls (as the daemon keeps them), and raw peers that send
// packed objects the test makes with the same store.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_OBJECTS_FIXTURE_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_OBJECTS_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/memory/memory.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"

namespace kd_test
{

class ServicedObjects : public ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qus__init(), QUS_VERSION);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        // This process keeps the objects as the administrative server of
        // the installation until the daemon starts.
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qcl__local_setup(&err) && qus__local_setup(&err) && qde__local_setup(&err))
            << std::hex << err;
        set_up = true;
        admins = make_class("admins", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MODCATALOG);
        plain = make_class("plain", QCL_RIGHT_LISTCONFIG);
        boss = make_user("boss", admins, "bosspw");
        u1 = make_user("u1", plain, "u1pw");
        drive = make(QOB_TYPE_DEVICE, "drive0", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_TAPE;
        });
    }
    void TearDown() override
    {
        int err = 0;
        if (set_up) {
            qde__local_teardown(&err);
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
        }
        qde__term();
        qus__term();
    }

    // An object made through the local store; the cached one.
    template <typename Fill> static qob_object *make(int type, const std::string &name, Fill fill)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name.c_str(), &request, &err));
        fill(request);
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << name << std::hex << err;
        qob__free(request);
        return made;
    }
    static qob_object *make_class(const std::string &name, uint32_t rights)
    {
        return make(QOB_TYPE_CLASS, name,
                    [&](qob_object *o) { reinterpret_cast<qcl_class *>(o)->rights = rights; });
    }
    static qob_object *make_user(const std::string &name, const qob_object *cls,
                                 const std::string &password)
    {
        return make(QOB_TYPE_USER, name, [&](qob_object *o) {
            auto *u = reinterpret_cast<qus_user *>(o);
            u->class_uuid = cls->uuid;
            std::strcpy(u->salt, "0A1B2C3D");
            u->flags = QUS_FLAG_PASSWORD;
            int err = 0;
            EXPECT_TRUE(qus__hash_password(password.c_str(), u->salt, u->hash, &err));
            u->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, 32));
            std::snprintf(u->email, 32, "%s@example.com", name.c_str());
        });
    }

    // A class file of the installation (read by the daemon at its first use).
    void write_class(const std::string &name, const std::string &text) const
    {
        write_file(inst.admin + "/config/default/" + name, text);
    }

    // The packed form of an object, as the client library sends it.
    static Bytes packed(const qob_object *o)
    {
        int size = 0, used = 0, err = 0;
        EXPECT_TRUE(qob__get_size(o, &size, QOB_VERSION_ANY, QOB_VERSION_ANY, &err));
        Bytes b(static_cast<size_t>(size > 0 ? size : QOB_MESSAGE_MAX));
        EXPECT_TRUE(qob__pack(o, b.data(), static_cast<int>(b.size()), &used, QOB_VERSION_ANY,
                              QOB_VERSION_ANY, &err))
            << std::hex << err;
        b.resize(static_cast<size_t>(used));
        return b;
    }
    // A copy of a cached object to change.
    static qob_object *copy_of(const qob_object *o)
    {
        qob_object *c = nullptr;
        int pv = 0, fv = 0, err = 0;
        Bytes b = packed(o);
        EXPECT_TRUE(qob__unpack(&c, b.data(), static_cast<int>(b.size()), &pv, &fv, &err));
        return c;
    }

    // One chunk of a change request (header version 2).
    static Bytes chunk(uint32_t total, bool first, bool last, const Bytes &data)
    {
        Bytes b(QOB_CHUNK_DATA_AT, 0);
        put_word(b, QOB_CHUNK_TOTAL_AT, total);
        b[QOB_CHUNK_FIRST_AT] = first ? 1 : 0;
        b[QOB_CHUNK_LAST_AT] = last ? 1 : 0;
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    bool set_up = false;
    qob_object *admins = nullptr, *plain = nullptr, *boss = nullptr, *u1 = nullptr,
               *drive = nullptr;
};

} // namespace kd_test

#endif
