/*
 * Builds a small imitation of the SCSI part of sysfs and of the driver's name map, then runs the
 * device side of the configuration code against it. The environment variables set in SetUp lead
 * the searches to these directories. The tests cover finding and listing devices, rewriting device
 * names, storing attributes in per-device database files, and reading addresses and counters. Both
 * database tests install a callback that turns a device uuid into the name its database goes by,
 * and drop the loaded databases before reading values back.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"

namespace
{

// Each test gets its own tree with one tape, one changer and one disk, all below the root of the
// installation fixture.
class Devices : public kd_test::Installation
{
  protected:
    // Kept as a member because a test renames the directory to make the tree vanish.
    std::string sys;

    void SetUp() override
    {
        Installation::SetUp();
        sys = root + "/sys";
        std::string devs = sys + "/bus/scsi/devices";
        std::string p;
        for (const char *part : {"/sys", "/sys/bus", "/sys/bus/scsi", "/sys/bus/scsi/devices"})
            ASSERT_EQ(mkdir((root + part).c_str(), 0755), 0);
        // Addresses read host:channel:target:lun, so this unit is port 3, bus 0, target 1. The
        // type is the SCSI peripheral type: 1 for tape, 8 for a medium changer.
        add(devs, "3:0:1:0", "1");
        add(devs, "2:0:4:0", "8");
        add(devs, "0:0:0:0", "0"); // a disk
        // A driver entry in sysfs marks a unit as bound to a driver; the search is expected to
        // report this tape as claimed.
        ASSERT_EQ(mkdir((devs + "/3:0:1:0/driver").c_str(), 0755), 0);
        setenv("KDSYSFS", sys.c_str(), 1);
        // The names the pass-through driver gave them.
        ASSERT_EQ(mkdir((root + "/run").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/run/map").c_str(), 0755), 0);
        kd_test::write_file(root + "/run/map/3:0:1:0", "DeviceName=kdt0\nType=TapePeripheral\n");
        kd_test::write_file(root + "/run/map/2:0:4:0", "DeviceName=kdl0\nType=MediumChangerPeripheral\n");
        setenv("KDRUNDIR", (root + "/run").c_str(), 1);
    }

    static void add(const std::string &devs, const char *addr, const char *type)
    {
        ASSERT_EQ(mkdir((devs + "/" + addr).c_str(), 0755), 0);
        kd_test::write_file(devs + "/" + addr + "/type", std::string(type) + "\n");
    }
};

TEST_F(Devices, FoundInSysfsAndThenFromTheList)
{
    cvcf_found_device *f = nullptr;
    int err = 0;
    // The digits of scsi3010 are port 3, bus 0, target 1 and lun 0, matching the directory
    // 3:0:1:0.
    ASSERT_TRUE(cvcf__find_dev(0, 0, 0, 0, "scsi3010", &f, &err)) << std::hex << err;
    EXPECT_EQ(f->port, 3);
    EXPECT_EQ(f->target, 1);
    EXPECT_EQ(f->cls, CVCF_DEV_TAPE);
    EXPECT_EQ(f->claimed, 1);
    EXPECT_STREQ(f->name, "kdt0");

    tx_text_list *list = nullptr;
    // The disk at 0:0:0:0 must not appear, as only changers and tapes are asked for.
    ASSERT_TRUE(cvcf__local_enum_phys_devices(CVCF_ENUM_CHANGERS | CVCF_ENUM_TAPES, &list, &err));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[0], "//./kdl0");
    EXPECT_STREQ(list->entries[1], "//./kdt0");
    tx__free_text_list(&list);

    // With the tree gone the second search is served from the list.
    ASSERT_EQ(rename(sys.c_str(), (sys + ".gone").c_str()), 0);
    cvcf_found_device *g = nullptr;
    ASSERT_TRUE(cvcf__find_dev(0, 0, 0, 0, "SCSI3010", &g, &err));
    // Comparing pointers shows that the listed entry itself is returned, not a fresh one; the
    // upper-case spelling and the device name both lead to it.
    EXPECT_EQ(g, f);
    ASSERT_TRUE(cvcf__find_dev(0, 0, 0, 0, "\\\\.\\kdt0", &g, &err));
    EXPECT_EQ(g, f);
    // The enumeration saw kdl0, but no earlier search looked it up, so this one needs the tree and
    // fails with ENOENT.
    EXPECT_FALSE(cvcf__find_dev(0, 0, 0, 0, "kdl0", &g, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

TEST_F(Devices, DeviceNames)
{
    struct Case {
        const char *name;
        int is_device;
        const char *after;
    } cases[] = {
        {"\\\\.\\kdl1", 1, "//./kdl1"},
        {"hostA:\\\\.\\kdt0", 1, "hostA://./kdt0"},
        {"//./Tape0", 0, "//./Tape0"},
        {"kdt0", 0, "kdt0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The name is rewritten in place, so the literal is first copied to a writable buffer.
        char buf[64];
        std::strcpy(buf, c.name);
        EXPECT_EQ(cvcf__nt_dev(buf), c.is_device);
        EXPECT_STREQ(buf, c.after);
    }
    char unc[] = "//hostA/kdt0";
    // A host with a single name becomes a new string that the caller frees. A path with a further
    // directory comes back as the same pointer and must not be freed.
    char *converted = cvcf__convert_unc_name(unc);
    EXPECT_STREQ(converted, "hostA://./kdt0");
    mm__free("CVCF/cun", converted);
    char deep[] = "//hostA/dir/kdt0";
    EXPECT_EQ(cvcf__convert_unc_name(deep), deep);
    char dot[] = "\\\\.\\kdt0";
    EXPECT_STREQ(cvcf__convert_unc_name(dot), "//./kdt0");
}

TEST_F(Devices, AttributeDatabase)
{
    const char *dev = "66666666-6666-6666-6666-666666666666";
    // The first eight hex digits of the uuid land in time_low. The device under test becomes
    // tape0; the 7777... uuid used later becomes tape9, which has no database.
    auto set_name = [](const uu_uuid *u, char *name, int *) {
        std::strcpy(name, u->time_low == 0x66666666 ? "tape0" : "tape9");
        return 1;
    };
    cvcf__set_u2n_cb(set_name, set_name);
    int err = 0;
    const char *words[] = {"1", "2", nullptr};
    ASSERT_TRUE(cvcf__set_dev_attr(nullptr, dev, 5, 5, words, 0, &err)) << std::hex << err;
    // The same attribute is stored twice, 10 and then 12; the file must end up with one line
    // holding the later value.
    int32_t used = 10;
    ASSERT_TRUE(cvcf__set_dev_attr(nullptr, dev, 13, 0, &used, 0, &err));
    used = 12;
    ASSERT_TRUE(cvcf__set_dev_attr(nullptr, dev, 13, 0, &used, 0, &err));
    // Writes out the changes and forgets the loaded databases, so the checks below work from what
    // reached the file.
    ASSERT_TRUE(cvcf__tweak_dev_dbs(CVCF_DEVDB_DIRTY | CVCF_DEVDB_DROP, &err)) << std::hex << err;

    cvcf_cached_file *f = nullptr;
    ASSERT_TRUE(cvcf__cache_file(nullptr, CVCF_NK_DEVICE_DB, dev, &f, &err));
    EXPECT_EQ(std::string(f->data, static_cast<size_t>(f->length)), "in se5:              1 2\n"
                                                                    "time used:          12\n");
    cvcf__free_cached_file(f, 0, &err);

    // The union aligns the byte buffer for pointers, since the answer is a null-ended array of
    // pointers to words.
    union {
        char *words[8];
        char bytes[256];
    } list{};
    ASSERT_TRUE(cvcf__inq_dev_attr(nullptr, dev, 5, 5, &list, sizeof list, &err))
        << std::hex << err;
    EXPECT_STREQ(list.words[0], "1");
    EXPECT_STREQ(list.words[1], "2");
    EXPECT_EQ(list.words[2], nullptr);
    // The second number is part of the key: 5 with 5 was stored as "in se5", while 5 with 4 was
    // not stored.
    EXPECT_FALSE(cvcf__inq_dev_attr(nullptr, dev, 5, 4, &list, sizeof list, &err));
    EXPECT_EQ(err, CVCF_ERR_PARAM_NOT_FOUND);
    int32_t value = 0;
    ASSERT_TRUE(cvcf__inq_dev_attr(nullptr, dev, 13, 0, &value, sizeof value, &err));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(cvcf__inq_dev_attr(nullptr, "77777777-7777-7777-7777-777777777777", 13, 0, &value,
                                    sizeof value, &err));
    EXPECT_EQ(err, CVCF_ERR_NO_DEVICE_DB);
    // An unknown attribute code is a bad parameter, unlike a known one that has no value.
    EXPECT_FALSE(cvcf__inq_dev_attr(nullptr, dev, 99, 0, &value, sizeof value, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_PARAM);

    // A null name looks up by code. Code 11 stands for two attributes, and the query flags decide
    // between "current tape" and "current"; a code or name that does not suit the query gives
    // null.
    struct Row {
        const char *name;
        int code, query;
        const char *found;
    } rows[] = {
        {nullptr, 11, CVCF_DA_QUERY_CURRENT, "current tape"},
        {nullptr, 11, CVCF_DA_OLDER | CVCF_DA_DRIVE, "current"},
        {"loaded", 0, CVCF_DA_QUERY_CURRENT, nullptr},
        {nullptr, 13, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    };
    for (const Row &r : rows) {
        const cvcf_dev_attr *a = cvcf__inq_attr(r.name, r.code, r.query);
        if (r.found == nullptr)
            EXPECT_EQ(a, nullptr);
        else
            EXPECT_STREQ(a != nullptr ? a->name : "", r.found);
    }
    char use[32];
    ASSERT_TRUE(cvcf__dft_dev_attr(nullptr, 10, 0, use, sizeof use, &err));
    EXPECT_STREQ(use, "all");
}

TEST_F(Devices, AddressesDisplayNamesAndCounters)
{
    cvcf_phys_config cfg{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_get_phys_dev_config("//./kdt0", &cfg, &err)) << std::hex << err;
    EXPECT_EQ(cfg.port, 3);
    EXPECT_EQ(cfg.bus, 0);
    EXPECT_EQ(cfg.target, 1);
    EXPECT_EQ(cfg.flags, CVCF_PHYS_ADDRESS_VALID);
    EXPECT_STREQ(cfg.bus_name, "0");
    // The same structure is reused on purpose: a failed call must replace the old address with -1
    // and "[?]".
    EXPECT_FALSE(cvcf__local_get_phys_dev_config("//./Tape0", &cfg, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_DEVICE_NAME);
    EXPECT_EQ(cfg.bus, -1);
    EXPECT_STREQ(cfg.bus_name, "[?]");

    int cls = -1, unit = -1, tape = -1;
    // The tree holds no kdl1, so class and unit come from the name alone.
    ASSERT_TRUE(cvcf__local_phys_devname_info("\\\\.\\kdl1", &cls, &unit, &tape, &err));
    EXPECT_EQ(cls, CVCF_DEV_CHANGER);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(tape, 0);

    // Two arrays with equal text but different addresses: getting the same result pointer for both
    // shows that display names are shared by text.
    char a[] = "//./kdt0", b[] = "//./kdt0";
    const char *shown = cvcf__phys_disp_dev("hostA", a, 0);
    EXPECT_STREQ(shown, "\\\\hostA\\kdt0");
    EXPECT_EQ(cvcf__phys_disp_dev("hostA", b, 0), shown);
    char plain[] = "tape0";
    // With a last argument of 0 a plain name comes back untouched; with 1 it gains the host
    // prefix.
    EXPECT_EQ(cvcf__phys_disp_dev("hostA", plain, 0), plain);
    EXPECT_STREQ(cvcf__phys_disp_dev("hostA", plain, 1), "hostA:tape0");

    auto set_name = [](const uu_uuid *, char *name, int *) {
        std::strcpy(name, "tape1");
        return 1;
    };
    cvcf__set_u2n_cb(set_name, set_name);
    uu_uuid dev{};
    uu__from_string(&dev, "88888888-8888-8888-8888-888888888888", &err);
    int value = 0;
    // A counter not stored before starts from 0, so the first increment yields 1.
    ASSERT_TRUE(cvcf__dev_int_op(&dev, 17, CVCF_DEV_INT_INCR, &value, &err)) << std::hex << err;
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(cvcf__dev_int_op(&dev, 17, CVCF_DEV_INT_INCR, &value, &err));
    EXPECT_EQ(value, 2);
    // Dropping the loaded database must not lose the count: the read that follows still finds 2.
    ASSERT_TRUE(cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err));
    ASSERT_TRUE(cvcf__dev_int_op(&dev, 17, CVCF_DEV_INT_READ, &value, &err));
    EXPECT_EQ(value, 2);
}

} // namespace
