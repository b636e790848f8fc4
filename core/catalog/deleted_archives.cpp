/* The deleted-archive manager: the record list, the deletion files with
 * their whole-file locks, and moving records between the two. */
#include "core/catalog/deleted_archives.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace kd::qda
{

// Keeps a per-thread list of lost image sections and moves it to and from locked text files, one
// record per line. Records enter through qda__add_deletion, either from a caller or from lines
// parsed by qda__read. Writing sorts them by client with group and write_group, which take the
// first file number nobody has locked. A reader calls qda__read in update mode, sets done on what
// it handled, then calls qda__update, which rewrites the files and passes unfiled records to
// qda__append. qda__append refuses to run while the file list holds anything, so files must be
// dropped first.
struct State {
    qda_record *records = nullptr;
    qda_file *files = nullptr;
};

} // namespace kd::qda

namespace
{

using kd::qda::State;

// The row with code 0 and a null text ends the table.
const er_table_row error_table[] = {QDA_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QdaModule = kd::Module<State, TLS_CONSUMER_QDA, QDA_VERSION>;

const char kRecordTag[] = "CVqda/deleted arch record";
const char kRecordFreeTag[] = "CVqda/arch record";
const char kFileTag[] = "CVqda/file record";

/* A line is formatted into this many bytes, and read back in pieces of at
 * most kLineMax characters. */
constexpr int kLineBuffer = 203;
constexpr int kLineMax = 200;
constexpr int kLeafMax = 255;
const char kPrefix[] = ".deletions.";

State *state()
{
    return QdaModule::state();
}

const uu_uuid &or_nil(const uu_uuid *u)
{
    return u != nullptr ? *u : uu__nil;
}

bool same_uuid(const uu_uuid &a, const uu_uuid &b)
{
    return uu__compare(&a, &b) == 0;
}

// The field must have room for QDA_TEXT_MAX + 1 bytes. Longer text is cut to 31 characters and a
// null text becomes an empty string, so the stored field is always terminated.
void copy_text(char *field, const char *text)
{
    std::snprintf(field, QDA_TEXT_MAX + 1, "%s", text != nullptr ? text : "");
}

/* Detaches and frees a record. */
void drop_record(State &s, qda_record *r)
{
    for (qda_record **p = &s.records; *p != nullptr; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            mm__free(kRecordFreeTag, r);
            return;
        }
    }
}

// Setting fd to -1 lets a file be closed now and dropped later without closing a reused descriptor
// number. qda__update also uses the negative fd to skip such files.
void close_file(qda_file *f)
{
    if (f->fd >= 0) close(f->fd); /* the lock goes with the descriptor */
    f->fd = -1;
}

/* Detaches, closes and frees a file record; its records no longer name it. */
void drop_file(State &s, qda_file *f)
{
    for (qda_file **p = &s.files; *p != nullptr; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            // Records outlive their file, so their pointers must be cleared before it is freed.
            // From then on qda__update and qda__append treat them as belonging to no file.
            for (qda_record *r = s.records; r != nullptr; r = r->next)
                if (r->file == f) r->file = nullptr;
            close_file(f);
            mm__free(kFileTag, f);
            return;
        }
    }
}

// p points at the link that leads to the current record, so removing the head needs no special
// case. After a removal p stays put, because the link already names the following record.
template <typename Pred> void drop_records_if(State &s, Pred pred)
{
    for (qda_record **p = &s.records; *p != nullptr;) {
        qda_record *r = *p;
        if (pred(r)) {
            *p = r->next;
            mm__free(kRecordFreeTag, r);
        } else {
            p = &r->next;
        }
    }
}

void drop_everything(State &s)
{
    while (s.records != nullptr)
        drop_record(s, s.records);
    while (s.files != nullptr)
        drop_file(s, s.files);
}

