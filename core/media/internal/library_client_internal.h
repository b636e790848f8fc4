/* Private parts of the library client: the handle and the module state. */
#ifndef KD_CORE_MEDIA_LIBRARY_CLIENT_INTERNAL_H
#define KD_CORE_MEDIA_LIBRARY_CLIENT_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/media/library_client.h instead"
#endif

#include "core/media/library_client.h"
#include "core/media/library_protocol.h"
#include "core/messaging/connection_manager.h"

#include <cstdint>

/* One library handle (tag "CVqlm/open/handle"). */
struct qlm_handle {
    uu_uuid attach_host;
    uu_uuid library;
    cvd_connection *connection;
    char library_name[128];
    char drive_name[128];
    uu_uuid drive;
    ns_header *reply_header;
    unsigned char *reply;
    int inventory_count;
    lm_element_state *inventory;
    uint32_t counts[4];
    unsigned char layout[4]; /* row size, exb-120, fake mte, fake iee */
    unsigned char info[LMP_INFO_SIZE];
    uint32_t drive_cookie;
    uint32_t library_cookie; /* the library reservation the daemon joined */
    bool connected, session_open, noisy, info_valid, counts_valid, drive_reserved;
    bool virtual_library, zantu, treat_virtual_as_real;
};

namespace kd::qlm
{

struct State {
    qlm_handle *slots[QLM_HANDLES] = {};
};

State *state();
int fail(int *err, int code);
/* The connection passes' pause and limit in milliseconds (tests). */
void set_pass_timing(int pass_ms, int limit_ms);
/* The reply payload of the last request and its length. */
int reply_length(const qlm_handle *h);

} // namespace kd::qlm

#endif
