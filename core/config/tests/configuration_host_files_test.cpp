/*
 * Checks the files that describe hosts and devices: the host's own identity file, the host and
 * device descriptions, and the certificate revocation list. A record is written through the
 * library, its exact text on disk or in the cache is compared, and the record is read back. Other
 * cases start from hand-written text to show what the readers drop or shorten. Records filled by
 * the library own memory, so each is released with its own free call.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using kd_test::uuid_of;

using HostFiles = kd_test::Installation;

TEST_F(HostFiles, IdentityWrittenAndReadBack)
{
    cvu_host_id id{};
    id.host = uuid_of("11111111-1111-1111-1111-111111111111");
    id.admin = uuid_of("22222222-2222-2222-2222-222222222222");
    int err = 0;
    tx__add_to_text_list(&id.admin_ips, "10.0.0.1", 0, &err);
    tx__add_to_text_list(&id.admin_ips, "fe80::1", 0, &err);
    id.cert_key_size = 2048;
    std::strcpy(id.dist_name, "CN=host one, O=Example");
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    // Labels are padded so that values start after 28 characters, and each address gets a line of
    // its own. The distinguished name is written without quotes although it contains blanks, and
    // must still come back whole.
    EXPECT_EQ(kd_test::read_file(db + "/.hostid"),
              "my host uuid:               11111111-1111-1111-1111-111111111111\n"
              "admin host uuid:            22222222-2222-2222-2222-222222222222\n"
              "admin host ip:              10.0.0.1\n"
              "admin host ip:              fe80::1\n"
              "cert key size:              2048\n"
              "distinguished name:         CN=host one, O=Example\n");
    cvu_host_id back{};
    ASSERT_TRUE(cvcf__local_read_host_id(&back, &err)) << std::hex << err;
    EXPECT_EQ(uu__compare(&back.host, &id.host), 0);
    EXPECT_EQ(uu__compare(&back.admin, &id.admin), 0);
    EXPECT_TRUE(tx__equiv_text_list(back.admin_ips, id.admin_ips));
    EXPECT_EQ(back.cert_key_size, 2048);
    EXPECT_STREQ(back.dist_name, id.dist_name);
    // Both records hold an address list of their own, so both need their contents freed; the
    // structures themselves are on the stack.
    cvu__free_host_id_contents(&back);
    cvu__free_host_id_contents(&id);
}

TEST_F(HostFiles, IdentityFilesThatSetLess)
{
    // Each of these files is read successfully; what cannot be used is left unset. Two admin uuids
    // cancel each other, and the addresses go with them, as they do when no admin uuid is given. A
    // key size that is no number reads as 0.
    struct Case {
        const char *what, *file;
        bool host_set, admin_set;
        int ips, key;
    } cases[] = {
        {"two admin lines: no administrative server",
         "my host uuid: 11111111-1111-1111-1111-111111111111\n"
         "admin host uuid: 22222222-2222-2222-2222-222222222222\n"
         "admin host uuid: 33333333-3333-3333-3333-333333333333\n"
         "admin host ip: 10.0.0.1\n",
         true, false, 0, 0},
        {"addresses without an admin uuid", "admin host ip: 10.0.0.1\ncert key size: big\n", false,
         false, 0, 0},
        {"host uuid only",
         "my host uuid: 11111111-1111-1111-1111-111111111111\n"
         "cert key size: 1024\n",
         true, false, 0, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::write_file(db + "/.hostid", c.file);
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        // The nil uuid stands for "not set", so comparing with it tells whether the reader stored
        // anything.
        EXPECT_EQ(uu__compare(&id.host, &uu__nil) != 0, c.host_set);
        EXPECT_EQ(uu__compare(&id.admin, &uu__nil) != 0, c.admin_set);
        EXPECT_EQ(id.admin_ips != nullptr ? id.admin_ips->count : 0, c.ips);
        EXPECT_EQ(id.cert_key_size, c.key);
        cvu__free_host_id_contents(&id);
    }
    // With only the host uuid filled in, just that line is written: a nil admin, an empty list, a
    // zero key size and an empty name produce no lines.
    cvu_host_id only{};
    only.host = uuid_of("11111111-1111-1111-1111-111111111111");
    int err = 0;
    ASSERT_TRUE(cvcf__local_write_host_id(&only, &err));
    EXPECT_EQ(kd_test::read_file(db + "/.hostid"),
              "my host uuid:               11111111-1111-1111-1111-111111111111\n");
}

// The text of a file as the library stores it (names below the
// administrative directory are mapped on disk).
std::string stored(int kind, const uu_uuid *u)
{
    // The file's name is derived from the uuid, so the text can be found without knowing the path
    // on disk.
    char name[64];
    cvcf__make_obj_rel_path(u, nullptr, name);
    cvcf_cached_file *f = nullptr;
    int err = 0;
    // A failed lookup returns "error", which matches no expected text, so the comparison in the
    // test fails visibly.
    if (!cvcf__cache_file(nullptr, kind, name, &f, &err)) return "error";
    // The text is copied before the release, because the data belongs to the cache entry.
    std::string t(f->data != nullptr ? f->data : "", static_cast<size_t>(f->length));
    cvcf__free_cached_file(f, 0, &err);
    return t;
}

// Tells the two uuids of the test apart by time_low, their first eight hex digits: 44444444 is the
// host, and anything else is taken for the device. It returns 1 for success and leaves the error
// argument alone.
int name_of(const uu_uuid *u, char *name, int *)
{
    std::strcpy(name, u->time_low == 0x44444444 ? "hostA" : "tape0");
    return 1;
}

TEST_F(HostFiles, Descriptions)
{
    cvcf__set_u2n_cb(name_of, name_of);
    uu_uuid host = uuid_of("44444444-4444-4444-4444-444444444444");
    // The position in the array selects the label, so the order must follow the CVCF_HI_
    // constants. Null and empty values get no line, which is why nine entries give only five
    // lines. "x86 64" is stored in quotes because of its blank, and the reader takes them off
    // again.
    const char *values[CVCF_HOST_INFO_COUNT] = {"hostA", "Linux", "6.1",   nullptr, "x86 64",
                                                "",      nullptr, nullptr, "r2"};
    int err = 0;
    ASSERT_TRUE(cvcf__write_host_info(nullptr, &host, values, &err)) << std::hex << err;
    EXPECT_EQ(stored(CVCF_NK_HOST_DESCRIPTION, &host), "host name:          hostA\n"
                                                       "os name:            Linux\n"
                                                       "os release:         6.1\n"
                                                       "machine:            \"x86 64\"\n"
                                                       "server revision:    r2\n");
    cvcf_host_info *info = nullptr;
    ASSERT_TRUE(cvcf__read_host_info(nullptr, &host, &info, &err));
    EXPECT_STREQ(info->text[CVCF_HI_MACHINE], "x86 64");
    // A value that was not written comes back as a null pointer, not as an empty string.
    EXPECT_EQ(info->text[CVCF_HI_SERIAL], nullptr);
    EXPECT_STREQ(info->text[CVCF_HI_SERVER_REVISION], "r2");
    cvcf__free_host_info(&info);

    uu_uuid dev = uuid_of("55555555-5555-5555-5555-555555555555");
    cvcf_device_info d{};
    std::strcpy(d.vendor, "VEND");
    std::strcpy(d.product, "ULTRIUM-HH9");
    std::strcpy(d.serial, "SN 01");
    ASSERT_TRUE(cvcf__write_device_info(nullptr, &dev, &d, &err)) << std::hex << err;
    // vendor_unique is still all zero here and adds no line to the text.
    EXPECT_EQ(stored(CVCF_NK_DEVICE_DESCRIPTION, &dev), "vendor:             VEND\n"
                                                        "product:            ULTRIUM-HH9\n"
                                                        "serial:             \"SN 01\"\n");
    // Two bytes far apart are set, with zeros between them, so a value cut short or shifted on its
    // way through the file would show up below.
    d.vendor_unique[0] = 0xab;
    d.vendor_unique[19] = 0x01;
    ASSERT_TRUE(cvcf__write_device_info(nullptr, &dev, &d, &err));
    cvcf_device_info *back = nullptr;
    ASSERT_TRUE(cvcf__read_device_info(nullptr, &dev, &back, &err));
    EXPECT_EQ(back->vendor_unique[0], 0xab);
    EXPECT_EQ(back->vendor_unique[19], 0x01);
    EXPECT_STREQ(back->serial, "SN 01");
    cvcf__free_device_info(&back);

    char dname[64];
    cvcf__make_obj_rel_path(&dev, nullptr, dname);
    // Written as raw text to get a product longer than the record keeps: 20 characters of label
    // and padding, 20 letters and a newline make the 41 bytes. The reader keeps the first 16
    // letters, A to P, and still succeeds.
    ASSERT_TRUE(cvcf__local_update_int(CVCF_NK_DEVICE_DESCRIPTION, dname,
                                       "product:            ABCDEFGHIJKLMNOPQRST\n", 41, &err));
    ASSERT_TRUE(cvcf__read_device_info(nullptr, &dev, &back, &err));
    EXPECT_STREQ(back->product, "ABCDEFGHIJKLMNOP");
    cvcf__free_device_info(&back);
}

TEST_F(HostFiles, CertificatesAreKeptFromOthers)
{
    int err = 0;
    ASSERT_EQ(mkdir((db + "/wallet").c_str(), 0755), 0); // the security layer makes the wallet
    // The 9 bytes include a NUL after "crl", so the length argument must decide how much is
    // written; stopping at the NUL would leave 3 bytes.
    ASSERT_TRUE(cvcf__write_crl(nullptr, "crl\0bytes", 9, &err)) << std::hex << err;
    std::string crl = kd_test::read_file(db + "/wallet/crl.txt");
    EXPECT_EQ(crl, std::string("crl\0bytes", 9));
    // Only the owner may read or write the list, even though the directory around it was made with
    // 0755.
    EXPECT_EQ(mode_of(db + "/wallet/crl.txt"), 0600);
}

} // namespace
