// The real program as the administrative server of a test domain (the
// proven fixture) whose object store holds devices made beforehand by this
// process.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_DEVICES_FIXTURE_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_DEVICES_FIXTURE_H

#include <functional>
#include <string>

#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace kd_test
{

class ServicedDevicesFixture : public ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
        set_up = true;
    }
    void TearDown() override
    {
        int err = 0;
        if (set_up) qde__local_teardown(&err);
        qde__term();
        ServicedProvenFixture::TearDown();
    }
    // Makes the device name, filled by fill; its uuid.
    uu_uuid make_device(const std::string &name, const std::function<void(qde_device *)> &fill)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &request, &err));
        auto *d = reinterpret_cast<qde_device *>(request);
        d->zantu_port = d->zan_id = -1;
        fill(d);
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << name << std::hex << err;
        qob__free(request);
        return made != nullptr ? made->uuid : uu_uuid{};
    }
    static std::string text(const uu_uuid &u)
    {
        char t[UU_STRING_SIZE] = "";
        uu__to_string(&u, t);
        return t;
    }
    // Types line on the console and waits until the output holds answer
    // after what it held before.
    bool answers(const std::string &line, const std::string &answer)
    {
        const size_t from = daemon.output().size();
        if (!daemon.write_input(line + "\n")) return false;
        return wait_for([&] { return daemon.output().find(answer, from) != std::string::npos; });
    }
    bool set_up = false;
};

} // namespace kd_test

#endif
