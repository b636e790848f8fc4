// The TAPE and SCSI requests against the NDMP test server.
#include <cstring>
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Covers tape and SCSI calls: how modes, operation numbers and target fields are turned into wire
// values for the protocol version in use, and how long data in a reply stays valid. Bad arguments
// are meant to fail before anything is sent, so the tests count requests in the server's log as
// well as checking err. Calls that return data leave the reply held in the handle, and until
// np__free_message releases it the handle refuses further requests.
size_t tape_count_of(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(NpSession, TapeModesOperationsAndState)
{
    start({"once"});
    open_session(2);
    int err = 0;
    // What the same state request yields per version. 67 is 64 + 3, so version 4 reports the
    // invalid bits of both others, and its partition reads as all bits set.
    struct StateCase {
        int version;
        uint32_t partition, invalid;
    };
    for (const StateCase &c : {StateCase{2, 0, 64}, StateCase{3, 5, 3}, StateCase{4, ~0u, 67}}) {
        SCOPED_TRACE(c.version);
        // Opens again on the same handle, so one session steps through the three versions.
        ASSERT_EQ(np__connect_open(h_, c.version, &err), 1) << err;
        np_tape_state s;
        ASSERT_EQ(np__tape_get_state(h_, &s, &err), 1) << err;
        EXPECT_EQ(s.partition, c.partition);
        EXPECT_EQ(s.invalid, c.invalid);
        EXPECT_EQ(s.block_size, 65536u);
        EXPECT_EQ(s.block_num, 4u);
        EXPECT_EQ(s.total_space, uint64_t{1} << 32);
        EXPECT_EQ(s.space_remain, 9u);
        // Version 2 stops here, which leaves two opens each for versions 3 and 4. That gives the
        // four 0x300 requests counted below: one with mode 0x7FFFFFFF and three with mode 0x2.
        if (c.version == 2) continue;
        // Raw mode's number depends on the version; the fourth mode not.
        EXPECT_EQ(np__tape_open(h_, "/dev/nst0", NP_TAPE_RAW, &err), 1) << err;
        EXPECT_EQ(np__tape_open(h_, "/dev/nst0", NP_TAPE_RAW4, &err), 1) << err;
    }
    // The values just outside the modes 0 to 3; neither may add to the count of open requests.
    for (int bad : {-1, 4}) {
        EXPECT_EQ(np__tape_open(h_, "/dev/nst0", bad, &err), 0);
        EXPECT_EQ(err, NP_ERR_BAD_RW_MODE);
    }
    uint32_t resid = 7;
    // The client's operation 8 goes out as 128, as the log check shows. Presetting resid to 7
    // proves that the reply's 5 was stored.
    ASSERT_EQ(np__tape_mtio(h_, 8, 10, &resid, &err), 1) << err;
    EXPECT_EQ(resid, 5u);
    for (int bad : {9, -1}) {
        EXPECT_EQ(np__tape_mtio(h_, bad, 10, &resid, &err), 0);
        EXPECT_EQ(err, NP_ERR_BAD_MTIO_OP);
        // A refused operation clears resid, so the 5 from the good call doesn't linger.
        EXPECT_EQ(resid, 0u);
    }
    std::string log = server_output();
    EXPECT_EQ(tape_count_of(log, "tape open /dev/nst0 mode 0x7FFFFFFF\n"), 1u) << log;
    EXPECT_EQ(tape_count_of(log, "tape open /dev/nst0 mode 0x2\n"), 3u) << log;
    EXPECT_EQ(tape_count_of(log, "request 0x300 "), 4u) << log;
    EXPECT_EQ(tape_count_of(log, "tape mtio op 128 count 10"), 1u) << log;
    EXPECT_EQ(tape_count_of(log, "request 0x303 "), 1u) << log;
}

TEST_F(NpSession, HeldRepliesBlockTheHandleUntilFreed)
{
    start({"once"});
    open_session(4);
    int err = 0;
    np_tape_buffer buf{};
    ASSERT_EQ(np__tape_read(h_, 1000, &buf, &err), 1) << err;
    ASSERT_EQ(buf.length, 1000u);
    // The last byte is checked to prove that the full length is readable: 999 & 0xFF is 231.
    EXPECT_EQ(static_cast<unsigned char *>(buf.data)[999], 999 & 0xFF);
    EXPECT_EQ(h_->reply_held, 1);
    // Nothing goes out while the caller reads from the reply.
    uint32_t resid = 0;
    // Both calls fail before sending, and the byte checked after them shows the held data is still
    // intact.
    EXPECT_EQ(np__tape_mtio(h_, 4, 1, &resid, &err), 0);
    EXPECT_EQ(err, NP_ERR_FREE_MESSAGE);
    np_cdb cdb{};
    EXPECT_EQ(np__scsi_execute_cdb(h_, &cdb, &err), 0);
    EXPECT_EQ(err, NP_ERR_FREE_MESSAGE);
    EXPECT_EQ(static_cast<unsigned char *>(buf.data)[999], 999 & 0xFF);
    ASSERT_EQ(np__free_message(h_, &err), 1);
    EXPECT_EQ(h_->reply_held, 0);
    EXPECT_EQ(np__free_message(h_, &err), 1); // a second does nothing
    ASSERT_EQ(np__tape_mtio(h_, 4, 1, &resid, &err), 1) << err;

    // A command the device refused: the tape form hands over status and
    // sense, the SCSI form only the status and count.
    const unsigned char bad[] = {0xFF, 0, 0, 0, 0, 0};
    const char out[] = "abcd";
    struct Case {
        int (*fn)(np_handle *, np_cdb *, int *);
        int result;
        uint32_t sense_len;
    };
    for (const Case &c : {Case{np__tape_execute_cdb, 1, 3}, Case{np__scsi_execute_cdb, 0, 0}}) {
        // Starts from a cleared structure, so that results of the round before can't satisfy the
        // checks.
        cdb = np_cdb{};
        cdb.flags = 2;
        cdb.cdb_len = sizeof bad;
        cdb.cdb = bad;
        cdb.dataout_len = 4;
        cdb.dataout = out;
        EXPECT_EQ(c.fn(h_, &cdb, &err), c.result);
        EXPECT_EQ(cdb.status, 2u);
        EXPECT_EQ(cdb.dataout_count, 4u);
        EXPECT_EQ(cdb.datain_len, 0u);
        ASSERT_EQ(cdb.sense_len, c.sense_len);
        if (c.result == 1) {
            EXPECT_EQ(static_cast<unsigned char *>(cdb.sense)[0], 0x70);
            // The sense bytes lie in the held reply. Without the free that follows, the next round
            // would fail with NP_ERR_FREE_MESSAGE.
            EXPECT_EQ(h_->reply_held, 1);
            np__free_message(h_, &err);
        } else {
            EXPECT_EQ(err, NP_ERR_IO);
            EXPECT_EQ(cdb.sense, nullptr);
            // On this path the call has already released the reply, so there is nothing to free
            // and sense must be null.
            EXPECT_EQ(h_->reply_held, 0);
        }
    }
    // A SCSI INQUIRY: byte 4 is the allocation length, 96, and agrees with datain_expected below.
    const unsigned char inquiry[] = {0x12, 0, 0, 0, 96, 0};
    cdb = np_cdb{};
    cdb.flags = 1;
    cdb.datain_expected = 96;
    cdb.cdb_len = sizeof inquiry;
    cdb.cdb = inquiry;
    ASSERT_EQ(np__scsi_execute_cdb(h_, &cdb, &err), 1) << err;
    ASSERT_EQ(cdb.datain_len, 96u);
    EXPECT_EQ(static_cast<unsigned char *>(cdb.datain)[95], 0xAB);
    np__free_message(h_, &err);
    // Two tape operations were tried, but the one made while the reply was held never reached the
    // server.
    EXPECT_EQ(tape_count_of(server_output(), "request 0x303 "), 1u);
}

TEST_F(NpSession, ScsiTargets)
{
    start({"once"});
    open_session(3);
    int err = 0;
    np_scsi_target t{};
    // Filled in beforehand so that the empty device name after the call proves the field was
    // overwritten.
    std::strcpy(t.device, "changer0");
    ASSERT_EQ(np__scsi_get_state(h_, &t, &err), 1) << err;
    EXPECT_STREQ(t.device, "");
    EXPECT_EQ(t.controller, -1);
    EXPECT_EQ(t.id, 3);
    EXPECT_EQ(t.lun, 4);
    std::strcpy(t.device, "changer0");
    t.controller = 1;
    // Neither this id nor the negative lun goes out as it stands: the log must show them as 2 and
    // 0.
    t.id = 0x10002;
    t.lun = -1;
    ASSERT_EQ(np__scsi_set_target(h_, &t, &err), 1) << err;
    EXPECT_EQ(np__scsi_reset_bus(h_, &err), 1) << err;
    using Op = int (*)(np_handle *, int *);
    for (Op op : {np__scsi_close, np__scsi_reset_device, np__tape_close})
        EXPECT_EQ(op(h_, &err), 1) << err;
    EXPECT_EQ(np__scsi_open(h_, "changer0", &err), 1) << err;
    // Reopening at version 4 turns the two calls that just worked into unsupported ones. The log
    // counts of 1 prove that the second attempts were not sent.
    ASSERT_EQ(np__connect_open(h_, 4, &err), 1) << err;
    EXPECT_EQ(np__scsi_set_target(h_, &t, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    EXPECT_EQ(np__scsi_reset_bus(h_, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    std::string log = server_output();
    EXPECT_EQ(tape_count_of(log, "scsi target changer0 1 2 0\n"), 1u) << log;
    EXPECT_EQ(tape_count_of(log, "request 0x205 "), 1u) << log;
}

} // namespace
