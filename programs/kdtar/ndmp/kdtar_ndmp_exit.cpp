// The NDMP side of kdtar's exit, the job user's credentials for an own data
// service, and the block writer used while the environment file of an image
// goes to tape.
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/devices/devices.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

constexpr int kMoverWait = 20;
constexpr int kStatusTapeIo = 43, kStatusTapeOther = 97;

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

// The recorded state is noted before the request so that a change made to the record while the
// call is under way wins over the reply. If the record moves from paused to halted during the
// call, a reply still saying paused is dropped. A null failure text makes a failed request silent.
void read_mover(qnp_connection *m, const char *failure)
{
    np_mover_state st{};
    int err = 0;
    const int before = m->mover.state;
    if (np__mover_get_state(m->np, &st, &err)) {
        if (m->mover.state == before) m->mover.state = static_cast<int32_t>(st.state);
    } else if (failure != nullptr) {
        cvdebugnt(failure, er__get_error(err));
    }
    np__free_addr(&st.address);
}

// Follows the same precedence as read_mover, but a failed request goes unreported and the recorded
// state stays as it was.
void read_data(qnp_connection *d)
{
    np_data_state st{};
    int err = 0;
    const int before = d->data.state;
    if (np__data_get_state(d->np, &st, &err) && d->data.state == before)
        d->data.state = static_cast<int32_t>(st.state);
    np__free_addr(&st.address);
}

// The trace appears only when unlink succeeds, so a file that was not created or is already gone
// passes silently.
void delete_bulk(const char *name, const char *trace)
{
    if (name != nullptr && *name != '\0' && unlink(name) == 0) cvdebugnt(trace, name);
}

} // namespace

// The order matters: requests to the services come first, while the connections still exist, then
// the temporary files go, and the data connection is dropped near the end.
extern "C" void qtarndmp__cleanup(int status)
{
    qtarndmp_session &s = S();
    s.terminating = 1;
    // With no mover recorded, the open device is asked for its connection, and the answer lands
    // directly in the session through the output pointer.
    if (s.mover == nullptr) {
        qnp_connection *data = nullptr;
        qtarndmp__phantom_handle(&s.mover, &data);
    }
    // Inside a dispatch or a send no request may go out: the reply would
    // be read by the very code that is interrupted.
    if (!np__ndmp_in_sar() && !np__ndmp_in_pm()) {
        int err = 0;
        if (qnp_connection *m = s.mover; m != nullptr) {
            // The record may be stale by now, so it is refreshed before it decides on an abort.
            // Only a paused mover gets the explicit abort below.
            read_mover(m, nullptr);
            if (m->mover.state == NP_STATE_PAUSED) {
                cvdebugnt("    SDNP: aborting NDMP mover\n");
                if (!np__mover_abort(m->np, &err))
                    cvdebugnt("    SDNP: failed attempting to abort NDMP mover - %s\n",
                              er__get_error(err));
                qtarndmp__await_halt(NP_SERVICE_MOVER, kMoverWait);
                // The result of the wait is not used; a fresh query decides whether the mover
                // really halted.
                read_mover(m, "    SDNP: failed retrieving mover state - %s\n");
                if (m->mover.state != NP_STATE_HALTED)
                    cvdebugnt("    SDNP: NDMP mover never halted after abort\n");
            }
        }
        if (s.data != nullptr) read_data(s.data);
        qtarndmp__abort(nullptr, nullptr);
    }
    // The names are built from the handle, so the unlinks must precede its destruction. With
    // keep_files set the handle is left alone as well, because destroying it unlinks the files it
    // still has open.
    if (!s.keep_files && s.fh != nullptr) {
        delete_bulk(qtarndmp__fh_file_name(s.fh, QTARNDMP_FILE_DIR),
                    "    SDNP: deleted FH_ADD_DIR bulk file %s\n");
        delete_bulk(qtarndmp__fh_file_name(s.fh, QTARNDMP_FILE_BULKT),
                    "    SDNP: deleted per-directory sort bulk data file %s\n");
        delete_bulk(qtarndmp__fh_file_name(s.fh, QTARNDMP_FILE_NODE),
                    "    SDNP: deleted FH_ADD_NODE bulk file %s\n");
        qtarndmp__fh_destroy(s.fh);
        s.fh = nullptr;
    }
    // A restart state nothing can use any more goes with the session.
    qtarndmp__restart_cleanup(status);
    // One connection can serve as both data service and mover. It is then not disconnected here,
    // since s.mover still refers to it.
    if (s.data != nullptr && s.data != s.mover) {
        int err = 0;
        if (!qnp__disconnect(&s.data, 0, &err))
            cverror("can't disconnect from data service - %s\n", er__get_error(err));
        s.data = nullptr;
    }
    qtarndmp__drop_probe();
}

