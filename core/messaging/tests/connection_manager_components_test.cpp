// Component connections against the real service daemon: port 400 through
// the test address mapping, the port flow through INQ_PORT (the daemon
// starting a component's program, a stand-in that serves the handshake),
// descriptor lists, the CVD requests, and the descriptors themselves.
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "core/messaging/tests/support/trace_lines.h"
#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/service_daemon.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> &traces = kd_test::trace_lines();
using kd_test::traced;
constexpr auto collect = kd_test::collect_trace;

void collect_lines(void *arg, const char *text)
{
    static_cast<std::vector<std::string> *>(arg)->emplace_back(text);
}

int count_in(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> dump()
{
    std::vector<std::string> lines;
    cvd__dump_port_recs(collect_lines, &lines);
    return lines;
}

// A loopback port nobody listens on.
int closed_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Where the service daemon's port 400 of the loopback addresses goes.
void map_400(const char *variable, const char *address, int port)
{
    setenv(variable, (std::string(address) + "_" + std::to_string(port)).c_str(), 1);
}

const char kMap6[] = "TBR_MAP6_0_0_0_0_0_0_0_1_400";
const char kMap4[] = "TBR_MAP_127_0_0_1_400";

// A component (the test service daemon started with args) whose port this
// host's service daemon, reached on the loopback's port 400, answers for
// component 20; *port is the component's.
void serve_component_20(kd_test::HelperProcess &component, kd_test::HelperProcess &service,
                        const std::vector<std::string> &args, int *port)
{
    ASSERT_TRUE(component.start(kd_test::kServiceDaemon, args));
    ASSERT_TRUE(component.wait_ready());
    *port = kd_test::service_daemon_port(component);
    ASSERT_TRUE(service.start(kd_test::kServiceDaemon, {"ports", "20=" + std::to_string(*port)}));
    ASSERT_TRUE(service.wait_ready());
    map_400(kMap6, "0_0_0_0_0_0_0_1", kd_test::service_daemon_port(service));
}

class ComponentConnections : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        unsetenv(kMap4);
        unsetenv(kMap6);
        ASSERT_EQ(cvd__init(), CVD_VERSION);
        int err = 0;
        cvd__set_db_flags(CVD_DB_TRACE, collect, &err);
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err));
        traces.clear();
    }
    void TearDown() override
    {
        int err = 0;
        cvd__disconnect_buffered(handle, &err);
        cvd__term();
    }

    cvd_bhandle *handle = nullptr;
};

