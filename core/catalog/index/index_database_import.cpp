/* The import of an ascii index file into an index database. Pass 1 checks
 * the whole file and collects its backup sections before anything is
 * written, so a malformed file from a client changes nothing; the sections
 * are stored between the passes (which gives each its amx), and pass 2
 * builds the tree. A sorted file is taken in without searching: each
 * directory's cursor goes on where the previous name was added, and a
 * directory is written once, when the file leaves it. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/database_ids.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"
#include "platform/memory/hash_table.h"
#include "platform/text/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

using kd::fail;
using ull = unsigned long long;

// Tags given to the index allocator with each block: a section record, its text values, an
// inclusion, and a user or group map entry.
constexpr const char *kArecTag = "CVqix/p1s/arec";
constexpr const char *kArecTextTag = "CVqix/p1s/arec text";
constexpr const char *kInclTag = "CVqix/p1s/arinc";
constexpr const char *kUgMapTag = "CVqix/attach_ug_map/ug map entry";

constexpr size_t kBufferSize = 16384;
// Limits without the terminator; the arrays below are one longer. A host, volume id, tag or
// version that is too long is cut, but an NDMP type above its limit stops the import.
// complete_section copies the version and volume arrays whole into the record, so raising a limit
// needs fields as large there.
constexpr size_t kHostMax = 127;
constexpr size_t kVolumeMax = 31;
constexpr size_t kVersionMax = 11;
constexpr size_t kNdmpTypeMax = 11;

/* Timers of the phases, when qix__do_timing asks for them. */
enum { kTimerPass1, kTimerPass2, kTimerDirWrite, kTimerDescend, kTimerAscend, kTimerLeaf };
// Indexed by the timer enum and handed to the timers by qix__import, so names and enum must stay
// in the same order and number.
const char *const kTimerNames[] = {"Pass 1 file scanner", "Pass 2 file scanner",
                                   "Update/free dir",     "Descend dir",
                                   "Ascend dir",          "Add/update leaf file"};

// Starts a timer on construction and stops it on destruction, so every early return of a phase
// stops it too. Whether it runs is decided once, in n, so the stop always matches the start. Timer
// errors are dropped because they must not disturb the import's own error.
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
    // Set by an "s" line that names the id and cleared by attach_used, so each section record gets
    // the ids seen since the last one was made.
    bool used;
    std::string name;
};

// The "u" or "g" lines in file order, with an index by id. An id may come on several lines: with
// id 100 on entries 0 and 3, by_id[100] is {0, 3} and mark sets both. Indexes are kept, not
// pointers, because the vector moves its entries as it grows.
struct UgList {
    std::vector<UgEntry> entries;
    std::unordered_map<uint32_t, std::vector<size_t>> by_id;
    // An id without a "u" or "g" line is passed over; the file need not name every owner.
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
    // Must stay the first member: the destructor and abandon cast an ht_entry pointer straight to
    // ImpDir.
    ht_entry link;
    // The table's key, used in place, so it must not change once the entry is inserted.
    uint64_t inode;
    uint64_t offset; /* of the line after its "D" line */
    // Owned by this entry until ndmp_dir_line moves it into cur_ and sets this to null; what is
    // still here at the end is freed by the destructor.
    qix__dir_h *dir; /* made by its "S" line, until it is visited */
    bool queued;     /* visited once at most, whatever the file says */
};

/* An inclusion of an NDMP version 2 file: where its "i" line starts and
 * the inodes of its directories. */
struct ImpPath {
    uint64_t offset;
    // Owned by paths_; p1_table_ and table_ only point to it.
    ht_table *table;
};

// Hashes the eight raw bytes of the key, and inode_equal compares the same eight, so a key must
// point to a full uint64_t, as ImpDir::inode and the local in ndmp_subdir do.
uint32_t inode_hash(const void *key)
{
    return ht__hash_func(key, 8);
}

int inode_equal(const void *a, const void *b)
{
    return std::memcmp(a, b, 8) == 0;
}

/* A parent directory of the current one and where its cursor stood. */
struct Frame {
    qix__dir_h *dir;
    // An offset rather than a pointer, because the cursor is closed while the child is worked on;
    // ascend opens a new one and counts from its first entry.
    long offset; /* of the cursor's entry from the first entry; -1 none */
};

