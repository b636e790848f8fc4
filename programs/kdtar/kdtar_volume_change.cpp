// Volume change: the unload, the next volume from the library, the next
// device of the list or the operator, and the check of the volume loaded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/messaging/message_output.h"
#include "core/jobs/restart_manager.h"
#include "core/devices/element_state.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/kdtar_volume_change.h"

namespace kd::qtar
{
// Takes a tape session from one volume to the next. volume_change unloads the drive, then tries
// the library, the next device of the list and last the operator; volume_check_loaded reads the
// label of what was loaded and repeats swaps or prompts until a volume is accepted. Library swaps
// run through library_swap, which calls qtar__autoswap again and again and steers it through the
// SwapRound in change_state(). The device is closed while a tape is changed by library or by hand
// and opened again afterwards, so the handle in archive_state() must not be kept across a change.
// Some failures end the session through cvexit or qtar__fatal instead of returning.
int library_unload(int *err);
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

constexpr int kSwapDelayMs = 3000;
constexpr int kStatusInterrupted = 7;
constexpr int kStatusLostRobot = 76;
constexpr int kStatusBarcodeQuery = 74;
constexpr int kLostConnection = 10054;
// Not a failure: library_swap hands this status back, and its callers go on with another device or
// a prompt, while other nonzero statuses end the session.
constexpr int kLibraryHandOperator = 70;
constexpr uint32_t kAnyMedia = 0x2;
constexpr int kAutomountFlags = 0x80;
constexpr int kAutomountDebug = 0x100;
constexpr int kAutomountHwEncryption = 0x1000;

// The library swaps of one volume change: which storage elements they
// loaded, so that a library whose volumes carry no barcodes is not swapped
// round and round.
struct SwapRound {
    bool resume = false;      // go on from the last swap, past the volume loaded
    bool manual_only = false; // every candidate was loaded: the operator chooses
    bool manual_ran = false;  // the last swap was the operator's
    // Storage element numbers whose volume barcode_check turned down. A number that cannot be
    // inserted a second time shows that the library has come round.
    std::set<uint32_t> tried;
};

// Lives as long as the process and so spans many volume changes; only the round is renewed by each
// library_swap, the rest stays until qtar__volume_change_reset.
struct ChangeState {
    int no_unload = -1; // QTARNOUNLOAD: -1 not read yet
    qtar_volume_callback callback = nullptr;
    void *callback_arg = nullptr;
    bool asked = false;
    bool expect_barcode = false;
    SwapRound round;
};

// Built on first use. Callers keep references into it, which stay valid because a reset assigns to
// this one object and never replaces it.
ChangeState &change_state()
{
    static ChangeState s;
    return s;
}

// Only the presence of the variable counts, so QTARNOUNLOAD=0 suppresses the unload too. The
// answer is kept, and a later change of the environment has no effect before a reset.
bool no_unload()
{
    ChangeState &c = change_state();
    if (c.no_unload < 0) c.no_unload = std::getenv("QTARNOUNLOAD") ? 1 : 0;
    return c.no_unload == 1;
}

// Not the same as ArchiveState::reading: a session may have that flag set without restoring data,
// and qtar__autoswap then asks for a volume to append to.
bool restoring()
{
    return qtar__label_session()->reads_data != 0;
}

// Counterpart of the qtar__close_device calls made before a prompt. A restoring session is forced
// back to reading before the open; others keep the flag as it stands.
void reopen()
{
    ArchiveState &a = archive_state();
    a.reading = restoring() ? true : a.reading;
    qtar__archive_open_checked(0, 1);
}

// The address of this flag is given to both ev__add and ev__delete, so it has to outlive the wait;
// the callback sets it.
bool fired = false;

void swap_delay_fired(int, int, void *, int *)
{
    fired = true;
}

// Every volume change first lets the drive settle for three seconds.
void swap_delay()
{
    int err = 0;
    fired = false;
    // Without a timer the change goes on at once, since waiting for a flag that nothing sets would
    // not end.
    if (!ev__add(EV_REL_TIME, kSwapDelayMs, &fired, swap_delay_fired, "swap delay timer", &err))
        return;
    // ev__wait may return for some other event, so the flag decides. When no events are left the
    // timer cannot fire any more and the wait is given up.
    while (!fired) {
        err = 0;
        if (!ev__wait(&err) && err == EV_ERR_NO_EVENTS) break;
    }
    // Also covers the wait that ended before the timer fired.
    ev__delete(EV_REL_TIME, kSwapDelayMs, &fired, &err);
}

// After a library swap: the barcode of the volume loaded. Returns 1 to
// keep the volume, 0 to swap again.
int barcode_check()
{
    // A restoring session keeps what was loaded and does not query the tag at all.
    if (restoring()) return 1;
    char tag[32] = {};
    int err = 0;
    if (!qtar__library_get_tag(tag, sizeof tag, &err)) {
        // The lost connection is recognised both as the bare number and with ER_SYSTEM_BASE added.
        // It gets a status of its own, apart from a tag that could not be read.
        if (err == ER_SYSTEM_BASE + kLostConnection || err == kLostConnection)
            qtar__fatal(kStatusLostRobot, "lost connection to kdrobotd - %s\n", er__get_error(err));
        qtar__fatal(kStatusBarcodeQuery, "unable to determine barcode for new volume - %s\n",
                    er__get_error(err));
    }
    // Any barcode will do; it is not compared with the volume asked for.
    if (tag[0]) return 1;
    // Tested before the operator's exemption below, so a session that expects barcodes ends even
    // when the operator loaded the volume.
    if (change_state().expect_barcode)
        qtar__fatal(QTAR_STATUS_SYSTEM, "expected barcode disappeared!\n");
    // The operator chose this volume; there is no next element to go to.
    if (change_state().round.manual_ran) return 1;
    return 0;
}

// The storage element the drive's volume came from; 0 when unknown.
uint32_t loaded_from()
{
    lm_info_block info{};
    int err = 0;
    if (!qlm__info(session().library_index, &info, &err)) return 0;
    // Zero can stand for unknown because storage elements are numbered from 1.
    if (info.current_se == LM_SE_UNKNOWN) return 0;
    return info.current_se;
}

// Whether every storage element of the drive's use list that holds a
// volume (or held the one in the drive) is in tried.
bool every_element_tried(const std::set<uint32_t> &tried)
{
    // The element that the loaded volume came from may be vacant now, yet it has to count as one
    // that holds a volume.
    const uint32_t current = loaded_from();
    lm_element_state *states = nullptr;
    int n = 0, err = 0;
    uint32_t counts[5] = {};
    // Without an inventory the answer is yes, which sends library_swap to manual mode rather than
    // round the library without an end.
    if (!qlm__inq_inventory(session().library_index, &states, &n, counts, &err)) return true;
    bool all = true;
    // The storage elements follow the LM_MTE entries in the array, and se counts from 1: with one
    // LM_MTE entry, element 3 is states[1 + 3 - 1], that is states[3]. The second condition keeps
    // the index below n if the counts promise more entries than were returned.
    for (uint32_t se = 1; se <= counts[LM_SE] && counts[LM_MTE] + se - 1 < uint32_t(n); ++se) {
        const lm_element_state &el = states[counts[LM_MTE] + se - 1];
        // An element outside the use list is never a candidate, so it must not hold back manual
        // mode.
        if (!(el.flags & LM_ES_VALID) || !(el.flags & LM_ES_USE)) continue;
        bool holds = !(el.flags & LM_ES_VACANT) && !(el.flags & LM_ES_CLEANING);
        if ((holds || se == current) && !tried.count(se)) {
            // Leaves by break and not by return, so that the inventory is still freed below.
            all = false;
            break;
        }
    }
    mm__free("QLMinv", states);
    return all;
}

// Runs the library's swap until a volume is kept; the status of the swap
// (0 success, 70 go on by hand, else the session ends with it). A volume
// without a barcode sends the swap on to the next storage element; once
// each was loaded, or one comes round again, the operator loads the tape.
int library_swap(const char *volume_id)
{
    // A reference to the shared round: what is set here is read by the next qtar__autoswap, and
    // its manual_ran is read by barcode_check.
    SwapRound &round = change_state().round;
    round = SwapRound{};
    for (;;) {
        int status = 0;
        if (!qtar__autoswap(volume_id, &status)) {
            round = SwapRound{};
            // Only status 70 gets past this line as a failure, so the caller can take any nonzero
            // return as a change by hand.
            if (status != kLibraryHandOperator && status != 0) cvexit(status);
            return status ? status : kLibraryHandOperator;
        }
        if (barcode_check()) {
            round = SwapRound{};
            return 0;
        }
        uint32_t from = loaded_from();
        // Say elements 1, 2 and 3 hold volumes without barcodes and are loaded in turn. After the
        // first two, tried is {1} and then {1, 2}, and the swap goes on; after the third every
        // element is in it, and the fourth swap is the operator's. An unknown source cannot be
        // recorded, so it leads to manual mode at once.
        bool again = from == 0 || !round.tried.insert(from).second;
        if (again || every_element_tried(round.tried)) {
            cvdebugnt("    ASWP: every storage element tried; manual mode\n");
            round.manual_only = true;
        } else {
            cvprintf("Barcode missing; trying next storage element.\n");
        }
        // Makes the next automatic search pass over the volume just loaded; without it the same
        // one could be chosen again.
        round.resume = true;
    }
}

} // namespace

