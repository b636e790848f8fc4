// The drives this session has borrowed (their cookies let later library
// commands of the session use them), and the library and drive variables
// that give the library commands their default target.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/library_client.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Longest name that cvt__set_library_drive_var accepts: 127 characters pass, 128 are refused.
constexpr size_t kNameMax = 127;

// Names and cookies at the same indexes, in the order borrowed.
struct Borrowed {
    // The vectors are linked by index alone, so each insert or erase has to be done on both.
    std::vector<std::string> names;
    std::vector<uint32_t> cookies;
};
Borrowed &borrowed()
{
    // Built at the first call and kept until the process ends, so all commands of the session
    // share this one record.
    static Borrowed b;
    return b;
}

uint32_t kind_of(const qob_object *o)
{
    return reinterpret_cast<const qde_device *>(o)->flags & QDE_KIND_MASK;
}

// One drive borrowed from its library; false when an error code was left.
bool borrow_one(const char *name)
{
    // Sees only drives recorded here. A gui session records none, so a repeated borrow there goes
    // on to the library manager.
    if (cvt__borrow_cookie(name) != 0) {
        cvt__error(0, "Error: %s is already borrowed\n", name);
        return true;
    }
    qob_object *drive = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &drive, &err)) {
        cvt__error(err, "Error: unable to fetch %s\n", name);
        return true;
    }
    // From here on there is a single exit, so that both objects are freed whichever step fails;
    // library stays null until its fetch.
    bool ok = false;
    qob_object *library = nullptr;
    const auto *d = reinterpret_cast<const qde_device *>(drive);
    // The kind is checked before the library uuid is used, so a library given by mistake gets the
    // clearer message.
    if (kind_of(drive) != QDE_KIND_TAPE) {
        cvt__error(0, "Error: %s is not a tape device\n", name);
    } else if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &d->library, &library, &err)) {
        cvt__error(err, "Error: can't fetch library containing drive %s.\n", name);
    } else {
        const uint32_t none = 0;
        const int h =
            qlm__open(reinterpret_cast<const qde_device *>(library), nullptr, &none, &err);
        if (h < 0) {
            cvt__error(err, "Error: unable to open qlm connection for %s\n", name);
        } else {
            uint32_t cookie = 0;
            if (!qlm__borrow(h, &drive->uuid, 2, &cookie, &err)) {
                cvt__error(err, "Error: unable to borrow drive %s\n", name);
            } else if (kd::cvt::session().gui) {
                // The gui keeps the cookie itself and hands it back with --cookie in later
                // commands, so nothing is stored here.
                cvt__print("0x%x\n", cookie);
                ok = true;
            } else {
                auto &b = borrowed();
                b.names.emplace_back(name);
                b.cookies.push_back(cookie);
                ok = true;
            }
            int cerr = 0;
            // Runs whether or not the borrow succeeded. Its result is ignored and its code kept
            // apart, so a failed close does not undo a borrow already recorded.
            qlm__close(h, &cerr);
        }
    }
    qob__free(library);
    qob__free(drive);
    return ok;
}

} // namespace

