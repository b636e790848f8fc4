// Connection records: creation, the message hash, versions, class versions
// and the accessors.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/memory/memory.h"

namespace kd::ndmp
{

// Keeps the connection record: its own copy of the message table, a hash of the rows that apply at
// the current versions, and the accessors. Changing the protocol version or a class version does
// not touch the hash but sets hash_version to 0, and the next find_row rebuilds it. The table copy
// belongs to the record because the hash chains run through the rows' link fields, so two
// connections cannot share one table.
std::atomic<int> g_dispatching{0};
std::atomic<int> g_sending{0};

// Empties the buckets, then walks the table once up to the row with code 0 and chains in the rows
// whose range holds the version that governs them: the protocol version for standard codes, the
// class's selected version for extension codes. Every link is reset on the way, so a row left out
// this time keeps no stale chain.
void build_hash(ndmp_connection *c)
{
    for (auto &bucket : c->hash)
        bucket = nullptr;
    for (ndmp_msg_row *row = c->table; row->code != 0; ++row) {
        row->link = nullptr;
        uint32_t version = c->version;
        if (row->code > 0xFFFF) {
            auto cls = static_cast<uint16_t>(row->code >> 16);
            uint16_t selected = 0;
            if (!ndmpGetClassVersion(c, cls, &selected)) {
                int err = 0;
                // The first row met of a class with no selection fixes the class at that row's
                // lowest version. If that row has versions 1 to 2, version 1 is selected, and a
                // later row for version 2 alone stays out until ndmpSetClassVersion picks 2.
                ndmpSetClassVersion(c, cls, static_cast<uint16_t>(row->versions & 0xFFFF), &err);
                ndmpGetClassVersion(c, cls, &selected);
            }
            version = selected;
        }
        // For example, versions 0x00040002 means 2 to 4: a row with it is hashed at version 3 and
        // left out at 5.
        uint32_t lowest = row->versions & 0xFFFF, highest = row->versions >> 16;
        if (lowest <= version && version <= highest) {
            // Rows go in at the head, so of two applicable rows with the same code the later one
            // in the table is found. Code 0x900 (2304) lands in bucket 44.
            ndmp_msg_row *&bucket = c->hash[row->code % kHashBuckets];
            row->link = bucket;
            bucket = row;
        }
    }
    // Selecting a class version above marked the hash stale again.
    c->hash_version = c->version;
}

ndmp_msg_row *find_row(ndmp_connection *c, uint32_t code)
{
    if (c->hash_version == 0) build_hash(c);
    for (ndmp_msg_row *row = c->hash[code % kHashBuckets]; row != nullptr; row = row->link)
        if (row->code == code) {
            // Only a successful lookup of a code that is not exempt counts as use of an extension;
            // the flag is not cleared here afterwards.
            if (code > 0xFFFF && std::find(c->exempt_codes, c->exempt_codes + c->exempt_count,
                                           code) == c->exempt_codes + c->exempt_count)
                c->extension_used = 1;
            return row;
        }
    return nullptr;
}

} // namespace kd::ndmp

using namespace kd::ndmp;

