// The frame of kdt: start-up, options, login and rights, opening and
// closing the drive and the handler, the debug controls and the exit.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/devices/virtual_devices.h"
#include "core/tools/tools_reservations.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"
#include "platform/common/version.h"

namespace kd::kdt
{

// Starts kdt, opens and closes its devices and shuts it down again. kdt__main initialises the
// modules, reads the options, logs the user in, checks the right to manage devices, opens a drive
// if one is named and hands over to the command loop; from the option parsing on, each way out
// goes through its finish lambda. Opening a device means resolving its reference, reserving it and
// then opening it, and a failure undoes the steps already taken. Options, devices, buffers, debug
// modes and the last error live in the single State returned here, which the command handlers
// share.
State &state()
{
    static State s;
    return s;
}

void out(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

// The text lives in a static buffer, so it has to be printed or copied before the next call.
const char *etext(int code)
{
    static char buf[512];
    return er__text(code, buf, sizeof buf);
}

} // namespace kd::kdt

namespace
{

using kd::kdt::Device;
using kd::kdt::out;
using kd::kdt::state;

// The right to manage devices (bit 12 of a class's rights).
constexpr int kRightManageDevs = 12;
// Longest program name kept for the prompt and the message prefix; the rest is cut off.
constexpr int kNameMax = 76;
constexpr int kTapeEnvMax = 128;
const char kVersion[] = "10.4";
const char kDefaultDrive[] = "//./kdt0";

void usage()
{
    out("Usage: kdt [-V] [-t <device_pathname>] [-db] [<cmd>]\n");
    out("       -db     turn on debug mode\n");
    out("       -m      dump memory manager allocation table\n");
    out("       -n      suppress auto retry on check condition from device\n");
    out("       -O      suppress object I/O (only local devices may be used)\n");
    out("       -R      suppress device reservation\n");
    out("       -V      show version\n");
    out("       cmd     cmd to exec; enters interactive mode if omitted\n");
}

// The memory manager comes first. pr__init is not here because kdt__main has to call it before it
// works out the program name.
void init_modules()
{
    mm__init();
    mm__enable_tracking();
    er__init();
    ti__init();
    wst__init();
    th__init();
    qsd__init();
    cvu__init();
    cvcf__init();
    qtl__init();
    qnp__init();
    rvd__init();
}

// Runs backwards through the start-up order down to wst, then ends er, pr and ti. The memory
// manager is left out because finish may still dump its table afterwards.
void term_modules()
{
    rvd__term();
    qnp__term();
    qtl__term();
    cvcf__term();
    cvu__term();
    qsd__term();
    th__term();
    wst__term();
    er__term();
    pr__term();
    ti__term();
}

// Frees what a resolved device holds and forgets it.
void forget(Device &d)
{
    // Must come before the reset, which overwrites the reference and would lose what it holds.
    qnp__free_device_ref(&d.ref);
    d = Device{};
}

// Resolves reference into d through the configuration objects; false after
// saying why.
bool resolve(Device &d, const char *reference, bool handler)
{
    kd::kdt::State &s = state();
    d.reference = reference;
    // Without object I/O the reference itself is the path, and no uuid is looked up, so reserve
    // and the open calls must do without one.
    if (!s.object_io) {
        d.path = d.display = reference;
        return true;
    }
    std::string resolved(QDE_RESOLVED_NAME_SIZE + 128, '\0');
    int err = 0;
    if (!qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, reference, &d.ref, resolved.data(),
                             &err)) {
        if (handler)
            er__printf(err, "can't resolve device reference %s", reference);
        else
            kdt__report(err, (std::string("can't resolve device ") + reference).c_str());
        forget(d);
        return false;
    }
    // Copying through c_str ends the path at the first null character instead of keeping the
    // padding of the work buffer.
    d.path = resolved.c_str();
    if (d.ref.device != nullptr) {
        d.uuid = d.ref.device->header.uuid;
        if (d.ref.device->header.name != nullptr) d.display = d.ref.device->header.name;
    }
    // Messages need a name even when no device object, or one without a name, was found.
    if (d.display.empty()) d.display = reference;
    return true;
}

// Takes the device's reservation when reservations and objects are on.
bool reserve(Device &d)
{
    kd::kdt::State &s = state();
    // Switched-off reservations count as success but leave reserved unset, so the close functions
    // have nothing to give back.
    if (!s.reservations || !s.object_io) return true;
    uint32_t cookie = 0;
    int err = 0;
    // Uses the uuid that resolve stored, so resolve has to run first.
    if (!qtl__reserve(QSD_RES_DEVICE, &d.uuid, &cookie, nullptr, &err)) return false;
    d.reserved = true;
    return true;
}

void apply_mask(uint32_t mask)
{
    kd::kdt::State &s = state();
    int err = 0;
    // A preset mask is set with handle -1 instead of that of an open device, so it works with
    // nothing open. Other masks need an open drive or handler.
    if (mask & WST_DBG_DEFAULT) {
        s.dbmodes = mask;
        if (!wst__set_mode(-1, WST_MODE_DEBUG, static_cast<int>(mask), &err))
            kdt__report(err, "turning on db modes");
        return;
    }
    if (s.drive.handle < 0 && s.handler.handle < 0) {
        out("no drive open\n");
        out("no handler open\n");
        return;
    }
    // Remembered as well as applied, because kdt__open_drive sets these modes on a drive opened
    // later.
    s.dbmodes = mask;
    if (s.drive.handle >= 0 &&
        !wst__set_mode(s.drive.handle, WST_MODE_DEBUG, static_cast<int>(mask), &err))
        kdt__report(err, "turning on db modes");
    if (s.handler.handle >= 0) {
        th__set_mode(s.handler.handle, TH_MODE_DEBUG, static_cast<int>(mask), &err);
        // The result is stored even when it is 0; kdt__report_th prints nothing then.
        s.error = err;
        kdt__report_th("turning on db modes");
    }
}

void show_modes()
{
    const uint32_t m = state().dbmodes;
    static const struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{WST_DBG_DEFAULT, " (preset)"},
                  {WST_DBG_CALLS, " calls"},
                  {WST_DBG_ERRORS, " errors"},
                  {WST_DBG_VERBOSE, " misc"},
                  {WST_DBG_DATA, " dma"},
                  {WST_DBG_EARLY_WARNING, " eeot"},
                  {WST_DBG_VIRTUAL_ONLY, " kernel"},
                  {WST_DBG_BOT_GUARD, " chk_bot_wrt"},
                  {WST_DBG_NO_TRANSFERS, " noop_dma"}};
    out("current db modes:");
    if (m == 0) out(" (none)");
    for (const auto &n : kNames)
        if (m & n.bit) out("%s", n.name);
    out("\n");
}

