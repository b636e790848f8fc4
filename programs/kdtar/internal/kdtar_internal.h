// What the files of kdtar share: the option tables and the session state.
#ifndef KD_PROGRAMS_KDTAR_INTERNAL_H
#define KD_PROGRAMS_KDTAR_INTERNAL_H
#ifndef KDTAR_BUILDING
#error "private header of kdtar: include programs/kdtar/kdtar.h instead"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar.h"

namespace kd::qtar
{

// Tagged blocks of the platform's memory manager.
inline void *qalloc(size_t size, const char *tag)
{
    return mm__malloc(tag, static_cast<int>(size));
}
inline void qfree(void *p)
{
    mm__free("QTAR/free", p);
}

const go__option *letter_table();
// The letter whose option code is code (0 for none).
int letter_of(unsigned code);
// The KD_* name of code (empty: sends nothing); *found 0 when the code is
// not in the table at all.
const char *option_name(unsigned code, int *found);

// The modules kdtar runs on, initialised in one order and terminated in
// the reverse: main starts them for the process, and a test that runs
// kdtar's code in its own process starts and stops them around it, so
// both run with the same module state.
void start_modules();
void stop_modules();

// Initialises the configuration-object connection once for the process.
// Returns 0 or the exit status after the message.
int init_objects_once();

// Adds an entry to the name list, ordered by its position bytes. Returns 0
// or the exit status after the message.
int add_name(qtar_options *opts, int mode, const char *name, const char *restore_as,
             const char *chdir, const unsigned char *position, int position_len, uint64_t inode);
// The intrinsic data-source bits of a database pseudo path; rewrites its
// name part with the canonical name. Returns 0, or -1 for an unsupported
// database number. exchange2000_bits gives that source's third-byte bits.
int db_bits(std::string &path, unsigned char *f1, unsigned char *f2, unsigned char *f3,
            unsigned char exchange2000_bits);

struct Device {
    std::string name;
    uu_uuid uuid{};
    bool reserved = false;
    bool plain_file = false;
};

struct Volume {
    std::string id;
    std::string tag; // empty: none
};

// Counters of the status file, in their order; the kbytes ones count
// 512-byte blocks.
enum Counter {
    kEntriesScanned,
    kKbytesScanned,
    kEntriesExcluded,
    kEntriesSkipped,
    kMountPointsSkipped,
    kFiles,
    kDirectories,
    kHardlinks,
    kSymlinks,
    kSparseFiles,
    kFilesysErrors,
    kUnknownType,
    kFileKbytes,
    kCounterCount
};

// A backup section record this session wrote: its catalog oids, and
// flags (bit 0: the record is this session's to close).
struct SectionRecord {
    int32_t volume_oid = 0;
    int32_t section_oid = 0;
    uint32_t flags = 0;
};

// The process-wide session state.
struct Session {
    int mode = QTAR_MODE_NONE;
    qtar_options *opts = nullptr;
    std::string status_file;
    std::string program = "kdtar";
    int64_t start_time = 0, backup_time = 0, end_time = 0;
    int64_t dev_start = 0, dev_end = 0;
    std::string client;
    std::string this_host; // this host's object name
    bool data_local = true, native = true, ndmp_client = false;
    bool create = false, extract = false, listing = false;
    bool job_system = false, database_tool = false, shm = false;
    bool reserve_drive = true;
    std::vector<Device> devices;
    std::vector<Volume> volumes;
    int file_number = 0;
    uint64_t counters[kCounterCount] = {};
    uint64_t data_service_errors = 0; // in the NDMP data service's last statistics
    uint64_t dev_blocks = 0;
    std::string temp_dir;
    std::string cancel_path; // the "cancel" file seen, removed at exit
    int notify_fd = -1, signal_fd = -1;
    // The before or after program running now (the leader of its own
    // process group) and its output file: ended and removed at exit.
    int program_pid = 0;
    std::string program_output;
    qtar_bdf *bdf = nullptr;
    int client_log_mask = 0, admin_log_mask = 0;
    std::string client_log;
    int64_t volume_expiry = 0, image_expiry = 0, window_close = 0;
    bool content_managed = false;
    bool verify = false, verify_set = false;
    cvd_bhandle *scheduler = nullptr; // buffered connection to the scheduler, or null
    uint64_t running_bytes = 0;       // kept by the drivers
    std::vector<uint64_t> section_kb; // cumulative size at each section end
    int library_index = -1;           // the library client's session, -1 when none
    bool in_cvexit = false;
    bool index_import_allowed = true;
    int name_type = QTAR_NAMETYPE_NT;
    // 1: restore entry by entry at their positions (-q, or an RDF whose
    // every record has position bytes).
    int position_state = 0;

