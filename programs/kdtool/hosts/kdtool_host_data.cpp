// The session's host data: this host's and the administrative server's
// names and IP names registered once per session, and the setter of the
// "host" variable, which names the host the browser looks at.
#include <cstdlib>
#include <cstring>

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// A host object by uuid; ends the program after message when it is gone.
qho_host *fetch_or_exit(const uu_uuid *uuid, const char *message)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, uuid, &o, &err)) {
        cvt__error(err, "%s", message);
        std::exit(1);
    }
    return reinterpret_cast<qho_host *>(o);
}

} // namespace

extern "C" {

KDTOOL_API void cvt__register_host_data(void)
{
    auto &s = kd::cvt::session();
    if (s.host_data_done) return;
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err)) {
        cvt__error(err, "Error: can't fetch this host's information\n");
        std::exit(1);
    }
    qho_host *me = fetch_or_exit(&id->host, "Error: can't fetch this host's information\n");
    const char *my_name = me->header.name != nullptr ? me->header.name : "";
    if (cvt__get_var("host") == nullptr) cvt__set_var("host", my_name, 1, &err);
    qho_host *admin = nullptr;
    if (uu__compare(&id->host, &id->admin) != 0)
        admin =
            fetch_or_exit(&id->admin, "Error: can't fetch administrative server's information\n");
    const qho_host *a = admin != nullptr ? admin : me;
    if (!cvu__register_host_data(a->header.name, a->ip_names, my_name, me->ip_names, &err))
        cvt__error(err, "Error: can't register host data\n");
    else
        s.host_data_done = true;
    if (admin != nullptr) qob__free(&admin->header);
    qob__free(&me->header);
}

KDTOOL_API void cvt__reset_host_data(void)
{
    kd::cvt::session().host_data_done = false;
}

KDTOOL_API int cvt__set_host_var(int operation, int, char *value)
{
    if (operation != CVT_VAR_SET) return CVT_VAR_ACCEPT;
    qob_object *host = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, value, &host, &err)) {
        cvt__error(0, "Error: can't set host to %s\n", value);
        return CVT_VAR_REFUSE;
    }
    auto &s = kd::cvt::session();
    // The browser leaves the old host: its catalog connection and cached
    // host go, the next cd or ls takes the new one.
    cvt__browse_close(cvt__browse_session());
    if (s.browse_host != nullptr) qob__free(s.browse_host);
    s.browse_host = host;
    return CVT_VAR_ACCEPT;
}

} // extern "C"