extern "C" void volume_set_change_callback(qtar_volume_callback callback, void *arg)
{
    // There is one slot: a later call replaces the callback, and null turns the notice off.
    change_state().callback = callback;
    change_state().callback_arg = arg;
}

extern "C" void qtar__volume_changed(const char *label)
{
    ChangeState &c = change_state();
    if (c.callback) c.callback(c.callback_arg, label);
}

extern "C" void qtar__expect_barcode(int on)
{
    change_state().expect_barcode = on != 0;
}

extern "C" void qtar__volume_change_reset(void)
{
    change_state() = ChangeState{};
}

extern "C" int volume_await_return(void)
{
    // The callers here ignore the result, so without an operator they reopen the device straight
    // away.
    if (!qtar__drive()->interactive) return 0;
    operator_prompt_type(1);
    for (;;) {
        char piece[5] = {};
        int n = cvread(2, piece, sizeof piece);
        if (n <= 0) {
            cvprintf("EOF received -- aborting\n");
            cvexit(kStatusInterrupted);
        }
        // Input that is neither empty nor begins with "ok" in either case is dropped and the read
        // repeated; "OK" and "okay" both pass.
        if (piece[0] == '\n' || piece[0] == '\0') return 1;
        if (std::tolower(static_cast<unsigned char>(piece[0])) == 'o' &&
            std::tolower(static_cast<unsigned char>(piece[1])) == 'k')
            return 1;
    }
}

