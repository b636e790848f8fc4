// What the mover's files share: the choices of the listen socket that the
// tests check on their own, the mover's service handlers the dispatch
// table binds, and the small steps of the state machine.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_MOVER_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_MOVER_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_mover.h"
#endif

#include <cstdint>
#include <vector>

#include "platform/network/network_database.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"

namespace kd::ndmpd
{

// The ports of the range [low, high] in the order they are tried: from
// low + random modulo the width (low alone for a range of one port),
// wrapping to low after high. Empty when high is below low.
std::vector<int> listen_ports(int low, int high, int random);
// Listens (backlog 5) on the first port of ports that is free, a socket of
// family bound to the any-address. False after the range's failure line
// (low, high name it), *err the system error (address in use when every
// port was taken).
bool listen_on_ports(int family, int low, int high, const std::vector<int> &ports, int *sock,
                     int *err);
// Whether another host can reach this one at a: false for an IPv6
// link-local, multicast, loopback or unspecified address (a link-local
// one means nothing to a peer without the interface it belongs to).
bool offered_to_peers(const ndaddr &a);
// Leaves out of list the interfaces whose address is not offered to peers.
void keep_offered(nd_iface_list *list);
// The address of family among a host's addresses (null-terminated): the
// first native one that peers may be offered, or the IPv6 loopback (a host
// that is the whole domain); for IPv6 an IPv4-mapped one only when no
// native one is there. False when there is none.
bool pick_listen_address(ndaddr *const *addresses, int family, ndaddr *out);
// Where a listen socket takes the host's interface list from (the
// signature of nd__get_iface_list, which it is unless a test build of the
// program sets another; null sets it back).
using InterfaceSource = int (*)(int family, nd_iface_list **out, int flags, int *err);
void set_interface_source(InterfaceSource source);

// The area's mover state word.
uint32_t mover_state(const ndmpd_svc_context *cxt);
void set_mover_state(ndmpd_svc_context *cxt, uint32_t state);
// Switches the state timers: ACTIVE or PAUSED on (the others off), or all
// off for any other state.
void mover_timers(uint32_t state);
// Answers the request with error alone.
void mover_answer(ndmpd_svc_context *cxt, uint32_t error);
// Queues NOTIFY_MOVER_PAUSED. Returns 1, or 0 when it could not be queued.
int post_paused(ndmpd_svc_context *cxt, uint32_t reason, uint64_t seek);
// The record's -S value for the data sockets.
int mover_socket_buffer();
// Registers the data socket's read or write handler. False when no memory.
bool add_data_handler(ndmpd_svc_context *cxt, unsigned interest,
                      void (*proc)(void *, int, unsigned), const char *tag);
void remove_data_handler(ndmpd_svc_context *cxt, unsigned interest);
// The largest record the open tape takes (16 MiB when it says nothing).
uint32_t mover_record_limit(const ndmpd_svc_context *cxt);

// The backup direction's end of the window: pauses with EOW and tells the
// DMA (halts INTERNAL_ERROR when the notice can't be queued).
void pause_end_of_window(ndmpd_svc_context *cxt, const char *who);
// Writes the partial record the buffer holds, padded, and halts.
void flush_and_halt(ndmpd_svc_context *cxt, uint32_t reason);

// A backup over a plain TCP data connection reads the socket on a thread
// of its own into a bounded queue of whole records, while the service
// thread writes them to the tape and serves the DMA; the tape's handle
// stays with the thread that opened it. Records, pauses and halts come in
// the order of a single thread: the reader hands on no record beyond the
// window, and the peer's close or a failed read ends the transfer only
// after every record before it is on tape.
//
// Starts the reader on the data socket in place of the socket's read
// handler. False when the transfer stays on the service thread (TLS on
// the connection, a record already begun) or the thread can't be started.
bool reader_start(ndmpd_svc_context *cxt);
// Whether a reader carries the transfer.
bool reader_running(const ndmpd_svc_context *cxt);
// The window moved: the reader may read up to its new end.
void reader_window(ndmpd_svc_context *cxt);
// After CONTINUE: the writes go on, or the mover pauses again at once.
void reader_continue(ndmpd_svc_context *cxt);
// MOVER_CLOSE: stops the reader, writes the records it queued (unless a
// write is under way: the tape change of an earlier record) and leaves
// its partial record in the mover's buffer for the close to write. When
// records could not be written the partial one is dropped too, so the
// tape never holds a gap.
void reader_settle(ndmpd_svc_context *cxt);
// Stops the reader and drops what it holds (halt, abort, stop).
void reader_end(ndmpd_svc_context *cxt);

// A QMT session over a LOCAL connection (ndmpd_mover_qmt.cpp): the data
// service runs in the mover's process and its blocks go to the tape
// writes by a call.
//
// Whether cxt is a mover that carries the session's data requests too:
// the mover's process with the QMT byte in its area.
bool mover_qmt_local(const ndmpd_svc_context *cxt);
// MOVER_LISTEN LOCAL of a QMT mover: no data-path area, LISTEN, the LOCAL
// answer; the data service comes in this process with DATA_CONNECT.
void mover_qmt_listen(ndmpd_svc_context *cxt);
// DATA_CONNECT LOCAL served in the mover's process: this context becomes
// the data service's too and the mover ACTIVE. listened_local: the last
// MOVER_LISTEN was LOCAL. The answer's error (NDMPD_CONNECT_ERR without
// that listen, with a LOG for the DMA).
uint32_t mover_qmt_connect(ndmpd_svc_context *cxt, bool listened_local);
// The data service's block write (backup) and read (restore) hooks in
// such a session: size bytes to or from the tape's records, within the
// window, pausing for a tape change as the mover does. 1 done, 0 failed
// (the mover halted, the operation stopped).
int mover_qmt_write(unsigned char *block, uint32_t size);
int mover_qmt_read(unsigned char *block, uint32_t size);
// The data service's halt ends the mover's transfer too: a backup's
// partial record written, the mover HALTED with CONNECT_CLOSED. Nothing
// outside such a session or when the mover is not moving.
void mover_qmt_halt(ndmpd_svc_context *cxt);
// The end of such a session, once both sides are stopped (MOVER_STOP and
// DATA_STOP, in either order) and the client's area is left: the QMT byte
// and the area's name are cleared and the process has no data context
// again, so the next LOCAL listen is an ordinary one and the session
// starts a data service of its own. mover_stopping: called from
// MOVER_STOP before its answer, which sets IDLE. Nothing otherwise.
void mover_qmt_end(ndmpd_svc_context *cxt, bool mover_stopping);

} // namespace kd::ndmpd

// The mover service's handlers.
void svc_movergetstatev2(ndmpd_svc_context *cxt);
void svc_movergetstatev3(ndmpd_svc_context *cxt);
void svc_movergetstate(ndmpd_svc_context *cxt);
void svc_moverlisten(ndmpd_svc_context *cxt);
void svc_moverconnect(ndmpd_svc_context *cxt);
void svc_movercontinue(ndmpd_svc_context *cxt);
void svc_moverabort(ndmpd_svc_context *cxt);
void svc_moverstop(ndmpd_svc_context *cxt);
void svc_moversetwindow(ndmpd_svc_context *cxt);
void svc_moverread(ndmpd_svc_context *cxt);
void svc_moverclose(ndmpd_svc_context *cxt);
void svc_moversetrecordsize(ndmpd_svc_context *cxt);

#endif
