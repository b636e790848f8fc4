/* NDMP message bodies and their XDR filters (trvndmpcommon).
 *
 * Every NDMP message is one record of an XDR record-marking stream: the
 * 24-byte header, then the request or reply body when the message has one.
 * Each filter takes (stream, pointer to the in-memory value) and encodes,
 * decodes or frees according to the stream's operation, returning 1 on
 * success and 0 on failure. Decoding into a zero-filled value allocates the
 * strings, arrays and opaque buffers inside it; the free operation over the
 * same value releases them and clears the pointers.
 *
 * Wire forms: 32-bit words big-endian; u_short and u_char travel as a whole
 * word; ndmp_u_quad is two words, high first; strings, arrays and opaque
 * data carry a 32-bit length first and are padded to a word. Encoding an
 * absent string fails; a union with a discriminant that has no arm fails.
 *
 * Decoding is bounded: a string, array or opaque from a peer longer than its
 * maximum below fails the filter, so a peer cannot make us allocate more than
 * the record it sent could justify.
 *
 * Arrays are {count; elements} pairs named <field>_len and <field>_val. */
#ifndef KD_NDMP_COMMON_XDR_NDMP_XDR_H
#define KD_NDMP_COMMON_XDR_NDMP_XDR_H

#include <stdint.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include "platform/common/export.h"

/* Longest name or text (string, or opaque that is not bulk data) taken. */
#define NDMP_MAX_TEXT 4096u
/* Longest bulk data taken: tape records, CDBs and their data, index data. */
#define NDMP_MAX_DATA 0x1000000u
/* Largest in-memory block one array of a message may need. */
#define NDMP_MAX_ARRAY_BYTES 0x1000000u
/* Largest record taken from a peer: the bulk maximum and room for the rest. */
#define NDMP_MAX_RECORD (NDMP_MAX_DATA + 0x10000u)

/* Header message types. */
#define NDMP_MESSAGE_REQUEST 0u
/* On one connection both sides send requests, so this field, not the direction of travel, tells
   whether a body is a request or a reply to an earlier one. */
#define NDMP_MESSAGE_REPLY 1u

/* NDMP error numbers the layer and the tests use by name. */
#define NDMP_NO_ERR 0u
/* The list has gaps: 10 to 17, 20, 21 and 23 have no name in this block. Code that switches on an
   error needs a default branch, because a peer may send one of those numbers. */
#define NDMP_NOT_SUPPORTED_ERR 1u
#define NDMP_DEVICE_BUSY_ERR 2u
#define NDMP_DEVICE_OPENED_ERR 3u
#define NDMP_NOT_AUTHORIZED_ERR 4u
#define NDMP_PERMISSION_ERR 5u
#define NDMP_DEV_NOT_OPEN_ERR 6u
#define NDMP_IO_ERR 7u
#define NDMP_TIMEOUT_ERR 8u
#define NDMP_ILLEGAL_ARGS_ERR 9u
#define NDMP_XDR_DECODE_ERR 18u
#define NDMP_ILLEGAL_STATE_ERR 19u
#define NDMP_NO_MEM_ERR 22u
#define NDMP_SEQUENCE_NUM_ERR 24u

/* Authentication types (ndmp_auth_type). */
#define NDMP_AUTH_NONE 0u
#define NDMP_AUTH_TEXT 1u
#define NDMP_AUTH_MD5 2u
#define NDMP_AUTH_VOID 3u           /* carries nothing, as NONE */
/* The largest positive signed 32-bit number. XDR enumerations are signed words, so it stays
   positive on the wire while lying far from the small numbers above. */
#define NDMP_AUTH_TOKEN 0x7FFFFFFFu /* 16 token bytes */

/* Address types (ndmp_addr_type). */
#define NDMP_ADDR_LOCAL 0u
#define NDMP_ADDR_TCP 1u
#define NDMP_ADDR_FC 2u
#define NDMP_ADDR_IPC 3u
/* The three types from here count down from 0x7FFFFFFF and so stay clear of the small numbers.
   This one equals NDMP_AUTH_TOKEN, which does no harm because address types and authentication
   types are never held in the same field. */
#define NDMP_ADDR_TCP6 0x7FFFFFFFu
#define NDMP_ADDR_RDS 0x7FFFFFFEu
#define NDMP_ADDR_RDMA 0x7FFFFFFDu

/* File system types of ndmp_file_name. */
#define NDMP_FS_UNIX 0u
#define NDMP_FS_NT 1u
/* An ndmp_file_name with a type outside these three is also read through its other_name arm, so a
   number above 2 is not an error there. */
#define NDMP_FS_OTHER 2u

/* bre_fh_data types. */
#define NDMP_BRE_FH_NODE 0u
#define NDMP_BRE_FH_FILE 1u

FSP_BEGIN_DECLS

/* ---- header and shared types ---- */

typedef struct ndmp_header {
    /* The sender's own number for this message. A reply has its own sequence too and names the
       request it answers in reply_sequence: the answer to request 7 may itself be message 12, with
       reply_sequence 7. */
    uint32_t sequence;
    uint32_t time_stamp;
    uint32_t message_type; /* NDMP_MESSAGE_REQUEST or NDMP_MESSAGE_REPLY */
    uint32_t message;      /* message code */
    uint32_t reply_sequence;
    /* Separate from the error word that most reply bodies start with. This one reports that the
       message itself could not be handled, and must be checked first, since a reply with an error
       here comes without a body. */
    uint32_t error;
} ndmp_header;

/* The value is high * 2^32 + low. Widen high to 64 bits before shifting it, or the shift is
   undefined. Example: 5 GiB is 0x140000000, so high is 1 and low is 0x40000000. Keeping two words
   avoids any dependence on the host's 64-bit byte order. */
typedef struct ndmp_u_quad {
    uint32_t high;
    uint32_t low;
} ndmp_u_quad;

/* Both strings must be present to encode. A variable without a value needs a pointer to an empty
   string, as a null value makes the filter fail, and with it the whole message. */
typedef struct ndmp_pval {
    char *name;
    char *value;
} ndmp_pval;
/* Being a typedef, this has no members called auth_id or auth_password: the id is in name and the
   password in value. */
typedef ndmp_pval ndmp_auth_text; /* {auth_id; auth_password}, same layout */

typedef struct ndmp_auth_md5 {
    char *auth_id;
    /* Sixteen raw bytes with no room for a terminator. They may include zeros, so compare them
       with memcmp and not with string functions. */
    char auth_digest[16];
} ndmp_auth_md5;

/* auth_type selects the live arm of the union, and NONE and VOID use no arm. Do not change it
   between decoding and freeing: the free operation picks the arm by it, and would then leak the
   strings or treat token bytes as pointers. */
typedef struct ndmp_auth_data {
    uint32_t auth_type;
    union {
        ndmp_auth_text auth_text;
        ndmp_auth_md5 auth_md5;
        char token[16];
    } u;
} ndmp_auth_data;

/* Both arms are stored inline, so this type owns no heap memory and may be copied by assignment.
   That is not so for ndmp_auth_data, where a plain copy shares the strings and only one of the
   copies may be freed. */
