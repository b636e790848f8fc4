// The platform and core modules the tool uses, initialised in one order
// and terminated in the reverse.
#include "core/catalog/catalog_database.h"
#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/device_manager.h"
#include "core/tools/library_commands.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/crypto/block_cipher.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/files/rock_files.h"
#include "platform/logs/message_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "platform/processes/option_parsing.h"
#include "platform/streams/network_streams.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"

namespace
{

// Starts the modules by walking one constant table from top to bottom, and ends them by walking it
// from bottom to top. A row pairs a module's init and term calls as plain function pointers, so
// its place in the table fixes both orders at once. No record is kept of how far the start got:
// term_modules calls the term of each row, so it belongs after a complete init_modules.
struct Module {
    void (*init)();
    void (*term)();
};

// Pastes the prefix onto both names, so ev gives ev__init and ev__term. The lambdas capture
// nothing, which lets them convert to function pointers.
#define KDTOOL_MODULE(p)                                                                           \
    {                                                                                              \
        [] { p##__init(); }, [] { p##__term(); }                                                   \
    }
// A new module goes below the rows it depends on: it then starts after them and ends while they
// are still up. rlm is written out by hand because its term call takes an argument.
const Module kModules[] = {
    KDTOOL_MODULE(ev),
    KDTOOL_MODULE(go),
    KDTOOL_MODULE(msg),
    KDTOOL_MODULE(ti),
    KDTOOL_MODULE(tx),
    KDTOOL_MODULE(fs),
    KDTOOL_MODULE(nd),
    KDTOOL_MODULE(ug),
    KDTOOL_MODULE(uu),
    KDTOOL_MODULE(rk),
    KDTOOL_MODULE(ns),
    KDTOOL_MODULE(tio),
    KDTOOL_MODULE(cry),
    KDTOOL_MODULE(cvu),
    KDTOOL_MODULE(cvd),
    KDTOOL_MODULE(qob),
    KDTOOL_MODULE(qho),
    KDTOOL_MODULE(qcl),
    KDTOOL_MODULE(roc),
    KDTOOL_MODULE(qlo),
    KDTOOL_MODULE(qrp),
    KDTOOL_MODULE(qdp),
    KDTOOL_MODULE(qde),
    KDTOOL_MODULE(qnp),
    KDTOOL_MODULE(qus),
    KDTOOL_MODULE(cvcf),
    KDTOOL_MODULE(qdb),
    KDTOOL_MODULE(qds),
    KDTOOL_MODULE(qmf),
    KDTOOL_MODULE(qdv),
    KDTOOL_MODULE(rvd),
    KDTOOL_MODULE(qtl),
    KDTOOL_MODULE(qsd),
    KDTOOL_MODULE(qse),
    KDTOOL_MODULE(qsk),
    KDTOOL_MODULE(qsm),
    KDTOOL_MODULE(qix),
    KDTOOL_MODULE(qzn),
    KDTOOL_MODULE(qbio),
    KDTOOL_MODULE(rj),
    KDTOOL_MODULE(rre),
    {[] { rlm__init(); },
     [] {
         // Gives rlm__term a place for its error; the value is not read, and the teardown goes on
         // to the next row.
         int err = 0;
         rlm__term(&err);
     }},
};
#undef KDTOOL_MODULE

} // namespace

namespace kd::cvt
{

void init_modules()
{
    for (const Module &m : kModules)
        m.init();
}

void term_modules()
{
    // An unsigned index can't drop below zero to end the loop, so i runs from the row count down
    // to 1 and i - 1 is used: rlm ends first, ev last.
    for (size_t i = sizeof kModules / sizeof kModules[0]; i > 0; --i)
        kModules[i - 1].term();
}

} // namespace kd::cvt