extern "C" int volume_unload(int *status)
{
    ArchiveState &a = archive_state();
    *status = 0;
    bool library = session().library_index >= 0;
    // QTARNOUNLOAD is honoured only in this branch. In a library the tape has to leave the drive
    // before another can be loaded.
    if (!library) {
        qtar__rewind(0);
        qtar__wait_device(WST_WAIT_READY);
        if (no_unload()) {
            cvdebugnt("    VUNL: unload suppressed - rewound instead\n");
            // The value 6 leaves bit 0 clear, so the mount entry is updated but not rewritten
            // whole.
            volume_mount_db_rewrite(nullptr, 6, 0);
            return 1;
        }
    }
    wst_status st{};
    // A drive that reports it is going offline or coming ready is already moving, so these codes
    // count as an unload that worked.
    int ok = qtar__do_op(WST_OP_UNLOAD, 0, &st) >= 0 || st.code == WST_ERR_COMING_READY ||
             st.code == WST_ERR_GOING_OFFLINE || st.code == 0x20008179;
    if (!ok) {
        cverror("Error performing unload operation - %s\n", er__get_error(st.code));
        *status = st.code;
    }
    // Done after a failed unload as well, before the result is returned.
    volume_mount_db_rewrite(nullptr, 6, 0);
    // The drive lets its tape go before the next is loaded.
    if (ok && a.handle >= 0) qtar__wait_device(WST_WAIT_OFFLINE);
    return ok ? 1 : 0;
}

