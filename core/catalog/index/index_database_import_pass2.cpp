/* Pass 2 of the ascii index import: directories, names, stat data,
 * positions and error texts, built through each directory's cursor; NDMP
 * version 2 files are read breadth first by seeking. */
#include "core/catalog/index/internal/index_database_import.h"
#include "platform/internal/error_return.h"
#include "core/catalog/database_ids.h"
#include "platform/files/file_io.h"

#include <algorithm>
#include <ctime>

namespace kd::qix
{

/* ---- Directories of pass 2 ---- */

void Import::open_cursor(long offset)
{
    // offset is a byte distance from cc_.first as cursor_offset returns it, with -1 for none. If
    // it is negative or lies beyond the end, the cursor stays where the initialisation put it.
    qix__dir_rec_init(&cc_, cur_);
    cc_on_ = true;
    if (offset >= 0 && cc_.first + offset <= cc_.end)
        qix__dir_rec_load_rec(&cc_, cc_.first + offset);
}

// Does nothing when no cursor is open, so callers need not test cc_on_ first.
void Import::close_cursor()
{
    if (!cc_on_) return;
    qix__dir_rec_term(&cc_);
    cc_on_ = false;
}

// A distance is kept rather than a pointer, as it has to outlast the closing of the cursor while a
// subdirectory is being read.
long Import::cursor_offset() const
{
    return cc_on_ && cc_.cur != nullptr ? static_cast<long>(cc_.cur - cc_.first) : -1;
}

/* The lamx of every active section in dir, adding the sections to its
 * local archive map; dir has no open cursor. */
int Import::compute_lamx(qix__dir_h *dir, int *err)
{
    // amxs_ and lamxs_ run in parallel, so both must have the same length whenever this is called.
    // The slot of a section is particular to a directory's map, which is why it is looked up again
    // after a change of directory.
    for (size_t k = 0; k < amxs_.size(); ++k)
        if (!qix__add_amx_to_dir(dir, amxs_[k], lowest_, &lamxs_[k], err)) return 0;
    return 1;
}

/* Writes a directory and frees it. */
int Import::put_away(qix__dir_h **dir, int *err)
{
    PhaseTimer timer(kTimerDirWrite);
    int ok = qix__write_dir(*dir, err);
    // The directory is freed even if writing it failed, and the caller's pointer is cleared, so it
    // must not be used after either result.
    qix__free_dir(*dir, nullptr);
    *dir = nullptr;
    return ok;
}

/* Writes the current directory, then the stack from the deepest level up. */
int Import::write_back_all(int *err)
{
    // The cursor works on cur_, so it has to end before that directory is freed.
    close_cursor();
    if (cur_ != nullptr && !put_away(&cur_, err)) return 0;
    while (!stack_.empty()) {
        qix__dir_h *d = stack_.back().dir;
        // The frame is removed before the write, so a failure does not leave a freed directory on
        // the stack.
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
    marker_ = false;
    line_no_ = 0;
    if (!seek(0, err)) return 0;
    // Longer files report in finer steps: 4000 lines give a report every 20 percent, or 800 lines,
    // while from 100000 lines on it is every percent.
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
                // Unless the pass is over, the call has moved the file to another place, so
                // reading simply goes on from there.
                if (!end) continue;
            }
            break;
        }
        bool end = false;
        if (!pass2_line(line_[0], line_ + 1, &end, err)) return 0;
        if (end) break;
        progress();
    }
    visit_.clear();
    // Directories that are still open when the lines end are written here, the current one first.
    return write_back_all(err);
}

