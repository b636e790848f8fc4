/* Whether a connection kept between requests may serve the next one
 * (cvd__idle_and_open). Separate from connection_manager.h so that the few
 * callers that keep connections do not make every user of the connection
 * manager depend on it. */
#ifndef KD_CORE_MESSAGING_CONNECTION_IDLE_H
#define KD_CORE_MESSAGING_CONNECTION_IDLE_H

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"

CV_BEGIN_DECLS

/* 1 when c's socket is open and nothing can be read from it, else 0.
 * Nothing waits on a kept connection between requests, so a readable
 * socket means the daemon closed it, or the stream is out of step after a
 * failed exchange: such a connection is not handed to a new caller. */
CV_API int cvd__idle_and_open(const cvd_connection *c);

CV_END_DECLS

#endif
