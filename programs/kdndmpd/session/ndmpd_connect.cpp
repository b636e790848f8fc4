// CONNECT requests: the protocol version, the DMA's authentication and the
// end of the session.
#include <cstring>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

// The object services a text login reads users through: the object types
// of the domain over the shared connection to the administrative server,
// this host's identity as the program registered it.
constexpr int kObjectFlags = 0x1000 | QTL_INIT_KEEP_IDENTITY | QTL_INIT_QUIET;
// Names of this length or more are refused, so the longest accepted name has 127 characters.
constexpr size_t kUserNameMax = 128;

// The null name makes session_objects write its failure line in the wording of the client login.
bool objects_ready(ndmpd_session *s)
{
    return kd::ndmpd::session_objects(s, nullptr);
}

// A user name and password, checked against the user objects.
uint32_t text_login(ndmpd_session *s, const ndmp_auth_text &text)
{
    // Trouble with the object services is answered as an I/O error, not as a refused login, and
    // leaves the record of earlier failures alone.
    if (!objects_ready(s)) return NDMP_IO_ERR;
    const char *name = text.name != nullptr ? text.name : "";
    const char *password = text.value != nullptr ? text.value : "";
    if (std::strlen(name) >= kUserNameMax) {
        tio__printf(7, "ndmpdConnectClientAuth: user name too long\n");
        return NDMP_NOT_AUTHORIZED_ERR;
    }
    qob_object *object = nullptr;
    int err = 0;
    char etext[256];
    // A fetch that succeeds without an object counts as an unknown user too, since the flags are
    // read from the object next.
    if (!qob__fetch_by_name(QOB_TYPE_USER, name, &object, &err) || object == nullptr) {
        tio__printf(7, "ndmpdConnectClientAuth: can't fetch presented user %s - %s\n", name,
                    er__text(err, etext, sizeof etext));
        return NDMP_NOT_AUTHORIZED_ERR;
    }
    // The fetch asked for a user object, so it can be viewed as one. Both pointers name the same
    // memory, which is freed once, through object.
    auto *user = reinterpret_cast<qus_user *>(object);
    // Starts as accepted, and the branches below can only turn it into an error. A user with the
    // NDMP flag and no password set therefore passes when the presented password is empty.
    uint32_t answer = NDMP_NO_ERR;
    if ((user->flags & QUS_FLAG_NDMP) == 0) {
        tio__printf(7, "ndmpdConnectClientAuth: user %s is not an authorized NDMP server user.\n",
                    name);
        answer = NDMP_NOT_AUTHORIZED_ERR;
    } else if ((user->flags & QUS_FLAG_PASSWORD) != 0) {
        // The password's hash stays on the administrative server: it
        // checks the password by a login of the user.
        qob_object *logged = nullptr;
        if (qtl__user_login(name, password, &logged, &err)) {
            // Only the yes or no of the login matters here; the object it hands back is released
            // at once.
            qob__free(logged);
        } else if (err == QTL_ERR_BAD_LOGIN || err == QUS_ERR_PASSWORD_TOO_LONG) {
            tio__printf(7, "ndmpdConnectClientAuth: wrong password presented for user %s\n", name);
            answer = NDMP_NOT_AUTHORIZED_ERR;
        } else {
            tio__printf(7, "ndmpdConnectClientAuth: can't encode password - %s\n",
                        er__text(err, etext, sizeof etext));
            answer = NDMP_IO_ERR;
        }
    } else if (*password != '\0') {
        tio__printf(
            7, "ndmpdConnectClientAuth: user %s no password set; wrong password presented\n", name);
        answer = NDMP_NOT_AUTHORIZED_ERR;
    }
    kd::ndmpd::Program &p = kd::ndmpd::program();
    // The flag belongs to the program, not to the session, so a success in one session can follow
    // a failure in another that shares it. It makes the success line appear once after a failure,
    // not at each login. An I/O error leaves it as it was.
    if (answer == NDMP_NOT_AUTHORIZED_ERR) {
        p.earlier_auth_failure = true;
    } else if (answer == NDMP_NO_ERR && p.earlier_auth_failure) {
        tio__printf(6,
                    "ndmpdConnectClientAuth: authorization succeeded by user %s after earlier "
                    "failure.\n",
                    name);
        p.earlier_auth_failure = false;
    }
    qob__free(object);
    return answer;
}

// A token the local service daemon issued, valid once.
uint32_t token_login(const char *token)
{
    cvd_bhandle *handle = nullptr;
    int err = 0;
    char text[256];
    // Failing to reach the daemon says nothing about the token, so the answer is an undefined
    // error and not a refusal.
    if (!qsd__connect(&cvd__local_cdesc, 0, &handle, &err)) {
        tio__printf(7, "ndmpdConnectClientAuth: can't connect to local kdserviced - %s\n",
                    er__text(err, text, sizeof text));
        return NDMPD_UNDEFINED_ERR;
    }
    // The verdict is read from err, which must stay untouched until the tests at the end.
    qsd__validate_ndmpd_auth_token(handle, reinterpret_cast<const unsigned char *>(token), &err);
    // A separate error variable, so that a failed disconnect cannot overwrite the verdict on the
    // token.
    int disconnect_err = 0;
    if (!qsd__disconnect(handle, &disconnect_err)) {
        tio__printf(7, "ndmpdConnectClientAuth: can't disconnect from local kdserviced - %s\n",
                    er__text(disconnect_err, text, sizeof text));
        // Counts only if the token check itself gave no error. A good token followed by a failed
        // disconnect thus ends as an undefined error.
        if (err == 0) err = disconnect_err;
    }
    if (err == QSD_ERR_BAD_NDMP_TOKEN) return NDMP_NOT_AUTHORIZED_ERR;
    return err != 0 ? NDMPD_UNDEFINED_ERR : NDMP_NO_ERR;
}

} // namespace

