// A backup's index stream into the real kdixd: this process is a program
// of the client host itself, proven by the host's certificate over SSL, in
// a domain whose administrative server's kdserviced runs; the data arrives
// whole in the client's index file, stamped, and can be continued.
#include "core/catalog/index/index_database.h"
#include "core/util/utilities.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/proven_serviced.h"

#include <fstream>
#include <sstream>

#include "platform/memory/memory.h"

namespace
{

class KdixdStream : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        start_daemon();
        if (HasFatalFailure()) return;
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        host = id.host;
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, text);
        client = text;
        cvu__free_host_id_contents(&id);
        client_dir = inst.admin + "/history/host/" + client;
        ASSERT_EQ(system(("mkdir -p '" + client_dir + "'").c_str()), 0);
        qix__init();
        ASSERT_TRUE(kdixd.start(inst, kd_test::FrameDaemon::kPipe, {"-r", client, "0"}));
        ASSERT_TRUE(kdixd.read_interfaces()) << kdixd.seen();
        ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, client.c_str(),
                                       kdixd.port(), CVD_PORT_KEEP, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        if (h != nullptr) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        qix__term();
        ProvenServiced::TearDown();
    }
    std::string log() const
    {
        std::ifstream in(inst.temp + "/kdixd.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    uu_uuid host{};
    std::string client, client_dir;
    kd_test::FrameDaemon kdixd;
    cvd_bhandle *h = nullptr;
};

TEST_F(KdixdStream, DataArrivesWholeInTheClientsIndexFileAndIsStampedAndContinued)
{
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, QIX_COMPONENT, client.c_str(),
                                      CVD_CONNECT_SSL, &h, &err))
        << std::hex << err << log();
    char *path = nullptr;
    ASSERT_TRUE(qix__index_create(h, 1781222400u, &host, 0, &path, &err))
        << std::hex << err << log();
    ASSERT_NE(path, nullptr);
    std::string made = path;
    mm__free("CVqix/remote index file name", path);
    EXPECT_EQ(made.rfind(client_dir + "/", 0), 0u) << made;

    std::string data(QIX_INDEX_WRITE_MAX + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(qix__index_write(h, data.data(), static_cast<int>(data.size()), &err))
        << std::hex << err << log();
    ASSERT_TRUE(qix__index_stamp(h, 2, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_close(h, &err));
    // Two write requests for the first write: one full, one of one byte.
    EXPECT_NE(log().find("QIX__INDEX_WRITE_REQ (len=" + std::to_string(QIX_INDEX_WRITE_MAX) + ")"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("QIX__INDEX_WRITE_REQ (len=1)"), std::string::npos) << log();
    std::string got = kd_test::read_file(made);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(got[1], '2');
    got[1] = data[1];
    EXPECT_TRUE(got == data);

    ASSERT_TRUE(qix__index_reopen(h, made.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_write(h, "xyz", 3, &err));
    ASSERT_TRUE(qix__index_stamp(h, 1, &err));
    ASSERT_TRUE(qix__index_close(h, &err));
    got = kd_test::read_file(made);
    EXPECT_EQ(got.size(), data.size() + 3);
    EXPECT_EQ(got.substr(got.size() - 3), "xyz");
    // Out of turn: nothing open any more.
    EXPECT_FALSE(qix__index_close(h, &err));
    EXPECT_EQ(err, QIX_ERR_DB_NOT_OPEN);
}

} // namespace
