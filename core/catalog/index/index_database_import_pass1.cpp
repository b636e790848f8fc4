/* Pass 1 of the ascii index import: the whole file is checked and its
 * backup sections, with their inclusions and id maps, are collected before
 * anything is written. */
#include "core/catalog/index/internal/index_database_import.h"
#include "platform/internal/error_return.h"
#include "core/catalog/database_ids.h"
#include "platform/files/file_io.h"
#include "platform/text/uuid.h"

#include <algorithm>

namespace kd::qix
{

/* ---- Pass 1 ---- */

int Import::pass1(int *err)
{
    PhaseTimer timer(kTimerPass1);
    pass_ = 1;
    line_no_ = 0;
    // One name out of order clears this flag for the rest of the import. Pass 2 then drops
    // position lines, rewinds its cursor before adding a file name and does not resume at the old
    // place after an ascent.
    sorted_ = true;
    // The base level stays in the list throughout: a "-" line that would remove it is refused
    // below. So levels_.back() is valid in pass1_entry, and the depth is levels_.size() - 1.
    levels_.assign(1, Level{0, 0, false});
    int r;
    while ((r = read_line(err)) == 1)
        if (!pass1_line(line_[0], line_ + 1, err)) return 0;
    // A result other than 1 ends the loop both at the end of the file and on a read failure; only
    // *err tells them apart.
    if (*err != 0) return 0;
    if (total_ == 0) {
        *err = QIX_ERR_INCOMPLETE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) %s has no lines\n", path_);
        return 0;
    }
    // A section or inclusion is normally completed by a later line. If "@" or "i" comes near the
    // end with nothing to trigger it, this call does, or its record would be lost.
    if (!complete_pending(err)) return 0;
    // Earlier records get their users and groups when the next section begins. The last record has
    // no successor, so its marked entries are attached here.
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

// The first switch handles lines that must not trigger pending work by themselves. The tag, file
// number and times that follow an "@" line are thus still collected, and the record is built from
// them once an entry or another line of the second group arrives. The text in v may be cut or
// unescaped in place.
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
        // Only the part before the first comma is kept as the version text. The part after it is
        // just searched for the marker, so the comma is overwritten with a terminator first.
        char *comma = std::strchr(v, ',');
        if (comma != nullptr) *comma = '\0';
        cut_copy(version_, kVersionMax, v);
        if (comma != nullptr && std::strstr(comma + 1, QIX_IXF_MARKER) != nullptr) marker_ = true;
        return 1;
    }
    case 'n':
        return pass1_n(v, err);
    case 'v':
        // This letter alone switches NDMP handling on but leaves ndmp_version_ as it is; the
        // version is set by an "n" line.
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
        // The previous section or inclusion has to be completed before volid_ and voltag_ are
        // overwritten, since complete_section copies both into the record.
        if (!complete_pending(err)) return 0;
        cut_copy(volid_, kVolumeMax, v);
        // The tag of an earlier volume must not carry over, so an "X" line counts only for the "@"
        // line before it.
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
            // A negative section_ means that sections are not being counted, and complete_section
            // leaves it alone. Setting it to 0 starts the count: with section_ at -1, a file
            // number of 3 gives 0 here, and the next completed section becomes 1, the one after it
            // 2. A count already running goes on.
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
        // A line without a comma after the id carries no name and is passed over without an error.
        if (qix__field_u32(&p, 10, &id) != QIX_FIELD_COMMA) return 1;
        UgList &list = type == 'u' ? users_ : groups_;
        // The size is taken before the push, so it is the index the new entry will get. One id can
        // have several entries, and by_id keeps the index of each.
        list.by_id[id].push_back(list.entries.size());
        list.entries.push_back(UgEntry{id, false, p});
        return 1;
    }
    case 'i': {
        // What is still pending belongs to the text before this line. Without this call a new
        // include would overwrite incl_path_ before the earlier one had reached its record.
        if (!complete_pending(err)) return 0;
        if (ndmp_version_ == 2) {
            // Steps back over the line and its newline, so that a later seek reads the "i" line
            // again. With offset_ 500 after a line of 19 characters, the stored start is 480. The
            // "D" entries below store the place after their line instead.
            ImpPath ip{offset_ - static_cast<uint64_t>(length_) - 1, nullptr};
            ip.table =
                ht__create_table(32, 2.0f, 2.0f, sizeof(ImpDir), inode_hash, inode_equal, err);
            if (ip.table == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
            paths_.push_back(ip);
            // The "D" lines up to the next include go into this table. Pass 2 takes the tables
            // from paths_ in the same order, one for each include.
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
        // When the text starts with a database id, only what follows the id is trimmed. rest
        // points into v, so v itself is shortened and incl_path_ receives the id and the path
        // together.
        if (qdbs__parse_db_id(v, name, &rest)) {
            if (rest != nullptr) fs__trim(const_cast<char *>(rest));
        } else {
            fs__trim(v);
        }
        incl_path_.assign(v, std::min(std::strlen(v), static_cast<size_t>(QIX_IXF_PATH_MAX)));
        have_incl_ = true;
        incl_pending_ = true;
        // The level comes on an "a" line after the include, so the value of the previous inclusion
        // is forgotten here. If no "a" line follows, complete_inclusion turns -1 into level 0.
        a_level_ = -1;
        // Names of the new inclusion are compared and nested from the top again, however deep the
        // previous one had ended.
        levels_.assign(1, Level{0, 0, false});
        p1_path_.clear();
        return 1;
    }
    case 'a':
        a_level_ = int_value(v);
        return 1;
    case 'p':
        if (!ndmp_ && valid_position_text(v)) ++positions_;
        return 1;
    case 'D': {
        if (ndmp_version_ != 2) return 1;
        if (p1_table_ == nullptr) return unrecognised(type, err);
        auto *e = static_cast<ImpDir *>(ht__get_new_entry(p1_table_));
        if (e == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        const char *p = v;
        qix__field_u64(&p, &e->inode);
        // This is the position just after the "D" line, where the entries of the directory begin;
        // pass 2 seeks to it when the directory's turn comes.
        e->offset = offset_;
        // The key passed is the field inside the entry itself, so it lives as long as the entry
        // does.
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
        // Only the base level is left, so there are more ascents than descents; removing it would
        // leave levels_ empty.
        if (levels_.size() == 1) {
            *err = QIX_ERR_DIR_UNDERFLOW;
            qix__wt(QIX_WT_ERROR, *err, "path stack underflow at line %llu\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        max_entries_ = std::max(max_entries_, levels_.back().entries);
        levels_.pop_back();
        // The parent's offset marks where names of that level start, so the path is cut back to
        // the parent's own prefix.
        p1_path_.resize(levels_.back().offset);
        // The cut has just removed the name that the next one would be compared with, so the first
        // name after an ascent is not checked for order.
        levels_.back().has_prev = false;
        qix__wt(QIX_WT_PROGRESS, 0, "P1 Line:%06llu  Depth: %02d, Ascending into: %s\n",
                static_cast<ull>(line_no_), static_cast<int>(levels_.size() - 1), p1_path_.c_str());
        return 1;
    }
    case 'I':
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
        // The level indexes prev_dates, so it is checked against the array's range before use. A
        // line with a bad field, a level out of range or a date of 0 is ignored, not refused.
        if (cur_incl_ != nullptr && qix__field_i32(&p, &level) == QIX_FIELD_COMMA &&
            qix__field_u32(&p, 10, &date) != QIX_FIELD_BAD && level >= 0 &&
            level <= QIX_ARCH_MAX_LEVEL && date != 0)
            cur_incl_->prev_dates[level] = date;
        return 1;
    }
    case 's': {
        // Pass 1 needs stat lines only to learn which ids are in use. Without user or group lists
        // there is nothing to mark.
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

// Reads the version, then an optional type, then one or two uuids, all separated by commas. The
// members are set only after every field has been accepted, so a refused line changes none of
// them.
int Import::pass1_n(char *v, int *err)
{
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
    // The first uuid field is parsed in any case, the second only if text is left. Without a
    // second one ids[1] stays nil and is stored as such.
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
    // The records hold the uuids as raw bytes, so both are put into network order before they are
    // copied.
    uu__to_network(&ids[0], &ids[0]);
    uu__to_network(&ids[1], &ids[1]);
    std::memcpy(edcf_, &ids[0], QIX_UUID_BYTES);
    std::memcpy(pos_uuid_, &ids[1], QIX_UUID_BYTES);
    ndmp_type_ = type;
    ndmp_version_ = static_cast<int>(version);
    ndmp_ = true;
    return 1;
}

// Checks one name against the one before it, replaces it in p1_path_ and opens a new level for a
// directory. Only counts, the sort flag and the path are kept; the names themselves are added in
// pass 2.
int Import::pass1_entry(char type, char *v, int *err)
{
    if (!have_incl_) {
        *err = QIX_ERR_ASCII_NO_PATH;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) entry at line %llu before any include\n",
                static_cast<ull>(line_no_));
        return 0;
    }
    if (std::strchr(v, '\\') != nullptr) qix__ixf_unescape(v);
    // Slashes are put between components further down, so leading ones are dropped here.
    // Descending in pass 2 drops them in the same way.
    while (*v == '/')
        ++v;
    Level &lv = levels_.back();
    size_t n = std::strlen(v);
    if (sorted_ && lv.has_prev) {
        // The previous name of this level is still in p1_path_, starting at the level's offset.
        // After "b", the name "a" compares lower and clears sorted_, while a repeated name does
        // not. Only the first break is reported, as the outer test then fails.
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
    // An "E" directory counts as one but is not entered, and no "-" line follows it, so it must
    // not open a level.
    if (type == 'E') return 1;
    if (levels_.size() - 1 >= QIX_IXF_MAX_LEVELS) {
        *err = QIX_ERR_NESTED_TOO_DEEP;
        qix__wt(QIX_WT_ERROR, *err, "directory nesting too deep at line %llu",
                static_cast<ull>(line_no_));
        return 0;
    }
    if (type == '=') {
        // Pass 2 appends the same "+" when it descends, so both passes see the same name.
        p1_path_ += '+';
        if (!recs_.empty()) recs_.back()->dir_marker = 1;
    }
    // An entry named just "/" has become empty by now and turns into "/" here; a name that already
    // ends in a slash gets no second one.
    if (p1_path_.empty() || p1_path_.back() != '/') p1_path_ += '/';
    // The offset is where names of the new level begin. From offset 0, "usr" makes "usr/" with
    // offset 4, then "bin" makes "usr/bin/" with offset 8; a "-" line cuts the path back to 4.
    levels_.push_back(Level{p1_path_.size(), 0, false});
    deepest_ = std::max(deepest_, static_cast<int>(levels_.size() - 1));
    qix__wt(QIX_WT_PROGRESS, 0, "P1 Line:%06llu  Depth: %02d, Descending into: %s\n",
            static_cast<ull>(line_no_), static_cast<int>(levels_.size() - 1), p1_path_.c_str());
    return 1;
}

// At most one of the two is pending at a time, because "@" and "i" lines call this before they
// raise their own flag.
int Import::complete_pending(int *err)
{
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
        qix__ug_ent **tail = heads[k];
        // Goes to the end of the list first, so that new entries follow those the record already
        // has.
        while (*tail != nullptr)
            tail = &(*tail)->next;
        for (UgEntry &e : lists[k]->entries) {
            if (!e.used) continue;
            // The mark is cleared as the entry is copied, so the next section starts with none. An
            // id used in two sections is marked twice and ends up in both records.
            e.used = false;
            // The name is stored directly behind the structure in the same block; the extra byte
            // is its terminator.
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
    // The marks collected so far belong to the previous record. This must come before the push
    // below, which changes what recs_.back() is.
    if (!recs_.empty() && !attach_used(recs_.back(), err)) return 0;
    if (section_ >= 0) ++section_;
    qix__wt(QIX_WT_STEP, 0, "%7llu backup section trigger -- vid %s, tag %s, fno %d, fsect %d\n",
            static_cast<ull>(line_no_), volid_, voltag_[0] != '\0' ? voltag_ : "<none>", file_no_,
            section_);
    auto *r = static_cast<qix__arch_rec *>(kd::qix::alloc_zeroed(kArecTag, sizeof(qix__arch_rec)));
    if (r == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    // The record is stored before it is filled, so that it can still be reached through recs_ when
    // a later allocation fails. continued_ grows in step, since pass 2 uses one index for both.
    recs_.push_back(r);
    continued_.push_back(false);
    // No archive number is known yet. Pass 2 takes amx from this record, so the real one has to be
    // set before that pass meets the section.
    r->amx = -1;
    r->rec_version = QIX_ARCH_VERSION;
    std::memcpy(r->version_text, version_, sizeof version_);
    std::memcpy(r->volume_id, volid_, sizeof volid_);
    std::memcpy(r->volume_tag, voltag_, sizeof voltag_);
    r->host = heap_text(host_);
    r->device = heap_text(device_);
    if (r->host == nullptr || r->device == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    r->ctime = static_cast<uint32_t>(ctime_);
    // A negative vol_ctime_ means that no volume time was given, and the section's own time stands
    // in.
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
    // An inclusion that is open when a section starts may go on in it, so the new record begins
    // with a copy. If section 1 has "/a" and section 2 later includes "/b", the second record
    // lists "/a", then "/b". continued_ tells pass 2 that the first of these has no "i" line of
    // its own in the section.
    if (cur_incl_ != nullptr) {
        size_t n = std::strlen(cur_incl_->path) + 1;
        auto *copy =
            static_cast<qix__incl_rec *>(kd::qix::alloc(kInclTag, sizeof(qix__incl_rec) + n));
        if (copy == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        std::memcpy(copy, cur_incl_, sizeof(qix__incl_rec) + n);
        // The copied link would tie the new record to the other record's list, so it is cut.
        copy->next = nullptr;
        r->inclusions = copy;
        // Later "I" and "P" lines are to change the copy in the new record, not the original.
        cur_incl_ = copy;
        continued_.back() = true;
    }
    return 1;
}

// Builds the inclusion only now, because its level arrives on a line after the include itself.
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
    // Inclusions are added at the end because pass 2 walks this list in file order and uses the
    // place in it as the index stored with positions.
    qix__incl_rec **tail = &recs_.back()->inclusions;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = inc;
    cur_incl_ = inc;
}

} // namespace kd::qix
