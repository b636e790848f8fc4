// Comparison, conversion and special values of network addresses, and what
// this machine's sockets can do.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/internal/error_return.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

namespace
{

using kd::fail;

// Ten zero bytes and two of 0xff begin a v4-mapped IPv6 address; the four IPv4 bytes follow at
// offsets 12 to 15.
const unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The port test can only reject; the address test, when asked for, then decides alone, and the
// network test runs only without it. With no flag set the result is true.
bool v4_equal(const ndaddr *a, const ndaddr *b, const ndaddr *mask, int flags)
{
    // Both records must carry a port, which the length of 6 shows; one without a port fails this
    // test.
    if ((flags & ND_EQ_PORT) &&
        (a->length != 6 || b->length != 6 || kd::nd::port_of(a) != kd::nd::port_of(b)))
        return false;
    if (flags & ND_EQ_ADDRESS) {
        if (a->length >= 4 && b->length >= 4) return std::memcmp(a->addr, b->addr, 4) == 0;
        // Both shorter than 4 here; a record with a negative length holds no bytes.
        return a->length == b->length &&
               std::memcmp(a->addr, b->addr, size_t(std::max<int>(a->length, 0))) == 0;
    }
    if (flags & ND_EQ_NETWORK) {
        if (a->length < 1 || b->length < 1) return false;
        unsigned char class_mask[3] = {255, 0, 0};
        const unsigned char *m = class_mask;
        int mask_len = 1;
        if ((flags & ND_EQ_USE_MASK) && mask != nullptr && mask->length > 0) {
            m = mask->addr;
            // The mask covers as many bytes as its own length says, capped at the size of its
            // array. Bytes past that length are not compared.
            mask_len = std::min<int>(mask->length, int(sizeof mask->addr));
        } else {
            if (a->addr[0] >= 128) class_mask[mask_len++] = 255;
            if (a->addr[0] >= 192) class_mask[mask_len++] = 255;
        }
        for (int i = 0; i < mask_len; ++i) {
            // A record may be shorter than the mask; its absent bytes count as 0.
            unsigned char x = i < a->length ? a->addr[i] : 0;
            unsigned char y = i < b->length ? b->addr[i] : 0;
            if ((x & m[i]) != (y & m[i])) return false;
        }
    }
    return true;
}

// The address test reads 16 bytes and leaves the scope out. There is no network comparison for
// IPv6: asking for it without ND_EQ_ADDRESS gives false.
bool v6_equal(const ndaddr *a, const ndaddr *b, int flags)
{
    if ((flags & ND_EQ_PORT) &&
        (a->length != 18 || b->length != 18 || kd::nd::port_of(a) != kd::nd::port_of(b)))
        return false;
    if (flags & ND_EQ_ADDRESS) return std::memcmp(a->addr, b->addr, 16) == 0;
    return !(flags & ND_EQ_NETWORK);
}

} // namespace

int nd__addr_eq(const ndaddr *a, const ndaddr *b, const ndaddr *mask, int flags)
{
    if (a->family != b->family) {
        int ignored;
        ndaddr v4;
        if (a->family == ND_FAMILY_INET && nd__is_v4mapped(b)) {
            nd__v4mapped_to_v4(b, &v4, &ignored);
            return nd__addr_eq(a, &v4, mask, flags);
        }
        if (b->family == ND_FAMILY_INET && nd__is_v4mapped(a)) {
            nd__v4mapped_to_v4(a, &v4, &ignored);
            return nd__addr_eq(&v4, b, mask, flags);
        }
        return 0;
    }
    if (a->family == ND_FAMILY_INET) return v4_equal(a, b, mask, flags);
    if (a->family == ND_FAMILY_INET6) return v6_equal(a, b, flags);
    return 0;
}

// The caller must supply a full sockaddr_in or sockaddr_in6 for the family given. Copying it into
// a local structure removes any demand on the alignment of sa.
int nd__sockaddr_to_ndaddr(const struct sockaddr *sa, ndaddr *out, int *err)
{
    *err = 0;
    std::memset(out, 0, sizeof *out);
    if (sa->sa_family == AF_INET || sa->sa_family == ND_FAMILY_INET_OTHER) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        out->family = sa->sa_family == AF_INET ? ND_FAMILY_INET : ND_FAMILY_INET_OTHER;
        out->length = 4;
        std::memcpy(out->addr, &in.sin_addr, 4);
        // Port 0 means no port here, so the record keeps the length of a bare address.
        if (in.sin_port != 0) kd::nd::put_port(out, ntohs(in.sin_port));
        return 1;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        out->family = ND_FAMILY_INET6;
        out->length = 16;
        std::memcpy(out->addr, &in6.sin6_addr, 16);
        out->scope = in6.sin6_scope_id;
        if (in6.sin6_port != 0) kd::nd::put_port(out, ntohs(in6.sin6_port));
        return 1;
    }
    return fail(err, ND_ERR_UNKNOWN_FAMILY);
}

