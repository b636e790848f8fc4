// The login part of the core tests' service daemon (option word "login"):
// the daemon acts as the administrative server of the installation the
// test prepared (classes, users and hosts loaded from its administrative
// directory, served locally) and answers LOGIN and UPD_PASS through
// qtl__local_login_dispatch, each connection with its own logged-in user,
// and the object requests (QOB) through qob__serve.
// "wallet=DIR" names the identity wallet of its SSL handshakes.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_LOGIN_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_LOGIN_H

#include "core/messaging/connection_manager.h"

namespace kd_test
{

// The logged-in user of one connection.
struct LoginSession {
    int logged_in = 0;
    uu_uuid user{};
};

// Takes the "wallet=" argument and sets up the objects; false when the
// object caches cannot be loaded.
bool start_login_serving(int argc, char **argv);
// Serves the LOGIN or UPD_PASS request just read on c; 0 when the reply
// could not be sent.
int serve_login_request(cvd_connection *c, LoginSession *session, int *err);
// Whether the request just read on c is one serve_login_request answers.
bool is_login_request(const cvd_connection *c);
// Whether the logged-in user of c holds the right to change the
// configuration (what a revocation of a host certificate asks of its
// connection): 1 or 0.
int connection_holds_modconfig(cvd_connection *c);
// Forgets the logged-in user of a connection that ends.
void end_login_session(const cvd_connection *c);

} // namespace kd_test

#endif