// The mask of the db words; false after naming a word it does not know.
bool db_mask(uint32_t *mask)
{
    *mask = 0;
    // Word 0 is the command itself. The bits of all further words are combined.
    for (int i = 1; i < state().nwords; ++i) {
        const char *w = kd::kdt::word(i).text;
        // A leading p adds the preset bit and the rest is read as usual: pe gives WST_DBG_DEFAULT
        // with WST_DBG_ERRORS, and p alone just the preset bit.
        if (*w == 'p') {
            *mask |= WST_DBG_DEFAULT;
            ++w;
        }
        int32_t v = 0;
        // The word n adds no bits, so given alone it yields mask 0, which clears the modes.
        // Skipping the empty word also keeps strchr below from matching the terminator of the
        // letter list.
        if (std::strcmp(w, "n") == 0 || *w == '\0') continue;
        if (std::strlen(w) == 1) {
            // The position in this string indexes kBits, so the two must keep the same order: c is
            // at index 2, which is WST_DBG_CALLS.
            static const char kLetters[] = "abcemdtku";
            static const uint32_t kBits[] = {0xF,
                                             WST_DBG_BOT_GUARD,
                                             WST_DBG_CALLS,
                                             WST_DBG_ERRORS,
                                             WST_DBG_VERBOSE,
                                             WST_DBG_DATA,
                                             WST_DBG_EARLY_WARNING,
                                             WST_DBG_VIRTUAL_ONLY,
                                             WST_DBG_NO_TRANSFERS};
            const char *at = std::strchr(kLetters, *w);
            if (at != nullptr) {
                *mask |= kBits[at - kLetters];
                continue;
            }
        }
        // A single digit is not in the letter list and arrives here like longer numbers.
        if (kdt__parse_number(w, &v)) {
            *mask |= static_cast<uint32_t>(v);
            continue;
        }
        out("unrecognized db mode: \"%s\"\n", kd::kdt::word(i).text);
        return false;
    }
    return true;
}

} // namespace

