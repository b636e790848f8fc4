/* Network streams (ns__): TCP sockets and framed messages moved through them
 * without blocking the thread.
 *
 * A message is a 16-byte header followed by its body. On the wire the
 * header carries the module id (byte 0), the message id (byte 1), the
 * sequence (bytes 2-3, network order), the total length with the header
 * (bytes 4-7, network order) and eight bytes sent as they lie in memory
 * (the version in byte 8). A valid total length is at least 16 and below
 * 0x10000000. A message is written in chunks as the socket takes them and
 * read in pieces as they arrive, both driven by the thread's event loop
 * (event_manager.h) and both through the SSL layer (ssl_layer.h), which
 * passes data in plain while no session runs.
 *
 * Completion callbacks of read and write contexts are called as (event
 * kind, socket, callback data, err) with the context's state already set;
 * *err holds the outcome: 0, a module code, or a bare socket error number
 * without the 0x10000000 flag (10054 when the peer reset the connection).
 * States 5 and 6 end the connection. Error codes are those of module 22
 * ("zid.ns"); system failures elsewhere are 0x10000000 plus the socket
 * error number. */
#ifndef KD_PLATFORM_NETWORK_STREAMS_H
#define KD_PLATFORM_NETWORK_STREAMS_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"

/* Version returned by ns__init. */
#define NS_VERSION 10000

/* The module's error codes (module 22, "zid.ns"). */
#define NS_ERRORS(X)                                                                               \
    X(NS_ERR_TIMED_OUT, 0x20001601, "operation timed out")                                         \
    X(NS_ERR_NO_MEMORY, 0x20001605, "out of memory")                                               \
    X(NS_ERR_NO_CACHE_ENTRY, 0x20001607, "no cache entry for given address")                       \
    X(NS_ERR_WRITE_STATE, 0x20001609, "invalid write state")                                       \
    X(NS_ERR_READ_STATE, 0x2000160a, "invalid read state")                                         \
    X(NS_ERR_NOT_FRAMED, 0x2000160b, "non-FSPns message received")                                 \
    X(NS_ERR_TOO_LARGE, 0x2000160c, "incoming msg too large for buffer")
enum { NS_ERRORS(ER_CODE_CONSTANT) };

/* Size of the message header. */
#define NS_HEADER_SIZE 16
/* Body bytes of one write chunk; the write buffer holds a header more. */
#define NS_CHUNK_BODY 262144
#define NS_WRITE_BUFFER_SIZE (NS_CHUNK_BODY + NS_HEADER_SIZE)
/* A total length with any of these bits is not a framed message. */
#define NS_LENGTH_INVALID_BITS 0xF0000000u

/* Socket error numbers that completions report and callers compare. */
#define NS_SOCK_WOULD_BLOCK 10035
#define NS_SOCK_ADDRESS_IN_USE 10048
#define NS_SOCK_RESET 10054
#define NS_SOCK_REFUSED 10061

/* States of read and write contexts. */
#define NS_STATE_READY 1         /* waiting for a message, or write just started */
#define NS_STATE_PARTIAL 2       /* part of a message received */
#define NS_STATE_WRITE_WAITING 3 /* write waiting for the socket to take more */
#define NS_STATE_COMPLETE 4      /* message complete, or completely sent */
#define NS_STATE_CLOSED 5        /* closed or reset by the peer */
#define NS_STATE_ERROR 6         /* error */

/* The message header in memory: host order. */
typedef struct ns_header {
    uint8_t module;  /* module id of the message group */
    uint8_t message; /* message id in the group */
    uint16_t sequence;
    uint32_t length; /* total length, header included */
    uint8_t version; /* message version */
    uint8_t reserved[7];
} ns_header;

/* Completion callback: (event kind, socket, callback data, err). */
typedef void (*ns_callback)(int kind, int sock, void *data, int *err);

/* One connection (the caller owns it). */
typedef struct ns_xcxt {
    void *word1; /* two words for the caller's own use */
    void *word0;
    zn_cxt *ssl; /* the connection's SSL context */
    int sock;    /* -1 when closed */
} ns_xcxt;

/* Reading messages from a connection (the caller owns it and its buffers). */
typedef struct ns_rcxt {
    ns_callback callback;
    int state;
    int first_sec; /* when the first bytes of the current message arrived */
    int first_msec;
    int received; /* bytes of the current message so far */
    ns_header *header;
    unsigned char *body;
    int body_size;
    void *data; /* the callback's data */
    ns_xcxt *xcxt;
    int carried;    /* bytes of following messages kept after the complete one */
    int carried_at; /* where they start in the body */
    int assembling; /* 1 while the read function hands out messages */
    /* Set by ns__set_rcxt_growth: the most the body buffer may grow to and
     * the owner's function that reallocates it (null: a fixed buffer). */
    int body_limit;
    unsigned char *(*grow)(void *data, int size);
} ns_rcxt;

/* Writing one message to a connection (the caller owns it and the message). */
typedef struct ns_wcxt {
    ns_callback callback;
    int state;
    int wait_sec; /* when the write first had to wait */
    int wait_msec;
    int total; /* total length of the message */
    int sent;  /* bytes sent so far */
    const ns_header *header;
    const unsigned char *body;
    int body_len;
    void *data; /* the callback's data */
    int sock;   /* the socket of the write event */
    unsigned char wire_header[NS_HEADER_SIZE];
    ns_xcxt *xcxt;
    int secret; /* set after ns__init_wcxt when the message carries a secret:
                   the thread's chunk buffer is cleared once it is sent */
} ns_wcxt;

FSP_BEGIN_DECLS

