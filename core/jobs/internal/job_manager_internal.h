/* What the job manager's files share. */
#ifndef KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H
#define KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/internal/big_endian.h"
#include "core/jobs/job_manager.h"
#include "platform/memory/memory.h"

namespace kd::rj
{

/* A user's numbering (tag "DVrj/user seq"). */
struct UserSeq {
    UserSeq *next;
    char *user; /* null: ids without a user part */
    int low, high, last;
};

struct State {
    rj_type_ops ops[RJ_TYPE_COUNT];
    UserSeq *users;
    unsigned char *bulk;
    int bulk_capacity;
    int bulk_length;
    rj_free_run_data_fn free_run_data;
};

/* The thread's state, or null before rj__init. */
State *state();

/* Makes the file written at temp on fd (left open) the file at path: its
 * data synced, renamed over path, then path's directory synced, so that a
 * crash or a power cut leaves the old file or the new one, whole. false
 * with *err a system code (temp removed when the rename did not happen). */
bool replace_synced(int fd, const std::string &temp, const std::string &path, int *err);

/* Copies a text under tag; null when memory is short. */
char *copy_text(const char *tag, const char *text, int length);

/* Network byte order over an unaligned cursor: the core's big-endian
 * words. */
inline void put32(unsigned char *p, uint32_t v)
{
    kd::put_be32(p, v);
}
inline void put16(unsigned char *p, uint16_t v)
{
    kd::put_be16(p, v);
}
inline uint32_t get32(const unsigned char *p)
{
    return kd::get_be32(p);
}
inline uint16_t get16(const unsigned char *p)
{
    return kd::get_be16(p);
}

/* The head of a type's wire form: its version (1 or 2, the result) and in
 * *header the length of the fixed part that version has. 0 with the type's
 * skew code when fewer bytes remain, RJ_ERR_BAD_VERSION for another
 * version. */
inline int wire_head(const unsigned char *start, int left, int header_v1, int header_v2, int skew,
                     int *header, int *err)
{
    if (left < 1) return *err = skew, 0;
    int v = start[0];
    if (v != 1 && v != 2) return *err = RJ_ERR_BAD_VERSION, 0;
    *header = v == 2 ? header_v2 : header_v1;
    if (left < *header) return *err = skew, 0;
    return v;
}

/* The head of a version 1 block that carries its total length at byte 4:
 * the count of the block's bytes after its header, the only ones its
 * decoder may look at, with the total in *total. -1 with RJ_ERR_BAD_VERSION
 * for another version, or with the type's skew code when fewer bytes remain
 * than the header or the total says. */
inline int block_head(const unsigned char *start, int left, int header, int skew, uint32_t *total,
                      int *err)
{
    if (left >= 1 && start[0] != 1) return *err = RJ_ERR_BAD_VERSION, -1;
    if (left < header) return *err = skew, -1;
    *total = get32(start + 4);
    left -= header;
    if (*total < (uint32_t)header || *total - header > (uint32_t)left) return *err = skew, -1;
    return (int)(*total - header);
}

/* The version an encoder writes: -1 asks for the newest. */
inline int8_t wire_version(int version, int newest)
{
    int8_t v = (int8_t)version;
    return v == -1 ? (int8_t)newest : v;
}

/* The version (1 or 2) a length or an encoder of a two-version type works
 * to, -1 asking for 2; 0 with code for another. */
inline int either_version(int version, int code, int *err)
{
    int8_t v = wire_version(version, 2);
    if (v != 1 && v != 2) return *err = code, 0;
    return v;
}

/* For a type with one version: true when version is 1 or -1 (the newest),
 * else false with code. */
inline bool version_one(int version, int code, int *err)
{
    if (wire_version(version, 1) != 1) return *err = code, false;
    return true;
}

/* The start of an encoded block: its header zeroed, then the version in
 * byte 0 and the block's total length in bytes 4 to 7. */
inline void wire_start(unsigned char *p, int header, int version, uint32_t length)
{
    std::memset(p, 0, header);
    p[0] = (unsigned char)version;
    put32(p + 4, length);
}

/* A fixed string field from the wire must end within its width. */
inline bool get_fixed(char *field, const unsigned char *p, size_t size)
{
    if (std::memchr(p, 0, size) == nullptr) return false;
    std::memcpy(field, p, size);
    return true;
}

/* The end of an encoder: the cursor moved past what was written, and 0 with
 * RJ_ERR_ENCODE_SKEWED when that is not the length the sizing step gave. */
inline int wire_end(const unsigned char *p, unsigned char *q, int length, unsigned char **cursor,
                    int *err)
{
    *cursor = q;
    if (q - p != length) return *err = RJ_ERR_ENCODE_SKEWED, 0;
    return 1;
}

/* A fixed text field of job data from a parsed value: an empty value leaves
 * the field, a long one is cut to size - 1 characters (database and file
 * names of the database jobs, where the field sizes are the limits). */
inline void set_fixed_cut(char *field, size_t size, const char *value)
{
    if (value[0] == '\0') return;
    std::strncpy(field, value, size - 1);
    field[size - 1] = '\0';
}

/* The tag of the media family text a job's data holds. */
inline constexpr char kFamilyTag[] = "DVrj/media family";

/* The record a type's text lines go into: the one *data holds, else a new
 * zeroed one under tag; null with RJ_ERR_NO_MEMORY when memory is short. */
template <typename T> T *line_record(void **data, const char *tag, int *err)
{
    if (*data == nullptr) {
        *data = mm__calloc(tag, 1, sizeof(T));
        if (*data == nullptr) return *err = RJ_ERR_NO_MEMORY, nullptr;
    }
    return static_cast<T *>(*data);
}

/* Calls fn over a line of job data: fn(key, value), where value is the
 * first token after the key (empty when there is none), or fn(key, value,
 * rest) for a reader whose lists take every token after the key, or
 * fn(key, value, rest, ts) for one that reads more tokens into value. A line
 * without a key calls nothing. The buffers hold the whole line. The result
 * is *err == 0 (RJ_ERR_NO_MEMORY when the buffers could not be had). */
template <typename Fn> int read_line(const char *line, int *err, Fn fn)
{
    static constexpr char kLineTag[] = "DVrj/parser string";
    size_t n = std::strlen(line) + 1;
    char *key = static_cast<char *>(mm__malloc(kLineTag, (int)n * 2));
    if (key == nullptr) return *err = RJ_ERR_NO_MEMORY, 0;
    char *value = key + n;
    tx_token_state ts{};
    ts.cursor = line;
    ts.flags = 7;
    value[0] = '\0';
    if (tx__next_token(&ts, key)) {
        const char *rest = ts.cursor;
        if (!tx__next_token(&ts, value)) value[0] = '\0';
        if constexpr (std::is_invocable_v<Fn &, const char *, char *>)
            fn(key, value);
        else if constexpr (std::is_invocable_v<Fn &, const char *, char *, const char *>)
            fn(key, value, rest);
        else
            fn(key, value, rest, ts);
    }
    mm__free(kLineTag, key);
    return *err == 0;
}

/* A text field of job data from a parsed value: a copy under tag of a value
 * that is not empty replaces *field. */
void read_text(const char *tag, char **field, const char *value, int *err);

/* The flattened form of a list with entries, for mm__free, or null: for an
 * empty list, or with RJ_ERR_NO_MEMORY when memory is short. */
char *flatten(const tx_text_list *l, int *err);

/* "progress_kb:" (hexadecimal) and "progress_files:"; false for another
 * key. */
bool read_progress(const char *key, const char *value, uint64_t *kb, uint64_t *files);

/* "file_type:" (a database file type's word) and "resource_wait_time:" of
 * the database job types; false for another key. */
bool read_db_file_keys(const char *key, const char *value, int32_t *file_type, int32_t *resource_wait_time);

/* The progress lines, each only when it is not 0. */
void write_progress(FILE *file, uint64_t kb, uint64_t files);

/* "flags:" and "host_uuid:" of the job types that carry a host, the first
 * lines of their text. */
void write_head(FILE *file, uint32_t flags, const uu_uuid &host);

/* A "family:" line when there is a family. */
void write_family(FILE *file, const char *family);

/* "flags:", "host_uuid:" and "family:" of the job types that carry a host;
 * false for another key. */
bool read_head_keys(const char *key, const char *value, uint32_t *flags, uu_uuid *host,
                    char **family, int *err);

/* "dsx:": the value as one more line of the expanded dataset text. */
void read_dsx(cvu_str *dsx, const char *value, int *err);

/* A "dsx:" line for each line of the expanded dataset text; 0 with
 * RJ_ERR_NO_MEMORY when memory is short. */
int write_dsx(FILE *file, const cvu_str *dsx, int *err);

/* The progress counters of a two-version type's wire form at p: the low
 * half of the kilobytes, then in version 2 their high half and the files in
 * two halves, in version 1 the files in 32 bits. Returns the bytes they take. */
inline int put_progress(unsigned char *p, int version, uint64_t kb, uint64_t files)
{
    put32(p, (uint32_t)kb);
    if (version != 2) {
        put32(p + 4, (uint32_t)files);
        return 8;
    }
    put32(p + 4, (uint32_t)(kb >> 32));
    put32(p + 8, (uint32_t)files);
    put32(p + 12, (uint32_t)(files >> 32));
    return 16;
}

inline int get_progress(const unsigned char *p, int version, uint64_t *kb, uint64_t *files)
{
    *kb = get32(p);
    if (version != 2) {
        *files = get32(p + 4);
        return 8;
    }
    *kb |= (uint64_t)get32(p + 4) << 32;
    *files = get32(p + 8) | (uint64_t)get32(p + 12) << 32;
    return 16;
}

/* The family with its NUL at *q, which moves past it; nothing without one. */
inline void put_family(unsigned char **q, const char *family)
{
    if (family == nullptr) return;
    size_t n = std::strlen(family) + 1;
    std::memcpy(*q, family, n);
    *q += n;
}

/* The expanded dataset text (no NUL) at *q, which moves past it. */
inline void put_dsx(unsigned char **q, const cvu_str &dsx)
{
    if (dsx.length <= 0) return;
    std::memcpy(*q, dsx.buf, dsx.length);
    *q += dsx.length;
}

/* The next NUL-terminated text of a wire form at *p within *left bytes,
 * both moved past it; null when there is none. */
inline const char *take_text(const unsigned char **p, int *left)
{
    const void *nul = std::memchr(*p, 0, *left);
    if (nul == nullptr) return nullptr;
    const char *t = reinterpret_cast<const char *>(*p);
    int n = (int)((const unsigned char *)nul - *p) + 1;
    *p += n;
    *left -= n;
    return t;
}

/* The family of a wire form at *p within *left bytes, both moved past it:
 * false when it has no NUL there or is longer than RJ_FAMILY_MAX, or with
 * *err RJ_ERR_NO_MEMORY when it could not be copied. */
bool take_family(const unsigned char **p, int *left, char **family, int *err);

/* The expanded dataset text of length bytes at *p within *left, appended to
 * *dsx, both moved past it: false when it does not fit or holds a NUL, or
 * with *err RJ_ERR_NO_MEMORY when it could not be copied. */
bool take_dsx(const unsigned char **p, int *left, uint32_t length, cvu_str *dsx, int *err);

} // namespace kd::rj

#endif