typedef struct ndmp_auth_attr {
    uint32_t auth_type;
    union {
        char challenge[64];
        char token[16];
    } u;
} ndmp_auth_attr;

/* Body of every reply that carries only its error. */
typedef struct ndmp_error_reply {
    uint32_t error;
} ndmp_error_reply;
/* Bodies of one or two strings. */
typedef struct ndmp_string_body {
    char *text;
} ndmp_string_body;
typedef struct ndmp_string_pair {
    char *first;
    char *second;
} ndmp_string_pair;

/* Addresses: versions 2 and 3. */
typedef struct ndmp_tcp_addr_v2_3 {
    /* Held as a number in host byte order, since the stream converts each word. It needs htonl
       before it goes into a socket address, and port needs htons. */
    uint32_t ip_addr;
    uint16_t port;
} ndmp_tcp_addr_v2_3;
typedef struct ndmp_fc_addr {
    uint32_t loop_id;
} ndmp_fc_addr;
typedef struct ndmp_ipc_addr {
    /* Counts the bytes at comm_data_val. The data is opaque and carries no terminator, so this
       length is the only way to find its end. */
    uint32_t comm_data_len;
    char *comm_data_val;
} ndmp_ipc_addr;
/* Holds a single TCP address, where ndmp_addr holds a list. LOCAL needs no member, and there is
   none for TCP6, RDS or RDMA, so those types cannot be expressed in a version 2 or 3 message. Of
   the arms, only ipc owns heap memory. */
typedef struct ndmp_addr_v2_3 {
    uint32_t addr_type;
    union {
        ndmp_tcp_addr_v2_3 tcp;
        ndmp_fc_addr fc;
        ndmp_ipc_addr ipc;
    } u;
} ndmp_addr_v2_3;

/* Addresses: version 4 and the product's forms. */
typedef struct ndmp_tcp_addr {
    uint32_t ip_addr;
    uint16_t port;
    /* Each address has its own list of pairs, separate from the environment of the backup or
       recovery. */
    uint32_t addr_env_len;
    ndmp_pval *addr_env_val;
} ndmp_tcp_addr;
typedef struct ndmp_tcp6_addr {
    /* Raw bytes in the order they travel. Unlike ip_addr this is not a number, so it must not be
       byte-swapped. */
    char ip6_addr[16];
    uint16_t port;
    uint32_t addr_env_len;
    ndmp_pval *addr_env_val;
} ndmp_tcp6_addr;
/* Three address types share the tcp arm, so finding tcp_val filled does not tell which transport
   is meant; addr_type must be checked. There is no arm for FC, though the version 2 and 3 form has
   one. Ownership nests: the list, then each element's addr_env_val, then the two strings of each
   pair, so release it with the free operation and not with a single free(). */
typedef struct ndmp_addr {
    uint32_t addr_type;
    union {
        struct {
            /* May be 0 in a message from a peer. Test it before reading tcp_val[0]. */
            uint32_t tcp_len; /* TCP, RDS and RDMA */
            ndmp_tcp_addr *tcp_val;
        } tcp;
        ndmp_ipc_addr ipc;
        struct {
            /* A list of its own because the elements differ in size from ndmp_tcp_addr. Walking
               this memory through the tcp arm would step by the wrong stride. */
            uint32_t tcp6_len;
            ndmp_tcp6_addr *tcp6_val;
        } tcp6;
    } u;
} ndmp_addr;

/* Names of a recovery. */
typedef struct ndmp_name_v2 {
    char *name;
    char *dest;
    /* Value taken from the file history of the backup, handed back so that the data server can
       find the file in the backup stream. */
    ndmp_u_quad fh_info;
} ndmp_name_v2;
/* All four strings must be present to encode, even those that do not apply to the recovery; use
   empty strings for them. One null pointer makes the whole recovery request fail to encode. */
typedef struct ndmp_name {
    char *original_path;
    char *destination_dir;
    char *name;
    char *other_name;
    ndmp_u_quad node;
    ndmp_u_quad fh_info;
} ndmp_name;

/* File history of versions 3 and 4. */
typedef struct ndmp_nt_path {
    char *nt_path;
    char *dos_path;
} ndmp_nt_path;
/* fs_type picks the arm: 0 gives unix_name, 1 gives nt_name, and 2 or, say, 77 gives other_name.
   Read the name through the arm that matches, since nt_name holds two pointers and the others one.
   For cut_at_nul: if a peer sends the five bytes a, b, NUL, c, d, the text seen is "ab" and the
   flag is set, a loss that strlen alone could not reveal. */
typedef struct ndmp_file_name {
    uint32_t fs_type;
    union {
        char *unix_name;      /* NDMP_FS_UNIX */
        ndmp_nt_path nt_name; /* NDMP_FS_NT */
        char *other_name;     /* any other */
    } u;
    /* Not on the wire: set by decoding when the name (either NT form) held
     * a NUL before its end, so that the text seen is only its first part. */
    uint32_t cut_at_nul;
} ndmp_file_name;
/* invalid is a bit mask of the fields the sender could not supply; test it before using a value,
   because a zero there may mean "unknown". The struct is twelve 32-bit words, 48 bytes, without
   pointers. With NDMP_MAX_ARRAY_BYTES at 16777216, one array can hold at most 349525 of them. */
typedef struct ndmp_file_stat {
    uint32_t invalid;
    uint32_t fs_type;
    uint32_t ftype;
    uint32_t mtime;
    uint32_t atime;
    uint32_t ctime;
    uint32_t owner;
    uint32_t group;
    uint32_t fattr;
    ndmp_u_quad size;
    uint32_t links;
} ndmp_file_stat;
/* One file can have several names and several stats, one for each file system type it is known
   under. The two lists have separate counts, so match entries by fs_type and not by index. Either
   list may be empty. */
typedef struct ndmp_file {
    uint32_t names_len;
    ndmp_file_name *names_val;
    uint32_t stats_len;
    ndmp_file_stat *stats_val;
    ndmp_u_quad node;
    ndmp_u_quad fh_info;
} ndmp_file;
/* One directory entry: the names belong to node, and parent is the node of the directory that
   holds it. A full path is found by following parent from entry to entry, so it cannot be built
   from one ndmp_dir alone. */
typedef struct ndmp_dir {
    uint32_t names_len;
    ndmp_file_name *names_val;
    ndmp_u_quad node;
    ndmp_u_quad parent;
} ndmp_dir;
/* Carries the attributes but no name. It is joined to its ndmp_dir entries by an equal node value,
   and several entries may match one node when a file has hard links. */
typedef struct ndmp_node {
    uint32_t stats_len;
    ndmp_file_stat *stats_val;
    ndmp_u_quad node;
    ndmp_u_quad fh_info;
} ndmp_node;

/* File history of version 2. */
typedef struct ndmp_unix_file_stat {
    /* This form has no validity mask, unlike ndmp_file_stat, so a reader cannot tell a real zero
       from a value the sender did not know. */
    uint32_t ftype;
    uint32_t mtime;
    uint32_t atime;
    uint32_t ctime;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    ndmp_u_quad size;
    ndmp_u_quad fh_info;
} ndmp_unix_file_stat;
/* Name and attributes travel together here, so one record describes a file completely. The dir and
   node forms below split the same facts and need joining by node. */