// The real service daemon over an installation of the test's own: a host
// whose administrative server is another, kdrobotd (component 20) the
// stand-in, and tape devices in its device tree.
class ServiceDaemon : public ComponentConnections
{
  protected:
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", log().c_str());
        ComponentConnections::TearDown();
    }
    // Starts the daemon and returns its port.
    int start_service(int tapes = 3)
    {
        EXPECT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        EXPECT_TRUE(uu__from_string(&id.host, "44444444-4444-4444-4444-444444444444", &err));
        EXPECT_TRUE(uu__from_string(&id.admin, "55555555-5555-5555-5555-555555555555", &err));
        EXPECT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        cvcf__term();
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0700);
        EXPECT_EQ(symlink(KD_SCHEDULER_STANDIN, (bin + "/kdrobotd").c_str()), 0);
        std::string p = dir.path();
        for (const char *part : {"/sys", "/bus", "/scsi", "/devices"})
            EXPECT_EQ(mkdir((p += part).c_str(), 0755), 0);
        for (const char *d : {"/run", "/run/map"})
            EXPECT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
        for (int i = 1; i <= tapes; ++i) {
            const std::string unit = "3:0:" + std::to_string(i) + ":0";
            EXPECT_EQ(mkdir((p + "/" + unit).c_str(), 0755), 0);
            kd_test::write_file(p + "/" + unit + "/type", "1\n");
            kd_test::write_file(dir.path() + "/run/map/" + unit,
                                "DeviceName=kdt" + std::to_string(i) + "\n");
        }
        EXPECT_TRUE(
            daemon.start(KDSERVICED_PROGRAM, inst, {"-M"},
                         {"KDSYSFS=" + dir.path() + "/sys", "KDRUNDIR=" + dir.path() + "/run"}))
            << log();
        return daemon.port();
    }
    std::string log() const { return kd_test::serviced_log(inst); }
    // The daemons the service daemon lists besides itself: "component pid
    // qualifier port".
    std::vector<std::string> daemons()
    {
        cvd_bhandle *h = nullptr;
        tx_text_list *list = nullptr;
        int err = 0;
        std::vector<std::string> lines;
        if (!cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h,
                                   &err))
            return lines;
        if (qsd__inq_daemons(h, &list, &err) && list != nullptr)
            for (int i = 0; i < list->count; ++i)
                if (std::strncmp(list->entries[i], "10 ", 3) != 0)
                    lines.push_back(list->entries[i]);
        tx__free_text_list(&list);
        cvd__disconnect_buffered(h, &err);
        return lines;
    }
    static bool wait_for(const std::function<bool()> &ready)
    {
        for (int i = 0; i < 1500; ++i) {
            if (ready()) return true;
            struct timespec ts {
                0, 20 * 1000 * 1000
            };
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
};

TEST_F(ServiceDaemon, LocalServiceDaemonIsReachedOnPort400AndRecorded)
{
    EXPECT_EQ(dump(), std::vector<std::string>{"No port records.\n"});
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service());
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                      &handle, &err))
        << std::hex << err;
    EXPECT_TRUE(traced("cvd__connect_component_qual for kdserviced, cdesc [local host]\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_port ok, port=400\n"));
    EXPECT_EQ(cvd__server_os(handle->conn), CVD_OS_CODE);

    std::vector<std::string> lines = dump();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Component    Connection Descriptor       Port Qualifier          Expire\n");
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%-12s %-26s %5d %-18s ", "kdserviced", "[local host]",
                  400, "");
    EXPECT_EQ(lines[1].substr(0, std::strlen(prefix)), prefix);
    EXPECT_TRUE(std::regex_match(lines[1].substr(std::strlen(prefix)),
                                 std::regex("\\d\\d:\\d\\d:\\d\\d\n")))
        << lines[1];
    int port = 0;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, &port, &err));
    EXPECT_EQ(port, 400);

    // A record kept until the program ends says so.
    EXPECT_TRUE(cvd__register_port(&cvd__local_cdesc, 20, "lib1", 7000, CVD_PORT_KEEP, &err));
    lines = dump();
    ASSERT_EQ(lines.size(), 3u);
    std::snprintf(prefix, sizeof prefix, "%-12s %-26s %5d %-18s when daemon exits\n", "kdrobotd",
                  "[local host]", 7000, "lib1");
    EXPECT_EQ(lines[1], prefix);
}

// The daemon starts the component's program for the first connect; once
// the program died, the port this process recorded is stale and the next
// connect asks again, and the daemon starts it anew.
TEST_F(ServiceDaemon, PortFlowThroughTheServiceDaemon)
{
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service());
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err))
        << std::hex << err;
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_port said port unknown (0)\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start\n"));
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;
    int first = 0;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &first, &err));
    EXPECT_GT(first, 0);
    std::vector<std::string> listed = daemons();
    ASSERT_EQ(listed.size(), 1u);
    int component = 0, pid = 0, listed_port = 0;
    ASSERT_EQ(std::sscanf(listed[0].c_str(), "%d %d \"\" %d", &component, &pid, &listed_port), 3)
        << listed[0];
    EXPECT_EQ(component, 20);
    EXPECT_EQ(listed_port, first);
    // Asked again, the daemon answers the running program's port.
    int port = 0;
    EXPECT_TRUE(cvd__inq_remote_port(&cvd__local_cdesc, 20, nullptr, CVD_INQ_START, &port, &err));
    EXPECT_EQ(port, first);
    EXPECT_EQ(daemons(), listed);

    // The component dies: the daemon forgets it; the recorded port is
    // stale, so the connect asks for a start, which runs a new program.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return daemons().empty(); }));
    traces.clear();
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err))
        << std::hex << err;
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_port ok, port=" + std::to_string(first) + "\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start\n"));
    EXPECT_FALSE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start, verify\n"));
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &port, &err));
    EXPECT_GT(port, 0);
    EXPECT_NE(port, first);
    EXPECT_EQ(count_in(log(), "CVD__INQ_PORT_REQ_MT"), 3);

    // The service daemon refuses to start what it does not start, and,
    // off the administrative server, the scheduler.
    EXPECT_FALSE(cvd__inq_remote_port(&cvd__local_cdesc, 40, nullptr, CVD_INQ_START, &port, &err));
    EXPECT_EQ(err, CVD_ERR_BAD_COMPONENT);
    EXPECT_FALSE(cvd__inq_remote_port(&cvd__local_cdesc, 15, nullptr, CVD_INQ_START, &port, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);

    // No service daemon at all.
    map_400(kMap6, "0_0_0_0_0_0_0_1", closed_port());
    EXPECT_FALSE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                       &handle, &err));
    EXPECT_EQ(err, CVD_ERR_NO_SERVICE_DAEMON) << std::hex << err;
}

