// What the parts of kdproxyd share: the daemon's state, one client context
// per local connection, and the routines of each part.
#ifndef KD_PROGRAMS_KDPROXYD_INTERNAL_PROXY_INTERNAL_H
#define KD_PROGRAMS_KDPROXYD_INTERNAL_PROXY_INTERNAL_H

#ifndef PXD_BUILDING
#error "private header of kdproxyd"
#endif

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/ipc_listener.h"
#include "core/messaging/qmt_proxy_client.h"
#include "core/objects/object_store.h"
#include "platform/ipc/local_ipc.h"
#include "programs/daemon/frame/daemon_frame.h"

namespace kd::pxd
{

// The daemon's levels; the console level is always written.
constexpr int kDebug2 = 0, kDebug1 = 2, kNote = 4, kInfo = 6, kWarn = 8, kError = 10, kFatal = 12,
              kConsole = 14;

// The endpoint: fixed with -D, else named after the process.
constexpr char kEndpoint[] = "KDN-QMT-PROXY";
// Seconds a daemon without -D waits for its first client.
constexpr int kConnectWaitSeconds = 30;
// A client must identify, finish a message and take a reply within this.
constexpr int kDeadlineSeconds = 30;
// The body buffer of a connection: a longer message ends that connection.
constexpr int kBodySize = IPC_MAX_BODY;
// Room for the user name of IDENT, NUL included.
constexpr int kUserNameSize = 50;

// The catalog's piece record (host order).
constexpr int kPieceOid = 0, kPieceName = 4, kPieceCopy = 517, kPieceDbName = 518,
              kPieceContent = 527, kPieceDbId = 528, kPieceHost = 532, kPieceArchive = 548,
              kPieceFirstOid = 564;

// Generic status sent on the local connection (host order).
constexpr int kStatusBody = 404;

// One client connection.
struct Ctx {
    Ctx *next = nullptr;
    qip_entry *entry = nullptr;
    ipc_connection *conn = nullptr; // null once closed
    ipc_rcxt r{};
    ns_header header{};
    unsigned char body[kBodySize]{};
    // The reply under way, and whether the read waits for it.
    ipc_wcxt w{};
    ns_header reply_header{};
    unsigned char reply[kBodySize]{};
    bool writing = false;
    time_t accepted_at = 0; // IDENT is due within kDeadlineSeconds
    time_t write_since = 0; // the reply waits for the client since
    bool identified = false, validated = false;
    char user[kUserNameSize] = "";
    int max_length = 0, component = 0;
    int messages = 0;
    bool queued = false;
    Ctx *queue_next = nullptr;
    qob_object *user_obj = nullptr; // the pre-authorised user
    uu_uuid class_uuid{};
    uint32_t rights = 0;
    int tervane_level = 0;
    cvd_bhandle *svc = nullptr, *sched = nullptr;
    rj_job *last_job = nullptr;
    // A job the scheduler asked to send again later, and the reply it
    // waits for (1 backup, 3 restore).
    rj_job *pending_job = nullptr;
    int pending_message = 0;
    int pending_delay_ms = 0; // the retry timer's interval
    qdb_piece_section *sections = nullptr;
    bool piece_queried = false, offsite = false;
    char queried_piece[QSP_PIECE_NAME_SIZE] = "";
};

struct Proxy {
    bool fixed = false;  // -D
    bool memory = false; // -m
    bool debug_shared = false;
    bool debug = false; // -d
    int owner = 0;      // -u
    std::string endpoint;
    qip_listen_handle *listener = nullptr;
    Ctx *contexts = nullptr;
    Ctx *queue_head = nullptr, *queue_tail = nullptr;
    bool kill_closed = false;
    bool reread = false;
    bool recheck_trouble = false;
    uint32_t trouble = 0;
    time_t last_resolve = 0;
    time_t started = 0;
    bool ever_connected = false;
    uu_uuid host_uuid{};
    std::string host_name = "localhost";
    std::string own_user;
    int retry_seq = 0;
};

Proxy &proxy();

// Life (proxy_life.cpp).
int option(int letter, const char *value);
int listen(int *err);
int start(int *err);
int quiescent();
void tick(time_t now);
int work();
void stop();
int console_first(const char *word, const char *rest);
void show_state();
void pxd__cache_policies();
void pxd__recheck_trouble();

// Connections (proxy_conns.cpp).
void pxd__accept(int kind, int value, void *handle, int *err);
void pxd__process_requests();
void pxd__kill_closed_contexts();
// Closes the connections past a deadline; the time the next one is due
// (0: none is pending).
time_t check_deadlines(time_t now);
void kill_all_contexts();
int context_count();
void show_connections();
void send_reply(Ctx *c, int module, int message, const void *body, int body_length);
void pxd__send_status(Ctx *c, int code, const char *sender);
void read_again(Ctx *c);
int pxd__validate_user(Ctx *c, int *err);
const char *preauth_name(const Ctx *c);
bool text_ok(const unsigned char *at, int size);

// Requests (proxy_jobs.cpp, proxy_backup.cpp, proxy_pieces.cpp).
void handle_qsp_msg(Ctx *c);
int backup_preproc(Ctx *c, rj_job *job, const unsigned char *body, int *err);
void insert_piece(Ctx *c);
void remove_piece(Ctx *c);
void query_catalog(Ctx *c);
void piece_section(Ctx *c);
int pxd__find_piece(const char *name, void *record, qdb_piece_section **sections, bool explode,
                    bool access_check, Ctx *c, int *err);
void free_sections(Ctx *c);

// Host-order words of the local messages.
// Copies at most limit bytes of text into the field of size bytes and
// zeroes the rest (limit < size keeps its end).
inline void copy_text(void *field, size_t size, const char *text, size_t limit)
{
    const size_t n = strnlen(text, limit < size ? limit : size);
    std::memcpy(field, text, n);
    std::memset(static_cast<char *>(field) + n, 0, size - n);
}

inline uint32_t get32(const unsigned char *p)
{
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void put32(unsigned char *p, uint32_t v)
{
    __builtin_memcpy(p, &v, 4);
}

} // namespace kd::pxd

#endif
