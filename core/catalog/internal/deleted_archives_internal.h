/* Private parts of the deleted-archive manager, and the names of the
 * catalog's files below the administrative directory that both catalog
 * modules build. */
#ifndef KD_CORE_DELETED_ARCHIVES_INTERNAL_H
#define KD_CORE_DELETED_ARCHIVES_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/catalog/deleted_archives.h instead"
#endif

#include "core/catalog/deleted_archives.h"

namespace kd::qda
{

/* Name kinds of the configuration manager's name builder that the catalog
 * uses. */
enum NameKind {
    kClientHistoryDir = 15, /* history/host/<client>; "host" itself for none */
    kDeletionFile = 48,     /* relative name "<uuid> <n>": .deletions.<n> in kind 15 */
    kArchivesTable = 53,    /* state/general/archives */
    kVolumesTable = 54,     /* state/general/volumes */
    kWorklistTable = 55,    /* state/scheduler/worklist */
    kQmtpieceTable = 66,    /* state/general/qmtpiece */
};

/* Sets the administrative directory the names are built under (until the
 * configuration manager's name builder takes over this job). */
void set_admin_dir(const char *directory);

/* The path of a name kind in buffer (size bytes), with the relative name
 * (the kinds above take a uuid text, or for kind 48 a uuid text, a blank and
 * the file number); with create the directories on the way are made (mode
 * 0700). Errors: FS_ERR_PATH_TOO_LONG, FS_ERR_BAD_NAMETYPE, the file
 * module's. */
int build_name(int kind, const char *relative, char *buffer, int size, int create, int *err);

/* The object-relative name of a uuid: its text, or its text, a blank and a
 * leaf. */
void make_obj_rel_path(const uu_uuid *uuid, const char *leaf, char *out, int size);

} // namespace kd::qda

#endif
