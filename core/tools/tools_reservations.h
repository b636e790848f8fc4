/* The tools' reservations of named resources (qtl__): a reservation with
 * the service daemon of the administrative server that, when refused, says
 * in words which resource it was and who holds it, and the same words for
 * programs that print reservations. */
#ifndef KD_CORE_TOOLS_RESERVATIONS_H
#define KD_CORE_TOOLS_RESERVATIONS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"

/* Size of a buffer for a resource's description. */
#define QTL_RESOURCE_NAME_SIZE 512

CV_BEGIN_DECLS

/* Reserves (kind, resource) with qsd__reserve. A refusal is printed at
 * level 7: "Error: <description> is in use by host <host>, process <pid>
 * (<program>)." for a resource held by another, "Error: <description> is
 * in use." without holders, "Error: Can't reserve <description> - <text>"
 * for another error.
 *   kind      QSD_RES_*
 *   resource  the resource's uuid (kind 3: a device whose name follows the
 *             description, or nil)
 *   cookie    in: the cookie to present (0 none); out: the reservation's
 *   holders   out (may be null): the holders of a refused reservation
 *             (free with qsd__free_res), else null
 * Errors: those of qsd__reserve. */
CV_API int qtl__reserve(int kind, const uu_uuid *resource, uint32_t *cookie, qsd_res **holders,
                        int *err);

/* The description of a resource into buf (QTL_RESOURCE_NAME_SIZE bytes):
 * "(the null resource?)" for kind 0, the device's name for kinds 1 and 5,
 * "the backup dates file for <host>", "the next-volume-ID file", "the
 * volume <uuid> for writing", empty for other kinds. Returns buf. */
CV_API char *qtl__friendly_resource_name(int kind, const uu_uuid *resource, char *buf);

CV_END_DECLS

#endif