TEST_F(ServiceDaemon, ListGoesOnToTheSecondAddressAndPrefersIt)
{
    map_400(kMap4, "127_0_0_1", closed_port());
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service());
    int err = 0;
    tx_text_list *list = nullptr;
    ASSERT_TRUE(tx__add_to_text_list(&list, "127.0.0.1", 0, &err));
    ASSERT_TRUE(tx__add_to_text_list(&list, "::1", 0, &err));
    int16_t preferred = -1;
    cvd_cdesc d{CVD_CDESC_LIST, list, &preferred};
    ASSERT_TRUE(cvd__connect_buffered(&d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &handle, &err))
        << std::hex << err;
    EXPECT_EQ(preferred, 1);
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;

    // The next connect starts with the entry that worked.
    traces.clear();
    ASSERT_TRUE(cvd__connect_buffered(&d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &handle, &err))
        << std::hex << err;
    std::string first_address;
    for (const std::string &t : traces)
        if (first_address.empty() && t.find(", addr ") != std::string::npos) first_address = t;
    EXPECT_NE(first_address.find("::1"), std::string::npos) << first_address;
    EXPECT_EQ(preferred, 1);
    tx__free_text_list(&list);
}

TEST_F(ServiceDaemon, RequestsOfTheConnectionManager)
{
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service());
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                      &handle, &err));

    // The device list (three names of 9 bytes with their ends) read in
    // pieces of 4 bytes, as a listing request leaves it with the daemon.
    kd::cvd::put32(handle->request_body, CVCF_ENUM_TAPES);
    ns_header list_request{CVD_MODULE_CVCF, CVCF__ENUM_DEV_REQ_MT, 0, CVCF_ENUM_DEV_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(handle->conn, &list_request, handle->request_body, &err));
    ASSERT_TRUE(cvd__right_type(handle->conn, CVD_MODULE_CVCF, CVCF__ENUM_DEV_RES_MT, &err))
        << std::hex << err;
    const unsigned char *r = cvd__reply_body(handle->conn);
    int first = static_cast<int>(kd::cvd::get32(r)),
        second = static_cast<int>(kd::cvd::get32(r + 4));
    int length = static_cast<int>(kd::cvd::get32(r + 8));
    EXPECT_EQ(length, 27);
    tx_text_list *list = nullptr;
    ASSERT_TRUE(cvd__read_tlist(handle->conn, first, second, length, handle->reply_header,
                                handle->reply_body, 8, &handle->request_header,
                                handle->request_body, &list, &err))
        << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->entries[0], "//./kdt1");
    EXPECT_STREQ(list->entries[1], "//./kdt2");
    EXPECT_STREQ(list->entries[2], "//./kdt3");
    tx__free_text_list(&list);
    EXPECT_EQ(count_in(log(), "CVD__READ_TLIST_REQ_MT"), 7);
    // Nothing to read sends nothing: the next exchange gets its own reply
    // (this daemon has no list-length request).
    EXPECT_TRUE(cvd__read_tlist(handle->conn, 1, 2, 0, handle->reply_header, handle->reply_body, 8,
                                &handle->request_header, handle->request_body, &list, &err));
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(cvd__get_tlist_len(handle->conn, handle->reply_header, handle->reply_body,
                                    &handle->request_header, handle->request_body, &length, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE) << std::hex << err;
    EXPECT_EQ(length, 0);
    // The rest on connections of their own.
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;

    int state = -1;
    EXPECT_TRUE(
        cvd__get_daemon_state(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, &state, &err));
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(cvd__ctl_dbmode(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                CVD_DBMODE_DEBUG_ON, 0, 0, &err));
    EXPECT_TRUE(
        cvd__get_daemon_state(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, &state, &err));
    EXPECT_EQ(state, CVD_DSTATE_MOST_DETAILED);
    EXPECT_TRUE(cvd__set_server_flags(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                      CVD_SF_ACCEPT_ANON | CVD_SF_REREAD, &err))
        << std::hex << err;

    // A process the daemon knows (this one, registered) is alive; one it
    // does not know is not.
    qsd_register_info info{};
    EXPECT_TRUE(qsd__register(&info, &err)) << std::hex << err;
    int alive = getpid(), gone = closed_port() + 4000000;
    EXPECT_TRUE(cvd__ping_pid(&cvd__local_cdesc, &alive, &err)) << std::hex << err;
    EXPECT_FALSE(cvd__ping_pid(&cvd__local_cdesc, &gone, &err));
    EXPECT_EQ(err, CVD_ERR_NO_SUCH_PROCESS);

    // Through the daemon when the host is not taken for this one.
    cvd__force_nonlocal_ref(1);
    uint32_t t = 0;
    EXPECT_TRUE(cvd__inq_time(&cvd__local_cdesc, &t, &err)) << std::hex << err;
    EXPECT_LE(std::labs(static_cast<long>(t) - static_cast<long>(std::time(nullptr))), 5);
    cvd__force_nonlocal_ref(0);
}

