// The test robot daemon: a helper process that serves one library through
// the library protocol's server half, as the robot daemon will. It joins
// reservations at the core tests' service daemon (argument 0: its port),
// serves the library of argument 1 (a uuid) as the host of argument 2 in
// the domain of the administrative server of argument 3 (uuids) and answers every connection from
// one event loop. Prints "port N" and its ready line; "trace" among the later arguments prints
// "<id> <status>" for every request served, "short" answers DB with an empty reply, as a broken
// peer would, "catalog=<port>" names the catalog's service daemon at the administrative server,
// "move-faults=<changer path>:<asc>/<ascq>,..." (hex) has the changer at that path answer its
// next moves, one each, with check conditions of those codes, "quick" shortens the library
// manager's waits to a millisecond a second.
#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/media/internal/library_manager_internal.h"
#include "core/media/library_manager.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/testsupport/local_objects.h"
#include "core/media/library_protocol.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "core/testsupport/scripted_device.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct Connection {
    cvd_connection *c = nullptr;
    lmp_connection *lmp = nullptr;
    bool greeted = false;
    // Holds the text list the connection's client reads after SELECT_VOL.
    cvd_local_daemon tlist{};
};

std::vector<cvd_connection *> accepted;
lmp_daemon robot{};
bool tracing = false;
bool short_db = false;
int numbering = 0;

// The virtual provider, behind the scripted device.
const wst_virtual_ops kVirtualProvider = {rvd__wst_open, rvd__wst_close, rvd__wst_exec_cdb,
                                          rvd__wst_set_mode, rvd__wst_test};
constexpr int kMoveMedium = 0xA5;
constexpr int kHardwareErrorKey = 4;

// Puts the scripted device in front of the changer that faults names
// ("<path>:<asc>/<ascq>,..."), with those check conditions queued for its
// moves.
bool script_move_faults(const char *faults)
{
    const char *colon = std::strrchr(faults, ':');
    if (colon == nullptr || colon == faults) return false;
    kd_test::reset_scripted();
    kd_test::scripted().front.assign(faults, colon);
    std::deque<kd_test::Answer> &answers = kd_test::scripted().next[kMoveMedium];
    for (const char *p = colon + 1; *p != '\0';) {
        unsigned asc = 0, ascq = 0;
        int used = 0;
        if (std::sscanf(p, "%x/%x%n", &asc, &ascq, &used) != 2) return false;
        answers.push_back(kd_test::check_answer(kHardwareErrorKey, int(asc), int(ascq)));
        p += used;
        if (*p == ',') ++p;
    }
    int err = 0;
    return wst__set_virtual_devices(kd_test::scripted_front(&kVirtualProvider), &err) != 0;
}

void on_accept(int, int listener, void *, int *)
{
    cvd_connection *c = nullptr;
    int err = 0;
    if (cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) accepted.push_back(c);
}

void end_connection(Connection &conn)
{
    int err = 0;
    tx__free_text_list(&conn.tlist.tlist);
    lmp__connection_free(conn.lmp);
    conn.lmp = nullptr;
    cvd__disconnect(conn.c, &err);
    conn.c = nullptr;
}

