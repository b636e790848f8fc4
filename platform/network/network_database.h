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
 * IPv6 number of the original platform and stays so on the wire; the system's
 * AF_INET6 appears only at the socket calls. */
#define ND_FAMILY_INET 2
#define ND_FAMILY_INET6 23
#define ND_FAMILY_INET_OTHER 255

/* nd__addr_text flags */
#define ND_TEXT_PORT 1
#define ND_TEXT_NO_COMPRESS 2

/* nd__addr_eq flags */
#define ND_EQ_PORT 1
#define ND_EQ_ADDRESS 2
#define ND_EQ_NETWORK 0x10
#define ND_EQ_USE_MASK 0x20

/* nd__add_to_address_list flags */
#define ND_LIST_UNIQUE_HOST 1
#define ND_LIST_UNIQUE 2
#define ND_LIST_REPLACE_HOST 4

typedef struct ndaddr {
    int16_t family;
    int16_t length;         /* significant bytes of addr: 4/6 (IPv4), 16/18 (IPv6) */
    uint32_t scope;         /* IPv6 zone, 0 = none */
    unsigned char addr[20]; /* address bytes, then the port big-endian */
} ndaddr;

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
#define ND_ERRORS(X) \
    X(ND_ERR_HOST_NOT_FOUND, 0x20001301, "host not found") \
    X(ND_ERR_NO_PORT, 0x20001302, "no port number present") \
    X(ND_ERR_BAD_ADDRESS, 0x20001303, "bad address") \
    X(ND_ERR_UNKNOWN_FAMILY, 0x20001304, "unknown address family") \
    X(ND_ERR_NO_MEMORY, 0x20001305, "out of memory") \
    X(ND_ERR_BAD_SIZE_COMP, 0x20001306, "internal error (bad size comp)") \
    X(ND_ERR_NO_HOSTNAME, 0x20001307, "no hostname found") \
    X(ND_ERR_NETWORK_NOT_FOUND, 0x20001308, "network name not found") \
    X(ND_ERR_BAD_PREFERENCE, 0x20001309, "bad preference key") \
    X(ND_ERR_NOT_CACHED, 0x2000130a, "cache entry not found") \
    X(ND_ERR_NO_NAME_SERVERS, 0x2000130c, "no Domain Name Servers are available") \
    X(ND_ERR_NO_QUERY, 0x2000130d, "can't make DNS query") \
    X(ND_ERR_NO_AUTHORITY, 0x2000130e, "can't find an authoritative server") \
    X(ND_ERR_NO_DEFAULT_DOMAIN, 0x2000130f, "no default domain name configured") \
    X(ND_ERR_BAD_NAME_SERVICE, 0x20001310, "bad name service selector") \
    X(ND_ERR_BAD_HOST_LINE, 0x20001311, "bad host/network line format") \
    X(ND_ERR_ENUMERATION, 0x20001312, "db enumeration error from NIS") \
    X(ND_ERR_BAD_INTERFACE_LIST, 0x20001313, "bad interface list format") \
    X(ND_ERR_BAD_REFERENCE, 0x20001314, "bad reference type") \
    X(ND_ERR_TOO_SHORT, 0x20001317, "supplied length is too short") \
    X(ND_ERR_NOT_V4MAPPED, 0x20001318, "not an IPv4-mapped IPv6 address") \
    X(ND_ERR_MALFORMED, 0x20001319, "malformed address") \
    X(ND_ERR_BAD_SCOPE, 0x2000131a, "invalid scope specification") \
    X(ND_ERR_PORT_NOT_ALLOWED, 0x2000131b, "port specification not allowed") \
    X(ND_ERR_BAD_PORT, 0x2000131c, "invalid port specification") \
    X(ND_ERR_BAD_LIST_INDEX, 0x2000131d, "invalid list index specification")
/* Codes without a text of their own: er__text gives the generic
 * "error code ..." text with the module title. */
#define ND_ERRORS_WITHOUT_TEXT(X) \
    X(ND_ERR_NOT_IN_LIST, 0x20001315, "address not found in an address list") \
    X(ND_ERR_ALREADY_IN_LIST, 0x20001316, "address already in an address list")
enum { ND_ERRORS(ER_CODE_CONSTANT) ND_ERRORS_WITHOUT_TEXT(ER_CODE_CONSTANT) };

/* The name service's "host not found" as an error code: the system error
 * number that the socket library uses for it. */
#define ND_SYSTEM_HOST_NOT_FOUND (ER_SYSTEM_BASE + 11001)

FSP_BEGIN_DECLS

FSP_API int nd__init(void);
FSP_API void nd__term(void);
FSP_API int nd__supports_ipv6(void);
FSP_API int nd__supports_mapped_addresses(void);

FSP_API char *nd__addr_text(const ndaddr *a, int flags, char *buf, unsigned size);
FSP_API int nd__parse_inet_address(const char *text, int port_allowed, ndaddr *out, int *err);