// A port the host's service daemon answers that turns out stale is asked
// for again with a start, then with a start and a check; when neither
// gives a live port the component is not there. The real daemon answers
// only the port of a daemon it started whose process still lives (one it
// finds ended is reaped before the answer) and registers no port for
// anything else, so it never answers a stale one: this case runs against
// the test service daemon, which answers the port it was given to register
// whether or not anything listens there.
TEST_F(ComponentConnections, AStalePortIsAskedForWithAStartThenAStartAndACheck)
{
    kd_test::HelperProcess component, service;
    int component_port = 0;
    ASSERT_NO_FATAL_FAILURE(serve_component_20(component, service, {"ports"}, &component_port));
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err))
        << std::hex << err;
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;

    component.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(component.wait_exit(&status));
    traces.clear();
    EXPECT_FALSE(cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err));
    EXPECT_EQ(err, CVD_ERR_NO_SUCH_PROCESS) << std::hex << err;
    EXPECT_TRUE(
        traced("cvd__conn_comp_qual: inq_port ok, port=" + std::to_string(component_port) + "\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start, verify\n"));
    // Component 20, start and verify, then an empty qualifier.
    EXPECT_NE(service.output().find("INQ_PORT 148 14 01 01 00 \n"), std::string::npos)
        << service.output();
    int port = -1;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &port, &err));
    EXPECT_EQ(port, 0);
}

