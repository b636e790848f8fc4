// The domain's media: admin logged in, this host a media server with a
// virtual library of four slots and one drive, tapes VT0001 to VT0004
// made in the library and labelled by kdtar through the robot daemon, and
// the media family the backup writes to. What kdtool does not yet do
// (devices, library commands) goes through the client calls it will use.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <cstdio>
#include <cerrno>
#include <sys/stat.h>
#include <poll.h>
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/media/library_client.h"
#include "core/messaging/connection_manager.h"
#include "core/media/library_commands.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/tools.h"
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
// Device object flag: the drive may be loaded by automount, so that a
// job's mount asks the robot daemon for a volume of its family.
constexpr uint32_t kAutomount = 0x10;

// Creates a device object name through the administrative server; *made
// gets the stored object.
bool create_device(Run *run, const char *name, uint32_t flags, const std::string &attach,
                   const uu_uuid *library, uint32_t dte, qde_device **made)
{
    qob_object *request = nullptr;
    int err = 0;
    if (!qob__make_shell(QOB_TYPE_DEVICE, name, &request, &err)) {
        run->why = code_text("cannot make a device object", err);
        return false;
    }
    auto *d = reinterpret_cast<qde_device *>(request);
    d->zantu_port = d->zan_id = -1;
    d->flags = flags;
    d->in_service = 1;
    d->dte = dte;
    if (library != nullptr) d->library = *library;
    if (dte == 0) {
        d->n_ses = kSlots;
        d->n_iees = 1;
    }
    // The drive's first attachment is the mover host's: kdtar, given the
    // drive's name, reaches it through the NDMP server of that host.
    bool ok = true;
    if (dte != 0)
        ok = qde__add_attachment(d, &run->mover, attach.c_str(), nullptr, &err) != nullptr;
    ok = ok && qde__add_attachment(d, &run->host, attach.c_str(), nullptr, &err) != nullptr;
    qob_object *result = nullptr;
    if (ok) ok = qob__exec(request, &result, QOB_OP_CREATE, nullptr, &err) != 0;
    qob__free(request);
    if (!ok) {
        run->why = code_text((std::string("cannot create device ") + name).c_str(), err);
        return false;
    }
    *made = reinterpret_cast<qde_device *>(result);
    return true;
}

// The host object "mover": this host as the tape server its NDMP server
// is (loopback address, the run's NDMP port, the media server role). A
// backup's data goes from the data service to the mover of an NDMP
// server, and kdtar reaches a drive through one only when the drive is
// attached to a host other than its own.
bool make_mover_host(Run *run)
{
    qob_object *request = nullptr;
    int err = 0;
    if (!qob__make_shell(QOB_TYPE_HOST, "mover", &request, &err)) {
        run->why = code_text("cannot make a host object", err);
        return false;
    }
    auto *m = reinterpret_cast<qho_host *>(request);
    m->preferred_index = QHO_PNI_NONE;
    m->interface_index = QHO_INTERFACE_NONE;
    m->in_service = 1;
    m->access_mode = QHO_ACCESS_KD;
    m->roles = QHO_ROLE_MEDIASERVER;
    m->ndmp_port = uint32_t(run->ndmp_port);
    qob_object *made = nullptr;
    bool ok = tx__add_to_text_list(&m->ip_names, "127.0.0.1", 0, &err) &&
              qob__exec(request, &made, QOB_OP_CREATE, nullptr, &err);
    qob__free(request);
    if (!ok) {
        run->why = code_text("cannot create the host object mover", err);
        return false;
    }
    run->mover = made->uuid;
    qob__free(made);
    return true;
}

// A library command line on session index, its failure in run->why.
bool library_command(Run *run, int index, const std::string &line)
{
    int err = 0;
    say(*run, "library command: " + line);
    if (rlm__command(index, line.c_str(), &err)) return true;
    run->why = code_text(("library command \"" + line + "\" failed").c_str(), err);
    return false;
}

