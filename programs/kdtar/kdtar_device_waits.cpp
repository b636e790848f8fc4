// Waits for a tape kdtar may write: one that is no longer write protected,
// or one that takes hardware encryption. In a library the tape goes to
// the operator and comes back through library commands.
#include <cerrno>
#include <unistd.h>

#include "core/tools/library_commands.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"

namespace kd::qtar
{
int buffer_handle();
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// One table for the process, all null until qtar__set_device_hooks fills it. A function-local
// static is built on first use, so start-up order does not matter.
qtar_device_hooks &hooks()
{
    static qtar_device_hooks h{};
    return h;
}

const char *product()
{
    return qtar__drive()->product ? qtar__drive()->product : "Keldrin";
}

// Runs one command on the session's library, through the hook if set, else rlm__command. A failure
// is only traced, so the caller must act on the false result.
bool library_command(const char *trace, const char *line)
{
    int err = 0;
    auto command = hooks().library_command ? hooks().library_command : rlm__command;
    if (command(session().library_index, line, &err)) return true;
    // A command can fail without giving a reason; EIO stands in so that the trace has an error to
    // name.
    if (!err) err = ER_SYSTEM_BASE + EIO;
    cvdebugnt("    %s: \"%s\" failed - %s\n", trace, line, er__get_error(err));
    return false;
}

void close_device()
{
    if (hooks().close_device) hooks().close_device();
}

void reopen_device()
{
    if (hooks().reopen_device) hooks().reopen_device();
}

// The first line printed completes the caller's sentence, which ends in "when done, type". The 1
// passed on says that a tape is required.
void manual_mode()
{
    cvprintf("\"go\" to continue.  Other manual-mode commands are available to you here;\n");
    cvprintf("type \"help\" for a complete list.\n");
    if (hooks().manual_mode) {
        hooks().manual_mode(1);
        return;
    }
    int err = 0;
    qtar__manual_mode(1, &err);
}

// Each call asks the drive anew, so a swapped tape is noticed. The waits come before the
// information query, because a failed query ends the session.
bool write_protected()
{
    if (qtar__drive()->extensions) {
        qtar__wait_ready();
        if (!(qtar__get_state() & WST_STATE_ONLINE)) qtar__wait_online(0);
    }
    unsigned char info[WST_INFO_SIZE] = {};
    qtar__get_info(info);
    return (info[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED) != 0;
}

// The result is dropped: qtar__do_op prints a failure, and the caller's next check of the drive
// decides whether to go on.
void unload_stand_alone()
{
    cvprintf("Unloading the volume.\n");
    wst_status st{};
    qtar__do_op(WST_OP_UNLOAD, 0, &st);
}

} // namespace

extern "C" void qtar__set_device_hooks(const qtar_device_hooks *h)
{
    // The table is copied, so the caller's may go out of scope; null clears every hook.
    hooks() = h ? *h : qtar_device_hooks{};
}

extern "C" int qtar__library_eject_protected(void)
{
    close_device();
    // The door is tried first, then the storage element. The way back must mirror the way out:
    // after "move dte iee" comes "move iee dte", otherwise "load". If both ways out fail, the
    // operator still gets manual mode and "load" is tried, but the result is 0 even if that load
    // works.
    bool door = library_command("AWWP", "move dte iee");
    bool ok = door;
    if (door) {
        cvprintf("\nThe write-protected tape is waiting for you in the import/export door.\n");
    } else if (library_command("AWWP", "unload")) {
        ok = true;
        cvprintf("\nThe write-protected tape is waiting for you in the storage element\n");
        cvprintf("behind the robotic pick-arm.\n\n");
    }
    cvprintf("Please write-enable it (or insert another tape) and, when done, type\n");
    manual_mode();
    if (!library_command("AWWP", door ? "move iee dte" : "load")) ok = false;
    reopen_device();
    return ok ? 1 : 0;
}

extern "C" void qtar__wait_writable(void)
{
    bool told = false;
    while (write_protected()) {
        if (!told) {
            told = true;
            cvprintf("The tape is write protected.\n");
            cvprintf("Please make it writable and re-insert it in the drive. %s will\n", product());
            cvprintf(
                "wait for the drive to become ready; no further keyboard input is required.\n");
        }
        bool ok = true;
        if (session().library_index >= 0)
            ok = qtar__library_eject_protected() != 0;
        else
            unload_stand_alone();
        // Only a failed library command pauses, for 3 seconds; otherwise the tape is checked again
        // at once. The explanation is printed once, however many tapes are tried.
        if (!ok) sleep(QTAR_WAIT_POLL);
    }
}

extern "C" int qtar__library_replace_unencryptable(void)
{
    close_device();
    bool ok = library_command("AWENC", "unload");
    cvprintf("\nThe tape which does not support hardware encryption is waiting for\n");
    cvprintf(" you in the storage element behind the robotic pick-arm.\n\n");
    cvprintf("Please replace it (or insert another tape) and, when done, type\n");
    manual_mode();
    if (!library_command("AWENC", "load")) ok = false;
    reopen_device();
    return ok ? 1 : 0;
}

extern "C" void qtar__wait_encryptable(void)
{
    const Session &s = session();
    // Reading sessions and other encryption states have no need of such a tape and leave the drive
    // untouched.
    if (s.extract || s.listing || (s.encryption_state != 6 && s.encryption_state != 7)) return;
    bool told = false;
    for (;;) {
        if (qtar__drive()->extensions) qtar__wait_ready();
        int tape = 0, drive = 0, err = 0;
        // The handle is fetched on each pass, since the device may have been closed and reopened
        // in between.
        if (!wst__tape_hwencryptable(buffer_handle(), &tape, &drive, &err))
            qtar__fatal(QTAR_STATUS_UNEXPECTED, "error getting device info: %s\n",
                        er__get_error(err));
        // Checked before the tape: no change of tape helps a drive without encryption, and the
        // loop would keep asking for one. qtar__fatal does not return.
        if (!drive)
            qtar__fatal(QTAR_STATUS_NO_HW_ENCRYPTION,
                        "device no longer supports hardware encryption\n");
        if (tape) return;
        if (!told) {
            told = true;
            cvprintf("The tape is not capable of hardware encryption.\n");
            cvprintf("Please insert a tape that is capable of hardware encryption in the drive. "
                     "%s will\n",
                     product());
            cvprintf(
                "wait for the drive to become ready; no further keyboard input is required.\n");
        }
        bool ok = true;
        if (session().library_index >= 0)
            ok = qtar__library_replace_unencryptable() != 0;
        else
            unload_stand_alone();
        if (!ok) sleep(QTAR_WAIT_POLL);
    }
}
