/* The mover of the NDMP server: the data connection's listen socket and
 * socket buffers, the mover service's state machine around its record
 * (ndmpd_mover_record), the set-up of its data connection, and the data
 * transfer between that connection and the tape in whole records.
 *
 * All routines run in the mover service process on its context; results
 * follow the server's convention (1 success, 0 failure, -1 where noted). */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_MOVER_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_MOVER_H

#include <stdint.h>

#include "platform/common/export.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

/* NDMP mover states as the area's state word keeps them. */
#define NDMPD_MOVER_IDLE 0u
#define NDMPD_MOVER_LISTEN 1u
#define NDMPD_MOVER_ACTIVE 2u
#define NDMPD_MOVER_PAUSED 3u
#define NDMPD_MOVER_HALTED 4u
#define NDMPD_MOVER_SSL_PENDING 5u

/* Mover modes. */
#define NDMPD_MOVER_MODE_READ 0u  /* data connection to tape (backup) */
#define NDMPD_MOVER_MODE_WRITE 1u /* tape to data connection (restore) */
#define NDMPD_MOVER_MODE_NOACTION 2u

/* Pause reasons. */
#define NDMPD_PAUSE_NA 0u
#define NDMPD_PAUSE_EOM 1u
#define NDMPD_PAUSE_EOF 2u
#define NDMPD_PAUSE_SEEK 3u
#define NDMPD_PAUSE_EOW 5u

/* Halt reasons. */
#define NDMPD_HALT_NA 0u
#define NDMPD_HALT_CONNECT_CLOSED 1u
#define NDMPD_HALT_ABORTED 2u
/* NDMPD_HALT_INTERNAL_ERROR (3) is in ndmpd_service.h */
#define NDMPD_HALT_CONNECT_ERROR 4u
#define NDMPD_HALT_MEDIA_ERROR 5u

/* NDMP errors of the mover the common header leaves unnamed. */
#define NDMPD_CONNECT_ERR 23u
#define NDMPD_READ_IN_PROGRESS_ERR 25u
#define NDMPD_PRECONDITION_ERR 26u

/* The record size below version 4 until the DMA sets one. */
#define NDMPD_MOVER_DEFAULT_RECORD 131072u
/* The most bytes one send of the restore direction hands the socket. */
#define NDMPD_MOVER_MAX_SEND 1048576u
/* Bytes of one address entry of a list body: TCP, TCP over IPv6. */
#define NDMPD_ADDR_ENTRY_TCP 12u
#define NDMPD_ADDR_ENTRY_TCP6 24u
/* Bytes of the header of a list body. */
#define NDMPD_ADDR_LIST_HEADER 16u

/* Results of the tape record I/O (else the bytes moved). */
#define NDMPD_TAPE_IO_CHANGE_FAILED 0
#define NDMPD_TAPE_IO_ERROR (-1)
#define NDMPD_TAPE_IO_MEDIA_ERROR (-2)

FSP_BEGIN_DECLS

/* ---- Listen sockets and socket buffers ---- */

/* Opens the listen socket of the mover (mover nonzero) or the data service
 * on a port of the daemon port range (all ports when the range is not
 * configured) for family (ND_FAMILY_INET or ND_FAMILY_INET6), records this
 * host's address with the bound port as the record's listen address, and
 * registers proc for the socket's read events with cookie cxt. Returns 0,
 * or -1 after its log lines (*err: the socket's or the name service's
 * error, ND_ERR_HOST_NOT_FOUND when no address of the family resolves). */
FSP_API int ndmpdcreatelistensock(ndmpd_svc_context *cxt, void (*proc)(void *, int, unsigned),
                                  int mover, int family, int *err);
/* The interface index this host's service daemon gives for the next data
 * connection. Returns 1, or 0 (load balancing off) with *err. */
FSP_API int ndmpdgetifaceindex(int *index, int *err);
/* Sets the socket's SO_SNDBUF or SO_RCVBUF (option) to size bytes; 0
 * leaves the socket as it is. Returns 1, or 0 with *err the system error
 * (0x10000000 + errno). */
FSP_API int set_tcpip_buffer_size(int sock, int option, int size, int *err);

/* ---- The mover record ---- */

/* The record's initial values; the first call also sets the record size
 * (131072 below version 4, unset at 4) and its buffer. The area's state
 * becomes IDLE. */
FSP_API void init_mover(ndmpd_svc_context *cxt);
/* Closes the listen and data sockets and removes their handlers, ends the
 * SSL context and frees the buffer. */
FSP_API void svc_movercleanup(ndmpd_svc_context *cxt);
/* Halts the mover with reason unless it is HALTED or IDLE already: the
 * NOTIFY_MOVER_HALTED post, the clean-up. */
FSP_API void svc_movererror(ndmpd_svc_context *cxt, uint32_t reason);
/* The data socket's peer into the record. */
FSP_API void setup_peer_addr(ndmpd_svc_context *cxt);
/* The listen socket's read handler: takes the data connection. */
FSP_API void acceptConnection(void *cookie, int sock, unsigned ready);

/* ---- Data transfer ---- */

/* Mode WRITE: a read of length bytes from offset of the tape stream.
 * Returns mover_seek_int's result. */
FSP_API int svc_moverseek(ndmpd_svc_context *cxt, uint64_t offset, uint64_t length);
/* Positions the tape for the seek position: 1 paused (outside the window;
 * when answering, the request is answered NDMP_NO_ERR), 0 positioned, -1
 * failed. */
FSP_API int mover_seek_int(ndmpd_svc_context *cxt, int answering);
/* The two halves of one send of the restore direction: the start returns
 * 1 when there is data to send, 0 when the mover paused or halted. */
FSP_API int svc_moverwritestart(ndmpd_svc_context *cxt);
FSP_API void svc_moverwriteend(ndmpd_svc_context *cxt, uint32_t count);
/* One record in or out, halting the mover on failure. Return 1 or 0. */
FSP_API int svc_movertaperead(ndmpd_svc_context *cxt, unsigned char *buf);
FSP_API int svc_movertapewrite(ndmpd_svc_context *cxt, unsigned char *buf);
/* Tape record I/O: the bytes moved, or NDMPD_TAPE_IO_*. tapeFlush writes
 * the partial record padded with zeros (0 when nothing was held). */
FSP_API int tapeRead(ndmpd_svc_context *cxt, unsigned char *buf);
FSP_API int tapeWrite(ndmpd_svc_context *cxt, const unsigned char *buf, uint32_t length);
FSP_API int tapeFlush(ndmpd_svc_context *cxt);
/* Pauses for a tape change (EOM writing, EOF reading) and serves the
 * DMA's requests until it continues: 0, or -1 (terminated, halted). */
FSP_API int changeTape(ndmpd_svc_context *cxt);
/* The data socket's handlers: mode READ reads (dataRead), mode WRITE sends
 * (dataWrite) and watches for the peer's close (check_socket_closure). */
FSP_API void dataRead(void *cookie, int sock, unsigned ready);
FSP_API void dataWrite(void *cookie, int sock, unsigned ready);
FSP_API void check_socket_closure(void *cookie, int sock, unsigned ready);

FSP_END_DECLS

#endif