namespace kd::ndmpd
{

// Starts the object services once per session: later calls return at once on the session's flag. A
// failed start is undone and leaves the flag clear, so the next call tries again. The name in who
// is for the log line; null selects the client login's wording.
bool session_objects(ndmpd_session *s, const char *who)
{
    if (s->objects_ready) return true;
    int err = 0;
    qtl__init();
    qob__init();
    qus__init();
    if (!qtl__init_objects(kObjectFlags, &err)) {
        char text[256];
        if (who == nullptr)
            tio__printf(7, "ndmpdConnectClientAuth: can't initialize object services - %s\n",
                        er__text(err, text, sizeof text));
        else
            tio__printf(7, "%s: can't init objects - %s\n", who, er__text(err, text, sizeof text));
        // The three libraries are ended in the reverse order of their start.
        qus__term();
        qob__term();
        qtl__term();
        return false;
    }
    // Set last, when all steps have succeeded, because release_objects relies on it to know there
    // is something to end.
    s->objects_ready = 1;
    return true;
}

// Does nothing unless session_objects succeeded, so it may be called more than once. The objects
// are ended with the flags they were started with, before the libraries below them.
void release_objects(ndmpd_session *s)
{
    if (!s->objects_ready) return;
    int err = 0;
    qtl__term_objects(kObjectFlags, &err);
    qtl__term();
    qob__term();
    qus__term();
    s->objects_ready = 0;
}

} // namespace kd::ndmpd

extern "C" {

void ndmpdConnectOpen(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_connect_open_request *>(body);
    ndmp_error_reply reply{};
    // State is tested before the version: a second open is refused as out of order whatever
    // version it names. Versions 2, 3 and 4 are accepted.
    if (ndmpServerProtoEstablished(conn))
        reply.error = NDMP_ILLEGAL_STATE_ERR;
    else if (request->protocol_version < 2 || request->protocol_version > 4)
        reply.error = NDMP_ILLEGAL_ARGS_ERR;
    if (ndmpSendReply(conn, NDMP_NO_ERR, &reply) < 0) {
        tio__printf(7, "ndmpdConnectOpen: error sending connect_open reply.\n");
        return;
    }
    // Set after the reply has gone out. If the reply is refused or cannot be sent, the connection
    // stays without an established version.
    if (reply.error == NDMP_NO_ERR) ndmpSetServerProtoVersion(conn, request->protocol_version);
}

void ndmpdConnectClientAuth(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_connect_client_auth_request *>(body);
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    ndmp_error_reply reply{};
    const ndmp_auth_data &auth = request->auth_data;
    switch (auth.auth_type) {
    case NDMPD_AUTH_TEXT:
        reply.error = text_login(s, auth.u.auth_text);
        break;
    case NDMPD_AUTH_MD5:
        // An MD5 login is not accepted in either case; the object services just decide which error
        // is given.
        reply.error = objects_ready(s) ? NDMP_ILLEGAL_ARGS_ERR : NDMP_IO_ERR;
        break;
    case NDMPD_AUTH_TOKEN:
        reply.error = token_login(auth.u.token);
        break;
    default:
        reply.error = NDMP_ILLEGAL_ARGS_ERR;
        break;
    }
    // Each attempt sets this anew, so a failed login after a good one takes the authorization away
    // again.
    ndmpSetAuthorized(conn, reply.error == NDMP_NO_ERR ? 1 : 0);
    // The login deadline is met once; a later failed login leaves it met.
    if (s != nullptr && reply.error == NDMP_NO_ERR) s->logged_in.store(true);
    if (reply.error == NDMP_NO_ERR) kd::ndmpd::tell_login();
    if (ndmpSendReply(conn, NDMP_NO_ERR, &reply) < 0)
        tio__printf(7, "ndmpdConnectClientAuth: error sending ndmp_connect_client_auth reply.\n");
}

// The server can identify itself to the DMA only by "none". Any other wanted type is refused as an
// illegal argument.
void ndmpConnectServerAuth(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_connect_server_auth_request *>(body);
    ndmp_connect_server_auth_reply reply{};
    if (request->client_attr.auth_type == NDMPD_AUTH_NONE)
        reply.server_result.auth_type = NDMPD_AUTH_NONE;
    else
        reply.error = NDMP_ILLEGAL_ARGS_ERR;
    if (ndmpSendReply(conn, NDMP_NO_ERR, &reply) < 0)
        tio__printf(7, "ndmpConnectServerAuth: error sending ndmp_connect_server_auth reply.\n");
}

void ndmpdConnectClose(ndmp_connection *conn, void *)
{
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    // The services are ended while the connection still exists, and the connection is closed last.
    // Without a session there is just the connection to close. No reply is sent.
    if (s != nullptr) {
        kd::ndmpd::terminate_services(s);
        ndmpdStopServices(s);
    }
    ndmpClose(conn);
}

} // extern "C"
