/* What the parts of the library manager share: the per-thread context,
 * the handles, the session record and the element model's operations. */
#ifndef KD_CORE_MEDIA_LIBRARY_MANAGER_INTERNAL_H
#define KD_CORE_MEDIA_LIBRARY_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/media/library_manager.h instead"
#endif

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/media/library_manager.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/* A library handle (which 1) or a drive handle (which 0): the fields of
 * both kinds in one record, each kind using its own. */
struct lm_handle {
    int which = 0;
    uu_uuid uuid{};
    std::string devname, devhost, rawname;
    bool names_resolved = false;
    std::string dbpath, relpath;
    cvcf_dev_entry *db = nullptr;
    bool device_open = false, db_open = false, dirty = false;
    bool debug = false, virtual_lib = false;
    int patience = 0;
    int dev = -1; /* changer handle or device-layer handle */

    /* Library. */
    bool zantu = false;
    int zan_setup = 0, zan_session = 0;
    int kind = 0;
    uint32_t lowest_se = 1, highest_se = 0;
    uint32_t counts[4] = {};
    uint32_t row_size = 0;
    int ndrives = 0;
    char vendor[9] = {}, product[17] = {}, revision[5] = {};
    unsigned char ops[6] = {}, moves[16] = {};
    th_geometry geo{};
    bool display_refreshed = false;
    bool read_barcodes = false, barcodes_by_object = false;
    bool exb120 = false, fake_mte = false, fake_iee = false;
    bool unload_given = false, unload_required = false;
    bool auto_clean = false, clean_fullest = false, audit_moves = false;
    bool barcodes_required = false, inventory_invalid = false;
    char display[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1] = {};
    std::vector<lm_element_state> elems[4];
    std::vector<uint32_t> res[4];

    /* Drive. */
    uu_uuid library{};
    uint32_t dte = 0;
    uint32_t cookie = 0, rsv_value = 0;
    int sessions = 0;
    bool borrowed = false;
    uint32_t current_se = LM_SE_UNKNOWN;
    uint32_t clean_value = 0, clean_unit = 0;
    uint32_t time_used = 0, clean_interval = 0;
    std::vector<uint32_t> uselist;
    bool loaded_known = false, loaded = false;
    bool qfreq_set = false;
    uint32_t qfreq = 0;
    bool cleaning_required = false;
};

/* A session of the library manager. */
struct lm_session {
    uint32_t number;
    uint32_t reserved;
    int zan_handle;
    lm_handle *drive;
    uint8_t hold_devices;
};