// A library session on the drive, through the robot daemon the service
// daemon starts; -1 with run->why. A daemon that refuses the session as
// from an untrusted host is asked again (it refuses now and then while it
// starts, though this host is proven and trusted): a new one starts.
int open_session(Run *run)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &run->drive, &o, &err)) {
        run->why = code_text("cannot fetch the drive", err);
        return -1;
    }
    int index = -1;
    for (int attempt = 0; attempt < 5 && index < 0; ++attempt) {
        index = qlm__open(nullptr, reinterpret_cast<qde_device *>(o), nullptr, &err);
        if (index < 0 && err != CVD_ERR_UNTRUSTED_HOST) break;
        if (index >= 0) break;
        say(*run, "kdrobotd refused the session as untrusted; asking again");
        // The refusing daemon ends with its last client: a new one starts.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 200);
    }
    qob__free(o);
    if (index < 0)
        run->why = code_text("cannot open the library through kdrobotd", err) + "\n" +
                   serviced_log_tail(*run, 15);
    return index;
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
    // This host keeps the library: it becomes a media server too.
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &run->host, &o, &err)) {
        run->why = code_text("cannot fetch this host's object", err);
        return false;
    }
    run->host_name = o->name != nullptr ? o->name : "";
    reinterpret_cast<qho_host *>(o)->roles |= QHO_ROLE_MEDIASERVER;
    const bool updated = qob__exec(o, nullptr, QOB_OP_UPDATE, nullptr, &err) != 0;
    qob__free(o);
    if (!updated) {
        run->why = code_text("cannot make this host a media server", err);
        return false;
    }
    if (!make_mover_host(run)) return false;
    qde_device *lib = nullptr, *drive = nullptr;
    if (!create_device(run, kLibrary, QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, run->lib_dir, nullptr, 0,
                       &lib))
        return false;
    run->library = lib->header.uuid;
    bool ok = rvd__configure(RVD_CONFIG_CREATE, lib, &err) != 0;
    if (!ok) run->why = code_text("cannot make the library's directory", err);
    if (ok) {
        ok = create_device(run, kDrive, QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | kAutomount,
                           run->drive_dir, &run->library, 1, &drive);
        if (ok) {
            run->drive = drive->header.uuid;
            // Its first attachment is the mover host's, whose daemon would
            // be asked: the directory is this host's, made here.
            ok = mkdir(run->drive_dir.c_str(), 0755) == 0 || errno == EEXIST;
            if (!ok) run->why = "cannot make " + run->drive_dir + ": " + std::strerror(errno);
        }
    }
    qob__free(&lib->header);
    if (drive != nullptr) qob__free(&drive->header);
    return ok;
}

bool make_tapes(Run *run)
{
    // The session holds the drive reserved while it lasts.
    const int index = open_session(run);
    if (index < 0) return false;
    bool ok = true;
    for (int slot = 1; ok && slot <= kSlots; ++slot) {
        char line[64];
        std::snprintf(line, sizeof line, "insertvol -b VT%04d %d", slot, slot);
        ok = library_command(run, index, line);
    }
    int e = 0;
    qlm__close(index, &e);
    return ok;
}

bool define_family(Run *run)
{
    // A family kept by time: backups go only to time-managed families.
    return kdtool(run, {"mkmf", run->family, "--retain", "1week"}, true, nullptr);
}

bool label_tapes(Run *run)
{
    const int index = open_session(run);
    if (index < 0) return false;
    // kdtar -X label writes each tape's label; the volumes join the catalog.
    char line[32];
    std::snprintf(line, sizeof line, "labelvol 1-%d", kSlots);
    bool ok = library_command(run, index, line);
    int e = 0;
    qlm__close(index, &e);
    if (!ok) run->why += "\n" + serviced_log_tail(*run, 15);
    return ok;
}

} // namespace kd::mj
