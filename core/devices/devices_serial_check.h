/* Drive serial numbers: a tools operation (its name and codes are the
 * tools module's) that lives with the drives because the device layers
 * check their drives with it. */
#ifndef KD_CORE_DEVICES_SERIAL_CHECK_H
#define KD_CORE_DEVICES_SERIAL_CHECK_H

#include "core/common/export.h"
#include "core/common/qtl_errors.h"
#include "platform/text/uuid.h"

CV_BEGIN_DECLS

/* A device object (device_objects.h). */
struct qde_device;
/* The buffer a drive's serial number is read into. */
#define QTL_SERIAL_SIZE 32
/* Whether the open drive handle is the drive device (its object, or null
 * to fetch it) describes: the serial number the drive reports must equal
 * the object's exactly. An object without one gets the reported serial
 * number (copied into a given object, recorded with qsd__set_sn); a drive
 * that reports none passes. Errors: QTL_ERR_BAD_SERIAL, the device
 * layer's, the object store's, those of qsd__set_sn. */
CV_API int qtl__check_sn(int handle, const uu_uuid *device, struct qde_device *object, int *err);

CV_END_DECLS

#endif
