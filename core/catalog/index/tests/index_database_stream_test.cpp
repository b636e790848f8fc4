/* Index streaming from a peer that proves no host, against the core test
 * service daemon serving module 157 as the index daemon of one client. (The
 * stream into the real kdixd, as kdserviced starts it, is tested with
 * kdixd.) */
#include "core/catalog/index/tests/support/index_daemon_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/testsupport/catalog_installation.h"

namespace
{

// A peer that proves no host, at an index daemon that trusts only proven
// hosts: neither its client's index nor another host's is made or opened
// for it, and no folder appears.
class UnprovenIndexPeer : public kd_test::IndexDaemonTest
{
  protected:
    UnprovenIndexPeer() { trust_all_ = false; }
    const time_t when_ = 1781222400;
};

TEST_F(UnprovenIndexPeer, MakesAndOpensNoIndexFile)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    const std::string history = admin_ + "/history";
    struct stat st;
    ASSERT_NE(stat(history.c_str(), &st), 0);
    uu_uuid other{};
    int err = 0;
    uu__from_string(&other, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", &err);
    for (const uu_uuid &host : {client_, other, uu__nil}) {
        char *path = nullptr;
        EXPECT_FALSE(qix__index_create(h, static_cast<uint32_t>(when_), &host, 1, &path, &err));
        EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << std::hex << err;
        EXPECT_EQ(path, nullptr);
    }
    EXPECT_NE(stat(history.c_str(), &st), 0) << "a folder was made";

    // Nor an index file that exists.
    ASSERT_EQ(mkdir(history.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((history + "/host").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(index_dir_.c_str(), 0700), 0);
    const std::string existing = index_dir_ + "/26.01.01.0";
    kd_test::write_file(existing, "F2\n");
    EXPECT_FALSE(qix__index_reopen(h, existing.c_str(), &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << std::hex << err;
    EXPECT_FALSE(qix__index_write(h, "x", 1, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
    EXPECT_FALSE(qix__index_stamp(h, 1, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
    EXPECT_EQ(kd_test::read_file(existing), "F2\n");
}

} // namespace
