// The CONFIG requests against the NDMP test server.
#include <cstring>
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"
#include "platform/crypto/md5.h"

namespace
{

using np_test::NpSession;

// The digest a controller sends: password at 0, challenge at 64 - length,
// password at 128 - length, in 128 bytes.
void md5_digest(const char *password, const unsigned char challenge[64], unsigned char out[16])
{
    // Zeroed because the gap is part of what is hashed. For "ndmp" the password fills bytes 0 to
    // 3, the challenge 60 to 123 and the password again 124 to 127, leaving 4 to 59 as zeros.
    unsigned char buf[128] = {};
    // Must not exceed 64, or the offset 64 - n would wrap around. Up to 32 bytes, the first
    // password copy and the challenge do not overlap.
    size_t n = std::strlen(password);
    std::memcpy(buf, password, n);
    std::memcpy(buf + 64 - n, challenge, 64);
    std::memcpy(buf + 128 - n, password, n);
    md5_context ctx;
    md5__start(&ctx);
    md5__append(&ctx, buf, 128);
    md5__finish(&ctx, out);
}

// The space after the code keeps a short code from matching the start of a longer one.
bool sent(const std::string &log, const char *code)
{
    return log.find(std::string("request ") + code + " ") != std::string::npos;
}

// Checks each refusal twice: the call reports NP_ERR_NOT_SUPPORTED, and the server's log shows
// that no such request arrived.
TEST_F(NpSession, RequestsOutsideTheirVersionsAreNotSent)
{
    start({"once"});
    open_session(2);
    int err = 0;
    np_server_info *si = nullptr;
    EXPECT_EQ(np__config_get_server_info(h_, &si, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    np_butype *bt = nullptr;
    EXPECT_EQ(np__config_get_butype_info(h_, &bt, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    np_fs *fs = nullptr;
    EXPECT_EQ(np__config_get_fs_info(h_, &fs, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    np_ext_list *ext = nullptr;
    EXPECT_EQ(np__config_get_ext_list(h_, &ext, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    // The same handle is reopened at each version, so one server run covers them all.
    for (int v : {3, 4}) {
        ASSERT_EQ(np__connect_open(h_, v, &err), 1);
        // Starts at 7 to prove that a refused call still clears the output to 0.
        uint32_t attrs = 7;
        EXPECT_EQ(np__config_get_butype_attr(h_, "dump", &attrs, &err), 0);
        EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
        EXPECT_EQ(attrs, 0u);
    }
    std::string log = server_output();
    for (const char *code : {"0x108", "0x104", "0x105", "0x10A", "0x101"})
        EXPECT_FALSE(sent(log, code)) << code;
}

// Asks for host information at version 2 and again at version 3, because the place where the auth
// types are reported changes between them.
TEST_F(NpSession, HostAndServerInfo)
{
    start({"once", "auth-list", "odd-types"});
    open_session(2);
    int err = 0;
    np_host_info *hi = nullptr;
    ASSERT_EQ(np__config_get_host_info(h_, &hi, &err), 1) << err;
    EXPECT_EQ(hi->auth_types, static_cast<uint32_t>(NP_AUTH_NONE | NP_AUTH_TEXT | NP_AUTH_MD5));
    EXPECT_STREQ(hi->host_name, "kdtest");
    EXPECT_STREQ(hi->os_type, "Linux");
    // The texts live in the record's block, in the order host name, OS
    // version, OS type, host id.
    EXPECT_EQ(hi->os_version, hi->host_name + std::strlen("kdtest") + 1);
    np__free_host_info(&hi);
    uint32_t types = 0;
    ASSERT_EQ(np__config_get_connection_type(h_, &types, &err), 1);
    // The known types each keep their own bit, while types the client does not know are reported
    // through NP_CONN_TYPE_UNKNOWN.
    EXPECT_EQ(types, NP_CONN_TYPE_BIT(NP_ADDR_LOCAL) | NP_CONN_TYPE_BIT(NP_ADDR_TCP) |
                         NP_CONN_TYPE_BIT(NP_ADDR_TCP6) | NP_CONN_TYPE_UNKNOWN);

    ASSERT_EQ(np__connect_open(h_, 3, &err), 1);
    ASSERT_EQ(np__config_get_host_info(h_, &hi, &err), 1) << err;
    // At version 3 the host record carries no auth types; they are read from the server record
    // below.
    EXPECT_EQ(hi->auth_types, 0u);
    np__free_host_info(&hi);
    np_server_info *si = nullptr;
    ASSERT_EQ(np__config_get_server_info(h_, &si, &err), 1) << err;
    EXPECT_STREQ(si->vendor, "Keldrin");
    EXPECT_STREQ(si->product, "test server");
    EXPECT_EQ(si->auth_types, static_cast<uint32_t>(NP_AUTH_SSL));
    np__free_server_info(&si);
}

// Fetches the challenge, then tries a wrong and a right digest over it on the same connection.
TEST_F(NpSession, Md5AuthenticationOverTheServersChallenge)
{
    start({"once"});
    open_session(4, false);
    int err = 0;
    unsigned char challenge[64];
    // A recognizable fill, so the checks below can tell an untouched buffer from a cleared one.
    std::memset(challenge, 0xAA, sizeof challenge);
    // The SSL flag alone names no method, so the call is refused and the buffer keeps its 0xAA
    // bytes.
    EXPECT_EQ(np__config_get_auth_attr(h_, NP_AUTH_SSL, challenge, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_AUTH_TYPE);
    EXPECT_EQ(challenge[0], 0xAA);
    // Text authentication has no challenge, yet the call succeeds and clears all 64 bytes.
    ASSERT_EQ(np__config_get_auth_attr(h_, NP_AUTH_TEXT, challenge, &err), 1) << err;
    for (unsigned char b : challenge)
        ASSERT_EQ(b, 0);
    ASSERT_EQ(np__config_get_auth_attr(h_, NP_AUTH_MD5, challenge, &err), 1) << err;
    // Looks at the last byte to show that the challenge arrived in full length.
    EXPECT_EQ(challenge[63], 64);

    np_auth_data a{};
    std::strcpy(a.u.md5.user, "ndmp");
    // This digest is well formed but made from the wrong password. The refusal leaves the
    // connection usable, and the same challenge serves for the second try.
    md5_digest("nope", challenge, a.u.md5.digest);
    EXPECT_EQ(np__connect_client_auth(h_, NP_AUTH_MD5, &a, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_AUTHORIZED);
    md5_digest("ndmp", challenge, a.u.md5.digest);
    ASSERT_EQ(np__connect_client_auth(h_, NP_AUTH_MD5, &a, &err), 1) << err;
    EXPECT_EQ(ndmpGetAuthorized(h_->conn), 1);
}

// Walks the list replies in the order received and checks how their values are combined.
TEST_F(NpSession, ListsKeepTheServersOrder)
{
    start({"once"});
    open_session(4);
    int err = 0;
    np_butype *bt = nullptr;
    ASSERT_EQ(np__config_get_butype_info(h_, &bt, &err), 1) << err;
    ASSERT_NE(bt, nullptr);
    EXPECT_STREQ(bt->name, "dump");
    EXPECT_EQ(bt->attrs, 5u);
    // A repeated name keeps the later value.
    ASSERT_NE(bt->default_env, nullptr);
    EXPECT_STREQ(bt->default_env->name, "A");
    EXPECT_STREQ(bt->default_env->value, "2");
    ASSERT_NE(bt->default_env->next, nullptr);
    // Exactly two variables remain, so the repeated name did not add an entry of its own.
    EXPECT_EQ(bt->default_env->next->next, nullptr);
    np__free_butype_info(&bt);
    EXPECT_EQ(bt, nullptr);

    np_fs *fs = nullptr;
    ASSERT_EQ(np__config_get_fs_info(h_, &fs, &err), 1) << err;
    // The total is 4294967296 + 2, which comes out right only if the upper and lower halves are
    // joined in the correct order.
    EXPECT_EQ(fs->total_size, (uint64_t{1} << 32) + 2);
    EXPECT_EQ(fs->used_inodes, 6u);
    EXPECT_STREQ(fs->physical_device, "/dev/sda1");
    np__free_fs_info(&fs);

    np_device_info *tape = nullptr;
    ASSERT_EQ(np__config_get_tape_info(h_, &tape, &err), 1) << err;
    // One expected value per device, in the server's order; the middle device has no attributes.
    uint32_t want[] = {NP_TAPE_ATTR_NO_REWIND, 0, NP_TAPE_ATTR_UNLOAD | NP_TAPE_ATTR_RAW};
    int i = 0;
    for (np_device_cap *c = tape->caps; c != nullptr; c = c->next, ++i)
        EXPECT_EQ(c->attrs, want[i]) << c->device;
    // Without this count a list that ended early would pass, since the loop checks only the
    // devices it meets.
    EXPECT_EQ(i, 3);
    np__free_device_info(&tape);
    np_device_info *scsi = nullptr;
    ASSERT_EQ(np__config_get_scsi_info(h_, &scsi, &err), 1) << err;
    EXPECT_EQ(scsi->caps->attrs, 0u);
    EXPECT_STREQ(scsi->caps->env->value, "2");
    np__free_device_info(&scsi);
}

// Goes through three stages: fetching the server's list, sending no selection, and sending an
// explicit one. After each, the versions recorded on the connection are checked.
TEST_F(NpSession, ExtensionNegotiation)
{
    start({"once"});
    open_session(4);
    int err = 0;
    np_ext_list *ext = nullptr;
    ASSERT_EQ(np__config_get_ext_list(h_, &ext, &err), 1) << err;
    ASSERT_EQ(ext->count, 3u);
    EXPECT_EQ(ext->classes[0].cls, 0x2050);
    ASSERT_EQ(ext->classes[0].count, 2);
    EXPECT_EQ(ext->classes[0].versions[1], 1);
    EXPECT_EQ(ext->classes[2].count, 0);
    np__free_ext_list(&ext);
    // Fetching the list has already set these versions; no selection has been sent yet.
    uint16_t v = 0;
    ASSERT_EQ(ndmpGetClassVersion(h_->conn, 0x2050, &v), 1);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(ndmpGetClassVersion(h_->conn, 0x7FF0, &v), 1);
    EXPECT_EQ(v, 2);
    // A class listing no versions keeps the layer's default selection.
    ASSERT_EQ(ndmpGetClassVersion(h_->conn, 0x20C0, &v), 1);
    EXPECT_EQ(v, 1);

    // A null selection is still a valid request. It reaches the server as "ext set 0" and leaves
    // class 0x2050 at version 2.
    ASSERT_EQ(np__config_set_ext_list(h_, nullptr, &err), 1) << err;
    ASSERT_EQ(ndmpGetClassVersion(h_->conn, 0x2050, &v), 1);
    EXPECT_EQ(v, 2);

    np_class_versions *sel = nullptr;
    // Picks version 1 although 2 was in use, to show that an explicit choice replaces the earlier
    // one.
    ASSERT_EQ(np__add_class_version(&sel, 0x7FF0, 1, &err), 1);
    ASSERT_EQ(np__config_set_ext_list(h_, sel, &err), 1) << err;
    np__free_class_versions(&sel);
    ASSERT_EQ(ndmpGetClassVersion(h_->conn, 0x7FF0, &v), 1);
    EXPECT_EQ(v, 1);
    echo("hello"); // both sides now speak the test class at version 1
    std::string log = server_output();
    // Two selections were sent, the null one and then the one naming a single class, and both must
    // appear in the log.
    EXPECT_NE(log.find("ext set 0"), std::string::npos) << log;
    EXPECT_NE(log.find("ext set 1"), std::string::npos) << log;
}

} // namespace
