/* nd__: network database: addresses and address lists, host resolution and
 * the host cache, interface lists, the local host and service ports. */
#ifndef KD_PLATFORM_NETWORK_DATABASE_H
#define KD_PLATFORM_NETWORK_DATABASE_H

#include <stdint.h>
#include <sys/socket.h>
#include <netdb.h>
#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by nd__init. */
#define ND_VERSION 10000

/* Family numbers as they are stored in records and sent to peers: 23 is the
 * IPv6 number on Windows and stays so on the wire; the system's AF_INET6
 * appears only at the socket calls. */
#define ND_FAMILY_INET 2
#define ND_FAMILY_INET6 23
#define ND_FAMILY_INET_OTHER 255

/* nd__addr_text flags */
#define ND_TEXT_PORT 1
#define ND_TEXT_NO_COMPRESS 2

/* nd__addr_eq and nd__find_in_address_list flags */
#define ND_EQ_PORT 1
#define ND_EQ_ADDRESS 2
#define ND_EQ_NETWORK 0x10
#define ND_EQ_USE_MASK 0x20

/* nd__add_to_address_list flags */
#define ND_LIST_UNIQUE_HOST 1
#define ND_LIST_UNIQUE 2
#define ND_LIST_REPLACE_HOST 4

/* A network address with an optional port, as stored and sent. */
typedef struct ndaddr {
    int16_t family;
    int16_t length;         /* significant bytes of addr: 4/6 (IPv4), 16/18 (IPv6) */
    uint32_t scope;         /* IPv6 zone, 0 = none */
    unsigned char addr[20]; /* address bytes, then the port big-endian */
} ndaddr;

/* An address list: one heap block; the caller keeps a pointer to it. */
typedef struct nd_address_list {
    int32_t capacity;
    int32_t count;
    ndaddr entries[1]; /* capacity entries */
} nd_address_list;

/* One entry of an interface list: 100 bytes, stored as it is in rock files. */
typedef struct nd_iface_entry {
    char name[40]; /* hardware address text, "AA-BB-CC-DD-EE-FF" */
    uint8_t up;    /* 1 operational, 0 down */
    ndaddr address;
    ndaddr netmask; /* length 0 when unknown */
} nd_iface_entry;

/* An interface list: one heap block. */
typedef struct nd_iface_list {
    int32_t count;
    nd_iface_entry entries[1]; /* count entries */
} nd_iface_list;

/* A host entry of the per-thread host cache; owned by the cache. */
typedef struct nd_hostent {
    char *name;         /* canonical name, or null */
    char **aliases;     /* null-terminated */
    ndaddr **addresses; /* null-terminated */
} nd_hostent;

/* nd__preferred_name kinds */
#define ND_NAME_CANONICAL 0
#define ND_NAME_SHORT 1
#define ND_NAME_FULL 2

/* nd__is_local_ref kinds */
#define ND_REF_NAME 0
#define ND_REF_ADDRESS 1

/* nd__disect_mpath kinds */
#define ND_MPATH_NONE 0
#define ND_MPATH_PATH 1
#define ND_MPATH_HOST 2
#define ND_MPATH_HOST_AND_PATH 3

/* nd__get_iface_list flags */
#define ND_IFACE_REFRESH 1
#define ND_IFACE_TRIM_V6 2

/* The module's error codes (module 19, "zid.nd"). Codes 0x20001308,
 * 0x2000130c to 0x20001310 and 0x20001312 have texts but no operation of this
 * system returns them. */
