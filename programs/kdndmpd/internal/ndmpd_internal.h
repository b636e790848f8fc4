// What the parts of the NDMP server share: the program's record (options,
// log, flags of the whole process) and the session record.
#ifndef KD_PROGRAMS_KDNDMPD_INTERNAL_NDMPD_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_INTERNAL_NDMPD_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/session/ndmpd_session.h"
#endif

#include <atomic>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <string>
#include <vector>

#include "programs/kdndmpd/services/ndmpd_area.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

// NDMP errors the common header leaves unnamed.
#define NDMPD_UNDEFINED_ERR 20u
#define NDMPD_CLASS_NOT_SUPPORTED_ERR 27u
#define NDMPD_VERSION_NOT_SUPPORTED_ERR 28u
#define NDMPD_EXT_DUPL_CLASSES_ERR 29u
#define NDMPD_EXT_DANDN_ILLEGAL_ERR 30u

// The descriptor a service finds the session's wake-up event on, and the
// one it finds its own request event on (signalled with each post of the
// session to the service).
#define NDMPD_SESSION_WAKE_FD 3
#define NDMPD_SERVICE_REQUEST_FD 4

// Authentication types.
#define NDMPD_AUTH_NONE 0u
#define NDMPD_AUTH_TEXT 1u
#define NDMPD_AUTH_MD5 2u
#define NDMPD_AUTH_TOKEN 0x7FFFFFFFu

// The three extension classes the server offers.
#define NDMPD_CLASS_NETAPP 0x2050u
#define NDMPD_CLASS_PRODUCT 0x20C0u
#define NDMPD_CLASS_TEST 0x7FF0u

namespace kd::ndmpd
{

// The command line.
struct Options {
    int debug = 0; // -d count
    int mode = NDMPD_MODE_SESSION;
    int port = 0; // > 0 -p, < 0 the negated -s socket, 0 neither
    unsigned tcp_buffer = 65537;
    int mover_trace = 0;   // -t count
    int mover_discard = 0; // -T count
    bool memory_tracking = false;
    bool print_timers = false;
    unsigned driver_debug = 0;
    std::string area_name; // -i
    int login_notice = -1; // -L: written once at the first login, then closed
};

// The process: one per program.
struct Program {
    Options options;
    int log_level = 3;
    int log_handle = -1;
    std::string pending; // terminal output up to its newline
    bool host_id_read = false;
    bool host_id_registered = false;
    int highest_fd = 2047;
    int progress_interval = 0;
    bool earlier_auth_failure = false;
    std::vector<int> inherited_fds;
    // A service: the session's wake-up event it was handed, and its own
    // request event (-1: none).
    int session_wake = -1;
    int request_event = -1;
};

Program &program();

// Tells whoever handed this process a login notice (-L) that the session
// has logged in: one byte, then the descriptor is closed. Later calls do
// nothing.
void tell_login();

// The service roles (-c 1, -c 2): the context around the area, the loop
// until the terminate byte, the end. Returns the exit status.
int run_service();

// Parses argv into the program's options (the level follows -d). Returns
// -1 to go on, else the exit status.
int parse_options(int argc, char **argv);
// The level of the testing policy and the progress interval of the
// operations policy, as far as they can be read.
void read_policies();
// The testing policy's "disable async IO" (1 when the class can't be read).
int disable_async_io();

} // namespace kd::ndmpd

// One NDMP connection.
struct ndmpd_session {
    ndmp_connection *connection = nullptr;
    int32_t done = 0;
    int32_t objects_ready = 0;
    ndmpd_tape_record tape{-1, 0, 0, 0, 0, {0, 0}, 0, 0, 0, 0, 0, 0, 0, 0}; // never opened here
    unsigned driver_debug = 0;
    ndmpd_scsi_record scsi{-1, 0, 0, 0, 0};
    // extensions
    int class_count = 0;
    uint8_t negotiable = 0;
    int32_t *selected_version = nullptr; // per class, -1 none chosen
    uint16_t *class_entry_length = nullptr;
    ndmpd_file_handler *handlers = nullptr;
    ndmpd_pw_context mover_pw{};         // signals the mover area
    ndmpd_pw_context *data_pw = nullptr; // signals the data area
    ndmpd_area *data_area = nullptr;     // the same as mover_area when one
    ndmpd_area *mover_area = nullptr;    // service process plays both
    std::time_t started = 0;
    // A dead service is told to the DMA once.
    bool mover_gone_told = false;
    bool data_gone_told = false;
    std::atomic<bool> logged_in{false}; // once; read by the login deadline's watch
    // The DMA spoke this system's class (sent one of its requests, or chose
    // it with CONFIG_SET_EXT_LIST): only such a DMA gets the class's posts.
    bool product_class_spoken = false;
    // What ends the loop's wait besides its sockets: the event the services
    // signal when they queue a post or a history block (handed to them as
    // NDMPD_SESSION_WAKE_FD), and the process descriptor of each service,
    // readable once it has ended. -1: none.
    int wake_event = -1;
    int mover_end = -1;
    int data_end = -1;
    // The data service started when the mover's records were sized, until
    // a DATA_CONNECT takes it over (ndmpd_data_start.cpp).
    ndmpd_area *spare_area = nullptr;
    ndmpd_pw_context *spare_pw = nullptr;
    int spare_end = -1;
};

