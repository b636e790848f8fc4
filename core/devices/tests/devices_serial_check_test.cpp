// The drive serial check against device objects of a local store, with a
// scripted drive reporting its unit serial number.
#include "core/devices/devices.h"
#include "core/devices/devices_serial_check.h"
#include "core/testsupport/scripted_device.h"
#include "core/messaging/tests/domain_objects_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

namespace
{

class SerialCheck : public kd_test::DomainObjects
{
  protected:
    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_TRUE(kd_test::use_scripted_drive(root));
    }
    void TearDown() override
    {
        wst__term();
        DomainObjects::TearDown();
    }

    // A drive (newly opened) that reports serial; the handle of the last one.
    int drive(const char *serial)
    {
        int err = 0;
        if (handle >= 0) wst__close(handle, &err);
        kd_test::scripted().serial = serial;
        handle = wst__open(nullptr, "scripted0", O_RDWR, &err);
        EXPECT_GE(handle, 0) << std::hex << err;
        return handle;
    }
    int handle = -1;
};

TEST_F(SerialCheck, RecordsTheFirstSerialAndRefusesAnotherDrive)
{
    const uu_uuid blank = create_device("blank", QDE_KIND_TAPE)->header.uuid;
    const uu_uuid known = create_device("known", QDE_KIND_TAPE, nullptr, "ABC")->header.uuid;
    int err = 0;

    // A drive that reports none passes and leaves the object as it is.
    EXPECT_TRUE(qtl__check_sn(drive(""), &blank, nullptr, &err)) << std::hex << err;
    qde_device *d = device(blank);
    EXPECT_STREQ(d->serial, "");
    qob__free(&d->header);

    // An object without a serial number takes the drive's, in the given
    // object and at the administrative server.
    qde_device *given = device(blank);
    EXPECT_TRUE(qtl__check_sn(drive("SN-0001"), &blank, given, &err)) << std::hex << err;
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
        EXPECT_EQ(qtl__check_sn(drive(c.drive_says), &known, nullptr, &err), c.ok);
        EXPECT_EQ(err, c.err);
    }

    // The drive cannot be asked: the device layer's error, nothing fetched.
    EXPECT_FALSE(qtl__check_sn(handle + 1, &known, nullptr, &err));
    EXPECT_EQ(err, WST_ERR_NOT_OPEN);
    EXPECT_FALSE(qtl__check_sn(drive("ABC"), &blank, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_SERIAL); // recorded above: SN-0001
    uu_uuid missing{};
    ASSERT_TRUE(uu__from_string(&missing, "99999999-9999-9999-9999-999999999999", &err));
    EXPECT_FALSE(qtl__check_sn(handle, &missing, nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
}

// A serial number is right-aligned in its field: drives whose field is
// longer than 31 characters pad it with leading blanks, and two drives of
// one kind differ only at its end.
TEST_F(SerialCheck, ARightAlignedSerialIsTheNumberNotItsPadding)
{
    const std::string pad(30, ' ');
    struct Case {
        std::string field;
        const char *serial;
    } cases[] = {
        {pad + "beaf11", "beaf11"},
        {"  HU1234567", "HU1234567"},
        {pad + pad + "0123456789012345678901234567890123", "0123456789012345678901234567890"},
        {"SN-0001  ", "SN-0001"},
        {std::string(40, ' '), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("[" + c.field + "]");
        char sn[64] = {};
        int err = 0;
        EXPECT_TRUE(wst__get_sn(drive(c.field.c_str()), sn, sizeof sn, &err)) << std::hex << err;
        EXPECT_STREQ(sn, c.serial);
    }
    // So the drive recorded first is told from another of its kind.
    const uu_uuid blank = create_device("blank", QDE_KIND_TAPE)->header.uuid;
    int err = 0;
    EXPECT_TRUE(qtl__check_sn(drive((pad + "beaf11").c_str()), &blank, nullptr, &err)) << std::hex
                                                                                       << err;
    EXPECT_TRUE(qtl__check_sn(drive((pad + "beaf11").c_str()), &blank, nullptr, &err)) << std::hex
                                                                                       << err;
    EXPECT_FALSE(qtl__check_sn(drive((pad + "beaf12").c_str()), &blank, nullptr, &err));
    EXPECT_EQ(err, QTL_ERR_BAD_SERIAL);
}

} // namespace
