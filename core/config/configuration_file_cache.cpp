/* Cached configuration files of this host: fetched whole into memory with
 * reference counts, read and edited line by line through a cursor, written
 * back atomically. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "platform/files/checked_calls.h"
#include "platform/memory/memory.h"

namespace
{

const char kEntryTag[] = "CVcvcf/cache_entry";
const char kNameTag[] = "CVcvcf/cache_entry/path";
const char *const kDataTag = CVCF_FILE_DATA_TAG;

// Room added beyond a line that does not fit when inserting.
constexpr int kInsertSlack = 250;
constexpr int kDefaultMode = 0644;

using kd::cvcf::sys_error;

bool same_name(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Copes with a half-built entry, as new_entry starts from zeroed memory and each pointer is
// tested. It doesn't unlink, so a listed entry must be taken off the list first.
void free_entry(cvcf_cached_file *e)
{
    if (e->name != nullptr) mm__free(kNameTag, e->name);
    if (e->data != nullptr) mm__free(kDataTag, e->data);
    if (e->host != nullptr) cvd__free_copied_cdesc(&e->host);
    mm__free(kEntryTag, e);
}

// The one reference belongs to the caller. The text starts empty with the cursor at 0, and local
// stays 1 unless the remote path in cvcf__cache_file clears it.
cvcf_cached_file *new_entry(int kind, const char *name)
{
    auto *e = static_cast<cvcf_cached_file *>(mm__calloc(kEntryTag, 1, sizeof(cvcf_cached_file)));
    if (e == nullptr) return nullptr;
    e->refs = 1;
    e->local = 1;
    e->kind = kind;
    if (name != nullptr) {
        e->name = tx__malloc_and_copy(kNameTag, name);
        if (e->name == nullptr) {
            free_entry(e);
            return nullptr;
        }
    }
    return e;
}

void link_entry(cvcf_cached_file *e)
{
    kd::cvcf::State *s = kd::cvcf::state();
    e->next = s->files;
    s->files = e;
}

// Compares addresses without reading through e, so a handle already freed can be looked up. Having
// no state counts as an empty list.
bool on_list(const cvcf_cached_file *e)
{
    kd::cvcf::State *s = kd::cvcf::state();
    for (cvcf_cached_file *f = s != nullptr ? s->files : nullptr; f != nullptr; f = f->next)
        if (f == e) return true;
    return false;
}

void unlink_and_free(cvcf_cached_file *e)
{
    kd::cvcf::State *s = kd::cvcf::state();
    // p walks the links rather than the entries, so removing the head updates s->files by the same
    // assignment.
    for (cvcf_cached_file **p = &s->files; *p != nullptr; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            break;
        }
    }
    free_entry(e);
}

// Callers rule out negative offsets first, since data[at - 1] would read before the buffer. Offset
// 0 passes without touching data, which may be null in an empty entry.
bool line_start(const cvcf_cached_file *e, int at)
{
    return at == 0 || (at <= e->length && e->data[at - 1] == '\n');
}

// Allocates grown bytes, which must be no fewer than need, when need doesn't fit. On failure data
// and capacity are left unchanged.
bool reserve(cvcf_cached_file *e, int need, int grown)
{
    if (need <= e->capacity) return true;
    void *p =
        e->data != nullptr ? mm__realloc(kDataTag, e->data, grown) : mm__malloc(kDataTag, grown);
    if (p == nullptr) return false;
    e->data = static_cast<char *>(p);
    e->capacity = grown;
    return true;
}

// Reads the whole local file of (kind, name) into a new entry.
int fetch_local(int kind, const char *name, cvcf_cached_file **out, int *err)
{
    char path[CVCF_PATH_MAX];
    struct stat st;
    int fd = -1;
    if (!cvcf__find_local_file(kind, name, path, sizeof path, &st, &fd, err)) return 0;
    if (fd < 0) {
        cvcf_cached_file *e = new_entry(kind, name);
        if (e == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
        int cap = 0;
        if (!cvcf__read_dir(kind, path, name != nullptr ? name : "", &e->data, &e->length, &cap,
                            err)) {
            free_entry(e);
            return 0;
        }
        e->capacity = cap;
        e->directory = 1;
        *out = e;
        return 1;
    }
    // The file is read to its end, whatever size it had when found; a read
    // error fails the fetch.
    std::string bytes;
    int ok = kd::cvcf::read_whole_file(fd, bytes, err);
    close(fd);
    if (!ok) return 0;
    cvcf_cached_file *e = new_entry(kind, name);
    int size = static_cast<int>(bytes.size());
    // Lengths are held as int, so more than INT_MAX bytes is refused before size is used. An empty
    // file skips reserve and leaves data null.
    if (e == nullptr || bytes.size() > static_cast<size_t>(INT_MAX) ||
        (size > 0 && !reserve(e, size, size))) {
        if (e != nullptr) free_entry(e);
        return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    }
    if (size > 0) std::memcpy(e->data, bytes.data(), bytes.size());
    e->length = size;
    *out = e;
    return 1;
}

// Copies the line at the cursor without its newline. A cursor beyond length, possible after the
// text was shortened, also counts as the end.
int read_line(cvcf_cached_file *e, char *buf, int size, int *err)
{
    if (e->cursor >= e->length) return kd::cvcf::fail(err, CVCF_ERR_EOF);
    const char *start = e->data + e->cursor;
    const void *nl = std::memchr(start, '\n', static_cast<size_t>(e->length - e->cursor));
    int n = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - start)
                          : e->length - e->cursor;
    // Advanced before the size test, so a line that is too long is skipped and the next call reads
    // the one after it. With size 10 a line of 9 characters fits, as the terminating NUL takes the
    // last byte.
    e->cursor += n + (nl != nullptr ? 1 : 0);
    if (n >= size) return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    std::memcpy(buf, start, static_cast<size_t>(n));
    buf[n] = '\0';
    return 1;
}

} // namespace

void kd::cvcf::release_files(State &s)
{
    while (s.files != nullptr) {
        cvcf_cached_file *e = s.files;
        s.files = e->next;
        free_entry(e);
    }
}

// A hit adds a reference and returns the shared entry as it stands, including its cursor and edits
// not yet written, so rewind before reading from the top. Pair each success with one
// cvcf__free_cached_file.
int cvcf__cache_file(const cvd_cdesc *host, int kind, const char *name, cvcf_cached_file **entry,
                     int *err)
{
    *err = 0;
    *entry = nullptr;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_HANDLE);
    unsigned char local = 1;
    if (host != nullptr && !cvd__is_local_ref(host, &local, err)) return 0;
    if (local) host = nullptr;
    if (name != nullptr && *name == '\0') name = nullptr;
    for (cvcf_cached_file *e = s->files; e != nullptr; e = e->next) {
        bool same_host = local ? e->local != 0 : !e->local && cvd__equiv_cdesc(e->host, host);
        // In-memory entries (kind 0, no name, no host) are passed over, so each stays with the
        // caller that made it. An entry with 0 references that is still lingering does match, and
        // the hit revives it.
        if (same_host && e->kind == kind && same_name(e->name, name) && e->refs >= 0 &&
            !(e->kind == 0 && e->name == nullptr && e->host == nullptr)) {
            ++e->refs;
            e->linger_deadline = 0;
            *entry = e;
            return 1;
        }
    }
    cvcf_cached_file *e = nullptr;
    if (local) {
        if (!fetch_local(kind, name, &e, err)) return 0;
    } else {
        e = new_entry(kind, name);
        if (e == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
        e->local = 0;
        if (!cvd__copy_cdesc(host, &e->host, err) ||
            !kd::cvcf::fetch_remote(host, kind, name, e, err)) {
            free_entry(e);
            return 0;
        }
    }
    // Linked only once the load has succeeded, so a later search can't find a partly filled entry.
    link_entry(e);
    *entry = e;
    return 1;
}

// Drops one reference; the last release frees the entry at once unless linger is positive.
// Released at time 1000 with linger 30, it can be reused until a cvcf__process_timer call with now
// at 1030 or later frees it.
int cvcf__free_cached_file(cvcf_cached_file *entry, int linger, int *err)
{
    *err = 0;
    if (entry == nullptr || !on_list(entry)) return kd::cvcf::fail(err, CVCF_ERR_BAD_HANDLE);
    if (entry->refs <= 0) {
        if (linger <= 0) unlink_and_free(entry);
        return 1;
    }
    if (--entry->refs > 0) return 1;
    if (linger > 0) {
        entry->linger_deadline = static_cast<int64_t>(time(nullptr)) + linger;
        return 1;
    }
    unlink_and_free(entry);
    return 1;
}

int cvcf__process_timer(int64_t now, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return 1;
    cvcf_cached_file **p = &s->files;
    while (*p != nullptr) {
        cvcf_cached_file *e = *p;
        if (e->refs <= 0 && e->linger_deadline <= now) {
            *p = e->next;
            free_entry(e);
        } else {
            p = &e->next;
        }
    }
    return 1;
}

// Kind 0 with neither name nor host is what marks an entry as in-memory: cvcf__cache_file doesn't
// match it and cvcf__update refuses it.
int cvcf__create_inmem_file(cvcf_cached_file **entry, int *err)
{
    *err = 0;
    *entry = nullptr;
    if (kd::cvcf::state() == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_HANDLE);
    cvcf_cached_file *e = new_entry(0, nullptr);
    if (e == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    link_entry(e);
    *entry = e;
    return 1;
}

void cvcf__inv_file_data(cvcf_cached_file *entry)
{
    entry->length = 0;
    entry->cursor = 0;
}

// A length below 1 empties the entry and succeeds; null data with a positive length empties it and
// fails. The cursor isn't moved, so rewind before reading the new text from the top.
int cvcf__replace_text(cvcf_cached_file *entry, const char *data, int length, int *err)
{
    *err = 0;
    if (entry->directory) return kd::cvcf::fail(err, CVCF_ERR_DIR_NOT_ALLOWED);
    if (length < 1) {
        entry->length = 0;
        return 1;
    }
    if (data == nullptr) {
        entry->length = 0;
        return kd::cvcf::fail(err, CVCF_ERR_NO_DATA);
    }
    if (!reserve(entry, length, length)) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    std::memcpy(entry->data, data, static_cast<size_t>(length));
    entry->length = length;
    return 1;
}

void cvcf__rewind(cvcf_cached_file *entry)
{
    entry->cursor = 0;
}

int cvcf__tell(const cvcf_cached_file *entry)
{
    return entry->cursor;
}

// A position from 0 up must be the start of a line. A negative one means the offset -position and
// skips that test: -5 puts the cursor at 5 if the length is at least 5, even inside a line.
int cvcf__seek(cvcf_cached_file *entry, int position, int *err)
{
    *err = 0;
    if (position == CVCF_SEEK_END) {
        entry->cursor = entry->length;
        return 1;
    }
    if (position < 0) {
        if (position == INT_MIN || -position > entry->length)
            return kd::cvcf::fail(err, CVCF_ERR_BAD_CURSOR);
        entry->cursor = -position;
        return 1;
    }
    if (position > entry->length || !line_start(entry, position))
        return kd::cvcf::fail(err, CVCF_ERR_BAD_CURSOR);
    entry->cursor = position;
    return 1;
}

int cvcf__next_line(cvcf_cached_file *entry, char *buf, int size, int *err)
{
    *err = 0;
    return read_line(entry, buf, size, err);
}

// Returns 0 with *err at 0 when the lines run out, so a caller can tell the end from a failure,
// which leaves its code in *err.
int cvcf__next_line_cb(cvcf_cached_file *entry, char *buf, int size, int *err)
{
    *err = 0;
    if (read_line(entry, buf, size, err)) return 1;
    if (*err == CVCF_ERR_EOF) *err = 0;
    return 0;
}

// Puts text and a newline before the line at the cursor, then moves the cursor past them, so
// repeated calls insert lines in order. With "ab" at cursor 0 of "x\n", add is 3, length goes from
// 2 to 5 and the cursor ends at 3.
int cvcf__insert_line(cvcf_cached_file *entry, const char *text, int *err)
{
    *err = 0;
    int at = entry->cursor;
    if (at > entry->length) return kd::cvcf::fail(err, CVCF_ERR_EOF);
    if (at < 0 || (at != entry->length && !line_start(entry, at)))
        return kd::cvcf::fail(err, CVCF_ERR_BAD_CURSOR);
    size_t n = std::strlen(text);
    if (n >= CVCF_INSERT_LINE_MAX) return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    int add = static_cast<int>(n) + 1;
    if (!reserve(entry, entry->length + add, entry->capacity + add + kInsertSlack))
        return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    std::memmove(entry->data + at + add, entry->data + at, static_cast<size_t>(entry->length - at));
    std::memcpy(entry->data + at, text, n);
    entry->data[at + add - 1] = '\n';
    entry->length += add;
    entry->cursor = at + add;
    return 1;
}

// The cursor stays at the same offset, which then starts the following line. In "a\nbc\nd\n" with
// the cursor at 2, end is 5, 3 bytes go, and the cursor is at the start of "d".
int cvcf__delete_line(cvcf_cached_file *entry, int *err)
{
    *err = 0;
    int at = entry->cursor;
    if (at < 0 || at > entry->length || !line_start(entry, at))
        return kd::cvcf::fail(err, CVCF_ERR_BAD_CURSOR);
    if (at == entry->length) return kd::cvcf::fail(err, CVCF_ERR_EOF);
    const void *nl = std::memchr(entry->data + at, '\n', static_cast<size_t>(entry->length - at));
    int end = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - entry->data) + 1
                            : entry->length;
    std::memmove(entry->data + at, entry->data + end, static_cast<size_t>(entry->length - end));
    entry->length -= end - at;
    return 1;
}

// The template's text goes only into the cached entry, so cvcf__update is needed to write it to
// the file.
int cvcf__new_file(const cvd_cdesc *host, int kind, const char *name, const char *template_name,
                   cvcf_cached_file **entry, int *err)
{
    *err = 0;
    *entry = nullptr;
    if (!cvcf__fileop(host, CVCF_FILEOP_CREATE, kind, name, 0, err)) return 0;
    if (!cvcf__cache_file(host, kind, name, entry, err)) return 0;
    if (template_name == nullptr || *template_name == '\0') return 1;
    cvcf_cached_file *t = nullptr;
    // Template errors are kept in terr, so the call still succeeds with the entry as loaded when
    // the template can't be read.
    int terr = 0;
    if (cvcf__cache_file(host, kind, template_name, &t, &terr)) {
        if (!t->directory) cvcf__replace_text(*entry, t->data, t->length, &terr);
        cvcf__free_cached_file(t, 0, &terr);
    }
    return 1;
}

int cvcf__local_update_int(int kind, const char *name, const char *data, int length, int *err)
{
    return kd::cvcf::write_local_file(kind, name, data, length, kDefaultMode, kd::cvcf::kKeepMode,
                                      err);
}

int cvcf__local_update(cvcf_cached_file *entry, int *err)
{
    // An entry given a mode (a class holding secrets) narrows the file to it;
    // any other keeps the mode of the file it replaces.
    int mode = entry->mode != 0 ? entry->mode : kDefaultMode;
    if (!kd::cvcf::write_local_file(entry->kind, entry->name, entry->data, entry->length, mode,
                                    entry->mode != 0 ? entry->mode : kd::cvcf::kKeepMode, err))
        return 0;
    // Done only after the write succeeds; the file is already written, so failure to set the flag
    // is ignored.
    if (entry->kind == CVCF_NK_CONFIG_FILE) {
        int ignored = 0;
        cvd__set_server_flags(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, CVD_SF_REREAD,
                              &ignored);
    }
    return 1;
}

int cvcf__update(cvcf_cached_file *entry, int *err)
{
    *err = 0;
    if (entry->local && entry->host == nullptr && entry->kind == 0 && entry->name == nullptr)
        return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM); // an in-memory file goes nowhere
    int ok = entry->local ? cvcf__local_update(entry, err) : kd::cvcf::update_remote(entry, err);
    // The flag is set on the host that holds the file, local or remote, and failure to set it
    // doesn't change the result.
    if (ok && entry->kind == CVCF_NK_DATASET) {
        int ignored = 0;
        cvd__set_server_flags(entry->local ? &cvd__local_cdesc : entry->host,
                              CVU_COMPONENT_KDSCHEDULED, nullptr, CVCF_SCHEDULER_DATASET_FLAG,
                              &ignored);
    }
    return ok;
}
