/* The routines the client library calls for a connection's posts: the
 * notification state kept in the connection record, and file history, log
 * files, index data, statistics and data connections passed on to the
 * caller's routines. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cstring>

#include "platform/memory/memory.h"

namespace
{

// Keeps the latest state that the client library reports for a connection in the record attached
// to its handle, and relays posts that carry data to the routines the caller has set. Each post
// finds its record through record_of; state posts then overwrite the connection, mover, data or
// snapshot slot. The texts are heap copies owned by the record, so free_texts must run before the
// record is released or they leak. Relaying works only once the handle's client data points to the
// record and qnp__set_cb has filled the table.
const char kConnTextTag[] = "CVqnp/notify connect text reason";
const char kMoverTextTag[] = "CVqnp/notify mover text reason";
const char kDataTextTag[] = "CVqnp/notify data text reason";

// The old copy is freed before text is read, so text must not point into *slot. The slot ends up
// null for a null or empty text and also when the allocation fails, so readers must cope with a
// missing text.
void replace_text(char **slot, const char *tag, const char *text)
{
    if (*slot != nullptr) mm__free(tag, *slot);
    *slot = nullptr;
    if (text == nullptr || *text == '\0') return;
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(mm__malloc(tag, n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    *slot = copy;
}

} // namespace

namespace kd::qnp
{

// Null stands for a null handle as well as for a handle without client data; the callers treat
// both as a post with nowhere to go.
qnp_connection *record_of(np_handle *np)
{
    return np != nullptr ? static_cast<qnp_connection *>(np__get_client_data(np)) : nullptr;
}

void free_texts(qnp_connection *c)
{
    // A null text makes replace_text free without storing, and the slots are left null, so a
    // second call does no harm.
    replace_text(&c->conn_text, kConnTextTag, nullptr);
    replace_text(&c->mover_text, kMoverTextTag, nullptr);
    replace_text(&c->data_text, kDataTextTag, nullptr);
}

} // namespace kd::qnp

using kd::qnp::record_of;

void qnp__nfy_cb(np_handle *np, int service, int state, int reason, uint64_t value,
                 const char *text, int error)
{
    qnp_connection *c = record_of(np);
    if (c == nullptr) return;
    // Stays null for the connection, mover and data services, whose slots keep no error code; only
    // the snapshot slots store one.
    qnp_snap_state *snap = nullptr;
    switch (service) {
    case NP_SERVICE_CONNECTION:
        c->conn = {state, reason};
        replace_text(&c->conn_text, kConnTextTag, text);
        break;
    case NP_SERVICE_MOVER:
        c->mover = {state, reason};
        replace_text(&c->mover_text, kMoverTextTag, text);
        break;
    case NP_SERVICE_DATA:
        c->data = {state, reason};
        replace_text(&c->data_text, kDataTextTag, text);
        break;
    case NP_SERVICE_SNAP_CREATE:
        snap = &c->snap_create;
        break;
    case NP_SERVICE_SNAP_DELETE:
        snap = &c->snap_delete;
        break;
    case NP_SERVICE_SNAP_RECOVER:
        snap = &c->snap_recover;
        break;
    default:
        // Returning here also skips the seek check below, so an unlisted service cannot change
        // seek_value.
        return;
    }
    if (snap != nullptr) *snap = {state, reason, error};
    // Posts with other reasons leave the last seek position in place.
    if (reason == NP_REASON_SEEK) c->seek_value = value;
}

void qnp__nfy_dr_cb(np_handle *np, uint64_t offset, uint64_t length)
{
    qnp_connection *c = record_of(np);
    if (c == nullptr) return;
    c->data_read_offset = offset;
    c->data_read_length = length;
    // Only the state changes: data.reason keeps the value of the last data post. The text is
    // dropped so that it is not read together with the new state.
    c->data.state = NP_STATE_DATA_READ;
    replace_text(&c->data_text, kDataTextTag, nullptr);
}

void qnp__add_dir_cb(np_handle *np, const np_dir_entry *entry)
{
    qnp_connection *c = record_of(np);
    if (c != nullptr && c->cb.dir != nullptr) c->cb.dir(c, entry);
}

void qnp__add_node_cb(np_handle *np, const np_node_entry *entry)
{
    qnp_connection *c = record_of(np);
    if (c != nullptr && c->cb.node != nullptr) c->cb.node(c, entry);
}

void qnp__log_file_cb(np_handle *np, const char *name, int error)
{
    qnp_connection *c = record_of(np);
    if (c != nullptr && c->cb.log_file != nullptr) c->cb.log_file(c, name, error);
}

void qnp__index_cb(np_handle *np, const void *buffer, uint32_t count)
{
    qnp_connection *c = record_of(np);
    if (c != nullptr && c->cb.index != nullptr) c->cb.index(c, buffer, count);
}

void qnp__stat_cb(np_handle *np, np_stat_record stats)
{
    qnp_connection *c = record_of(np);
    if (c != nullptr && c->cb.stat != nullptr) c->cb.stat(c, stats);
}

void qnp__conn_data_cb(np_handle *np, np_addr *addr)
{
    qnp_connection *c = record_of(np);
    // A missing record and a missing routine end the same way, with the address freed below.
    if (c != nullptr && c->cb.conn_data != nullptr) {
        c->cb.conn_data(c, addr);
        return;
    }
    // The routine would have owned it; with none it must not leak.
    np__free_addr(&addr);
}

// The table is copied, so the caller's structure need not outlive the call.
void qnp__set_cb(qnp_connection *c, const qnp_callbacks *callbacks)
{
    if (c == nullptr) return;
    if (callbacks != nullptr)
        c->cb = *callbacks;
    else
        c->cb = qnp_callbacks{};
}
