/* The IPC listener: instances of one endpoint and their connect events. */
#include "core/messaging/ipc_listener.h"

#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/system/users_groups.h"
#include "platform/time/time_calendar.h"
#include "platform/internal/error_return.h"

namespace
{

// Opens a fixed set of instances of one local IPC endpoint and ties their connect events to the
// event loop. qip__listen builds the handle, fills it through open_instances and tears it down
// through close_handle; qip__add_listen_ev then registers each entry under its own address. An
// entry's event_state records whether a registration exists, and both the closing and the rollback
// of a failed registration depend on it. The remaining calls reach the pipe module through the
// entry's endpoint, so entries must not be used once the handle is closed.
const er_table_row qip_error_table[] = {QIP_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kHandleTag[] = "Qip/listen handle";
constexpr int kGrowBy = 4;

// The module keeps no data of its own; the type is there for the Module template, and init and
// term ignore the argument.
struct QipState {
};
using QipModule = kd::Module<QipState, TLS_CONSUMER_QIP, QIP_VERSION>;

using kd::fail;

// Keeps the first error of a walk.
void keep_first(int *first, int code)
{
    if (*first == 0) *first = code;
}

// Makes the handle in two allocations, the struct and its entries. If the second fails the first
// is freed, so the caller gets either a complete handle with count 0 or null.
qip_listen_handle *new_handle(int *err)
{
    auto *h =
        static_cast<qip_listen_handle *>(mm__calloc(kHandleTag, 1, sizeof(qip_listen_handle)));
    if (h != nullptr)
        h->entries =
            static_cast<qip_entry *>(mm__calloc(kHandleTag, QIP_INSTANCES, sizeof(qip_entry)));
    if (h == nullptr || h->entries == nullptr) {
        if (h != nullptr) mm__free(kHandleTag, h);
        *err = IPC_ERR_NO_MEMORY;
        return nullptr;
    }
    h->capacity = QIP_INSTANCES;
    return h;
}

// Entries may move when the array grows, and an entry's address later identifies its connect
// event. Appending is therefore only allowed before events are registered; open_instances, the one
// caller, runs before the handle reaches qip__add_listen_ev.
int append(qip_listen_handle *h, ipc_handle *endpoint, int *err)
{
    if (h->count == h->capacity) {
        int capacity = h->capacity + kGrowBy;
        auto *grown = static_cast<qip_entry *>(
            mm__realloc(kHandleTag, h->entries, capacity * static_cast<int>(sizeof(qip_entry))));
        // The handle takes the new pointer and capacity only after success, so a failure leaves
        // both fields as they were.
        if (grown == nullptr) return fail(err, IPC_ERR_NO_MEMORY);
        h->entries = grown;
        h->capacity = capacity;
    }
    h->entries[h->count++] = qip_entry{QIP_EVENT_NONE, endpoint};
    return 1;
}

// Closes and frees every instance, the last first; the first error met.
int close_instances(qip_listen_handle *h)
{
    int first = 0;
    while (h->count > 0) {
        qip_entry *e = &h->entries[h->count - 1];
        int err = 0;
        bool removed = true;
        // The event goes first, while the connection record and the entry it was registered with
        // still exist.
        if (e->event_state != QIP_EVENT_NONE) {
            removed = ipc__remove_connection_event(e->endpoint->record, e, &err) != 0;
            if (!removed)
                keep_first(&first, err);
            else
                e->event_state = QIP_EVENT_NONE;
        }
        if (removed) {
            if (!ipc__close(e->endpoint->record, &err)) keep_first(&first, err);
            if (!ipc__disconnect_buffered(e->endpoint, &err)) keep_first(&first, err);
        }
        --h->count;
    }
    return first;
}

int open_instances(qip_listen_handle *h, const char *name, void *arg1, void *arg2, int *err)
{
    for (int round = 0; round < QIP_OPEN_ROUNDS; ++round) {
        bool restart = false;
        while (h->count < QIP_INSTANCES) {
            ipc_handle *endpoint = nullptr;
            if (!ipc__listen(QIP_INSTANCES, name, arg1, arg2, &endpoint, err)) {
                // Failure of the very first instance ends the open at once with the error of
                // ipc__listen; only a partial set is worth another round.
                if (h->count == 0) return 0;
                restart = true;
                break;
            }
            if (!append(h, endpoint, err)) {
                int e = 0;
                ipc__disconnect_buffered(endpoint, &e);
                return 0;
            }
        }
        if (!restart) return 1;
        // Brings count back to 0, so the next round makes a full set. For example, if the sixth
        // instance fails, the five made are closed and the loop starts again at the first. Errors
        // of this closing are dropped, and *err keeps the one from ipc__listen.
        close_instances(h);
    }
    return 0;
}

// The memory is freed and *handle cleared even when closing an instance failed; the result then
// reports the first error, but there is no handle left to close again.
int close_handle(qip_listen_handle **handle, int *err)
{
    qip_listen_handle *h = *handle;
    if (h == nullptr) return 1;
    int first = close_instances(h);
    mm__free(kHandleTag, h->entries);
    mm__free(kHandleTag, h);
    *handle = nullptr;
    return first != 0 ? fail(err, first) : 1;
}

} // namespace

int qip__init(void)
{
    return QipModule::init([](QipState &) {
        mm__init();
        er__init();
        ev__init();
        ug__init();
        ti__init();
        ipc__init();
        er__register("qip", "ViVI KDN Inter Process Communication", qip_error_table);
    });
}

void qip__term(void)
{
    // Takes the modules down in the exact reverse of the order in which init brought them up.
    QipModule::term([](QipState &) {
        ipc__term();
        ti__term();
        ug__term();
        ev__term();
        er__term();
        mm__term();
    });
}

int qip__listen(int operation, qip_listen_handle **handle, const char *name, void *arg1, void *arg2,
                int *err)
{
    *err = 0;
    if (handle == nullptr) return fail(err, QIP_ERR_NO_HANDLE);
    switch (operation & QIP_LISTEN_OPERATION_MASK) {
    case QIP_LISTEN_OPEN:
        // An open handle counts as success without a look at name, so a second open with another
        // name keeps the first endpoint.
        if (*handle != nullptr) return 1;
        *handle = new_handle(err);
        if (*handle == nullptr) return 0;
        if (open_instances(*handle, name, arg1, arg2, err)) return 1;
        {
            // A separate error variable keeps the reason for the failed open in *err; the cleanup
            // also sets *handle back to null.
            int e = 0;
            close_handle(handle, &e);
        }
        return 0;
    case QIP_LISTEN_CLOSE:
        return close_handle(handle, err);
    default:
        return fail(err, QIP_ERR_BAD_OPERATION);
    }
}

int qip__add_listen_ev(qip_listen_handle *handle, ev_callback callback, const char *description,
                       int *err)
{
    *err = 0;
    if (handle == nullptr) return 1;
    // Demotes all earlier registrations first, so that QIP_EVENT_CURRENT marks nothing but the
    // work of this call. The rollback below relies on that.
    for (int i = 0; i < handle->count; ++i)
        if (handle->entries[i].event_state != QIP_EVENT_NONE)
            handle->entries[i].event_state = QIP_EVENT_EARLIER;
    for (int i = 0; i < handle->count; ++i) {
        qip_entry *e = &handle->entries[i];
        if (e->event_state != QIP_EVENT_NONE) continue;
        if (ipc__add_connection_event(e->endpoint->record, e, callback, description, err)) {
            e->event_state = QIP_EVENT_CURRENT;
            continue;
        }
        // Undoes this call's registrations only. If entries 0 and 1 were registered before and
        // entry 4 fails, 2 and 3 are removed while 0 and 1 stay registered as QIP_EVENT_EARLIER.
        // Errors go to a separate variable so *err still names the original failure.
        for (int j = 0; j < handle->count; ++j) {
            qip_entry *made = &handle->entries[j];
            if (made->event_state != QIP_EVENT_CURRENT) continue;
            int ignored = 0;
            ipc__remove_connection_event(made->endpoint->record, made, &ignored);
            made->event_state = QIP_EVENT_NONE;
        }
        return 0;
    }
    return 1;
}

int qip__accept(qip_entry *entry, ipc_connection **connection, int *err)
{
    return ipc__accept(entry->endpoint->record, connection, err);
}

int qip__add_read_ev(qip_entry *entry, void *handle, ev_callback callback, const char *description,
                     int *err)
{
    // The event is registered under the caller's handle, not under the entry as connect events
    // are, so removal has to pass that same handle.
    return ipc__add_read_event(entry->endpoint->record, handle, callback, description, err);
}

int qip__remove_read_ev(qip_entry *entry, void *handle, int *err)
{
    return ipc__remove_read_event(entry->endpoint->record, handle, err);
}

int qip__add_write_ev(qip_entry *entry, void *handle, ev_callback callback, const char *description,
                      int *err)
{
    return ipc__add_write_event(entry->endpoint->record, handle, callback, description, err);
}

int qip__remove_write_ev(qip_entry *entry, void *handle, int *err)
{
    return ipc__remove_write_event(entry->endpoint->record, handle, err);
}

ipc_handle *qip__get_buffered_ipc_handle(qip_entry *entry)
{
    return entry->endpoint;
}

ipc_connection *qip__get_unbuffered_ipc_handle(qip_entry *entry)
{
    return entry->endpoint->record;
}
