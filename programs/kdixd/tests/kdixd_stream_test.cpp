// A backup's index stream into the real kdixd: this process is a program
// of the client host itself, proven by the host's certificate over SSL, in
// a domain whose administrative server's kdserviced runs; the data arrives
// whole in the client's index file, stamped, and can be continued. Then
// the stream as a backup reaches it: kdserviced starts the ascii index
// file processor for the client's name, which names only index files of
// the client's directory, refuses requests out of turn and stamps only the
// format's versions.
#include "core/catalog/index/index_database.h"
#include "core/util/utilities.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/proven_serviced.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/memory/memory.h"

namespace
{

// Runs a kdixd that the fixture starts itself: SetUp brings up kdserviced, starts kdixd on a pipe
// for this host's uuid and registers its port under that same text. A test then connects with the
// same component and client string and drives the stream through h, and TearDown closes whatever
// is still open.
class KdixdStream : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        // An ASSERT that fails in the base SetUp or in start_daemon returns from that function
        // only, so the failure has to be asked for here or the rest would run on a half-made
        // domain.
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
        // Here the directory is named by the uuid text, the same text kdixd gets as its argument
        // below; KdixdStreamLaunched uses the host's name instead.
        client_dir = inst.admin + "/history/host/" + client;
        ASSERT_EQ(system(("mkdir -p '" + client_dir + "'").c_str()), 0);
        qix__init();
        ASSERT_TRUE(kdixd.start(inst, kd_test::FrameDaemon::kPipe, {"-r", client, "0"}));
        ASSERT_TRUE(kdixd.read_interfaces()) << kdixd.seen();
        // Must follow read_interfaces, which takes in what the daemon says about its interfaces,
        // and must use the text the test later connects with, or the lookup finds no such daemon.
        ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, QIX_COMPONENT, client.c_str(),
                                       kdixd.port(), CVD_PORT_KEEP, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        // Also covers a test that an ASSERT ended early. The stream is closed before qix__term and
        // before the base class takes the domain down.
        if (h != nullptr) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        qix__term();
        ProvenServiced::TearDown();
    }
    // Reads the file afresh on each call, so a later call sees newer lines; a log that does not
    // exist yet gives an empty string.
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
    // A null path asks for a name chosen by the daemon. The name comes back allocated, and the
    // caller frees it with the tag used below.
    char *path = nullptr;
    ASSERT_TRUE(qix__index_create(h, 1781222400u, &host, 0, &path, &err))
        << std::hex << err << log();
    ASSERT_NE(path, nullptr);
    std::string made = path;
    mm__free("CVqix/remote index file name", path);
    EXPECT_EQ(made.rfind(client_dir + "/", 0), 0u) << made;

    // One byte more than a single request carries, so the write has to be split. The letters
    // repeat every 23 bytes, so a piece that is lost, doubled or out of place shows up in the
    // comparison.
    std::string data(QIX_INDEX_WRITE_MAX + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(qix__index_write(h, data.data(), static_cast<int>(data.size()), &err))
        << std::hex << err << log();
    EXPECT_TRUE(qix__index_write(h, data.data(), 0, &err)) << "nothing to send";
    ASSERT_TRUE(qix__index_stamp(h, 2, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_close(h, &err));
    // Two write requests for the first write: one full, one of one byte.
    EXPECT_NE(log().find("QIX__INDEX_WRITE_REQ (len=" + std::to_string(QIX_INDEX_WRITE_MAX) + ")"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("QIX__INDEX_WRITE_REQ (len=1)"), std::string::npos) << log();
    std::string got = kd_test::read_file(made);
    ASSERT_EQ(got.size(), data.size());
    // The stamp overwrites the second byte in place, here 'b' with '2', which is why the size is
    // unchanged. The letter is put back before the whole content is compared.
    EXPECT_EQ(got[1], '2');
    got[1] = data[1];
    EXPECT_TRUE(got == data);

    // After a reopen, writes go on at the end of the file: the size grows by exactly the three
    // bytes of "xyz", so the second stamp adds none.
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

constexpr char kOther[] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

// Gives the yy.mm.dd part of an index file's name in local time: tm_year counts from 1900 and
// tm_mon from 0, so 1781222400 is 26.06.12 in UTC but 26.06.11 west of it. The expected names
// match only if the daemon works in the same time zone as the test.
std::string date_of(time_t t)
{
    struct tm tm_local = {};
    localtime_r(&t, &tm_local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%02d", tm_local.tm_year % 100, tm_local.tm_mon + 1,
                  tm_local.tm_mday);
    return b;
}

// Starts no kdixd itself: SetUp links the program into the installation, and connect() makes
// kdserviced launch it. SetUp only names index_dir and does not create it. Tests open streams with
// connect(), create files with create(), and leave disconnecting to TearDown.
class KdixdStreamLaunched : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(mkdir((inst.root + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KDIXD_PROGRAM, (inst.root + "/bin/kdixd").c_str()), 0);
        daemon.map_own_port();
        start_daemon();
        if (HasFatalFailure()) return;
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        host = id.host;
        cvu__free_host_id_contents(&id);
        index_dir = inst.admin + "/history/host/admin";
        qix__init();
    }
    void TearDown() override
    {
        for (cvd_bhandle *h : handles) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        qix__term();
        ProvenServiced::TearDown();
    }
    // A stream as a backup opens it: kdserviced starts the ascii index
    // file processor of the client on the first request.
    cvd_bhandle *connect(int flags = CVD_CONNECT_SSL)
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        // EXPECT, since ASSERT cannot be used in a function that returns a value; callers must
        // check the handle for null before they use it.
        EXPECT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, QIX_COMPONENT, "-a admin", flags, &h,
                                          &err))
            << std::hex << err << kd_test::serviced_log(inst);
        if (h != nullptr) handles.push_back(h);
        return h;
    }
    // Creates an index file; its path, or "" with *code.
    std::string create(cvd_bhandle *h, const char *given, int *code, int raw = 0,
                       const uu_uuid *client = nullptr)
    {
        char *path = given != nullptr ? const_cast<char *>(given) : nullptr;
        *code = 0;
        int ok = qix__index_create(h, static_cast<uint32_t>(when), client ? client : &host, raw,
                                   &path, code);
        std::string out = ok && path != nullptr ? path : "";
        // The path is freed only when the call replaced the pointer. If it still equals given, it
        // is either the caller's own string or null, and neither may be freed.
        if (path != given) mm__free("CVqix/remote index file name", path);
        return out;
    }

    const time_t when = 1781222400;
    uu_uuid host{};
    std::string index_dir;
    std::vector<cvd_bhandle *> handles;
};

