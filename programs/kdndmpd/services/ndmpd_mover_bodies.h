/* The MOVER request and answer bodies in the mover's service area (host
 * byte order, 64-bit values as two words, low word first); the README
 * beside this header lists them. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_MOVER_BODIES_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_MOVER_BODIES_H

#include <stdint.h>

/* A 64-bit value as two words. */
typedef struct ndmpd_u64 {
    uint32_t low;
    uint32_t high;
} ndmpd_u64;

/* MOVER_GET_STATE's answer, one form for every version. */
typedef struct ndmpd_mover_state_answer {
    uint32_t error;
    uint32_t state;
    uint32_t pause_reason;
    uint32_t halt_reason;
    uint32_t record_size;
    uint32_t record_num;
    uint32_t zero[2];
    ndmpd_u64 seek_position;
    ndmpd_u64 bytes_left_to_read;
    ndmpd_u64 window_offset;
    ndmpd_u64 window_length;
    uint32_t mode;
    ndmpd_u64 bytes_moved;
    uint32_t addr_type; /* 1 TCP, 0x7fffffff TCP over IPv6, else none */
    uint32_t ipv4;      /* host order */
    uint32_t port;
    uint32_t zero2;
    unsigned char ipv6[16];
    uint32_t port6;
} ndmpd_mover_state_answer;

/* MOVER_LISTEN: mode, address type. */
typedef struct ndmpd_mover_listen_body {
    uint32_t mode;
    uint32_t addr_type;
} ndmpd_mover_listen_body;

/* The answer below version 4: error, address type, a word, address, port. */
typedef struct ndmpd_mover_listen_answer_v3 {
    uint32_t error;
    uint32_t addr_type;
    uint32_t unused;
    uint32_t ipv4;
    uint32_t port;
} ndmpd_mover_listen_answer_v3;

/* The header of an address list (LISTEN's answer at version 4, CONNECT's
 * request): first word the error (answer) or the mode (request), then the
 * type, the list's total count and the entries in this message, which
 * follow: 12 bytes for TCP {IPv4, port, 0}, 24 for TCP over IPv6 {address,
 * port, 0}. */
typedef struct ndmpd_addr_list_header {
    uint32_t error_or_mode;
    uint32_t addr_type;
    uint32_t total;
    uint32_t count;
} ndmpd_addr_list_header;
typedef struct ndmpd_tcp_entry {
    uint32_t ipv4;
    uint32_t port;
    uint32_t zero;
} ndmpd_tcp_entry;
typedef struct ndmpd_tcp6_entry {
    unsigned char ipv6[16];
    uint32_t port;
    uint32_t zero;
} ndmpd_tcp6_entry;

/* MOVER_SET_WINDOW and MOVER_READ: offset, length. */
typedef struct ndmpd_mover_window_body {
    ndmpd_u64 offset;
    ndmpd_u64 length;
} ndmpd_mover_window_body;

/* The most addresses a list may hold. */
#define NDMPD_ADDR_LIST_MAX 4096u

#endif