extern "C" {

// Gives 0 for a null name or a drive that is not on record, and callers treat 0 as not borrowed.
uint32_t cvt__borrow_cookie(const char *drive)
{
    const auto &b = borrowed();
    for (size_t i = 0; drive != nullptr && i < b.names.size(); ++i)
        if (b.names[i] == drive) return b.cookies[i];
    return 0;
}

int cvt__borrowdev(int argc, char **argv)
{
    auto &b = borrowed();
    // Without drive names the command only lists what is borrowed.
    if (argc <= 1) {
        cvt__print("borrowed drive(s):\n");
        for (const std::string &n : b.names)
            cvt__print("   %s\n", n.c_str());
        if (b.names.empty()) cvt__print("   [none]\n");
        return 1;
    }
    if (argc == 2 && argv[1][0] == '\0') {
        cvt__error(0, "Error: return drive(s) with the returndev command\n");
        return 0;
    }
    cvt__register_host_data();
    int status = 1;
    // One drive that fails does not stop the rest; the status remembers the failure.
    for (int i = 1; i < argc; ++i)
        if (!borrow_one(argv[i])) status = 0;
    return status;
}

// A drive is given up by dropping its name and cookie from the record, after which
// cvt__borrow_cookie gives 0 for it.
int cvt__returndev(int argc, char **argv)
{
    auto &b = borrowed();
    const bool gui = kd::cvt::session().gui;
    bool all = false;
    int names = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0 || std::strcmp(argv[i], "-a") == 0)
            all = true;
        else
            ++names;
    }
    if (all && names > 0) {
        cvt__error(0, "Error: specify either drive(s) or --all/-a\n");
        return 0;
    }
    if (all && b.names.empty()) {
        if (!gui) cvt__error(0, "Warning: no drives are borrowed\n");
        return 1;
    }
    // The names are copied, because the loop below erases from b.names and would otherwise walk
    // over the vector it is changing.
    std::vector<std::string> wanted;
    if (all)
        wanted = b.names;
    else
        for (int i = 1; i < argc; ++i)
            wanted.emplace_back(argv[i]);
    int status = 1;
    for (const std::string &n : wanted) {
        auto it = std::find(b.names.begin(), b.names.end(), n);
        if (it == b.names.end()) {
            // A gui session has nothing recorded here, so an unknown name is passed over there
            // without a message or a change of status.
            if (!gui) {
                cvt__error(0, "Error: drive %s is not borrowed\n", n.c_str());
                status = 0;
            }
            continue;
        }
        // The index has to be taken before the erase, which invalidates the iterator. Returning
        // the second of three drives gives 1, and the same position is then removed from the
        // cookies.
        const auto at = it - b.names.begin();
        b.names.erase(it);
        b.cookies.erase(b.cookies.begin() + at);
    }
    return status;
}

// Decides whether a change of the library or drive variable is accepted, and keeps the two in
// step.
int cvt__set_library_drive_var(int operation, int variable, char *value)
{
    if (operation == CVT_VAR_UNSET) {
        // A drive without its library would leave a mixed default target, so unsetting the library
        // drops the drive too.
        if (variable == CVT_VAR_LIBRARY) cvt__unset_var("drive", 1);
        return CVT_VAR_ACCEPT;
    }
    if (value == nullptr || *value == '\0') {
        cvt__error(0, "Error: name required.\n");
        return CVT_VAR_REFUSE;
    }
    if (std::strlen(value) > kNameMax) {
        cvt__error(0, "Error: name too long.\n");
        return CVT_VAR_REFUSE;
    }
    qob_object *d = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, value, &d, &err)) {
        cvt__error(err, "Error: unable to fetch %s\n", value);
        return CVT_VAR_REFUSE;
    }
    const uint32_t kind = kind_of(d);
    int result = CVT_VAR_ACCEPT;
    if (variable == CVT_VAR_LIBRARY && kind == QDE_KIND_TAPE) {
        cvt__error(0, "Error: %s is a drive, not a library.\n", value);
        result = CVT_VAR_REFUSE;
    } else if (variable == CVT_VAR_DRIVE && kind == QDE_KIND_LIBRARY) {
        cvt__error(0, "Error: %s is a library, not a drive.\n", value);
        result = CVT_VAR_REFUSE;
    } else if (variable == CVT_VAR_DRIVE) {
        // Setting a drive also sets the library variable to the library that holds it. If that
        // library can't be fetched, only a warning is given and the drive is still accepted.
        const uu_uuid &lib = reinterpret_cast<const qde_device *>(d)->library;
        if (uu__compare(&lib, &uu__nil) != 0) {
            qob_object *l = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &lib, &l, &err)) {
                cvt__error(err, "Warning: unable to fetch containing library\n");
            } else {
                cvt__set_var("library", l->name != nullptr ? l->name : "", 1, &err);
                qob__free(l);
            }
        }
    }
    // Freed last, because lib above is a reference into this object.
    qob__free(d);
    return result;
}

} // extern "C"
