/* The library client (qlm__): how programs reach a tape library through
 * its robot daemon in the library protocol (library_protocol.h). This
 * header holds the facility's error codes, which the daemon's server half
 * answers with as well. */
#ifndef KD_CORE_MEDIA_LIBRARY_CLIENT_H
#define KD_CORE_MEDIA_LIBRARY_CLIENT_H

#include "platform/errors/errors.h"

/* Facility "DV.qlm" ("KD library mgr"). */
#define QLM_ERRORS(X)                                                                              \
    X(QLM_ERR_NOT_OPEN, 0x20009c01, "handle not open")                                             \
    X(QLM_ERR_ALREADY_OPEN, 0x20009c02, "connection already open")                                 \
    X(QLM_ERR_NO_HANDLE_MEMORY, 0x20009c03, "no memory to alloc handle")                           \
    X(QLM_ERR_NO_INVENTORY_MEMORY, 0x20009c04, "no memory to alloc inventory")                     \
    X(QLM_ERR_BAD_OPEN_MODE, 0x20009c05, "unrecognized open mode")                                 \
    X(QLM_ERR_DB_BUSY, 0x20009c06, "database being updated by another user")                       \
    X(QLM_ERR_DB_NOT_FOR_UPDATE, 0x20009c07, "database not open for update")                       \
    X(QLM_ERR_CMD_BUFFER, 0x20009c08, "cmd buffer too small")                                      \
    X(QLM_ERR_BAD_HANDLE, 0x20009c09, "invalid handle")                                            \
    X(QLM_ERR_TOO_MANY_HANDLES, 0x20009c0a, "too many open handles")                               \
    X(QLM_ERR_TERM_WITH_HANDLES, 0x20009c0b, "term attempted with open handles")                   \
    X(QLM_ERR_NOT_IMPLEMENTED, 0x20009c0c, "request currently not implemented")                    \
    X(QLM_ERR_BAD_MOUNT_MODE, 0x20009c0d, "invalid mount mode")                                    \
    X(QLM_ERR_DRIVE_MUST_BE_LOCAL, 0x20009c0e, "non-media-handler drive must be local")            \
    X(QLM_ERR_BAD_IDENTIFY_OP, 0x20009c0f, "unrecognized identify op")                             \
    X(QLM_ERR_INPUT_READ, 0x20009c10, "command input read error")                                  \
    X(QLM_ERR_RESERVED_ELSEWHERE, 0x20009c11, "library reserved, but not by kdrobotd")             \
    X(QLM_ERR_DRIVE_NOT_IN_LIBRARY, 0x20009c12, "drive not configured in library")                 \
    X(QLM_ERR_NOT_ATTACHED, 0x20009c13, "library not attached")                                    \
    X(QLM_ERR_HANDLER_RESERVED, 0x20009c14, "handler is reserved")                                 \
    X(QLM_ERR_BAD_COOKIE, 0x20009c15, "incorrect cookie")                                          \
    X(QLM_ERR_NOT_RESERVED, 0x20009c16, "operation attempted before handler reserved")             \
    X(QLM_ERR_BAD_PROTOCOL, 0x20009c17, "unrecognized protocol for attach point")                  \
    X(QLM_ERR_NEED_DEVICE, 0x20009c18, "either a library or a drive must be specified")            \
    X(QLM_ERR_SHORT_REPLY, 0x20009c19, "response to request too short")                            \
    X(QLM_ERR_NEED_DRIVE, 0x20009c1a, "operation requires a drive specification")                  \
    X(QLM_ERR_NOT_CONNECTED, 0x20009c1b, "not connected to kdrobotd")                              \
    X(QLM_ERR_DRIVE_IN_USE, 0x20009c1c, "requested drive is in use")                               \
    X(QLM_ERR_NO_KDTAR_STATUS, 0x20009c1d, "kdtar status unavailable -- no output file generated") \
    X(QLM_ERR_NO_USE_LIST_MEMORY, 0x20009c1e, "no memory to allocate use list")                    \
    X(QLM_ERR_OUT_OF_SE, 0x20009c1f, "ran out of storage elements")                                \
    X(QLM_ERR_OUT_OF_IEE, 0x20009c20, "ran out of import/export elements")                         \
    X(QLM_ERR_TOO_LARGE, 0x20009c21, "parameter too large for api")                                \
    X(QLM_ERR_NO_MEMORY, 0x20009c22, "out of memory")                                              \
    X(QLM_ERR_ZAN, 0x20009c23, "ZAN error - examine kdzanlibd log file")                           \
    X(QLM_ERR_ZAN_COMMAND, 0x20009c24, "invalid ZANTU command")                                    \
    X(QLM_ERR_ZAN_INTERNAL, 0x20009c25, "internal error to zan subsystem")                         \
    X(QLM_ERR_NOT_FOR_DEVICE, 0x20009c26, "request not supported for this device type")            \
    X(QLM_ERR_RANGE_TOO_LONG, 0x20009c27, "range argument is too long")                            \
    X(QLM_ERR_NOT_ADDRESSABLE, 0x20009c80, "warning: element not directly addressable")            \
    X(QLM_ERR_NEEDS_CLEANING, 0x20009c81, "warning: drive needs to be cleaned")
enum { QLM_ERRORS(ER_CODE_CONSTANT) };

#endif
