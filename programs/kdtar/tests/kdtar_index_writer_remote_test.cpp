// The index writer sending to the index daemon of the test service daemon:
// name-block batches without a buffer file, record-aligned chunks with one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Feeds records to the index writer and checks two things: the sizes of the write requests that
// reach the daemon, and the index file left at the end. SetUp chains two helper daemons, the index
// daemon first because its port is an argument of the service daemon, whose own port then goes
// into two environment variables. After create() opens the index, records are written and then
// pushed out by a flush or a stamp, and only then do writes() and index_text() look at the result.
constexpr const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
// Each variable name holds a loopback address and port 400. SetUp sets its value to the same
// address with the port the service daemon really listens on.
constexpr const char *kMap6 = "TBR_MAP6_0_0_0_0_0_0_0_1_400";
constexpr const char *kMap4 = "TBR_MAP_127_0_0_1_400";

class RemoteIndex : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        admin = kd_test::make_catalog_installation(dir.path());
        cvd__init();
        int err = 0;
        uu__from_string(&client, kClient, &err);
        ASSERT_TRUE(index_daemon.start(
            kd_test::kServiceDaemon,
            {"admin", "index", std::string("index-client=") + kClient, "trust-all"}));
        ASSERT_TRUE(index_daemon.wait_ready());
        std::string port = std::to_string(kd_test::service_daemon_port(index_daemon));
        ASSERT_TRUE(service_daemon.start(kd_test::kServiceDaemon,
                                         {"admin-server", "22:-a client1=" + port, "22=" + port}));
        ASSERT_TRUE(service_daemon.wait_ready());
        std::string mapped = std::to_string(kd_test::service_daemon_port(service_daemon));
        setenv(kMap6, ("0_0_0_0_0_0_0_1_" + mapped).c_str(), 1);
        setenv(kMap4, ("127_0_0_1_" + mapped).c_str(), 1);
        cvd__force_nonlocal_ref(1);
        kd::qtar::start_modules();
        // Reached only if every assertion above held, so TearDown does not stop modules that were
        // never started.
        modules_up = true;
    }
    void TearDown() override
    {
        if (modules_up) kd::qtar::stop_modules();
        unsetenv(kMap6);
        unsetenv(kMap4);
        cvd__term();
        cvu__term();
    }

    // The tests pass 0 for no buffer file and -1 for one. Starting local at 1 proves that the call
    // itself cleared it, meaning the index is remote.
    void create(int max_buffer_kb)
    {
        qtar_index_setup s{};
        s.client = &client;
        s.client_name = "client1";
        s.backup_time = 1781222400;
        s.max_buffer_kb = max_buffer_kb;
        s.buffer_dir = dir.path().c_str();
        s.admin = &cvd__local_cdesc;
        int local = 1;
        char *path = nullptr;
        ASSERT_TRUE(qtar__index_create(&s, &local, &path));
        EXPECT_EQ(local, 0);
        // The returned path belongs to the caller, so it is copied before being freed.
        if (path) name = path;
        mm__free("test", path);
    }

    // Body lengths of the index write requests the daemon saw.
    std::vector<unsigned> writes() const
    {
        // Picks the lengths out of the daemon's printed lines: after the prefix of "qix", the
        // request type and a space, stoul reads the digits. A last line without its newline is
        // skipped, so a half-printed length is never parsed.
        std::vector<unsigned> out;
        std::string all = index_daemon.output();
        std::string key = "qix " + std::to_string(QIX__INDEX_WRITE_REQ_MT) + " ";
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            if (all.compare(at, key.size(), key) == 0)
                out.push_back(unsigned(std::stoul(all.substr(at + key.size()))));
        return out;
    }

    std::string index_text() const
    {
        std::string path = name;
        // A bare name is looked up in the client's history directory under the admin directory;
        // one with a slash is used as it stands.
        if (path.find('/') == std::string::npos)
            path = admin + "/history/host/" + kClient + "/" + name;
        return kd_test::read_file(path);
    }

    kd_test::ScratchDir dir;
    bool modules_up = false;
    kd_test::HelperProcess index_daemon, service_daemon;
    std::string admin, name;
    uu_uuid client{};
};

TEST_F(RemoteIndex, WithoutABufferFileRecordsGoInNameBlockBatches)
{
    create(0);
    std::string expected = "F0\n";
    qtar__index_write('F', "0");
    for (int i = 0; i < 40; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "file-%023d", i); // 30-byte records
        qtar__index_write(' ', text);
        expected += std::string(" ") + text + "\n";
    }
    // Nothing was flushed before this, so the stamp also has to send the records still waiting in
    // the last batch.
    qtar__index_stamp();
    std::vector<unsigned> sizes = writes();
    ASSERT_GE(sizes.size(), 4u) << index_daemon.output();
    // A request's length includes a fixed overhead. The first batch carries 3 + 9 * 30 = 273 bytes
    // of records, so the rest of its length is that overhead.
    unsigned header = sizes[0] - (3 + 9 * 30); // the first batch: "F0\n" and 9 records
    // The last request is left out because it carries only what remained and may be short.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_GT(sizes[i] - header, unsigned(QTAR_NAME_BLOCK - QTAR_NAME_BLOCK_LOW)) << i;
        EXPECT_LE(sizes[i] - header, unsigned(QTAR_NAME_BLOCK)) << i;
    }
    // The stamp turns the leading "F0" into "F2" and leaves the other bytes alone.
    expected[1] = '2';
    EXPECT_EQ(index_text(), expected);
}

TEST_F(RemoteIndex, ABufferFileSendsChunksThatEndAtARecord)
{
    create(-1);
    std::string expected;
    qtar__index_write('F', "0");
    expected = "F0\n";
    // About 600 KiB of 100-byte records: more than one chunk.
    for (int i = 0; i < 6300; ++i) {
        char text[120];
        std::snprintf(text, sizeof text, "%098d", i);
        qtar__index_write(' ', text);
        expected += std::string(" ") + text + "\n";
    }
    // The requests are counted between flush and stamp, so anything the stamp sends cannot disturb
    // the expected two.
    qtar__index_flush();
    std::vector<unsigned> sizes = writes();
    ASSERT_EQ(sizes.size(), 2u) << index_daemon.output();
    qtar__index_stamp();
    expected[1] = '2';
    std::string text = index_text();
    EXPECT_EQ(text, expected);
    // The first chunk is whole records: 3 + 100 * n bytes.
    unsigned total = 0;
    for (unsigned s : sizes)
        total += s;
    // The records come to 3 + 6300 * 100 = 630003 bytes. What the two requests carry beyond that
    // is two equal headers, hence the halving.
    unsigned header = (total - unsigned(expected.size())) / 2;
    EXPECT_LE(sizes[0] - header, unsigned(QTAR_INDEX_CHUNK));
    // A chunk of 500003 bytes would leave 0 here, while one cut inside a record, say at 500050,
    // would leave 47.
    EXPECT_EQ((sizes[0] - header - 3) % 100, 0u) << sizes[0];
}

} // namespace
