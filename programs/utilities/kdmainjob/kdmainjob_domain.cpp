// The domain's media: admin logged in, this host a media server with a
// virtual library of four slots and one drive, tapes VT0001 to VT0004
// made in the library and labelled by kdtar through the robot daemon, and
// the media family the backup writes to; each made by a kdtool line, as
// an administrator types it.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <cstdio>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/media/library_client.h"
#include "core/messaging/connection_manager.h"
#include "core/tools/library_commands.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd::mj
{
namespace
{

constexpr int kSlots = 4;
constexpr const char *kLibrary = "vlib";
constexpr const char *kDrive = "vdrive1";
constexpr const char *kMover = "mover";

// The uuid of the object of type named name, into *uuid.
bool uuid_of(Run *run, int type, const char *name, uu_uuid *uuid)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(type, name, &o, &err)) {
        run->why = code_text((std::string("cannot fetch ") + name).c_str(), err);
        return false;
    }
    *uuid = o->uuid;
    qob__free(o);
    return true;
}

// A kdtool line of library commands. A robot daemon that refuses the
// session as from an untrusted host is asked again (it refuses now and
// then while it starts, though this host is proven and trusted): a new
// one starts with the next session.
bool library_line(Run *run, const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &w : words)
        line += (line.empty() ? "" : " ") + w;
    say(*run, "kdtool " + line);
    for (int attempt = 0;; ++attempt) {
        std::string output;
        if (kdtool(run, words, true, &output)) return true;
        if (attempt >= 4 || output.find("non-trusted host") == std::string::npos) break;
        say(*run, "kdrobotd refused the session as untrusted; asking again");
    }
    run->why += "\n" + serviced_log_tail(*run, 15);
    return false;
}

} // namespace

namespace
{
// Whether init_modules ran: the modules read the installation's settings
// at their first init, so they start once it is made.
bool modules_up = false;
} // namespace

void init_modules()
{
    if (modules_up) return;
    modules_up = true;
    er__init();
    tx__init();
    uu__init();
    cvu__init();
    cvcf__init();
    qsd__init();
    qho__init();
    qde__init();
    qtl__init();
    qdb__init();
    qds__init();
    rj__init();
    rvd__init();
    qlm__init();
    rlm__init();
}

void term_modules()
{
    if (!modules_up) return;
    modules_up = false;
    int err = 0;
    rlm__term(&err);
    qlm__term(&err);
    rvd__term();
    rj__term();
    qds__term();
    qdb__term();
    qtl__term();
    qde__term();
    qho__term();
    qsd__term();
    cvcf__term();
    cvu__term();
    uu__term();
    tx__term();
    er__term();
}

bool log_in(Run *run)
{
    // The tool's own login first: the administrative server knows admin.
    std::string output;
    if (!kdtool(run, {"id"}, true, &output)) return false;
    int err = 0;
    if (!qtl__init_objects(QTL_INIT_QUIET, &err)) {
        run->why = code_text("cannot reach the administrative server", err);
        return false;
    }
    run->connected = true;
    qob_object *user = nullptr;
    if (!qtl__user_login("admin", run->admin_password.c_str(), &user, &err)) {
        run->why = code_text("admin's login failed", err);
        return false;
    }
    qob__free(user);
    run->logged_in = true;
    return true;
}

bool define_library(Run *run)
{
    int err = 0;
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &run->host, &o, &err)) {
        run->why = code_text("cannot fetch this host's object", err);
        return false;
    }
    run->host_name = o->name != nullptr ? o->name : "";
    qob__free(o);
    const std::string slots = std::to_string(kSlots);
    // This host keeps the library: it becomes a media server too. The host
    // "mover" is this host as the tape server its NDMP server is (loopback
    // address, the run's NDMP port): a backup's data goes from the data
    // service to the mover of an NDMP server, and kdtar reaches a drive
    // through one only when the drive is attached to a host other than its
    // own. So the drive's first attachment is the mover's, then this
    // host's, at one directory.
    std::vector<std::vector<std::string>> lines = {
        {"chhost", "--addroles", "mediaserver", run->host_name},
        {"mkhost", "--nocomm", "--inservice", "--ip", "127.0.0.1", "--roles", "mediaserver",
         "--ndmpport", std::to_string(run->ndmp_port), kMover},
        {"mkdev", "-t", "lib", "--virtual", "--secount", slots, "--ieecount", "1", "-a",
         run->host_name + ":" + run->lib_dir, kLibrary},
        {"mkdev", "-t", "tape", "--virtual", "-l", kLibrary, "-d", "1", "-a",
         run->host_name + ":" + run->drive_dir + "," + kMover + ":" + run->drive_dir, kDrive},
    };
    if (!run->real_library.empty()) {
        // The devices the driver named, at the same attach points.
        lines[2] = {"mkdev", "-t", "lib", "-a", run->host_name + ":" + run->real_library, kLibrary};
        lines[3] = {"mkdev", "-t", "tape", "-l", kLibrary, "-d", "1", "-a",
                    run->host_name + ":" + run->real_drive + "," + kMover + ":" + run->real_drive,
                    kDrive};
    }
    for (const std::vector<std::string> &words : lines)
        if (!kdtool(run, words, true, nullptr)) return false;
    return uuid_of(run, QOB_TYPE_HOST, kMover, &run->mover) &&
           uuid_of(run, QOB_TYPE_DEVICE, kLibrary, &run->library) &&
           uuid_of(run, QOB_TYPE_DEVICE, kDrive, &run->drive);
}

bool make_tapes(Run *run)
{
    // A real library holds its cartridges already: its inventory finds
    // them.
    if (!run->real_library.empty()) return library_line(run, {"inventory", "-L", kLibrary});
    // The library makes a tape for each barcode inserted.
    std::vector<std::string> words;
    for (int slot = 1; slot <= kSlots; ++slot) {
        char barcode[16];
        std::snprintf(barcode, sizeof barcode, "VT%04d", slot);
        if (!words.empty()) words.push_back(";");
        words.insert(words.end(),
                     {"insertvol", "-L", kLibrary, "-b", barcode, std::to_string(slot)});
    }
    return library_line(run, words);
}

bool define_family(Run *run)
{
    // A family kept by time: backups go only to time-managed families.
    if (!kdtool(run, {"mkmf", run->family, "--retain", "1week"}, true, nullptr)) return false;
    // On real devices the backups are made without an index: its volume
    // data window needs tape positions, which a drive may not tell.
    return run->real_library.empty() ||
           kdtool(run, {"setp", "index/autoindex", "no"}, true, nullptr);
}

bool label_tapes(Run *run)
{
    // kdtar -X label writes each tape's label; the volumes join the catalog.
    const int first = run->real_library.empty() ? 1 : run->first_slot,
              last = run->real_library.empty() ? kSlots : run->last_slot;
    return library_line(run,
                        {"labelvol", "-D", kDrive, std::to_string(first) + "-" + std::to_string(last)});
}

} // namespace kd::mj
