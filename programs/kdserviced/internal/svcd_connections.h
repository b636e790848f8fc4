// The connection context of kdserviced and the routines of the request
// path.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_CONNECTIONS_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_CONNECTIONS_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <cstdint>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/logs/log_files.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/daemon/connections/daemon_connections.h"

namespace kd::svc
{

struct Context {
    Context *next = nullptr;        // the connection list, newest first
    uint32_t number = 0;            // unique; names the connection's timer
    cvd_connection *conn = nullptr; // null once closed
    int sock = -1;                  // -1 once closed: the main loop frees the context
    bool ident_answered = false;    // IDENT passed; SET_USER (after SSL) comes next
    bool identified = false;        // the handshake is done
    bool limited = false;           // a peer without certificate: some modules only
    bool user_known = false;
    bool close_after_reply = false;
    bool queued = false;
    bool deferred = false; // its request is answered later: nothing read meanwhile
    Context *queue_next = nullptr;
    long long partial_since_ms = 0; // first byte of an unfinished message
    dmn_reply_room room{};          // how far replies are ahead of the peer
    int messages = 0;
    // From IDENT and SET_USER.
    int client_version = 0, client_os = 0, client_max = 0, component = 0, pid = 0;
    int client_flags = 0;
    uu_uuid peer_host{};
    int uid = 0, gid = 0;
    char user[50] = "", group[50] = "";
    // What the request handlers keep between a connection's requests: the
    // text list READ_TLIST hands out (tlist, tlist_sent) and the file
    // state of the configuration requests.
    cvd_local_daemon local{};
    cvcf_serve_state *files = nullptr;
    qsd_conn_cxt qsd{};          // the reservations made through this connection
    bool logged_in = false;      // a LOGIN succeeded (and no logout since)
    uu_uuid login_user{};        // its user
    int log = -1;                // the remote log LOG_OPEN opened
    qbio_session *bio = nullptr; // the background I/O session of OPEN
    qzn_conn_cxt qzn{};          // a certificate or revocation list being fetched
    qob_conn_cxt qob{};          // the object requests' chunks and bulk transfer
    qor_conn_cxt qor{};          // the data object open from OPEN to CLOSE
    qdb_label_cxt *label = nullptr; // the catalog's label events of this client
    rre_conn_cxt rre{};             // the restart contexts a FIND listed
    std::vector<unsigned char> job_data; // a job arriving in chunks
    size_t job_pos = 0;
    bool job_open = false;
    int dyn_mode = 0;
    bool dyn_acked = false;

    Context() = default;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context()
    {
        tx__free_text_list(&local.tlist);
        cvcf__free_serve_state(&files);
        qsd__end_conn(&qsd);
        qbio__local_free_session(&bio);
        qzn__end_conn(&qzn);
        qob__end_conn(&qob);
        qor__end_conn(&qor);
        qdb__local_free_label_cxt(&label);
        rre__end_conn(&rre);
        int e = 0;
        if (log >= 0) log__close(log, &e);
    }
};

// Runs the next step of a connection's handshake (IDENT, SSL, SET_USER);
// messages of other kinds meanwhile are answered and the connection kept.
void serve_handshake(Context *ctx);
// Serves the complete request of an identified connection.
void dispatch_request(Context *ctx);
void trace_message(Context *ctx);
// Takes a context off the pending-request queue.
void unlink_conn(Context *ctx);
void drop_context(Context *ctx, const char *where);
// The deferred request of ctx is answered: its next one may come.
void resume_context(Context *ctx);

// The next piece of at most max bytes of a connection's text list into
// out: its lines with their zeros, a line split where max falls; the list
// is freed once its end is handed out. Returns the bytes.
int tlist_piece(cvd_local_daemon *list, int max, unsigned char *out);

// The module handlers.
void handle_cvd_msg(Context *ctx);
void handle_cvcf_msg(Context *ctx);
void handle_qsd_msg(Context *ctx);
void handle_qtl_msg(Context *ctx);
void handle_qbio_msg(Context *ctx);
void handle_qzn_msg(Context *ctx);
void handle_qse_msg(Context *ctx);
// The security policy class (null when it cannot be read), and whether the
// user logged in on connection c holds the modconfig right.
const cvcf_security_record *security_policy();
int conn_holds_modconfig(cvd_connection *c);
void handle_qob_msg(Context *ctx);
void handle_qor_msg(Context *ctx);
void handle_qdb_msg(Context *ctx);
// Whether the security policy's "trusted hosts" is on (on when the policy
// cannot be read).
bool trusted_hosts_on();
// On the administrative server, once: the object caches are loaded and the
// object requests served from them.
void serve_objects_locally();
// The trust check of the requests that start programs or change files: a
// peer whose certificate proved a host that the domain trusts.
bool peer_trusted(Context *ctx);
// The trust check of the requests that start programs or change files: a
// trusted host as above, or a logged-in user holding the modconfig right.
bool peer_trusted_or_modconfig(Context *ctx);
// A peer whose certificate proves a host of this domain: this host itself
// or a host with a host object.
bool proven_domain_host(Context *ctx);
// Whether exit-when-idle may be granted to ctx: it is the only connection,
// or the other one is the scheduler or kdtool pairing with it.
bool alone_or_paired(Context *ctx);

// Replies.
void send_status(Context *ctx, int code, const char *text);
void warn_unsupported(Context *ctx);
void warn_malformed(Context *ctx);
void warn_truncated(Context *ctx);
void warn_bad_length(const char *name, int need, Context *ctx);
bool need_body(int size, Context *ctx);

} // namespace kd::svc

#endif