// Only the versions of the format a reader takes as complete are stamped:
// every other word, the largest ones included, is refused with nothing
// written, and the daemon goes on serving the stream.
TEST_F(KdixdStreamLaunched, AStampOutsideTheFormatsVersionsWritesNothing)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    std::string path = create(h, nullptr, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_EQ(path, index_dir + "/" + date_of(when) + ".0");
    ASSERT_TRUE(qix__index_write(h, "F0\n", 3, &err));
    // QIX_IXF_FORMAT is 2, as the final "F2" shows, so 3 is the first version too new. Negative
    // numbers get the same code, while 0, the mark of an unfinished file, has its own.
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

TEST_F(KdixdStreamLaunched, RequestsOutOfTurnAndLongPathsAreRefused)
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
    ASSERT_EQ(err, 0) << std::hex << err;
    // The refused create and reopen leave the first file open, which the successful close at the
    // end proves.
    EXPECT_EQ(create(h, nullptr, &err), "");
    EXPECT_EQ(err, QIX_ERR_ALREADY_OPEN);
    EXPECT_FALSE(qix__index_reopen(h, first.c_str(), &err));
    EXPECT_EQ(err, QIX_ERR_ALREADY_OPEN);
    // Over-long paths never leave this process.
    const std::string long_path(1024, 'p');
    // A file is still open here, yet the answer is the path error and not QIX_ERR_ALREADY_OPEN:
    // the length is checked before any request is sent.
    EXPECT_FALSE(qix__index_reopen(h, long_path.c_str(), &err));
    EXPECT_EQ(err, QIX_ERR_PATH_TOO_LONG);
    EXPECT_EQ(create(h, long_path.c_str(), &err), "");
    EXPECT_EQ(err, QIX_ERR_PATH_TOO_LONG);
    ASSERT_TRUE(qix__index_close(h, &err)) << std::hex << err;
}

