/* The tools module's error codes (module 153, "qtl"): here, below every
 * area, because operations of the tools that lower areas need live with
 * the data they read and still answer with these codes. */
#ifndef KD_CORE_QTL_ERRORS_H
#define KD_CORE_QTL_ERRORS_H

#include "platform/errors/errors.h"

/* The module's error codes (module 153, "qtl"). */
#define QTL_ERRORS(X)                                                                              \
    X(QTL_ERR_BAD_CONTROL_CODE, 0x20009901, "bad control function code")                           \
    X(QTL_ERR_NOT_SUSPENDED, 0x20009902, "scheduling is not suspended")                            \
    X(QTL_ERR_ALREADY_SUSPENDED, 0x20009903, "scheduling is already suspended")                    \
    X(QTL_ERR_SHUTDOWN_IN_PROGRESS, 0x20009904, "shutdown already in progress")                    \
    X(QTL_ERR_NO_VOLUME, 0x20009905, "volume not found")                                           \
    X(QTL_ERR_OBJECTS_INITIALIZED, 0x20009906, "object interface already initialized")             \
    X(QTL_ERR_OBJECTS_NOT_INITIALIZED, 0x20009907, "object interface not initialized")             \
    X(QTL_ERR_SERVICED_INIT_OBJECTS, 0x20009908, "kdserviced tried to init objects")               \
    X(QTL_ERR_CONN_SHARED, 0x20009909, "connection handle already shared")                         \
    X(QTL_ERR_NOT_ADMIN_SERVER, 0x2000990a, "not running on administrative server")                \
    X(QTL_ERR_NO_HOSTS, 0x2000990b, "no hosts are configured in the domain")                       \
    X(QTL_ERR_NO_ADMIN_HOST, 0x2000990c, "admin server is not configured in the domain")           \
    X(QTL_ERR_NO_DEVLIST_MEMORY, 0x2000990d, "no memory for devlist")                              \
    X(QTL_ERR_NO_NDMP_CONFIG, 0x2000990e, "ndmp server does not support config request")           \
    X(QTL_ERR_NO_RAW_NAME, 0x2000990f, "unable to pick raw name for attach-point")                 \
    X(QTL_ERR_BAD_LOGIN, 0x20009910, "invalid login attempt")                                      \
    X(QTL_ERR_NO_LOGIN_TOKEN, 0x20009911, "login token not found")                                 \
    X(QTL_ERR_BAD_LOGIN_TOKEN, 0x20009912, "invalid login token")                                  \
    X(QTL_ERR_LOGIN_TOKEN_EXPIRED, 0x20009913, "login token has expired")                          \
    X(QTL_ERR_NO_CLASS, 0x20009914, "user's class not found")                                      \
    X(QTL_ERR_NOT_DTE, 0x20009915, "element isn't a DTE")                                          \
    X(QTL_ERR_DTE_NOT_CONFIGURED, 0x20009916, "DTE is not configured in library")                  \
    X(QTL_ERR_DTE_SHARED, 0x20009917, "multiple drives are configured at same DTE #")              \
    X(QTL_ERR_UNSUPPORTED_RIGHT, 0x20009918, "unsupported class-right")                            \
    X(QTL_ERR_NO_PREAUTH, 0x20009919, "no preauth config found for OS user")                       \
    X(QTL_ERR_PREAUTH_NO_LOGIN, 0x2000991a, "preauth config lacks right for login")                \
    X(QTL_ERR_NO_RESTORE_RIGHT, 0x2000991b, "user lacks rights to restore the backup")             \
    X(QTL_ERR_TOKEN_PATH_TOO_LONG, 0x2000991c, "login token pathname too long")                    \
    X(QTL_ERR_LISTEN_INDEX, 0x2000991d, "listen index out of range (internal error)")              \
    X(QTL_ERR_LISTEN_OPERATION, 0x2000991e, "invalid listen operation (internal error)")           \
    X(QTL_ERR_NO_LISTEN_HANDLE, 0x2000991f, "no listen handle supplied (internal erro)")           \
    X(QTL_ERR_NO_LISTEN_PORT, 0x20009920, "no port is available on which to listen")               \
    X(QTL_ERR_CONTRADICTORY_ADDRESSES, 0x20009921, "contradictory address list (internal error)")  \
    X(QTL_ERR_LOGIN_SEQUENCE, 0x20009922, "login sequence error")                                  \
    X(QTL_ERR_BAD_XML_TAG, 0x20009924, "invalid XML tag type")                                     \
    X(QTL_ERR_NO_XML_TAG, 0x20009925, "requested tag not found in the xml file")                   \
    X(QTL_ERR_NULL_VOLUME_OID, 0x20009926, "null volume OID")                                      \
    X(QTL_ERR_NO_MEDIA_FAMILY, 0x20009927, "media family not specified")                           \
    X(QTL_ERR_ZAN_HOST, 0x20009928, "incompatible host for ZANTU")                                 \
    X(QTL_ERR_NOT_ZAN_LIBRARY, 0x20009929, "device is not an ZANTU library")                       \
    X(QTL_ERR_BUFFER_TOO_SMALL, 0x20009930, "buffer is too small")                                 \
    X(QTL_ERR_VOLUME_ID_TOO_LONG, 0x20009931, "volume ID is too long")                             \
    X(QTL_ERR_VOLUME_ID_FORM, 0x20009932, "volume ID is incorrectly formed")                       \
    X(QTL_ERR_VOLUME_IDS_EXHAUSTED, 0x20009933, "volume ID space has been exhausted")              \
    X(QTL_ERR_BAD_SERIAL, 0x20009934, "device reported incorrect serial number")                   \
    X(QTL_ERR_NO_DOMAIN, 0x20009935, "user has no associated Windows domain")                      \
    X(QTL_ERR_NOT_IN_DOMAIN, 0x20009936, "user has no definition for this Windows domain")         \
    X(QTL_ERR_CLIENT_TOO_OLD, 0x20009937, "client version is too old")                             \
    X(QTL_ERR_CLIENT_TOO_NEW, 0x20009938, "client version is too new")                             \
    X(QTL_ERR_INCOMPATIBLE_COMPONENT, 0x20009939, "component incompatible with server version")    \
    X(QTL_ERR_HOSTS_NOT_DOWN, 0x20009980, "some hosts failed to shut down")
/* Expands the list into one enumerator per row by passing ER_CODE_CONSTANT as X, so a new code
   needs only a new row. Values are written out, not counted, so inserting or moving a row
   renumbers nothing, and gaps such as 0x23 and 0x3a to 0x7f are harmless. In 0x2000990a, for
   example, the byte 0x99 is module 153 and the low byte 0x0a is error 10 within it. The compiler
   rejects a repeated name but accepts a repeated value, so check that a new number is free. Every
   value fits a signed 32-bit int. */
enum { QTL_ERRORS(ER_CODE_CONSTANT) };

#endif