#define ND_ERRORS(X)                                                                               \
    X(ND_ERR_HOST_NOT_FOUND, 0x20001301, "host not found")                                         \
    X(ND_ERR_NO_PORT, 0x20001302, "no port number present")                                        \
    X(ND_ERR_BAD_ADDRESS, 0x20001303, "bad address")                                               \
    X(ND_ERR_UNKNOWN_FAMILY, 0x20001304, "unknown address family")                                 \
    X(ND_ERR_NO_MEMORY, 0x20001305, "out of memory")                                               \
    X(ND_ERR_BAD_SIZE_COMP, 0x20001306, "internal error (bad size comp)")                          \
    X(ND_ERR_NO_HOSTNAME, 0x20001307, "no hostname found")                                         \
    X(ND_ERR_NETWORK_NOT_FOUND, 0x20001308, "network name not found")                              \
    X(ND_ERR_BAD_PREFERENCE, 0x20001309, "bad preference key")                                     \
    X(ND_ERR_NOT_CACHED, 0x2000130a, "cache entry not found")                                      \
    X(ND_ERR_NO_NAME_SERVERS, 0x2000130c, "no Domain Name Servers are available")                  \
    X(ND_ERR_NO_QUERY, 0x2000130d, "can't make DNS query")                                         \
    X(ND_ERR_NO_AUTHORITY, 0x2000130e, "can't find an authoritative server")                       \
    X(ND_ERR_NO_DEFAULT_DOMAIN, 0x2000130f, "no default domain name configured")                   \
    X(ND_ERR_BAD_NAME_SERVICE, 0x20001310, "bad name service selector")                            \
    X(ND_ERR_BAD_HOST_LINE, 0x20001311, "bad host/network line format")                            \
    X(ND_ERR_ENUMERATION, 0x20001312, "db enumeration error from NIS")                             \
    X(ND_ERR_BAD_INTERFACE_LIST, 0x20001313, "bad interface list format")                          \
    X(ND_ERR_BAD_REFERENCE, 0x20001314, "bad reference type")                                      \
    X(ND_ERR_TOO_SHORT, 0x20001317, "supplied length is too short")                                \
    X(ND_ERR_NOT_V4MAPPED, 0x20001318, "not an IPv4-mapped IPv6 address")                          \
    X(ND_ERR_MALFORMED, 0x20001319, "malformed address")                                           \
    X(ND_ERR_BAD_SCOPE, 0x2000131a, "invalid scope specification")                                 \
    X(ND_ERR_PORT_NOT_ALLOWED, 0x2000131b, "port specification not allowed")                       \
    X(ND_ERR_BAD_PORT, 0x2000131c, "invalid port specification")                                   \
    X(ND_ERR_BAD_LIST_INDEX, 0x2000131d, "invalid list index specification")
/* Codes without a text of their own: er__text gives the generic
 * "error code ..." text with the module title. */
#define ND_ERRORS_WITHOUT_TEXT(X)                                                                  \
    X(ND_ERR_NOT_IN_LIST, 0x20001315, "address not found in an address list")                      \
    X(ND_ERR_ALREADY_IN_LIST, 0x20001316, "address already in an address list")
enum { ND_ERRORS(ER_CODE_CONSTANT) ND_ERRORS_WITHOUT_TEXT(ER_CODE_CONSTANT) };

/* The name service's "host not found" as an error code: the system error
 * number that the socket library uses for it. */
#define ND_SYSTEM_HOST_NOT_FOUND (ER_SYSTEM_BASE + 11001)

FSP_BEGIN_DECLS

/* Module init, counted per thread. The first init initialises the text,
 * error, file, program and memory modules, registers the error table, probes
 * what IPv6 sockets can do and reads this machine's name. Returns
 * ND_VERSION. */
FSP_API int nd__init(void);
/* Module term: the last of the thread frees the host cache, the interface
 * lists and this machine's name and ends the modules nd__init started. */
FSP_API void nd__term(void);

/* 1 when IPv6 stream sockets exist on this machine, as probed at the first
 * nd__init of the thread; 0 otherwise or before nd__init. */
FSP_API int nd__supports_ipv6(void);
/* 1 when IPv6 sockets also carry IPv4 peers as v4-mapped addresses (probed
 * with the first nd__init); 0 otherwise. */
FSP_API int nd__supports_mapped_addresses(void);

/* Writes the text of a into buf (size bytes) and returns buf: dotted IPv4,
 * IPv6 in lower-case hex groups with the longest zero run compressed to "::"
 * (not with ND_TEXT_NO_COMPRESS), "%scope" when a has one; with ND_TEXT_PORT
 * and a port present ":port" (IPv6 in "[...]:port"). Another family gives
 * "<unknown address family N>". When the text does not fit, errno is ENOSPC,
 * buf is unchanged and the result is null. */
FSP_API char *nd__addr_text(const ndaddr *a, int flags, char *buf, unsigned size);
/* Parses a numeric address text (dotted IPv4, IPv6 with an optional
 * "%scope", and with port_allowed non-zero "v4:port" or "[v6]:port") into
 * out, which is zeroed first. Errors: ND_ERR_MALFORMED, ND_ERR_BAD_SCOPE,
 * ND_ERR_PORT_NOT_ALLOWED, ND_ERR_BAD_PORT. */
FSP_API int nd__parse_inet_address(const char *text, int port_allowed, ndaddr *out, int *err);

