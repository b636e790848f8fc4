/* Bodies and XDR filters of the extension classes: NetApp (0x2050:
 * snapshots, SnapVault, restartable backup, session utility), this
 * product's (0x20C0: diagnostics, SSL security, engine requests and posts)
 * and the test class (0x7FF0: echo). Included by ndmp_xdr.h; the same
 * conventions hold. Replies that carry only their error use ndmp_error_reply,
 * bodies of one or two strings ndmp_string_body and ndmp_string_pair. */
#ifndef KD_NDMP_COMMON_XDR_NDMP_XDR_EXTENSIONS_H
#define KD_NDMP_COMMON_XDR_NDMP_XDR_EXTENSIONS_H

#ifndef KD_NDMP_COMMON_XDR_NDMP_XDR_H
#error "include ndmp/common/xdr/ndmp_xdr.h"
#endif

/* Declares the C structs that hold the extension message bodies, grouped by class, and the XDR
   filters that move them to and from a stream. Small structs are embedded in larger ones or
   repeated through a count and pointer pair, and several messages share one struct, so an edit to
   a shared type reaches every body built on it. A filter works through the struct pointer it is
   given, so a struct, its filter and the callers that fill it have to change together. The base
   types come from ndmp_xdr.h, which must be included first. */
FSP_BEGIN_DECLS

/* ---- NetApp snapshots ---- */

typedef struct ndmp_snap_recover_request {
    char *snapshot;
    /* Counts ndmp_name entries, not bytes. In the _len and _val pairs of this header the count is
       in elements of the pointed type, and both members must be set together. */
    uint32_t names_len;
    ndmp_name *names_val;
    uint32_t flags;
} ndmp_snap_recover_request;
typedef struct ndmp_snap_get_server_info_reply {
    uint32_t error;
    /* Words without names of their own; valid indexes are 0 to 4. */
    uint32_t value[5];
} ndmp_snap_get_server_info_reply;
typedef struct ndmp_snap_get_snapshot_names_reply {
    uint32_t error;
    uint32_t names_len;
    /* An array of string pointers, so a decoded reply owns two levels of memory: each name and the
       array that holds them. Freeing only the array would leak the names. */
    char **names_val;
} ndmp_snap_get_snapshot_names_reply;
typedef struct ndmp_snap_get_snapshot_state_reply {
    uint32_t error;
    uint32_t invalid;
    char *of;
    /* Stored in 16 bits, but XDR pads items to multiples of four bytes, so the struct in memory is
       not an image of the wire body and must go through its filter. */
    uint16_t used_percent;
    uint16_t total_percent;
    uint32_t taken_at;
    /* Storage inside the struct, with nothing to allocate or free separately. If it is used as a C
       string, 63 characters is the longest that leaves room for the terminating zero. */
    char info[64];
    uint16_t busy;
    uint16_t dependency;
} ndmp_snap_get_snapshot_state_reply;
typedef struct ndmp_snap_get_cdr_op_state_request {
    uint32_t operation;
} ndmp_snap_get_cdr_op_state_request;
typedef struct ndmp_snap_get_cdr_op_state_reply {
    uint32_t error;
    uint32_t state;
    ndmp_u_quad value1;
    ndmp_u_quad value2;
    ndmp_u_quad value3;
    uint32_t value4;
} ndmp_snap_get_cdr_op_state_reply;
typedef struct ndmp_snap_get_snapshot_path_reply {
    uint32_t error;
    uint16_t max_snapshots;
    uint32_t path_type;
    char *path;
} ndmp_snap_get_snapshot_path_reply;
typedef struct ndmp_snap_set_reserve_request {
    char *file_system;
    uint16_t reserve;
} ndmp_snap_set_reserve_request;
typedef struct ndmp_snap_get_reserve_info_reply {
    uint32_t error;
    ndmp_u_quad reserved_kbytes;
    uint16_t reserved_percent;
} ndmp_snap_get_reserve_info_reply;
/* Embedded by value in both bodies, so a field added here appears in the request and the reply.
   hours_val and text are pointers: assigning the struct copies the pointers, and only one of the
   copies may free what they point to. */
