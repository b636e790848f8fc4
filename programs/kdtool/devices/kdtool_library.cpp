// The library commands: one driver takes the words naming the library,
// the drive and the kdtar options, opens the library manager and hands the
// rest to the library command executor; a drive of no library is labelled
// or identified by running kdtar on it directly.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Frees the device objects when the command ends.
struct Fetched {
    // Both stay null until a fetch fills them, and the destructor covers every return of
    // cvt__run_library_op. Pass this type by reference: a copy would free the same objects a
    // second time.
    qob_object *drive = nullptr, *library = nullptr;
    ~Fetched()
    {
        qob__free(drive);
        qob__free(library);
    }
};

// The range test comes first, so argv is not read past its end. A word starting with '-' is taken
// as the next option, while an empty word passes as a value.
bool next_is_value(int i, int argc, char **argv)
{
    return i + 1 < argc && argv[i + 1][0] != '-';
}

// A warning is a code of a module's warning range (low byte 0x80-0xBF).
bool is_warning(int code)
{
    // With 0x20000580 the flag bit is set, the module is 5 and the low byte is 0x80, so it is a
    // warning. With 0x200005c0 the low byte lies above 0xbf and it is an error.
    const unsigned c = static_cast<unsigned>(code);
    if (!(c & 0x20000000u)) return false;
    const unsigned module = (c & ~0x20000000u) >> 8;
    const unsigned low = c & 0xffu;
    // The module keeps all the bits above the low byte except the flag, so a code with further
    // high bits set gives a number over 191 and is refused.
    return module >= 2 && module <= 191 && low >= 0x80 && low <= 0xbf;
}

// Valid only for device objects; the result is compared with the QDE_KIND_ values.
uint32_t kind_of(const qob_object *o)
{
    return reinterpret_cast<const qde_device *>(o)->flags & QDE_KIND_MASK;
}

// Maps a library command to the mode for running kdtar on a drive directly. Force picks a separate
// mode for label, reuse and unlabel and is ignored for identify; -1 tells the caller that the
// command has no such mode.
int standalone_mode(int operation, bool force)
{
    switch (operation) {
    case RLM_CMD_IDENTIFYVOL:
        return RLM_ID_IDENTIFY;
    case RLM_CMD_LABELVOL:
        return force ? RLM_ID_FORCE_LABEL : RLM_ID_LABEL;
    case RLM_CMD_REUSEVOL:
        return force ? RLM_ID_FORCE_REUSE : RLM_ID_REUSE;
    case RLM_CMD_UNLABELVOL:
        return force ? RLM_ID_FORCE_UNLABEL : RLM_ID_UNLABEL;
    default:
        return -1;
    }
}

// What the command's words say: the library and drive named, the kdtar
// options, and the words passed on to the executor.
struct Words {
    // These pointers, like the entries of words, refer into argv and are not copied, so argv has
    // to stay unchanged until the command has run. Only options owns its text.
    const char *library_name = nullptr, *drive_name = nullptr, *cookie_text = nullptr,
               *barcode = nullptr;
    bool force = false;
    std::vector<char *> words;
    std::string options;
};

// --library or --drive given once with a value the command takes; false
// after the message.
bool take_device(int *i, int argc, char **argv, bool allowed, const char **out, const char *what)
{
    // A name already stored marks the option as given, so a second one is refused instead of
    // replacing the first.
    if (*out != nullptr) {
        cvt__error(0, "Error: multiple %s options\n", what);
        return false;
    }
    if (!next_is_value(*i, argc, argv)) {
        cvt__error(0, "Error: missing %s name\n", what);
        return false;
    }
    if (!allowed) {
        cvt__error(0, "Error: a %s cannot be specified for this command\n", what);
        return false;
    }
    *out = argv[++*i];
    // The index is left on the value, and the increment in the caller's loop then steps past it.
    return true;
}