/* Counted init and term. The first init initialises the modules the streams
 * use (errors, events, network database, address mapping, memory, time, SSL,
 * terminal output), registers the error table and allocates the thread's
 * write buffer (tag "FSPns/wbuf"). Returns NS_VERSION, or 1 when the buffer
 * cannot be allocated. */
FSP_API int ns__init(void);
FSP_API void ns__term(void);

/* Creates a socket of family (ND_FAMILY_INET or ND_FAMILY_INET6) and type
 * (SOCK_STREAM), non-blocking unless no_overlap is nonzero, close-on-exec.
 * An IPv6 socket also serves IPv4 peers where mapped addresses exist.
 * Errors: 0x10000000 plus the socket error. */
FSP_API int ns__socket(int family, int type, int no_overlap, int *sock, int *err);
/* Opens a listening socket on addr (never set: the wildcard address; no
 * port: one the system chooses), with both socket buffers of buffer_size
 * bytes when nonzero, and stores the bound port in addr. A failed bind,
 * listen or address read-back is the bare socket error number
 * (NS_SOCK_ADDRESS_IN_USE when the address is in use). */
FSP_API int ns__listen(int backlog, ndaddr *addr, int *sock, int buffer_size, int *err);
/* Accepts one connection on a listening socket; the new socket is
 * non-blocking and close-on-exec. unused is ignored. Errors: 0x10000000
 * plus the socket error. */
FSP_API int ns__accept(void *unused, int listen_sock, int *sock, int *err);
/* Connects a new stream socket to addr (through the test address mapping)
 * while serving the thread's other events, giving up after timeout_ms
 * milliseconds when nonzero (NS_ERR_TIMED_OUT). A connect refused at once is
 * the bare socket number (NS_SOCK_REFUSED); one refused later 0x10000000
 * plus it. 0x20001d06 when the process was asked to stop. The socket and
 * the clock are also looked at directly after each round of the wait, so a
 * registration of the thread that stays signalled cannot hold it. */
FSP_API int ns__connect(const ndaddr *addr, int timeout_ms, int *sock, int *err);
/* The event callback of ns__connect's registrations. */
FSP_API void ns__conn_svc(int kind, int value, void *handle, int *err);
/* Close the socket. Errors: 0x10000000 plus the socket error. */
FSP_API int ns__close(int sock, int *err);
FSP_API int ns__disconnect(int sock, int *err);
/* The socket's own or its peer's address. Errors: 0x10000000 plus the
 * socket error. */
FSP_API int ns__get_local_address(int sock, ndaddr *addr, int *err);
FSP_API int ns__get_peer_address(int sock, ndaddr *addr, int *err);

/* Clears x, stores the caller's words and the socket, and creates the
 * connection's SSL context (inactive until a handshake). Errors:
 * ZN_ERR_NO_MEMORY. */
FSP_API int ns__init_xcxt(ns_xcxt *x, void *word1, void *word0, int sock, int *err);
/* Ends a running SSL session, destroys the SSL context, clears the words
 * and sets the socket to -1 (the socket itself is the caller's to close). */
FSP_API void ns__term_xcxt(ns_xcxt *x);

/* Sets up a read context: state NS_STATE_READY, nothing received. */
FSP_API void ns__init_rcxt(ns_rcxt *r, ns_xcxt *x, ns_header *header, void *body, int body_size,
                           ns_callback callback, void *data);
/* Lets the body buffer grow: a message whose body exceeds body_size but
 * not limit has grow(data, size) called first, which returns the owner's
 * buffer reallocated to size bytes with its contents kept (null: no memory,
 * NS_ERR_NO_MEMORY to the callback). A buffer is then only as large as the
 * largest message the connection carried. */
FSP_API void ns__set_rcxt_growth(ns_rcxt *r, int limit, unsigned char *(*grow)(void *data, int size));
/* Ready for the next message: state NS_STATE_READY, nothing received; or,
 * when bytes of following messages arrived with the last one, those bytes
 * are taken as received, and when they hold a whole message it is handed
 * out at once (state NS_STATE_COMPLETE, the callback called) as the read
 * function would have. */
FSP_API void ns__refresh_rcxt(ns_rcxt *r);
/* The event callback that reads and assembles messages: register it with
 * ev__add as EV_SOCK_READ of the connection's socket, the read context as
 * the handle. A complete message is NS_STATE_COMPLETE with the header in
 * host order; bytes of following messages that arrived with it are kept
 * in the buffer behind it and delivered when ns__refresh_rcxt asks for the
 * next message (within the same event when the callback asks); while a
 * complete message waits to be taken, what arrives is read behind them as
 * far as the buffer holds. Errors to the callback: NS_ERR_NOT_FRAMED,
 * NS_ERR_TOO_LARGE (state 6), NS_ERR_NO_MEMORY, socket numbers. */
FSP_API void ns__read_func(int kind, int value, void *handle, int *err);

/* Sets up a write context of header and body: state NS_STATE_READY. */
FSP_API void ns__init_wcxt(ns_wcxt *w, ns_xcxt *x, int sock, const ns_header *header,
                           const void *body, ns_callback callback, void *data);
/* Starts sending the message whose total length is in the header: the
 * first chunk now (in plain the whole message, else the header and at most
 * NS_CHUNK_BODY body bytes), the rest on write events. Returns the state: NS_STATE_COMPLETE (the callback has run),
 * NS_STATE_WRITE_WAITING (wait in ev__wait until it changes), or 5 or 6 (the
 * callback has run with the error). */
FSP_API int ns__write(ns_wcxt *w);
/* The event callback (EV_SOCK_WRITE) that continues a waiting write. */
FSP_API void ns__continue_write_func(int kind, int value, void *handle, int *err);
/* Sockets of ns__connect are created non-blocking (the default). */
FSP_API void ns__use_blocking(void);

FSP_END_DECLS

#endif