extern "C" int volume_next_device(void)
{
    ArchiveState &a = archive_state();
    // With a single device there is nothing to move on to; volume_change then prompts for a tape
    // on the same drive.
    if (a.entries.size() <= 1) return 0;
    for (;;) {
        ++a.current;
        // With two entries and the second in use, current becomes 2 and a name is asked for.
        // Adding it makes the size 3 and current stays 2, which ends the loop. An empty answer or
        // a name that cannot be added asks again.
        while (a.current >= a.entries.size()) {
            cvprintf("Please enter the name of the next device to use: ");
            char line[1025] = {};
            operator_prompt_type(3);
            int n = cvread(3, line, sizeof line);
            if (n > 0) {
                line[std::strcspn(line, "\n")] = '\0';
            }
            if (n <= 0 || !line[0]) {
                qtar__ask_continue(kStatusInterrupted);
                continue;
            }
            if (!qtar__add_archive(line, 1, 0)) continue;
            a.current = a.entries.size() - 1;
        }
        qtar__close_device();
        a.reading = restoring() ? true : a.reading;
        archive_open(0);
        // The open gave a new handle, and the buffer must not go on using the one just closed.
        set_buffer_handle(a.handle);
        // A device that fails this check is left behind, and the outer loop moves to the next one
        // or asks for another name.
        if (qtar__check_bot(0)) return 1;
        if (a.current + 1 < a.entries.size())
            cvprintf("Will try to open next device on list: %s\n",
                     a.entries[a.current + 1].text.c_str());
    }
}