typedef struct ndmp_snap_schedule { /* shared by SET_SCHEDULE and the info reply */
    uint16_t count1;
    uint16_t count2;
    uint16_t count3;
    /* Counts 16-bit entries: three hours mean hours_len 3 and 6 bytes at hours_val. */
    uint32_t hours_len;
    uint16_t *hours_val;
    uint32_t days;
    uint16_t value;
    char *text;
} ndmp_snap_schedule;
typedef struct ndmp_snap_set_schedule_request {
    char *file_system;
    ndmp_snap_schedule schedule;
} ndmp_snap_set_schedule_request;
typedef struct ndmp_snap_get_schedule_info_reply {
    uint32_t error;
    ndmp_snap_schedule schedule;
} ndmp_snap_get_schedule_info_reply;
typedef struct ndmp_snap_dir_list_request {
    char *path;
    uint32_t end_listing;
    uint32_t max_entries;
} ndmp_snap_dir_list_request;
typedef struct ndmp_snap_dir_list_reply {
    uint32_t error;
    uint32_t entries_len;
    /* Same element type as the file arm of ndmp_bre_fh_data, so a change to ndmp_file affects
       directory listings and backup restarts alike. */
    ndmp_file *entries_val;
    uint32_t flags;
} ndmp_snap_dir_list_reply;
/* Carries 64 bytes of info beyond the two words of ndmp_snap_notify_end_post. The types are not
   interchangeable: treating the shorter one as this would read past its end. */
typedef struct ndmp_snap_notify_create_end_post {
    uint32_t status;
    uint32_t error;
    char info[64];
} ndmp_snap_notify_create_end_post;
typedef struct ndmp_snap_notify_end_post { /* DELETE_END and RECOVER_END */
    uint32_t status;
    uint32_t error;
} ndmp_snap_notify_end_post;

/* Messages may share a C type and still have their own filter: create and rename both take
   ndmp_string_pair. The compiler therefore can't catch a filter chosen for the wrong message. */
