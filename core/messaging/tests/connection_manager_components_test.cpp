// Component connections against the test service daemon: port 400 through
// the test address mapping, the port flow through INQ_PORT, descriptor
// lists, the CVD requests, and the descriptors themselves.
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "core/messaging/tests/support/trace_lines.h"
#include "core/testsupport/service_daemon.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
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

    // Starts the test service daemon and returns its port.
    static int start_service(kd_test::HelperProcess &p,
                             const std::vector<std::string> &registrations = {})
    {
        std::vector<std::string> args{"ports", "credentials"};
        args.insert(args.end(), registrations.begin(), registrations.end());
        EXPECT_TRUE(p.start(kd_test::kServiceDaemon, args));
        EXPECT_TRUE(p.wait_ready());
        return kd_test::service_daemon_port(p);
    }

    kd_test::HelperProcess service;
    cvd_bhandle *handle = nullptr;
};

TEST_F(ComponentConnections, LocalServiceDaemonIsReachedOnPort400AndRecorded)
{
    EXPECT_EQ(dump(), std::vector<std::string>{"No port records.\n"});
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service(service));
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

TEST_F(ComponentConnections, PortFlowThroughTheServiceDaemon)
{
    kd_test::HelperProcess component;
    int component_port = start_service(component);
    map_400(kMap6, "0_0_0_0_0_0_0_1",
            start_service(service, {"20=" + std::to_string(component_port)}));
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, 20, nullptr, 0, &handle, &err))
        << std::hex << err;
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_port said port unknown (0)\n"));
    EXPECT_TRUE(traced("cvd__conn_comp_qual: inq_remote_port, flags = start\n"));
    // Component 20, start, no verify, then an empty qualifier.
    EXPECT_NE(service.output().find("INQ_PORT 148 14 01 00 00 \n"), std::string::npos)
        << service.output();
    cvd__disconnect_buffered(handle, &err);
    handle = nullptr;
    int port = 0;
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &port, &err));
    EXPECT_EQ(port, component_port);

    // The component dies: its port is stale, start finds the same port,
    // start and verify finds none.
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
    EXPECT_NE(service.output().find("INQ_PORT 148 14 01 01 00 \n"), std::string::npos)
        << service.output();
    EXPECT_TRUE(cvd__inq_port(&cvd__local_cdesc, 20, nullptr, &port, &err));
    EXPECT_EQ(port, 0);

    // The service daemon refuses to start what it does not start.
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

TEST_F(ComponentConnections, ListGoesOnToTheSecondAddressAndPrefersIt)
{
    map_400(kMap4, "127_0_0_1", closed_port());
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service(service));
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

TEST_F(ComponentConnections, RequestsOfTheConnectionManager)
{
    map_400(kMap6, "0_0_0_0_0_0_0_1", start_service(service));
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                      &handle, &err));

    // A list of 9 bytes in pieces of 4, 4 and 1 bytes.
    ns_header load{200, 11, 0, NS_HEADER_SIZE, 0, {}};
    ASSERT_TRUE(cvd__sar(handle->conn, &load, nullptr, &err));
    int length = 0;
    ASSERT_TRUE(cvd__get_tlist_len(handle->conn, handle->reply_header, handle->reply_body,
                                   &handle->request_header, handle->request_body, &length, &err));
    EXPECT_EQ(length, 9);
    tx_text_list *list = nullptr;
    ASSERT_TRUE(cvd__read_tlist(handle->conn, 1, 2, length, handle->reply_header,
                                handle->reply_body, 8, &handle->request_header,
                                handle->request_body, &list, &err))
        << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->entries[0], "a");
    EXPECT_STREQ(list->entries[1], "bb");
    EXPECT_STREQ(list->entries[2], "ccc");
    tx__free_text_list(&list);
    // Nothing to read sends nothing: the next exchange gets its own reply.
    EXPECT_TRUE(cvd__read_tlist(handle->conn, 1, 2, 0, handle->reply_header, handle->reply_body, 8,
                                &handle->request_header, handle->request_body, &list, &err));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(cvd__get_tlist_len(handle->conn, handle->reply_header, handle->reply_body,
                                   &handle->request_header, handle->request_body, &length, &err));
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

    int alive = service.pid(), gone = closed_port() + 4000000;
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