namespace kd::lm
{

/* Panel output: th__display, replaced by the tests that watch what a
 * panel is sent. */
using DisplayFn = int (*)(int handle, int line, int blink, int scroll, const char *text, int *err);

/* The per-thread context. handles[0] is the library (null until one is
 * attached), handles[1..n] the drive slots. */
struct State {
    uint32_t session_counter = 0;
    std::vector<lm_handle *> handles = std::vector<lm_handle *>(1, nullptr);
    bool attached = false; /* handles was sized for an attached library */
    lm_ulog_cb ulog = nullptr;
    void *ulog_arg = nullptr;
    std::string ulog_text;
    std::string host_name;
    bool auto_cleaning = false;
    int trace_level = 0;
    bool trace_read = false;
    bool check_sn = false;
    char time_text[64] = {};
    DisplayFn display = nullptr;
    /* Milliseconds slept for each second of a wait; tests shorten it. */
    int wait_ms = 1000;
    /* A cleaning runs: nested moves start no other. */
    bool cleaning = false;
    /* Sessions open on this thread, and the catalog connection they keep
     * (null until a session first needs the catalog): see catalog_connect. */
    int open_sessions = 0;
    qdb_rhandle *catalog = nullptr;
    /* Inventories running on this thread: they keep the catalog
     * connection as a session does (see CatalogHold). */
    int catalog_holds = 0;
};

State *state();

/* The library handle, or null. */
lm_handle *library();
/* Number of drive slots. */
int drive_slots();

/* Copies at most LM_ID_MAX characters of from (null: none) and a NUL. */
inline void copy_id(char *to, const char *from)
{
    size_t n = 0;
    if (from != nullptr)
        while (n < LM_ID_MAX && from[n] != '\0')
            ++n;
    for (size_t i = 0; i < n; ++i)
        to[i] = from[i];
    to[n] = '\0';
}

/* Failure with code. */
inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

/* ---- Outputs ---- */
int trace_level();
void wt(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ulog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void bawl(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *time_text(int64_t when);
const char *err_text(int code);

/* ---- Element model ---- */
lm_element_state *get_element_state_p(int type, uint32_t number);
uint32_t *get_element_res_p(int type, uint32_t number);
int get_element_state(int type, uint32_t number, uint16_t *flags, uint32_t *lastse, char *volume_id,
                      char *barcode, uint32_t *oid, uint32_t *scratch_pool, uint32_t *mediainfo);
int first_mh_element(int *type, uint32_t *number);
int next_mh_element(int *type, uint32_t *number);
int find_vol(const char *text, int kind, const lm_element_state *skip, int *type, uint32_t *number);
void get_pref_element_name(int type, uint32_t number, char *text, int size);
int get_drive_se(lm_handle *drive, uint32_t slot, uint32_t *out, int must_hold, int *err);
int same_element(int ta, uint32_t na, int tb, uint32_t nb);
const char *ref_kind_name(int kind);
void encode_se_ref(uint32_t number, char *text, int size);
int decode_se_ref(const char *text, uint32_t *number);
int simple_decode_element(const char *text, int *type, uint32_t *number);
const char *encode_state_name(int index);
int decode_state_name(const char *word);
int decode_element_state(const char *ref, const std::vector<std::string> &words, int *err);
/* Reads a last-slot reference word into *number; false when it does not read. */
using LastseFn = std::function<bool(const std::string &word, uint32_t *number)>;
/* The state the words of a handler db's inventory line give, lastse reading
 * the last-slot reference; false for a line that does not read. Serves the
 * library manager and the lookups that read the db without it. */
bool parse_state_words(const std::vector<std::string> &words, const LastseFn &lastse,
                       lm_element_state *out);
void lm_show_state(const char *label, int type, uint32_t number, int code);
/* Seconds of a clean interval unit (0 for an unknown unit). */
uint32_t unit_seconds(uint32_t unit);

/* ---- Use lists ---- */
size_t uselist_words();
int get_uselist_int(const char *text, std::vector<uint32_t> *bitmap, int *err);
/* Walks the slot names and ranges of a use list's text (any case, "SE"
 * anywhere passed over; not "all" or "none"): decode reads a slot name,
 * range(a, b) takes each name (a == b) or range (a > b possible). False for
 * a text that does not read, or as soon as range returns false. */
bool walk_use_list(const char *text, const std::function<bool(const char *, uint32_t *)> &decode,
                   const std::function<bool(uint32_t, uint32_t)> &range);
int adjust_use_list(int64_t first, int64_t last, std::vector<uint32_t> *bitmap, bool set, int *err);
bool se_usable(const lm_handle *drive, uint32_t slot);
std::string ul_to_text(const std::vector<uint32_t> &bitmap);

/* ---- Databases ---- */
int open_database(lm_handle *h, int *err);
int read_drive_db(lm_handle *drive, bool zantu, int *err);
int read_handler_db(int *err);
int write_drive_db(lm_handle *drive, int *err);
int write_handler_db(int *err);
int write_geometry_db(int *err);
/* Splits a database line into its key (without a trailing colon, "in "
 * read as "in se"), the number glued to it (-1 none, -2 not decimal) and
 * the words of its value (a double-quoted word keeps its blanks, without
 * the quotes). false when the line has no key. */
bool split_db_line(const char *line, std::string *key, long *number,
                   std::vector<std::string> *words, std::string *value);

/* ---- Handles, devices and operations ---- */
int open_device(lm_handle *h, int *err);
int close_device(lm_handle *h, int *err);
lm_handle *get_drive(lm_session *session, int *err);
bool check_drive_handle(const lm_handle *h);
int get_drive_by_index(int index, lm_handle **h, int *err);
int initialize(lm_session *session, int flags, int patience, int *err);
int terminate(lm_session *session, int *err);
void free_handle(lm_handle *h);
/* Whether identity attribute code (0 vendor, 1 product, 2 promid) of the
 * handler db still describes the changer's value now of width characters
 * (a new promid always does). */
bool verify_handler_attr(lm_handle *lib, int code, const char *now, size_t width);
/* Resolves the handle's device, host and raw names (names_resolved). */
void resolve_handle_names(lm_handle *h);
/* Sizes the element state and reservation arrays by the counts; false
 * when memory runs out. */
bool alloc_element_arrays(lm_handle *lib);
/* Flags of initialize. */
inline constexpr int kInitDrive = 0x10;
inline constexpr int kInitLibrary = 0x20;

/* ---- Front panel ---- */
void update_phys_display(bool force, int line, const char *text);
void refresh_mh_display();
void restore_display_text(const char saved[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1]);
int show_move_on_display(int st, uint32_t sn, int dt, uint32_t dn,
                         char saved[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1]);
void update_mh_display(int st, uint32_t sn, int dt, uint32_t dn);
/* The panel's display, width and physical line counts from the geometry. */
int display_lines(const lm_handle *lib);
int display_width(const lm_handle *lib);
int physical_lines(const lm_handle *lib);

/* ---- Sensing ---- */
void set_element_state(int type, uint32_t number, uint16_t flags, uint32_t lastse,
                       const char *volume_id, const char *barcode, uint32_t oid_or_uses,
                       uint32_t max_uses, uint32_t scratch_pool, uint32_t mediainfo, int code);
int move_element_state(int st, uint32_t sn, int dt, uint32_t dn, int *err);
int int_sense_element(int type, uint32_t number, th_element_status *es, int *sense_err);
int sense_element(int type, uint32_t number, bool reread, bool unassign, bool *may_reread_all,
                  int *err);
void dump_log(lm_handle *h, int code);

/* ---- Moves ---- */
/* Sleeps seconds of the library manager's waits (shortened in tests). */
void nap(int seconds);
/* Seconds of a device-layer wait limit, shortened as nap is (at least 1,
 * since 0 waits for ever). */
int wait_limit(int seconds);
/* The move engine: the physical move with every state update. */
inline constexpr int kMoveCleaning = 0x1, kMoveAfterClean = 0x2, kMoveTimeClean = 0x4;
int move_engine(lm_session *session, int st, uint32_t sn, int dt, uint32_t dn, int flags, int *err);
/* Administrator notices about a drive. */
void notice_cleaning(lm_handle *drive);
void notice_unstuck(lm_handle *drive, uint32_t slot);
void notice_stuck(lm_handle *drive);
void notice_hardware(lm_handle *drive, int code);

/* ---- Volume catalog ---- */
/* volume_id null: the volume id is no longer valid. mediainfo 0 leaves
 * the catalog's alone; kMediainfoZero stores 0. */
inline constexpr uint32_t kMediainfoZero = 0xffffffffu;
int adjust_dbs(int type, uint32_t number, const char *volume_id, const char *barcode, uint32_t oid,
               uint32_t mediainfo, int *err);
int inq_vol_db(uint32_t oid, char *volume_id, char *barcode, int *err);
/* A handle to the administrative server's volume catalog, released with
 * qdb__disconnect_db_host. While a session is open it is the connection
 * the thread's sessions keep, so a session's many volume updates do not
 * each connect; catalog_release (at the last session's close and at the
 * module's end) lets it go. */
int catalog_connect(qdb_rhandle **db, int *err);
/* While one lives, the catalog connection the first element's
 * reconciliation opens serves the next ones too: an inventory without a
 * session (the set-up's) would otherwise connect, with its handshake, once
 * for each element that holds a volume. */
struct CatalogHold {
    CatalogHold();
    ~CatalogHold();
    CatalogHold(const CatalogHold &) = delete;
    CatalogHold &operator=(const CatalogHold &) = delete;
    /* The connection stays after the hold for the sessions to come; the
     * last session's close lets it go. */
    void keep_for_sessions() { keep = true; }

  private:
    bool keep = false;
};
void catalog_release();

} // namespace kd::lm

#endif
