/* What the job manager's files share. */
#ifndef KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H
#define KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "core/internal/big_endian.h"
#include "core/jobs/job_manager.h"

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

/* The version an encoder writes: -1 asks for the newest. */
inline int8_t wire_version(int version, int newest)
{
    int8_t v = (int8_t)version;
    return v == -1 ? (int8_t)newest : v;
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
inline int wire_end(const unsigned char *p, unsigned char *q, int length, unsigned char **cursor, int *err)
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

} // namespace kd::rj

#endif
