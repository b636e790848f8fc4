// The header and the types that messages of several interfaces share:
// quads, pairs, authentication, addresses, names and file history entries.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// The && chain stops at the first word that fails, and its order is the wire order. Six 4-byte
// words make a 24-byte header; swapping two fields would still compile but would change the
// protocol.
bool_t xdr_ndmp_header(XDR *x, ndmp_header *p)
{
    return u32(x, &p->sequence) && u32(x, &p->time_stamp) && u32(x, &p->message_type) &&
           u32(x, &p->message) && u32(x, &p->reply_sequence) && u32(x, &p->error);
}

// These filters share one body that moves a plain word. No value is checked against its
// enumeration here, so code that depends on a known value has to test it after decoding.
#define NDMP_DEFINE_ENUM_FILTER(name)                                                              \
    bool_t xdr_ndmp_##name(XDR *x, uint32_t *p)                                                    \
    {                                                                                              \
        return u32(x, p);                                                                          \
    }
NDMP_ENUM_FILTERS(NDMP_DEFINE_ENUM_FILTER)

bool_t xdr_ndmp_u_quad(XDR *x, ndmp_u_quad *p)
{
    return quad(x, p);
}

bool_t xdr_ndmp_auth_text(XDR *x, ndmp_auth_text *p)
{
    return text(x, &p->name) && text(x, &p->value);
}
bool_t xdr_ndmp_pval(XDR *x, ndmp_pval *p)
{
    return xdr_ndmp_auth_text(x, p);
}

bool_t xdr_ndmp_auth_md5(XDR *x, ndmp_auth_md5 *p)
{
    // The digest has no length word on the wire: its size comes from sizeof, which holds only
    // while auth_digest is an array and not a pointer.
    return text(x, &p->auth_id) && fixed(x, p->auth_digest, sizeof p->auth_digest);
}

bool_t xdr_ndmp_auth_cv_a(XDR *x, char *token16)
{
    return fixed(x, token16, 16);
}

bool_t xdr_ndmp_auth_data(XDR *x, ndmp_auth_data *p)
{
    // The discriminant goes first because it picks the union arm. Decoding stores it before the
    // switch, while encoding and freeing rely on the value already in the body.
    if (!u32(x, &p->auth_type)) return 0;
    switch (p->auth_type) {
    case NDMP_AUTH_NONE:
    case NDMP_AUTH_VOID:
        return 1;
    case NDMP_AUTH_TEXT:
        return xdr_ndmp_auth_text(x, &p->u.auth_text);
    case NDMP_AUTH_MD5:
        return xdr_ndmp_auth_md5(x, &p->u.auth_md5);
    case NDMP_AUTH_TOKEN:
        return xdr_ndmp_auth_cv_a(x, p->u.token);
    // An unknown type carries no length by which it could be skipped, so the filter fails.
    default:
        return 0;
    }
}

bool_t xdr_ndmp_auth_attr(XDR *x, ndmp_auth_attr *p)
{
    if (!u32(x, &p->auth_type)) return 0;
    switch (p->auth_type) {
    case NDMP_AUTH_NONE:
    // The text arm is empty here, although xdr_ndmp_auth_data gives the same type two strings.
    case NDMP_AUTH_TEXT:
    case NDMP_AUTH_VOID:
        return 1;
    case NDMP_AUTH_MD5:
        return fixed(x, p->u.challenge, sizeof p->u.challenge);
    case NDMP_AUTH_TOKEN:
        return xdr_ndmp_auth_cv_a(x, p->u.token);
    default:
        return 0;
    }
}

bool_t xdr_ndmp_error_reply(XDR *x, ndmp_error_reply *p)
{
    return u32(x, &p->error);
}
bool_t xdr_ndmp_string_body(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}
bool_t xdr_ndmp_string_pair(XDR *x, ndmp_string_pair *p)
{
    return text(x, &p->first) && text(x, &p->second);
}
bool_t xdr_ndmp_path(XDR *x, char **p)
{
    return text(x, p);
}
bool_t xdr_ndmp_sname(XDR *x, char **p)
{
    return text(x, p);
}

bool_t xdr_ndmp_tcp_addr_v2_3(XDR *x, ndmp_tcp_addr_v2_3 *p)
{
    return u32(x, &p->ip_addr) && u16(x, &p->port);
}
bool_t xdr_ndmp_fc_addr(XDR *x, ndmp_fc_addr *p)
{
    return u32(x, &p->loop_id);
}
bool_t xdr_ndmp_ipc_addr(XDR *x, ndmp_ipc_addr *p)
{
    return bytes(x, &p->comm_data_val, &p->comm_data_len);
}

bool_t xdr_ndmp_addr_v2_3(XDR *x, ndmp_addr_v2_3 *p)
{
    if (!u32(x, &p->addr_type)) return 0;
    switch (p->addr_type) {
    case NDMP_ADDR_LOCAL:
        return 1;
    case NDMP_ADDR_TCP:
        return xdr_ndmp_tcp_addr_v2_3(x, &p->u.tcp);
    // FC is accepted in this form; xdr_ndmp_addr refuses the same type.
    case NDMP_ADDR_FC:
        return xdr_ndmp_fc_addr(x, &p->u.fc);
    case NDMP_ADDR_IPC:
        return xdr_ndmp_ipc_addr(x, &p->u.ipc);
    default:
        return 0;
    }
}