/* Writes one record's line. */
int write_record(int fd, const qda_record *r, int *err)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(&r->client, uuid);
    std::string id = tx__tokenize(r->volume_id);
    std::string tag = tx__tokenize(r->volume_tag);
    char line[kLineBuffer];
    // read_line finds the values by position, from the recorded time at 0 to the uuid at 8, so the
    // order here and there must agree. The widths only pad; a longer value pushes the rest of the
    // line to the right.
    int n = std::snprintf(line, sizeof line, "%11d %-22s %-22s %11d %5d %2d %11d %d %s\n",
                          r->recorded_time, id.c_str(), tag.c_str(), r->vs_create_time,
                          r->file_number, r->section, r->image_create_time, r->flag, uuid);
    // With a 203-byte buffer at most 202 characters are stored, so an overlong line gets its
    // newline at index 201 and its tail is lost.
    if (n >= kLineBuffer) {
        /* A cut line still ends its own line, so the next one reads whole. */
        n = kLineBuffer - 1;
        line[n - 1] = '\n';
    }
    // write may accept fewer bytes than asked, so the loop continues from done until the line is
    // out. An interrupted call is repeated, while a result of 0 ends the loop as an error instead
    // of spinning.
    for (int done = 0; done < n;) {
        ssize_t put = write(fd, line + done, size_t(n - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            *err = errno;
            return 0;
        }
        if (put == 0) {
            *err = QDA_ERR_SHORT_WRITE;
            return 0;
        }
        done += int(put);
    }
    return 1;
}

// The client matters only for QDA_MARK_OWN_DIR; unclaimed records of different clients share one
// file. Records already done never count, which keeps them from being written again.
bool pending(const qda_record *r, int mark, const uu_uuid &client)
{
    return !r->done && r->group_mark == mark &&
           (mark != QDA_MARK_OWN_DIR || same_uuid(r->client, client));
}

/* Writes the pending records of a group (mark QDA_MARK_OWN_DIR: those of
 * the client; QDA_MARK_UNCLAIMED: every such record, to an unclaimed file)
 * to the first deletion file that is free, then drops them or marks them
 * done. */
int write_group(State &s, int mark, const uu_uuid &client, bool drop, int *err)
{
    // Looking for work first keeps an empty group from creating and locking a deletion file.
    bool any = false;
    for (qda_record *r = s.records; r != nullptr && !any; r = r->next)
        any = pending(r, mark, client);
    if (!any) return 1;

    const uu_uuid &owner = mark == QDA_MARK_OWN_DIR ? client : uu__nil;
    qda_file *f = nullptr;
    // Only a locked file moves the search on; another error ends it at once. If numbers 0 and 1
    // are locked, the group goes to number 2, which is created when missing. After number 30 the
    // search gives up and the records stay in the list.
    for (int n = 0; n <= QDA_MAX_FILE && f == nullptr; ++n) {
        if (qda__open(&owner, n, QDA_OPEN_UPDATE | QDA_OPEN_CREATE, &f, err)) break;
        if (*err != QDA_ERR_FILE_IN_USE) return 0;
        f = nullptr;
    }
    if (f == nullptr) return 0; /* QDA_ERR_FILE_IN_USE stands */
    // The file is not opened in append mode and its offset starts at 0, so without this seek the
    // new lines would overwrite existing ones.
    int ok = lseek(f->fd, 0, SEEK_END) >= 0 ? 1 : (*err = errno, 0);
    for (qda_record *r = s.records, *next; ok && r != nullptr; r = next) {
        // The successor is fetched before drop_record can free r.
        next = r->next;
        if (!pending(r, mark, client)) continue;
        ok = write_record(f->fd, r, err);
        if (!ok) break;
        if (drop)
            drop_record(s, r);
        else
            r->done = 1;
    }
    // Dropping the file closes it and so releases the lock, also after a failed write. Records
    // written before the failure are already dropped or marked done; the later ones are still
    // pending.
    drop_file(s, f);
    return ok;
}