// The length decides whether a port is present: 4 or 16 gives port 0 in the result, 6 or 18 the
// stored port. The output is cleared first, so after a failure it holds zeros. Both families with
// the IPv4 layout come out as AF_INET.
int nd__ndaddr_to_sockaddr(const ndaddr *a, struct sockaddr_storage *ss, int *err)
{
    *err = 0;
    std::memset(ss, 0, sizeof *ss);
    if (kd::nd::is_v4_layout(a->family)) {
        if (a->length != 4 && a->length != 6) return fail(err, ND_ERR_NO_PORT);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = a->length == 6 ? htons(uint16_t(kd::nd::port_of(a))) : 0;
        std::memcpy(&in.sin_addr, a->addr, 4);
        std::memcpy(ss, &in, sizeof in);
        return 1;
    }
    if (a->family == ND_FAMILY_INET6) {
        if (a->length != 16 && a->length != 18) return fail(err, ND_ERR_NO_PORT);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = a->length == 18 ? htons(uint16_t(kd::nd::port_of(a))) : 0;
        std::memcpy(&in6.sin6_addr, a->addr, 16);
        in6.sin6_scope_id = a->scope;
        std::memcpy(ss, &in6, sizeof in6);
        return 1;
    }
    return fail(err, ND_ERR_UNKNOWN_FAMILY);
}

int nd__get_port_number(const ndaddr *a, int *port, int *err)
{
    *err = 0;
    *port = 0;
    if (kd::nd::is_v4_layout(a->family) || a->family == ND_FAMILY_INET6) {
        // A port takes the two bytes behind the address, so the length must be exactly the offset
        // plus 2.
        if (a->length != kd::nd::port_offset(a) + 2) return fail(err, ND_ERR_NO_PORT);
        *port = kd::nd::port_of(a);
        return 1;
    }
    return fail(err, ND_ERR_UNKNOWN_FAMILY);
}

// A negative port takes the port away: its two bytes are cleared and the length shrinks to the
// bare address. Other values are cut to 16 bits, so 65537 is stored as 1.
int nd__set_port_number(ndaddr *a, int port, int *err)
{
    *err = 0;
    if (!kd::nd::is_v4_layout(a->family) && a->family != ND_FAMILY_INET6)
        return fail(err, ND_ERR_UNKNOWN_FAMILY);
    int off = kd::nd::port_offset(a);
    if (a->length != off && a->length != off + 2) return fail(err, ND_ERR_BAD_ADDRESS);
    if (port < 0) {
        a->addr[off] = a->addr[off + 1] = 0;
        a->length = (int16_t)off;
    } else {
        kd::nd::put_port(a, port & 0xffff);
    }
    return 1;
}

namespace
{

// The raw-address checks shared by nd__get_address and nd__get_address_ss.
int raw_address_size(const ndaddr *a, unsigned room, int *err)
{
    if (kd::nd::is_v4_layout(a->family)) {
        if (!((a->length >= 1 && a->length <= 4) || a->length == 6))
            return fail(err, ND_ERR_BAD_ADDRESS);
        // The size doubles as the result: 4 or 16 on success, and the 0 of fail otherwise, which
        // both callers test for. The room is checked before anything is copied.
        return room < 4 ? fail(err, ND_ERR_TOO_SHORT) : 4;
    }
    if (a->family == ND_FAMILY_INET6) {
        if (a->length != 16 && a->length != 18) return fail(err, ND_ERR_BAD_ADDRESS);
        return room < 16 ? fail(err, ND_ERR_TOO_SHORT) : 16;
    }
    return fail(err, ND_ERR_UNKNOWN_FAMILY);
}

} // namespace

int nd__get_address(const ndaddr *a, void *buf, unsigned size, int *err)
{
    *err = 0;
    int n = raw_address_size(a, size, err);
    if (n == 0) return 0;
    std::memcpy(buf, a->addr, size_t(n));
    return 1;
}