// Any peer that reached the daemon may send; lmp__serve checks the rest.
int serve_request(Connection &conn, int *err)
{
    const ns_header *h = cvd__reply_header(conn.c);
    if (h->module == CVD_MODULE_CVD &&
        (h->message == CVD__TLIST_LEN_REQ_MT || h->message == CVD__READ_TLIST_REQ_MT))
        return cvd__local_dispatch(conn.c, &conn.tlist, err);
    if (h->module != LMP_MODULE)
        return cvd__send_status(conn.c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    static unsigned char reply[LMP_BUFFER_MAX];
    int length = 0, code = 0;
    int body = int(h->length) - NS_HEADER_SIZE;
    int ok = lmp__serve(&robot, conn.lmp, h->message, cvd__reply_body(conn.c), body, LMP_BUFFER_MAX,
                        reply, &length, &code);
    if (tracing) {
        std::printf("%d 0x%x\n", h->message, unsigned(code));
        std::fflush(stdout);
    }
    if (h->message == QLM__SELECT_VOL_REQ_MT) {
        tx__free_text_list(&conn.tlist.tlist);
        conn.tlist.tlist_sent = 0;
        int e = 0;
        for (const char *line; (line = lmp__next_log_line(conn.lmp)) != nullptr;)
            if (!tx__add_to_text_list(&conn.tlist.tlist, line, 0, &e)) break;
    }
    if (!ok) return cvd__send_status(conn.c, code, nullptr, err);
    if (short_db && h->message == QLM__DB_REQ_MT) length = 0;
    ns_header out{};
    out.module = LMP_MODULE;
    out.message = uint8_t(h->message + 1);
    out.length = uint32_t(NS_HEADER_SIZE + length);
    return cvd__write(conn.c, &out, reply, err);
}

void serve_ready(Connection &conn)
{
    cvd_connection *c = conn.c;
    if (!conn.greeted) {
        cvd_server_ident mine{"test robot daemon", CVD_SERVER_MAX_BODY, "", 0};
        int err = 0, done = 0;
        if (!cvd__serve_handshake_step(c, &mine, CVD_HANDSHAKE_DEADLINE_MS, &done, &err)) {
            end_connection(conn);
            return;
        }
        conn.greeted = done != 0;
        if (!conn.greeted) return;
    }
    for (;;) {
        int state = c->rcxt.state;
        if (c->sock >= 0 && (state == NS_STATE_READY || state == NS_STATE_PARTIAL)) return;
        int err = 0;
        if (c->sock < 0 || state != NS_STATE_COMPLETE || c->read_outcome != 0 ||
            !serve_request(conn, &err) || c->sock < 0) {
            end_connection(conn);
            return;
        }
        ns__refresh_rcxt(&c->rcxt);
    }
}

} // namespace

KD_TEST_HELPER(test_robot_daemon)
{
    if (argc < 4) return 2;
    ev__init();
    qtl__init();
    qsd__init();
    lm__init();
    int err = 0;
    cvu_host_id id{};
    uu__from_string(&id.host, argv[2], &err);
    uu__from_string(&id.admin, argv[3], &err);
    int catalog_port = 0;
    for (int i = 4; i < argc; ++i)
        if (std::strncmp(argv[i], "catalog=", 8) == 0) catalog_port = std::atoi(argv[i] + 8);
    // Volume selection reads the catalog at the administrative server.
    if (catalog_port != 0) tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    cvu__register_host_id(&id, &err);
    tx__free_text_list(&id.admin_ips);
    if (catalog_port != 0 && !cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED,
                                                 nullptr, catalog_port, CVD_PORT_KEEP, &err))
        return 7;
    if (!kd_test::load_local_objects(&err)) return 3;
    for (int i = 4; i < argc; ++i)
        if (std::strcmp(argv[i], "trace") == 0)
            tracing = true;
        else if (std::strcmp(argv[i], "short") == 0)
            short_db = true;
        else if (std::strcmp(argv[i], "quick") == 0)
            kd::lm::state()->wait_ms = 1;
        else if (std::strncmp(argv[i], "move-faults=", 12) == 0 &&
                 !script_move_faults(argv[i] + 12))
            return 8;
    pr__register_component(20, &err);
    if (!kd_test::open_shared_service_conn(std::atoi(argv[0]), &err)) return 4;
    if (!uu__from_string(&robot.library, argv[1], &err)) return 5;
    qob_object *o = nullptr;
    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &robot.library, &o, &err) && o->name != nullptr)
        std::snprintf(robot.library_name, sizeof robot.library_name, "%s", o->name);
    else
        std::printf("no library 0x%x\n", unsigned(err));
    qob__free(o);
    qtl_listen_handle *listening = nullptr;
    if (!qtl__listen(QTL_LISTEN_OPEN, &listening, 0, 0, nullptr, -1, &err) ||
        !qtl__add_listen_ev(listening, on_accept, "test robot daemon accept", &err))
        return 6;
    int port = 0;
    nd__get_port_number(&listening->entries[0].address, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;) {
        ev__check(&err);
        while (!accepted.empty()) {
            auto conn = std::make_unique<Connection>();
            conn->c = accepted.front();
            conn->lmp = lmp__connection_new(++numbering);
            accepted.erase(accepted.begin());
            connections.push_back(std::move(conn));
        }
        for (auto &conn : connections)
            serve_ready(*conn);
        std::erase_if(connections, [](const auto &conn) { return conn->c == nullptr; });
    }
}