extern "C" {

ndmp_connection *ndmpCreateConnection(const ndmp_msg_row *table, size_t table_size)
{
    void *mem = mm__calloc("NDMP/connection record", 1, static_cast<int>(sizeof(ndmp_connection)));
    if (mem == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The constructor sets the members that do not start at 0, such as sock at -1 and version at
    // 2. The memory comes from mm__calloc, so each way out must run the destructor by hand before
    // mm__free.
    auto *c = new (mem) ndmp_connection;
    size_t rows = table_size / sizeof(ndmp_msg_row);
    // The copy always ends with a terminating row, whatever the size said.
    c->table = static_cast<ndmp_msg_row *>(mm__calloc("NDMP/message handler table",
                                                      static_cast<int>(rows + 1),
                                                      static_cast<int>(sizeof(ndmp_msg_row))));
    if (c->table == nullptr) {
        c->~ndmp_connection();
        mm__free("NDMP/connection record", mem);
        errno = ENOMEM;
        return nullptr;
    }
    if (rows > 0) std::memcpy(c->table, table, rows * sizeof(ndmp_msg_row));
    c->table[rows].code = 0;
    for (size_t i = 0; i < rows && c->table[i].code != 0; ++i)
        c->table[i].link = nullptr;
    build_hash(c);
    if (!stream_create(c)) {
        mm__free("NDMP/message handler table", c->table);
        c->~ndmp_connection();
        mm__free("NDMP/connection record", mem);
        errno = ENOMEM;
        return nullptr;
    }
    return c;
}

void ndmpClose(ndmp_connection *c)
{
    // SSL is ended while the socket is still open.
    if (c->cxt != nullptr) {
        int err = 0;
        if (zn__ssl_cxt_running(c->cxt)) zn__ssl_terminate(c->cxt, &err);
        zn__destroy_cxt(&c->cxt, &err);
    }
    if (c->sock >= 0) ndmpClosesock(c->sock);
    // ndmpDestroyConnection closes again after a caller's own ndmpClose; with -1 here it cannot
    // close a descriptor number that has since been reused.
    c->sock = -1;
    c->closed = 1;
}

void ndmpDestroyConnection(ndmp_connection *c)
{
    if (c == nullptr) return;
    ndmpClose(c);
    if (c->interrupt_fd >= 0) close(c->interrupt_fd);
    stream_destroy(c);
    // The list and the table are plain pointers that the destructor does not free, so they go
    // while the record can still be read.
    if (c->classes != nullptr) mm__free("NDMP/class version list", c->classes);
    mm__free("NDMP/message handler table", c->table);
    c->~ndmp_connection();
    mm__free("NDMP/connection record", c);
}

int ndmpClosesock(int sock)
{
    return close(sock);
}

void ndmpSetReplyTimeout(ndmp_connection *c, int milliseconds)
{
    // A request already waiting keeps the deadline wait_begin worked out; the new value counts
    // from the next one.
    c->reply_timeout_ms = milliseconds > 0 ? milliseconds : 0;
}
int ndmpGetReplyTimeout(const ndmp_connection *c)
{
    return c->reply_timeout_ms;
}

int ndmpGetFd(const ndmp_connection *c)
{
    return c->sock;
}
zn_cxt *ndmpGetCxt(const ndmp_connection *c)
{
    return c->cxt;
}
void ndmpSetClientData(ndmp_connection *c, void *data)
{
    c->client_data = data;
}
void *ndmpGetClientData(const ndmp_connection *c)
{
    return c->client_data;
}

void ndmpSetVersion(ndmp_connection *c, uint16_t version)
{
    c->version = version;
    c->hash_version = 0;
}

int ndmpSetVersionConditionally(ndmp_connection *c, uint16_t version)
{
    if (c->sent) return 0;
    ndmpSetVersion(c, version);
    return 1;
}

uint16_t ndmpGetVersion(const ndmp_connection *c)
{
    return c->version;
}

void ndmpSetServerProtoVersion(ndmp_connection *c, uint16_t version)
{
    ndmpSetVersion(c, version);
    c->proto_established = 1;
}

int ndmpServerProtoEstablished(const ndmp_connection *c)
{
    return c->proto_established;
}
void ndmpSetAuthorized(ndmp_connection *c, int authorized)
{
    c->authorized = authorized;
}
int ndmpGetAuthorized(const ndmp_connection *c)
{
    return c->authorized;
}
uint32_t ndmpGetAssocSequence(const ndmp_connection *c)
{
    return c->assoc_sequence;
}
int ndmpAnyExtensionMsg(const ndmp_connection *c)
{
    return c->extension_used;
}
int ndmpExemptExtensionMsg(ndmp_connection *c, uint32_t code)
{
    if (code <= 0xFFFF || c->exempt_count >= NDMP_EXEMPT_CODES_MAX) return 0;
    // A code exempted twice takes two slots, and a lookup made before the exemption still counts.
    c->exempt_codes[c->exempt_count++] = code;
    return 1;
}
int ndmpIsClosed(const ndmp_connection *c)
{
    return c->closed;
}
const ndmp_header *ndmpGetCurrentHeader(const ndmp_connection *c)
{
    return &c->current.header;
}

int ndmpSetClassVersion(ndmp_connection *c, uint16_t cls, uint16_t version, int *err)
{
    *err = 0;
    // Marked stale even if the version turns out unchanged, which is why build_hash sets
    // hash_version last.
    c->hash_version = 0;
    for (int i = 0; i < c->class_count; ++i)
        if (c->classes[i].cls == cls) {
            c->classes[i].version = version;
            return 1;
        }
    if (c->class_count == c->class_capacity) {
        int capacity = c->class_capacity + 10;
        // The result goes into a local first, so on failure c->classes and its count still
        // describe the old list.
        void *grown = mm__realloc("NDMP/class version list", c->classes,
                                  capacity * static_cast<int>(sizeof(ClassVersion)));
        if (grown == nullptr) {
            *err = ENOMEM;
            return 0;
        }
        c->classes = static_cast<ClassVersion *>(grown);
        c->class_capacity = capacity;
    }
    c->classes[c->class_count++] = ClassVersion{cls, version};
    return 1;
}

int ndmpGetClassVersion(const ndmp_connection *c, uint16_t cls, uint16_t *version)
{
    for (int i = 0; i < c->class_count; ++i)
        if (c->classes[i].cls == cls) {
            *version = c->classes[i].version;
            return 1;
        }
    // *version is left untouched here, so a caller that ignores the result must preset it.
    return 0;
}

int ndmpInPM(void)
{
    // One flag serves all connections, so it does not tell which of them is dispatching.
    return g_dispatching.load();
}
int ndmpInSAR(void)
{
    return g_sending.load();
}

} // extern "C"
