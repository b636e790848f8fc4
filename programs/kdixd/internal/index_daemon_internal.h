// The index daemon's own state, shared by its sources.
#ifndef KD_PROGRAMS_KDIXD_INTERNAL_INDEX_DAEMON_INTERNAL_H
#define KD_PROGRAMS_KDIXD_INTERNAL_INDEX_DAEMON_INTERNAL_H

#include <string>
#include <vector>

#include "platform/errors/portable_errors.h"
#include "programs/kdixd/index_daemon.h"

// One step of a browsed path.
struct ixd_cd_elem {
    std::string name;
    int rx = 0;
    uint32_t word = 0;                // the directory header's word after its parent
    std::vector<unsigned char> entry; // the raw entry of the next element down
};

// A browsed path, element 0 the superdirectory.
struct ixd_cd_stack {
    std::vector<ixd_cd_elem> elems;
};

// A connection's state beside the frame's.
struct ixd_conn {
    dmn_conn *conn = nullptr;
    ixd_file_entry *entry = nullptr; // attached by OPEN
    ixd_conn *next_client = nullptr; // in the entry's list
    qix__dir_h *cur = nullptr, *alt = nullptr;
    ixd_cd_stack stack;
    int boundary = 0;
    ixd_cd_stack alt_stack; // the last ENTRY_INFO name lookup's
    int alt_boundary = 0;
    std::vector<unsigned char> bulk;
    qix__stream_state stream{};
    bool trust_judged = false, trusted = false;
};

namespace kd::ixd
{

struct Daemon {
    ixd_settings settings{};
    char root_dir[1024] = "";
    char client_dir[1024] = "";
    uu_uuid client_uuid{};
    bool has_client_uuid = false;
    bool objects_set_up = false; // for a client named by its host name
    ixd_file_entry *table = nullptr;
    bool startup_complete = false, unreachable = false, maintenance = false;
    bool locked_reported = false, unusable_reported = false, full_disk = false;
    int update_state = -1; // -1 until first asked: the first answer is logged
    int recheck_level = 2;
    int error_count = 0;
    bool retry_startup = false, rescan = false, scan_requested = false;
    bool policy_changed = false;
    unsigned changed_policies = 0;
    bool import_permitted = false;
    bool import_solicited = false;
    ixd_update_request *updates = nullptr, *updates_tail = nullptr;
    bool updates_selected = false;
    bool updater_running = false;
    bool updater_exited = false;
    int updater_pid = -1;
    int updater_exit_code = 0;
    std::string status_path;     // the running updater's status file
    unsigned sim_launch_err = 0; // CVSIMLAUNCHERR
    bool full_disk_reported = false;
    // The error of the last raw index set aside in this import period: the
    // period's report carries it, so that the service daemon can tell the
    // backup that made the file.
    int set_aside_error = 0;
    // The index policy's saving of processed index files, and CVSAVERAW.
    bool save_ascii = false;
    std::string repository;
    unsigned save_raw = 0;
    bool repository_warned = false;
    // Set in the updater: where its log lines go instead of a log.
    void (*updater_say)(int level, const char *text) = nullptr;
    bool trusted_hosts = false; // the security policy's "trusted hosts"
    // The operators' mail waits for the object store, which is not set up
    // while the daemon starts.
    bool starting = true, mail_pending = false;
    bool policies_read = false;
    unsigned cleanup_flags = 0;
    int idle_limit = IXD_IDLE_AT_START;
    bool limit_in_force = true;
    bool served_since_idle = false;
    time_t last_activity = 0;
};

Daemon &daemon();
// Resolves the client's host object once (the uuid of a client named by
// its host name); false while it cannot be had.
bool client_uuid_known();
// Sets up the object store and the shared connection to the service
// daemon once; false while it cannot be had.
bool service_connection(int *err);
// The name callback of the configuration's names: the client's name for
// its uuid, no other host.
int client_name(const uu_uuid *uuid, char *name, int *err);
void send_notification();
// Caches the daemon's policy classes again; a class that cannot be had
// ends the daemon with status 10.
void read_policies();
void write_mail_body(const char *when);
// The body for a NOUPDATE the daemon did not make (left by hand, or in the
// index directory root), unless a body is there already.
void write_found_noupdate_body(bool in_root, const char *when);
// The operators' notice of a raw index file set aside as aside.
void write_set_aside_mail(const char *path, const char *aside, int error);
void show_attached(const ixd_file_entry *e);

// What the request files share: the connection's state, the request body,
// replies of module 157 and the bulk data the next BULK_REQ continues.
ixd_conn *conn_state(dmn_conn *c);
int body_length(dmn_conn *c);
void reply(dmn_conn *c, int message, int version, const std::string &body);
std::string be32(uint32_t v);
// The text at body offset at, NUL within the message, or null.
const char *text_at(dmn_conn *c, int at);
qix__fh *open_db(const ixd_conn *s);
void free_alt(ixd_conn *s);
// A word of a directory record's header, 0 past its end.
uint32_t dir_word(const qix__dir_h *d, int at);
// Makes data the bulk data and sends its first chunk.
void start_bulk(dmn_conn *c, ixd_conn *s, std::vector<unsigned char> data);
// The console word dstr: "<hex address> [length]".
void show_string(const char *rest);
// The browse requests (index_daemon_browse.cpp).
void serve_set_dir(dmn_conn *c, ixd_conn *s);
void serve_dir_name(dmn_conn *c, ixd_conn *s);
void serve_entry_info(dmn_conn *c, ixd_conn *s);

} // namespace kd::ixd

#endif