namespace kd::kdt
{

void cmd_frame(const kdt_command &row)
{
    State &s = state();
    switch (row.number) {
    case 1: // q
        // Only raises the flag; buffers and devices are released by finish in kdt__main.
        s.quit = true;
        return;
    case 2: { // logout
        int err = 0;
        if (!qtl__user_logout(&err)) out("Error: problem logging out: %s\n", etext(err));
        // The program ends even if the logout failed.
        s.quit = true;
        return;
    }
    case 3:    // o
    case 41: { // oh
        const bool handler = row.number == 41;
        // The open functions begin by forgetting the device record, which would lose the handle of
        // a device still open.
        if ((handler ? s.handler.handle : s.drive.handle) >= 0) {
            out(handler ? "handler already open; close first\n"
                        : "device already open; close first\n");
            return;
        }
        if (!present(1)) {
            out("pathname missing\n");
            return;
        }
        char name[KDT_WORD_MAX];
        // Works on a copy, since the conversion gets a writable buffer and the parsed word should
        // stay as typed.
        std::memcpy(name, word(1).text, sizeof name);
        if (cvcf__convert_unc_name(name) == nullptr || name[0] == '\0') {
            out("device name missing\n");
            return;
        }
        if (handler) {
            kdt__open_handler(name);
            return;
        }
        // Reading is the default; w selects mode 2, which kdt__open_drive turns into O_RDWR.
        int mode = 0;
        if (!present(2)) {
            out("flag (r|w) missing; r assumed\n");
        } else if (std::strcmp(word(2).text, "w") == 0) {
            mode = 2;
        } else if (std::strcmp(word(2).text, "r") != 0) {
            out("open option must be r|w\n");
            return;
        }
        kdt__open_drive(name, mode);
        return;
    }
    case 4: // c
        // Closing the drive also gives up every buffer and the current selection.
        free_all_buffers();
        kdt__close_drive();
        return;
    case 42: // ch
        kdt__close_handler();
        return;
    case 68: // dmm
        // Brings the text printed so far out ahead of the dump.
        std::fflush(stdout);
        mm__dump();
        return;
    case 52: // sl
        pr__sleep(word(1).value);
        return;
    default:
        return;
    }
}

void cmd_debug(const kdt_command &row)
{
    State &s = state();
    int err = 0;
    switch (row.number) {
    case 34: { // db
        if (!present(1)) {
            show_modes();
            return;
        }
        uint32_t mask = 0;
        // An unknown word leaves the current modes unchanged, because db_mask fails before
        // anything is applied.
        if (db_mask(&mask)) apply_mask(mask);
        return;
    }
    case 69: // sdbm
        if (!numeric(1)) {
            out("int qrg required\n");
            return;
        }
        apply_mask(static_cast<uint32_t>(word(1).value));
        return;
    case 32: // dbo
    case 33: // dbc
        if (s.drive.handle < 0 && s.handler.handle < 0) {
            out("no drive open\n");
            out("no handler open\n");
            return;
        }
        if (row.number == 32) {
            if (s.dbfd >= 0) {
                out("debug file already open; close first\n");
                return;
            }
            if (!present(1)) {
                out("pathname missing\n");
                return;
            }
            // With the mask cleared the file gets exactly mode 0644; the old mask is put back at
            // once. umask cannot fail, so errno from open is still there for the report.
            const mode_t old = umask(0);
            s.dbfd = open(word(1).text, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            umask(old);
            if (s.dbfd < 0) {
                kdt__report(ER_SYSTEM_BASE + errno, "can't open object");
                return;
            }
            // The file is opened even without modes; modes already chosen are set on the open
            // drive once more.
            if (s.dbmodes == 0) {
                out("(warning: no db modes set yet)\n");
            } else if (s.drive.handle >= 0 && !wst__set_mode(s.drive.handle, WST_MODE_DEBUG,
                                                             static_cast<int>(s.dbmodes), &err)) {
                kdt__report(err, "turning on db modes");
            }
            return;
        }
        // The modes are switched off before the file is closed, and this happens even if no file
        // is open.
        if (s.dbmodes != 0) {
            s.dbmodes = 0;
            if (s.drive.handle >= 0 && !wst__set_mode(s.drive.handle, WST_MODE_DEBUG, 0, &err))
                kdt__report(err, "turning off db modes");
            if (s.handler.handle >= 0) {
                th__set_mode(s.handler.handle, TH_MODE_DEBUG, 0, &err);
                s.error = err;
                kdt__report_th("turning off db modes");
            }
        }
        if (s.dbfd < 0) {
            out("no db file open\n");
        } else {
            if (close(s.dbfd) != 0) kdt__report(ER_SYSTEM_BASE + errno, "close error");
            // Marks the file as closed whether or not close succeeded, so a new one can be opened.
            s.dbfd = -1;
        }
        return;
    default:
        return;
    }
}

} // namespace kd::kdt

int kdt__report(int code, const char *text)
{
    // Code 0 prints nothing, so callers may pass a result on without testing it. The error word is
    // not changed here.
    if (code == 0) return 0;
    const kd::kdt::State &s = state();
    if (text == nullptr || *text == '\0')
        out("%s %s\n", s.prefix.c_str(), kd::kdt::etext(code));
    else
        out("%s %s: %s\n", s.prefix.c_str(), text, kd::kdt::etext(code));
    return 1;
}

// Takes the code from the shared error word, which the caller has to set beforehand. If a handler
// is open and its log dump returns data, the newest entry follows the message.
int kdt__report_th(const char *text)
{
    kd::kdt::State &s = state();
    if (s.error == 0) return 0;
    out("%s: %s\n", text, kd::kdt::etext(s.error));
    unsigned char log[WST_LOG_ENTRY_MAX];
    int length = 0, err = 0;
    if (s.handler.handle >= 0 &&
        th__dump_log(s.handler.handle, s.logging ? -1 : WST_DUMP_NO_SEND, log, sizeof log, &length,
                     &err) &&
        length > 0) {
        out("\nLast error logged:\n");
        // Puts the heading out before th__format_log writes the entry.
        std::fflush(stdout);
        int done = 0;
        th__format_log(-1, log, length, 1, &done, 0, nullptr, &err);
    }
    return 1;
}

int kdt__open_drive(const char *reference, int mode)
{
    kd::kdt::State &s = state();
    Device &d = s.drive;
    // Drops the old record without closing anything, so the drive must be closed when this is
    // called.
    forget(d);
    d.mode = mode;
    if (!resolve(d, reference, false)) return 0;
    if (!reserve(d)) {
        forget(d);
        return 0;
    }
    int err = 0;
    // The uuid is passed only when object I/O filled it in; otherwise the path alone names the
    // drive.
    const int h = wst__open(s.object_io ? &d.uuid : nullptr, d.path.c_str(),
                            mode == 2 ? O_RDWR : O_RDONLY, &err);
    if (h < 0) {
        // A separate variable keeps the open error intact for the report that follows the release.
        int e = 0;
        if (d.reserved && !qsd__release(QSD_RES_DEVICE, &d.uuid, &e))
            kdt__report(e, ("can't release " + d.display).c_str());
        kdt__report(err, ("can't open " + d.display).c_str());
        forget(d);
        return 0;
    }
    d.handle = h;
    // A valid handle can come with this code, so it is a warning and the drive stays open. The
    // checks from here on also just print their failures, and the function still returns 1.
    if (err == WST_ERR_UNKNOWN_DEVICE)
        out("Warning: %s device type not recognized\n", d.display.c_str());
    char sn[32] = {};
    if (wst__get_sn(h, sn, sizeof sn, &err)) {
        const char *recorded = d.ref.device != nullptr ? d.ref.device->serial : "";
        // Compared only when the device object has a serial number; a difference is pointed out
        // but does not stop the open.
        if (d.ref.device != nullptr && recorded[0] != '\0' && std::strcmp(sn, recorded) != 0)
            out("warning: dev reports sn \"%s\", object says \"%s\"\n", sn, recorded);
    } else {
        out("unable to get serial number: %s\n", kd::kdt::etext(err));
    }
    if (!wst__get_entry(h, &s.entry, &err)) out("from wst__getw: %s\n", kd::kdt::etext(err));
    // Ties the reservation to the handle, by which kdt__close_drive later releases it.
    if (d.reserved && !qsd__register_wst_handle(&d.uuid, h, &err))
        kdt__report(err, ("can't register wst handle for " + d.display).c_str());
    // info_ok tells whether the info array describes the open drive; it is cleared again on
    // closing.
    s.info_ok = wst__info(h, WST_INFO_SIZE, s.info, &err) != 0;
    if (!s.info_ok) {
        kdt__report(err, "couldn't get info on device");
    } else {
        if (!(s.info[WST_INFO_FLAGS2] & WST_F2_SCSI)) out("Warning: kd driver missing\n");
        if (!(s.info[WST_INFO_FLAGS2] & WST_F2_TAPE)) out("Warning: device is not a tape\n");
    }
    wst__set_asyncio_policy(h, 1);
    // Asynchronous I/O has just been switched on; a testing record that disables it switches it
    // off again. The pointer is tested too, as the call may succeed without a record.
    void *testing = nullptr;
    if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &testing, &err) && testing != nullptr &&
        static_cast<const cvcf_testing_record *>(testing)->disable_async_io)
        wst__set_asyncio_policy(h, 0);
    if (s.dbmodes != 0 && !wst__set_mode(h, WST_MODE_DEBUG, static_cast<int>(s.dbmodes), &err))
        kdt__report(err, "setting dbmode");
    return 1;
}

