/* The backup and label driver and the unlabel driver that session control
 * dispatches to. */
#ifndef KD_PROGRAMS_KDTAR_CREATE_ARCHIVE_H
#define KD_PROGRAMS_KDTAR_CREATE_ARCHIVE_H

#include "programs/kdtar/kdtar.h"

#define QTAR_CREATE_LABEL 1  /* label or reuse a volume: a label and nothing else */
#define QTAR_CREATE_BACKUP 2 /* a backup image */

QTAR_BEGIN_DECLS

/* Runs the mode (a backup through qtar__backup_driver) and returns the
 * session status; errors end the session through cvexit with their status. */
QTAR_API int create_archive(int mode);
/* Erases the label of the volume in the drive: a file mark at BOT. */
QTAR_API int qtar__unlabel_archive(int unlabel);

QTAR_END_DECLS

#endif
