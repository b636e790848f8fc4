/* What the job manager's files share. */
#ifndef KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H
#define KD_CORE_JOBS_JOB_MANAGER_INTERNAL_H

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

/* Network byte order helpers over an unaligned cursor. */
inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
inline uint32_t get32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint16_t get16(const unsigned char *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

} // namespace kd::rj

#endif