// A return of 1 does not promise a mover: with no device open (a negative handle) the result is 1
// and *mover is null. 0 means the device lookup failed.
extern "C" int qtarndmp__phantom_handle(qnp_connection **mover, qnp_connection **data)
{
    qtarndmp_session &s = S();
    *mover = s.mover;
    *data = s.data;
    if (s.mover != nullptr || s.device_handle < 0) return 1;
    void *c = nullptr;
    int err = 0;
    if (!wst__get_phantom_open_data(s.device_handle, &c, &err)) {
        if (err != 0x2000816d && s.debug >= 1)
            cvdebugnt("unable to get phantom device handle - %s\n", er__get_error(err));
        return 0;
    }
    *mover = static_cast<qnp_connection *>(c);
    return 1;
}

// The four roles are tested independently because one connection can fill several of them, and a
// pointer left behind would dangle.
extern "C" void qtarndmp__device_closed(const qnp_connection *connection)
{
    qtarndmp_session &s = S();
    if (connection == nullptr || connection == qnp__dev_retained_connection()) return;
    // A close that could not put the device down (a restore that failed
    // with the mover still busy) freed the record: the exit must not read
    // it.
    if (s.mover == connection) s.mover = nullptr;
    if (s.data == connection) s.data = nullptr;
    if (s.tape_mover == connection) s.tape_mover = nullptr;
    if (s.scsi_mover == connection) s.scsi_mover = nullptr;
}

// Builds a flat list of user name, group, then three strings per domain group, the third decoded
// to clear text. The session's old credentials are replaced only once the new list is complete, so
// a failure returns 0 and keeps them.
extern "C" int qtarndmp__user_info(const qus_user *user, int *err)
{
    qtarndmp_session &s = S();
    tx_text_list *list = nullptr;
    char clear[QUS_PASSWORD_SIZE] = {};
    bool ok = tx__add_to_text_list(&list, user->unix_name, 0, err) &&
              tx__add_to_text_list(&list, user->unix_group, 0, err);
    const tx_text_list *d = user->domains;
    // Entries are taken in threes and an incomplete group at the end is ignored: with a count of
    // 7, groups start at 0 and 3 and entry 6 is not read.
    for (int i = 0; ok && d != nullptr && i + 2 < d->count; i += 3) {
        ok = tx__add_to_text_list(&list, d->entries[i], 0, err) &&
             tx__add_to_text_list(&list, d->entries[i + 1], 0, err);
        if (ok)
            ok = (user->flags & QUS_FLAG_WALLET_PASSWORDS) != 0
                     ? qus__decode_password(d->entries[i + 2], clear, err)
                     : qus__decode_cry_password(d->entries[i + 2], clear, err);
        if (ok) ok = tx__add_to_text_list(&list, clear, 0, err);
        // Runs after a failed decode or append too, so no clear password outlives its round on the
        // stack.
        explicit_bzero(clear, sizeof clear);
    }
    // The partial list may already hold decoded passwords, so its strings are wiped before they
    // are freed.
    if (!ok) {
        if (list != nullptr)
            for (int i = 0; i < list->count; i++)
                explicit_bzero(list->entries[i], std::strlen(list->entries[i]));
        tx__free_text_list(&list);
        return 0;
    }
    // The trace stops at the fourth entry, because the fifth is the first decoded password and
    // must stay out of the log.
    if (s.debug >= 1)
        cvdebugnt("    SUUI: user info %s/%s, %s/%s\n", list->entries[0], list->entries[1],
                  list->count >= 3 ? list->entries[2] : "??",
                  list->count >= 4 ? list->entries[3] : "??");
    qtarndmp__free_credentials();
    s.credentials = list;
    return 1;
}

extern "C" void qtarndmp__free_credentials(void)
{
    // A reference to the session's own pointer, so that the free call receives the address of the
    // field itself and not of a copy.
    tx_text_list *&list = S().credentials;
    if (list != nullptr)
        for (int i = 0; i < list->count; i++)
            explicit_bzero(list->entries[i], std::strlen(list->entries[i]));
    tx__free_text_list(&list);
}

// Returns the byte count, or -1 after setting the session's exit status. End of medium is not
// treated as an error: the count comes back without a message, and the caller has to notice a
// short write. A missing mover takes the error path and ends with kStatusTapeOther.
extern "C" int qtarndmp__tape_write(const void *block, int length)
{
    qtarndmp_session &s = S();
    int err = 0;
    uint32_t written = 0;
    np_tape_buffer buf{static_cast<uint32_t>(length), const_cast<void *>(block)};
    if (s.mover == nullptr) {
        err = NP_ERR_ILLEGAL_ARGS;
    } else if (np__tape_write(s.mover->np, &buf, &written, &err)) {
        return static_cast<int>(written);
    } else if (err == NP_ERR_EOM) {
        return static_cast<int>(written);
    }
    cverror("ntw NDMP tape write operation failed - %s\n", er__get_error(err));
    s.exit_status = err == NP_ERR_IO ? kStatusTapeIo : kStatusTapeOther;
    return -1;
}
