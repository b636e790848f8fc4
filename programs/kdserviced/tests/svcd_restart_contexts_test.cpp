// Restart contexts through the administrative server's daemon over the
// shared connection: stored, read back, found, listed as protected
// volumes and deleted for a proven host of the domain; refused to a peer
// that is not proven; a failed exchange is the shared connection's
// trouble.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/jobs/restart_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

// Exercises the rre calls from the client side against a running daemon, with the shared
// connection carrying every request. One test takes a single context through its whole life and
// then kills the daemon; the other connects without a certificate and expects a refusal. Both
// watch the static counter troubles, which the shared connection's callback raises, to tell a
// refusal that the daemon answered from an exchange that broke down. SetUp must have installed
// that callback and started the terminal capture before the first request.
class KdservicedRestartContexts : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(rre__init(), RRE_VERSION);
        kd_test::start_terminal_capture();
        troubles = 0;
        cvu__set_shared_conn_trouble_cb([](cvd_bhandle *, int) { troubles++; });
    }
    void TearDown() override
    {
        // The callback goes first, so nothing that the rest of the teardown does to the connection
        // is counted.
        cvu__set_shared_conn_trouble_cb(nullptr);
        kd_test::stop_terminal_capture();
        rre__term();
        ServicedProvenFixture::TearDown();
    }
    // The uuid is left unset for the store to assign. The two handles differ in bytes, length and
    // time, so swapping current and pending would show in the comparison.
    static rre_context sample()
    {
        rre_context c{};
        int err = 0;
        uu__from_string(&c.client, "22222222-2222-2222-2222-222222222222", &err);
        uu__from_string(&c.drive, "33333333-3333-3333-3333-333333333333", &err);
        c.type = RRE_TYPE_BACKUP;
        c.current_handle[0] = 0x0A;
        c.current_handle[1] = 0x0B;
        c.current_length = 2;
        c.current_created = 1700000000;
        std::memcpy(c.pending_handle, "\x01\x02\x03", 3);
        c.pending_length = 3;
        c.pending_created = 1700000500;
        std::strcpy(c.job_id, "admin/7");
        c.restartable = 1;
        // Needs 33 bits: cut to 32 it would come back as 0x23456789.
        c.bytes_moved = 0x123456789ULL;
        c.record_num = 0x10;
        std::strcpy(c.vid, "V1");
        std::strcpy(c.tag, "T0001");
        std::strcpy(c.pos, "file 3");
        c.name_index = 9;
        return c;
    }
    // Compares the encoded forms, because padding inside the structs may differ between equal
    // contexts.
    static void expect_equal(const rre_context &a, const rre_context &b)
    {
        unsigned char x[RRE_WIRE_LEN], y[RRE_WIRE_LEN];
        rre__encode_context(&a, x);
        rre__encode_context(&b, y);
        EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
    }
    // Static because the callback is a plain function pointer and its lambda can capture nothing;
    // SetUp therefore resets it for each test.
    static inline int troubles = 0;
};

TEST_F(KdservicedRestartContexts, SetGetFindAndDeleteThroughTheDaemon)
{
    start_proven();
    int err = 0;
    rre_context c = sample();
    ASSERT_TRUE(rre__set_context(&c, &err)) << std::hex << err << log();
    ASSERT_NE(uu__compare(&c.uuid, &uu__nil), 0);
    rre_context back{};
    // Only the uuid is filled in, so every other field that matches afterwards came from the
    // daemon.
    back.uuid = c.uuid;
    ASSERT_TRUE(rre__get_context(&back, &err)) << std::hex << err;
    expect_equal(c, back);
    uu_list *found = nullptr;
    rre_context all{};
    ASSERT_TRUE(rre__find_context(&all, &found, &err)) << std::hex << err;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->count, 1);
    uu__free_uuid_list(&found);

    tx_text_list *vids = nullptr, *jobs = nullptr;
    ASSERT_TRUE(rre__find_protected_volumes(&vids, &jobs, &err)) << std::hex << err;
    ASSERT_NE(vids, nullptr);
    EXPECT_STREQ(vids->entries[0], "V1");
    EXPECT_STREQ(jobs->entries[0], "admin/7");
    tx__free_text_list(&vids);
    tx__free_text_list(&jobs);
    EXPECT_EQ(kd_test::captured_terminal(),
              "1:(fpv)  volume V1 is protected for use only with restartable job admin/7\n");

    ASSERT_TRUE(rre__delete_context(&c.uuid, &err));
    EXPECT_FALSE(rre__get_context(&back, &err));
    EXPECT_EQ(err, RRE_ERR_NOT_FOUND);
    EXPECT_FALSE(rre__delete_context(&uu__nil, &err));
    EXPECT_EQ(err, RRE_ERR_NOT_FOUND);
    // The two not-found answers above were completed exchanges, so they must not count.
    EXPECT_EQ(troubles, 0);

    // A failed exchange is the shared connection's trouble.
    daemon.kill_hard();
    EXPECT_FALSE(rre__get_context(&back, &err));
    EXPECT_EQ(troubles, 1);
}

TEST_F(KdservicedRestartContexts, PeersNotProvenAreRefused)
{
    plain_security();
    start();
    daemon.map_service_port();
    // The host's own program, but over a plain connection: no certificate
    // proves who it is.
    int err = 0;
    cvu_host_id id{};
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    cvu__register_host_id(nullptr, &err);
    ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
    cvu__free_host_id_contents(&id);
    ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err << log();
    // rre__set_context takes no connection argument; it reaches the daemon through the one
    // registered here.
    cvu__register_shared_conn(shared);
    rre_context c = sample();
    EXPECT_FALSE(rre__set_context(&c, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(troubles, 0);
}

} // namespace
