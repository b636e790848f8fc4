// Private to background I/O: the handle, the service daemon's sessions and
// the thread's state that the module's files share.
#ifndef KD_CORE_BACKGROUND_IO_INTERNAL_H
#define KD_CORE_BACKGROUND_IO_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/background_io.h instead"
#endif

#include <string>
#include <vector>

#include "platform/internal/module_init.h"
#include "core/messaging/background_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/module_context.h"

struct qbio_handle {
    int kind = QBIO_KIND_HANDLE; // first, as in a relay record
    int fd = -1;                 // local transcripts only
    std::string path;
    int flags = 0;
    unsigned number = 0; // of the last message written
    bool local = false;
    bool continuation = false;
    int prompt_type = 0;
    int level = 0;
    int last_code = 0;
    int read_timeout = 0;
    int name_kind = 0;
    std::string job_id;
    bool installed = false;
};

struct qbio_session {
    cvd_connection *conn = nullptr;
    qbio_handle *handle = nullptr; // made by OPEN
    // The message that SEND pieces are collecting.
    std::string pending;
    int pending_total = -1;
    int pending_level = 0;
    // A SOLICIT that waits for its answer.
    bool waiting = false;
    long long deadline_ms = 0; // 0: no time limit
    // When the SOLICIT came and when it times out (seconds since 1970 UTC;
    // 0: never), and its reminder: 0 none, 1 due, 2 given.
    long long prompt_time = 0, deadline_time = 0;
    int reminder = 0;
    int name_kind = 0;
    int spare = 0;
    std::string job_id;
    int peer_component = 0;
    uu_uuid peer_host{};
    int peer_pid = 0;
};

namespace kd::qbio
{

constexpr const char *kTagHandle = "CVqbio/background I/O handle";
constexpr const char *kTagSession = "CVqbio/session";
constexpr const char *kTagProc = "CVqbio/prompting proc";

struct State {
    qbio_handle *current = nullptr;
    std::vector<qbio_session *> sessions; // of this thread's connections
    size_t inquiry_next = 0;              // INQ_PROMPT's place in its listing
    std::vector<qbio_session *> inquiry;
};

using Module = kd::Module<State, TLS_CONSUMER_QBIO, QBIO_VERSION>;

// Writes one message into a local transcript with the kind character
// (level digit, prompt letter or "@"), without touching the number.
int write_local(qbio_handle *h, char kind_char, const std::string &text);
// Makes and frees handles in tagged blocks.
qbio_handle *new_handle();
void delete_handle(qbio_handle *h);
// Milliseconds of the monotonic clock.
long long now_ms();

} // namespace kd::qbio

#endif
