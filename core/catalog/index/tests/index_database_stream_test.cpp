/* Index streaming against the core test service daemon serving module 157
 * as the index daemon of one client, into a real installation's index
 * directory. */
#include "core/catalog/index/tests/support/index_daemon_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "platform/memory/memory.h"
#include "core/testsupport/catalog_installation.h"

namespace
{

const char *const kClient = kd_test::kIndexClient;

std::string date_of(time_t t)
{
    struct tm tm_local = {};
    localtime_r(&t, &tm_local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%02d", tm_local.tm_year % 100, tm_local.tm_mon + 1,
                  tm_local.tm_mday);
    return b;
}

class IndexStream : public kd_test::IndexDaemonTest
{
  protected:
    /* Creates an index file; its path, or "" with *code. */
    std::string create(cvd_bhandle *h, const char *given, int *code, int raw = 0)
    {
        char *path = given != nullptr ? const_cast<char *>(given) : nullptr;
        *code = 0;
        int ok = qix__index_create(h, static_cast<uint32_t>(when_), &client_, raw, &path, code);
        std::string out = ok && path != nullptr ? path : "";
        if (path != given) mm__free("CVqix/remote index file name", path);
        return out;
    }

    const time_t when_ = 1781222400;
};

TEST_F(IndexStream, DataArrivesWholeInTheClientsIndexFileAndIsStampedAndContinued)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    std::string path = create(h, nullptr, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_EQ(path, index_dir_ + "/" + date_of(when_) + ".0");

    std::string data(QIX_INDEX_WRITE_MAX + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(qix__index_write(h, data.data(), static_cast<int>(data.size()), &err))
        << std::hex << err;
    EXPECT_TRUE(qix__index_write(h, data.data(), 0, &err));
    ASSERT_TRUE(qix__index_stamp(h, 2, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_close(h, &err));
    std::string got = kd_test::read_file(path);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got[1], '2');
    got[1] = data[1];
    EXPECT_TRUE(got == data);

    ASSERT_TRUE(qix__index_reopen(h, path.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_write(h, "xyz", 3, &err));
    ASSERT_TRUE(qix__index_stamp(h, 1, &err));
    ASSERT_TRUE(qix__index_close(h, &err));
    got = kd_test::read_file(path);
    EXPECT_EQ(got.size(), data.size() + 3);
    EXPECT_EQ(got.substr(got.size() - 3), "xyz");
    EXPECT_EQ(got[1], '1');
    // Two write requests for the first write: one full, one of one byte.
    std::string out = index_daemon_.output();
    EXPECT_NE(out.find(" " + std::to_string(NS_HEADER_SIZE + QIX_INDEX_WRITE_MAX) + " "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" " + std::to_string(NS_HEADER_SIZE + 1) + " "), std::string::npos);
}

// Only the versions of the format a reader takes as complete are stamped:
// every other word, the largest ones included, is refused with nothing
// written, and the daemon goes on serving the stream.
TEST_F(IndexStream, AStampOutsideTheFormatsVersionsWritesNothing)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    std::string path = create(h, nullptr, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    ASSERT_TRUE(qix__index_write(h, "F0\n", 3, &err));
    const struct {
        int version, code;
    } cases[] = {
        {0x7fffffff, QIX_ERR_FORMAT_TOO_NEW}, {QIX_IXF_FORMAT + 1, QIX_ERR_FORMAT_TOO_NEW},
        {12, QIX_ERR_FORMAT_TOO_NEW},         {-1, QIX_ERR_FORMAT_TOO_NEW},
        {INT32_MIN, QIX_ERR_FORMAT_TOO_NEW},  {0, QIX_ERR_INCOMPLETE},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(qix__index_stamp(h, c.version, &err)) << c.version;
        EXPECT_EQ(err, c.code) << c.version << " " << std::hex << err;
        EXPECT_EQ(kd_test::read_file(path), "F0\n") << c.version;
    }
    ASSERT_TRUE(qix__index_stamp(h, QIX_IXF_FORMAT, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_close(h, &err));
    EXPECT_EQ(kd_test::read_file(path), "F2\n");
}

// A peer that proves no host, at an index daemon that trusts only proven
// hosts: neither its client's index nor another host's is made or opened
// for it, and no folder appears.
class UnprovenIndexPeer : public IndexStream
{
  protected:
    UnprovenIndexPeer() { trust_all_ = false; }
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

TEST_F(IndexStream, RequestsOutOfTurnAndLongPathsAreRefused)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    EXPECT_FALSE(qix__index_write(h, "x", 1, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
    EXPECT_FALSE(qix__index_close(h, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
    EXPECT_FALSE(qix__index_vdw_write(h, "x", 1, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
    std::string first = create(h, nullptr, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(create(h, nullptr, &err), "");
    EXPECT_EQ(err, QIX_ERR_ALREADY_OPEN);
    EXPECT_FALSE(qix__index_reopen(h, first.c_str(), &err));
    EXPECT_EQ(err, QIX_ERR_ALREADY_OPEN);
    const std::string long_path(1024, 'p');
    std::string before = index_daemon_.output();
    EXPECT_FALSE(qix__index_reopen(h, long_path.c_str(), &err));
    EXPECT_EQ(err, QIX_ERR_PATH_TOO_LONG);
    EXPECT_EQ(create(h, long_path.c_str(), &err), "");
    EXPECT_EQ(err, QIX_ERR_PATH_TOO_LONG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(index_daemon_.output(), before);
}

TEST_F(IndexStream, PeersNameOnlyIndexFilesOfTheClientsDirectory)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    const std::string outside = dir_ / "outside";
    struct Case {
        std::string given, made;
    } cases[] = {
        {outside, date_of(when_) + ".0"},
        {"../26.01.01.7", date_of(when_) + ".1"},
        {"26.01.01.7", "26.01.01.7"},
        {index_dir_ + "/26.01.01.$raw.3", "26.01.01.$raw.3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(create(h, c.given.c_str(), &err), index_dir_ + "/" + c.made) << c.given;
        EXPECT_EQ(err, 0) << c.given << std::hex << err;
        ASSERT_TRUE(qix__index_close(h, &err));
    }
    struct stat st;
    EXPECT_NE(stat(outside.c_str(), &st), 0);

    // Reopening: only an existing index file there, never through a link.
    kd_test::write_file(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), (index_dir_ + "/26.01.02.0").c_str()), 0);
    for (const std::string &p : {outside, index_dir_ + "/26.01.02.0", index_dir_ + "/notes"}) {
        EXPECT_FALSE(qix__index_reopen(h, p.c_str(), &err)) << p;
        EXPECT_EQ(err, ER_SYSTEM_BASE + EACCES) << p << " " << std::hex << err;
    }
    EXPECT_FALSE(qix__index_reopen(h, (index_dir_ + "/26.01.03.0").c_str(), &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(kd_test::read_file(outside), "keep");
}

TEST_F(IndexStream, TheCheckpointAndVolumeDataAndSystemErrorsTravel)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    std::string path = create(h, nullptr, &err, 1);
    ASSERT_EQ(path, index_dir_ + "/" + date_of(when_) + ".$raw.0");
    const std::string head = std::string("F0\nC") + kClient + "\n";
    ASSERT_TRUE(qix__index_write(h, head.data(), static_cast<int>(head.size()), &err));
    ASSERT_TRUE(qix__index_vdw_write(h, "vd", 2, &err)) << std::hex << err;
    uu_uuid ck;
    uu__from_string(&ck, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", &err);
    ASSERT_TRUE(qix__index_set_ckpt_uuid(h, &ck, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_write(h, "P /\n", 4, &err));
    ASSERT_TRUE(qix__index_close(h, &err));
    EXPECT_EQ(kd_test::read_file(path), "F0\nC0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9\nP /\n");
    EXPECT_EQ(kd_test::read_file(index_dir_ + "/" + date_of(when_) + ".$vdw.0"), "vd");

    // The daemon's own failure reaches the client as the local error.
    std::string other_dir = admin_ + "/history/host/0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
    kd_test::write_file(other_dir, "not a directory");
    char *none = nullptr;
    EXPECT_FALSE(qix__index_create(h, static_cast<uint32_t>(when_), &ck, 0, &none, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOTDIR) << std::hex << err;
    EXPECT_EQ(none, nullptr);
}

} // namespace