void kdt__close_drive(void)
{
    kd::kdt::State &s = state();
    Device &d = s.drive;
    // Makes the call harmless with no drive open, which finish relies on because it calls this in
    // every case.
    if (d.handle < 0) return;
    int err = 0;
    // The reservation is found by the handle, so it is released while the handle is still open.
    if (s.reservations && d.reserved) qsd__release_by_wst_handle(d.handle, &err);
    if (!wst__close(d.handle, &err)) kdt__report(err, "from close");
    forget(d);
    // The entry, the info and the hardware log length belong to the drive just closed.
    s.entry = nullptr;
    s.info_ok = false;
    s.hwlog_len = 0;
}

int kdt__open_handler(const char *reference)
{
    kd::kdt::State &s = state();
    Device &d = s.handler;
    forget(d);
    if (!resolve(d, reference, true)) return 0;
    if (!reserve(d)) {
        forget(d);
        return 0;
    }
    th_open_request req{};
    // Points into the device record, which must not change until th__open has returned.
    req.name = d.path.c_str();
    req.flags = s.dbmodes != 0 ? TH_OPEN_TRACE | TH_OPEN_REPORT_ERRORS : 0;
    req.uuid = s.object_io ? d.uuid : uu__nil;
    int o1 = 0, o2 = 0, o3 = 0, err = 0;
    d.handle = th__open(&req, &o1, &o2, &o3, 0, &err);
    s.error = err;
    // Called whatever the handle is, so a code that comes with a valid handle is shown too.
    kdt__report_th("opening handler");
    if (d.handle < 0) {
        int e = 0;
        if (d.reserved && !qsd__release(QSD_RES_DEVICE, &d.uuid, &e))
            er__printf(e, "Error: can't release %s reservation", d.display.c_str());
        forget(d);
        return 0;
    }
    // The element commands depend on the counts and abilities read here, so a changer that cannot
    // supply them is closed again.
    if (!kdt__changer_setup()) {
        out("couldn't initialize handler\n");
        kdt__close_handler();
        return 0;
    }
    return 1;
}