typedef struct ndmp_fh_unix_path {
    char *name;
    ndmp_unix_file_stat fstat;
} ndmp_fh_unix_path;
typedef struct ndmp_fh_unix_dir {
    char *name;
    /* Node numbers are 32 bits in version 2 and an ndmp_u_quad later. A node whose high word is
       not 0 does not fit here. */
    uint32_t node;
    uint32_t parent;
} ndmp_fh_unix_dir;
typedef struct ndmp_fh_unix_node {
    ndmp_unix_file_stat fstat;
    uint32_t node;
} ndmp_fh_unix_node;

/* Filters of the header and the shared types. The one enum filter stands
 * under the name of every enumeration. */
FSP_API bool_t xdr_ndmp_header(XDR *x, ndmp_header *p);
/* All filters declared here are called the same way. If a decode fails part of the way through,
   members read before the failure may already own memory, so run the free operation on the value
   in that case too. This works because the value started zero-filled: members not reached are
   still null. */
FSP_API bool_t xdr_ndmp_u_quad(XDR *x, ndmp_u_quad *p);
FSP_API bool_t xdr_ndmp_pval(XDR *x, ndmp_pval *p);
FSP_API bool_t xdr_ndmp_auth_text(XDR *x, ndmp_auth_text *p);
FSP_API bool_t xdr_ndmp_auth_md5(XDR *x, ndmp_auth_md5 *p);
/* The parameter is a bare pointer, so the compiler cannot check its size. It must point to 16
   bytes, as the token members of ndmp_auth_data and ndmp_auth_attr do. */
