// TAPE, MOVER and SCSI requests against ndmjob: an empty file is its tape,
// a directory its media changer.
#include <cstring>
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs the TAPE, MOVER and SCSI calls against a separate ndmjob process, with files in a scratch
// directory as its devices. A test checks that the tool is present, then calls open, which starts
// the process on a free port, connects and authenticates at the wanted version. Tests then share
// the handle, and notifications are recorded in the global np_test::g_seen. TearDown takes things
// apart in reverse: held message, connection, process, library.
class NpNdmjobDevices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        np__init();
        // The record is global, so it is emptied here to keep one test's notifications out of the
        // next.
        np_test::g_seen = np_test::Seen{};
    }
    void TearDown() override
    {
        int err = 0;
        // TearDown also runs when open stopped halfway, so the handle and the process are each
        // checked before use.
        if (h_ != nullptr) {
            np__free_message(h_, &err);
            np__connect_close(h_, &err);
            np__disconnect(h_, &err);
        }
        if (started_) {
            // The session is closed first; then ndmjob's input is closed, and its exit is awaited
            // before the library is shut down.
            ndmjob_.close_input();
            int status = 0;
            ndmjob_.wait_exit(&status);
        }
        np__term();
    }
    // ndmjob started and an authorised session at version.
    void open(int version)
    {
        port_ = kd_test::free_port();
        started_ = kd_test::start_ndmjob(ndmjob_, port_);
        // A failed ASSERT leaves only this function, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(started_) << ndmjob_.output();
        int err = 0, v = 0, reason = 0;
        ASSERT_EQ(np__connect("127.0.0.1", port_, &np_test::kRecording, nullptr, &h_, &err), 1)
            << err;
        ASSERT_EQ(np__await_connection_status(h_, 10000, &v, &reason, &err), 1) << err;
        ASSERT_EQ(np__connect_open(h_, version, &err), 1) << err;
        np_auth_data t = np_test::text_auth("ndmp", "ndmp");
        ASSERT_EQ(np__connect_client_auth(h_, NP_AUTH_TEXT, &t, &err), 1) << err;
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the process
    // that uses files in it.
    kd_test::ScratchDir dir_;
    kd_test::OutsideProgram ndmjob_;
    int port_ = 0;
    bool started_ = false;
    np_handle *h_ = nullptr;
};

TEST_F(NpNdmjobDevices, TapeRecordsFilemarksAndTheMover)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(open(4));
    std::string tape = dir_ / "tape";
    kd_test::write_file(tape, "");
    int err = 0;
    ASSERT_EQ(np__tape_open(h_, tape.c_str(), NP_TAPE_RDWR, &err), 1) << err;
    std::string record(65536, '\0');
    // As 7 is odd, the pattern passes through all 256 byte values before repeating; byte 37, for
    // example, is 259 & 0xFF = 3. Data shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<char>((i * 7) & 0xFF);
    np_tape_buffer out{static_cast<uint32_t>(record.size()), record.data()};
    uint32_t written = 0, resid = 0;
    ASSERT_EQ(np__tape_write(h_, &out, &written, &err), 1) << err;
    EXPECT_EQ(written, 65536u);
    // The filemark has to be written before the rewind: it ends the record, and the second read
    // below runs into it.
    ASSERT_EQ(np__tape_mtio(h_, 5, 1, &resid, &err), 1) << err; // filemark
    ASSERT_EQ(np__tape_mtio(h_, 4, 1, &resid, &err), 1) << err; // rewind
    np_tape_buffer in{};
    ASSERT_EQ(np__tape_read(h_, 65536, &in, &err), 1) << err;
    ASSERT_EQ(in.length, 65536u);
    // The data belongs to the held reply, so it is compared before np__free_message lets that go.
    EXPECT_EQ(std::memcmp(in.data, record.data(), record.size()), 0);
    np__free_message(h_, &err);
    EXPECT_EQ(np__tape_read(h_, 65536, &in, &err), 0);
    EXPECT_EQ(err, NP_ERR_EOF);
    // A read that fails at the filemark holds no reply, so there is nothing to free.
    EXPECT_EQ(h_->reply_held, 0);
    np_cdb cdb{};
    const unsigned char tur[6] = {};
    cdb.cdb_len = sizeof tur;
    cdb.cdb = tur;
    EXPECT_EQ(np__tape_execute_cdb(h_, &cdb, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    // The tape is rewound again so that the mover part starts from the beginning.
    ASSERT_EQ(np__tape_mtio(h_, 4, 1, &resid, &err), 1) << err;

    ASSERT_EQ(np__mover_set_record_size(h_, 65536, &err), 1) << err;
    np_addr *addr = nullptr;
    ASSERT_EQ(np__mover_listen(h_, NP_MOVER_BACKUP, NP_ADDR_TCP, &addr, &err), 1) << err;
    ASSERT_NE(addr, nullptr);
    char text[128];
    std::string where = np__addr_to_text(addr, text, sizeof text);
    EXPECT_NE(where.find("127.0.0.1"), std::string::npos) << where;
    // The listen address must carry a real port, since a peer could not connect to port 0.
    EXPECT_EQ(where.find(" port 0"), std::string::npos) << where;
    np__free_addr(&addr);
    np_mover_state s;
    ASSERT_EQ(np__mover_get_state(h_, &s, &err), 1) << err;
    EXPECT_EQ(s.state, static_cast<uint32_t>(NP_STATE_LISTEN));
    ASSERT_NE(s.address, nullptr);
    np__free_addr(&s.address);
    // Emptied just before the abort, so the last notification seen below can only have come after
    // it.
    np_test::g_seen.notify.clear();
    ASSERT_EQ(np__mover_abort(h_, &err), 1) << err;
    // This further round trip makes the client read from the connection again, which gives the
    // halt notification time to be taken in before it is checked.
    ASSERT_EQ(np__mover_get_state(h_, &s, &err), 1) << err;
    np__free_addr(&s.address);
    ASSERT_FALSE(np_test::g_seen.notify.empty());
    const np_test::Call &halted = np_test::g_seen.notify.back();
    EXPECT_EQ(halted.service, NP_SERVICE_MOVER);
    EXPECT_EQ(halted.state, NP_STATE_HALTED);
    EXPECT_EQ(halted.reason, NP_REASON_ABORTED);
    EXPECT_EQ(np__mover_stop(h_, &err), 1) << err;
    EXPECT_EQ(np__tape_close(h_, &err), 1) << err;
}

TEST_F(NpNdmjobDevices, RawModeBeforeVersion4IsRefused)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(open(3));
    std::string tape = dir_ / "tape";
    kd_test::write_file(tape, "");
    int err = 0;
    EXPECT_EQ(np__tape_open(h_, tape.c_str(), NP_TAPE_RAW, &err), 0);
    // Version 4 was used in the tape test above; at version 3 raw mode is refused as an illegal
    // argument.
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
}