/* 1 when a and b are equal under flags, else 0: ND_EQ_PORT the ports match,
 * ND_EQ_ADDRESS the address bytes match, ND_EQ_NETWORK (without
 * ND_EQ_ADDRESS) they lie in one network under mask with ND_EQ_USE_MASK,
 * else under the IPv4 class mask. An IPv4 address and its v4-mapped form
 * are compared as IPv4; other mixed families are unequal. */
FSP_API int nd__addr_eq(const ndaddr *a, const ndaddr *b, const ndaddr *mask, int flags);

/* A system socket address as an address record (IPv4, family 255 and IPv6;
 * a non-zero port is kept, and the IPv6 scope). Error: ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__sockaddr_to_ndaddr(const struct sockaddr *sa, ndaddr *out, int *err);
/* An address record as a system socket address in the zero-filled *ss (port 0
 * when a has none). Errors: ND_ERR_NO_PORT for a length that is neither an
 * address nor an address with port, ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__ndaddr_to_sockaddr(const ndaddr *a, struct sockaddr_storage *ss, int *err);
/* The port of a in host order into *port. Errors: ND_ERR_NO_PORT when a
 * carries none, ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__get_port_number(const ndaddr *a, int *port, int *err);
/* Stores port (low 16 bits) in a; a negative port removes it. Errors:
 * ND_ERR_BAD_ADDRESS for a length that is not an address's,
 * ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__set_port_number(ndaddr *a, int port, int *err);
/* Copies the raw address bytes (4 or 16) into buf of size bytes. Errors:
 * ND_ERR_TOO_SHORT, ND_ERR_BAD_ADDRESS, ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__get_address(const ndaddr *a, void *buf, unsigned size, int *err);
/* Writes only the address bytes into the IPv4 or IPv6 socket address laid
 * over *ss (family and port stay). Errors as nd__get_address. */
FSP_API int nd__get_address_ss(const ndaddr *a, struct sockaddr_storage *ss, int *err);

/* The wildcard address (0.0.0.0 or ::) of family ND_FAMILY_INET or
 * ND_FAMILY_INET6, without port; another family leaves out zeroed. */
FSP_API void nd__init_any(ndaddr *out, int family);
/* The loopback address (127.0.0.1 or ::1), as nd__init_any. */
FSP_API void nd__init_loopback(ndaddr *out, int family);
/* 1 when a is the IPv4 or IPv6 wildcard address, else 0. */
FSP_API int nd__is_any(const ndaddr *a);
/* 1 when a is 127.x.x.x or ::1, else 0. */
FSP_API int nd__is_loopback(const ndaddr *a);
/* 1 when a is an IPv6 address of the form ::ffff:a.b.c.d, else 0. */
FSP_API int nd__is_v4mapped(const ndaddr *a);
/* The v4-mapped IPv6 form of an IPv4 address, with its port (out may be in).
 * Error: ND_ERR_NOT_V4MAPPED when in is not IPv4. */
FSP_API int nd__v4_to_v4mapped(const ndaddr *in, ndaddr *out, int *err);
/* The IPv4 address inside a v4-mapped one, with its port (out may be in).
 * Error: ND_ERR_NOT_V4MAPPED. */
FSP_API int nd__v4mapped_to_v4(const ndaddr *in, ndaddr *out, int *err);

/* Adds a copy of a to *list, creating the list when *list is null. flags:
 * ND_LIST_UNIQUE refuses an entry equal with ports; ND_LIST_UNIQUE_HOST
 * refuses one with the same host address; ND_LIST_REPLACE_HOST (alone)
 * overwrites that entry instead. Errors: ND_ERR_ALREADY_IN_LIST, and the C
 * library's ENOMEM when out of memory. */
FSP_API int nd__add_to_address_list(nd_address_list **list, const ndaddr *a, int flags, int *err);
/* Index of the first entry from start on that nd__addr_eq finds equal to a
 * under flags (no mask). Error: ND_ERR_NOT_IN_LIST (also for a null list or a
 * start beyond the end), *index then 0. */
FSP_API int nd__find_in_address_list(const nd_address_list *list, const ndaddr *a, int flags,
                                     int start, int *index, int *err);
/* *out becomes a new copy of list (null for a null list). Error: ENOMEM. */
FSP_API int nd__copy_address_list(const nd_address_list *list, nd_address_list **out, int *err);
/* Frees *list when there is one and clears the pointer. Returns 1. */
FSP_API int nd__free_address_list(nd_address_list **list);

/* The cached host entry of a host name or numeric address text, asking the
 * name service (a reverse lookup for an address) when the cache has none;
 * *out is null until success. Errors: ND_ERR_HOST_NOT_FOUND, those of
 * nd__parse_inet_address's conversions and ND_ERR_NO_MEMORY. */