// CVCF_NO_CREATE keeps the question from making the directory it asks about. A path that cannot be
// built counts as a missing directory.
bool history_dir_exists(const uu_uuid &client)
{
    char rel[UU_STRING_SIZE];
    cvcf__make_obj_rel_path(&client, nullptr, rel);
    char path[FS_PATH_MAX];
    int err;
    if (!cvcf__build_name(CVCF_NK_HOST_HISTORY_DIR, rel, path, sizeof path, CVCF_NO_CREATE, &err))
        return false;
    struct stat st;
    return cs__stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Gives the client of the first record without a mark, and every other
 * record of that client, QDA_MARK_OWN_DIR when the client's history
 * directory exists, else QDA_MARK_UNCLAIMED. Returns that first record, or
 * none when every record has a mark. */
qda_record *group(State &s)
{
    qda_record *first = s.records;
    while (first != nullptr && first->group_mark != QDA_MARK_NONE)
        first = first->next;
    if (first == nullptr) return nullptr;
    /* The unknown client's "directory" would be the unclaimed one itself. */
    bool own = !same_uuid(first->client, uu__nil) && history_dir_exists(first->client);
    const uu_uuid client = first->client;
    // Records before first already have marks, so the scan can start there. Each call marks at
    // least first itself, which is why loops that call group until it returns null come to an end.
    for (qda_record *r = first; r != nullptr; r = r->next)
        if (r->group_mark == QDA_MARK_NONE && same_uuid(r->client, client))
            r->group_mark = own ? QDA_MARK_OWN_DIR : QDA_MARK_UNCLAIMED;
    return first;
}

void clear_marks(State &s)
{
    for (qda_record *r = s.records; r != nullptr; r = r->next)
        r->group_mark = QDA_MARK_NONE;
}

/* A whole decimal number within int32. */
bool decimal(const std::string &t, long long *value)
{
    size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    // An empty string, a lone minus sign and more than ten digits are refused. Ten digits cannot
    // overflow long long, so the int32 check can wait until the end: 2147483648 fails there, while
    // -2147483648 passes.
    if (i == t.size() || t.size() - i > 10) return false;
    long long v = 0;
    for (size_t j = i; j < t.size(); ++j) {
        if (t[j] < '0' || t[j] > '9') return false;
        v = v * 10 + (t[j] - '0');
    }
    if (i == 1) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = v;
    return true;
}

/* Adds one line's record; a line that does not parse is skipped. */
int read_line(qda_file *f, const std::string &line, int *err)
{
    std::vector<std::string> t;
    tx_token_state ts{};
    ts.cursor = line.c_str();
    ts.flags = TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY | TX_TOK_MAX_LENGTH;
    ts.max_length = kLineBuffer;
    char token[kLineBuffer];
    int terr = 0;
    // Nine fields make a full line. Reading stops after ten tokens, and a tenth is ignored.
    while (t.size() < 10 && tx__next_token_int(&ts, token, &terr))
        t.emplace_back(token);
    // v uses the same positions as t; entries 1, 2 and 8 are text and stay unused. v[0] first
    // serves as scratch space for the form test. In an older line "900000000 VOL1 899990000 3 1
    // 899999000 0 uuid", field 5 is 899999000, above 86400, and field 2 is a number, so an empty
    // tag is inserted and the eight fields become nine. In the newer form field 5 is a section,
    // which cannot exceed 32767.
    long long v[9] = {};
    /* The older form has no tag: its sixth field is already the image's
     * creation time. */
    if (t.size() >= 6 && decimal(t[5], &v[0]) && v[0] > 86400 && decimal(t[2], &v[0]))
        t.insert(t.begin() + 2, std::string());
    if (t.size() < 9) return 1;
    for (int i : {0, 3, 4, 5, 6, 7})
        if (!decimal(t[size_t(i)], &v[i])) return 1;
    /* A file number or section beyond its 16-bit field would be kept as
       another image's. */
    for (int i : {4, 5})
        if (v[i] < INT16_MIN || v[i] > INT16_MAX) return 1;
    uu_uuid client;
    int uerr;
    // An unreadable uuid does not cost the record; it is kept as one of an unknown client.
    if (!uu__from_string(&client, t[8].c_str(), &uerr)) client = uu__nil;
    qda_record *r;
    int created;
    if (!qda__add_deletion(t[1].c_str(), t[2].c_str(), int32_t(v[3]), int(v[4]), int(v[5]),
                           int32_t(v[6]), &client, int(v[7]), &r, &created, err))
        return 0;
    // This also applies to a record that was already in the list, so one found in two files
    // belongs to the file read last.
    r->file = f;
    r->read_from_file = 1;
    // Here the mark says that the record came from the qda__read in progress, which uses it to
    // drop these records on failure. group assigns marks anew before anything is written.
    r->group_mark = QDA_MARK_OWN_DIR;
    // A record that was already listed keeps its earlier time, since the recorded time is not part
    // of the comparison.
    if (created) r->recorded_time = int32_t(v[0]);
    return 1;
}

// Carries the arguments of qda__read through the untyped pointer of fs__enumdir. client may be
// null, which qda__open takes as nil.
struct EnumContext {
    const uu_uuid *client;
    int mode;
};

int qda__enum_int(const char *, struct dirent *entry, void *arg, int *err)
{
    auto *ctx = static_cast<EnumContext *>(arg);
    const char *name = entry->d_name;
    if (std::strlen(name) > kLeafMax) {
        *err = FS_ERR_LEAF_TOO_LONG;
        return 0;
    }
    // The prefix is 11 characters without its NUL, so ".deletions.12" gives 12. Names such as
    // ".deletions.bak" or ".deletions.-1" are passed over with a return of 1, so unrelated files
    // do not make the read fail.
    size_t plen = sizeof kPrefix - 1;
    long long n;
    if (std::strncmp(name, kPrefix, plen) != 0 || !decimal(name + plen, &n) || name[plen] == '-')
        return 1;
    qda_file *f;
    int flags = (ctx->mode & QDA_READ_UPDATE) ? QDA_OPEN_UPDATE : QDA_OPEN_READ;
    if (!qda__open(ctx->client, int(n), flags, &f, err)) return 0;
    f->enumerated = 1;
    return 1;
}

} // namespace

