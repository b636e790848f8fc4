// The restore side of the test NDMP server: a tape image written by GNU tar
// comes back through the mover and the data service into a directory equal
// to its source.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/events/event_manager.h"
#include "testsupport/scratch_dir.h"

namespace
{

void quiet(int, const char *, va_list) {}

class NdmpRestoreStream : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        cvtermio_set_vprintf_func(quiet);
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        NdmpInterface::TearDown();
    }
};

int sh(const std::string &command)
{
    return std::system(command.c_str());
}

TEST_F(NdmpRestoreStream, TapeImageComesBackThroughMoverAndDataService)
{
    kd_test::ScratchDir dir;
    const std::string src = dir / "src", dest = dir / "dest", tape = dir / "tape";
    ASSERT_EQ(sh("mkdir -p " + src + "/home/a/deep " + dest + " && printf 'one\\n' > " + src +
                 "/home/a/f1 && head -c 300000 /dev/urandom > " + src +
                 "/home/a/deep/big && chmod 0751 " + src + "/home/a/deep && ln -s f1 " + src +
                 "/home/a/link && tar -cf " + tape + " -C " + src + " ."),
              0);
    start({"tape-mover=" + tape});
    kd_test::Owned<qho_host> h{ndmp_host("restore-mover")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), 0, &conn, &err)) << std::hex << err;
    ASSERT_TRUE(np__mover_set_record_size(conn->np, 10240, &err)) << std::hex << err;
    np_addr *addr = nullptr;
    ASSERT_TRUE(np__mover_listen(conn->np, NP_MOVER_RECOVER, NP_ADDR_TCP, &addr, &err))
        << std::hex << err;
    ASSERT_TRUE(np__data_connect(conn->np, addr, &err)) << std::hex << err;
    np__free_addr(&addr);
    np_rname *names = nullptr;
    ASSERT_TRUE(np__add_rname(&names, "/", dest.c_str(), "", "", 0, 0));
    conn->data.state = NP_STATE_ACTIVE;
    const bool started = np__data_start_recover(conn->np, "dump", nullptr, names, nullptr, &err);
    np__free_rname_list(&names);
    ASSERT_TRUE(started) << std::hex << err;
    for (int i = 0;
         i < 3000 && (conn->data.state != NP_STATE_HALTED || conn->mover.state != NP_STATE_HALTED);
         i++)
        ev__check(&err);
    ASSERT_EQ(conn->data.state, NP_STATE_HALTED) << server.output();
    EXPECT_EQ(conn->mover.state, NP_STATE_HALTED);
    EXPECT_NE(server.output().find("data tar status 0"), std::string::npos) << server.output();
    EXPECT_EQ(sh("diff -r --no-dereference " + src + " " + dest), 0);
    EXPECT_EQ(sh("test \"$(stat -c %a " + dest + "/home/a/deep)\" = 751"), 0);
}

} // namespace
