// What the files of the NDMP client library share.
#ifndef KD_NDMP_CLIENT_NP_INTERNAL_H
#define KD_NDMP_CLIENT_NP_INTERNAL_H

#include <stddef.h>

#include "ndmp/client/np.h"

namespace kd::np
{

// Trace switches of the thread, settled from the environment at first use.
bool nfy_verbose();
bool fh_verbose();
bool file_verbose();

// The client message table (rows and terminating row) and its byte size.
const ndmp_msg_row *client_table(size_t *size);

// Number of rows without the terminating one.
size_t client_table_rows();

} // namespace kd::np

#endif
