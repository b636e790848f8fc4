// The test echo, the diagnostics of this product's class and the session
// utility: checks of the session process itself.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

// Answers small requests by building a reply on the stack, sending it on the connection the
// request came from and then releasing what was allocated for it. The echoes send back the
// request's text from a heap copy, the second one its value too. The rest report the process id in
// two forms or run a named command, whose result travels as the reply's error.
constexpr const char kEchoTag[] = "CVndmpd/echo message";

// A null text is copied as an empty string, so null comes back only when the allocation fails. The
// caller frees the result under kEchoTag.
char *copy(const char *text)
{
    if (text == nullptr) text = "";
    size_t n = std::strlen(text) + 1;
    auto *c = static_cast<char *>(mm__malloc(kEchoTag, static_cast<int>(n)));
    if (c != nullptr) std::memcpy(c, text, n);
    return c;
}

} // namespace

extern "C" {

void ndmpdTestEchoV1(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_test_echo_request_v1 *>(body);
    ndmp_test_echo_reply_v1 reply{};
    reply.text = copy(request->text);
    // The literal keeps the reply's text non-null, but it is not heap memory; error therefore also
    // records who owns the text, and only a reply with error 0 has it freed after sending.
    if (reply.text == nullptr) {
        reply.error = NDMP_NO_MEM_ERR;
        reply.text = const_cast<char *>("");
    }
    kd::ndmpd::reply(conn, &reply, "ndmpdTestEchoV1: error sending reply.\n");
    if (reply.error == 0) mm__free(kEchoTag, reply.text);
}

void ndmpdTestEchoV2(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_test_echo_request_v2 *>(body);
    ndmp_test_echo_reply_v2 reply{};
    reply.text = copy(request->text);
    reply.value = request->value;
    if (reply.text == nullptr) {
        reply.error = NDMP_NO_MEM_ERR;
        reply.text = const_cast<char *>("");
    }
    kd::ndmpd::reply(conn, &reply, "ndmpdTestEchoV2: error sending reply.\n");
    if (reply.error == 0) mm__free(kEchoTag, reply.text);
}

void ndmpdWsDiagGetId(ndmp_connection *conn, void *)
{
    char name[32];
    // At most 8 characters of prefix, 11 of a 32-bit number and the terminator, 20 bytes, so the
    // name is not cut.
    std::snprintf(name, sizeof name, "process %d", pr__getpid());
    ndmp_ws_diag_proc_unit unit{0, name};
    ndmp_ws_diag_get_id_reply reply{0, 1, &unit};
    kd::ndmpd::reply(conn, &reply, "ndmpdWsDiagGetId: error sending reply.\n");
}

int ndmpdWsDiagRunCommand(const char *command, int *result)
{
    // A null command falls through to the failure path like an unknown one.
    if (command != nullptr && std::strcmp(command, "mm") == 0) {
        mm__dump();
        *result = 0;
        return 1;
    }
    tio__printf(1, "(ws diag exec)         failed (%s)\n", command != nullptr ? command : "");
    *result = static_cast<int>(NDMP_ILLEGAL_ARGS_ERR);
    return 0;
}

void ndmpdWsDiagExec(ndmp_connection *conn, void *body)
{
    auto *request = static_cast<ndmp_ws_diag_exec_request *>(body);
    int result = 0;
    ndmpdWsDiagRunCommand(request->command, &result);
    ndmp_error_reply reply{static_cast<uint32_t>(result)};
    kd::ndmpd::reply(conn, &reply, "ndmpdWsDiagExec: error sending reply.\n");
}

void ndmpdNetAppUtilGetSession(ndmp_connection *conn, void *)
{
    ndmp_netapp_util_get_session_reply_v1 reply{0, static_cast<uint32_t>(pr__getpid())};
    kd::ndmpd::reply(conn, &reply, "ndmpdNetAppUtilGetSession: error sending reply.\n");
}

} // extern "C"