extern "C" int volume_change(char *wanted, int direction)
{
    ArchiveState &a = archive_state();
    LabelState &ls = label_state();
    const qtar_label_session &o = ls.settings;
    // Checked before anything is unloaded, so a family that cannot be read leaves the old volume
    // in place. The object is fetched only to see that it exists.
    if (o.family && o.family[0]) {
        qob_object *family = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, o.family, &family, &err)) {
            cvprintf("\nUnable to read media family %s.\n", o.family);
            return 0;
        }
        qob__free(family);
    }
    if (a.reading) qtar__empty_block();
    swap_delay();
    std::string needed;
    // The direction picks the label field that names the needed volume: 1 and up take the volume
    // id, 0 the previous volume's id, below 0 the set id. An empty field or a null label leaves
    // needed empty, and then no volume is named to the library.
    if (direction > 1) {
        cvprintf("\nAnother tape is needed.  Please wait while I unload the volume.\n");
        if (wanted) needed = field(wanted, QVL_LB_VOLUME_ID, 32);
    } else if (direction < 1) {
        cvprintf("\nBeginning of tape has been reached.  Please wait while I unload the tape.\n");
        if (wanted) needed = field(wanted, direction == 0 ? QVL_LB_PREVIOUS : QVL_LB_SET_ID, 32);
    } else {
        cvprintf("\nEnd of tape has been reached.  Please wait while I rewind and unload the "
                 "tape.\n");
        if (wanted) needed = field(wanted, QVL_LB_VOLUME_ID, 32);
    }
    if (!needed.empty() && a.reading) {
        // The best copy among the volume and its duplicates.
        qtl_volume_key key{};
        // Points into needed, which therefore must not be changed until the lookup is done.
        key.volume_id = needed.c_str();
        key.vs_create_time = wanted ? qvl__label_number(wanted, QVL_LB_SET_CREATE, 12) : 0;
        unsigned char record[QDB_VOLUME_LEN] = {};
        int recall = 0, err = 0;
        if (!qtl__find_best_vol(&key, record, &recall, &err)) {
            cvprintf("The Volume ID of the next tape needed is %s.\n", needed.c_str());
            qtar__fatal(QTAR_STATUS_SYSTEM, "Failed to get this volume - %s\n", er__get_error(err));
        }
        // The length is bounded because the record's text field might fill its space without a
        // terminator.
        std::string best(reinterpret_cast<const char *>(record + QDB_VOL_VOLUME_ID),
                         strnlen(reinterpret_cast<const char *>(record + QDB_VOL_VOLUME_ID), 31));
        std::string tag(reinterpret_cast<const char *>(record + QDB_VOL_VOLUME_TAG),
                        strnlen(reinterpret_cast<const char *>(record + QDB_VOL_VOLUME_TAG), 31));
        if (!best.empty() && best != needed) {
            needed = best;
            if (wanted) {
                // Written back to the field the id was taken from, so that the caller's label
                // names the copy really asked for.
                int at = direction > 1 || direction == 1 ? QVL_LB_VOLUME_ID
                         : direction == 0                ? QVL_LB_PREVIOUS
                                                         : QVL_LB_SET_ID;
                qvl__label_set_text(wanted, at, 32, best.c_str());
            }
        }
        if (!tag.empty())
            cvprintf("The Volume ID of the next tape needed is %s (tag %s).\n", needed.c_str(),
                     tag.c_str());
        else
            cvprintf("The Volume ID of the next tape needed is %s.\n", needed.c_str());
    } else if (!needed.empty()) {
        cvprintf("The Volume ID of the next tape to be written is %s.\n", needed.c_str());
    }
    qtar__clear_bot_label();
    bool swapped = false;
    if (a.tape) {
        qtar__set_mode(WST_MODE_RESET_BOT_GUARD, 1, 1);
        int status = 0;
        if (volume_unload(&status)) {
            cvprintf("The tape has been unloaded.\n\n");
        } else {
            cvprintf("Please unload the volume from %s and press <return> to continue: ",
                     a.entry().text.c_str());
            qtar__close_device();
            volume_await_return();
            reopen();
        }
        // Status 70 leaves swapped false, and the change falls through to the next device or the
        // prompt.
        if (a.extensions) swapped = library_swap(needed.empty() ? nullptr : needed.c_str()) == 0;
    }
    if (!swapped && !volume_next_device()) {
        // A volume to be written is asked for as "a new tape", even when an id is known; a reading
        // session gets the id, as in "tape volume A1".
        const char *what = !a.reading ? "a new tape" : nullptr;
        std::string tape = needed.empty() ? "the next tape" : "tape volume " + needed;
        cvprintf("Please insert %s on %s%s: ", what ? what : tape.c_str(), a.entry().text.c_str(),
                 qtar__drive()->interactive ? "\nand press <return> when ready" : "");
        qtar__close_device();
        volume_await_return();
        reopen();
    }
    if (a.tape) {
        for (;;) {
            qtar__wait_device(WST_WAIT_READY);
            qtar__wait_writable();
            // Being able to encrypt matters only to a session that may write to the tape.
            if (restoring()) break;
            qtar__wait_encryptable();
            break;
        }
        if (!qtar__drive()->interactive && a.entries.size() <= 1) cvprintf("\n");
    }
    qtar__set_record_state(QTAR_RECORDS_NORMAL);
    qtar__reset_eof();
    return 1;
}