FSP_API int nd__addr_eq(const ndaddr *a, const ndaddr *b, const ndaddr *mask, int flags);

FSP_API int nd__sockaddr_to_ndaddr(const struct sockaddr *sa, ndaddr *out, int *err);
FSP_API int nd__ndaddr_to_sockaddr(const ndaddr *a, struct sockaddr_storage *ss, int *err);
FSP_API int nd__get_port_number(const ndaddr *a, int *port, int *err);
FSP_API int nd__set_port_number(ndaddr *a, int port, int *err);
FSP_API int nd__get_address(const ndaddr *a, void *buf, unsigned size, int *err);
FSP_API int nd__get_address_ss(const ndaddr *a, struct sockaddr_storage *ss, int *err);

FSP_API void nd__init_any(ndaddr *out, int family);
FSP_API void nd__init_loopback(ndaddr *out, int family);
FSP_API int nd__is_any(const ndaddr *a);
FSP_API int nd__is_loopback(const ndaddr *a);
FSP_API int nd__is_v4mapped(const ndaddr *a);
FSP_API int nd__v4_to_v4mapped(const ndaddr *in, ndaddr *out, int *err);
FSP_API int nd__v4mapped_to_v4(const ndaddr *in, ndaddr *out, int *err);

FSP_API int nd__add_to_address_list(nd_address_list **list, const ndaddr *a, int flags, int *err);
FSP_API int nd__find_in_address_list(const nd_address_list *list, const ndaddr *a, int flags,
                                     int start, int *index, int *err);
FSP_API int nd__copy_address_list(const nd_address_list *list, nd_address_list **out, int *err);
FSP_API int nd__free_address_list(nd_address_list **list);

FSP_API int nd__resolve_host(const char *text, nd_hostent **out, int *err);
FSP_API int nd__get_host_from_address(const ndaddr *a, char *buf, int size, int *err);
FSP_API int nd__hostname_eq(const char *a, const char *b, int *err);
FSP_API int nd__preferred_name(int kind, const char *text, const char **name, int *err);
FSP_API int nd__cache_add(nd_hostent *entry, int *err);
FSP_API int nd__cache_delete(nd_hostent *entry, int *err);
FSP_API int nd__cache_find_name(const char *text, nd_hostent **out, int *err);
FSP_API int nd__cache_find_address(const ndaddr *a, nd_hostent **out, int *err);
FSP_API int nd__free_hostent(nd_hostent *entry, int *err);
FSP_API int nd__find_supp(const nd_hostent *entry, void **block);
FSP_API int nd__has_name(const nd_hostent *entry, const char *text);
FSP_API int nd__has_addr(const nd_hostent *entry, int family, int length, const void *bytes);
FSP_API int nd__addrinfo_to_nd(const struct addrinfo *ai, nd_hostent **out, const char *query,
                               int *err);
FSP_API int nd__has_updates_via_addrinfo(const nd_hostent *entry, const struct addrinfo *ai,
                                         const char *query);
FSP_API int nd__update_via_addrinfo(nd_hostent **entry, const struct addrinfo *ai,
                                    const char *query, int *err);
FSP_API int nd__unix_hostent_to_nd(const struct hostent *he, nd_hostent **out, const char *query,
                                   int *err);
FSP_API int nd__has_updates_via_unix_hostent(const nd_hostent *entry, const struct hostent *he,
                                             const char *query);
FSP_API int nd__update_via_unix_hostent(nd_hostent **entry, const struct hostent *he,
                                        const char *query, int *err);
FSP_API int nd__hostline_to_uhe(const char *line, int column, const char *name, const ndaddr *a,
                                struct hostent **out, int *err);

FSP_API int nd__get_service_port(const char *service, int protocol, int *port, int *err);
FSP_API int nd__get_socket_port(const struct sockaddr *sa, int *port, int *err);
FSP_API int nd__set_socket_port(struct sockaddr *sa, int port, int *err);
FSP_API int nd__my_host_name(const char **name, int *err);
FSP_API int nd__my_host_address(int family, ndaddr *out, int *err);
FSP_API int nd__is_local_ref(int kind, const void *ref, int *err);
FSP_API int nd__disect_mpath(const char *text, int default_kind, char *host, char *path, int *kind);

FSP_API int nd__get_iface_list(int family, nd_iface_list **out, int flags, int *err);
FSP_API int nd__copy_iface_list(nd_iface_list **out, const nd_iface_list *list, int *err);
FSP_API int nd__merge_iface_lists(const nd_iface_list *a, const nd_iface_list *b, void *unused,
                                  nd_iface_list **out, int *err);
FSP_API int nd__delete_from_iface_list(nd_iface_list *list, int index, int *err);
FSP_API int nd__free_iface_list(nd_iface_list **list);
FSP_API char *nd__encode_iface_list(const nd_iface_list *list);
FSP_API int nd__decode_iface_list(const char *text, nd_iface_list **out, int *err);

FSP_END_DECLS

#endif