int qda__init(void)
{
    return QdaModule::init([](State &) {
        cvcf__init();
        cvu__init();
        er__init();
        fs__init();
        ti__init();
        tx__init();
        mm__init();
        uu__init();
        er__register("DV.qda", "KD deleted archive mgr", error_table);
    });
}

void qda__term(void)
{
    // The lists are freed first, while the memory module is still up. The modules are then ended
    // in the reverse of their init order.
    QdaModule::term([](State &s) {
        drop_everything(s);
        uu__term();
        mm__term();
        tx__term();
        ti__term();
        fs__term();
        er__term();
        cvu__term();
        cvcf__term();
    });
}

int qda__add_deletion(const char *volume_id, const char *volume_tag, int32_t vs_create_time,
                      int file_number, int section, int32_t image_create_time,
                      const uu_uuid *client, int flag, qda_record **record, int *created, int *err)
{
    *err = 0;
    *created = 0;
    *record = nullptr;
    State *s = state();
    if (s == nullptr) {
        *err = QDA_ERR_NO_MEMORY;
        return 0;
    }
    // The arguments are cut and narrowed into probe before the search, so they are compared in the
    // form in which they are stored. A 40-character volume id added twice therefore finds its
    // 31-character record. The zeroed probe also gives a new record a null next, no file and no
    // mark.
    qda_record probe{};
    copy_text(probe.volume_id, volume_id);
    copy_text(probe.volume_tag, volume_tag);
    probe.vs_create_time = vs_create_time;
    probe.file_number = int16_t(file_number);
    probe.section = int16_t(section);
    probe.image_create_time = image_create_time;
    probe.client = or_nil(client);
    probe.flag = static_cast<unsigned char>(flag);

    // When nothing matches, tail ends at the last null link, where the new record is attached. The
    // list thus keeps the order of arrival.
    qda_record **tail = &s->records;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        const qda_record *r = *tail;
        if (std::strcmp(r->volume_id, probe.volume_id) == 0 &&
            std::strcmp(r->volume_tag, probe.volume_tag) == 0 &&
            r->vs_create_time == probe.vs_create_time && r->file_number == probe.file_number &&
            r->section == probe.section && r->image_create_time == probe.image_create_time &&
            same_uuid(r->client, probe.client) && r->flag == probe.flag) {
            *record = *tail;
            return 1;
        }
    }
    auto *r = static_cast<qda_record *>(mm__calloc(kRecordTag, 1, int(sizeof(qda_record))));
    if (r == nullptr) {
        *err = QDA_ERR_NO_MEMORY;
        return 0;
    }
    *r = probe;
    r->recorded_time = int32_t(std::time(nullptr));
    *tail = r;
    *record = r;
    *created = 1;
    return 1;
}