extern "C" int volume_check_loaded(char *label, int direction)
{
    ArchiveState &a = archive_state();
    // The expected numbers are worked out in a copy; the caller's label stays as it is.
    char wanted[QVL_LABEL_SIZE] = {};
    bool have_wanted = false;
    if (label) {
        std::memcpy(wanted, label, sizeof wanted);
        int sequence = qvl__label_number(label, QVL_LB_SEQUENCE, 12);
        int section = qvl__label_number(label, QVL_LB_SECTION, 12);
        // From a label with sequence 3 and section 5, direction 1 expects 4 and 6, direction 0
        // expects 2 and 6, and a negative one expects 1 and 6. From direction 2 up the numbers
        // stay as they are, since another volume is to take the same place.
        if (direction == 1) {
            qvl__label_set_number(wanted, QVL_LB_SEQUENCE, 12, uint32_t(sequence + 1));
            qvl__label_set_number(wanted, QVL_LB_SECTION, 12, uint32_t(section + 1));
        } else if (direction == 0) {
            qvl__label_set_number(wanted, QVL_LB_SEQUENCE, 12, uint32_t(sequence - 1));
            qvl__label_set_number(wanted, QVL_LB_SECTION, 12, uint32_t(section + 1));
        } else if (direction < 0) {
            qvl__label_set_number(wanted, QVL_LB_SEQUENCE, 12, 1);
            qvl__label_set_number(wanted, QVL_LB_SECTION, 12, uint32_t(section + 1));
        }
        int at = direction >= 1   ? QVL_LB_VOLUME_ID
                 : direction == 0 ? QVL_LB_PREVIOUS
                                  : QVL_LB_SET_ID;
        // Without an id there is nothing to compare with, so the first volume is put to the
        // operator.
        have_wanted = wanted[at] != 0;
    }
    bool asked = false;
    for (;;) {
        char *found = nullptr;
        qtar__read_label_here(1, &found);
        if (found)
            volume_label_show(found, 0);
        else
            cvprintf("no label was found at beginning of new volume.\n");
        // Once the operator has turned down a volume and no id is wanted, the next one with a
        // label is accepted without a question. Above direction 2 a label is enough as well.
        if (have_wanted || asked) {
            if (found && (!have_wanted || direction > 2 ||
                          volume_label_check_match(found, wanted, direction == 1 ? 1 : direction)))
                break;
        }
        cvprintf("Is the volume that is currently loaded the correct one? ");
        asked = true;
        // A yes counts only when a label was found; otherwise another volume is asked for.
        if (qtar__yes_no() && found) break;
        qtar__reset_eof();
        std::string id = have_wanted ? field(wanted, QVL_LB_VOLUME_ID, 32) : "";
        cvprintf("Please load the correct volume%s%s.\n", id.empty() ? "" : ", ", id.c_str());
        // Preset so that a drive without a library goes straight to the prompt below.
        int status = kLibraryHandOperator;
        if (a.tape && a.extensions) status = library_swap(id.empty() ? nullptr : id.c_str());
        if (status == kLibraryHandOperator) {
            cvprintf("Press <return> when ready: ");
            qtar__close_device();
            volume_await_return();
            reopen();
        }
        if (a.tape) {
            qtar__wait_device(WST_WAIT_READY);
            // The next pass reads the label from where the tape stands, so it has to be at the
            // beginning.
            qtar__rewind(0);
        }
    }
    label_state().eov_handled = true;
    if (const char *accepted = label_state().current) note_label_volume(accepted);
    return 1;
}

