// The drive serial check against device objects of a local store, with the
// device layer's serial query standing in for a drive.
#include "core/util/tools.h"
#include "core/messaging/tests/domain_objects_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// What the drive of handle 7 reports; another handle is not open.
std::string reported;
constexpr int kDriveHandle = 7;
constexpr int kNoHandle = 0x2000b601; // the device layer's refusal, as a stand-in code

} // namespace

extern "C" int wst__get_sn(int handle, char *buf, int size, int *err)
{
    std::memset(buf, 0, static_cast<size_t>(size));
    if (handle != kDriveHandle) {
        *err = kNoHandle;
        return 0;
    }
    std::strncpy(buf, reported.c_str(), static_cast<size_t>(size - 1));
    *err = 0;
    return 1;
}

namespace
{

class SerialCheck : public kd_test::DomainObjects
{
  protected:
    void SetUp() override
    {
        DomainObjects::SetUp();
        qtl__init();
    }
    void TearDown() override
    {
        qtl__term();
        DomainObjects::TearDown();
    }
};

TEST_F(SerialCheck, RecordsTheFirstSerialAndRefusesAnotherDrive)
{
    const uu_uuid blank = create_device("blank", QDE_KIND_TAPE)->header.uuid;
    const uu_uuid known = create_device("known", QDE_KIND_TAPE, nullptr, "ABC")->header.uuid;
    int err = 0;

    // A drive that reports none passes and leaves the object as it is.
    reported = "";
    EXPECT_TRUE(qtl__check_sn(kDriveHandle, &blank, nullptr, &err)) << std::hex << err;
    qde_device *d = device(blank);
    EXPECT_STREQ(d->serial, "");
    qob__free(&d->header);

    // An object without a serial number takes the drive's, in the given
    // object and at the administrative server.
    reported = "SN-0001";
    qde_device *given = device(blank);
    EXPECT_TRUE(qtl__check_sn(kDriveHandle, &blank, given, &err)) << std::hex << err;
    EXPECT_STREQ(given->serial, "SN-0001");
    qob__free(&given->header);
    d = device(blank);
    EXPECT_STREQ(d->serial, "SN-0001");
    qob__free(&d->header);

    struct Case {
        const char *drive_says;
        int ok;
        int err;
    } cases[] = {
        {"ABC", 1, 0},
        {"abc", 0, QTL_ERR_BAD_SERIAL}, // case counts
        {"ABCD", 0, QTL_ERR_BAD_SERIAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drive_says);
        reported = c.drive_says;
        EXPECT_EQ(qtl__check_sn(kDriveHandle, &known, nullptr, &err), c.ok);
        EXPECT_EQ(err, c.err);
    }

    // The drive cannot be asked: the device layer's error, nothing fetched.
    EXPECT_FALSE(qtl__check_sn(kDriveHandle + 1, &known, nullptr, &err));
    EXPECT_EQ(err, kNoHandle);
    reported = "ABC";
    EXPECT_FALSE(qtl__check_sn(kDriveHandle, &blank, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_SERIAL); // recorded above: SN-0001
    uu_uuid missing{};
    ASSERT_TRUE(uu__from_string(&missing, "99999999-9999-9999-9999-999999999999", &err));
    EXPECT_FALSE(qtl__check_sn(kDriveHandle, &missing, nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
}

} // namespace