int qda__make_path(const uu_uuid *client, int n, char *buffer, int size, int *err)
{
    char number[16], rel[UU_STRING_SIZE + 16];
    std::snprintf(number, sizeof number, "%d", n);
    cvcf__make_obj_rel_path(&or_nil(client), number, rel);
    return cvcf__build_name(CVCF_NK_DELETIONS, rel, buffer, size < FS_PATH_MAX ? size : FS_PATH_MAX,
                            CVCF_CREATE, err);
}

int qda__open(const uu_uuid *client, int n, int flags, qda_file **file, int *err)
{
    *err = 0;
    *file = nullptr;
    State *s = state();
    if (s == nullptr) {
        *err = QDA_ERR_NO_MEMORY;
        return 0;
    }
    char path[FS_PATH_MAX];
    if (!qda__make_path(client, n, path, sizeof path, err)) return 0;
    // QDA_OPEN_* values are translated one by one and must not be passed to open directly.
    // O_CLOEXEC matters for the lock: a program started by this process would otherwise inherit
    // the descriptor and keep the file locked after it is closed here.
    int os_flags = O_CLOEXEC | ((flags & QDA_OPEN_UPDATE) ? O_RDWR : O_RDONLY) |
                   ((flags & QDA_OPEN_CREATE) ? O_CREAT : 0);
    int fd = cs__open(path, os_flags, 0644);
    if (fd < 0) {
        *err = errno;
        return 0;
    }
    /* A whole-file lock that read-only opens take too and that two opens in
     * one process contend for; a writer never waits for it. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *err = errno == EWOULDBLOCK ? QDA_ERR_FILE_IN_USE : errno;
        close(fd);
        return 0;
    }
    auto *f = static_cast<qda_file *>(mm__calloc(kFileTag, 1, int(sizeof(qda_file))));
    if (f == nullptr) {
        close(fd);
        *err = QDA_ERR_NO_MEMORY;
        return 0;
    }
    f->open_flags = flags;
    f->fd = fd;
    f->client = or_nil(client);
    // The whole FS_PATH_MAX buffer is copied, so that constant must not exceed the 260 bytes of
    // the path field.
    std::memcpy(f->path, path, sizeof path);
    f->next = s->files;
    s->files = f;
    *file = f;
    return 1;
}

int qda__read_int(qda_file *file, int *err)
{
    *err = 0;
    std::string content;
    if (lseek(file->fd, 0, SEEK_SET) < 0) {
        *err = errno;
        return 0;
    }
    char buf[8192];
    for (;;) {
        ssize_t got = read(file->fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *err = errno;
            return 0;
        }
        if (got == 0) break;
        content.append(buf, size_t(got));
    }
    /* Lines are taken as a reader with a 200-character buffer takes them: a
     * longer line comes back as more than one. */
    for (size_t at = 0; at < content.size();) {
        size_t nl = content.find('\n', at);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        // A line of 201 bytes with its newline is read as 200 characters and then a lone newline,
        // which becomes an empty line and is skipped by read_line.
        if (end - at > size_t(kLineMax)) end = at + kLineMax;
        std::string line = content.substr(at, end - at);
        at = end;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!read_line(file, line, err)) return 0;
    }
    file->read = 1;
    return 1;
}