namespace kd::ndmpd
{

// The extension classes: class, its versions.
struct ExtensionClass {
    uint16_t cls;
    std::vector<uint16_t> versions;
};
const std::vector<ExtensionClass> &extension_classes();

// Sends a reply (its error in the body); on failure logs text at level 7.
// Returns false then.
bool reply(ndmp_connection *conn, void *body, const char *failure_text);

// The session record of a connection (null when it has none).
ndmpd_session *session_of(ndmp_connection *conn);

// Whether list holds an IPv6 address other than ::1.
bool has_ipv6_besides_loopback(const struct nd_iface_list *list);

// Forwards what the session's services queued for the DMA. False when a
// message to the DMA could not be sent (the session ends).
bool forward_posts(ndmpd_session *session);

// Sets the terminate byte of both service areas that exist.
void terminate_services(ndmpd_session *session);

// Once the mover that carried the session's data requests for a QMT piece
// has ended that session (its QMT byte cleared at the last of MOVER_STOP
// and DATA_STOP), the data requests have no service until the next
// DATA_CONNECT starts one. Nothing otherwise.
void release_qmt_mover(ndmpd_session *session);

// The request/reply exchange with a service through its area. send_request
// starts a request of code with its first message (the ring reset); more
// sends a further message after waiting for room. take reads the next
// answer message (the first, then each after waiting for it). Each returns
// true, or false when a wait failed (*err).
bool send_request(ndmpd_pw_context *pw, ndmpd_area *area, uint32_t code, const void *body,
                  size_t size);
bool send_more(ndmpd_pw_context *pw, ndmpd_area *area, const void *body, size_t size, int *err);
bool take_answer(ndmpd_pw_context *pw, ndmpd_area *area, bool first,
                 std::vector<unsigned char> *out, int *err);
uint32_t message_slot_size(const ndmpd_area *area);

// Initialises the session's configuration objects once (SCSI_OPEN, the
// text login). False after its log line.
bool session_objects(ndmpd_session *session, const char *who);

// Starts the session's mover service unless it runs: the first TAPE_OPEN,
// or a MOVER request that sets the mover up before the tape is opened.
// False after the reply (NDMP_UNDEFINED_ERR) and a LOG to the DMA.
bool start_mover_service(ndmp_connection *conn, ndmpd_session *s);

// Ends the configuration-object services a text login started.
void release_objects(ndmpd_session *session);

// The data service (ndmpd_data_start.cpp). make_data_service makes its
// area and starts it as the session's (false after its log lines, nothing
// left). prestart_data_service starts one ahead of the first DATA_CONNECT
// and sets it aside; adopt_data_service makes the one set aside the session's when it
// suits the version and still runs (false: it stays aside). settle_spare
// waits, at the session's end, until the one set aside is up or gone;
// free_spare frees what is left of it once its area is destroyed.
bool make_data_service(ndmpd_session *session, uint16_t version);
void prestart_data_service(ndmpd_session *session, uint16_t version);
bool adopt_data_service(ndmpd_session *session, uint16_t version);
void settle_spare(ndmpd_session *session);
void free_spare(ndmpd_session *session);

// The loop's wake-ups (ndmpd_wakeups.cpp). wake_event makes the session's
// event once and returns it (-1 when it cannot be made: the loop then
// polls). watch_service keeps the process descriptor of the service just
// started for the area of mode. add_wakeups appends the wake-up entries to
// a poll set; wait_limit is the loop's time-out in milliseconds (-1 none);
// take_wakeups resets the event once it was found signalled.
// close_wakeups closes what the session holds.
int wake_event(ndmpd_session *session);
void watch_service(ndmpd_session *session, int mode, int pid);
void add_wakeups(ndmpd_session *session, std::vector<struct pollfd> *fds);
int wait_limit(const ndmpd_session *session);
void take_wakeups(ndmpd_session *session, const std::vector<struct pollfd> &fds);
void close_wakeups(ndmpd_session *session);
// Whether the service of area has ended: its process descriptor said so,
// or its process is gone.
bool service_ended(const ndmpd_session *session, const ndmpd_area *area);

// A service: signals the session's wake-up event, when it was handed one.
void wake_session_loop();

// The listening server (ndmpd_listener.cpp). serve_listening takes the
// connections of port (0: the "ndmp" service's, else NDMP_DEFAULT_PORT)
// one after another until SIGTERM or SIGINT; it returns 0 then, or
// ndmpRun's listen failures (-1 socket, -2 bind, -3 listen). stop_event is
// an event signalled with the stop (-1 outside that server), which the
// session's loop waits on so that it ends its services and returns;
// stop_requested says whether the stop came.
int serve_listening(int port, const ndmp_msg_row *table, size_t table_size);
int stop_event();
bool stop_requested();

} // namespace kd::ndmpd

#endif