void kdt__close_handler(void)
{
    kd::kdt::State &s = state();
    Device &d = s.handler;
    if (d.handle < 0) return;
    int err = 0;
    th__close(d.handle, &err);
    s.error = err;
    kdt__report_th("closing handler");
    // Comes before forget, which clears the uuid and the name used here.
    if (d.reserved && !qsd__release(QSD_RES_DEVICE, &d.uuid, &err))
        er__printf(err, "Error: can't release %s reservation", d.display.c_str());
    forget(d);
}

namespace kd::kdt
{

// Returns -1 when the program should go on, otherwise the status to exit with. Arguments that do
// not start with a dash are joined by blanks into one command, which also selects one-command
// mode.
int parse_arguments(int argc, char **argv, std::string *device, std::string *command)
{
    State &s = state();
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '?') {
            usage();
            return KDT_EXIT_OK;
        }
        if (a[0] != '-') {
            if (!command->empty()) *command += ' ';
            *command += a;
            s.one_command = true;
            s.auto_retry = !s.no_retry;
            continue;
        }
        // Only the first letter after the dash is looked at, so -d and -db mean the same.
        switch (a[1]) {
        case '?':
        case 'h':
            usage();
            return KDT_EXIT_OK;
        case 'V':
            pr__print_version((s.name + " version " KD_VERSION " (built " __DATE__ ")").c_str());
            return KDT_EXIT_OK;
        case 't':
        case 'f':
            if (!device->empty()) {
                out("redundant -f or -t option\n");
                return KDT_EXIT_FAILED;
            }
            // The pathname must be a separate argument; an empty one or one starting with a dash
            // counts as missing.
            if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') {
                out("device pathname missing\n");
                return KDT_EXIT_FAILED;
            }
            *device = argv[++i];
            break;
        case 'd':
            // The same four bits that the letter a stands for in the db command.
            s.dbmodes = 15;
            break;
        case 'm':
            s.mm_dump = true;
            break;
        case 'n':
            s.no_retry = true;
            break;
        case 'O':
            s.object_io = false;
            break;
        case 'R':
            s.reservations = false;
            break;
        default:
            out("\"%s\" -- unrecognized option\n", a);
            return KDT_EXIT_FAILED;
        }
    }

    // Negative, so it cannot be mistaken for an exit status, of which 0 is one.
    return -1;
}

} // namespace kd::kdt