int qda__read(const uu_uuid *client, int mode, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) {
        *err = QDA_ERR_NO_MEMORY;
        return 0;
    }
    // Files from earlier calls can still be in the list. Clearing their flags, and the marks of
    // all records, confines the reading and the cleanup below to what this call finds.
    for (qda_file *f = s->files; f != nullptr; f = f->next)
        f->enumerated = 0;
    clear_marks(*s);

    char rel[UU_STRING_SIZE], dir[FS_PATH_MAX];
    cvcf__make_obj_rel_path(&or_nil(client), nullptr, rel);
    EnumContext ctx{client, mode};
    bool ok =
        cvcf__build_name(CVCF_NK_HOST_HISTORY_DIR, rel, dir, sizeof dir, CVCF_NO_CREATE, err) &&
        fs__enumdir(dir, qda__enum_int, &ctx, err);
    // Reading starts only after every matching file has been opened and locked, so one file in use
    // fails the call before any line is parsed.
    for (qda_file *f = s->files; ok && f != nullptr; f = f->next)
        if (f->enumerated) ok = qda__read_int(f, err);
    if (!ok) {
        int e = *err;
        for (qda_file *f = s->files, *next; f != nullptr; f = next) {
            next = f->next;
            if (f->enumerated) drop_file(*s, f);
        }
        drop_records_if(*s, [](qda_record *r) { return r->group_mark == QDA_MARK_OWN_DIR; });
        *err = e;
        return 0;
    }
    for (qda_file *f = s->files, *next; f != nullptr; f = next) {
        next = f->next;
        if (!f->enumerated) continue;
        if (f->open_flags & QDA_OPEN_UPDATE) {
            bool gave = false;
            for (qda_record *r = s->records; r != nullptr && !gave; r = r->next)
                gave = r->file == f;
            if (!gave) {
                // The path lives in the file record, so the unlink must come before drop_file
                // frees it.
                cs__unlink(f->path);
                drop_file(*s, f);
            }
        } else {
            // The closed file stays in the list because its records still point to it.
            close_file(f);
        }
    }
    return 1;
}

int qda__update(int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) return 1;
    int ok = 1;
    for (qda_file *f = s->files; f != nullptr; f = f->next) {
        // Files read without QDA_READ_UPDATE are closed by now and cannot be written. Their
        // records are only dropped from memory below.
        if (f->fd < 0) continue;
        bool any_done = false, any_foreign = false;
        for (qda_record *r = s->records; r != nullptr; r = r->next) {
            if (r->file != f) continue;
            any_done = any_done || r->done;
            any_foreign = any_foreign || !r->read_from_file;
        }
        int e = 0;
        // A done record can only be removed by rewriting the whole file. With A done and B and C
        // not, the file is emptied and B and C are written, including any that were not read from
        // it. If all are done the file is left empty, and a later qda__read in update mode deletes
        // it.
        if (any_done) {
            // Truncating does not move the offset, which reading left at the old end. Without the
            // seek the new lines would follow a gap of zero bytes.
            if (ftruncate(f->fd, 0) != 0 || lseek(f->fd, 0, SEEK_SET) < 0) e = errno;
            for (qda_record *r = s->records; e == 0 && r != nullptr; r = r->next)
                if (r->file == f && !r->done && !write_record(f->fd, r, &e)) break;
        } else if (any_foreign) {
            if (lseek(f->fd, 0, SEEK_END) < 0) e = errno;
            for (qda_record *r = s->records; e == 0 && r != nullptr; r = r->next)
                if (r->file == f && !r->read_from_file && !write_record(f->fd, r, &e)) break;
        }
        // The first error is the one reported, but the remaining files are still processed.
        if (e != 0 && ok) {
            ok = 0;
            *err = e;
        }
    }
    // This must come before the files are dropped. drop_file clears the file pointer of its
    // records, and qda__append would then take them for unfiled ones and write them a second time.
    drop_records_if(*s, [](qda_record *r) { return r->file != nullptr; });
    while (s->files != nullptr)
        drop_file(*s, s->files);
    if (s->records != nullptr) {
        int e;
        if (!qda__append(&e) && ok) {
            ok = 0;
            *err = e;
        }
    }
    return ok;
}