// False after the message.
bool read_words(int argc, char **argv, int mask, Words *w)
{
    // Outside a gui session the cookie option is not recognised and falls through to the words
    // passed to the executor.
    const bool gui = kd::cvt::session().gui;
    // Starts at argv[0], so an ordinary command word there becomes the first entry of w->words,
    // and the executor receives it in front of its arguments.
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--library" || word == "-L") {
            if (!take_device(&i, argc, argv, (mask & CVT_LIB_LIBRARY) != 0, &w->library_name,
                             "library"))
                return false;
        } else if (word == "--drive" || word == "-D") {
            if (!take_device(&i, argc, argv, (mask & CVT_LIB_DRIVE) != 0, &w->drive_name, "drive"))
                return false;
        } else if (gui && (word == "--cookie" || word == "-C")) {
            if (!next_is_value(i, argc, argv)) {
                cvt__error(0, "Error: missing cookie\n");
                return false;
            }
            w->cookie_text = argv[++i];
        } else if (word == "--kdtaropt" || word == "-o") {
            // The text has a fixed room: a longer one would be cut into
            // options nobody gave.
            if (i + 1 >= argc) {
                // Only the end of the words counts as a missing value. The text for kdtar usually
                // starts with '-' itself, so next_is_value can't be used here.
                cvt__error(0, "Error: missing kdtar option\n");
                return false;
            }
            // Counts the text so far, one space and the new option, and keeps one byte for the
            // terminator. Adding a 4-character option to "-Xkdtool" makes 8 + 1 + 4 = 13, which
            // must not exceed CVT_KDTAR_OPTIONS_SIZE - 1.
            if (w->options.size() + 1 + std::strlen(argv[i + 1]) > CVT_KDTAR_OPTIONS_SIZE - 1) {
                cvt__error(0, "Error: kdtar options too long\n");
                return false;
            }
            w->options += " ";
            w->options += argv[++i];
        } else {
            // Force is noted for the standalone path and also passed on, because the executor
            // reads its own copy from the words.
            if (word == "--force" || word == "-f") w->force = true;
            w->words.push_back(argv[i]);
            if (word == "--barcode" || word == "-b") {
                if (!next_is_value(i, argc, argv)) {
                    cvt__error(0, "Error: missing barcode\n");
                    return false;
                }
                // The barcode likewise goes both ways: stored for rlm__identify, and pushed after
                // its option so that the executor sees the pair together.
                w->barcode = argv[++i];
                w->words.push_back(argv[i]);
            }
        }
    }
    return true;
}

// Has to differ from 0 and 1, which fetch_drive and fetch_library return as final results of the
// command.
constexpr int kGoOn = -1;

// The drive (named, else the "drive" variable) and the name of the
// library holding it: kGoOn, or the command's status after the message.
int fetch_drive(const Words &w, int mask, Fetched &f, std::string *containing)
{
    if (!(mask & CVT_LIB_DRIVE)) return kGoOn;
    const char *var = cvt__get_var("drive");
    // The option on the command line wins over the session variable, and an empty variable counts
    // as unset.
    const char *name = w.drive_name != nullptr          ? w.drive_name
                       : var != nullptr && *var != '\0' ? var
                                                        : nullptr;
    if (name == nullptr) {
        // A command that also takes a library can go on without a drive; one that takes only a
        // drive cannot.
        if (mask & CVT_LIB_LIBRARY) return kGoOn;
        cvt__error(0, "Error: no tape drive was specified\n");
        return 0;
    }
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &f.drive, &err)) {
        cvt__error(err, "Error: can't fetch drive %s\n", name);
        return 1;
    }
    if (kind_of(f.drive) != QDE_KIND_TAPE) {
        cvt__error(0, "Error: %s is not a tape drive\n", name);
        return 0;
    }
    const uu_uuid &lib = reinterpret_cast<const qde_device *>(f.drive)->library;
    // The containing library is looked up only when it will be used: the command takes a library,
    // none was named, and the drive's library uuid is not nil. Otherwise containing stays empty
    // and fetch_library turns to the variable.
    if ((mask & CVT_LIB_LIBRARY) && w.library_name == nullptr && uu__compare(&lib, &uu__nil) != 0) {
        qob_object *l = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &lib, &l, &err)) {
            cvt__error(err, "Error: can't fetch containing library for %s\n", name);
            return 1;
        }
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s", l->name != nullptr ? l->name : "");
        *containing = buf;
        // The name was copied into containing above, so it outlives this object.
        qob__free(l);
    }
    return kGoOn;
}

