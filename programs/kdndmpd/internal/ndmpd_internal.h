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
};

Program &program();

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
// Replies NDMP_NOT_SUPPORTED_ERR for a request whose handler this server
// does not have yet, and says so in the log and to the DMA.
void not_built(ndmp_connection *conn, const char *handler);

// The session record of a connection (null when it has none).
ndmpd_session *session_of(ndmp_connection *conn);

// Whether list holds an IPv6 address other than ::1.
bool has_ipv6_besides_loopback(const struct nd_iface_list *list);

// Forwards what the session's services queued for the DMA. False when a
// message to the DMA could not be sent (the session ends).
bool forward_posts(ndmpd_session *session);

// Sets the terminate byte of both service areas that exist.
void terminate_services(ndmpd_session *session);

// The request/reply exchange with a service through its area. send_request
// starts a request of code with its first message (the ring reset); more
// sends a further message after waiting for room. take reads the next
// answer message (the first, then each after waiting for it). Each returns
// true, or false when a wait failed (*err).
bool send_request(ndmpd_pw_context *pw, ndmpd_area *area, uint32_t code, const void *body,
                  size_t size);
bool send_more(ndmpd_pw_context *pw, ndmpd_area *area, const void *body, size_t size, int *err);
bool take_answer(ndmpd_pw_context *pw, ndmpd_area *area, bool first, std::vector<unsigned char> *out,
                 int *err);
uint32_t message_slot_size(const ndmpd_area *area);

// Initialises the session's configuration objects once (SCSI_OPEN, the
// text login). False after its log line.
bool session_objects(ndmpd_session *session, const char *who);

// Ends the configuration-object services a text login started.
void release_objects(ndmpd_session *session);

} // namespace kd::ndmpd

#endif
