// What admission reads of the catalog: a connection to the administrative
// server's catalog, and the fields of the volume, backup section and QMT
// piece records it looks at (host form, as the catalog client gives them).
#ifndef KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_CATALOG_H
#define KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_CATALOG_H

#include <cstdint>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/jobs/job_manager.h"

namespace kd::sch
{

// One catalog connection, dropped at the end of the scope.
struct Catalog {
    qdb_rhandle *handle = nullptr;
    Catalog() = default;
    Catalog(const Catalog &) = delete;
    Catalog &operator=(const Catalog &) = delete;
    ~Catalog();
    bool open(int type, int *err);
};

int32_t word_at(const unsigned char *record, int at);

namespace vol
{
constexpr int kId = QDB_VOL_VOLUME_ID, kOrig = kd::qdb::volume_record::kOrigVolumeAt;
}
namespace arc
{
constexpr int kCreate = 8, kFlags = 20, kFile = 24, kSection = 28, kClient = 40, kOwner = 152;
constexpr int kClass = 168, kKeyHash = 184, kSalt = 204, kAlgorithm = 220, kEncryption = 224;
} // namespace arc
constexpr int kPieceFirstSection = 564;

} // namespace kd::sch

#endif