// The library (named, else the drive's, else the "library" variable):
// kGoOn, or the command's status after the message.
int fetch_library(const Words &w, int mask, Fetched &f, const std::string &containing)
{
    if (!(mask & CVT_LIB_LIBRARY)) return kGoOn;
    const char *var = cvt__get_var("library");
    // The drive's own library comes before the variable, so naming a drive is not overridden by a
    // "library" variable that points elsewhere.
    const char *name = w.library_name != nullptr ? w.library_name
                       : !containing.empty()     ? containing.c_str()
                       : var != nullptr          ? var
                                                 : nullptr;
    // Catches both an unset variable and one holding an empty text.
    if (name == nullptr || *name == '\0') {
        cvt__error(0, "Error: no library was specified\n");
        return 0;
    }
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &f.library, &err)) {
        cvt__error(err, "Error: can't fetch library %s\n", name);
        return 1;
    }
    if (kind_of(f.library) != QDE_KIND_LIBRARY) {
        cvt__error(0, "Error: %s is not a library\n", name);
        return 0;
    }
    return kGoOn;
}

// A connection to the library manager, through the drive where the
// command works on it first; -1 with *err.
int open_manager(const Words &w, int mask, const Fetched &f, int *err)
{
    const auto *drive = reinterpret_cast<const qde_device *>(f.drive);
    const auto *library = reinterpret_cast<const qde_device *>(f.library);
    // These commands address the library alone, so no drive is passed and the cookie is zero even
    // if a drive was fetched.
    if ((mask & CVT_LIB_LIBRARY) && !(mask & CVT_LIB_DRIVE_FIRST)) {
        const uint32_t none = 0;
        return qlm__open(library, nullptr, &none, err);
    }
    // Zero stands for no cookie, the same value cvt__borrow_cookie returns for a drive this
    // session has not borrowed.
    uint32_t cookie = 0;
    if (w.cookie_text != nullptr) {
        unsigned v = 0;
        // The text needs the 0x prefix, the form in which borrow_one prints it for the gui: "0x1f"
        // gives 31, while "1f" does not match and leaves the cookie at 0.
        if (std::sscanf(w.cookie_text, "0x%x", &v) == 1) cookie = v;
    } else if (drive != nullptr) {
        cookie = cvt__borrow_cookie(f.drive->name);
    }
    int h = qlm__open(library, drive, &cookie, err);
    // If the way through the drive fails, the command may still work through the library alone.
    // The second attempt also replaces *err, so the caller reports the last failure.
    if (h < 0 && (mask & CVT_LIB_LIBRARY) && (mask & CVT_LIB_DRIVE_FIRST)) {
        const uint32_t none = 0;
        h = qlm__open(library, nullptr, &none, err);
    }
    return h;
}

} // namespace

