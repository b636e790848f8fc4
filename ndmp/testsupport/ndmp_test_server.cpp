// The NDMP tests' server (see ndmp_test_server.h).
#include "ndmp/testsupport/ndmp_test_server.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_devices.h"
#include "ndmp/testsupport/ndmp_test_server_filer.h"
#include "ndmp/testsupport/ndmp_test_server_data.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/testsupport/ndmp_test_server_restore.h"
#include "ndmp/testsupport/ndmp_test_tables.h"
#include "testsupport/loopback_listener.h"

namespace kd_test
{

namespace
{

// Runs a scripted NDMP server for tests, its behaviour bent by the option words held in g_options.
// ndmp_test_server_run stores the words, listens, and gives each accepted socket to ndmpRun
// together with on_connection, the session loop, and a table built around on_request. on_request
// tries the fault options first, then the hook, then the device and client handlers, and answers
// what is left in its own switch. The options, the hook, the busy count and the mute flag are
// globals of the process, which serves one connection at a time.
std::set<std::string> g_options;
NdmpRequestHook g_hook = nullptr;
// Counts down over the life of the process, not per connection: with busy=2 two TAPE_OPENs are
// refused in total, even when the client reconnects between them.
int g_busy_left = 0;

// Matches a whole word, so option("port") is false when just "port=5" was given; keyed options go
// through value_of.
bool option(const char *word)
{
    return g_options.count(word) != 0;
}

// The value of an option "key=value", or fallback.
const char *value_of(const char *key, const char *fallback)
{
    // The = belongs to the prefix, so that key "os" does not pick up "osver=2".
    std::string prefix = std::string(key) + "=";
    // The set is sorted, so of two words with the same key the smaller string wins, not the later
    // one given. The result points into the stored string and is good only while g_options keeps
    // that element.
    for (const std::string &o : g_options)
        if (o.compare(0, prefix.size(), prefix) == 0) return o.c_str() + prefix.size();
    return fallback;
}

char *text_of(const char *key, const char *fallback)
{
    return const_cast<char *>(value_of(key, fallback));
}

// Auth types offered, from "offer=text,md5,none,ssl,token" (default text).
std::vector<uint32_t> offered_types()
{
    // Looks for substrings, so the result has the fixed order below whatever the option's order:
    // "offer=md5,text" gives text, then md5. A list naming none of the five gives an empty vector,
    // and a count of 0 in the reply.
    std::string list = value_of("offer", "text");
    std::vector<uint32_t> out;
    if (list.find("none") != std::string::npos) out.push_back(NDMP_AUTH_NONE);
    if (list.find("text") != std::string::npos) out.push_back(NDMP_AUTH_TEXT);
    if (list.find("md5") != std::string::npos) out.push_back(NDMP_AUTH_MD5);
    if (list.find("ssl") != std::string::npos) out.push_back(NDMP_AUTH_VOID);
    if (list.find("token") != std::string::npos) out.push_back(NDMP_AUTH_TOKEN);
    return out;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    // Stdout to a pipe is block buffered: without the flush a test would see a line late, or not
    // at all if the server is killed.
    fflush(stdout);
}

char kHost[] = "kdtest", kOs[] = "Linux", kOne[] = "1", kVendor[] = "Keldrin",
     kProduct[] = "test server", kEmpty[] = "";

// Each early return beats the options below it: error9 wins over silent, and silent over the login
// check.
void host_info(ndmp_connection *c)
{
    if (option("error9")) {
        ndmpSendReply(c, NDMP_ILLEGAL_ARGS_ERR, nullptr);
        return;
    }
    if (option("silent")) return;
    // Refused before the login in a whole reply, the way a dissector reads
    // it: the error in the body.
    if (ndmpGetVersion(c) >= 4 && !ndmpGetAuthorized(c)) {
        ndmp_config_get_host_info_reply r{NDMP_NOT_AUTHORIZED_ERR, kEmpty, kEmpty, kEmpty, kEmpty};
        ndmpSendReply(c, 0, &r);
        return;
    }
    if (option("log")) {
        say("assoc before %u\n", ndmpGetAssocSequence(c));
        char entry[] = "a log line";
        ndmp_log_message_post post{};
        post.entry = entry;
        ndmpSendRequest(c, kLogMessage, 0, &post, nullptr);
        say("assoc after log %u\n", ndmpGetAssocSequence(c));
    }
    char *host = text_of("hostname", kHost), *os = text_of("os", kOs),
         *osver = text_of("osver", kOne);
    if (ndmpGetVersion(c) == 2) {
        std::vector<uint32_t> types = offered_types();
        ndmp_config_get_host_info_reply_v2 r{
            0, host, os, osver, kOne, static_cast<uint32_t>(types.size()), types.data()};
        ndmpSendReply(c, 0, &r);
    } else {
        ndmp_config_get_host_info_reply r{0, host, os, osver, kOne};
        ndmpSendReply(c, 0, &r);
    }
    if (option("log")) say("assoc after reply %u\n", ndmpGetAssocSequence(c));
}

void data_state(ndmp_connection *c)
{
    // The halted post goes out before the reply, so the client meets it while waiting for its
    // answer.
    if (option("halted")) {
        if (ndmpGetVersion(c) >= 4) {
            ndmp_notify_halted_post post{1};
            ndmpSendRequest(c, kNotifyDataHalted, 0, &post, nullptr);
        } else {
            char text[] = "halted";
            ndmp_notify_halted_request_v2_3 post{1, text};
            ndmpSendRequest(c, kNotifyDataHalted, 0, &post, nullptr);
        }
    }
    switch (ndmpGetVersion(c)) {
    case 2: {
        ndmp_data_get_state_reply_v2 r{};
        r.bytes_processed.low = 2;
        ndmpSendReply(c, 0, &r);
        break;
    }
    case 3: {
        ndmp_data_get_state_reply_v3 r{};
        r.invalid = 3;
        ndmpSendReply(c, 0, &r);
        break;
    }
    default: {
        ndmp_data_get_state_reply r{};
        r.unsupported = 4;
        ndmpSendReply(c, 0, &r);
        break;
    }
    }
}

void echo(ndmp_connection *c, void *body)
{
    // Posts named in the text are sent before the reply. The text is read through the version 1
    // type before the version is known, which needs text to lie at the same place in both request
    // types.
    ndmp_test_server_posts(c, static_cast<ndmp_test_echo_request_v1 *>(body)->text);
    uint16_t version = 0;
    ndmpGetClassVersion(c, 0x7FF0, &version);
    if (version == 2) {
        auto *q = static_cast<ndmp_test_echo_request_v2 *>(body);
        ndmp_test_echo_reply_v2 r{0, q->text, q->value};
        ndmpSendReply(c, 0, &r);
    } else {
        auto *q = static_cast<ndmp_test_echo_request_v1 *>(body);
        ndmp_test_echo_reply_v1 r{0, q->text};
        ndmpSendReply(c, 0, &r);
    }
}

// The request code an option "key=0xCODE" names, else 0.
uint32_t code_of(const char *key)
{
    // Base 0 accepts 0x901 as well as 2305. An absent option yields 0, so the comparisons in
    // on_request then match no message but 0.
    return static_cast<uint32_t>(std::strtoul(value_of(key, "0"), nullptr, 0));
}

bool g_muted = false;

// The close, hold and mute checks come before everything that could reply, so they also work for
// requests the hook or the other handlers would serve. A handler that returns true has finished
// with the request, and nothing after it may reply again.
void on_request(ndmp_connection *c, void *body)
{
    const ndmp_header *h = ndmpGetCurrentHeader(c);
    say("request 0x%X seq %u\n", h->message, h->sequence);
    if (h->message == code_of("close-at")) {
        say("closing at 0x%X\n", h->message);
        ndmpClose(c);
        return;
    }
    if (h->message == code_of("hold-at")) {
        // Held inside the request until the test ends the server, which
        // the client then loses in the middle of its wait for the reply.
        say("holding at 0x%X\n", h->message);
        for (;;)
            pause();
    }
    if (g_muted || h->message == code_of("mute-at")) {
        if (!g_muted) say("muted at 0x%X\n", h->message);
        g_muted = true;
        return;
    }
    if (h->message == kTapeOpen && g_busy_left > 0) {
        --g_busy_left;
        ndmp_error_reply r{NDMP_DEVICE_BUSY_ERR};
        ndmpSendReply(c, 0, &r);
        return;
    }
    if (h->message == kTapeWrite && option("stall")) {
        // Stops reading: the client's write or its wait for the reply hangs.
        say("stalled\n");
        for (;;)
            pause();
    }
    if (g_hook != nullptr && g_hook(c, h->message, body)) return;
    if (ndmp_test_server_devices_request(c, h->message, body)) return;
    if (ndmp_test_server_client_request(c, h->message, body)) return;
    switch (h->message) {
    case kConnectOpen: {
        uint16_t v = static_cast<ndmp_connect_open_request *>(body)->protocol_version;
        // The upper limit comes from max-version: with 3, a client asking for 4 is refused before
        // ndmpSetVersion, so the connection's version stays as it was.
        if (v < 2 || v > std::atoi(value_of("max-version", "4"))) {
            ndmpSendReply(c, NDMP_ILLEGAL_ARGS_ERR, nullptr);
            return;
        }
        ndmpSetVersion(c, v);
        ndmp_error_reply r{0};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case kConnectClientAuth: {
        const ndmp_auth_data &a = static_cast<ndmp_connect_client_auth_request *>(body)->auth_data;
        // MD5 logins are answered earlier, by client_auth among the client handlers. Type none
        // passes if the offer option lists it, and a type that is neither text nor none leaves ok
        // false.
        bool ok = (a.auth_type == NDMP_AUTH_TEXT && std::strcmp(a.u.auth_text.name, "ndmp") == 0 &&
                   std::strcmp(a.u.auth_text.value, value_of("password", "ndmp")) == 0) ||
                  (a.auth_type == NDMP_AUTH_NONE &&
                   std::string(value_of("offer", "text")).find("none") != std::string::npos);
        say("auth type %u\n", a.auth_type);
        ndmpSetAuthorized(c, ok ? 1 : 0);
        ndmp_error_reply r{ok ? NDMP_NO_ERR : NDMP_NOT_AUTHORIZED_ERR};
        ndmpSendReply(c, r.error, &r);
        return;
    }
    case kConnectClose:
        ndmpClose(c);
        return;
    case kConfigGetHostInfo:
        host_info(c);
        return;
    case kConfigGetServerInfo: {
        std::vector<uint32_t> types = offered_types();
        ndmp_config_get_server_info_reply r{
            0,    text_of("vendor", kVendor),          text_of("product", kProduct),
            kOne, static_cast<uint32_t>(types.size()), types.data()};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case kConfigGetConnectionType: {
        uint32_t types[] = {NDMP_ADDR_LOCAL, NDMP_ADDR_TCP};
        ndmp_config_get_connection_type_reply r{0, 2, types};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case kDataGetState:
        data_state(c);
        return;
    case kTestEcho:
        echo(c, body);
        return;
    default:
        ndmpSendReply(c, NDMP_NOT_SUPPORTED_ERR, nullptr);
        return;
    }
}

void on_connection(ndmp_connection *c)
{
    // Set before the first post goes out, as nothing has been negotiated yet; CONNECT_OPEN may
    // change it later.
    ndmpSetVersion(c, 4);
    std::string status = value_of("status", "connected");
    uint32_t reason = status == "shutdown"    ? 1
                      : status == "refused"   ? 2
                      : status == "connected" ? 0
                                              : 7;
    ndmp_notify_connection_status_post hello{reason, 4, kEmpty};
    ndmpSendRequest(c, kNotifyConnectionStatus, 0, &hello, nullptr);
    while (!ndmpIsClosed(c)) {
        // A mover in TAPE mode also waits on its own socket, a data
        // service on its helper's report; a restore's tar is watched for
        // its end.
        const int mover = ndmp_test_server_mover_fd(), data = ndmp_test_server_data_fd();
        ndmp_test_server_mover_tell(c);
        if (mover < 0 && data < 0 && !ndmp_test_server_restore_running()) {
            // A snapshot's end post or a pause's notification that is due
            // later bounds the wait.
            int snap = ndmp_test_server_snap_wait_ms();
            const int untold = ndmp_test_server_mover_untold_ms();
            // Takes the nearer of the two waits, where a negative one means nothing is due: snap
            // -1 and untold 40 give 40, snap 30 and untold 40 stay at 30.
            if (untold >= 0 && (snap < 0 || untold < snap)) snap = untold;
            if (snap >= 0) {
                pollfd in{ndmpGetFd(c), POLLIN, 0};
                if (poll(&in, 1, snap) < 0 && errno != EINTR) break;
                if (ndmpPoll(c, 0) < 0) break;
                ndmp_test_server_snap_pump(c);
                continue;
            }
            if (ndmpPoll(c, 1) < 0) break;
            continue;
        }
        // The end of the restore's tar wakes the loop: polled for only,
        // it would add up to a round to every restore.
        pollfd fds[4] = {{ndmpGetFd(c), POLLIN, 0},
                         {mover, ndmp_test_server_mover_events(), 0},
                         {data, POLLIN, 0},
                         {ndmp_test_server_restore_fd(), POLLIN, 0}};
        // poll skips entries whose descriptor is negative and leaves their revents 0, so idle
        // services need no special case. The 100 ms limit lets the restore check and mover_tell
        // run even when no descriptor stirs.
        if (poll(fds, 4, 100) < 0 && errno != EINTR) break;
        if (ndmpPoll(c, 0) < 0) break;
        if ((fds[1].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0)
            ndmp_test_server_mover_pump(c);
        // ndmpPoll or the mover's pump may have ended or replaced the data service since poll
        // returned, so the old revents count only if the descriptor is still the same.
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            ndmp_test_server_data_fd() == data)
            ndmp_test_server_data_pump(c);
        ndmp_test_server_restore_check(c);
    }
    // Whatever the session's mover and data service were doing ends with
    // it: a client killed mid-backup leaves the next session an idle server.
    ndmp_test_server_mover_reset();
    ndmp_test_server_data_reset();
    g_muted = false;
}

int no_service(const char *, int *)
{
    return 0;
}

} // namespace

bool ndmp_test_server_option(const char *word)
{
    return option(word);
}

const char *ndmp_test_server_value(const char *key, const char *fallback)
{
    return value_of(key, fallback);
}

int ndmp_test_server_port(const HelperProcess &server)
{
    // Takes the number after the first "port " in the output: "port 40123" gives 40123. Call it
    // once the server is ready, since before that line is printed the answer is 0.
    std::string out = server.output();
    size_t at = out.find("port ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 5);
}

KD_TEST_HELPER(ndmp_test_server)
{
    return ndmp_test_server_run(argc, argv, nullptr);
}

int ndmp_test_server_run(int argc, char **argv, NdmpRequestHook hook)
{
    g_hook = hook;
    // Starts at 0 because argv holds option words alone, without a program name. busy is read
    // after the loop, as it needs the set filled.
    for (int i = 0; i < argc; ++i)
        g_options.insert(argv[i]);
    g_busy_left = std::atoi(value_of("busy", "0"));
    ndmp__init();
    std::vector<ndmp_msg_row> table = ndmp_server_table(on_request);
    if (option("default-port")) {
        kd::ndmp::set_service_lookup(no_service);
        helper_ready();
        int rc = ndmpRun(0, 0, table.data(), ndmp_table_size(table), on_connection);
        say("listen %d\n", rc);
        ndmp__term();
        return 1;
    }
    // "port=N": the port of a server started again in place of another.
    int port = 0;
    const int s = listen_on_loopback(
        {.backlog = 5, .port = std::atoi(value_of("port", "0")), .reuse_address = true}, &port);
    if (s < 0) return 2;
    // The port goes out before helper_ready, so a test that waited for the ready line finds it in
    // the output.
    say("port %d\n", port);
    helper_ready();
    for (;;) {
        // Close-on-exec keeps the client's socket out of programs the server executes; a copy left
        // open there could hide the end of the connection from the client.
        int peer = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        say("served %d\n", ndmpRun(-peer, 0, table.data(), ndmp_table_size(table), on_connection));
        if (option("once")) break;
    }
    close(s);
    ndmp__term();
    return 0;
}

} // namespace kd_test
