// FH: file history posts of version 2 (UNIX paths, directories, nodes) and
// of versions 3 and 4 (files, directories, nodes).
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Moves file history messages between memory and the XDR stream, each as one counted array whose
// records are handled by the element routine passed to array. The XDR handle decides the
// direction, so encoding and decoding share one layout. The element routine must match the type
// behind the val pointer, or records would be read with the wrong layout.
bool_t xdr_ndmp_fh_add_unix_path_request(XDR *x, ndmp_fh_add_unix_path_request *p)
{
    return array(x, &p->paths_val, &p->paths_len, xdr_ndmp_fh_unix_path);
}

bool_t xdr_ndmp_fh_add_unix_dir_request(XDR *x, ndmp_fh_add_unix_dir_request *p)
{
    return array(x, &p->dirs_val, &p->dirs_len, xdr_ndmp_fh_unix_dir);
}

bool_t xdr_ndmp_fh_add_unix_node_request(XDR *x, ndmp_fh_add_unix_node_request *p)
{
    return array(x, &p->nodes_val, &p->nodes_len, xdr_ndmp_fh_unix_node);
}

bool_t xdr_ndmp_fh_add_file_post(XDR *x, ndmp_fh_add_file_post *p)
{
    return array(x, &p->files_val, &p->files_len, xdr_ndmp_file);
}

bool_t xdr_ndmp_fh_add_dir_post(XDR *x, ndmp_fh_add_dir_post *p)
{
    return array(x, &p->dirs_val, &p->dirs_len, xdr_ndmp_dir);
}

bool_t xdr_ndmp_fh_add_node_post(XDR *x, ndmp_fh_add_node_post *p)
{
    return array(x, &p->nodes_val, &p->nodes_len, xdr_ndmp_node);
}

} // extern "C"
