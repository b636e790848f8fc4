// Set-up steps the media tests share when they run the test robot daemon
// against the virtual library: the robot table, this host's "self" object,
// the shared service-daemon connection and the robot daemon's own port.
// Each step asserts; check HasFatalFailure after calling one.
#ifndef KD_CORE_MEDIA_TESTS_SUPPORT_ROBOT_SETUP_H
#define KD_CORE_MEDIA_TESTS_SUPPORT_ROBOT_SETUP_H

#include "core/testsupport/shared_service_conn.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kd_test
{

// The robot table naming the virtual library as the robot it answers its
// inquiry with.
inline void write_test_robot_table(const std::string &root)
{
    std::string fields = " 7";
    for (int i = 1; i < 28; ++i)
        fields += i == 9 || i == 19 ? " 1" : " 0";
    write_file(root + "/device/kd_robots",
               "version 10\n\"vl\" \"Tervane\" \"VL-1\"" + fields + "\n");
}

// This host's object, through whose attachments the devices are reached;
// kd_access marks it as reached with the system's own access mode.
inline void create_self_host(const uu_uuid &host, bool kd_access = true)
{
    Objects::create_object<qho_host>(
        QOB_TYPE_HOST, "self",
        [&](qho_host *h) {
            h->header.uuid = host;
            h->in_service = 1;
            h->preferred_index = QHO_PNI_NONE;
            if (kd_access) h->access_mode = QHO_ACCESS_KD;
        },
        nullptr);
}

// Connects to the service daemon on the loopback port and registers the
// connection as the process's shared one.
inline void connect_shared_service_conn(int port)
{
    int err = 0;
    ASSERT_TRUE(open_shared_service_conn(port, &err)) << std::hex << err;
}

// The text forms of the library's id and of this host's and its
// administrative server's ids, as the robot daemon takes them.
struct RobotIds {
    char library[40];
    char self[40];
    char admin[40];
};

inline void robot_ids(const uu_uuid &library, RobotIds *ids)
{
    int err = 0;
    const cvu_host_id *id = nullptr;
    ASSERT_TRUE(cvu__get_host_id(&id, &err));
    uu__to_string(&library, ids->library);
    uu__to_string(&id->host, ids->self);
    uu__to_string(&id->admin, ids->admin);
}

// Starts the test robot daemon with args and reads the port it listens on.
inline void start_test_robot(HelperProcess &robot, const std::vector<std::string> &args, int *port)
{
    ASSERT_TRUE(robot.start("test_robot_daemon", args));
    ASSERT_TRUE(robot.wait_ready()) << robot.output();
    std::string out = robot.output();
    size_t at = out.find("port ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "port %d", port), 1) << out;
}

// Makes port the local robot daemon's, as the library manager looks it up.
inline void register_robot_port(int port)
{
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, 20, "vlib", port, CVD_PORT_KEEP, &err));
}

} // namespace kd_test

#endif