extern "C" int qtar__autoswap(const char *volume_id, int *status)
{
    ArchiveState &a = archive_state();
    Session &ss = session();
    SwapRound &round = change_state().round;
    *status = 0;
    // Cleared for each swap, because barcode_check must learn about this one and not an earlier
    // one.
    round.manual_ran = false;
    // Without a library client the drive is used alone and the operator
    // changes its tapes.
    if (ss.library_index < 0) {
        *status =
            qtar__library_status(a.library_error ? a.library_error : QDV_ERR_DRIVE_NOT_IN_LIBRARY);
        return *status == 0;
    }
    bool writing = !a.reading;
    bool wanted = volume_id && volume_id[0];
    qdv_mount_vopt option{};
    // Neither restoring nor writing means the session reads in order to append.
    option.vtype = restoring() ? QDV_VT_READ : writing ? QDV_VT_OVERWRITE : QDV_VT_APPEND;
    // A volume to write is any the requirement allows; one to read is named.
    if (wanted && a.reading)
        std::snprintf(option.volume_id, sizeof option.volume_id, "%s", volume_id);
    const qtar_label_session &o = *qtar__label_session();
    if (o.family) std::snprintf(option.media_family, sizeof option.media_family, "%s", o.family);
    if (!restoring())
        option.media_attr =
            a.encryption_kind == kEncryptHardware ? QDV_MATTR_HW_ENCRYPTABLE : kAnyMedia;
    // Holds a pointer to the local option, which has to stay alive through the loop.
    qdv_mount_req req{1, &option};
    int err = 0;
    tx_text_list *protected_ids = nullptr, *jobs = nullptr;
    // Only a writing session could destroy a volume that a restart still needs. If the list cannot
    // be read, the swap goes on with a warning.
    if (writing && !rre__find_protected_volumes(&protected_ids, &jobs, &err))
        cvwarn("can't identify volumes protected for restart - %s\n", er__get_error(err));
    // A writing session with debug and hardware encryption gets 0x80 | 0x100 | 0x1000 = 0x1180; a
    // plain one gets 0x80.
    int flags = kAutomountFlags | (ss.opts && ss.opts->debug ? kAutomountDebug : 0) |
                (writing && a.encryption_kind == kEncryptHardware ? kAutomountHwEncryption : 0);
    for (;;) {
        qtar__close_device();
        err = 0;
        // Worked out anew on each pass: after a rejected tape, a named volume is tried through the
        // library again unless the round is manual only.
        bool manual = !wanted || round.manual_only;
        if (!manual) {
            int search = flags | (round.resume ? QDV_AMH_NOT_LOADED | QDV_AMH_KEEP_STATE : 0);
            if (!qdv__automount_in_mh(search, a.entry().object, &a.entry().cookie, &req,
                                      protected_ids, &err)) {
                cverror("couldn't perform auto-swap - %s\n", er__get_error(err));
                manual = true;
            }
        }
        if (manual) {
            // Drops the error of the failed automatic swap, so that the final status tells how
            // manual mode went.
            err = 0;
            qtar__manual_mode(1, &err);
            round.manual_ran = true;
        }
        qtar__archive_open_checked(0, 1);
        // A volume loaded by the library, a session that reads and a failed manual mode all leave
        // here; only an operator's tape for writing is tested.
        if (!manual || !writing || err != 0) break;
        // The operator's volume must be one the requirement allows.
        int e = 0;
        int test = QDV_ATV_ANY_DRIVE | (flags & kAutomountDebug ? QDV_TRACE : 0) |
                   (flags & kAutomountHwEncryption ? QDV_ATV_STRICT_HW : 0);
        if (qdv__automount_this_vol(test, a.entry().object, &req, a.handle, protected_ids, &e)) {
            qtar__rewind(0);
            break;
        }
        cverror("loaded volume is not usable - %s\n", er__get_error(e));
        if (e == QDV_ERR_NOT_HW_ENCRYPTABLE)
            cvprintf("Please insert a tape that is capable of hardware encryption\n");
        cvprintf("Unloading the volume\n");
        e = 0;
        if (!library_unload(&e))
            cverror("Error performing unload operation - %s\n", er__get_error(e));
    }
    // Freed only after the loop, since each pass hands the protected ids to the library again.
    tx__free_text_list(&protected_ids);
    tx__free_text_list(&jobs);
    *status = qtar__library_status(err);
    // Status 70 is passed on without a message because the change goes on by hand.
    if (*status != 0 && *status != kLibraryHandOperator)
        cverror("error performing tape swap: %s\n", er__get_error(err));
    return *status == 0;
}