// Another program on a port this process saved for a component (the
// component ended and the port passed on): it answers the handshake with
// something that is not a frame and closes, as a service of another kind
// does. The connect takes the saved port for stale, asks the host's
// service daemon, and reaches the component.
TEST_F(ComponentConnections, ASavedPortAnsweredByAnotherProgramIsAskedForAnew)
{
    kd_test::HelperProcess component, service;
    int component_port = 0;
    ASSERT_NO_FATAL_FAILURE(serve_component_20(component, service, {}, &component_port));

    int other_port = 0;
    const int listener =
        kd_test::listen_on_loopback({.backlog = 4, .family = AF_INET6}, &other_port);
    ASSERT_GE(listener, 0);
    std::thread other([listener] {
        for (int c; (c = accept(listener, nullptr, nullptr)) >= 0; close(c)) {
            char buffer[512];
            if (recv(c, buffer, sizeof buffer, 0) <= 0) continue;
            static const char answer[] = "SSH-2.0-other service\r\n";
            if (send(c, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) continue;
            shutdown(c, SHUT_WR);
            while (recv(c, buffer, sizeof buffer, 0) > 0) {
            }
        }
    });
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, 20, nullptr, other_port,
                                   CVD_PORT_TEMPORARY, &err));
    bool connected = cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err);
    shutdown(listener, SHUT_RDWR);
    other.join();
    close(listener);
    ASSERT_TRUE(connected) << std::hex << err;
    EXPECT_TRUE(
        traced("cvd__conn_comp_qual: inq_port ok, port=" + std::to_string(other_port) + "\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start\n"));
    int port = 0;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &port, &err));
    EXPECT_EQ(port, component_port);
}

// However much a reader asks for (5000 bytes here), a piece of a list is
// at most 2124 bytes.
TEST_F(ServiceDaemon, ALongListComesInPiecesOfAtMost2124Bytes)
{
    const int tapes = 250; // names of 9 to 11 bytes with their ends
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service(tapes));
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                      &handle, &err));
    kd::cvd::put32(handle->request_body, CVCF_ENUM_TAPES);
    ns_header list_request{CVD_MODULE_CVCF, CVCF__ENUM_DEV_REQ_MT, 0, CVCF_ENUM_DEV_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(handle->conn, &list_request, handle->request_body, &err));
    ASSERT_TRUE(cvd__right_type(handle->conn, CVD_MODULE_CVCF, CVCF__ENUM_DEV_RES_MT, &err))
        << std::hex << err;
    const unsigned char *r = cvd__reply_body(handle->conn);
    const int length = static_cast<int>(kd::cvd::get32(r + 8));
    tx_text_list *list = nullptr;
    ASSERT_TRUE(cvd__read_tlist(handle->conn, static_cast<int>(kd::cvd::get32(r)),
                                static_cast<int>(kd::cvd::get32(r + 4)), length,
                                handle->reply_header, handle->reply_body, 5004,
                                &handle->request_header, handle->request_body, &list, &err))
        << std::hex << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, tapes);
    int bytes = 0;
    for (int i = 0; i < list->count; ++i)
        bytes += static_cast<int>(std::strlen(list->entries[i])) + 1;
    tx__free_text_list(&list);
    EXPECT_EQ(bytes, length);
    ASSERT_GT(length, CVD_TLIST_PIECE_MAX);
    ASSERT_LT(length, 5000);
    EXPECT_EQ(count_in(log(), "CVD__READ_TLIST_REQ_MT"),
              (length + CVD_TLIST_PIECE_MAX - 1) / CVD_TLIST_PIECE_MAX);
}

