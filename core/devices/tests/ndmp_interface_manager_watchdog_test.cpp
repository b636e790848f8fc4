// The watchdog, with its period and limit shortened: a stalled transfer is
// abandoned, one that keeps moving is left alone.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <chrono>

namespace
{

using kd_test::Owned;

// Drives a connection in tape-write state against a test server while the watchdog runs on short
// timing. Each test calls open_tape to start the server and fill conn, then writes the same 64 KiB
// block through conn->np. One test expects the write to fail, the other expects writes to keep
// succeeding.
class QnpWatchdog : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        kd::qnp::wdog_set_timing(100, 600);
    }
    void TearDown() override
    {
        // Undoes the timing set in SetUp, which would otherwise outlast this test, since it is not
        // held in the fixture.
        kd::qnp::wdog_set_timing(0, 0);
        NdmpInterface::TearDown();
    }
    void open_tape(const std::vector<std::string> &words)
    {
        start(words);
        Owned<qho_host> host{ndmp_host("hostA")};
        int err = 0;
        ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
        qde_device *d = nullptr;
        qob__make_shell(QOB_TYPE_DEVICE, "tape", reinterpret_cast<qob_object **>(&d), &err);
        d->flags = QDE_KIND_TAPE;
        // Must come before the state change, which is handed d->attachments.
        qde__add_attachment(d, &d->header.uuid, "nrst0a", nullptr, &err);
        ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_TAPE_WRITE, d, d->attachments, &err));
        qob__free(&d->header);
    }
    std::vector<unsigned char> block = std::vector<unsigned char>(65536, 0x5A);
};

TEST_F(QnpWatchdog, AbandonsAWriteTheServerStopsReading)
{
    open_tape({"stall"});
    np_tape_buffer buf{uint32_t(block.size()), block.data()};
    uint32_t written = 0;
    int err = 0;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(np__tape_write(conn->np, &buf, &written, &err));
    EXPECT_NE(err, 0);
    // Tells the watchdog's abandonment apart from any other write error.
    EXPECT_TRUE(printed("stalled"));
    // Abandoned by the watchdog, not by the client's own patience.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    int ignored = 0;
    // The write has already failed, so the result of this disconnect is not checked.
    qnp__disconnect(&conn, QNP_DISC_ALL, &ignored);
}

TEST_F(QnpWatchdog, LeavesAMovingConnectionAlone)
{
    open_tape({});
    np_tape_buffer buf{uint32_t(block.size()), block.data()};
    // 1500 ms is two and a half times the limit of 600, so a watchdog that measured total time
    // instead of progress would cut the loop short.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int writes = 0;
    while (std::chrono::steady_clock::now() < end) {
        uint32_t written = 0;
        int err = 0;
        ASSERT_TRUE(np__tape_write(conn->np, &buf, &written, &err)) << std::hex << err;
        ASSERT_EQ(written, block.size());
        ++writes;
    }
    EXPECT_GT(writes, 1);
    // One more pass, called directly after the last write, must also leave the connection fit for
    // a clean disconnect.
    qnp__wdog_func();
    int err = 0;
    EXPECT_TRUE(qnp__disconnect(&conn, 0, &err)) << std::hex << err;
}

} // namespace
