/* Index streaming against the core test service daemon serving module 157
 * as the index daemon of one client (found as component 22 through a
 * second daemon's port registry), into a real installation's index
 * directory. */
#include "core/catalog/index/tests/support/index_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "core/testsupport/service_daemon.h"
#include "platform/memory/memory.h"
#include "core/catalog/tests/support/catalog_installation.cpp"

namespace
{

using kd_test::IndexTest;

const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
const char kMap6[] = "TBR_MAP6_0_0_0_0_0_0_0_1_400";
const char kMap4[] = "TBR_MAP_127_0_0_1_400";

std::string date_of(time_t t)
{
    struct tm tm_local = {};
    localtime_r(&t, &tm_local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%02d", tm_local.tm_year % 100, tm_local.tm_mon + 1,
                  tm_local.tm_mday);
    return b;
}

class IndexStream : public IndexTest
{
  protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        admin_ = kd_test::make_catalog_installation(dir_.path());
        cvd__init();
        int err = 0;
        uu__from_string(&client_, kClient, &err);
        ASSERT_TRUE(index_daemon_.start(kd_test::kServiceDaemon,
                                        {"admin", "print", "index", std::string("index-client=") + kClient}));
        ASSERT_TRUE(index_daemon_.wait_ready());
        int index_port = kd_test::service_daemon_port(index_daemon_);
        ASSERT_TRUE(service_daemon_.start(
            kd_test::kServiceDaemon, {"admin-server", "22:" + std::string(kClient) + "=" + std::to_string(index_port)}));
        ASSERT_TRUE(service_daemon_.wait_ready());
        // This host's service daemon, on its well-known port, is that one.
        std::string mapped = std::to_string(kd_test::service_daemon_port(service_daemon_));
        setenv(kMap6, ("0_0_0_0_0_0_0_1_" + mapped).c_str(), 1);
        setenv(kMap4, ("127_0_0_1_" + mapped).c_str(), 1);
        index_dir_ = admin_ + "/history/host/" + kClient;
    }
    void TearDown() override
    {
        for (cvd_bhandle *h : handles_) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        unsetenv(kMap6);
        unsetenv(kMap4);
        cvd__term();
        IndexTest::TearDown();
    }
    cvd_bhandle *connect()
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        EXPECT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, 22, kClient, 0, &h, &err))
            << std::hex << err;
        if (h != nullptr) handles_.push_back(h);
        return h;
    }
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
    /* The daemon's output lines that start with prefix. */
    int printed(const std::string &prefix)
    {
        std::string out = index_daemon_.output();
        int n = 0;
        for (size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; ++at)
            if (at == 0 || out[at - 1] == '\n') ++n;
        return n;
    }

    kd_test::HelperProcess index_daemon_, service_daemon_;
    std::vector<cvd_bhandle *> handles_;
    std::string admin_, index_dir_;
    uu_uuid client_;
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
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(qix__index_write(h, data.data(), static_cast<int>(data.size()), &err)) << std::hex << err;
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
    ASSERT_TRUE(qix__index_stamp(h, 12, &err));
    ASSERT_TRUE(qix__index_close(h, &err));
    got = kd_test::read_file(path);
    EXPECT_EQ(got.size(), data.size() + 3);
    EXPECT_EQ(got.substr(got.size() - 3), "xyz");
    EXPECT_EQ(got[1], 'L');
    // Two write requests for the first write: one full, one of one byte.
    std::string out = index_daemon_.output();
    EXPECT_NE(out.find(" " + std::to_string(NS_HEADER_SIZE + QIX_INDEX_WRITE_MAX) + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + std::to_string(NS_HEADER_SIZE + 1) + " "), std::string::npos);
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