TEST_F(ComponentConnections, DescriptorTextsCopiesAndEquivalence)
{
    int err = 0;
    tx_text_list *names = nullptr, *empty = nullptr;
    tx__add_to_text_list(&names, "alpha", 0, &err);
    tx__add_to_text_list(&names, "10.0.0.2", 0, &err);
    empty = static_cast<tx_text_list *>(nullptr);
    ndaddr a{};
    ASSERT_TRUE(nd__parse_inet_address("10.1.2.3", 0, &a, &err));
    cvd_cdesc address{CVD_CDESC_ADDRESS, &a, nullptr}, name{CVD_CDESC_NAME, "alpha", nullptr},
        no_name{CVD_CDESC_NAME, nullptr, nullptr}, list{CVD_CDESC_LIST, names, nullptr},
        null_list{CVD_CDESC_LIST, empty, nullptr}, odd{9, nullptr, nullptr};
    char text[CVD_CDESC_TEXT_MAX], address_text[80];
    nd__addr_text(&a, ND_TEXT_PORT, address_text, sizeof address_text);
    struct Case {
        const cvd_cdesc *d;
        std::string text;
    } cases[] = {
        {&cvd__admin_cdesc, "[admin server]"},
        {&cvd__local_cdesc, "[local host]"},
        {&address, std::string("[ip address=") + address_text + "]"},
        {&name, "[ip name=\"alpha\"]"},
        {&no_name, "[ip name=NULL]"},
        {&list, "[ip text list=\"alpha\", \"10.0.0.2\"]"},
        {&null_list, "[ip text list=NULL]"},
        {&odd, "[UNKNOWN cdesc.sw value 0x9]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cvd__cdesc_to_text(c.d, text, sizeof text), c.text);
        cvd_cdesc *copy = nullptr;
        ASSERT_TRUE(cvd__copy_cdesc(c.d, &copy, &err));
        EXPECT_EQ(cvd__equiv_cdesc(c.d, copy), c.d->kind >= 1 && c.d->kind <= 5 ? 1 : 0) << c.text;
        EXPECT_EQ(copy->preferred, nullptr);
        cvd__free_copied_cdesc(&copy);
        EXPECT_EQ(copy, nullptr);
    }
    cvd_cdesc one_name{CVD_CDESC_NAME, "alpha", nullptr};
    EXPECT_EQ(cvd__equiv_cdesc(&cvd__admin_cdesc, &cvd__admin_cdesc), 1);
    EXPECT_EQ(cvd__equiv_cdesc(&one_name, &list), 0);
    EXPECT_EQ(cvd__equiv_cdesc(nullptr, nullptr), 1);
    EXPECT_EQ(cvd__equiv_cdesc(&one_name, nullptr), 0);

    // Local when a text is this host's registered name.
    unsigned char local = 9;
    cvd_cdesc mine{CVD_CDESC_NAME, "testhost", nullptr};
    EXPECT_TRUE(cvd__is_local_ref(&mine, &local, &err));
    EXPECT_EQ(local, 1);
    EXPECT_TRUE(cvd__is_local_ref(&list, &local, &err));
    EXPECT_EQ(local, 0);
    EXPECT_FALSE(cvd__is_local_ref(&odd, &local, &err));
    EXPECT_EQ(err, CVD_ERR_BAD_SWITCH);
    EXPECT_FALSE(cvd__is_admin_ref(&address, &local, &err));
    EXPECT_EQ(err, CVD_ERR_BAD_SWITCH);
    cvd__force_nonlocal_ref(1);
    EXPECT_TRUE(cvd__is_local_ref(&cvd__local_cdesc, &local, &err));
    EXPECT_EQ(local, 0);
    cvd__force_nonlocal_ref(0);
    tx__free_text_list(&names);
}

TEST_F(ComponentConnections, BadComponentsAndQualifiers)
{
    int err = 0, port = 0;
    for (int component : {0, 90}) {
        EXPECT_FALSE(cvd__inq_port(&cvd__local_cdesc, component, nullptr, &port, &err));
        EXPECT_EQ(err, CVD_ERR_BAD_COMPONENT) << component;
        EXPECT_TRUE(traced("cvd__inq_port failed for " +
                           std::string(cvu__component_name(component)) + "\n"));
    }
    std::string qualifier(CVD_QUALIFIER_MAX, 'q');
    EXPECT_TRUE(cvd__register_port(&cvd__local_cdesc, 20, qualifier.c_str(), 5000,
                                   CVD_PORT_TEMPORARY, &err));
    qualifier += 'q';
    EXPECT_FALSE(cvd__register_port(&cvd__local_cdesc, 20, qualifier.c_str(), 5000,
                                    CVD_PORT_TEMPORARY, &err));
    EXPECT_EQ(err, CVD_ERR_QUALIFIER_TOO_LONG);
    EXPECT_FALSE(cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                       &handle, &err));
    EXPECT_EQ(err, CVU_ERR_NOT_REGISTERED);
    cvd_cdesc nothing{CVD_CDESC_NAME, nullptr, nullptr};
    EXPECT_FALSE(
        cvd__connect_buffered(&nothing, CVU_COMPONENT_KDSERVICED, nullptr, 0, &handle, &err));
    EXPECT_EQ(err, CVD_ERR_NULL_ARGUMENT);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