FSP_API bool_t xdr_ndmp_auth_cv_a(XDR *x, char *token16);
FSP_API bool_t xdr_ndmp_auth_data(XDR *x, ndmp_auth_data *p);
FSP_API bool_t xdr_ndmp_auth_attr(XDR *x, ndmp_auth_attr *p);
FSP_API bool_t xdr_ndmp_error_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_string_body(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_string_pair(XDR *x, ndmp_string_pair *p);
/* Takes the address of the string pointer, because decoding stores a new pointer there and freeing
   clears it. Set the pointer to null before decoding. */
FSP_API bool_t xdr_ndmp_path(XDR *x, char **p);
FSP_API bool_t xdr_ndmp_sname(XDR *x, char **p);
FSP_API bool_t xdr_ndmp_tcp_addr_v2_3(XDR *x, ndmp_tcp_addr_v2_3 *p);
FSP_API bool_t xdr_ndmp_fc_addr(XDR *x, ndmp_fc_addr *p);
FSP_API bool_t xdr_ndmp_ipc_addr(XDR *x, ndmp_ipc_addr *p);
FSP_API bool_t xdr_ndmp_addr_v2_3(XDR *x, ndmp_addr_v2_3 *p);
FSP_API bool_t xdr_ndmp_tcp_addr(XDR *x, ndmp_tcp_addr *p);
FSP_API bool_t xdr_ndmp_tcp6_addr(XDR *x, ndmp_tcp6_addr *p);
FSP_API bool_t xdr_ndmp_addr(XDR *x, ndmp_addr *p);
FSP_API bool_t xdr_ndmp_name_v2(XDR *x, ndmp_name_v2 *p);
FSP_API bool_t xdr_ndmp_name(XDR *x, ndmp_name *p);
FSP_API bool_t xdr_ndmp_nt_path(XDR *x, ndmp_nt_path *p);
FSP_API bool_t xdr_ndmp_file_name(XDR *x, ndmp_file_name *p);
FSP_API bool_t xdr_ndmp_file_stat(XDR *x, ndmp_file_stat *p);
FSP_API bool_t xdr_ndmp_file(XDR *x, ndmp_file *p);
FSP_API bool_t xdr_ndmp_dir(XDR *x, ndmp_dir *p);
FSP_API bool_t xdr_ndmp_node(XDR *x, ndmp_node *p);
FSP_API bool_t xdr_ndmp_unix_file_stat(XDR *x, ndmp_unix_file_stat *p);
FSP_API bool_t xdr_ndmp_fh_unix_path(XDR *x, ndmp_fh_unix_path *p);
FSP_API bool_t xdr_ndmp_fh_unix_dir(XDR *x, ndmp_fh_unix_dir *p);
FSP_API bool_t xdr_ndmp_fh_unix_node(XDR *x, ndmp_fh_unix_node *p);

/* List of the enumeration names without their xdr_ndmp_ prefix. The argument X is a macro applied
   to each name in turn. Entries are separated by spaces alone, so the macro passed in must supply
   any semicolon or comma it needs. Adding a name here only declares a filter; using it also needs
   a definition. */
#define NDMP_ENUM_FILTERS(X)                                                                       \
    X(addr_type)                                                                                   \
    X(auth_type) X(bre_fh_type) X(connection_status_reason) X(data_halt_reason) X(data_operation)  \
        X(data_state) X(debug_level) X(error) X(file_type) X(fs_type) X(has_associated_message)    \
            X(header_message_type) X(log_type) X(message) X(mover_halt_reason) X(mover_mode)       \
                X(mover_pause_reason) X(mover_state) X(recovery_status) X(snap_days)               \
                    X(snap_end_reason) X(snap_path_types) X(sv_granularity) X(sv_recover_method)   \
                        X(sv_rel_state) X(sv_rel_status) X(sv_snap_status) X(tape_mtio_op)         \
                            X(tape_open_mode) X(ws_diag_scope)
/* Pastes the name into the function name: addr_type becomes xdr_ndmp_addr_type(XDR *x, uint32_t
   *p). Enumerations are kept as uint32_t so that their width does not depend on the compiler's
   choice for an enum. As one filter serves them all, it cannot know which numbers are valid for a
   given enumeration; code that uses a decoded value must check its range. */
#define NDMP_DECLARE_ENUM_FILTER(name) FSP_API bool_t xdr_ndmp_##name(XDR *x, uint32_t *p);
/* Needs no semicolon, since each expansion already ends with one. */
NDMP_ENUM_FILTERS(NDMP_DECLARE_ENUM_FILTER)

/* ---- CONNECT ---- */

typedef struct ndmp_connect_open_request {
    /* The version agreed here decides which body forms are used afterwards: those marked _v2 or
       _v3, or the unmarked ones where a later form exists. The header has no version field, so
       both sides must remember the version for each connection; decoding with the wrong form reads
       fields from the wrong positions. */
    uint16_t protocol_version;
} ndmp_connect_open_request;
typedef struct ndmp_connect_client_auth_request {
    ndmp_auth_data auth_data;
} ndmp_connect_client_auth_request;
typedef struct ndmp_connect_server_auth_request {
    /* Attributes the client supplies so that the server can prove its own identity, for example
       the challenge for an MD5 digest. The proof comes back in server_result. */
    ndmp_auth_attr client_attr;
} ndmp_connect_server_auth_request;
typedef struct ndmp_connect_server_auth_reply {
    uint32_t error;
    /* Part of the body even when error is set, because XDR has no optional members. For a failure,
       set auth_type to NDMP_AUTH_NONE, which a zero-filled value already has. */
    ndmp_auth_data server_result;
} ndmp_connect_server_auth_reply;

FSP_API bool_t xdr_ndmp_connect_open_request(XDR *x, ndmp_connect_open_request *p);
FSP_API bool_t xdr_ndmp_connect_open_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_connect_client_auth_request(XDR *x, ndmp_connect_client_auth_request *p);
FSP_API bool_t xdr_ndmp_connect_client_auth_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_connect_server_auth_request(XDR *x, ndmp_connect_server_auth_request *p);
FSP_API bool_t xdr_ndmp_connect_server_auth_reply(XDR *x, ndmp_connect_server_auth_reply *p);

/* ---- CONFIG ---- */

typedef struct ndmp_config_get_host_info_reply_v2 {
    uint32_t error;
    /* The four strings belong to the body on failure as well. A reply that reports an error must
       still point them at empty strings, or it cannot be encoded and the peer never sees the
       error. The same holds for the other replies with strings next to an error. */
    char *hostname;
    char *os_type;
    char *os_vers;
    char *hostid;
    uint32_t auth_type_len;
    uint32_t *auth_type_val;
} ndmp_config_get_host_info_reply_v2;
/* The later form has no authentication types. They are found in ndmp_config_get_server_info_reply
   instead, so a client has to send a different request to learn them. */
typedef struct ndmp_config_get_host_info_reply {
    uint32_t error;
    char *hostname;
    char *os_type;
    char *os_vers;
    char *hostid;
} ndmp_config_get_host_info_reply;
typedef struct ndmp_config_get_butype_attr_request_v2 {
    char *name;
} ndmp_config_get_butype_attr_request_v2;
typedef struct ndmp_config_get_butype_attr_reply_v2 {
    uint32_t error;
    /* In version 2 each backup type is asked about by name and gives only this word. Later
       versions list the types, with the same kind of word in ndmp_butype_info. */
    uint32_t attrs;
} ndmp_config_get_butype_attr_reply_v2;
typedef struct ndmp_config_get_connection_type_reply {
    uint32_t error;
    uint32_t addr_types_len;
    /* Elements are NDMP_ADDR_ numbers. Skip those that are not known instead of rejecting the
       list, since a peer may support further types. */
    uint32_t *addr_types_val;
} ndmp_config_get_connection_type_reply;
typedef struct ndmp_config_get_auth_attr_request {
    uint32_t auth_type;
} ndmp_config_get_auth_attr_request;
typedef struct ndmp_config_get_auth_attr_reply {
    uint32_t error;
    /* For NDMP_AUTH_MD5 this holds the server's challenge, from which the client computes the
       digest it sends in its client authentication request. The attributes therefore have to be
       fetched before authenticating. */
    ndmp_auth_attr server_attr;
} ndmp_config_get_auth_attr_reply;
/* default_env_val gives the variables the backup type assumes when a request does not set them.
   The list and its strings are owned by this struct and go when the enclosing reply is freed. */
typedef struct ndmp_butype_info {
    char *butype_name;
    uint32_t default_env_len;
    ndmp_pval *default_env_val;
    uint32_t attrs;
} ndmp_butype_info;
typedef struct ndmp_config_get_butype_info_reply {
    uint32_t error;
    uint32_t butype_info_len;
    ndmp_butype_info *butype_info_val;
} ndmp_config_get_butype_info_reply;
typedef struct ndmp_fs_info {
    /* Mask of the numeric fields that hold no real value. The strings are not made optional by it:
       all four must still be non-null to encode. */
    uint32_t invalid;
    /* A text here, unlike the numeric fs_type of ndmp_file_name and ndmp_file_stat. */
    char *fs_type;
    char *fs_logical_device;
    char *fs_physical_device;
    ndmp_u_quad total_size;
    ndmp_u_quad used_size;
    ndmp_u_quad avail_size;
    ndmp_u_quad total_inodes;
    ndmp_u_quad used_inodes;
    uint32_t fs_env_len;
    ndmp_pval *fs_env_val;
    char *fs_status;
} ndmp_fs_info;
typedef struct ndmp_config_get_fs_info_reply {
    uint32_t error;
    uint32_t fs_info_len;
    ndmp_fs_info *fs_info_val;
} ndmp_config_get_fs_info_reply;
/* One device of a model. Its capability pairs form the innermost of three nested lists:
   device_info_val, then caplist_val, then capability_val. */
typedef struct ndmp_device_capability {
    char *device;
    uint32_t attr;
    uint32_t capability_len;
    ndmp_pval *capability_val;
} ndmp_device_capability;
typedef struct ndmp_device_info {
    char *model;
    uint32_t caplist_len;
    ndmp_device_capability *caplist_val;
} ndmp_device_info;
/* Used for both the tape and the SCSI reply. Nothing in the body tells them apart; only the
   message code in the header does. */
typedef struct ndmp_config_get_device_info_reply {
    uint32_t error;
    uint32_t device_info_len;
    ndmp_device_info *device_info_val;
} ndmp_config_get_device_info_reply;
typedef struct ndmp_config_get_server_info_reply {
    uint32_t error;
    char *vendor_name;
    char *product_name;
    char *revision_number;
    uint32_t auth_type_len;
    uint32_t *auth_type_val;
} ndmp_config_get_server_info_reply;
typedef struct ndmp_class_list {
    uint16_t ext_class_id;
    uint32_t ext_version_len;
    /* The elements take 2 bytes in memory but a whole word each on the wire. Three versions occupy
       6 bytes here and 16 in the stream: 4 for the length and 3 * 4 for the values. */
    uint16_t *ext_version_val;
} ndmp_class_list;
/* One class with one chosen version, where ndmp_class_list offers several. If a class is offered
   with versions 1 and 2, the choice names the class once, with either 1 or 2. */
typedef struct ndmp_class_version {
    uint16_t ext_class_id;
    uint16_t ext_version;
} ndmp_class_version;
typedef struct ndmp_config_get_ext_list_reply {
    uint32_t error;
    uint32_t class_list_len;
    ndmp_class_list *class_list_val;
} ndmp_config_get_ext_list_reply;
typedef struct ndmp_config_set_ext_list_request {
    uint32_t ndmp_selected_ext_len;
    ndmp_class_version *ndmp_selected_ext_val;
} ndmp_config_set_ext_list_request;

FSP_API bool_t xdr_ndmp_config_get_host_info_reply_v2(XDR *x,
                                                      ndmp_config_get_host_info_reply_v2 *p);
FSP_API bool_t xdr_ndmp_config_get_host_info_reply(XDR *x, ndmp_config_get_host_info_reply *p);
FSP_API bool_t
xdr_ndmp_config_get_butype_attr_request_v2(XDR *x, ndmp_config_get_butype_attr_request_v2 *p);
FSP_API bool_t xdr_ndmp_config_get_butype_attr_reply_v2(XDR *x,
                                                        ndmp_config_get_butype_attr_reply_v2 *p);
FSP_API bool_t xdr_ndmp_config_get_connection_type_reply(XDR *x,
                                                         ndmp_config_get_connection_type_reply *p);
FSP_API bool_t xdr_ndmp_config_get_auth_attr_request(XDR *x, ndmp_config_get_auth_attr_request *p);
FSP_API bool_t xdr_ndmp_config_get_auth_attr_reply(XDR *x, ndmp_config_get_auth_attr_reply *p);
FSP_API bool_t xdr_ndmp_butype_info(XDR *x, ndmp_butype_info *p);
FSP_API bool_t xdr_ndmp_config_get_butype_info_reply(XDR *x, ndmp_config_get_butype_info_reply *p);
FSP_API bool_t xdr_ndmp_fs_info(XDR *x, ndmp_fs_info *p);
FSP_API bool_t xdr_ndmp_config_get_fs_info_reply(XDR *x, ndmp_config_get_fs_info_reply *p);
FSP_API bool_t xdr_ndmp_device_capability(XDR *x, ndmp_device_capability *p);
FSP_API bool_t xdr_ndmp_device_info(XDR *x, ndmp_device_info *p);
/* The two filters from here take the same struct type, so the compiler will not notice if one is
   used in place of the other. */
FSP_API bool_t xdr_ndmp_config_get_tape_info_reply(XDR *x, ndmp_config_get_device_info_reply *p);
FSP_API bool_t xdr_ndmp_config_get_scsi_info_reply(XDR *x, ndmp_config_get_device_info_reply *p);
FSP_API bool_t xdr_ndmp_config_get_server_info_reply(XDR *x, ndmp_config_get_server_info_reply *p);
FSP_API bool_t xdr_ndmp_class_list(XDR *x, ndmp_class_list *p);
FSP_API bool_t xdr_ndmp_class_version(XDR *x, ndmp_class_version *p);
FSP_API bool_t xdr_ndmp_config_get_ext_list_reply(XDR *x, ndmp_config_get_ext_list_reply *p);
FSP_API bool_t xdr_ndmp_config_set_ext_list_request(XDR *x, ndmp_config_set_ext_list_request *p);
FSP_API bool_t xdr_ndmp_config_set_ext_list_reply(XDR *x, ndmp_error_reply *p);

/* ---- SCSI (and the execute-CDB forms TAPE shares) ---- */

typedef struct ndmp_scsi_open_request {
    char *device;
} ndmp_scsi_open_request;
typedef struct ndmp_scsi_get_state_reply {
    uint32_t error;
    /* Signed here but unsigned in ndmp_scsi_set_target_request. The bits 0xFFFF read as -1 in this
       struct and as 65535 in that one, and C's integer promotion makes the two compare unequal, so
       cast before comparing. */
    int16_t target_controller;
    int16_t target_id;
    int16_t target_lun;
} ndmp_scsi_get_state_reply;
typedef struct ndmp_scsi_set_target_request {
    char *device;
    uint16_t target_controller;
    uint16_t target_id;
    uint16_t target_lun;
} ndmp_scsi_set_target_request;
typedef struct ndmp_execute_cdb_request {
    uint32_t flags;
    uint32_t timeout;
    /* A plain number despite its name: how many bytes the caller wants back. It has no datain_val
       beside it, while cdb_len and dataout_len each count the buffer that follows them. */
    uint32_t datain_len;
    uint32_t cdb_len;
    char *cdb_val;
    uint32_t dataout_len;
    char *dataout_val;
} ndmp_execute_cdb_request;
typedef struct ndmp_execute_cdb_reply {
    uint32_t error;
    /* The SCSI status byte from the device, separate from error. A command can be delivered
       without an NDMP error and still be refused by the device, so check both; the details are
       then in ext_sense_val. */
    uint8_t status;
    /* Here this is the plain number: how much of the request's dataout was transferred. Only
       datain_len and ext_sense_len count buffers in this reply, the reverse of the request. */
    uint32_t dataout_len;
    uint32_t datain_len;
    char *datain_val;
    uint32_t ext_sense_len;
    char *ext_sense_val;
} ndmp_execute_cdb_reply;

FSP_API bool_t xdr_ndmp_scsi_open_request(XDR *x, ndmp_scsi_open_request *p);
FSP_API bool_t xdr_ndmp_scsi_open_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_scsi_close_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_scsi_get_state_reply(XDR *x, ndmp_scsi_get_state_reply *p);
FSP_API bool_t xdr_ndmp_scsi_set_target_request(XDR *x, ndmp_scsi_set_target_request *p);
FSP_API bool_t xdr_ndmp_scsi_set_target_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_scsi_reset_device_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_scsi_reset_bus_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_execute_cdb_request(XDR *x, ndmp_execute_cdb_request *p);
FSP_API bool_t xdr_ndmp_execute_cdb_reply(XDR *x, ndmp_execute_cdb_reply *p);

/* ---- TAPE ---- */

typedef struct ndmp_tape_open_request {
    char *device;
    uint32_t mode;
} ndmp_tape_open_request;
typedef struct ndmp_tape_get_state_reply_v2 {
    uint32_t error;
    uint32_t flags;
    uint32_t file_num;
    uint32_t soft_errors;
    uint32_t block_size;
    uint32_t blockno;
    ndmp_u_quad total_space;
    ndmp_u_quad space_remain;
} ndmp_tape_get_state_reply_v2;
typedef struct ndmp_tape_get_state_reply_v3 {
    /* This mask stands before error, unlike in the version 2 form. Reading the body as an
       ndmp_error_reply would take the mask for the error, so the error must be read through this
       type. */
    uint32_t invalid;
    uint32_t error;
    uint32_t flags;
    uint32_t file_num;
    uint32_t soft_errors;
    uint32_t block_size;
    uint32_t blockno;
    ndmp_u_quad total_space;
    ndmp_u_quad space_remain;
    /* Exists in the version 3 form only; neither the version 2 nor the later reply has it. */
    uint32_t partition;
} ndmp_tape_get_state_reply_v3;
typedef struct ndmp_tape_get_state_reply {
    /* Takes the place of the version 3 invalid mask and likewise comes before error. A field
       marked here has no meaning on this device, so its value must not be used. */
    uint32_t unsupported;
    uint32_t error;
    uint32_t flags;
    uint32_t file_num;
    uint32_t soft_errors;
    uint32_t block_size;
    uint32_t blockno;
    ndmp_u_quad total_space;
    ndmp_u_quad space_remain;
} ndmp_tape_get_state_reply;
typedef struct ndmp_tape_mtio_request {
    uint32_t tape_op;
    uint32_t count;
} ndmp_tape_mtio_request;
typedef struct ndmp_tape_mtio_reply {
    uint32_t error;
    /* The part of count that was not carried out. If 5 file marks were to be skipped and the tape
       moved over 3, this is 2. A short count can come with an error, so read both. */
    uint32_t resid_count;
} ndmp_tape_mtio_reply;
typedef struct ndmp_tape_write_request {
    /* The bytes of one write, which make one tape record. Their number is held to NDMP_MAX_DATA,
       16777216 bytes, when the peer decodes them. */
    uint32_t data_out_len;
    char *data_out_val;
} ndmp_tape_write_request;
typedef struct ndmp_tape_write_reply {
    uint32_t error;
    /* Bytes actually written. Compare it with data_out_len of the request instead of assuming that
       the whole buffer went out. */
    uint32_t count;
} ndmp_tape_write_reply;
typedef struct ndmp_tape_read_request {
    /* A number and not an array length, so it can ask for more than one reply can carry:
       data_in_val is limited to NDMP_MAX_DATA bytes when decoded. */
    uint32_t count;
} ndmp_tape_read_request;
typedef struct ndmp_tape_read_reply {
    uint32_t error;
    /* May be smaller than the count asked for, for instance when the record on tape is shorter.
       Use this length and not the request's count when reading the buffer. */
    uint32_t data_in_len;
    char *data_in_val;
} ndmp_tape_read_reply;

FSP_API bool_t xdr_ndmp_tape_open_request(XDR *x, ndmp_tape_open_request *p);
FSP_API bool_t xdr_ndmp_tape_open_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_tape_close_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_tape_get_state_reply_v2(XDR *x, ndmp_tape_get_state_reply_v2 *p);
FSP_API bool_t xdr_ndmp_tape_get_state_reply_v3(XDR *x, ndmp_tape_get_state_reply_v3 *p);
FSP_API bool_t xdr_ndmp_tape_get_state_reply(XDR *x, ndmp_tape_get_state_reply *p);
FSP_API bool_t xdr_ndmp_tape_mtio_request(XDR *x, ndmp_tape_mtio_request *p);
FSP_API bool_t xdr_ndmp_tape_mtio_reply(XDR *x, ndmp_tape_mtio_reply *p);
FSP_API bool_t xdr_ndmp_tape_write_request(XDR *x, ndmp_tape_write_request *p);
FSP_API bool_t xdr_ndmp_tape_write_reply(XDR *x, ndmp_tape_write_reply *p);
FSP_API bool_t xdr_ndmp_tape_read_request(XDR *x, ndmp_tape_read_request *p);
FSP_API bool_t xdr_ndmp_tape_read_reply(XDR *x, ndmp_tape_read_reply *p);
FSP_API bool_t xdr_ndmp_tape_execute_cdb_request(XDR *x, ndmp_execute_cdb_request *p);
FSP_API bool_t xdr_ndmp_tape_execute_cdb_reply(XDR *x, ndmp_execute_cdb_reply *p);

/* ---- DATA ---- */

typedef struct ndmp_data_get_state_reply_v2 {
    uint32_t error;
    uint32_t operation;
    uint32_t state;
    uint32_t halt_reason;
    ndmp_u_quad bytes_processed;
    ndmp_u_quad est_bytes_remain;
    uint32_t est_time_remain;
    /* In version 2 the address is part of the state under this name; later forms call it
       data_connection_addr. A zero-filled address has type NDMP_ADDR_LOCAL, which needs no further
       data, so an error reply can leave it that way. */
    ndmp_addr_v2_3 mover;
    ndmp_u_quad read_offset;
    ndmp_u_quad read_length;
} ndmp_data_get_state_reply_v2;
typedef struct ndmp_data_get_state_reply_v3 {
    /* As in the tape state of version 3, the mask comes first and error second, so this body
       cannot be read as an ndmp_error_reply. */
    uint32_t invalid;
    uint32_t error;
    uint32_t operation;
    uint32_t state;
    uint32_t halt_reason;
    ndmp_u_quad bytes_processed;
    ndmp_u_quad est_bytes_remain;
    uint32_t est_time_remain;
    ndmp_addr_v2_3 data_connection_addr;
    ndmp_u_quad read_offset;
    ndmp_u_quad read_length;
} ndmp_data_get_state_reply_v3;
typedef struct ndmp_data_get_state_reply {
    uint32_t unsupported;
    uint32_t error;
    uint32_t operation;
    uint32_t state;
    uint32_t halt_reason;
    ndmp_u_quad bytes_processed;
    ndmp_u_quad est_bytes_remain;
    uint32_t est_time_remain;
    /* Can own a list of addresses, so a decoded state reply has to be freed even though its other
       members are plain numbers. */
    ndmp_addr data_connection_addr;
    ndmp_u_quad read_offset;
    ndmp_u_quad read_length;
} ndmp_data_get_state_reply;
/* Version 2 names the mover in the start request itself. Later forms leave it out, and the
   connection is set up beforehand with a data connect or listen message, which makes the order of
   messages matter there. */
typedef struct ndmp_data_start_backup_request_v2 {
    ndmp_addr_v2_3 mover;
    char *bu_type;
    uint32_t env_len;
    ndmp_pval *env_val;
} ndmp_data_start_backup_request_v2;
typedef struct ndmp_data_start_backup_request {
    char *bu_type;
    uint32_t env_len;
    ndmp_pval *env_val;
} ndmp_data_start_backup_request;
typedef struct ndmp_data_start_recover_request_v2 {
    ndmp_addr_v2_3 mover;
    uint32_t env_len;
    ndmp_pval *env_val;
    uint32_t nlist_len;
    ndmp_name_v2 *nlist_val;
    /* Comes last here but first, or right after mover, in the backup requests. Take care with
       positional initialisers when moving code between the two. */
    char *bu_type;
} ndmp_data_start_recover_request_v2;
typedef struct ndmp_data_start_recover_request {
    uint32_t env_len;
    ndmp_pval *env_val;
    uint32_t nlist_len;
    ndmp_name *nlist_val;
    char *bu_type;
} ndmp_data_start_recover_request;
/* The environment as the data server holds it, including what it added during a backup. Keep it
   with the backup: a later recovery passes it back in env_val. */
typedef struct ndmp_data_get_env_reply {
    uint32_t error;
    uint32_t env_len;
    ndmp_pval *env_val;
} ndmp_data_get_env_reply;
/* Gives only the kind of address. The data server chooses the address itself and returns it in the
   listen reply, from which it is passed to the other side's connect request. */
typedef struct ndmp_data_listen_request {
    uint32_t addr_type;
} ndmp_data_listen_request;
typedef struct ndmp_data_listen_reply_v3 {
    uint32_t error;
    ndmp_addr_v2_3 data_connection_addr;
} ndmp_data_listen_reply_v3;
typedef struct ndmp_data_listen_reply {
    uint32_t error;
    /* Same role as data_connection_addr in the version 3 reply, but a different type and name, so
       code for both versions needs two branches. */
    ndmp_addr connect_addr;
} ndmp_data_listen_reply;
typedef struct ndmp_data_connect_request_v3 {
    ndmp_addr_v2_3 addr;
} ndmp_data_connect_request_v3;
typedef struct ndmp_data_connect_request {
    ndmp_addr addr;
} ndmp_data_connect_request;

FSP_API bool_t xdr_ndmp_data_get_state_reply_v2(XDR *x, ndmp_data_get_state_reply_v2 *p);
FSP_API bool_t xdr_ndmp_data_get_state_reply_v3(XDR *x, ndmp_data_get_state_reply_v3 *p);
FSP_API bool_t xdr_ndmp_data_get_state_reply(XDR *x, ndmp_data_get_state_reply *p);
FSP_API bool_t xdr_ndmp_data_start_backup_request_v2(XDR *x, ndmp_data_start_backup_request_v2 *p);
FSP_API bool_t xdr_ndmp_data_start_backup_request(XDR *x, ndmp_data_start_backup_request *p);
FSP_API bool_t xdr_ndmp_data_start_backup_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_data_start_recover_request_v2(XDR *x,
                                                      ndmp_data_start_recover_request_v2 *p);
FSP_API bool_t xdr_ndmp_data_start_recover_request(XDR *x, ndmp_data_start_recover_request *p);
FSP_API bool_t xdr_ndmp_data_start_recover_reply(XDR *x, ndmp_error_reply *p);
/* Takes the same body as the ordinary recover request. The message code in the header is what asks
   for file history during the recovery. */
FSP_API bool_t xdr_ndmp_data_start_recover_filehist_request(XDR *x,
                                                            ndmp_data_start_recover_request *p);
FSP_API bool_t xdr_ndmp_data_start_recover_filehist_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_data_abort_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_data_stop_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_data_get_env_reply(XDR *x, ndmp_data_get_env_reply *p);
FSP_API bool_t xdr_ndmp_data_listen_request(XDR *x, ndmp_data_listen_request *p);
FSP_API bool_t xdr_ndmp_data_listen_reply_v3(XDR *x, ndmp_data_listen_reply_v3 *p);
FSP_API bool_t xdr_ndmp_data_listen_reply(XDR *x, ndmp_data_listen_reply *p);
FSP_API bool_t xdr_ndmp_data_connect_request_v3(XDR *x, ndmp_data_connect_request_v3 *p);
FSP_API bool_t xdr_ndmp_data_connect_request(XDR *x, ndmp_data_connect_request *p);
FSP_API bool_t xdr_ndmp_data_connect_reply(XDR *x, ndmp_error_reply *p);

/* ---- MOVER ---- */

typedef struct ndmp_mover_get_state_reply_v2 {
    uint32_t error;
    uint32_t state;
    uint32_t pause_reason;
    uint32_t halt_reason;
    uint32_t record_size;
    uint32_t record_num;
    ndmp_u_quad data_written;
    ndmp_u_quad seek_position;
    ndmp_u_quad bytes_left_to_read;
    /* Offset and length together describe the part of the stream the mover may handle before it
       pauses. Both are 64-bit values in two words and must be joined before any arithmetic. */
    ndmp_u_quad window_offset;
    ndmp_u_quad window_length;
} ndmp_mover_get_state_reply_v2;
typedef struct ndmp_mover_get_state_reply_v3 { /* no mode before version 4 */
    uint32_t error;
    uint32_t state;
    uint32_t pause_reason;
    uint32_t halt_reason;
    uint32_t record_size;
    uint32_t record_num;
    ndmp_u_quad data_written;
    ndmp_u_quad seek_position;
    ndmp_u_quad bytes_left_to_read;
    ndmp_u_quad window_offset;
    ndmp_u_quad window_length;
    /* Added after the fields of version 2, which keep their places. It must hold a valid address
       type even in an error reply. */
    ndmp_addr_v2_3 data_connection_addr;
} ndmp_mover_get_state_reply_v3;
typedef struct ndmp_mover_get_state_reply {
    uint32_t error;
    /* Stands between error and state, so each later field lies one word further on than in version
       3. Decoding one form as the other would take the mode for the state. */
    uint32_t mode;
    uint32_t state;
    uint32_t pause_reason;
    uint32_t halt_reason;
    uint32_t record_size;
    uint32_t record_num;
    ndmp_u_quad bytes_moved;
    ndmp_u_quad seek_position;
    ndmp_u_quad bytes_left_to_read;
    ndmp_u_quad window_offset;
    ndmp_u_quad window_length;
    ndmp_addr data_connection_addr;
} ndmp_mover_get_state_reply;
typedef struct ndmp_mover_listen_request {
    uint32_t mode;
    uint32_t addr_type;
} ndmp_mover_listen_request;
typedef struct ndmp_mover_listen_reply_v2_3 {
    uint32_t error;
    ndmp_addr_v2_3 data_connection_addr;
} ndmp_mover_listen_reply_v2_3;
typedef struct ndmp_mover_listen_reply {
    uint32_t error;
    ndmp_addr connect_addr;
} ndmp_mover_listen_reply;
/* The end of the window is offset + length and needs a carry between the words. Example: offset
   {0, 0xFFFFF000} and length {0, 0x2000} end at {1, 0x1000}; adding the low words alone would give
   0x1000, before the start. */
typedef struct ndmp_mover_window_request { /* SET_WINDOW and READ */
    ndmp_u_quad offset;
    ndmp_u_quad length;
} ndmp_mover_window_request;
typedef struct ndmp_mover_set_record_size_request {
    /* Record size in bytes, and not the length of an array, although it is called len. */
    uint32_t len;
} ndmp_mover_set_record_size_request;
typedef struct ndmp_mover_connect_request_v3 {
    uint32_t mode;
    ndmp_addr_v2_3 addr;
} ndmp_mover_connect_request_v3;
typedef struct ndmp_mover_connect_request {
    uint32_t mode;
    ndmp_addr addr;
} ndmp_mover_connect_request;

FSP_API bool_t xdr_ndmp_mover_get_state_reply_v2(XDR *x, ndmp_mover_get_state_reply_v2 *p);
FSP_API bool_t xdr_ndmp_mover_get_state_reply_v3(XDR *x, ndmp_mover_get_state_reply_v3 *p);
FSP_API bool_t xdr_ndmp_mover_get_state_reply(XDR *x, ndmp_mover_get_state_reply *p);
FSP_API bool_t xdr_ndmp_mover_listen_request(XDR *x, ndmp_mover_listen_request *p);
FSP_API bool_t xdr_ndmp_mover_listen_reply_v2_3(XDR *x, ndmp_mover_listen_reply_v2_3 *p);
FSP_API bool_t xdr_ndmp_mover_listen_reply(XDR *x, ndmp_mover_listen_reply *p);
FSP_API bool_t xdr_ndmp_mover_continue_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_abort_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_stop_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_set_window_request(XDR *x, ndmp_mover_window_request *p);
FSP_API bool_t xdr_ndmp_mover_set_window_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_read_request(XDR *x, ndmp_mover_window_request *p);
FSP_API bool_t xdr_ndmp_mover_read_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_close_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_set_record_size_request(XDR *x,
                                                      ndmp_mover_set_record_size_request *p);
FSP_API bool_t xdr_ndmp_mover_set_record_size_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_mover_connect_request_v3(XDR *x, ndmp_mover_connect_request_v3 *p);
FSP_API bool_t xdr_ndmp_mover_connect_request(XDR *x, ndmp_mover_connect_request *p);
FSP_API bool_t xdr_ndmp_mover_connect_reply(XDR *x, ndmp_error_reply *p);

/* ---- NOTIFY ---- */

typedef struct ndmp_notify_halted_request_v2_3 { /* DATA_HALTED and MOVER_HALTED */
    uint32_t reason;
    /* Must be non-null to encode, so a halt without an explanation needs an empty string. */
    char *text_reason;
} ndmp_notify_halted_request_v2_3;
/* The later form carries no text; an explanation has to go in a separate log message. */
typedef struct ndmp_notify_halted_post {
    uint32_t reason;
} ndmp_notify_halted_post;
typedef struct ndmp_notify_connection_status_post {
    uint32_t reason;
    /* The highest version the server offers. It arrives before the client opens the connection, so
       the client can choose this version or a lower one for ndmp_connect_open_request. */
    uint16_t protocol_version;
    char *text_reason;
} ndmp_notify_connection_status_post;
typedef struct ndmp_notify_mover_paused_post {
    uint32_t reason;
    /* Position in the data stream that the mover needs next. When it pauses at the end of a window
       or for a tape change, this tells the client which tape and window to set before continuing. */
    ndmp_u_quad seek_position;
} ndmp_notify_mover_paused_post;
/* Sent when the data side needs this range of the stream from the mover. It has the same two
   members as ndmp_mover_window_request, but is a separate type. */
typedef struct ndmp_notify_data_read_post {
    ndmp_u_quad offset;
    ndmp_u_quad length;
} ndmp_notify_data_read_post;

/* The NOTIFY, LOG and FH sections of this header declare no reply filters. These messages go one
   way, so a sender must not wait for an answer to them. */
FSP_API bool_t xdr_ndmp_notify_data_halted_request_v2_3(XDR *x, ndmp_notify_halted_request_v2_3 *p);
FSP_API bool_t xdr_ndmp_notify_data_halted_post(XDR *x, ndmp_notify_halted_post *p);
FSP_API bool_t xdr_ndmp_notify_connection_status_post(XDR *x,
                                                      ndmp_notify_connection_status_post *p);
FSP_API bool_t xdr_ndmp_notify_mover_halted_request_v2_3(XDR *x,
                                                         ndmp_notify_halted_request_v2_3 *p);
FSP_API bool_t xdr_ndmp_notify_mover_halted_post(XDR *x, ndmp_notify_halted_post *p);
FSP_API bool_t xdr_ndmp_notify_mover_paused_post(XDR *x, ndmp_notify_mover_paused_post *p);
FSP_API bool_t xdr_ndmp_notify_data_read_post(XDR *x, ndmp_notify_data_read_post *p);

/* ---- LOG ---- */

typedef struct ndmp_log_log_request {
    char *entry;
} ndmp_log_log_request;
typedef struct ndmp_log_debug_request {
    uint32_t level;
    char *message;
} ndmp_log_debug_request;
typedef struct ndmp_log_file_request_v2 {
    char *name;
    /* Only in version 2, and it lies between name and error, so the version 3 form cannot be used
       to read this body. */
    uint16_t ssid;
    uint32_t error;
} ndmp_log_file_request_v2;
typedef struct ndmp_log_file_request_v3 { /* also the version 4 post */
    char *name;
    uint32_t error;
} ndmp_log_file_request_v3;
typedef struct ndmp_log_message_request_v3 {
    uint32_t log_type;
    uint32_t message_id;
    char *entry;
} ndmp_log_message_request_v3;
typedef struct ndmp_log_message_post {
    uint32_t log_type;
    uint32_t message_id;
    char *entry;
    /* Says whether the next field has a meaning. Test this and not the sequence itself for 0, as
       both words are present in either case. */
    uint32_t associated_message_valid;
    uint32_t associated_message_sequence;
} ndmp_log_message_post;

FSP_API bool_t xdr_ndmp_log_log_request(XDR *x, ndmp_log_log_request *p);
FSP_API bool_t xdr_ndmp_log_debug_request(XDR *x, ndmp_log_debug_request *p);
FSP_API bool_t xdr_ndmp_log_file_request_v2(XDR *x, ndmp_log_file_request_v2 *p);
FSP_API bool_t xdr_ndmp_log_file_request_v3(XDR *x, ndmp_log_file_request_v3 *p);
FSP_API bool_t xdr_ndmp_log_file_post(XDR *x, ndmp_log_file_request_v3 *p);
FSP_API bool_t xdr_ndmp_log_message_request_v3(XDR *x, ndmp_log_message_request_v3 *p);
FSP_API bool_t xdr_ndmp_log_message_post(XDR *x, ndmp_log_message_post *p);

/* ---- FH ---- */

typedef struct ndmp_fh_add_unix_path_request {
    uint32_t paths_len;
    ndmp_fh_unix_path *paths_val;
} ndmp_fh_add_unix_path_request;
typedef struct ndmp_fh_add_unix_dir_request {
    uint32_t dirs_len;
    ndmp_fh_unix_dir *dirs_val;
} ndmp_fh_add_unix_dir_request;
typedef struct ndmp_fh_add_unix_node_request {
    uint32_t nodes_len;
    ndmp_fh_unix_node *nodes_val;
} ndmp_fh_add_unix_node_request;
/* Files are sent in batches. Each element owns two lists, and the names in them own strings, so
   only the free operation releases a decoded batch fully. */
typedef struct ndmp_fh_add_file_post {
    uint32_t files_len;
    ndmp_file *files_val;
} ndmp_fh_add_file_post;
/* With 8-byte pointers an ndmp_dir takes 32 bytes, so NDMP_MAX_ARRAY_BYTES allows at most 524288
   entries in a batch, before the size limit of the record is considered. A sender with more has to
   split them. */
typedef struct ndmp_fh_add_dir_post {
    uint32_t dirs_len;
    ndmp_dir *dirs_val;
} ndmp_fh_add_dir_post;
typedef struct ndmp_fh_add_node_post {
    uint32_t nodes_len;
    ndmp_node *nodes_val;
} ndmp_fh_add_node_post;

FSP_API bool_t xdr_ndmp_fh_add_unix_path_request(XDR *x, ndmp_fh_add_unix_path_request *p);
FSP_API bool_t xdr_ndmp_fh_add_unix_dir_request(XDR *x, ndmp_fh_add_unix_dir_request *p);
FSP_API bool_t xdr_ndmp_fh_add_unix_node_request(XDR *x, ndmp_fh_add_unix_node_request *p);
FSP_API bool_t xdr_ndmp_fh_add_file_post(XDR *x, ndmp_fh_add_file_post *p);
FSP_API bool_t xdr_ndmp_fh_add_dir_post(XDR *x, ndmp_fh_add_dir_post *p);
FSP_API bool_t xdr_ndmp_fh_add_node_post(XDR *x, ndmp_fh_add_node_post *p);

/* The extensions header comes after this point so that the types, limits and filters above are
   already declared when it is read. Moving its include to the top would break any use it makes of
   them. */
FSP_END_DECLS

#include "ndmp/common/xdr/ndmp_xdr_extensions.h"

#endif