bool_t xdr_ndmp_tcp_addr(XDR *x, ndmp_tcp_addr *p)
{
    return u32(x, &p->ip_addr) && u16(x, &p->port) &&
           array(x, &p->addr_env_val, &p->addr_env_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_tcp6_addr(XDR *x, ndmp_tcp6_addr *p)
{
    return fixed(x, p->ip6_addr, sizeof p->ip6_addr) && u16(x, &p->port) &&
           array(x, &p->addr_env_val, &p->addr_env_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_addr(XDR *x, ndmp_addr *p)
{
    if (!u32(x, &p->addr_type)) return 0;
    switch (p->addr_type) {
    case NDMP_ADDR_LOCAL:
        return 1;
    case NDMP_ADDR_TCP:
    case NDMP_ADDR_RDS:
    case NDMP_ADDR_RDMA:
        // Three types share the u.tcp arm and hold a counted list, where versions 2 and 3 hold one
        // bare address. One address with no environment is type, 1, ip, port, 0: 20 bytes.
        return array(x, &p->u.tcp.tcp_val, &p->u.tcp.tcp_len, xdr_ndmp_tcp_addr);
    case NDMP_ADDR_IPC:
        return xdr_ndmp_ipc_addr(x, &p->u.ipc);
    case NDMP_ADDR_TCP6:
        return array(x, &p->u.tcp6.tcp6_val, &p->u.tcp6.tcp6_len, xdr_ndmp_tcp6_addr);
    default: // FC has no version 4 form
        return 0;
    }
}

bool_t xdr_ndmp_name_v2(XDR *x, ndmp_name_v2 *p)
{
    return text(x, &p->name) && text(x, &p->dest) && quad(x, &p->fh_info);
}

bool_t xdr_ndmp_name(XDR *x, ndmp_name *p)
{
    return text(x, &p->original_path) && text(x, &p->destination_dir) && text(x, &p->name) &&
           text(x, &p->other_name) && quad(x, &p->node) && quad(x, &p->fh_info);
}

bool_t xdr_ndmp_nt_path(XDR *x, ndmp_nt_path *p)
{
    return text(x, &p->nt_path) && text(x, &p->dos_path);
}

bool_t xdr_ndmp_file_name(XDR *x, ndmp_file_name *p)
{
    if (!u32(x, &p->fs_type)) return 0;
    // Cleared once before either name is read, since both NT names report into the same flag.
    // Encoding and freeing skip this reset.
    if (x->x_op == XDR_DECODE) p->cut_at_nul = 0;
    switch (p->fs_type) {
    case NDMP_FS_UNIX:
        return name_text(x, &p->u.unix_name, &p->cut_at_nul);
    case NDMP_FS_NT:
        return name_text(x, &p->u.nt_name.nt_path, &p->cut_at_nul) &&
               name_text(x, &p->u.nt_name.dos_path, &p->cut_at_nul);
    // Unlike the authentication and address unions, an unknown file system type does not fail
    // here: it is taken as a single name, so readers must look at fs_type before choosing a union
    // member.
    default:
        return name_text(x, &p->u.other_name, &p->cut_at_nul);
    }
}

bool_t xdr_ndmp_file_stat(XDR *x, ndmp_file_stat *p)
{
    // Nine words, the 8-byte size and links make 48 bytes. The invalid word does not cause any
    // field to be left out.
    return u32(x, &p->invalid) && u32(x, &p->fs_type) && u32(x, &p->ftype) && u32(x, &p->mtime) &&
           u32(x, &p->atime) && u32(x, &p->ctime) && u32(x, &p->owner) && u32(x, &p->group) &&
           u32(x, &p->fattr) && quad(x, &p->size) && u32(x, &p->links);
}

bool_t xdr_ndmp_file(XDR *x, ndmp_file *p)
{
    // The two counts are independent: nothing here demands as many stats as names, so a caller
    // cannot pair them by index without checking both lengths.
    return array(x, &p->names_val, &p->names_len, xdr_ndmp_file_name) &&
           array(x, &p->stats_val, &p->stats_len, xdr_ndmp_file_stat) && quad(x, &p->node) &&
           quad(x, &p->fh_info);
}

bool_t xdr_ndmp_dir(XDR *x, ndmp_dir *p)
{
    return array(x, &p->names_val, &p->names_len, xdr_ndmp_file_name) && quad(x, &p->node) &&
           quad(x, &p->parent);
}

bool_t xdr_ndmp_node(XDR *x, ndmp_node *p)
{
    return array(x, &p->stats_val, &p->stats_len, xdr_ndmp_file_stat) && quad(x, &p->node) &&
           quad(x, &p->fh_info);
}

bool_t xdr_ndmp_unix_file_stat(XDR *x, ndmp_unix_file_stat *p)
{
    // Seven words and two quads make 44 bytes. Since fh_info travels inside this record, the
    // records that embed it do not add their own.
    return u32(x, &p->ftype) && u32(x, &p->mtime) && u32(x, &p->atime) && u32(x, &p->ctime) &&
           u32(x, &p->uid) && u32(x, &p->gid) && u32(x, &p->mode) && quad(x, &p->size) &&
           quad(x, &p->fh_info);
}

bool_t xdr_ndmp_fh_unix_path(XDR *x, ndmp_fh_unix_path *p)
{
    return text(x, &p->name) && xdr_ndmp_unix_file_stat(x, &p->fstat);
}

bool_t xdr_ndmp_fh_unix_dir(XDR *x, ndmp_fh_unix_dir *p)
{
    // Here node and parent are 32-bit words, while xdr_ndmp_dir sends them as quads.
    return text(x, &p->name) && u32(x, &p->node) && u32(x, &p->parent);
}

bool_t xdr_ndmp_fh_unix_node(XDR *x, ndmp_fh_unix_node *p)
{
    return xdr_ndmp_unix_file_stat(x, &p->fstat) && u32(x, &p->node);
}

} // extern "C"