// The target needs max + 1 bytes. With max 11, a text of 14 characters gives its first 11 and the
// terminator.
void cut_copy(char *to, size_t max, const char *text)
{
    size_t n = strnlen(text, max);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

// Null means out of memory and nothing else: an empty string still gets a block of one byte for
// its terminator.
char *heap_text(const std::string &s)
{
    auto *p = static_cast<char *>(kd::qix::alloc(kArecTextTag, s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

bool valid_position_text(const char *v)
{
    // Passes lengths 12, 16, 20 and 24 and looks at nothing but the length. The characters are
    // first examined by qix__parse_position in pass 2, where a bad text stops the import.
    size_t n = std::strlen(v);
    return n >= 12 && n <= 24 && n % 4 == 0;
}

/* A value read with the signed parser when it starts with '-'; -1 when it
 * is empty. */
int64_t time_value(const char *v)
{
    // The wide result holds both ranges: "4000000000" comes back as 4000000000, which an int32_t
    // could not hold, and "-5" as -5. The callers' members use -1 for "not given", so an empty
    // value counts as missing.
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

int32_t int_value(const char *v)
{
    // The parser's verdict is dropped, so callers check the range of the result instead, as the
    // "F", "f" and "N" lines do.
    int32_t s = 0;
    qix__field_i32(&v, &s);
    return s;
}

// The state of one import, good for a single run. Pass 1 leaves its findings in recs_, continued_,
// paths_, sorted_, total_ and lowest_; pass 2 reads the same file again and walks recs_ and paths_
// in step with the "@" and "i" lines, so both passes must agree on which lines count.
class Import
{
  public:
    // Keeps the path pointer, not a copy, so the text must outlive the object.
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
    // read_line stores at most QIX_IXF_LINE_MAX + 1 bytes, the newline included.
    char line_[QIX_IXF_LINE_MAX + 2] = {};
    int length_ = 0;
    uint64_t offset_ = 0; /* of the next line */
    // Counts the lines read in this pass, empty ones too. seek leaves it running, so after a jump
    // in an NDMP version 2 file it is a count and not a place in the file.
    uint64_t line_no_ = 0;
    uint64_t total_ = 0;
    int pass_ = 1;
    bool marker_ = false;

    /* What the file says of itself. */
    bool ndmp_ = false;
    int ndmp_version_ = 0;
    // Cleared by the first name out of order in pass 1. Pass 2 then rewinds the cursor before
    // adding names and records no positions.
    bool sorted_ = true;
    int positions_ = 0;
    int lowest_ = 0; /* "L" */
    std::vector<qix__arch_rec *> recs_;
    // Runs in step with recs_, one flag for each record.
    std::vector<bool> continued_; /* the record's first inclusion goes on from the last */
    std::vector<ImpPath> paths_;

    /* Pass 1: header values and levels. */
    char version_[kVersionMax + 1] = {};
    char volid_[kVolumeMax + 1] = {};
    char voltag_[kVolumeMax + 1] = {};
    std::string host_, device_, incl_path_, ndmp_type_;
    unsigned char edcf_[QIX_UUID_BYTES] = {}, pos_uuid_[QIX_UUID_BYTES] = {};
    // -1 stands for "not given" and becomes 0 in the record. These values are not reset by an "@"
    // line, so a section inherits what it does not state itself.
    int section_ = -1, file_no_ = -1, level_ = -1, a_level_ = -1, blocking_ = 0;
    int64_t vol_ctime_ = -1, ctime_ = -1;
    bool have_volid_ = false, have_incl_ = false;
    bool section_pending_ = false, incl_pending_ = false;
    // Points into the list of the newest record, which owns it.
    qix__incl_rec *cur_incl_ = nullptr;
    UgList users_, groups_;
    struct Level {
        // Where this level's names begin in p1_path_.
        size_t offset;
        int entries;
        // Whether p1_path_ holds, from offset on, the previous name of this level.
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
    // Index of incl_ in its record's list; it is stored with each position.
    int ilx_ = 0;
    std::vector<uint32_t> amxs_;
    // lamxs_[k] is the slot of section amxs_[k] in the current directory's own map, or -1 for
    // none. It holds for one directory, so it has to be worked out again when cur_ changes to one
    // with another map.
    std::vector<int> lamxs_;
    qix__dir_h *cur_ = nullptr;
    qix__dir_rec cc_ = {};
    bool cc_on_ = false;
    std::vector<Frame> stack_;
    // prefix_ is the number of include path components above the last one, and depth_ counts from
    // the same top. At depth_ == prefix_ an entry stands for the last component itself.
    int depth_ = 0, prefix_ = 0;
    // On from the ascent above the include path until the next "i" line.
    bool skipping_ = false;
    std::string last_;
    bool have_last_ = false;
    std::string pos_text_;
    bool pos_pending_ = false;
    qix__stat_data stat_ = {};
    // 0 means no stat line yet, as line numbers start at 1.
    uint64_t stat_line_ = 0;
    bool error_text_ = false;
    size_t next_path_ = 0;
    ht_table *table_ = nullptr;
    // Whether the first "D" line of the inclusion has been read; from then on a "D" line, an "i"
    // line or the end of the file closes the directory being read.
    bool first_d_ = false;
    // Directories still to be read, first in, first out. The pointers belong to the tables in
    // paths_.
    std::deque<ImpDir *> visit_;
    int step_ = 0;
    uint64_t threshold_ = 0;
    bool progress_started_ = false;
    time_t pass2_start_ = 0;
};

Import::~Import()
{
    // The cursor works on cur_, so it goes before the directories do. Nothing is written here: run
    // has already put on disk what belongs there.
    close_cursor();
    for (Frame &f : stack_)
        qix__free_dir(f.dir, nullptr);
    qix__free_dir(cur_, nullptr);
    for (ImpPath &p : paths_) {
        /* directories made by "S" lines and never visited */
        for (int b = 0; p.table != nullptr && b < p.table->bucket_count; ++b)
            for (ht_entry *e = p.table->buckets[b]; e != nullptr; e = e->next)
                qix__free_dir(reinterpret_cast<ImpDir *>(e)->dir, nullptr);
        // After the walk above, because the entries that hold the directory pointers live in the
        // table.
        ht__destroy_table(p.table);
    }
    for (qix__arch_rec *r : recs_)
        qix__free_arch(r);
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
}

/* ---- Reading ---- */

int Import::open(int *err)
{
    file_ = fs__fopen64(path_, "rb");
    if (file_ == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) can't open %s\n", path_);
        return 0;
    }
    /* the file is read in blocks of kBufferSize into our own buffer */
    setvbuf(file_, nullptr, _IONBF, 0);
    buffer_ = static_cast<char *>(std::malloc(kBufferSize));
    if (buffer_ == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    return 1;
}

int Import::seek(uint64_t offset, int *err)
{
    // The bytes in the buffer belong to the old place, so they are dropped, and offset_ is set so
    // that later line offsets stay true.
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    offset_ = offset;
    buf_pos_ = buf_len_ = 0;
    return 1;
}

/* The next bytes of the file into the buffer; 0 at its end or on an error
 * (*err set). */
size_t Import::fill(int *err)
{
    buf_pos_ = 0;
    buf_len_ = std::fread(buffer_, 1, kBufferSize, file_);
    // If errno is 0 the error becomes EIO, so that a failed read is not reported with the bare
    // base code.
    if (buf_len_ == 0 && std::ferror(file_)) *err = ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
    return buf_len_;
}

/* 1 with a line in line_, 0 at the end of the file (*err 0) or on an
 * error. */
int Import::read_line(int *err)
{
    // Empty and skipped lines go round the loop again, but only after they are counted in offset_,
    // line_no_ and total_. The offsets kept for later seeks depend on this.
    for (;;) {
        size_t n = 0;
        bool newline = false;
        // Room for the longest line and its newline. A longer line leaves the loop without a
        // newline and is refused just like an unterminated last line.
        while (n < QIX_IXF_LINE_MAX + 1) {
            if (buf_pos_ == buf_len_ && fill(err) == 0) break;
            const char *from = buffer_ + buf_pos_;
            // A line may lie across two blocks: if 30 bytes are left in the buffer and the line
            // has 100, the first turn copies 30 and, after fill, the second copies 70.
            size_t want = std::min(buf_len_ - buf_pos_, QIX_IXF_LINE_MAX + 1 - n);
            const void *nl = std::memchr(from, '\n', want);
            size_t take = nl != nullptr
                              ? static_cast<size_t>(static_cast<const char *>(nl) - from) + 1
                              : want;
            std::memcpy(line_ + n, from, take);
            n += take;
            buf_pos_ += take;
            if (nl != nullptr) {
                newline = true;
                break;
            }
        }
        if (n == 0) return 0;
        offset_ += n;
        ++line_no_;
        // Counted in pass 1 alone; pass 2 measures its progress against it.
        if (pass_ == 1) ++total_;
        if (!newline) {
            *err = QIX_ERR_IMPORT_STRUCTURE;
            qix__wt(QIX_WT_ERROR, *err, "line %llu not properly terminated\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        line_[n - 1] = '\0';
        // Without the newline, so the line began at offset_ - length_ - 1.
        length_ = static_cast<int>(n - 1);
        if (length_ == 0) continue;
        if (marker_ && marker_skip()) continue;
        return 1;
    }
}

/* While marker skipping is on, whether the line is to be skipped; a valid
 * "@" line ends the skipping. */
bool Import::marker_skip()
{
    // A valid line has "@" and at least one more character, all from 32 to 126. "@" alone, or one
    // with a control byte, is skipped like any other data.
    if (line_[0] != '@' || length_ < 2) return true;
    for (int k = 1; k < length_; ++k) {
        unsigned char c = static_cast<unsigned char>(line_[k]);
        if (c < 32 || c > 126) return true;
    }
    marker_ = false;
    return false;
}

int Import::unrecognised(char type, int *err)
{
    *err = QIX_ERR_IMPORT_STRUCTURE;
    qix__wt(QIX_WT_ERROR, *err, "Unrecognized first character '%c' at line %llu\n", type,
            static_cast<ull>(line_no_));
    return 0;
}

/* ---- Pass 1 ---- */

int Import::pass1(int *err)
{
    // Nothing reaches the database in this pass, so each return of 0 leaves it as it was.
    PhaseTimer timer(kTimerPass1);
    pass_ = 1;
    line_no_ = 0;
    sorted_ = true;
    levels_.assign(1, Level{0, 0, false});
    int r;
    while ((r = read_line(err)) == 1)
        if (!pass1_line(line_[0], line_ + 1, err)) return 0;
    // read_line gives 0 both at the end and on an error; *err tells them apart.
    if (*err != 0) return 0;
    if (total_ == 0) {
        *err = QIX_ERR_INCOMPLETE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) %s has no lines\n", path_);
        return 0;
    }
    // No line follows to complete the last section or inclusion, so it is done here. The ids
    // marked since the last "@" then go to the last record.
    if (!complete_pending(err)) return 0;
    if (!recs_.empty() && !attach_used(recs_.back(), err)) return 0;
    qix__wt(QIX_WT_RESULT, 0, "Import pass 1 stats for %s:\n", path_);
    qix__wt(QIX_WT_RESULT, 0, "    input lines:      %8llu\n", static_cast<ull>(total_));
    qix__wt(QIX_WT_RESULT, 0, "    total directories:%8d\n", dirs_);
    qix__wt(QIX_WT_RESULT, 0, "    total files:      %8d\n", files_);
    qix__wt(QIX_WT_RESULT, 0, "    total positions:  %8d\n", positions_);
    qix__wt(QIX_WT_RESULT, 0, "    max dir entries:  %8d\n", max_entries_);
    qix__wt(QIX_WT_RESULT, 0, "    deepest nesting:  %8d\n", deepest_);
    return 1;
}

// Header lines only note their value. The record itself waits for the first line that is not one
// of them, because the tag, level, times and file number of a section come after its "@" line. The
// first switch holds lines that note a value or need no record, the second those that do.
int Import::pass1_line(char type, char *v, int *err)
{
    switch (type) {
    case 'F': {
        int32_t f = int_value(v);
        if (f < 1) {
            *err = QIX_ERR_INCOMPLETE;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) %s: format %d\n", path_, f);
            return 0;
        }
        if (f > QIX_IXF_FORMAT) {
            *err = QIX_ERR_FORMAT_TOO_NEW;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) %s: format %d\n", path_, f);
            return 0;
        }
        return 1;
    }
    case 'V': {
        char *comma = std::strchr(v, ',');
        // The cut spoils the line in line_, which does no harm, as pass 2 reads it from the file
        // again.
        if (comma != nullptr) *comma = '\0';
        cut_copy(version_, kVersionMax, v);
        if (comma != nullptr && std::strstr(comma + 1, QIX_IXF_MARKER) != nullptr) marker_ = true;
        return 1;
    }
    case 'n':
        return pass1_n(v, err);
    case 'v':
        // Sets no version, so ndmp_version_ may stay 0, and the tree is then read from nested "+"
        // and "-" lines instead of "D" and "S" lines.
        ndmp_ = true;
        return 1;
    case 'N':
    case 'c':
    case 'r':
    case '#':
        return 1;
    case 'L':
        /* each directory's local archive map would grow to this slot */
        lowest_ = std::max(0, int_value(v));
        // A negative value has become 0 by now; a large one is refused before any map is grown to
        // it.
        if (lowest_ > QIX_IXF_LOWEST_MAX) {
            *err = QIX_ERR_IMPORT_STRUCTURE;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) lowest slot %d at line %llu\n", lowest_,
                    static_cast<ull>(line_no_));
            return 0;
        }
        return 1;
    case ':':
        host_.assign(v, std::min(std::strlen(v), kHostMax));
        return 1;
    case 'd':
        device_.assign(v, std::min(std::strlen(v), static_cast<size_t>(QIX_IXF_PATH_MAX)));
        return 1;
    case '@':
        // Also for a section without any entry, so every "@" line gives one record. at_section
        // takes one record per "@" line and relies on that.
        if (!complete_pending(err)) return 0;
        cut_copy(volid_, kVolumeMax, v);
        // Cleared because a tag belongs to one volume and must not pass on to the next.
        voltag_[0] = '\0';
        have_volid_ = true;
        section_pending_ = true;
        return 1;
    case 'X':
        cut_copy(voltag_, kVolumeMax, v);
        return 1;
    case 'f': {
        int32_t f = int_value(v);
        if (f > 0) {
            file_no_ = f;
            // Turns numbering on: section_ goes from -1 to 0, and complete_section counts it up to
            // 1 for the first section. Once it is 1 or more, further "f" lines leave it alone.
            if (section_ < 1) section_ = 0;
        }
        return 1;
    }
    case 'l':
        level_ = int_value(v);
        return 1;
    case 't':
        ctime_ = time_value(v);
        return 1;
    case 'T':
        vol_ctime_ = time_value(v);
        return 1;
    case 'b': {
        uint32_t b = 0;
        const char *p = v;
        qix__field_u32(&p, 10, &b);
        blocking_ = static_cast<int>(b);
        return 1;
    }
    case 'u':
    case 'g': {
        const char *p = v;
        uint32_t id = 0;
        // A line without a comma has no name and is passed over.
        if (qix__field_u32(&p, 10, &id) != QIX_FIELD_COMMA) return 1;
        UgList &list = type == 'u' ? users_ : groups_;
        // The size before the push is the index the new entry will have.
        list.by_id[id].push_back(list.entries.size());
        list.entries.push_back(UgEntry{id, false, p});
        return 1;
    }
    case 'i': {
        if (!complete_pending(err)) return 0;
        if (ndmp_version_ == 2) {
            // Where this "i" line starts. If "i/usr" starts at 100, offset_ is now 106 and length_
            // 5, so 106 - 5 - 1 = 100. ndmp_dir_line seeks there to read the line once more.
            ImpPath ip{offset_ - static_cast<uint64_t>(length_) - 1, nullptr};
            ip.table =
                ht__create_table(32, 2.0f, 2.0f, sizeof(ImpDir), inode_hash, inode_equal, err);
            if (ip.table == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
            paths_.push_back(ip);
            p1_table_ = ip.table;
        }
        if (!have_volid_) {
            *err = QIX_ERR_NO_VOLUME_ID;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) include at line %llu before any volume\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        qix__ixf_unescape(v);
        char name[QDBS_NAME_SIZE];
        const char *rest = nullptr;
        if (qdbs__parse_db_id(v, name, &rest)) {
            // rest points into v, so trimming it trims the end of v as well, while the database id
            // in front keeps its text.
            if (rest != nullptr) fs__trim(const_cast<char *>(rest));
        } else {
            fs__trim(v);
        }
        incl_path_.assign(v, std::min(std::strlen(v), static_cast<size_t>(QIX_IXF_PATH_MAX)));
        have_incl_ = true;
        incl_pending_ = true;
        // An inclusion without an "a" line gets level 0, not the level of the previous one.
        a_level_ = -1;
        levels_.assign(1, Level{0, 0, false});
        p1_path_.clear();
        return 1;
    }
    case 'a':
        a_level_ = int_value(v);
        return 1;
    case 'p':
        // NDMP files are left out here just as pass 2 passes over their "p" lines.
        if (!ndmp_ && valid_position_text(v)) ++positions_;
        return 1;
    case 'D': {
        if (ndmp_version_ != 2) return 1;
        if (p1_table_ == nullptr) return unrecognised(type, err);
        auto *e = static_cast<ImpDir *>(ht__get_new_entry(p1_table_));
        if (e == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        const char *p = v;
        qix__field_u64(&p, &e->inode);
        // offset_ is already past the "D" line, so a seek to it reads the directory's first entry.
        e->offset = offset_;
        if (!ht__insert_entry(p1_table_, &e->inode, e, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) inode at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        return 1;
    }
    case 'S':
        ++dirs_;
        return 1;
    default:
        break;
    }
    /* The second group: each completes what is pending first. */
    if (!complete_pending(err)) return 0;
    switch (type) {
    case ' ':
    case 'e':
    case '+':
    case '=':
    case 'E':
        return pass1_entry(type, v, err);
    case '-':
    case '^': {
        // One level means that just the include path is open and there is nothing to go up from.
        if (levels_.size() == 1) {
            *err = QIX_ERR_DIR_UNDERFLOW;
            qix__wt(QIX_WT_ERROR, *err, "path stack underflow at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        max_entries_ = std::max(max_entries_, levels_.back().entries);
        levels_.pop_back();
        // Cuts the path back to where the parent's names begin. That drops the previous name too,
        // so the first name after an ascent has nothing to be compared with.
        p1_path_.resize(levels_.back().offset);
        levels_.back().has_prev = false;
        qix__wt(QIX_WT_PROGRESS, 0, "P1 Line:%06llu  Depth: %02d, Ascending into: %s\n",
                static_cast<ull>(line_no_), static_cast<int>(levels_.size() - 1), p1_path_.c_str());
        return 1;
    }
    case 'I':
        // "I" and "P" lines apply to the newest inclusion; without one, or with an unreadable
        // number, they are passed over.
        if (cur_incl_ != nullptr) {
            uint32_t id = 0;
            const char *p = v;
            if (qix__field_u32(&p, 16, &id) != QIX_FIELD_BAD) cur_incl_->fsid = id;
        }
        return 1;
    case 'P': {
        const char *p = v;
        int32_t level = 0;
        uint32_t date = 0;
        // The level is checked because it indexes prev_dates, and a date of 0 is not stored.
        if (cur_incl_ != nullptr && qix__field_i32(&p, &level) == QIX_FIELD_COMMA &&
            qix__field_u32(&p, 10, &date) != QIX_FIELD_BAD && level >= 0 &&
            level <= QIX_ARCH_MAX_LEVEL && date != 0)
            cur_incl_->prev_dates[level] = date;
        return 1;
    }
    case 's': {
        // Pass 1 wants just the owner and group from a stat line, to mark the map entries in use;
        // the rest is parsed in pass 2.
        if (users_.entries.empty() && groups_.entries.empty()) return 1;
        const char *p = v;
        uint32_t uid = 0, gid = 0;
        if (qix__field_u32(&p, 10, &uid) == QIX_FIELD_COMMA &&
            qix__field_u32(&p, 10, &gid) != QIX_FIELD_BAD) {
            users_.mark(uid);
            groups_.mark(gid);
        }
        return 1;
    }
    case 'B':
    case 'C':
    case 'W':
    case 'Y':
    case 'Z':
        return 1;
    default:
        return unrecognised(type, err);
    }
}

int Import::pass1_n(char *v, int *err)
{
    // The line is version, type, uuid and a second uuid, as in "2,dump,U1,U2". The members are set
    // at the end, once the whole line has parsed.
    const char *p = v;
    uint32_t version = 0;
    int r = qix__field_u32(&p, 10, &version);
    if (r == QIX_FIELD_BAD) return unrecognised('n', err);
    if (version != 1 && version != 2) {
        *err = QIX_ERR_ASCII_NDMP_VERSION;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) NDMP version %u at line %llu\n", version,
                static_cast<ull>(line_no_));
        return 0;
    }
    std::string type;
    if (r == QIX_FIELD_COMMA) {
        const char *end = std::strchr(p, ',');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > kNdmpTypeMax) return unrecognised('n', err);
        type.assign(p, n);
        p = end != nullptr ? end + 1 : p + n;
    }
    uu_uuid ids[2] = {uu__nil, uu__nil};
    // The first uuid is parsed whatever is there, so a malformed one is an error; the second is
    // read if text is left and is nil otherwise.
    for (int k = 0; k < 2 && (k == 0 || *p != '\0'); ++k) {
        const char *end = std::strchr(p, ',');
        std::string field(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
        if (!uu__from_string(&ids[k], field.c_str(), err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) bad uuid at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        p = end != nullptr ? end + 1 : p + field.size();
    }
    uu__to_network(&ids[0], &ids[0]);
    uu__to_network(&ids[1], &ids[1]);
    std::memcpy(edcf_, &ids[0], QIX_UUID_BYTES);
    std::memcpy(pos_uuid_, &ids[1], QIX_UUID_BYTES);
    ndmp_type_ = type;
    ndmp_version_ = static_cast<int>(version);
    ndmp_ = true;
    return 1;
}

int Import::pass1_entry(char type, char *v, int *err)
{
    if (!have_incl_) {
        *err = QIX_ERR_ASCII_NO_PATH;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) entry at line %llu before any include\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    if (std::strchr(v, '\\') != nullptr) qix__ixf_unescape(v);
    while (*v == '/')
        ++v;
    // The reference ends its use before levels_.push_back below, which may move the levels.
    Level &lv = levels_.back();
    size_t n = std::strlen(v);
    if (sorted_ && lv.has_prev) {
        // The previous name is still in the path. With offset 4 and "src/b.c", a new "a.c" is
        // compared with "b.c", comes out lower and clears sorted_. Equal names count as sorted,
        // and the first break alone is reported.
        const char *prev = p1_path_.c_str() + lv.offset;
        if (std::strcmp(v, prev) < 0) { /* strcmp compares as unsigned char */
            sorted_ = false;
            qix__wt(QIX_WT_WARNING, 0, "Line: %7llu FOUND UNSORTED! (\"%s\" < \"%s\")\n",
                    static_cast<ull>(line_no_), v, prev);
        }
    }
    if (lv.offset + n + 1 >= QIX_IXF_PATH_MAX) {
        *err = QIX_ERR_PATH_TOO_LONG;
        qix__wt(QIX_WT_ERROR, *err, "path too long at line %llu", static_cast<ull>(line_no_));
        return 0;
    }
    p1_path_.resize(lv.offset);
    p1_path_.append(v, n);
    lv.has_prev = true;
    ++lv.entries;
    if (type == ' ' || type == 'e') {
        ++files_;
        return 1;
    }
    ++dirs_;
    // Counted as a directory but not entered: no "-" line will follow, so no level is pushed.
    if (type == 'E') return 1;
    // The first level is the include path itself, so the depth is one less than the size.
    if (levels_.size() - 1 >= QIX_IXF_MAX_LEVELS) {
        *err = QIX_ERR_NESTED_TOO_DEEP;
        qix__wt(QIX_WT_ERROR, *err, "directory nesting too deep at line %llu",
                static_cast<ull>(line_no_));
        return 0;
    }
    // Pass 2 adds the same "+" to the name in descend, and the record notes that the section has
    // such directories.
    if (type == '=') {
        p1_path_ += '+';
        if (!recs_.empty()) recs_.back()->dir_marker = 1;
    }
    // The first directory of an inclusion may have an empty name; its path then becomes "/".
    if (p1_path_.empty() || p1_path_.back() != '/') p1_path_ += '/';
    levels_.push_back(Level{p1_path_.size(), 0, false});
    deepest_ = std::max(deepest_, static_cast<int>(levels_.size() - 1));
    qix__wt(QIX_WT_PROGRESS, 0, "P1 Line:%06llu  Depth: %02d, Descending into: %s\n",
            static_cast<ull>(line_no_), static_cast<int>(levels_.size() - 1), p1_path_.c_str());
    return 1;
}

int Import::complete_pending(int *err)
{
    // At most one of the two is pending at a time, because "@" and "i" lines both call this before
    // setting their own flag.
    if (section_pending_ && !complete_section(err)) return 0;
    if (incl_pending_) complete_inclusion();
    return 1;
}

/* Copies the entries that "s" lines marked into rec's maps, in list order,
 * and clears every mark. */
int Import::attach_used(qix__arch_rec *rec, int *err)
{
    UgList *lists[2] = {&users_, &groups_};
    qix__ug_ent **heads[2] = {&rec->users, &rec->groups};
    for (int k = 0; k < 2; ++k) {
        // Points at the link to fill next, so that an empty and a filled list are extended the
        // same way.
        qix__ug_ent **tail = heads[k];
        while (*tail != nullptr)
            tail = &(*tail)->next;
        for (UgEntry &e : lists[k]->entries) {
            if (!e.used) continue;
            e.used = false;
            // The name lies in the same block, behind the struct, with its terminator.
            auto *m = static_cast<qix__ug_ent *>(
                kd::qix::alloc(kUgMapTag, sizeof(qix__ug_ent) + e.name.size() + 1));
            if (m == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
            m->next = nullptr;
            m->id = e.id;
            m->used = 1;
            std::memcpy(m->name, e.name.c_str(), e.name.size() + 1);
            *tail = m;
            tail = &m->next;
        }
    }
    return 1;
}

int Import::complete_section(int *err)
{
    section_pending_ = false;
    // The marks so far come from lines of the previous section, so they must go to recs_.back()
    // before the new record is added.
    if (!recs_.empty() && !attach_used(recs_.back(), err)) return 0;
    // With an "f" line in the file, sections get 1, 2, 3 and so on; without one section_ stays -1
    // and is stored as 0. at_section takes a number above 1 for a continued image.
    if (section_ >= 0) ++section_;
    qix__wt(QIX_WT_STEP, 0, "%7llu backup section trigger -- vid %s, tag %s, fno %d, fsect %d\n",
            static_cast<ull>(line_no_), volid_, voltag_[0] != '\0' ? voltag_ : "<none>", file_no_,
            section_);
    auto *r = static_cast<qix__arch_rec *>(kd::qix::alloc_zeroed(kArecTag, sizeof(qix__arch_rec)));
    if (r == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    // Handed to recs_ at once, so that the destructor frees it if a later allocation fails.
    recs_.push_back(r);
    continued_.push_back(false);
    r->amx = -1;
    r->rec_version = QIX_ARCH_VERSION;
    std::memcpy(r->version_text, version_, sizeof version_);
    std::memcpy(r->volume_id, volid_, sizeof volid_);
    std::memcpy(r->volume_tag, voltag_, sizeof voltag_);
    r->host = heap_text(host_);
    r->device = heap_text(device_);
    if (r->host == nullptr || r->device == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    r->ctime = static_cast<uint32_t>(ctime_);
    // Without a volume time the section's own time stands in.
    r->vol_ctime = static_cast<uint32_t>(vol_ctime_ < 0 ? ctime_ : vol_ctime_);
    r->file_no = static_cast<int16_t>(file_no_ < 0 ? 0 : file_no_);
    r->section = static_cast<int16_t>(section_ < 0 ? 0 : section_);
    r->blocking = static_cast<int16_t>(blocking_);
    r->level = static_cast<unsigned char>(level_ < 0 ? 0 : level_);
    if (ndmp_) {
        std::memcpy(r->edcf_uuid, edcf_, QIX_UUID_BYTES);
        std::memcpy(r->pos_uuid, pos_uuid_, QIX_UUID_BYTES);
        if ((r->ndmp_type = heap_text(ndmp_type_)) == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    }
    // A section that starts after an inclusion carries a copy of it, as entries may go on without
    // a new "i" line. The path is copied along with the struct, and next is cleared because the
    // old list belongs to the old record.
    if (cur_incl_ != nullptr) {
        size_t n = std::strlen(cur_incl_->path) + 1;
        auto *copy =
            static_cast<qix__incl_rec *>(kd::qix::alloc(kInclTag, sizeof(qix__incl_rec) + n));
        if (copy == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        std::memcpy(copy, cur_incl_, sizeof(qix__incl_rec) + n);
        copy->next = nullptr;
        r->inclusions = copy;
        cur_incl_ = copy;
        continued_.back() = true;
    }
    return 1;
}

void Import::complete_inclusion()
{
    incl_pending_ = false;
    qix__wt(QIX_WT_STEP, 0, "%7llu include trigger         -- include %s\n",
            static_cast<ull>(line_no_), incl_path_.c_str());
    if (recs_.empty()) return;
    auto *inc = static_cast<qix__incl_rec *>(
        kd::qix::alloc_zeroed(kInclTag, sizeof(qix__incl_rec) + incl_path_.size() + 1));
    if (inc == nullptr) return; /* the record goes without it; pass 2 then stops */
    /* a level above 10 is refused when the record is stored */
    inc->level = static_cast<unsigned char>(std::min(std::max(a_level_, 0), 255));
    std::memcpy(inc->path, incl_path_.c_str(), incl_path_.size() + 1);
    // Appended at the end to keep the file's order, which at_inclusion follows and ilx_ counts.
    qix__incl_rec **tail = &recs_.back()->inclusions;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = inc;
    cur_incl_ = inc;
}

/* ---- Between the passes ---- */

int Import::store_sections(int *err)
{
    // Called twice by run: before pass 2, which needs each record's amx, and after it, when the
    // records are marked imported. A failed pass 2 never reaches the second call.
    for (qix__arch_rec *r : recs_) {
        int amx = 0;
        if (!qix__add_archive(fh_, r, &amx, err)) return 0;
    }
    return 1;
}

/* ---- Directories of pass 2 ---- */

void Import::open_cursor(long offset)
{
    qix__dir_rec_init(&cc_, cur_);
    cc_on_ = true;
    // The check keeps the cursor within the entries the directory has now; with a negative offset
    // no record is loaded.
    if (offset >= 0 && cc_.first + offset <= cc_.end)
        qix__dir_rec_load_rec(&cc_, cc_.first + offset);
}

void Import::close_cursor()
{
    // Does nothing when no cursor is open, so callers need not check.
    if (!cc_on_) return;
    qix__dir_rec_term(&cc_);
    cc_on_ = false;
}

long Import::cursor_offset() const
{
    return cc_on_ && cc_.cur != nullptr ? static_cast<long>(cc_.cur - cc_.first) : -1;
}

/* The lamx of every active section in dir, adding the sections to its
 * local archive map; dir has no open cursor. */
int Import::compute_lamx(qix__dir_h *dir, int *err)
{
    // lamxs_ must already be as long as amxs_. With no active section this succeeds and changes
    // nothing.
    for (size_t k = 0; k < amxs_.size(); ++k)
        if (!qix__add_amx_to_dir(dir, amxs_[k], lowest_, &lamxs_[k], err)) return 0;
    return 1;
}

/* Writes a directory and frees it. */
int Import::put_away(qix__dir_h **dir, int *err)
{
    PhaseTimer timer(kTimerDirWrite);
    int ok = qix__write_dir(*dir, err);
    // Freed even when the write failed, and the caller's pointer is cleared, so the destructor
    // cannot free it again.
    qix__free_dir(*dir, nullptr);
    *dir = nullptr;
    return ok;
}

/* Writes the current directory, then the stack from the deepest level up. */
int Import::write_back_all(int *err)
{
    close_cursor();
    if (cur_ != nullptr && !put_away(&cur_, err)) return 0;
    while (!stack_.empty()) {
        qix__dir_h *d = stack_.back().dir;
        // Popped before the write, since put_away frees the directory and a frame left on the
        // stack would point to freed memory.
        stack_.pop_back();
        if (!put_away(&d, err)) return 0;
    }
    return 1;
}

const qix__stat_data *Import::line_stat() const
{
    return stat_line_ != 0 && stat_line_ + 1 == line_no_ ? &stat_ : nullptr;
}

/* ---- Pass 2 ---- */

void Import::progress()
{
    if (total_ == 0 || line_no_ < threshold_) return;
    int percent = static_cast<int>(line_no_ * 100 / total_);
    int seconds = static_cast<int>(std::time(nullptr) - pass2_start_);
    qix__wt(QIX_WT_STEP, 0, "Pass 2 %% complete: %3d%% %d sec. elapsed\n", percent, seconds);
    progress_started_ = true;
    threshold_ =
        (static_cast<uint64_t>(percent / step_) + 1) * static_cast<uint64_t>(step_) * total_ / 100;
}

int Import::pass2(int *err)
{
    PhaseTimer timer(kTimerPass2);
    if (total_ == 0) return 1;
    pass_ = 2;
    // Pass 1 may have ended while still skipping. The "V" line turns it on again at its own place.
    marker_ = false;
    line_no_ = 0;
    if (!seek(0, err)) return 0;
    // The larger the file, the finer the steps in percent.
    step_ = total_ < 5000 ? 20 : total_ < 20000 ? 10 : total_ < 50000 ? 5 : total_ < 100000 ? 2 : 1;
    threshold_ = static_cast<uint64_t>(step_) * total_ / 100;
    pass2_start_ = std::time(nullptr);
    for (;;) {
        int r = read_line(err);
        if (r != 1) {
            if (*err != 0) return 0;
            /* In an NDMP version 2 file the end of the file also ends the
               directory being read: more may wait in the visit list. */
            if (ndmp_version_ == 2 && first_d_) {
                bool end = false;
                if (!ndmp_dir_line(&end, err)) return 0;
                if (!end) continue;
            }
            break;
        }
        bool end = false;
        if (!pass2_line(line_[0], line_ + 1, &end, err)) return 0;
        // Set by ndmp_dir_line when neither a directory nor an inclusion is left.
        if (end) break;
        progress();
    }
    visit_.clear();
    return write_back_all(err);
}

int Import::pass2_line(char type, char *v, bool *end, int *err)
{
    bool error_text = error_text_;
    // Lasts for one line: an "e" or "E" line sets it again, so a "#" line is taken as error text
    // just when it comes directly after one of them.
    error_text_ = false;
    switch (type) {
    case '@':
        return at_section(err);
    case 'i':
        // The "i" line after a directory's entries merely ends that directory. It is read again,
        // by a seek, once the visit list is empty.
        if (ndmp_version_ == 2 && first_d_) return ndmp_dir_line(end, err);
        return at_inclusion(v, err);
    case '+':
    case '=':
    case 'E':
        if (skipping_) return 1;
        // In version 2 nested lines serve until the first "D" line; after it subdirectories come
        // from "S" lines.
        if (ndmp_version_ == 2 && first_d_) return fail(err, QIX_ERR_ASCEND_DESCEND);
        return descend(type, v, err);
    case '-':
    case '^':
        if (ndmp_version_ == 2) return fail(err, QIX_ERR_ASCEND_DESCEND);
        if (skipping_) return 1;
        return ascend(err);
    case ' ':
    case 'e':
        return add_leaf(type, v, err);
    case '#':
        if (error_text && cur_ != nullptr && cc_on_) {
            for (int lamx : lamxs_)
                if (lamx != -1 && !qix__add_error_text(&cc_, lamx, v, err)) return 0;
        }
        return 1;
    case 's': {
        if (skipping_) return 1;
        int mtime_failed = 0;
        if (qix__parse_stat_line(v, ndmp_, &stat_, &mtime_failed)) {
            stat_line_ = line_no_;
        } else if (mtime_failed) {
            // Reported but not an error: the import goes on and the next entry simply gets no stat
            // data.
            qix__wt(QIX_WT_ERROR, 0, "Parsing DTM failed\n");
        }
        return 1;
    }
    case 'p':
        if (ndmp_ || skipping_) return 1;
        if (valid_position_text(v)) {
            pos_text_ = v;
            // In an unsorted file the text is kept but does not become pending.
            pos_pending_ = sorted_;
        } else {
            pos_pending_ = false;
        }
        return 1;
    case 'N': {
        int32_t nt = int_value(v);
        if (nt <= 0) return 1;
        // The first nametype stored in the database stays; a different one later gives a warning
        // and is ignored.
        int old = kd::qix::hdr_byte(fh_, QIX_HDR_NAMETYPE);
        if (old != 0 && old != nt) {
            qix__wt(QIX_WT_WARNING, 0, "filesystem nametype differs from that previously set,\n");
            qix__wt(QIX_WT_WARNING, 0, "previous (retained) is %d, new (ignored) is %d\n", old, nt);
        } else {
            kd::qix::set_hdr_byte(fh_, QIX_HDR_NAMETYPE, static_cast<unsigned char>(nt));
        }
        return 1;
    }
    case 'V':
        if (std::strstr(v, QIX_IXF_MARKER) != nullptr) marker_ = true;
        return 1;
    case 'D':
        if (ndmp_version_ != 2) return 1;
        // The first "D" line opens the directory that is already current, so there is nothing to
        // close.
        if (!first_d_) {
            first_d_ = true;
            visit_.clear();
            return 1;
        }
        return ndmp_dir_line(end, err);
    case 'S':
        if (ndmp_version_ != 2) return 1;
        return ndmp_subdir(v, err);
    default:
        return 1;
    }
}

int Import::at_section(int *err)
{
    if (next_rec_ >= recs_.size()) {
        *err = QIX_ERR_IMPORT_SYNC;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) section at line %llu not seen before\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    // Pass 1 made one record per "@" line in this order, so the counter finds the right one.
    size_t index = next_rec_++;
    rec_ = recs_[index];
    uint32_t amx = static_cast<uint32_t>(rec_->amx);
    // Decides what the next "i" line does. With a carried-over inclusion it moves on to the second
    // in the list, with ilx_ 1; otherwise it takes the first, with ilx_ 0.
    incl_ = continued_[index] ? rec_->inclusions : nullptr;
    ilx_ = 0;
    pos_text_.clear();
    pos_pending_ = false;
    // The directory's map may grow below, which must not happen under an open cursor.
    close_cursor();
    // In an NDMP file sections add up and names refer to all of them. Elsewhere a section above 1
    // takes over the directories in hand, and any other replaces the old one; its slot stays -1
    // until a directory's map is consulted.
    if (ndmp_) {
        int lamx = -1;
        if (cur_ != nullptr && !qix__add_amx_to_dir(cur_, amx, lowest_, &lamx, err)) return 0;
        amxs_.push_back(amx);
        lamxs_.push_back(lamx);
    } else if (cur_ != nullptr && prev_amx_ >= 0 && rec_->section > 1) {
        if (!propagate(amx, err)) return 0;
    } else {
        amxs_.assign(1, amx);
        lamxs_.assign(1, -1);
    }
    prev_amx_ = static_cast<int>(amx);
    if (cur_ != nullptr) open_cursor(-1);
    return 1;
}

/* A backup image that goes on on another volume: every directory that
 * holds the previous section gets the new one, and the namerecs that lead
 * to them refer to it. */
int Import::propagate(uint32_t amx, int *err)
{
    std::vector<qix__dir_h *> dirs;
    for (Frame &f : stack_)
        dirs.push_back(f.dir);
    dirs.push_back(cur_);
    std::vector<int> lamx(dirs.size(), -1);
    // dirs runs from the top to the current directory. One that does not hold the previous section
    // keeps -1 and is left alone.
    for (size_t i = dirs.size(); i-- > 0;) {
        int old = -1, ignored = 0;
        if (!qix__amx_in_amap(dirs[i], static_cast<uint32_t>(prev_amx_), &old, &ignored) || old < 0)
            continue;
        if (!qix__add_amx_to_dir(dirs[i], amx, lowest_, &lamx[i], err)) return 0;
    }
    // Each step handles a parent and its child. With root, a and b it first updates b's namerec in
    // a, then a's in root, using the parent's slot each time.
    for (size_t i = dirs.size() - 1; i > 0; --i) {
        if (lamx[i - 1] < 0) continue;
        qix__dir_rec pc;
        qix__dir_rec_init(&pc, dirs[i - 1]);
        int ok = qix__find_subdir_by_rx(&pc, dirs[i]->dir->self_rx, err);
        if (ok && pc.cur != nullptr)
            ok = qix__update_namerec_tables(&pc, lamx[i - 1], QIX_UNT_ISDIR_BIT, err);
        // Before the check of ok, so the cursor is closed on failure as well.
        qix__dir_rec_term(&pc);
        if (!ok) return 0;
    }
    amxs_.assign(1, amx);
    lamxs_.assign(1, lamx.back());
    // The current directory did not hold the previous section, but the names that follow need a
    // slot in it.
    if (lamxs_[0] < 0) return compute_lamx(cur_, err);
    return 1;
}

int Import::at_inclusion(char *v, int *err)
{
    // Each inclusion starts again at the superdirectory, so what is in hand is written first;
    // afterwards stack_ is empty and cur_ is null.
    if (!write_back_all(err)) return 0;
    if (ndmp_version_ == 2) {
        table_ = next_path_ < paths_.size() ? paths_[next_path_++].table : nullptr;
        first_d_ = false;
        visit_.clear();
    }
    if (!amxs_.empty()) {
        // Of several NDMP sections the newest alone stays active.
        amxs_.assign(1, amxs_.back());
        lamxs_.assign(1, -1);
    }
    depth_ = prefix_ = 0;
    skipping_ = false;
    qix__ixf_unescape(v);
    std::vector<std::string> parts;
    char name[QDBS_NAME_SIZE];
    const char *rest = nullptr;
    std::string tail;
    if (qdbs__parse_db_id(v, name, &rest)) {
        if (rest == nullptr) {
            parts.emplace_back(v);
        } else {
            // The database id is a component of its own, without the character between it and the
            // rest.
            parts.emplace_back(v, static_cast<size_t>(rest - 1 - v));
            fs__trim(const_cast<char *>(rest));
            tail = rest;
        }
    } else {
        fs__trim(v);
        tail = v;
    }
    size_t at = 0;
    // "//" is tested first because it also begins with "/". "//srv/x" gives "//", "srv" and "x";
    // "/usr/lib" gives "/", "usr" and "lib". Repeated slashes further on add no empty component.
    if (tail.rfind("//", 0) == 0) {
        parts.emplace_back("//");
        at = 2;
    } else if (tail.rfind("/", 0) == 0) {
        parts.emplace_back("/");
        at = 1;
    }
    while (at < tail.size()) {
        size_t slash = tail.find('/', at);
        if (slash == std::string::npos) slash = tail.size();
        if (slash > at) parts.push_back(tail.substr(at, slash - at));
        at = slash + 1;
    }
    if (incl_ != nullptr) {
        incl_ = incl_->next;
        ++ilx_;
    } else if (rec_ != nullptr) {
        incl_ = rec_->inclusions;
        ilx_ = 0;
    }
    if (incl_ == nullptr &&
        !(next_rec_ < recs_.size() && recs_[next_rec_]->inclusions != nullptr)) {
        *err = QIX_ERR_IMPORT_SYNC;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) include at line %llu not seen before\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    if (!qix__read_superdir(fh_, &cur_, err)) return 0;
    open_cursor(-1);
    have_last_ = !parts.empty();
    last_ = have_last_ ? parts.back() : std::string();
    // Goes down through all components but the last, without archive reference. For "/usr/lib" it
    // enters "/" and "usr", keeps "lib" in last_ and sets prefix_ to 2; the entry line at that
    // depth then adds "lib" with its stat data.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        if (stack_.size() >= QIX_IXF_MAX_LEVELS) return fail(err, QIX_ERR_NESTED_TOO_DEEP);
        qix__dir_h *child = nullptr;
        if (!qix__add_subdir(&cc_, parts[k].c_str(), -1, nullptr, &child, err)) return 0;
        stack_.push_back(Frame{cur_, cursor_offset()});
        close_cursor();
        cur_ = child;
        open_cursor(-1);
    }
    prefix_ = depth_ = static_cast<int>(parts.size() > 0 ? parts.size() - 1 : 0);
    close_cursor();
    if (!compute_lamx(cur_, err)) return 0;
    open_cursor(-1);
    // A position seen earlier in the section still applies to the first name of the new inclusion.
    pos_pending_ = !pos_text_.empty() && sorted_;
    return 1;
}

/* Adds name as a subdirectory of the current directory under every active
 * lamx (none set: without archive reference); *child is its directory. */
int Import::add_subdirs(const char *name, const qix__stat_data *stat, qix__dir_h **child, int *err)
{
    *child = nullptr;
    for (int lamx : lamxs_) {
        if (lamx == -1) continue;
        if (*child == nullptr) {
            if (!qix__add_subdir(&cc_, name, lamx, stat, child, err)) return 0;
            continue;
        }
        /* a further section: the directory is read back, so it must be on disk */
        if ((*child)->dir_made && !qix__write_dir(*child, err)) return 0;
        qix__dir_h *again = nullptr;
        if (!qix__add_subdir(&cc_, name, lamx, stat, &again, err)) return 0;
        qix__free_dir(again, nullptr);
    }
    if (*child == nullptr && !qix__add_subdir(&cc_, name, -1, stat, child, err)) return 0;
    return 1;
}

int Import::descend(char type, char *v, int *err)
{
    PhaseTimer timer(kTimerDescend);
    if (std::strchr(v, '\\') != nullptr) qix__ixf_unescape(v);
    while (*v == '/')
        ++v;
    int was = depth_++;
    std::string name = v;
    // At this level the line means the include directory itself, so last_ replaces whatever name
    // it carries.
    if (was == prefix_) {
        if (!have_last_) {
            *err = QIX_ERR_ASCII_PATH_SYNTAX;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) no include component at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        name = last_;
    } else if (was < prefix_) {
        if (type == 'E') --depth_; /* no "-" line follows it */
        return 1;
    }
    if (type == '=') name += '+';
    if (cur_ == nullptr) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    // Before the name gets its reference, because the position is to stand in front of it.
    if (pos_pending_ && !add_position(name.c_str(), err)) return 0;
    qix__dir_h *child = nullptr;
    if (!add_subdirs(name.c_str(), line_stat(), &child, err)) return 0;
    if (type == 'E') {
        /* not descended into: the parent's cursor stays on its namerec for a
           following "#" line */
        --depth_;
        error_text_ = true;
        // compute_lamx fills lamxs_ with the child's slots, but the parent stays current, so its
        // own are put back.
        std::vector<int> saved = lamxs_;
        bool ok = compute_lamx(child, err) && put_away(&child, err);
        // put_away has set child to null; this is for the case where compute_lamx failed and it
        // was not called.
        qix__free_dir(child, nullptr);
        lamxs_ = saved;
        return ok;
    }
    /* pass 1 holds the levels below the include path to the limit */
    if (stack_.size() >= static_cast<size_t>(QIX_IXF_MAX_LEVELS + prefix_ + 2)) {
        qix__free_dir(child, nullptr);
        return fail(err, QIX_ERR_NESTED_TOO_DEEP);
    }
    // Taken while the cursor is still open, as closing it loses the place.
    long offset = cursor_offset();
    close_cursor();
    stack_.push_back(Frame{cur_, offset});
    cur_ = child;
    int ok = 1;
    // Without a map of its own, the child keeps the slots already in lamxs_.
    if (cur_->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP) ok = compute_lamx(cur_, err);
    open_cursor(-1);
    return ok;
}

int Import::ascend(int *err)
{
    PhaseTimer timer(kTimerAscend);
    if (depth_ == 0) {
        *err = QIX_ERR_DIR_UNDERFLOW;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) ascent at depth 0, line %llu\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    --depth_;
    // The include directory has been left, so what follows is ignored until the next "i" line.
    if (depth_ < prefix_) {
        skipping_ = true;
        return 1;
    }
    if (cur_ == nullptr) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    close_cursor();
    // Read now, because put_away frees the directory.
    uint32_t parent_rx = kd::qix::get_be32(cur_->dir->data + QIX_DIR_PARENT_RX);
    if (!put_away(&cur_, err)) return 0;
    Frame f{nullptr, -1};
    if (!stack_.empty()) {
        f = stack_.back();
        stack_.pop_back();
    } else {
        if (parent_rx == 0) return fail(err, QIX_ERR_DIR_NOT_FOUND);
        // No parent in hand, so it is read back from the database by the index the child held.
        if (!qix__read_dir(fh_, static_cast<int>(parent_rx), &f.dir, err)) return 0;
    }
    cur_ = f.dir;
    // lamxs_ may still hold the child's slots; names added here need this directory's.
    if (!compute_lamx(cur_, err)) return 0;
    // In a sorted file the next name lies behind the directory just left, so the cursor goes back
    // there; otherwise it starts at the front.
    open_cursor(sorted_ ? f.offset : -1);
    return 1;
}

int Import::add_leaf(char type, char *v, int *err)
{
    PhaseTimer timer(kTimerLeaf);
    if (skipping_) return 1;
    const char *name = v;
    // An error on the include path itself: the name comes from the path, and the cursor is rewound
    // before the name is added.
    if (type == 'e' && depth_ == prefix_) {
        if (!have_last_) {
            *err = QIX_ERR_ASCII_PATH_SYNTAX;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) no include component at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        name = last_.c_str();
        if (cc_on_) qix__dir_rec_rewind(&cc_, err);
    } else if (depth_ < prefix_) {
        return 1;
    } else if (std::strchr(v, '\\') != nullptr) {
        qix__ixf_unescape(v);
    }
    if (cur_ == nullptr || !cc_on_) return 1;
    if (type == 'e') error_text_ = true;
    if (!sorted_ && !qix__dir_rec_rewind(&cc_, err)) return 0;
    if (pos_pending_ && !add_position(name, err)) return 0;
    const qix__stat_data *stat = line_stat();
    bool any = false;
    for (int lamx : lamxs_) {
        if (lamx == -1) continue;
        any = true;
        if (!qix__add_name(&cc_, name, lamx, stat, err)) return 0;
    }
    // No active section has a slot here, so the name goes in without reference or stat data.
    if (!any && !qix__add_name(&cc_, name, -1, nullptr, err)) return 0;
    return 1;
}

/* Records the pending position before name, adding the name without
 * archive reference when it is missing. */
int Import::add_position(const char *name, int *err)
{
    // Cleared first, so a position is used once, whatever happens below.
    pos_pending_ = false;
    qix__pos_rec pos = {};
    pos.n_bytes = qix__parse_position(pos_text_.c_str(), pos.bytes);
    if (pos.n_bytes == 0) {
        *err = QIX_ERR_BAD_POSITION;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) position \"%s\" at line %llu\n",
                pos_text_.c_str(), static_cast<ull>(line_no_));
        return 0;
    }
    // A position refers to a section, so it is dropped when the first active section has no slot
    // in this directory.
    if (lamxs_.empty() || lamxs_[0] < 0) return 1;
    pos.lamx = lamxs_[0];
    pos.ilx = ilx_;
    int found = 0;
    // The name has to be there first: the cursor is put on it and then moved back one record, so
    // that the position lands just before it.
    if (!qix__search_int(&cc_, name, &found, err)) return 0;
    if (!found && !qix__add_name(&cc_, name, -1, nullptr, err)) return 0;
    qix__dir_rec_prev(&cc_, err);
    if (*err != 0) return 0;
    return qix__add_pos(&cc_, &pos, err);
}

/* A "D" line after the first of an inclusion (or the end of its lines):
 * the directory being read is complete; the next one of the visit list
 * follows, or the next inclusion, or the end of the pass. */
int Import::ndmp_dir_line(bool *end, int *err)
{
    close_cursor();
    if (cur_ != nullptr && !put_away(&cur_, err)) return 0;
    if (!visit_.empty()) {
        ImpDir *d = visit_.front();
        visit_.pop_front();
        cur_ = d->dir;
        // cur_ owns the directory from here on; leaving the pointer would have the destructor free
        // it twice.
        d->dir = nullptr;
        if (!compute_lamx(cur_, err)) return 0;
        open_cursor(-1);
        qix__wt(QIX_WT_STEP, 0, "inode: %10llx seek to position: %llu\n",
                static_cast<ull>(d->inode), static_cast<ull>(d->offset));
        // Reading goes on behind that directory's "D" line. first_d_ stays on, so the next "D"
        // line, "i" line or end of file comes back here.
        return seek(d->offset, err);
    }
    first_d_ = false;
    // at_inclusion has already moved next_path_ on, so this is the inclusion after the current
    // one. With first_d_ off its "i" line is taken as a new inclusion.
    if (next_path_ < paths_.size()) return seek(paths_[next_path_].offset, err);
    *end = true;
    return 1;
}

int Import::ndmp_subdir(char *v, int *err)
{
    const qix__stat_data *stat = line_stat();
    // The stat line is required here, since it carries the inode that links this name to its "D"
    // line.
    if (stat == nullptr) {
        *err = QIX_ERR_STAT_NOT_FOUND;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) no stat before line %llu\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    // Joins the two halves: a high part of 1 and a low part of 5 give 0x100000005. The table is
    // keyed by this full value.
    uint64_t inode = static_cast<uint64_t>(stat->node_hi) << 32 | stat->node_lo;
    auto *d = table_ != nullptr ? static_cast<ImpDir *>(ht__find_entry(table_, &inode)) : nullptr;
    if (d == nullptr) {
        *err = QIX_ERR_NDMP_NO_INODE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) inode %llx at line %llu\n",
                static_cast<ull>(inode), static_cast<ull>(line_no_));
        return 0;
    }
    if (cur_ == nullptr || !cc_on_) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    if (std::strchr(v, '\\') != nullptr) qix__ixf_unescape(v);
    if (!sorted_ && !qix__dir_rec_rewind(&cc_, err)) return 0;
    qix__dir_h *child = nullptr;
    if (!add_subdirs(v, stat, &child, err)) return 0;
    if (d->queued) {
        /* named twice (or in a loop): its entries are read once */
        return put_away(&child, err);
    }
    // From here the table entry owns child until its turn in the visit list.
    d->queued = true;
    d->dir = child;
    visit_.push_back(d);
    return 1;
}

/* After a failed pass 2: the directories in hand were given record
 * indexes when they were made, and their parents may already refer to
 * them, so they are written as they stand rather than left as unwritten
 * blocks. Failures here change nothing of the error reported. */
void Import::abandon()
{
    int ignored = 0;
    // Stops at its first failed write; the destructor frees what is left, unwritten.
    write_back_all(&ignored);
    for (ImpPath &p : paths_)
        for (int b = 0; p.table != nullptr && b < p.table->bucket_count; ++b)
            for (ht_entry *e = p.table->buckets[b]; e != nullptr; e = e->next) {
                auto *d = reinterpret_cast<ImpDir *>(e);
                // Directories named by an "S" line and still waiting. put_away clears the pointer,
                // so the destructor does not free them again.
                if (d->dir != nullptr) put_away(&d->dir, &ignored);
            }
}

/* ---- The whole import ---- */

int Import::run(int *err)
{
    if (!open(err)) return 0;
    if (!pass1(err)) return 0;
    // NDMP data may enter a database that is already flagged for it or has no archive map yet; in
    // the second case the flag is set now. This comes before the sections are stored, so a refusal
    // writes nothing.
    if (ndmp_ && !(kd::qix::hdr_byte(fh_, QIX_HDR_DB_FLAGS) & QIX_DBF_NDMP)) {
        if (qix__reloc_recs(fh_) > QIX_RX_ARCHIVE_MAP &&
            kd::qix::reloc_entry(fh_, QIX_RX_ARCHIVE_MAP) != 0) {
            *err = QIX_ERR_ASCII_TYPE;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) NDMP index data into %s\n",
                    "a database holding other data");
            return 0;
        }
        kd::qix::set_hdr_byte(
            fh_, QIX_HDR_DB_FLAGS,
            static_cast<unsigned char>(kd::qix::hdr_byte(fh_, QIX_HDR_DB_FLAGS) | QIX_DBF_NDMP));
    }
    // Both are facts about the whole file, known only after pass 1, and they must be in the
    // records before the first store.
    for (qix__arch_rec *r : recs_) {
        r->sorted = sorted_;
        r->positions = positions_ > 0;
    }
    if (!store_sections(err)) return 0;
    if (!pass2(err)) {
        abandon();
        return 0;
    }
    for (qix__arch_rec *r : recs_)
        r->import_state = QIX_ARCH_IMPORTED;
    if (!store_sections(err)) return 0;
    // Last, after both the tree and the marked sections have been stored.
    return qix__write_control(fh_, 0, err);
}

} // namespace

int qix__import(qix__fh *fh, const char *path, int *err)
{
    *err = 0;
    // Global marks of the update under way. A failed run returns normally, so they are reset below
    // in that case too.
    qix__upd_time = static_cast<int>(std::time(nullptr));
    qix__upd_op = QIX_UPD_IMPORT;
    if (qix__do_timing) {
        int ignored = 0;
        tmr__reset(TMR_ALL, &ignored);
        // The bound is the length of kTimerNames; a new timer needs it raised.
        for (int k = 0; k < 6; ++k)
            tmr__set_name(k, kTimerNames[k], &ignored);
    }
    {
        // The inner block makes the destructor run before the timers are shown and the update
        // marks are cleared. The result of run is not used, as *err decides the return value.
        Import im(fh, path);
        im.run(err);
    }
    if (qix__do_timing) tmr__dump(5);
    qix__upd_time = 0;
    qix__upd_op = QIX_UPD_NONE;
    return *err == 0;
}