// SCSI numbers have the high byte first: bytes 4 and 0 give 4 * 256 + 0 = 1024.
uint16_t be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST_F(NpNdmjobDevices, ChangerInquiryAndElementAddresses)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(open(4));
    std::string robot = dir_ / "robot";
    ASSERT_EQ(mkdir(robot.c_str(), 0700), 0);
    int err = 0;
    ASSERT_EQ(np__scsi_open(h_, robot.c_str(), &err), 1) << err;

    // The fifth byte is the reply length the device may send, 96, and agrees with datain_expected
    // below.
    const unsigned char inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    np_cdb cdb{};
    cdb.flags = 1;
    cdb.timeout = 10000;
    cdb.datain_expected = 96;
    cdb.cdb_len = sizeof inquiry;
    cdb.cdb = inquiry;
    ASSERT_EQ(np__scsi_execute_cdb(h_, &cdb, &err), 1) << err;
    ASSERT_GE(cdb.datain_len, 32u);
    auto *d = static_cast<const unsigned char *>(cdb.datain);
    // The low five bits hold the SCSI device type, and 8 is a medium changer.
    EXPECT_EQ(d[0] & 0x1F, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 8), 6), "NDMJOB");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 16), 9), "FakeRobot");
    // From here d no longer points to valid data, so the strings were checked first.
    np__free_message(h_, &err);

    // MODE SENSE of the element address assignment page.
    const unsigned char sense[6] = {0x1A, 0x08, 0x1D, 0, 255, 0};
    // Cleared in full, so that no pointer or length from the released reply carries over into the
    // second command.
    cdb = np_cdb{};
    cdb.flags = 1;
    cdb.timeout = 10000;
    cdb.datain_expected = 255;
    cdb.cdb_len = sizeof sense;
    cdb.cdb = sense;
    ASSERT_EQ(np__scsi_execute_cdb(h_, &cdb, &err), 1) << err;
    // Four bytes of header and 20 of page are needed. The 0x08 in the command asks for no block
    // descriptors, so the page starts right after the header.
    ASSERT_GE(cdb.datain_len, 4u + 20u);
    const unsigned char *page = static_cast<const unsigned char *>(cdb.datain) + 4;
    // The top two bits of this byte are not part of the page code, so they are masked off.
    EXPECT_EQ(page[0] & 0x3F, 0x1D);
    EXPECT_EQ(be16(page + 2), 16);   // transport
    // Each pair is a first address and a count: slots run from 1024 to 1033, ports are 0 and 1,
    // drives 128 and 129, so the ranges do not overlap.
    EXPECT_EQ(be16(page + 6), 1024); // first slot
    EXPECT_EQ(be16(page + 8), 10);   // slots
    EXPECT_EQ(be16(page + 10), 0);   // first port
    EXPECT_EQ(be16(page + 12), 2);   // ports
    EXPECT_EQ(be16(page + 14), 128); // first drive
    EXPECT_EQ(be16(page + 16), 2);   // drives
    np__free_message(h_, &err);
    EXPECT_EQ(np__scsi_close(h_, &err), 1) << err;
}

} // namespace
