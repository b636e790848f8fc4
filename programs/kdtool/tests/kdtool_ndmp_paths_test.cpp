// The server paths of file systems and snapshots, built in this process
// over the session's connection to the NDMP test server (as a NetApp
// filer and as another server).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/host_objects.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal_keep.h"

namespace
{

// Calls the two path builders directly and checks the result, the path and the captured terminal
// text together. SetUp brings up the terminal layer and the object library and clears the
// process-wide session; TearDown closes the connection first and then takes the layers down in
// reverse. The host records live in memory and point at test servers owned by the fixture. Since a
// path depends on the kind of server behind the host, building one opens the session's connection,
// and the test ends by counting those opens.
class NdmpPaths : public kd_test::KdtoolDomain
{
  protected:
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        if (HasFatalFailure()) return;
        tio__init();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        tio__set_callback(&kd_test::kTerminalKeep);
        // The session is shared by the whole process, so what an earlier test left in it must not
        // reach this one.
        kd::cvt::session() = kd::cvt::Session{};
        // Error texts as the program shows them, without module names.
        er__set_suppress_module(1);
    }
    void TearDown() override
    {
        // Must come while the library is still up and the servers are still running, as the
        // members are destroyed after TearDown.
        cvt__ndmp_disconnect();
        tio__set_callback(nullptr);
        // The unique_ptr frees the record itself but not the text list that filer() attached to
        // it.
        for (auto &h : hosts)
            tx__free_text_list(&h->ip_names);
        qnp__term();
        tio__term();
        KdtoolDomain::TearDown();
    }
    // An NDMP host record (not stored) served by a new test server.
    qho_host *filer(const std::vector<std::string> &options, unsigned char id)
    {
        // Held by pointer so that growing the vector moves no server or record; the pointer
        // returned by an earlier call stays good.
        servers.push_back(std::make_unique<kd_test::HelperProcess>());
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(servers.back()->start(kd_test::kNdmpTestServer, options));
        EXPECT_TRUE(servers.back()->wait_ready());
        auto h = std::make_unique<qho_host>();
        h->header.type = QOB_TYPE_HOST;
        // Both records carry the name "filer", so the uuid made from id is what tells the hosts
        // apart, along with the port.
        h->header.uuid.time_low = id;
        h->header.uuid.bytes[7] = 0x42;
        // Points at a string literal, so nothing may write to this name or free it.
        h->header.name = const_cast<char *>("filer");
        h->access_mode = QHO_ACCESS_NDMP;
        h->in_service = 1;
        h->ndmp_port = static_cast<uint32_t>(kd_test::ndmp_test_server_port(*servers.back()));
        h->ndmp_user = user;
        h->ndmp_password = user;
        h->interface_index = QHO_INTERFACE_NONE;
        h->preferred_index = QHO_PNI_NONE;
        int err = 0;
        tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err);
        hosts.push_back(std::move(h));
        return hosts.back().get();
    }

    // Declared before keep, which holds its address: members are destroyed in reverse order, so
    // the string outlives the capture.
    std::string output;
    kd_test::TerminalKeepScope keep{{.output = &output}};
    // Four letters and the closing zero. Both records use this one buffer as user and as password.
    char user[5] = "ndmp";
    std::vector<std::unique_ptr<kd_test::HelperProcess>> servers;
    std::vector<std::unique_ptr<qho_host>> hosts;
};

// The cases for one host stand together on purpose. Going back to the first host after the second
// would open its connection again and break the count of one at the end.
TEST_F(NdmpPaths, FileSystemAndSnapshotPaths)
{
    qho_host *netapp = filer({"os=NetApp"}, 1);
    qho_host *other = filer({}, 2);
    const std::string leaf(1030, 'l');
    struct Case {
        qho_host *host;
        bool snapshot;
        const char *fs, *leaf;
        int result;
        std::string path, output;
    } cases[] = {
        {netapp, false, "vol0", nullptr, 1, "/vol/vol0", ""},
        {netapp, false, "/vol/vol0", nullptr, 1, "/vol/vol0", ""},
        {netapp, false, "/vol/vol0/", "dir/", 1, "/vol/vol0/dir", ""},
        {netapp, false, "", nullptr, 1, "", ""},
        {netapp, true, "vol0", "nightly.0", 1, "/vol/vol0/.snapshot/nightly.0", ""},
        {netapp, true, "", "nightly.0", 0, "", "Error: no file system specified.\n"},
        {netapp, true, "vol0", leaf.c_str(), 0, "",
         "Error: failed to append leafname \"" + leaf +
             "\" to pathname \"/vol/vol0/.snapshot\" - pathname too long\n"},
        {other, false, "vol0", nullptr, 1, "vol0", ""},
        {other, true, "vol0", "nightly.0", 1, "vol0/.snapshot/nightly.0", ""},
        {other, false, "vol0", leaf.c_str(), 0, "",
         "Error: failed to append leafname \"" + leaf +
             "\" to pathname \"vol0\" - pathname too long\n"},
    };
    for (const Case &c : cases) {
        output.clear();
        // The start value exposes a success that wrote nothing: the empty file system name must
        // give an empty path, not "unset". After a failure the path is not looked at.
        char path[CVT_NDMP_PATH_MAX] = "unset";
        const int result = c.snapshot ? cvt__ndmp_snapshot_path(c.host, c.fs, c.leaf, path)
                                      : cvt__ndmp_fs_path(c.host, c.fs, c.leaf, path);
        EXPECT_EQ(result, c.result) << c.fs << ' ' << output;
        if (c.result == 1) {
            EXPECT_EQ(std::string(path), c.path) << c.fs;
        }
        EXPECT_EQ(output, c.output) << c.fs;
    }
    // One connection to each server: the second host's replaced the first's.
    cvt__ndmp_disconnect();
    for (auto &s : servers) {
        size_t opens = 0;
        // Searched in one copy, because the server may still be printing while the positions are
        // followed.
        const std::string out = s->output();
        for (size_t at = out.find("request 0x900 "); at != std::string::npos;
             at = out.find("request 0x900 ", at + 1))
            ++opens;
        EXPECT_EQ(opens, 1u) << out;
        // The server may print this request after the disconnect has returned, so it is waited for
        // and not searched in the copy above.
        EXPECT_TRUE(kd_test::wait_output(*s, "request 0x902 ")) << out;
    }
}

} // namespace
