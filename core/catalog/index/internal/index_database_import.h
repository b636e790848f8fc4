/* What the parts of the ascii index import share: the state of one import
 * (the file, what pass 1 collected, the directories pass 2 holds) and its
 * small helpers. Not exported. */
#ifndef KD_CORE_CATALOG_INDEX_DATABASE_IMPORT_H
#define KD_CORE_CATALOG_INDEX_DATABASE_IMPORT_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/memory/hash_table.h"

namespace kd::qix
{

using ull = unsigned long long;

inline constexpr const char *kArecTag = "CVqix/p1s/arec";
inline constexpr const char *kArecTextTag = "CVqix/p1s/arec text";
inline constexpr const char *kInclTag = "CVqix/p1s/arinc";
inline constexpr const char *kUgMapTag = "CVqix/attach_ug_map/ug map entry";

inline constexpr size_t kBufferSize = 16384;
inline constexpr size_t kHostMax = 127;
inline constexpr size_t kVolumeMax = 31;
inline constexpr size_t kVersionMax = 11;
inline constexpr size_t kNdmpTypeMax = 11;

/* Timers of the phases, when qix__do_timing asks for them. */
enum { kTimerPass1, kTimerPass2, kTimerDirWrite, kTimerDescend, kTimerAscend, kTimerLeaf };
inline const char *const kTimerNames[] = {"Pass 1 file scanner", "Pass 2 file scanner",
                                          "Update/free dir",     "Descend dir",
                                          "Ascend dir",          "Add/update leaf file"};

struct PhaseTimer {
    int n;
    explicit PhaseTimer(int timer) : n(qix__do_timing ? timer : -1)
    {
        int ignored = 0;
        if (n >= 0) tmr__set(n, 1, &ignored);
    }
    ~PhaseTimer()
    {
        int ignored = 0;
        if (n >= 0) tmr__set(n, 0, &ignored);
    }
    PhaseTimer(const PhaseTimer &) = delete;
    PhaseTimer &operator=(const PhaseTimer &) = delete;
};

/* A "u" or "g" line. */
struct UgEntry {
    uint32_t id;
    bool used;
    std::string name;
};

struct UgList {
    std::vector<UgEntry> entries;
    std::unordered_map<uint32_t, std::vector<size_t>> by_id;
    void mark(uint32_t id)
    {
        auto it = by_id.find(id);
        if (it == by_id.end()) return;
        for (size_t k : it->second)
            entries[k].used = true;
    }
};

/* A directory of an NDMP version 2 file, by inode. */
struct ImpDir {
    ht_entry link;
    uint64_t inode;
    uint64_t offset; /* of the line after its "D" line */
    qix__dir_h *dir; /* made by its "S" line, until it is visited */
    bool queued;     /* visited once at most, whatever the file says */
};

/* An inclusion of an NDMP version 2 file: where its "i" line starts and
 * the inodes of its directories. */
struct ImpPath {
    uint64_t offset;
    ht_table *table;
};

inline uint32_t inode_hash(const void *key)
{
    return ht__hash_func(key, 8);
}

inline int inode_equal(const void *a, const void *b)
{
    return std::memcmp(a, b, 8) == 0;
}

/* A parent directory of the current one and where its cursor stood. */
struct DirFrame {
    qix__dir_h *dir;
    long offset; /* of the cursor's entry from the first entry; -1 none */
};

inline void cut_copy(char *to, size_t max, const char *text)
{
    size_t n = strnlen(text, max);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

inline char *heap_text(const std::string &s)
{
    auto *p = static_cast<char *>(kd::qix::alloc(kArecTextTag, s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline bool valid_position_text(const char *v)
{
    size_t n = std::strlen(v);
    return n >= 12 && n <= 24 && n % 4 == 0;
}

/* A value read with the signed parser when it starts with '-'; -1 when it
 * is empty. */
inline int64_t time_value(const char *v)
{
    if (*v == '\0') return -1;
    if (*v == '-') {
        int32_t s = 0;
        qix__field_i32(&v, &s);
        return s;
    }
    uint32_t u = 0;
    qix__field_u32(&v, 10, &u);
    return u;
}

inline int32_t int_value(const char *v)
{
    int32_t s = 0;
    qix__field_i32(&v, &s);
    return s;
}

class Import
{
  public:
    Import(qix__fh *fh, const char *path) : fh_(fh), path_(path) {}
    ~Import();
    Import(const Import &) = delete;
    Import &operator=(const Import &) = delete;

    int run(int *err);

  private:
    /* ---- Reading ---- */
    int open(int *err);
    size_t fill(int *err);
    int read_line(int *err);
    bool marker_skip();
    int seek(uint64_t offset, int *err);

    /* ---- Pass 1 ---- */
    int pass1(int *err);
    int pass1_line(char type, char *v, int *err);
    int pass1_entry(char type, char *v, int *err);
    int pass1_n(char *v, int *err);
    int complete_pending(int *err);
    int complete_section(int *err);
    void complete_inclusion();
    int attach_used(qix__arch_rec *rec, int *err);
    int unrecognised(char type, int *err);

    /* ---- Between and after the passes ---- */
    int store_sections(int *err);

    /* ---- Pass 2 ---- */
    int pass2(int *err);
    int pass2_line(char type, char *v, bool *end, int *err);
    int at_section(int *err);
    int propagate(uint32_t amx, int *err);
    int at_inclusion(char *v, int *err);
    int descend(char type, char *v, int *err);
    int ascend(int *err);
    int add_leaf(char type, char *v, int *err);
    int add_position(const char *name, int *err);
    int add_subdirs(const char *name, const qix__stat_data *stat, qix__dir_h **child, int *err);
    int ndmp_dir_line(bool *end, int *err);
    int ndmp_subdir(char *v, int *err);
    void progress();
    void abandon();

    /* ---- Directories ---- */
    void open_cursor(long offset);
    void close_cursor();
    long cursor_offset() const;
    int compute_lamx(qix__dir_h *dir, int *err);
    int put_away(qix__dir_h **dir, int *err);
    int write_back_all(int *err);
    const qix__stat_data *line_stat() const;

    qix__fh *fh_;
    const char *path_;
    FILE *file_ = nullptr;
    char *buffer_ = nullptr;
    size_t buf_pos_ = 0, buf_len_ = 0;
    char line_[QIX_IXF_LINE_MAX + 2] = {};
    int length_ = 0;
    uint64_t offset_ = 0; /* of the next line */
    uint64_t line_no_ = 0;
    uint64_t total_ = 0;
    int pass_ = 1;
    bool marker_ = false;

    /* What the file says of itself. */
    bool ndmp_ = false;
    int ndmp_version_ = 0;
    bool sorted_ = true;
    int positions_ = 0;
    int lowest_ = 0; /* "L" */
    std::vector<qix__arch_rec *> recs_;
    std::vector<bool> continued_; /* the record's first inclusion goes on from the last */
    std::vector<ImpPath> paths_;

    /* Pass 1: header values and levels. */
    char version_[kVersionMax + 1] = {};
    char volid_[kVolumeMax + 1] = {};
    char voltag_[kVolumeMax + 1] = {};
    std::string host_, device_, incl_path_, ndmp_type_;
    unsigned char edcf_[QIX_UUID_BYTES] = {}, pos_uuid_[QIX_UUID_BYTES] = {};
    int section_ = -1, file_no_ = -1, level_ = -1, a_level_ = -1, blocking_ = 0;
    int64_t vol_ctime_ = -1, ctime_ = -1;
    bool have_volid_ = false, have_incl_ = false;
    bool section_pending_ = false, incl_pending_ = false;
    qix__incl_rec *cur_incl_ = nullptr;
    UgList users_, groups_;
    struct Level {
        size_t offset;
        int entries;
        bool has_prev;
    };
    std::vector<Level> levels_;
    std::string p1_path_;
    ht_table *p1_table_ = nullptr;
    int dirs_ = 0, files_ = 0, max_entries_ = 0, deepest_ = 0;

    /* Pass 2. */
    size_t next_rec_ = 0;
    qix__arch_rec *rec_ = nullptr;
    int prev_amx_ = -1;
    qix__incl_rec *incl_ = nullptr;
    int ilx_ = 0;
    std::vector<uint32_t> amxs_;
    std::vector<int> lamxs_;
    qix__dir_h *cur_ = nullptr;
    qix__dir_rec cc_ = {};
    bool cc_on_ = false;
    std::vector<DirFrame> stack_;
    int depth_ = 0, prefix_ = 0;
    bool skipping_ = false;
    std::string last_;
    bool have_last_ = false;
    std::string pos_text_;
    bool pos_pending_ = false;
    qix__stat_data stat_ = {};
    uint64_t stat_line_ = 0;
    bool error_text_ = false;
    size_t next_path_ = 0;
    ht_table *table_ = nullptr;
    bool first_d_ = false;
    std::deque<ImpDir *> visit_;
    int step_ = 0;
    uint64_t threshold_ = 0;
    bool progress_started_ = false;
    time_t pass2_start_ = 0;
};

} // namespace kd::qix

#endif