int qda__append(int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) return 1;
    // The list must be empty, not merely without open descriptors: files that a read-only
    // qda__read has closed also count.
    if (s->files != nullptr) {
        *err = QDA_ERR_FILES_OPEN_ON_APPEND;
        return 0;
    }
    drop_records_if(*s, [](qda_record *r) { return r->done != 0; });
    clear_marks(*s);
    while (qda_record *first = group(*s)) {
        if (first->group_mark != QDA_MARK_OWN_DIR) continue;
        // The uuid is copied because write_group frees first while it is still comparing clients.
        const uu_uuid client = first->client;
        if (!write_group(*s, QDA_MARK_OWN_DIR, client, true, err)) return 0;
    }
    // All unclaimed records are left for one pass at the end, so they share a single file instead
    // of taking one per client.
    if (!write_group(*s, QDA_MARK_UNCLAIMED, uu__nil, true, err)) return 0;
    if (s->files != nullptr) {
        *err = QDA_ERR_FILES_CACHED;
        return 0;
    }
    if (s->records != nullptr) {
        *err = QDA_ERR_RECORDS_CACHED;
        return 0;
    }
    return 1;
}

int qda__redistribute(int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) return 1;
    clear_marks(*s);
    while (qda_record *first = group(*s)) {
        if (first->group_mark != QDA_MARK_OWN_DIR) continue;
        const uu_uuid client = first->client;
        // With drop false the moved records are marked done and stay in the list, so that
        // qda__update knows to remove them from the files they came from. They are written to the
        // new file before the old one is rewritten, so a failure in between leaves a duplicate
        // line and not a lost one.
        if (!write_group(*s, QDA_MARK_OWN_DIR, client, false, err)) return 0;
    }
    return qda__update(err);
}

// The pointer stays owned by the list. A caller must not hold on to it across calls that drop
// records, such as qda__append, qda__update or qda__free.
qda_record *qda__get_arch_thread(void)
{
    State *s = state();
    return s != nullptr ? s->records : nullptr;
}

void qda__free(void)
{
    State *s = state();
    if (s != nullptr) drop_everything(*s);
}

int qda__free_arch(qda_record *record, int *err)
{
    *err = 0;
    State *s = state();
    // The argument is only compared with the list's own pointers and never read through, so null
    // simply ends in QDA_ERR_NO_SUCH_RECORD.
    for (qda_record *r = s != nullptr ? s->records : nullptr; r != nullptr; r = r->next) {
        if (r == record) {
            drop_record(*s, r);
            return 1;
        }
    }
    *err = QDA_ERR_NO_SUCH_RECORD;
    return 0;
}

int qda__free_file(qda_file *file, int *err)
{
    *err = 0;
    State *s = state();
    for (qda_file *f = s != nullptr ? s->files : nullptr; f != nullptr; f = f->next) {
        if (f == file) {
            // The file's records stay in the list without a file, so a later qda__update writes
            // those not done through qda__append.
            drop_file(*s, f);
            return 1;
        }
    }
    *err = QDA_ERR_NO_SUCH_FILE;
    return 0;
}