// Only the address bytes are written. Family, port and scope in *ss stay as they were, so the
// caller has to fill them in.
int nd__get_address_ss(const ndaddr *a, struct sockaddr_storage *ss, int *err)
{
    *err = 0;
    int n = raw_address_size(a, sizeof *ss, err);
    if (n == 0) return 0;
    // A size of 4 comes only from a family with the IPv4 layout, so the size alone picks the
    // structure.
    if (n == 4) {
        auto *in = reinterpret_cast<sockaddr_in *>(ss);
        std::memcpy(&in->sin_addr, a->addr, 4);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
        std::memcpy(&in6->sin6_addr, a->addr, 16);
    }
    return 1;
}

void nd__init_any(ndaddr *out, int family)
{
    std::memset(out, 0, sizeof *out);
    if (family == ND_FAMILY_INET) {
        out->family = ND_FAMILY_INET;
        out->length = 4;
    } else if (family == ND_FAMILY_INET6) {
        out->family = ND_FAMILY_INET6;
        out->length = 16;
    }
}

void nd__init_loopback(ndaddr *out, int family)
{
    nd__init_any(out, family);
    if (family == ND_FAMILY_INET) {
        out->addr[0] = 127;
        out->addr[3] = 1;
    } else if (family == ND_FAMILY_INET6) {
        out->addr[15] = 1;
    }
}

// The lengths are lower bounds, so a record with a port also qualifies; the port bytes lie beyond
// those compared.
int nd__is_any(const ndaddr *a)
{
    static const unsigned char zero[16] = {};
    if (a->family == ND_FAMILY_INET && a->length >= 4) return std::memcmp(a->addr, zero, 4) == 0;
    if (a->family == ND_FAMILY_INET6 && a->length >= 16) return std::memcmp(a->addr, zero, 16) == 0;
    return 0;
}

int nd__is_loopback(const ndaddr *a)
{
    if (a->family == ND_FAMILY_INET && a->length >= 4) return a->addr[0] == 127;
    if (a->family == ND_FAMILY_INET6 && a->length >= 16) {
        ndaddr lo;
        nd__init_loopback(&lo, ND_FAMILY_INET6);
        return std::memcmp(a->addr, lo.addr, 16) == 0;
    }
    return 0;
}

int nd__is_v4mapped(const ndaddr *a)
{
    return a->family == ND_FAMILY_INET6 &&
           std::memcmp(a->addr, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

int nd__v4_to_v4mapped(const ndaddr *in, ndaddr *out, int *err)
{
    *err = 0;
    if (in->family != ND_FAMILY_INET) return fail(err, ND_ERR_NOT_V4MAPPED);
    // Port and address are saved before out is cleared, so in and out may be the same record.
    int port = in->length == 6 ? kd::nd::port_of(in) : 0;
    unsigned char v4[4];
    std::memcpy(v4, in->addr, 4);
    // The scope already in out survives the conversion, so out must be initialised beforehand;
    // mapped_twin passes a zeroed record for this reason.
    uint32_t scope = out->scope;
    std::memset(out, 0, sizeof *out);
    out->scope = scope;
    out->family = ND_FAMILY_INET6;
    out->length = 16;
    std::memcpy(out->addr, kV4MappedPrefix, sizeof kV4MappedPrefix);
    std::memcpy(out->addr + 12, v4, 4);
    if (port != 0) kd::nd::put_port(out, port);
    return 1;
}

int nd__v4mapped_to_v4(const ndaddr *in, ndaddr *out, int *err)
{
    *err = 0;
    if (!nd__is_v4mapped(in)) return fail(err, ND_ERR_NOT_V4MAPPED);
    int port = in->length == 18 ? kd::nd::port_of(in) : 0;
    unsigned char v4[4];
    std::memcpy(v4, in->addr + 12, 4);
    std::memset(out, 0, sizeof *out);
    out->family = ND_FAMILY_INET;
    out->length = 4;
    std::memcpy(out->addr, v4, 4);
    if (port != 0) kd::nd::put_port(out, port);
    return 1;
}

// Whether IPv6 stream sockets exist here, and whether they can carry IPv4
// peers as v4-mapped addresses (the IPv6-only option can be asked).
void kd::nd::probe_sockets(Sockets &s)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The fields are only ever set to true here, so s must come in with both false for a failed
    // probe to read as no support.
    if (fd < 0) return;
    s.ipv6 = true;
    int v6only = 0;
    socklen_t len = sizeof v6only;
    // It is the success of the query that counts; the value of the option is not looked at.
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0) s.mapped = true;
    close(fd);
}

// This reads the result stored in the state and opens no socket. Without a state the answer is 0.
int nd__supports_ipv6(void)
{
    const kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr && st->sockets.ipv6;
}

int nd__supports_mapped_addresses(void)
{
    const kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr && st->sockets.mapped;
}
