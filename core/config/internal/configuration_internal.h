// The configuration manager's per-thread state and what its files share.
#ifndef KD_CORE_CONFIGURATION_INTERNAL_H
#define KD_CORE_CONFIGURATION_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/config/configuration.h instead"
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "platform/internal/error_return.h"

// What the serving side keeps for one connection.
struct cvcf_serve_state {
    int fd = -1;             // the file FIND_FILE opened, or -1
    std::string listing;     // the text a directory FIND_FILE made, or a class without secrets
    bool has_listing = false;
    size_t listing_at = 0;
    uint32_t cookie = 0;     // of the open file, or of the incoming text
    bool incoming = false;   // an UPD_FILE text is being received
    int kind = 0;
    std::string name;
    bool has_name = false;
    std::string text;        // the incoming text so far
    uint32_t announced = 0;
    int config_changed = 0;
    FILE *ofile = nullptr;   // the file OPEN_FILE opened
    cvd_local_daemon *daemon = nullptr; // holds the device list ENUM_DEV made
    cvcf_peer_check may_change = nullptr; // null: no peer may change files
    void *may_change_arg = nullptr;
};

namespace kd::cvcf
{

struct State {
    std::string config_path; // the configuration text file, once found
    int registration_error = 0;
    cvcf_cached_file *files = nullptr; // this thread's cached files
    cvcf_u2n_cb host_u2n = nullptr;
    cvcf_u2n_cb device_u2n = nullptr;
    cvcf_class *classes = nullptr;  // registered classes, last registered first
    cvcf_class *defaults = nullptr; // default copies
    std::string admin_dir;          // the administrative directory last handed out
    std::string operator_group;     // the configured operator group, once read
    bool is_operator = false;
    bool temp_dir_registered = false; // class "local" gave the temporary directory
    std::string line_tag;  // a parameter's tag with its colon, for the tag readers
    char unknown_tag[24]{}; // "cp=N?" for an identifier no row has
    struct DeviceState *devices = nullptr; // found devices, display names, database cache
    // The connection of the last remote file request, kept for the next
    // one to the same host: a connection costs a handshake, and a media
    // server's library daemon makes dozens of requests a tape.
    cvd_bhandle *kept = nullptr;
    cvd_cdesc *kept_host = nullptr;
    int kept_flags = 0;
    pid_t kept_pid = 0; // a child of a fork leaves its parent's connection alone
    // Who this process said it was on that connection (its identity flags
    // and host): a connection made as another identity is never reused.
    int kept_ident = 0;
    uu_uuid kept_self{};
};

State *state();

// Class registration and release (the classes part).
void register_classes(State &s);
void release_classes(State &s);
// Releases every cached file (the file cache part).
void release_files(State &s);
// Closes the kept connection of remote file requests (the remote part).
void release_kept_connection(State &s);

// The row of param in any registered class, or null.
const cvcf_param_row *find_param_row(State &s, int param);
// Releases the device lists and the device database cache (the devices part).
void release_devices(State &s);

// The registered class of id, or null.
cvcf_class *find_class(State &s, int id);

// Writes a file of this host atomically: the text goes to a temporary name
// of this writer's own beside the file, is flushed and renamed over it, with
// the directory locked so that writers of one directory (threads or
// processes) take turns and a reader finds the old text or the new, whole.
// Temporary files that an earlier writer left are removed first. The file
// keeps the permission bits of the one it replaces, narrowed by limit
// (kKeepMode keeps them as they are); a new file gets new_mode.
constexpr int kKeepMode = 07777;
int write_local_file(int kind, const char *name, const char *data, int length, int new_mode,
                     int limit, int *err);
// Whether a directory entry is a temporary file of a writer (today's hidden
// ".<leaf>.upd.<thread id>" or the "<leaf>.upd" of earlier versions),
// never a file of its own.
bool is_update_temp(const char *entry);
// Whether the policy class file of that name holds a secret (and so is
// readable by its owner only).
bool class_file_holds_secret(const char *name);
// The text of the policy class file of that name without the lines that set
// a secret (the reader then takes the secret's default).
std::string without_secret_lines(const char *name, const std::string &text);

// The remote half of the file cache: fills e (kind and name set) from the
// service daemon of host; writes e back to its host.
int fetch_remote(const cvd_cdesc *host, int kind, const char *name, cvcf_cached_file *e, int *err);
int update_remote(cvcf_cached_file *e, int *err);
// One request of group CVCF to the service daemon of d (total length,
// body of length - 16 bytes): a STATUS with a code fails with it; else the
// reply must be reply (or a STATUS when reply is 0) and, when given,
// take(reply body, body length) copies what it needs. The request's error
// wins over the disconnect's.
int remote_call(const cvd_cdesc *d, int message, int length, const void *body, int reply,
                int (*take)(void *arg, const unsigned char *body, size_t len, int *err),
                void *arg, int *err);
inline int remote_call(const cvd_cdesc *d, int message, int length, const void *body, int reply,
                       std::nullptr_t, int *err)
{
    return remote_call(d, message, length, body, reply, nullptr, nullptr, err);
}

// Whether a name that arrived from another host stays below its kind's
// directory: not the kind that takes a whole path, no separators, not "."
// or "..".
bool remote_name_ok(int kind, const char *name);
// Whether the peer of c is this host's administrative server, proven by
// the certificate of its connection.
bool peer_is_admin_server(cvd_connection *c);
// Whether the peer of c may change files through st and read the class
// files that hold secrets: the check the daemon installed says so.
bool peer_may_change(cvd_connection *c, const cvcf_serve_state *st);
// Whether the peer of c may create or write the file of kind and name
// through st: whoever may change files, and besides a host proven by the
// certificate of its connection its own description (the information its
// service daemon reports about it), nothing else.
bool peer_may_write(cvd_connection *c, const cvcf_serve_state *st, int kind, const char *name);
// Serves a CVCF request other than the file cache's four (the file
// operations part); body is len bytes.
int serve_file_request(cvd_connection *c, cvcf_serve_state *st, const ns_header *h,
                       const unsigned char *body, size_t len, int *err);

// Sets *err to code and returns 0.
using kd::fail;

// Sets *err to the system error in errno and returns 0.
inline int sys_error(int *err)
{
    return fail(err, ER_SYSTEM_BASE + errno);
}

// Appends everything from fd to its end to bytes. A failed read is the
// error (a system error), never the end.
int read_whole_file(int fd, std::string &bytes, int *err);

// The header of a message of group CVCF, length bytes in all.
inline ns_header message_header(int message, int length)
{
    return ns_header{
        CVD_MODULE_CVCF, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
}

// One request on an open connection and its reply, checked as remote_call
// checks them. shared: c is the shared connection to the administrative
// server, whose failed sends and receives are noted as its trouble.
int exchange(cvd_connection *c, int message, int length, const void *body, int reply, int *err,
             bool shared = false);

} // namespace kd::cvcf

#endif
