// What the local IPC module's files share: the connection record, the
// endpoints of the thread and the peer check.
#ifndef KD_PLATFORM_LOCAL_IPC_INTERNAL_H
#define KD_PLATFORM_LOCAL_IPC_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/ipc/local_ipc.h instead"
#endif

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/ipc/local_ipc.h"

namespace kd::ipc
{

struct Endpoint;

// A registration that sets one of a connection's event objects once its
// socket is readable (EV_READ) or writable (EV_WRITE), then removes itself:
// the event stays set until the reader or writer has taken what waits.
struct Watch {
    ipc_connection *owner;
    int kind;
    bool armed;
};

} // namespace kd::ipc

struct ipc_connection {
    char name[IPC_MAX_NAME + 1];
    int sock;       // -1 when closed
    int server;     // a server instance of an endpoint
    int waiting;    // in its endpoint's queue of instances waiting for a client
    int read_event; // event objects, -1 when none
    int write_event;
    int connect_event;
    kd::ipc::Watch read_watch;
    kd::ipc::Watch write_watch;
    kd::ipc::Endpoint *endpoint;
};

namespace kd::ipc
{

// The listening socket of one endpoint name and the instances made of it.
struct Endpoint {
    std::string name;
    std::string path;
    int listen_fd = -1;
    int max_instances = 0;
    std::vector<ipc_connection *> instances;
    std::deque<ipc_connection *> waiting; // first come, first served
    bool watching = false;                // the listening socket is registered
};

struct State {
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    unsigned service_gid = 0;
    int connect_attempts = 0; // attempts of ipc__connect to open an endpoint, for tests
};

State *state();

// 0x10000000 plus a system error number.
int system_error(int sys_errno);

// <temp dir>/ipc and the socket path of an endpoint name; false (with *err)
// for a name that is not one leaf of at most IPC_MAX_NAME characters.
std::string directory();
bool endpoint_path(const char *name, std::string *path, int *err);

// Whether a client with these credentials may use endpoints of a process
// running as user me with the service group.
bool peer_allowed(uid_t uid, gid_t gid, uid_t me, gid_t service_gid);

// Read and write watches of a connection (local_ipc_io.cpp).
void init_watches(ipc_connection *c);
int arm(Watch *w, int *err);
void disarm(Watch *w);
// Closes an event object and marks it gone.
void close_event(int *event);

} // namespace kd::ipc

#endif
