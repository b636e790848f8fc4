// The library commands: one driver takes the words naming the library,
// the drive and the kdtar options, opens the library manager and hands the
// rest to the library command executor; a drive of no library is labelled
// or identified by running kdtar on it directly.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/library_client.h"
#include "core/media/library_commands.h"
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
    qob_object *drive = nullptr, *library = nullptr;
    ~Fetched()
    {
        qob__free(drive);
        qob__free(library);
    }
};

bool next_is_value(int i, int argc, char **argv)
{
    return i + 1 < argc && argv[i + 1][0] != '-';
}

// A warning is a code of a module's warning range (low byte 0x80-0xBF).
bool is_warning(int code)
{
    const unsigned c = static_cast<unsigned>(code);
    if (!(c & 0x20000000u)) return false;
    const unsigned module = (c & ~0x20000000u) >> 8;
    const unsigned low = c & 0xffu;
    return module >= 2 && module <= 191 && low >= 0x80 && low <= 0xbf;
}

uint32_t kind_of(const qob_object *o)
{
    return reinterpret_cast<const qde_device *>(o)->flags & QDE_KIND_MASK;
}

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

} // namespace

extern "C" {

int cvt__run_library_op(int operation, int argc, char **argv, int mask)
{
    auto &s = kd::cvt::session();
    std::string options = "-Xkdtool";
    if (s.gui) options += " -Xgui";
    cvt__register_host_data();

    const char *library_name = nullptr, *drive_name = nullptr, *cookie_text = nullptr,
               *barcode = nullptr;
    bool force = false;
    std::vector<char *> words;
    for (int i = 0; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--library" || w == "-L") {
            if (library_name != nullptr) {
                cvt__error(0, "Error: multiple library options\n");
                return 0;
            }
            if (!next_is_value(i, argc, argv)) {
                cvt__error(0, "Error: missing library name\n");
                return 0;
            }
            if (!(mask & CVT_LIB_LIBRARY)) {
                cvt__error(0, "Error: a library cannot be specified for this command\n");
                return 0;
            }
            library_name = argv[++i];
        } else if (w == "--drive" || w == "-D") {
            if (drive_name != nullptr) {
                cvt__error(0, "Error: multiple drive options\n");
                return 0;
            }
            if (!next_is_value(i, argc, argv)) {
                cvt__error(0, "Error: missing drive name\n");
                return 0;
            }
            if (!(mask & CVT_LIB_DRIVE)) {
                cvt__error(0, "Error: a drive cannot be specified for this command\n");
                return 0;
            }
            drive_name = argv[++i];
        } else if (s.gui && (w == "--cookie" || w == "-C")) {
            if (!next_is_value(i, argc, argv)) {
                cvt__error(0, "Error: missing cookie\n");
                return 0;
            }
            cookie_text = argv[++i];
        } else if (w == "--kdtaropt" || w == "-o") {
            // The text has a fixed room: a longer one would be cut into
            // options nobody gave.
            if (i + 1 >= argc) {
                cvt__error(0, "Error: missing kdtar option\n");
                return 0;
            }
            if (options.size() + 1 + std::strlen(argv[i + 1]) > CVT_KDTAR_OPTIONS_SIZE - 1) {
                cvt__error(0, "Error: kdtar options too long\n");
                return 0;
            }
            options += " ";
            options += argv[++i];
        } else {
            if (w == "--force" || w == "-f") force = true;
            words.push_back(argv[i]);
            if (w == "--barcode" || w == "-b") {
                if (!next_is_value(i, argc, argv)) {
                    cvt__error(0, "Error: missing barcode\n");
                    return 0;
                }
                barcode = argv[++i];
                words.push_back(argv[i]);
            }
        }
    }

    Fetched f;
    int err = 0;
    std::string containing;
    if (mask & CVT_LIB_DRIVE) {
        const char *var = cvt__get_var("drive");
        const char *name = drive_name != nullptr            ? drive_name
                           : var != nullptr && *var != '\0' ? var
                                                            : nullptr;
        if (name == nullptr) {
            if (!(mask & CVT_LIB_LIBRARY)) {
                cvt__error(0, "Error: no tape drive was specified\n");
                return 0;
            }
        } else {
            if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &f.drive, &err)) {
                cvt__error(err, "Error: can't fetch drive %s\n", name);
                return 1;
            }
            if (kind_of(f.drive) != QDE_KIND_TAPE) {
                cvt__error(0, "Error: %s is not a tape drive\n", name);
                return 0;
            }
            const uu_uuid &lib = reinterpret_cast<const qde_device *>(f.drive)->library;
            if ((mask & CVT_LIB_LIBRARY) && library_name == nullptr &&
                uu__compare(&lib, &uu__nil) != 0) {
                qob_object *l = nullptr;
                if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &lib, &l, &err)) {
                    cvt__error(err, "Error: can't fetch containing library for %s\n", name);
                    return 1;
                }
                char buf[128];
                std::snprintf(buf, sizeof buf, "%s", l->name != nullptr ? l->name : "");
                containing = buf;
                qob__free(l);
            }
        }
    }
    if (mask & CVT_LIB_LIBRARY) {
        const char *var = cvt__get_var("library");
        const char *name = library_name != nullptr ? library_name
                           : !containing.empty()   ? containing.c_str()
                           : var != nullptr        ? var
                                                   : nullptr;
        if (name == nullptr || *name == '\0') {
            cvt__error(0, "Error: no library was specified\n");
            return 0;
        }
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &f.library, &err)) {
            cvt__error(err, "Error: can't fetch library %s\n", name);
            return 1;
        }
        if (kind_of(f.library) != QDE_KIND_LIBRARY) {
            cvt__error(0, "Error: %s is not a library\n", name);
            return 0;
        }
    }
    const auto *drive = reinterpret_cast<const qde_device *>(f.drive);
    const auto *library = reinterpret_cast<const qde_device *>(f.library);

    if ((mask & CVT_LIB_STANDALONE) && drive != nullptr &&
        uu__compare(&drive->library, &uu__nil) == 0) {
        const int mode = standalone_mode(operation, force);
        if (mode < 0) {
            cvt__error(0, "Error: missing case for cmd %d\n", operation);
            return 0;
        }
        if (!rlm__identify(-1, mode, nullptr, f.drive->name, barcode, options.c_str(), &err)) {
            char text[256];
            cvt__error(0, "Error: from kdtar: %s\n", er__text(err, text, sizeof text));
        }
        return 0;
    }

    int h = -1;
    if ((mask & CVT_LIB_LIBRARY) && !(mask & CVT_LIB_DRIVE_FIRST)) {
        const uint32_t none = 0;
        h = qlm__open(library, nullptr, &none, &err);
    } else {
        uint32_t cookie = 0;
        if (cookie_text != nullptr) {
            unsigned v = 0;
            if (std::sscanf(cookie_text, "0x%x", &v) == 1) cookie = v;
        } else if (drive != nullptr) {
            cookie = cvt__borrow_cookie(f.drive->name);
        }
        h = qlm__open(library, drive, &cookie, &err);
        if (h < 0 && (mask & CVT_LIB_LIBRARY) && (mask & CVT_LIB_DRIVE_FIRST)) {
            const uint32_t none = 0;
            h = qlm__open(library, nullptr, &none, &err);
        }
    }
    if (h < 0) {
        cvt__error(err, "Error: unable to open qlm connection\n");
        return 1;
    }
    if (!rlm__exec(h, operation, static_cast<int>(words.size()), words.data(), options.c_str(),
                   &err)) {
        if (is_warning(err))
            cvt__error(err, "Warning \n");
        else
            cvt__error(err, "Error: can't execute command\n");
    }
    int cerr = 0;
    if (!qlm__close(h, &cerr)) {
        cvt__error(cerr, "Error: closing qlm connection\n");
        return 1;
    }
    return 0;
}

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
