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
/* Whether the EDCF of the image must be read from tape: the edcf option,
 * or a restore whose image's EDCF is not stored (qtar__edcf_check). */
QTAR_API int qtar__edcf_needed(void);
/* In a restore, for a label of an NDMP image of another maker's data
 * service: when its EDCF is not stored on the administrative server, warns
 * that it will be read from tape and marks it needed. */
QTAR_API void qtar__edcf_check(const char *label);
/* Forgets whether the EDCF is needed, so that the next session decides it
 * from its own options and labels. */
QTAR_API void qtar__edcf_reset(void);
/* Reads the EDCF at the end of the image the tape stands in (crossing to
 * the next volumes of the set while the image goes on) and stores it as the
 * EDCF object its entry names. A restore is put back at the image's start;
 * a pass over every image (QTAR_FILE_ALL) goes on from the end of the
 * image, or from the end of its section when the image continues on the
 * next volume; any other session ends with status 0. Ends the session with
 * 45 (no tape position), 50 (no label after the image, or no EDCF there)
 * or 9 (the object could not be made or saved). Returns 0. */
QTAR_API int qtar__fetch_edcf(int number);

QTAR_END_DECLS

#endif