FSP_API int nd__resolve_host(const char *text, nd_hostent **out, int *err);
/* The host name of a (cache first, then the name service) into buf of size
 * bytes. On failure buf still receives "<invalid>" or the numeric text.
 * Errors: ND_ERR_HOST_NOT_FOUND for an unusable address, the name service's
 * failure as a system code (ND_SYSTEM_HOST_NOT_FOUND when it knows no name). */
FSP_API int nd__get_host_from_address(const ndaddr *a, char *buf, int size, int *err);
/* 1 when a and b name the same host (equal ignoring case, or resolving to the
 * same cache entry); an empty or null text is this machine. 0 when not, or
 * on a resolution error (in *err). */
FSP_API int nd__hostname_eq(const char *a, const char *b, int *err);
/* Resolves text and sets *name (when name is not null) to a name inside the
 * cache entry: ND_NAME_CANONICAL, ND_NAME_SHORT (one label) or ND_NAME_FULL
 * (several labels). Errors: those of nd__resolve_host (*name untouched),
 * ND_ERR_BAD_PREFERENCE for another kind (*name the canonical name). */
FSP_API int nd__preferred_name(int kind, const char *text, const char **name, int *err);
/* Appends entry to the thread's host cache, which then owns it. Error:
 * ND_ERR_NO_MEMORY. */
FSP_API int nd__cache_add(nd_hostent *entry, int *err);
/* Removes entry from the cache (the last entry takes its place) without
 * freeing it. Error: ND_ERR_NOT_CACHED. */
FSP_API int nd__cache_delete(nd_hostent *entry, int *err);
/* The first cached entry whose name or an alias equals text ignoring case.
 * Error: ND_ERR_NOT_CACHED (*out null). */
FSP_API int nd__cache_find_name(const char *text, nd_hostent **out, int *err);
/* The first cached entry holding a's host address (any port). Error:
 * ND_ERR_NOT_CACHED (*out null). */
FSP_API int nd__cache_find_address(const ndaddr *a, nd_hostent **out, int *err);
/* Removes entry from the cache and frees it with its data. Returns 1 when it
 * was cached, else 0 with ND_ERR_NOT_CACHED (it is freed all the same). */
FSP_API int nd__free_hostent(nd_hostent *entry, int *err);
/* Sets *block to the entry's data block (names, aliases and addresses);
 * returns 0 with a null block when the entry holds none. */
FSP_API int nd__find_supp(const nd_hostent *entry, void **block);
/* 1 when text equals the entry's name or an alias, ignoring case, else 0. */
FSP_API int nd__has_name(const nd_hostent *entry, const char *text);
/* 1 when the entry has an address of that family and length whose first
 * length bytes equal bytes, else 0. */
FSP_API int nd__has_addr(const nd_hostent *entry, int family, int length, const void *bytes);
/* Merges a name-service answer into the cached entry it belongs to (by its
 * canonical name, query, then its addresses), creating and caching one when
 * none does; query (or null) is kept as an alias. Error: ND_ERR_NO_MEMORY. */
FSP_API int nd__addrinfo_to_nd(const struct addrinfo *ai, nd_hostent **out, const char *query,
                               int *err);
/* 1 when merging the answer (and query) would change entry (or entry is
 * null and the answer is not empty), else 0. */
FSP_API int nd__has_updates_via_addrinfo(const nd_hostent *entry, const struct addrinfo *ai,
                                         const char *query);
/* Merges the answer into *entry, creating and caching an entry when *entry
 * is null. Error: ND_ERR_NO_MEMORY. */
FSP_API int nd__update_via_addrinfo(nd_hostent **entry, const struct addrinfo *ai,
                                    const char *query, int *err);
/* nd__addrinfo_to_nd for a classic host entry (its aliases are kept too). */
FSP_API int nd__unix_hostent_to_nd(const struct hostent *he, nd_hostent **out, const char *query,
                                   int *err);
/* nd__has_updates_via_addrinfo for a classic host entry. */
FSP_API int nd__has_updates_via_unix_hostent(const nd_hostent *entry, const struct hostent *he,
                                             const char *query);
/* nd__update_via_addrinfo for a classic host entry. */
FSP_API int nd__update_via_unix_hostent(nd_hostent **entry, const struct hostent *he,
                                        const char *query, int *err);
