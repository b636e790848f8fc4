// The host a restored image's data are indexed under, in a local object
// store: a known host, a new one for a host the domain never knew, and that
// new one found again by its original name.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <string>

#include "programs/kdtar/kdtar_restore.h"

namespace
{

class ForeignHost : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::output().clear();
    }
    void TearDown() override
    {
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }
};

TEST_F(ForeignHost, AnUnknownHostGetsANewHostObjectOnceWithItsWarnings)
{
    auto *known = create_object<qho_host>(QOB_TYPE_HOST, "known", nullptr, nullptr);
    ASSERT_NE(known, nullptr);
    qho_host *h = qtar__foreign_host("known");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(uu__compare(&h->header.uuid, &known->header.uuid), 0);
    qob__free(&h->header);
    EXPECT_TRUE(kd_test::output().empty());

    qho_host *made = qtar__foreign_host("faraway");
    ASSERT_NE(made, nullptr);
    const std::string name = made->header.name ? made->header.name : "";
    EXPECT_EQ(name.rfind("undefined-host-", 0), 0u) << name;
    ASSERT_NE(made->original_name, nullptr);
    EXPECT_STREQ(made->original_name, "faraway");
    const std::string lines[] = {
        "the host that provided the backup data on this tape, faraway,\n",
        "isn't a member of this administrative domain.  For bookkeeping purposes\n",
        "only, a new host called \"" + name + "\" has been added to this domain.\n",
        "all data from faraway will be indexed under this new host.  (You\n",
        "may later rename or reconfigure this new host still preserve this index\n",
        "data.)\n\n",
    };
    const auto &out = kd_test::output();
    ASSERT_EQ(out.size(), std::size(lines));
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].text, "Warning: " + lines[i]);
    }

    // The next image from that host finds the host made for it.
    kd_test::output().clear();
    qho_host *again = qtar__foreign_host("faraway");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(uu__compare(&again->header.uuid, &made->header.uuid), 0);
    EXPECT_TRUE(kd_test::output().empty());
    qob__free(&again->header);
    qob__free(&made->header);
}

} // namespace