extern "C" {

// Common path of all library commands: read the words, fetch the drive, fetch the library, then
// either run kdtar on a drive of no library or open the manager and execute. Whether a drive or
// library applies, and how the manager is reached, depends on mask.
int cvt__run_library_op(int operation, int argc, char **argv, int mask)
{
    Words w;
    // Set before read_words appends to it, so these fixed options come first and count towards the
    // length limit.
    w.options = "-Xkdtool";
    if (kd::cvt::session().gui) w.options += " -Xgui";
    cvt__register_host_data();
    if (!read_words(argc, argv, mask, &w)) return 0;

    Fetched f;
    std::string containing;
    // The drive has to be fetched first, because the library it belongs to is the fallback that
    // fetch_library uses.
    int status = fetch_drive(w, mask, f, &containing);
    if (status != kGoOn) return status;
    status = fetch_library(w, mask, f, containing);
    if (status != kGoOn) return status;

    int err = 0;
    const auto *drive = reinterpret_cast<const qde_device *>(f.drive);
    // A nil library uuid means the drive belongs to no library, so there is no manager to ask.
    // This branch returns before any connection is opened.
    if ((mask & CVT_LIB_STANDALONE) && drive != nullptr &&
        uu__compare(&drive->library, &uu__nil) == 0) {
        const int mode = standalone_mode(operation, w.force);
        if (mode < 0) {
            cvt__error(0, "Error: missing case for cmd %d\n", operation);
            return 0;
        }
        // Passes -1 where a connection handle would go. A failure is reported with its text but
        // the command still returns 0.
        if (!rlm__identify(-1, mode, nullptr, f.drive->name, w.barcode, w.options.c_str(), &err)) {
            char text[256];
            cvt__error(0, "Error: from kdtar: %s\n", er__text(err, text, sizeof text));
        }
        return 0;
    }

    const int h = open_manager(w, mask, f, &err);
    if (h < 0) {
        cvt__error(err, "Error: unable to open qlm connection\n");
        return 1;
    }
    // A failed command is reported but does not return here, because the connection still has to
    // be closed below.
    if (!rlm__exec(h, operation, static_cast<int>(w.words.size()), w.words.data(),
                   w.options.c_str(), &err)) {
        if (is_warning(err))
            cvt__error(err, "Warning \n");
        else
            cvt__error(err, "Error: can't execute command\n");
    }
    // Closing uses its own error variable, so its code is not mixed with the one from the command.
    // Only a failed close turns the result into 1 from here on.
    int cerr = 0;
    if (!qlm__close(h, &cerr)) {
        cvt__error(cerr, "Error: closing qlm connection\n");
        return 1;
    }
    return 0;
}

// Every handler differs only in its operation and mask. The masks are written as plain numbers
// while the code above tests them by the CVT_LIB_ names, so a change to those bits has to be
// carried into this table.
#define CVT_LIBRARY_HANDLER(name, op, mask)                                                        \
    int cvt__##name(int argc, char **argv)                                                         \
    {                                                                                              \
        return cvt__run_library_op(op, argc, argv, mask);                                          \
    }
CVT_LIBRARY_HANDLER(movevol, RLM_CMD_MOVEVOL, 3)
CVT_LIBRARY_HANDLER(loadvol, RLM_CMD_LOADVOL, 1)
CVT_LIBRARY_HANDLER(unloadvol, RLM_CMD_UNLOADVOL, 1)
CVT_LIBRARY_HANDLER(inventory, RLM_CMD_INVENTORY, 3)
CVT_LIBRARY_HANDLER(identifyvol, RLM_CMD_IDENTIFYVOL, 5)
CVT_LIBRARY_HANDLER(insertvol, RLM_CMD_INSERTVOL, 3)
CVT_LIBRARY_HANDLER(extractvol, RLM_CMD_EXTRACTVOL, 3)
CVT_LIBRARY_HANDLER(labelvol, RLM_CMD_LABELVOL, 5)
CVT_LIBRARY_HANDLER(reusevol, RLM_CMD_REUSEVOL, 5)
CVT_LIBRARY_HANDLER(setvol, RLM_CMD_SETVOL, 11)
CVT_LIBRARY_HANDLER(unlabelvol, RLM_CMD_UNLABELVOL, 5)
CVT_LIBRARY_HANDLER(opendoor, RLM_CMD_OPENDOOR, 2)
CVT_LIBRARY_HANDLER(closedoor, RLM_CMD_CLOSEDOOR, 2)
CVT_LIBRARY_HANDLER(clean, RLM_CMD_CLEAN, 1)
CVT_LIBRARY_HANDLER(importvol, RLM_CMD_IMPORTVOL, 11)
CVT_LIBRARY_HANDLER(exportvol, RLM_CMD_EXPORTVOL, 3)
#undef CVT_LIBRARY_HANDLER

} // extern "C"
