// The test service daemon's virtual device requests (module 139).
#include "core/testsupport/service_daemon_virtual.h"

#include "core/devices/virtual_devices.h"
#include "platform/text/uuid.h"

#include <cstdio>
#include <cstring>

int kd_test::serve_virtual(cvd_connection *c, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *body = cvd__reply_body(c);
    // The exact total length, header included, is required before any body byte is read.
    if (h->message != RVD_CONFIG_REQ_MT || h->length != RVD_CONFIG_REQ_SIZE)
        return cvd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, err);
    // The uuid is copied out because body + 4 need not be aligned for it, then converted from
    // network order for printing.
    uu_uuid net, uuid;
    std::memcpy(&net, body + 4, sizeof net);
    uu__from_network(&uuid, &net);
    char text[UU_STRING_SIZE];
    uu__to_string(&uuid, text);
    std::printf("virtual %u %d %s\n", static_cast<unsigned>(h->length), body[0], text);
    // Flushed before the answer, so the line is out by the time the client has its status.
    std::fflush(stdout);
    return cvd__send_status(c, 0, nullptr, err);
}
