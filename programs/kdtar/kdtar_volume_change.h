/* kdtar's volume change: the unload, the next volume from the library, the
 * next device of the list or the operator, and the check of the volume
 * loaded against the one wanted. */
#ifndef KD_PROGRAMS_KDTAR_VOLUME_CHANGE_H
#define KD_PROGRAMS_KDTAR_VOLUME_CHANGE_H

#include "programs/kdtar/kdtar.h"

/* Directions of a change: 1 the next volume (end of tape), 2 and up another
 * for the same purpose, 0 the previous one (BOT reading backwards), below
 * 0 the first of the set. */
typedef void (*qtar_volume_callback)(void *arg, const char *label);

QTAR_BEGIN_DECLS

/* Puts a new volume in place: 1 when it is there. wanted: the label whose
 * volume ids name the one needed, or null. */
QTAR_API int volume_change(char *wanted, int direction);
/* Accepts the loaded volume (asking the operator and swapping until one
 * is); returns 1. */
QTAR_API int volume_check_loaded(char *label, int direction);
/* 1 when the tape was unloaded, or rewound under QTARNOUNLOAD on a
 * stand-alone drive; *status the unload's error otherwise. */
QTAR_API int volume_unload(int *status);
QTAR_API int volume_next_device(void);
/* In an interactive session waits for an empty line or one beginning with
 * "ok"; the end of input ends the session with status 7. 0 at once in a
 * session without an operator. */
QTAR_API int volume_await_return(void);
QTAR_API void volume_set_change_callback(qtar_volume_callback callback, void *arg);
/* Calls the installed callback with the new volume's label. */
QTAR_API void qtar__volume_changed(const char *label);
/* A library swap that loads a volume without a barcode ends the session
 * instead of trying the next storage element. */
QTAR_API void qtar__expect_barcode(int on);
/* Forgets what the volume changes of a session kept (QTARNOUNLOAD read
 * once, the change callback, the swap round): a new session. */
QTAR_API void qtar__volume_change_reset(void);
/* The library's automatic swap to volume_id (null: the operator loads the
 * tape in manual mode); *status 0, 70 (the operator changes the tape) or
 * the session status. A volume the operator loads for writing must pass
 * the mount requirement's test, else it is unloaded and the operator asked
 * again. Within a volume change's swaps, a swap after one whose volume
 * lacked a barcode goes on past the volume loaded, and once every storage
 * element was loaded manual mode runs instead. */
QTAR_API int qtar__autoswap(const char *volume_id, int *status);

QTAR_END_DECLS

#endif
