/* The helpers around the daemon that serves ZANTU tape libraries: the text
 * of a drive address, and asking the service daemon of the library's host
 * to start or end it (its argument text is the library client's). */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"

namespace
{

bool is_zan_library(const qde_device *d)
{
    return (d->flags & QDE_FLAG_ZAN) != 0 && (d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
}

} // namespace

const char *qtl__decode_zandte(unsigned address)
{
    kd::qtl::State *st = kd::qtl::state();
    if (st == nullptr) return "";
    if ((address & 0x80000000u) != 0)
        std::snprintf(st->text, sizeof st->text, "%u, %u, %u", address & 0x1f,
                      (address >> 5) & 0x1f, (address >> 10) & 0x1f);
    else
        std::snprintf(st->text, sizeof st->text, "%d", static_cast<int>(address));
    return st->text;
}

int qtl__runstate_kdzanlibd(const qde_device *library, int start, int *err)
{
    *err = 0;
    if (library == nullptr || !is_zan_library(library) || library->attachments == nullptr) {
        *err = QTL_ERR_NOT_ZAN_LIBRARY;
        return 0;
    }
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &library->attachments->host, &o, err)) {
        qtl__print_err(*err, "Error: can't fetch host object for %s\n",
                       library->header.name != nullptr ? library->header.name : "");
        return 0;
    }
    auto *host = reinterpret_cast<qho_host *>(o);
    int ok = 0;
    if (host->access_mode != QHO_ACCESS_KD || !host->in_service) {
        *err = QTL_ERR_ZAN_HOST;
    } else {
        cvd_cdesc d{};
        qho__mk_host_cdesc(&d, host);
        ok = cvd__set_server_flags(&d, CVU_COMPONENT_KDSERVICED, nullptr,
                                   start ? QTL_ZAN_START : QTL_ZAN_STOP, err);
    }
    qob__free(o);
    return ok;
}