/* One hosts-file line as a classic IPv4 host entry: the token in column
 * (from 1) is the address, the others the name and aliases. With name or a
 * not null the line must carry that name or address. *out points into a
 * per-thread block, good until the next call on the thread. Errors:
 * ND_ERR_BAD_HOST_LINE, ND_ERR_BAD_ADDRESS, ND_ERR_HOST_NOT_FOUND,
 * ND_ERR_NO_MEMORY. */
FSP_API int nd__hostline_to_uhe(const char *line, int column, const char *name, const ndaddr *a,
                                struct hostent **out, int *err);

/* The port of a service name for a protocol number (6 for TCP), in host
 * order. Error: ND_ERR_NO_PORT. */
FSP_API int nd__get_service_port(const char *service, int protocol, int *port, int *err);
/* The port of an IPv4 (or family 255) or IPv6 socket address in host order.
 * Error: ND_ERR_UNKNOWN_FAMILY (*port 0). */
FSP_API int nd__get_socket_port(const struct sockaddr *sa, int *port, int *err);
/* Stores a port of 0 to 65535 in a socket address. Errors: ND_ERR_BAD_PORT,
 * ND_ERR_UNKNOWN_FAMILY. */
FSP_API int nd__set_socket_port(struct sockaddr *sa, int port, int *err);
/* This machine's name, read once and kept until the last nd__term; *name
 * (when name is not null) points to it. Errors: ND_ERR_NO_HOSTNAME, a system
 * code. */
FSP_API int nd__my_host_name(const char **name, int *err);
/* An address of this machine's host entry (resolved once and kept) into
 * *out when out is not null: the first of that family, else the first.
 * Errors: those of nd__my_host_name and nd__resolve_host. */
FSP_API int nd__my_host_address(int family, ndaddr *out, int *err);
/* 1 when ref denotes this machine, else 0 (also on an error, in *err): kind
 * ND_REF_NAME a host name (empty or this machine's name, or one whose
 * addresses are local), ND_REF_ADDRESS an ndaddr (wildcard, loopback or an
 * interface address). A null ref is local. Error: ND_ERR_BAD_REFERENCE. */
FSP_API int nd__is_local_ref(int kind, const void *ref, int *err);
/* Splits "host:path" into host and path (each with room for the whole
 * text); *kind is one of the ND_MPATH_ values: a "/" before any ":" makes the
 * whole text a path, no separator leaves default_kind. Returns 0 when the
 * kind is ND_MPATH_NONE, else 1. */
FSP_API int nd__disect_mpath(const char *text, int default_kind, char *host, char *path, int *kind);

/* A copy of this machine's interface list of family (ND_FAMILY_INET,
 * ND_FAMILY_INET6 or 0 for both), cached per thread: ND_IFACE_REFRESH
 * enumerates again, ND_IFACE_TRIM_V6 leaves out link-local, multicast,
 * loopback and wildcard IPv6 addresses. Free it with nd__free_iface_list.
 * Errors: ND_ERR_UNKNOWN_FAMILY, ND_ERR_NO_MEMORY, a system code. */
FSP_API int nd__get_iface_list(int family, nd_iface_list **out, int flags, int *err);
/* *out becomes a new copy of list. Error: ND_ERR_NO_MEMORY. */
FSP_API int nd__copy_iface_list(nd_iface_list **out, const nd_iface_list *list, int *err);
/* *out becomes a new list of a's entries, then b's (either may be null);
 * unused is ignored. Error: ND_ERR_NO_MEMORY. */
FSP_API int nd__merge_iface_lists(const nd_iface_list *a, const nd_iface_list *b, void *unused,
                                  nd_iface_list **out, int *err);
/* Removes entry index (from 0), moving later ones down. Error:
 * ND_ERR_BAD_LIST_INDEX. */
FSP_API int nd__delete_from_iface_list(nd_iface_list *list, int index, int *err);
/* Frees *list when there is one and clears the pointer. Returns 1. */
FSP_API int nd__free_iface_list(nd_iface_list **list);
/* The text form "name[;DOWN][;NETMASK=mask],address,..." of list as a new
 * heap text the caller frees with mm__free; null with errno ENOMEM. */
FSP_API char *nd__encode_iface_list(const nd_iface_list *list);
/* Reads the text form into a new list (*out null until success). Errors:
 * ND_ERR_BAD_INTERFACE_LIST, those of nd__parse_inet_address,
 * ND_ERR_NO_MEMORY. */
FSP_API int nd__decode_iface_list(const char *text, nd_iface_list **out, int *err);

FSP_END_DECLS

#endif