TEST_F(KdixdStreamLaunched, PeersNameOnlyIndexFilesOfTheClientsDirectory)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    const std::string outside = dir.path() + "/outside";
    struct Case {
        std::string given, made;
    } cases[] = {
        {outside, date_of(when) + ".0"},
        {"../26.01.01.7", date_of(when) + ".1"},
        {"26.01.01.7", "26.01.01.7"},
        {index_dir + "/26.01.01.$raw.3", "26.01.01.$raw.3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(create(h, c.given.c_str(), &err), index_dir + "/" + c.made) << c.given;
        EXPECT_EQ(err, 0) << c.given << std::hex << err;
        ASSERT_TRUE(qix__index_close(h, &err));
    }
    // Has to come before the file is written below, as it shows that the first case created
    // nothing there.
    struct stat st;
    EXPECT_NE(stat(outside.c_str(), &st), 0);

    // Reopening: only an existing index file there, never through a link.
    kd_test::write_file(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), (index_dir + "/26.01.02.0").c_str()), 0);
    // The link has a proper index file name, so it is refused for being a link. "notes" does not
    // exist, yet gives EACCES and not ENOENT: the name is judged before the file is looked for.
    for (const std::string &p : {outside, index_dir + "/26.01.02.0", index_dir + "/notes"}) {
        EXPECT_FALSE(qix__index_reopen(h, p.c_str(), &err)) << p;
        EXPECT_EQ(err, ER_SYSTEM_BASE + EACCES) << p << " " << std::hex << err;
    }
    EXPECT_FALSE(qix__index_reopen(h, (index_dir + "/26.01.03.0").c_str(), &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(kd_test::read_file(outside), "keep");
}

TEST_F(KdixdStreamLaunched, TheCheckpointAndVolumeDataAndSystemErrorsTravel)
{
    cvd_bhandle *h = connect();
    ASSERT_NE(h, nullptr);
    int err = 0;
    std::string path = create(h, nullptr, &err, 1);
    ASSERT_EQ(path, index_dir + "/" + date_of(when) + ".$raw.0") << std::hex << err;
    char self[UU_STRING_SIZE] = "";
    uu__to_string(&host, self);
    const std::string head = std::string("F0\nC") + self + "\n";
    ASSERT_TRUE(qix__index_write(h, head.data(), static_cast<int>(head.size()), &err));
    ASSERT_TRUE(qix__index_vdw_write(h, "vd", 2, &err)) << std::hex << err;
    uu_uuid ck{};
    uu__from_string(&ck, kOther, &err);
    // Replaces the uuid in the C line already written, text of equal length, and the next write
    // still lands at the end of the file. Volume data goes to a $vdw file of its own with the same
    // date and number.
    ASSERT_TRUE(qix__index_set_ckpt_uuid(h, &ck, &err)) << std::hex << err;
    ASSERT_TRUE(qix__index_write(h, "P /\n", 4, &err));
    ASSERT_TRUE(qix__index_close(h, &err));
    EXPECT_EQ(kd_test::read_file(path), std::string("F0\nC") + kOther + "\nP /\n");
    EXPECT_EQ(kd_test::read_file(index_dir + "/" + date_of(when) + ".$vdw.0"), "vd");

    // The processor of one client makes no file for another host, and its
    // own failure reaches the client as the local error.
    const struct {
        const char *name;
        const uu_uuid *client;
        int code;
    } cases[] = {
        {"another host", &ck, QIX_ERR_NO_CLIENT_SPEC},
        {"the client's directory is a file", &host, ER_SYSTEM_BASE + ENOTDIR},
    };
    // With a plain file in the directory's place, both cases meet the same obstacle. The foreign
    // host still gets QIX_ERR_NO_CLIENT_SPEC, so the client is checked before the directory is
    // touched.
    ASSERT_EQ(rename(index_dir.c_str(), (index_dir + ".moved").c_str()), 0);
    kd_test::write_file(index_dir, "not a directory");
    for (const auto &c : cases) {
        char *none = nullptr;
        EXPECT_FALSE(qix__index_create(h, static_cast<uint32_t>(when), c.client, 0, &none, &err))
            << c.name;
        EXPECT_EQ(err, c.code) << c.name << " " << std::hex << err;
        // A failed create leaves the path null, so there is nothing to free.
        EXPECT_EQ(none, nullptr) << c.name;
    }
}

} // namespace
