/* kdtar's positioning to a backup image of a volume set: the label search
 * forwards and backwards, across volumes, and the place where a new image
 * is appended. */
#ifndef KD_PROGRAMS_KDTAR_POSITIONING_H
#define KD_PROGRAMS_KDTAR_POSITIONING_H

#include "programs/kdtar/kdtar.h"

QTAR_BEGIN_DECLS

/* Moves to image number (0 the current position, QTAR_FILE_ALL a pass over
 * every label, QTAR_FILE_END after the last image); the session's file
 * number and volume sequence follow the label found. Ends the session
 * with its status when the image cannot be reached. Returns 1. */
QTAR_API int qtar__position_to_file(int number);
/* After the open: the restart position or the file's, the volume id of a
 * new set, and the BOT check. */
QTAR_API void qtar__position_at_open(int number);

QTAR_END_DECLS

#endif