int Import::pass2_line(char type, char *v, bool *end, int *err)
{
    // The flag lasts for one line. It is taken and cleared on every line and raised again by "e"
    // and "E", so a "#" line counts as error text only directly after one of these.
    bool error_text = error_text_;
    error_text_ = false;
    switch (type) {
    case '@':
        return at_section(err);
    case 'i':
        // While a directory is being read, the next include line only marks its end. The waiting
        // directories come first; ndmp_dir_line later seeks back to this line with first_d_
        // cleared, and then it is handled as an inclusion.
        if (ndmp_version_ == 2 && first_d_) return ndmp_dir_line(end, err);
        return at_inclusion(v, err);
    case '+':
    case '=':
    case 'E':
        // Set once an ascent has gone above the inclusion's top. Everything up to the next include
        // is then outside it and passed over.
        if (skipping_) return 1;
        // In NDMP version 2 files, descents may only lead down the include path before the first
        // "D" line. After that, directories are reached by seeking.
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
        // The text goes to the name record on which the preceding entry left the cursor, once for
        // each active section.
        if (error_text && cur_ != nullptr && cc_on_) {
            for (int lamx : lamxs_)
                if (lamx != -1 && !qix__add_error_text(&cc_, lamx, v, err)) return 0;
        }
        return 1;
    case 's': {
        if (skipping_) return 1;
        int mtime_failed = 0;
        if (qix__parse_stat_line(v, ndmp_, &stat_, &mtime_failed)) {
            // The line number is noted only when parsing succeeds, so a bad stat line leaves the
            // next entry without stat data instead of ending the import.
            stat_line_ = line_no_;
        } else if (mtime_failed) {
            qix__wt(QIX_WT_ERROR, 0, "Parsing DTM failed\n");
        }
        return 1;
    }
    case 'p':
        if (ndmp_ || skipping_) return 1;
        if (valid_position_text(v)) {
            pos_text_ = v;
            // The position waits for the next name that is added. In an unsorted file it stays
            // unused.
            pos_pending_ = sorted_;
        } else {
            pos_pending_ = false;
        }
        return 1;
    case 'N': {
        int32_t nt = int_value(v);
        if (nt <= 0) return 1;
        int old = kd::qix::hdr_byte(fh_, QIX_HDR_NAMETYPE);
        // The first name type stored in the header wins, 0 meaning that none is set. A different
        // one later only gives a warning.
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
        // The first "D" line stands for the directory that is already current, the inclusion's
        // top, so its entries simply follow. Each later one ends the directory being read.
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

// Sections are matched to the records of pass 1 purely by order, the first "@" line with recs_[0]
// and so on. One more than pass 1 collected is refused.
int Import::at_section(int *err)
{
    if (next_rec_ >= recs_.size()) {
        *err = QIX_ERR_IMPORT_SYNC;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) section at line %llu not seen before\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    size_t index = next_rec_++;
    rec_ = recs_[index];
    uint32_t amx = static_cast<uint32_t>(rec_->amx);
    // A continued inclusion is already the first in this record's list. Otherwise incl_ stays
    // null, and the next include line takes the head of the list.
    incl_ = continued_[index] ? rec_->inclusions : nullptr;
    ilx_ = 0;
    pos_text_.clear();
    pos_pending_ = false;
    // The directory's archive map is changed below, which needs the cursor closed; it is opened
    // again at the end.
    close_cursor();
    // In NDMP files a new section joins those already active, so the names that follow are
    // recorded under each of them. In other files it replaces the previous one.
    if (ndmp_) {
        int lamx = -1;
        if (cur_ != nullptr && !qix__add_amx_to_dir(cur_, amx, lowest_, &lamx, err)) return 0;
        amxs_.push_back(amx);
        lamxs_.push_back(lamx);
    } else if (cur_ != nullptr && prev_amx_ >= 0 && rec_->section > 1) {
        // A section number above 1 continues the previous section, so the directories already open
        // have to be carried over to it.
        if (!propagate(amx, err)) return 0;
    } else {
        amxs_.assign(1, amx);
        lamxs_.assign(1, -1);
    }
    // Set only now, because propagate still needs the number of the previous section.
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
    for (DirFrame &f : stack_)
        dirs.push_back(f.dir);
    // The order is from the top down with the current directory last, so dirs[i - 1] is the parent
    // of dirs[i].
    dirs.push_back(cur_);
    std::vector<int> lamx(dirs.size(), -1);
    for (size_t i = dirs.size(); i-- > 0;) {
        int old = -1, ignored = 0;
        // Directories that do not hold the previous section are left out, and their slot stays -1.
        if (!qix__amx_in_amap(dirs[i], static_cast<uint32_t>(prev_amx_), &old, &ignored) || old < 0)
            continue;
        if (!qix__add_amx_to_dir(dirs[i], amx, lowest_, &lamx[i], err)) return 0;
    }
    // Works from the current directory upwards. The parent's record for the child is found by the
    // child's own number and then given the parent's slot, since the same section can have a
    // different slot in each directory.
    for (size_t i = dirs.size() - 1; i > 0; --i) {
        if (lamx[i - 1] < 0) continue;
        qix__dir_rec pc;
        qix__dir_rec_init(&pc, dirs[i - 1]);
        int ok = qix__find_subdir_by_rx(&pc, dirs[i]->dir->self_rx, err);
        if (ok && pc.cur != nullptr)
            ok = qix__update_namerec_tables(&pc, lamx[i - 1], QIX_UNT_ISDIR_BIT, err);
        qix__dir_rec_term(&pc);
        if (!ok) return 0;
    }
    amxs_.assign(1, amx);
    lamxs_.assign(1, lamx.back());
    // The current directory did not hold the previous section and was left out above, but names
    // added to it from now on still need a slot.
    if (lamxs_[0] < 0) return compute_lamx(cur_, err);
    return 1;
}

// Closes the previous inclusion, splits the new path, creates the directories above its last
// component and leaves that component to its own entry line. It finishes with the deepest of these
// directories current and its cursor open.
int Import::at_inclusion(char *v, int *err)
{
    if (!write_back_all(err)) return 0;
    if (ndmp_version_ == 2) {
        table_ = next_path_ < paths_.size() ? paths_[next_path_++].table : nullptr;
        first_d_ = false;
        visit_.clear();
    }
    if (!amxs_.empty()) {
        // Only the latest section is carried into the new inclusion. Its slot is unknown until
        // compute_lamx has run on the new current directory.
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
    // A database id forms one component even if it contains slashes. The length rest - 1 - v
    // leaves out the one character before rest; a null rest means that the id is the whole text.
    if (qdbs__parse_db_id(v, name, &rest)) {
        if (rest == nullptr) {
            parts.emplace_back(v);
        } else {
            parts.emplace_back(v, static_cast<size_t>(rest - 1 - v));
            fs__trim(const_cast<char *>(rest));
            tail = rest;
        }
    } else {
        fs__trim(v);
        tail = v;
    }
    size_t at = 0;
    // Two leading slashes are a component of their own and are tested first, as the test for one
    // slash would match them too. "//host/a" gives "//", "host", "a", and "/usr/bin" gives "/",
    // "usr", "bin".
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
        // Repeated and trailing slashes yield no empty components: "/usr//lib/" gives "/", "usr",
        // "lib".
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
    // Written as k + 1 < size because size - 1 would wrap around for an empty list. These upper
    // directories are added without archive reference, as lamx is -1.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        if (stack_.size() >= QIX_IXF_MAX_LEVELS) return fail(err, QIX_ERR_NESTED_TOO_DEEP);
        qix__dir_h *child = nullptr;
        if (!qix__add_subdir(&cc_, parts[k].c_str(), -1, nullptr, &child, err)) return 0;
        // The offset has to be read while the parent's cursor is still open.
        stack_.push_back(DirFrame{cur_, cursor_offset()});
        close_cursor();
        cur_ = child;
        open_cursor(-1);
    }
    /* Writers enter every component of the include path with its own "+"
     * line; those above the last one are already made here, so their lines
     * are passed over (depth below the prefix) and the last one's line
     * becomes the inclusion's top. */
    prefix_ = static_cast<int>(parts.size() > 0 ? parts.size() - 1 : 0);
    // For "/usr/lib" the parts are "/", "usr" and "lib", so prefix_ is 2. The lines for "/" and
    // "usr" arrive at depths 0 and 1 and are passed over; the one for "lib" arrives at depth 2 and
    // takes its name from last_.
    depth_ = 0;
    close_cursor();
    if (!compute_lamx(cur_, err)) return 0;
    open_cursor(-1);
    // The last position text of the section is used again, so that the first name of this
    // inclusion also gets a position.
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
        // Only the reference was wanted from this call; the directory handle from the first one is
        // kept, so the second is released.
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
    // The depth is counted for passed-over lines too, since each of them has its "-" line later.
    // The old value decides whether this line lies above the inclusion's top, is the top, or lies
    // below it.
    int was = depth_++;
    std::string name = v;
    if (was == prefix_) {
        if (!have_last_) {
            *err = QIX_ERR_ASCII_PATH_SYNTAX;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) no include component at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        // The top is named after the include path, not after the text of this line.
        name = last_;
    } else if (was < prefix_) {
        if (type == 'E') --depth_; /* no "-" line follows it */
        return 1;
    }
    if (type == '=') name += '+';
    if (cur_ == nullptr) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    // This comes before the name is added because the position has to stand in front of it in the
    // directory.
    if (pos_pending_ && !add_position(name.c_str(), err)) return 0;
    qix__dir_h *child = nullptr;
    if (!add_subdirs(name.c_str(), line_stat(), &child, err)) return 0;
    if (type == 'E') {
        /* not descended into: the parent's cursor stays on its namerec for a
           following "#" line */
        --depth_;
        error_text_ = true;
        // compute_lamx fills lamxs_ with the child's slots. The current directory does not change
        // here, so its own slots are restored for the lines that follow.
        std::vector<int> saved = lamxs_;
        bool ok = compute_lamx(child, err) && put_away(&child, err);
        qix__free_dir(child, nullptr);
        lamxs_ = saved;
        return ok;
    }
    /* pass 1 holds the levels below the include path to the limit */
    if (stack_.size() >= static_cast<size_t>(QIX_IXF_MAX_LEVELS + prefix_ + 2)) {
        qix__free_dir(child, nullptr);
        return fail(err, QIX_ERR_NESTED_TOO_DEEP);
    }
    // Taken before the cursor closes, so that ascend can return to this subdirectory's record.
    long offset = cursor_offset();
    close_cursor();
    stack_.push_back(DirFrame{cur_, offset});
    cur_ = child;
    int ok = 1;
    // Without a map of its own the child shares the slots already in lamxs_, so they are looked up
    // again only when the flag is set.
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
    // For a prefix_ of 2, the "-" line that leaves the top brings the depth from 3 to 2 and still
    // closes a directory. The next one reaches 1, which is above the inclusion, and skipping
    // starts.
    if (depth_ < prefix_) {
        skipping_ = true;
        return 1;
    }
    if (cur_ == nullptr) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    close_cursor();
    // Read now because put_away frees the directory. It is needed only when the stack is empty and
    // the parent has to be read from the database.
    uint32_t parent_rx = kd::qix::get_be32(cur_->dir->data + QIX_DIR_PARENT_RX);
    if (!put_away(&cur_, err)) return 0;
    DirFrame f{nullptr, -1};
    if (!stack_.empty()) {
        f = stack_.back();
        stack_.pop_back();
    } else {
        if (parent_rx == 0) return fail(err, QIX_ERR_DIR_NOT_FOUND);
        if (!qix__read_dir(fh_, static_cast<int>(parent_rx), &f.dir, err)) return 0;
    }
    cur_ = f.dir;
    // lamxs_ may still hold slots of the directory just left, so the parent's own are looked up
    // before names are added to it.
    if (!compute_lamx(cur_, err)) return 0;
    // In a sorted file the names still to come belong after the subdirectory just left, so the
    // cursor resumes there. Otherwise it starts afresh.
    open_cursor(sorted_ ? f.offset : -1);
    return 1;
}

int Import::add_leaf(char type, char *v, int *err)
{
    PhaseTimer timer(kTimerLeaf);
    if (skipping_) return 1;
    const char *name = v;
    // An "e" line at this depth concerns the include path itself, so it is recorded under the
    // path's last component, whatever the line says.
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
    // An unsorted name may belong in front of the cursor, so the cursor returns to the start
    // before each one.
    if (!sorted_ && !qix__dir_rec_rewind(&cc_, err)) return 0;
    if (pos_pending_ && !add_position(name, err)) return 0;
    const qix__stat_data *stat = line_stat();
    bool any = false;
    for (int lamx : lamxs_) {
        if (lamx == -1) continue;
        any = true;
        if (!qix__add_name(&cc_, name, lamx, stat, err)) return 0;
    }
    // With no active section the name is still added, but without archive reference and without
    // stat data.
    if (!any && !qix__add_name(&cc_, name, -1, nullptr, err)) return 0;
    return 1;
}

/* Records the pending position before name, adding the name without
 * archive reference when it is missing. */
int Import::add_position(const char *name, int *err)
{
    // Cleared first, so that one position is recorded for one name only, even if a later step
    // fails.
    pos_pending_ = false;
    qix__pos_rec pos = {};
    pos.n_bytes = qix__parse_position(pos_text_.c_str(), pos.bytes);
    if (pos.n_bytes == 0) {
        *err = QIX_ERR_BAD_POSITION;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) position \"%s\" at line %llu\n",
                pos_text_.c_str(), static_cast<ull>(line_no_));
        return 0;
    }
    // Only the first active section gets the position. If it has no slot here, the position is
    // dropped without an error.
    if (lamxs_.empty() || lamxs_[0] < 0) return 1;
    pos.lamx = lamxs_[0];
    pos.ilx = ilx_;
    int found = 0;
    if (!qix__search_int(&cc_, name, &found, err)) return 0;
    if (!found && !qix__add_name(&cc_, name, -1, nullptr, err)) return 0;
    // The cursor stands at the name after the search or the add. One step back makes the position
    // go in before it, so that it covers this name and those after it.
    qix__dir_rec_prev(&cc_, err);
    if (*err != 0) return 0;
    return qix__add_pos(&cc_, &pos, err);
}

/* A "D" line after the first of an inclusion (or the end of its lines):
 * the directory being read is complete; the next one of the visit list
 * follows, or the next inclusion, or the end of the pass. */
int Import::ndmp_dir_line(bool *end, int *err)
{
    // Each finished directory is written before the next one is taken up, so only directories
    // waiting in the visit list stay in memory.
    close_cursor();
    if (cur_ != nullptr && !put_away(&cur_, err)) return 0;
    if (!visit_.empty()) {
        // Taking from the front while ndmp_subdir adds at the back gives the breadth-first order.
        ImpDir *d = visit_.front();
        visit_.pop_front();
        cur_ = d->dir;
        // The handle passes to cur_, so the list entry must give it up or the directory would have
        // two owners.
        d->dir = nullptr;
        if (!compute_lamx(cur_, err)) return 0;
        open_cursor(-1);
        qix__wt(QIX_WT_STEP, 0, "inode: %10llx seek to position: %llu\n",
                static_cast<ull>(d->inode), static_cast<ull>(d->offset));
        return seek(d->offset, err);
    }
    // The inclusion is done. With the flag cleared, the include line found by the seek below goes
    // to at_inclusion instead of coming back here.
    first_d_ = false;
    if (next_path_ < paths_.size()) return seek(paths_[next_path_].offset, err);
    *end = true;
    return 1;
}

// Adds the subdirectory to the current directory and queues it; its entries are read later, when
// ndmp_dir_line seeks to them. The stat line just before is required, because its inode is the
// only link to the matching "D" line.
int Import::ndmp_subdir(char *v, int *err)
{
    const qix__stat_data *stat = line_stat();
    if (stat == nullptr) {
        *err = QIX_ERR_STAT_NOT_FOUND;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) no stat before line %llu\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    // The upper half is widened before the shift, as moving a 32-bit value by 32 bits is
    // undefined. Halves of 1 and 5 give 0x100000005.
    uint64_t inode = static_cast<uint64_t>(stat->node_hi) << 32 | stat->node_lo;
    // The table holds the "D" lines that pass 1 found in this inclusion, so a subdirectory without
    // one is an error.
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
    // The mark is not taken back when the directory has been read, so a later line with the same
    // inode does not queue it again.
    d->queued = true;
    // The entry keeps the open directory until its turn in the visit list.
    d->dir = child;
    visit_.push_back(d);
    return 1;
}

} // namespace kd::qix