int kdt__main(int argc, char **argv)
{
    kd::kdt::State &s = state();
    int err = 0;
    pr__init();
    pr__register_arg0(argv[0], &err);
    pr__register_component(KDT_COMPONENT, &err);
    const char *leaf = "kdt";
    // Falls back to a fixed name if the program's own cannot be found.
    if (!pr__arg0_leaf(&leaf, &err) || leaf == nullptr) leaf = "kdt";
    s.name = std::string(leaf).substr(0, kNameMax);
    s.prompt = s.name + "> ";
    s.prefix = s.name + ":";
    init_modules();

    // Set once object I/O is up, so that finish ends it only if it was started.
    bool objects = false;
    // Closes the devices while the object layer and the modules still run, then ends the objects,
    // then the modules. The table dump comes after that, when it shows what is still allocated,
    // and mm__term is last.
    auto finish = [&](int status) {
        std::fflush(stdout);
        if (s.dbmodes != 0 && s.dbfd >= 0) {
            close(s.dbfd);
            s.dbfd = -1;
        }
        kd::kdt::free_all_buffers();
        kdt__close_drive();
        kdt__close_handler();
        kd::kdt::free_command_files();
        int e = 0;
        if (objects) qtl__term_objects(0, &e);
        std::fflush(stdout);
        term_modules();
        if (s.mm_dump) mm__dump();
        mm__term();
        return status;
    };

    std::string device, command;
    const int parsed = kd::kdt::parse_arguments(argc, argv, &device, &command);
    if (parsed >= 0) return finish(parsed);

    if (!qtl__init_objects(0, &err)) {
        er__printf(err, "Error: can't initialize object I/O");
        return finish(KDT_EXIT_FAILED);
    }
    objects = true;
    qob_object *user = nullptr;
    if (!qtl__user_validate_and_login(kVersion, 0, nullptr, nullptr, &user, &err)) {
        er__printf(err, "Error: user login failed");
        return finish(KDT_EXIT_FAILED);
    }
    s.logged_in = true;
    // The user object belongs to this function after the login and is not needed any more.
    if (user != nullptr) qob__free(user);
    if (!qtl__user_has(kRightManageDevs)) {
        er__printf(0, "no right to perform operation");
        return finish(KDT_EXIT_DEVICE);
    }
    // reserve needs the uuid from the device object, so without object I/O reservations cannot
    // work and are switched off.
    if (!s.object_io && s.reservations) {
        out("Warning: Disabling object I/O (-O) also disables device reservations (-R).\n");
        out("         %s will provide no protection against device usage conflicts.\n", "Keldrin");
        s.reservations = false;
    }
    if (!s.one_command) out("KDN interactive test program\n");

    bool from_env = false;
    // The option wins over the TAPE variable, which is ignored if it has 128 characters or more.
    // The default drive is used only in one-command mode; an interactive session may start with no
    // drive.
    if (device.empty()) {
        const char *tape = std::getenv("TAPE");
        if (tape != nullptr && *tape != '\0' && std::strlen(tape) < kTapeEnvMax) {
            device = tape;
            from_env = true;
        } else if (s.one_command) {
            device = kDefaultDrive;
        }
    }
    if (!device.empty()) {
        // Opened for reading and writing; a drive that cannot be opened ends the program.
        if (!kdt__open_drive(device.c_str(), 2)) return finish(KDT_EXIT_FAILED);
        if (from_env) out("(%s opened for read/write)\n", device.c_str());
    }
    for (kdt_buffer &b : s.bufs)
        b = kdt_buffer{};
    // Makes current_buffer report that there is none until one is allocated or selected.
    s.current_buf = -1;
    // Standard input has to be in place as a command source before the loop starts.
    if (!kd::kdt::push_stdin()) {
        out("no memory for cmdf!\n");
        return finish(KDT_EXIT_FAILED);
    }
    kd::kdt::command_loop(command);
    // The error word left by the commands becomes the exit status, so it is 0 if the last code
    // stored was 0.
    return finish(s.error);
}
