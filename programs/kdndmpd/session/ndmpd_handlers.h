/* The request handlers of the NDMP server's session, as its message table
 * binds them. Each answers the DMA on the connection it is given; the body
 * is the decoded request (null for a request without body). */
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_NDMPD_HANDLERS_H
#define KD_PROGRAMS_KDNDMPD_SESSION_NDMPD_HANDLERS_H

#include <stdint.h>

#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* CONNECT: open the protocol version, authenticate the DMA (text login of a
 * user holding the NDMP right, or a token the local service daemon issued),
 * refuse to authenticate the server, close the session. */
FSP_API void ndmpdConnectOpen(ndmp_connection *conn, void *body);
FSP_API void ndmpdConnectClientAuth(ndmp_connection *conn, void *body);
FSP_API void ndmpConnectServerAuth(ndmp_connection *conn, void *body);
FSP_API void ndmpdConnectClose(ndmp_connection *conn, void *body);

/* CONFIG: what this server offers. */
FSP_API void ndmpdConfigGetHostInfoV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetHostInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetServerInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetButypeAttrV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetBUTypeInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetFSInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetTapeInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetScsiInfo(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetConnectionType(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetAuthAttr(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigGetExtList(ndmp_connection *conn, void *body);
FSP_API void ndmpdConfigSetExtList(ndmp_connection *conn, void *body);
/* 1 when the host has an IPv6 interface address other than ::1. */
FSP_API int ndmpdHaveIpv6Iface(void);

/* Test, diagnostics and the session utility. */
FSP_API void ndmpdTestEchoV1(ndmp_connection *conn, void *body);
FSP_API void ndmpdTestEchoV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdWsDiagGetId(ndmp_connection *conn, void *body);
FSP_API void ndmpdWsDiagExec(ndmp_connection *conn, void *body);
FSP_API void ndmpdNetAppUtilGetSession(ndmp_connection *conn, void *body);
/* Runs a diagnostic command ("mm": the live allocations); *result 0 or 9.
 * Returns 1 when the result is 0. */
FSP_API int ndmpdWsDiagRunCommand(const char *command, int *result);

/* TAPE: the tape of the mover service, which the first TAPE_OPEN starts. */
FSP_API void ndmpdTapeOpen(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeClose(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeGetStateV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeGetStateV3(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeGetState(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeMtio(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeWrite(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeRead(ndmp_connection *conn, void *body);
FSP_API void ndmpdTapeExecuteCdb(ndmp_connection *conn, void *body);
FSP_API void ndmpdKdnGetDeviceXferLimit(ndmp_connection *conn, void *body);

/* MOVER: the mover of the mover service, which the first TAPE_OPEN starts. */
FSP_API void ndmpMoverGetStateV2(ndmp_connection *conn, void *body);
FSP_API void ndmpMoverGetStateV3(ndmp_connection *conn, void *body);
FSP_API void ndmpMoverGetState(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverListen(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverConnect(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverContinue(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverAbort(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverStop(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverSetWindow(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverRead(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverClose(ndmp_connection *conn, void *body);
FSP_API void ndmpdMoverSetRecordSize(ndmp_connection *conn, void *body);
/* Declares the mover halted for reason (an NDMP halt reason) when it is
 * neither HALTED nor IDLE, and tells the DMA once (NOTIFY_MOVER_HALTED). */
FSP_API void ndmpdMoverError(struct ndmpd_session *session, uint32_t reason);

/* KDN RDSSOCK_CLOSED and MOVER_SETCONN: forwarded to the mover service
 * (NDMP_ILLEGAL_STATE_ERR without one). */
FSP_API void ndmpdKdnRdssockClosed(ndmp_connection *conn, void *body);
FSP_API void ndmpdKdnMoverSetconn(ndmp_connection *conn, void *body);

/* KDN MOVER_ARGS: SHMID, JOBID and PNI into the idle mover's area. */
FSP_API void ndmpdKdnMoverArgs(ndmp_connection *conn, void *body);
/* KDN requests for the data service: the engine's options, the section,
 * the backup key and a login (these two only over TLS without bypass,
 * else NDMP_NOT_AUTHORIZED_ERR). */
FSP_API void ndmpdKdnSetEncryptkey(ndmp_connection *conn, void *body);
FSP_API void ndmpdKdnSetCredentials(ndmp_connection *conn, void *body);
FSP_API void ndmpdKdnArgs(ndmp_connection *conn, void *body);
FSP_API void ndmpdKdnSetSectionoid(ndmp_connection *conn, void *body);
/* SEC: TLS on the control connection (SSL_LISTEN: reply, then the
 * server's handshake with the host's identity wallet; NOENCRYPT: reply,
 * then plain records on the established session), and on the data
 * connections (forwarded to the data or mover service). */
FSP_API void ndmpdSecSslListen(ndmp_connection *conn, void *body);
FSP_API void ndmpdSecSslNoencrypt(ndmp_connection *conn, void *body);
FSP_API void ndmpdSecDataSslconnect(ndmp_connection *conn, void *body);
FSP_API void ndmpdSecDataSsllisten(ndmp_connection *conn, void *body);
FSP_API void ndmpdSecMoverSslconnect(ndmp_connection *conn, void *body);
FSP_API void ndmpdSecMoverSsllisten(ndmp_connection *conn, void *body);
/* KDN GET_IFACE_LIST, answered by the session. */
FSP_API void ndmpdKdnGetIfaceList(ndmp_connection *conn, void *body);

/* DATA: the data service, which the first DATA_CONNECT starts. */
FSP_API void ndmpdDataGetStateV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataGetStateV3(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataGetState(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataListenV3(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataListen(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataConnectv3(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataConnect(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStartBackupV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStartBackup(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStartRecoverV2(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStartRecover(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStartRecoverFileHist(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataAbort(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataGetEnv(ndmp_connection *conn, void *body);
FSP_API void ndmpdDataStop(ndmp_connection *conn, void *body);
/* Passes the slot being filled (its header copied to its start, when
 * given): put advances, the first pass of a request sets request-pending,
 * the service is woken. With wait, waits for a free slot and returns it
 * cleared, *room the bytes after header_size; else 1. 0 when the ring or
 * the wait failed. */
FSP_API uintptr_t ndmpdDataPassSlot(struct ndmpd_session *session, unsigned char *slot,
                                    const void *header, uint32_t header_size, uint32_t *room,
                                    int *posted, int wait);
/* Starts a request of code to the data service: the ring reset, the code
 * set, the first slot cleared. 0 when the ring is out of shape. */
FSP_API int ndmpdDataBeginRequest(struct ndmpd_session *session, uint32_t code);
/* The environment of the request whose code the area holds (START_BACKUP
 * with bu_type, KDN ARGS, KDN SET_CREDENTIALS) into the slots from put,
 * slot after slot. Returns 1, or 0 for another code, a pair larger than a
 * slot or a failed pass. */
FSP_API int ndmpdDataSendEnv(struct ndmpd_session *session, const char *bu_type, uint32_t count,
                             const ndmp_pval *env, int *posted);

/* SCSI: a SCSI device opened in the session. */
FSP_API void ndmpdScsiOpen(ndmp_connection *conn, void *body);
FSP_API void ndmpdScsiClose(ndmp_connection *conn, void *body);
FSP_API void ndmpdScsiGetState(ndmp_connection *conn, void *body);
FSP_API void ndmpdScsiNotSupported(ndmp_connection *conn, void *body);
FSP_API void ndmpdScsiExecuteCdb(ndmp_connection *conn, void *body);

FSP_END_DECLS

#endif