FSP_API bool_t xdr_ndmp_snap_create_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_snap_delete_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_recover_request(XDR *x, ndmp_snap_recover_request *p);
FSP_API bool_t xdr_ndmp_snap_rename_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_snap_get_server_info_reply(XDR *x, ndmp_snap_get_server_info_reply *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_names_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_names_reply(XDR *x,
                                                      ndmp_snap_get_snapshot_names_reply *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_state_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_state_reply(XDR *x,
                                                      ndmp_snap_get_snapshot_state_reply *p);
FSP_API bool_t xdr_ndmp_snap_get_cdr_op_state_request(XDR *x,
                                                      ndmp_snap_get_cdr_op_state_request *p);
FSP_API bool_t xdr_ndmp_snap_get_cdr_op_state_reply(XDR *x, ndmp_snap_get_cdr_op_state_reply *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_path_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_get_snapshot_path_reply(XDR *x, ndmp_snap_get_snapshot_path_reply *p);
FSP_API bool_t xdr_ndmp_snap_set_reserve_request(XDR *x, ndmp_snap_set_reserve_request *p);
FSP_API bool_t xdr_ndmp_snap_get_reserve_info_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_get_reserve_info_reply(XDR *x, ndmp_snap_get_reserve_info_reply *p);
FSP_API bool_t xdr_ndmp_snap_set_schedule_request(XDR *x, ndmp_snap_set_schedule_request *p);
FSP_API bool_t xdr_ndmp_snap_get_schedule_info_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_snap_get_schedule_info_reply(XDR *x, ndmp_snap_get_schedule_info_reply *p);
FSP_API bool_t xdr_ndmp_snap_dir_list_request(XDR *x, ndmp_snap_dir_list_request *p);
FSP_API bool_t xdr_ndmp_snap_dir_list_reply(XDR *x, ndmp_snap_dir_list_reply *p);
/* One filter for the class's replies that hold just an error, rather than one per message. The
   restartable backup, diagnostics, security and engine groups each have a similar filter over
   ndmp_error_reply. */
FSP_API bool_t xdr_ndmp_snap_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_snap_notify_create_end_post(XDR *x, ndmp_snap_notify_create_end_post *p);
FSP_API bool_t xdr_ndmp_snap_notify_delete_end_post(XDR *x, ndmp_snap_notify_end_post *p);
FSP_API bool_t xdr_ndmp_snap_notify_recover_end_post(XDR *x, ndmp_snap_notify_end_post *p);

/* ---- NetApp SnapVault ---- */

typedef struct ndmp_sv_tcp_addr {
    /* 32 bits wide, which is room for an IPv4 address but not for an IPv6 one. */
    uint32_t ip_addr;
    /* Wider than the 16 bits of a TCP port. Check the range before narrowing: 65546 stored into a
       uint16_t becomes 10. */
    uint32_t port;
    char *host_name;
    /* Each address has its own environment, so a list of addresses is a list of lists, and
       releasing it means visiting every element first. */
    uint32_t addr_env_len;
    ndmp_pval *addr_env_val;
} ndmp_sv_tcp_addr;
/* Wraps the count and pointer so that the relationship and recovery requests can embed an address
   list as one member. ndmp_sv_get_info_reply spells out the same pair directly instead. */
typedef struct ndmp_sv_tcp_addr_a {
    uint32_t addrs_len;
    ndmp_sv_tcp_addr *addrs_val;
} ndmp_sv_tcp_addr_a;
/* Used singly by the set request and as the list element of the get reply, so both messages follow
   any change made here. */
typedef struct ndmp_sv_snap_sched_item {
    char *text1;
    char *text2;
    uint32_t value1;
    char *text3;
    char *text4;
    uint32_t value2;
} ndmp_sv_snap_sched_item;
typedef struct ndmp_sv_status {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
    uint32_t state;
    /* The only signed integer in these structs. Handling it as uint32_t would turn -1 into
       4294967295. */
    int32_t value;
    uint32_t status;
    ndmp_u_quad quad;
} ndmp_sv_status;
typedef struct ndmp_sv_snap_status_item {
    char *text1;
    char *text2;
    uint32_t status;
} ndmp_sv_snap_status_item;
typedef struct ndmp_svs_client_status_item {
    char *text1;
    char *text2;
    char *text3;
    uint32_t value1;
    uint32_t value2;
} ndmp_svs_client_status_item;
/* The same error and rseq pair opens the longer SnapVault replies below. Those are separate
   structs that repeat the pair, so a change here doesn't carry over to them. */
typedef struct ndmp_sv_reply { /* every SnapVault reply without more */
    uint32_t error;
    uint32_t rseq;
} ndmp_sv_reply;
/* Serves create and modify, each through its own filter. The embedded addrs has pointers of its
   own, so copying the request by assignment shares the address list. */
typedef struct ndmp_svs_create_relationship_request { /* also MODIFY */
    char *text1;
    char *text2;
    char *text3;
    uint32_t value1;
    uint32_t value2;
    ndmp_sv_tcp_addr_a addrs;
} ndmp_svs_create_relationship_request;
typedef struct ndmp_svs_transfer_backup_request {
    char *text1;
    uint32_t value;
    char *text2;
} ndmp_svs_transfer_backup_request;
/* Has the same member types as ndmp_svs_transfer_backup_request but in another order: the number
   follows both strings here and sits between them there. Don't cast one to the other. */
typedef struct ndmp_sv_abort_transfer_request {
    char *text1;
    char *text2;
    uint32_t value;
} ndmp_sv_abort_transfer_request;
/* Wraps a single schedule item, so the request and the elements of ndmp_sv_get_snap_sched_reply
   share one definition. */
typedef struct ndmp_sv_set_snap_sched_request {
    ndmp_sv_snap_sched_item item;
} ndmp_sv_set_snap_sched_request;
typedef struct ndmp_sv_get_snap_sched_reply {
    uint32_t error;
    uint32_t rseq;
    uint32_t items_len;
    ndmp_sv_snap_sched_item *items_val;
} ndmp_sv_get_snap_sched_reply;
typedef struct ndmp_sv_get_status_reply {
    uint32_t error;
    uint32_t rseq;
    uint32_t items_len;
    ndmp_sv_status *items_val;
} ndmp_sv_get_status_reply;
typedef struct ndmp_sv_get_snap_status_reply {
    uint32_t error;
    uint32_t rseq;
    uint32_t items_len;
    ndmp_sv_snap_status_item *items_val;
} ndmp_sv_get_snap_status_reply;
typedef struct ndmp_svs_get_client_status_reply {
    uint32_t error;
    uint32_t rseq;
    uint32_t items_len;
    ndmp_svs_client_status_item *items_val;
} ndmp_svs_get_client_status_reply;
typedef struct ndmp_sv_get_access_info_reply {
    uint32_t error;
    uint32_t rseq;
    char *access;
} ndmp_sv_get_access_info_reply;
typedef struct ndmp_sv_get_info_reply {
    uint32_t error;
    uint32_t rseq;
    uint32_t value[4];
    /* Three word lists and an address list follow, each with its own count. They can differ in
       length, so a loop must use the count that belongs to the list it walks. */
    uint32_t list1_len;
    uint32_t *list1_val;
    uint32_t list2_len;
    uint32_t *list2_val;
    uint32_t list3_len;
    uint32_t *list3_val;
    uint32_t addrs_len;
    ndmp_sv_tcp_addr *addrs_val;
} ndmp_sv_get_info_reply;
/* Of the filters declared below, the release request takes this type;
   xdr_ndmp_svs_abort_snap_request takes ndmp_string_pair. */
typedef struct ndmp_sv_string_triple { /* SVS_ABORT_SNAP pairs, RELEASE triples */
    char *text1;
    char *text2;
    char *text3;
} ndmp_sv_string_triple;
typedef struct ndmp_svp_recover_backup_request {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
    uint32_t value;
    uint32_t granularity;
    uint32_t method;
    /* Same wrapper as in the create request, so code that builds an address list can serve both. */
    ndmp_sv_tcp_addr_a addrs;
} ndmp_svp_recover_backup_request;
typedef struct ndmp_sv_notify_create_snap_post {
    uint32_t error;
    uint32_t rseq;
    uint32_t time_value;
    /* Fixed storage like the info of the snapshot create post, so it needs no freeing of its own. */
    char info[64];
} ndmp_sv_notify_create_snap_post;

/* The filters for addresses, items and states handle parts of bodies rather than whole messages.
   They take the usual stream and struct pointer, which lets larger filters call them for nested
   values. */
FSP_API bool_t xdr_ndmp_sv_tcp_addr(XDR *x, ndmp_sv_tcp_addr *p);
FSP_API bool_t xdr_ndmp_sv_tcp_addr_a(XDR *x, ndmp_sv_tcp_addr_a *p);
FSP_API bool_t xdr_ndmp_sv_snap_sched_item(XDR *x, ndmp_sv_snap_sched_item *p);
FSP_API bool_t xdr_ndmp_sv_status(XDR *x, ndmp_sv_status *p);
FSP_API bool_t xdr_ndmp_sv_snap_status_item(XDR *x, ndmp_sv_snap_status_item *p);
FSP_API bool_t xdr_ndmp_svs_client_status_item(XDR *x, ndmp_svs_client_status_item *p);
FSP_API bool_t xdr_ndmp_sv_reply(XDR *x, ndmp_sv_reply *p);
FSP_API bool_t xdr_ndmp_svs_create_relationship_request(XDR *x,
                                                        ndmp_svs_create_relationship_request *p);
/* Takes the create request's struct: the two messages have the same fields and differ in the
   filter called. */
FSP_API bool_t xdr_ndmp_svs_modify_relationship_request(XDR *x,
                                                        ndmp_svs_create_relationship_request *p);
FSP_API bool_t xdr_ndmp_svs_transfer_backup_request(XDR *x, ndmp_svs_transfer_backup_request *p);
FSP_API bool_t xdr_ndmp_sv_abort_transfer_request(XDR *x, ndmp_sv_abort_transfer_request *p);
FSP_API bool_t xdr_ndmp_svs_delete_relationship_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_svs_restart_relationship_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_sv_set_snap_sched_request(XDR *x, ndmp_sv_set_snap_sched_request *p);
FSP_API bool_t xdr_ndmp_sv_get_snap_sched_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_sv_get_snap_sched_reply(XDR *x, ndmp_sv_get_snap_sched_reply *p);
FSP_API bool_t xdr_ndmp_sv_delete_snap_sched_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_sv_create_snap_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_sv_get_status_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_sv_get_status_reply(XDR *x, ndmp_sv_get_status_reply *p);
FSP_API bool_t xdr_ndmp_sv_get_snap_status_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_sv_get_snap_status_reply(XDR *x, ndmp_sv_get_snap_status_reply *p);
FSP_API bool_t xdr_ndmp_svs_get_client_status_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_svs_get_client_status_reply(XDR *x, ndmp_svs_get_client_status_reply *p);
FSP_API bool_t xdr_ndmp_sv_get_access_info_reply(XDR *x, ndmp_sv_get_access_info_reply *p);
FSP_API bool_t xdr_ndmp_sv_set_access_info_request(XDR *x, ndmp_string_body *p);
FSP_API bool_t xdr_ndmp_sv_get_info_reply(XDR *x, ndmp_sv_get_info_reply *p);
FSP_API bool_t xdr_ndmp_svs_abort_snap_request(XDR *x, ndmp_string_pair *p);
FSP_API bool_t xdr_ndmp_sv_release_relationship_request(XDR *x, ndmp_sv_string_triple *p);
FSP_API bool_t xdr_ndmp_svp_recover_backup_request(XDR *x, ndmp_svp_recover_backup_request *p);
FSP_API bool_t xdr_ndmp_sv_notify_create_snap_post(XDR *x, ndmp_sv_notify_create_snap_post *p);
/* A post, yet it uses the reply struct because its body is the same error and rseq pair. */
FSP_API bool_t xdr_ndmp_sv_notify_post(XDR *x, ndmp_sv_reply *p);

/* ---- NetApp restartable backup and session utility ---- */

typedef struct ndmp_bre_context {
    /* Length in bytes. The context is counted rather than terminated, so copy and compare it by
       this length; strlen would stop at a zero byte inside it or run on past the end. */
    uint32_t context_len;
    char *context_val;
} ndmp_bre_context;
typedef struct ndmp_bre_create_context_reply {
    uint32_t error;
    ndmp_bre_context context;
} ndmp_bre_create_context_reply;
typedef struct ndmp_bre_delete_context_request {
    ndmp_bre_context context;
} ndmp_bre_delete_context_request;
typedef struct ndmp_bre_preset_mover_request {
    ndmp_u_quad bytes_moved;
    uint32_t record_num;
} ndmp_bre_preset_mover_request;
typedef struct ndmp_bre_fh_data {
    /* Selects the live member of u. Set it before encoding and test it before reading: only the
       member it names holds meaningful data, and following pointers from the other one would use
       unrelated bytes as addresses. */
    uint32_t type; /* NDMP_BRE_FH_NODE or NDMP_BRE_FH_FILE */
    union {
        ndmp_node node;
        ndmp_file file;
    } u;
} ndmp_bre_fh_data;
/* Combines the context, a byte position and a file history entry. position.type must agree with
   the union member filled in, since the filter has nothing else to choose by. */
typedef struct ndmp_bre_restart_backup_request {
    ndmp_bre_context context;
    ndmp_u_quad bytes_moved;
    ndmp_bre_fh_data position;
} ndmp_bre_restart_backup_request;
typedef struct ndmp_bre_get_server_info_reply {
    uint32_t error;
    uint32_t value[4];
} ndmp_bre_get_server_info_reply;
/* One element of the context list. It owns three separate pieces of memory (context bytes, bu_type
   and environment), which have to be released for each element before the array itself. */
typedef struct ndmp_bre_context_state {
    ndmp_bre_context context;
    uint32_t time_stamp;
    uint32_t flags;
    char *bu_type;
    uint32_t env_len;
    ndmp_pval *env_val;
    uint32_t halt_reason;
} ndmp_bre_context_state;
typedef struct ndmp_bre_get_context_list_reply {
    uint32_t error;
    uint32_t contexts_len;
    ndmp_bre_context_state *contexts_val;
} ndmp_bre_get_context_list_reply;
typedef struct ndmp_bre_get_path_info_request {
    char *path;
} ndmp_bre_get_path_info_request;
typedef struct ndmp_bre_get_path_info_reply {
    uint32_t error;
    uint32_t flags;
} ndmp_bre_get_path_info_reply;
typedef struct ndmp_netapp_util_get_session_reply_v1 {
    uint32_t error;
    uint32_t session_id;
} ndmp_netapp_util_get_session_reply_v1;

/* Of the context requests, delete and restart carry a context that the client received earlier in
   a create or list reply; the client passes the same bytes and length back. */
FSP_API bool_t xdr_ndmp_bre_create_context_reply(XDR *x, ndmp_bre_create_context_reply *p);
FSP_API bool_t xdr_ndmp_bre_delete_context_request(XDR *x, ndmp_bre_delete_context_request *p);
FSP_API bool_t xdr_ndmp_bre_preset_mover_request(XDR *x, ndmp_bre_preset_mover_request *p);
FSP_API bool_t xdr_ndmp_bre_fh_data(XDR *x, ndmp_bre_fh_data *p);
FSP_API bool_t xdr_ndmp_bre_restart_backup_request(XDR *x, ndmp_bre_restart_backup_request *p);
FSP_API bool_t xdr_ndmp_bre_get_server_info_reply(XDR *x, ndmp_bre_get_server_info_reply *p);
FSP_API bool_t xdr_ndmp_bre_context_state(XDR *x, ndmp_bre_context_state *p);
FSP_API bool_t xdr_ndmp_bre_get_context_list_reply(XDR *x, ndmp_bre_get_context_list_reply *p);
FSP_API bool_t xdr_ndmp_bre_get_path_info_request(XDR *x, ndmp_bre_get_path_info_request *p);
FSP_API bool_t xdr_ndmp_bre_get_path_info_reply(XDR *x, ndmp_bre_get_path_info_reply *p);
FSP_API bool_t xdr_ndmp_bre_reply(XDR *x, ndmp_error_reply *p);
/* Versioned by its suffix, so a different layout would need its own struct and filter rather than
   an edit to this one. */
FSP_API bool_t xdr_ndmp_netapp_util_get_session_reply_v1(XDR *x,
                                                         ndmp_netapp_util_get_session_reply_v1 *p);

/* ---- this product: diagnostics, security, engine requests and posts ---- */

typedef struct ndmp_ws_diag_proc_unit {
    /* 16 bits in memory, so an id above 65535 can't be represented. */
    uint16_t id;
    char *name;
} ndmp_ws_diag_proc_unit;
typedef struct ndmp_ws_diag_get_id_reply {
    uint32_t error;
    uint32_t units_len;
    ndmp_ws_diag_proc_unit *units_val;
} ndmp_ws_diag_get_id_reply;
typedef struct ndmp_ws_diag_config_request {
    uint32_t scope;
    char *text1;
    uint32_t value;
    char *text2;
} ndmp_ws_diag_config_request;
/* Mirrors the request, with error in the place of scope. The remaining three members have the same
   types and order. */
typedef struct ndmp_ws_diag_config_reply {
    uint32_t error;
    char *text1;
    uint32_t value;
    char *text2;
} ndmp_ws_diag_config_reply;
typedef struct ndmp_ws_diag_exec_request {
    char *command;
} ndmp_ws_diag_exec_request;
/* A plain list of name and value pairs. The filters for its four uses take the same pointer type,
   so a mistaken choice between them compiles without complaint. */
typedef struct ndmp_kdn_pval_list { /* SET_CREDENTIALS, ARGS, MOVER_ARGS, PATH_DATA */
    uint32_t pvals_len;
    ndmp_pval *pvals_val;
} ndmp_kdn_pval_list;
/* The key record's hash, salt and material are binary (any byte, zeros
 * too): each travels as counted bytes, which for bytes without a zero are
 * the same words as a text. */
typedef struct ndmp_kdn_set_encryptkey_request {
    uint32_t value[6];
    /* Byte count of hash. The matching counts for salt and material are needed for the same
       reason: a zero byte may be part of the data, so the length can't be found by scanning. */
    uint32_t hash_len;
    char *hash; /* at most NDMP_KDN_KEY_HASH_SIZE bytes */
    uint32_t salt_len;
    char *salt; /* at most NDMP_KDN_KEY_SALT_SIZE bytes */
    uint32_t material_len;
    char *material; /* at most NDMP_KDN_KEY_MATERIAL_SIZE bytes */
} ndmp_kdn_set_encryptkey_request;
/* Upper limits for the three lengths above. The struct holds pointers, so these don't size any
   member; whoever fills it must keep each length within its limit. With counted XDR bytes a full
   hash takes 4 + 20 = 24 bytes, while a 10-byte one takes 4 + 10 + 2 of padding = 16. */
#define NDMP_KDN_KEY_HASH_SIZE 20u
#define NDMP_KDN_KEY_SALT_SIZE 16u
#define NDMP_KDN_KEY_MATERIAL_SIZE 40u
typedef struct ndmp_kdn_args_reply {
    uint32_t error;
    uint32_t value;
} ndmp_kdn_args_reply;
typedef struct ndmp_kdn_set_sectionoid_request {
    uint32_t section_oid;
} ndmp_kdn_set_sectionoid_request;
/* A single address, used in both directions: in a request to the mover and in a post about a
   connection. */
typedef struct ndmp_kdn_addr_body { /* MOVER_SETCONN and NOTIFY_CONN_DATA */
    ndmp_addr address;
} ndmp_kdn_addr_body;
/* Thirteen quads and two words, 13 * 8 + 2 * 4 = 112 bytes of values. There are no pointers, so
   assignment copies the whole record and nothing needs freeing. */
typedef struct ndmp_kdn_notify_stat_data_post {
    ndmp_u_quad entries_scanned;
    ndmp_u_quad entries_excluded;
    ndmp_u_quad entries_skipped;
    ndmp_u_quad files;
    ndmp_u_quad directories;
    ndmp_u_quad hardlinks;
    ndmp_u_quad symlinks;
    ndmp_u_quad mount_points_skipped;
    ndmp_u_quad filesys_errors;
    ndmp_u_quad unknown_type;
    ndmp_u_quad sparse_files;
    ndmp_u_quad kbytes_scanned;
    ndmp_u_quad file_kbytes;
    uint32_t errors1;
    uint32_t errors2;
} ndmp_kdn_notify_stat_data_post;
/* Embeds the first version and adds two quads, giving 128 bytes of values. Adding a member to the
   embedded struct would shift the device counters here and change the v1 post as well. */
typedef struct ndmp_kdn_notify_stat_data_v2_post {
    ndmp_kdn_notify_stat_data_post stats;
    ndmp_u_quad device_bytes_written;
    ndmp_u_quad device_bytes_read;
} ndmp_kdn_notify_stat_data_v2_post;
typedef struct ndmp_kdn_notify_index_data_post {
    /* Bytes at index_data_val. The data is counted, so don't treat it as a C string. */
    uint32_t index_data_len;
    char *index_data_val;
} ndmp_kdn_notify_index_data_post;
typedef struct ndmp_kdn_device_xfer_limit_reply {
    uint32_t error;
    uint32_t limit;
} ndmp_kdn_device_xfer_limit_reply;
/* Element of the interface list. name is a separate allocation in each entry, so freeing
   ifaces_val alone would not release it. */
typedef struct ndmp_kdn_iface {
    char *name;
    ndmp_addr address;
} ndmp_kdn_iface;
typedef struct ndmp_kdn_get_iface_list_reply {
    uint32_t error;
    uint32_t ifaces_len;
    ndmp_kdn_iface *ifaces_val;
} ndmp_kdn_get_iface_list_reply;

FSP_API bool_t xdr_ndmp_ws_diag_proc_unit(XDR *x, ndmp_ws_diag_proc_unit *p);
FSP_API bool_t xdr_ndmp_ws_diag_get_id_reply(XDR *x, ndmp_ws_diag_get_id_reply *p);
FSP_API bool_t xdr_ndmp_ws_diag_config_request(XDR *x, ndmp_ws_diag_config_request *p);
FSP_API bool_t xdr_ndmp_ws_diag_config_reply(XDR *x, ndmp_ws_diag_config_reply *p);
FSP_API bool_t xdr_ndmp_ws_diag_exec_request(XDR *x, ndmp_ws_diag_exec_request *p);
FSP_API bool_t xdr_ndmp_ws_diag_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_sec_reply(XDR *x, ndmp_error_reply *p);
/* This filter and those for args, mover args and path data all take ndmp_kdn_pval_list; the
   message decides which one to call. */
FSP_API bool_t xdr_ndmp_kdn_set_credentials_request(XDR *x, ndmp_kdn_pval_list *p);
FSP_API bool_t xdr_ndmp_kdn_set_encryptkey_request(XDR *x, ndmp_kdn_set_encryptkey_request *p);
FSP_API bool_t xdr_ndmp_kdn_args_request(XDR *x, ndmp_kdn_pval_list *p);
FSP_API bool_t xdr_ndmp_kdn_args_reply(XDR *x, ndmp_kdn_args_reply *p);
FSP_API bool_t xdr_ndmp_kdn_mover_args_request(XDR *x, ndmp_kdn_pval_list *p);
FSP_API bool_t xdr_ndmp_kdn_set_sectionoid_request(XDR *x, ndmp_kdn_set_sectionoid_request *p);
FSP_API bool_t xdr_ndmp_kdn_mover_setconn_request(XDR *x, ndmp_kdn_addr_body *p);
FSP_API bool_t xdr_ndmp_kdn_reply(XDR *x, ndmp_error_reply *p);
FSP_API bool_t xdr_ndmp_kdn_notify_stat_data_post(XDR *x, ndmp_kdn_notify_stat_data_post *p);
FSP_API bool_t xdr_ndmp_kdn_notify_path_data_post(XDR *x, ndmp_kdn_pval_list *p);
FSP_API bool_t xdr_ndmp_kdn_notify_index_data_post(XDR *x, ndmp_kdn_notify_index_data_post *p);
/* Takes the longer v2 struct. Passing a v1 record through a cast would make the filter read beyond
   it for the two device counters. */
FSP_API bool_t xdr_ndmp_kdn_notify_stat_data_v2_post(XDR *x, ndmp_kdn_notify_stat_data_v2_post *p);
FSP_API bool_t xdr_ndmp_kdn_notify_conn_data_post(XDR *x, ndmp_kdn_addr_body *p);
FSP_API bool_t xdr_ndmp_kdn_device_xfer_limit_reply(XDR *x, ndmp_kdn_device_xfer_limit_reply *p);
FSP_API bool_t xdr_ndmp_kdn_iface(XDR *x, ndmp_kdn_iface *p);
FSP_API bool_t xdr_ndmp_kdn_get_iface_list_reply(XDR *x, ndmp_kdn_get_iface_list_reply *p);

/* ---- test echo ---- */

typedef struct ndmp_test_echo_request_v1 {
    char *text;
} ndmp_test_echo_request_v1;
typedef struct ndmp_test_echo_reply_v1 {
    uint32_t error;
    char *text;
} ndmp_test_echo_reply_v1;
/* Adds a 16-bit value to the v1 request, as the v2 reply does to its own v1 form. Both sides must
   use the same version: a v1 reader would leave value unread at the end of the body. */
typedef struct ndmp_test_echo_request_v2 {
    char *text;
    uint16_t value;
} ndmp_test_echo_request_v2;
typedef struct ndmp_test_echo_reply_v2 {
    uint32_t error;
    char *text;
    uint16_t value;
} ndmp_test_echo_reply_v2;

/* The two versions stay side by side as distinct types and filters, so supporting v2 leaves the v1
   layout as it is. */
FSP_API bool_t xdr_ndmp_test_echo_request_v1(XDR *x, ndmp_test_echo_request_v1 *p);
FSP_API bool_t xdr_ndmp_test_echo_reply_v1(XDR *x, ndmp_test_echo_reply_v1 *p);
FSP_API bool_t xdr_ndmp_test_echo_request_v2(XDR *x, ndmp_test_echo_request_v2 *p);
FSP_API bool_t xdr_ndmp_test_echo_reply_v2(XDR *x, ndmp_test_echo_reply_v2 *p);

FSP_END_DECLS

#endif