    // Who the session runs for, and the job's local data (null when none).
    qob_object *session_user = nullptr;
    // The device manager held for the job's automount name, released once.
    bool automount_held = false;
    std::string job_id;
    rj_job *job = nullptr;
    // Encryption of the job: on or off, and the state asked of the data
    // (4: decryption data from the volume).
    bool encrypt = false;
    int encryption_state = 0;
    int encryption_algorithm = 0; // 0 AES192, 1 AES128, 2 AES256
    int block_size = 0;
    uint64_t position_query_bytes = 0;
    bool timers = false;
    // The index buffer file: its size from the index policy (kilobytes,
    // 0: none) and its folder from the local policy (empty: temp folder).
    int index_buffer_kb = -1;
    std::string index_buffer_dir;

    // What the drivers leave for the exit to finish.
    std::vector<SectionRecord> sections; // this session's section records, in order
    bool section_size_pending = false;   // the current section's size is not recorded yet
    bool wrote_through_shm = false;
    std::vector<uu_uuid> writable_volumes; // writable-volume reservations held
    bool foreign_host_set = false;         // the data came from another host (restore)
    uu_uuid foreign_host{};
    uu_uuid client_uuid{};
    bool client_known = false;
    int32_t last_volume_oid = 0;
};

Session &session();
// The first line of the program's banner (-V).
std::string banner();

// Puts the session's devices into the archive list unless it holds some
// already; a device the archive layer refuses ends the session (41).
void add_session_archives();

// A volume id too long, or whose numeric tail is too short to count on
// from, ends the session (1).
void check_volume_id(const char *id);

// Formatting of the status file and the job log entry, apart from their
// files so that each rule is checked on its own.
uint64_t kbytes_of_blocks(uint64_t blocks);
// "%.1f %s" parts of a rate of bytes over seconds (at least 1).
void rate_of(double bytes, int64_t seconds, double *value, const char **unit);
// The "Overall" status text of the job log entry.
std::string overall_status(int status);
// The status file's lines, in order.
std::string status_file_text(const Session &s, int status);
// The job log entry's lines; time_prefix is the backup time's text.
std::string log_entry_text(const Session &s, int status, const std::string &time_prefix);
// Releases each reserved drive once, whatever its position in the list;
// release is called with each uuid.
void release_drives(const std::vector<Device> &devices,
                    int (*release)(const uu_uuid *uuid, int *err));

// Creates the session's temporary job status directory (mode 0700, refused
// when it exists) and watches it from the event loop for a "cancel" file.
void make_temp_dir();
// The stop requests of a session that waits outside the event loop (while
// a before or after program runs): each ends the session, as the loop's
// callbacks do, when a cancel file or a signal is there.
void serve_cancel_event();
void serve_signal_event();
// Whether the job's stop was asked for (a "cancel" file of this user or
// root in the session's directory), served or not.
bool cancel_requested();
// Ends the running before or after program, with everything it started,
// and removes its output file; nothing when none runs.
void end_program(Session &s);

// The expiry times from the backup time; an image outliving its volume set
// gives status 58 after its message, else 0.
int compute_expiry(Session &s, const qtar_options &o);
// The right a session of mode needs when its user logged in himself.
int right_needed(int mode, bool privileged);
const char *right_name(int right);
// Ends the session with status 36 when the logged-in user lacks the right
// that a session of mode needs.
void require_right(int mode, bool privileged, const char *user);
// Makes the host named name the session's client (fetched as a host
// object): its native, NDMP and data-local flags. Returns 1, or 0 with *err.
int set_client(const char *name, int *err);
// The media server an attachment selection of a job picks for device:
// true with *host set, false when none applies.
bool select_attachment_host(const ::rj_rsrc *resources, const ::qde_device *device, uu_uuid *host);
// The device name of a job's session: "device@host" when the job's local
// data selects an attachment, else device.
std::string device_for_job(const ::rj_job *job, const char *device);
// The policy defaults of a session from its BDF, or the check without one.
// Returns 0 or the exit status after its message.
int policy_defaults(qtar_options *o, int label_if_bdf, int index_if_bdf, int history_if_bdf);

// Steps of the session kept apart so that each can be run on its own.
// The user and rights of a session the service daemon started (info.kdsd);
// the job's user or the backup owner becomes the session user. Ends the
// session on failure.
void establish_daemon_user(const qtar_options *o, const qsd_register_info &info);
// Lets go of what establish_daemon_user holds: the session user and the
// device manager kept for the job's automount name.
void release_daemon_user(Session &s);
// The job's encryption state from its local data (null: none).
void set_encryption(Session &s, const rj_job *job);
// The blocking factor: the device object's when positive, else media's.
int blocking_factor_of(const char *device, int media_factor);
// "position query frequency" in bytes when set explicitly, else 0.
uint64_t position_query_bytes(int kb);
// The exit's catalog steps: closes this session's section records and
// records each section's size; the last volume oid is kept.
void finish_sections(Session &s, bool completed);
// Asks the administrative server to import the index of the host that
// provided the data.
void import_index(Session &s);

// Dispatch to the drivers built elsewhere; a null entry ends the mode
// through cvexit with status 1 and a line naming the driver.
struct Drivers {
    int (*create_archive)(int mode);
    int (*restore_driver)(int mode);
    int (*unlabel_archive)(int flag);
};
extern Drivers drivers;

} // namespace kd::qtar

#endif
