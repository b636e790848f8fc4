/* The library commands (rlm__): library operations given as words
 * ("loadvol -m write 5", "insertvol -b ABC123 7") or as a command number
 * and its words, run through one library client handle (qlm__), the
 * manual tape-swap dialogue at the console, and the volume operations the
 * commands delegate: a move with an optional mount, identifying and
 * labelling tapes by running kdtar on this host, and import from and
 * export to import/export elements. State is per thread; call rlm__init
 * first. Operations return 1 on success and 0 with the reason in *err.
 * Messages go to the terminal output: level 3 results, 4 listings and
 * prompts, 7 errors. The module has no error table of its own: its codes
 * are the library manager's (LM_ERR_*) and the library client's
 * (QLM_ERR_*). */
#ifndef KD_CORE_MEDIA_LIBRARY_COMMANDS_H
#define KD_CORE_MEDIA_LIBRARY_COMMANDS_H

#include <stdint.h>

#include "core/common/export.h"
#include "platform/text/text.h"

#define RLM_VERSION 10000

/* Command numbers of rlm__exec. 16 to 19 mean something only in the
 * manual dialogue; 9 and 20 have no word and are reached by number. */
#define RLM_CMD_MOVEVOL 0
#define RLM_CMD_LOADVOL 1
#define RLM_CMD_UNLOADVOL 2
#define RLM_CMD_INVENTORY 3
#define RLM_CMD_IDENTIFYVOL 4
#define RLM_CMD_INSERTVOL 5
#define RLM_CMD_EXTRACTVOL 6
#define RLM_CMD_LABELVOL 7
#define RLM_CMD_REUSEVOL 8
#define RLM_CMD_SETVOL 9
#define RLM_CMD_UNLABELVOL 10
#define RLM_CMD_OPENDOOR 11
#define RLM_CMD_CLOSEDOOR 12
#define RLM_CMD_CLEAN 13
#define RLM_CMD_LSVOL 14
#define RLM_CMD_NOP 15
#define RLM_CMD_HELP 16
#define RLM_CMD_GO 17
#define RLM_CMD_QUIT 18
#define RLM_CMD_EMPTY 19
#define RLM_CMD_IMPORTVOL 20
#define RLM_CMD_EXPORTVOL 21

/* Move types of rlm__move (the library manager's move operations). */
#define RLM_MOVE 0
#define RLM_MOVE_LOAD 1
#define RLM_MOVE_FORCE_LOAD 2 /* unload a tape already in the drive first */
#define RLM_MOVE_UNLOAD 3
#define RLM_MOVE_LOAD_IF_REQUIRED 4
#define RLM_MOVE_UNLOAD_ANY 8 /* unload to a vacant element */
#define RLM_MOVE_IMPORT 10    /* forgets the source's volume id */

/* Mount modes of rlm__move (0: no mount). */
#define RLM_MOUNT_NONE 0
#define RLM_MOUNT_READ 1
#define RLM_MOUNT_WRITE 2
#define RLM_MOUNT_OVERWRITE 3

/* Operations of rlm__identify. */
#define RLM_ID_IDENTIFY 0 /* mounts; runs kdtar -z only for extra options */
#define RLM_ID_IMPORT 1   /* mounts; kdtar -zz reads every image label */
#define RLM_ID_UNLABEL 2
#define RLM_ID_FORCE_UNLABEL 3
#define RLM_ID_REUSE 4
#define RLM_ID_FORCE_REUSE 5
#define RLM_ID_LABEL 6
#define RLM_ID_FORCE_LABEL 7

/* Modes of rlm__import. */
#define RLM_IMPORT_PLAIN 0
#define RLM_IMPORT_IDENTIFY 1
#define RLM_IMPORT_READ_LABELS 2
#define RLM_IMPORT_UNLABELED 4
#define RLM_IMPORT_CLEANING 8

/* Encryption values of insertvol and rlm__import (0: not given). */
#define RLM_ENCRYPTION_OFF 2
#define RLM_ENCRYPTION_ON 4

/* Longest tag of rlm__identify, and longest word of a command line. */
#define RLM_TAG_MAX 31
#define RLM_WORD_MAX 67
/* Longest volume id, barcode or element name in a specification. */
#define RLM_SPEC_MAX 35
/* Longest line the manual dialogue reads. */
#define RLM_LINE_MAX 511

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the modules the commands use.
 * Returns RLM_VERSION. */
CV_API int rlm__init(void);
/* Ends one rlm__init; the last terms what the first inited. Errors: those
 * of qlm__term (a library handle still open). */
CV_API int rlm__term(int *err);

/* Runs one command line on library handle index: its words (blanks
 * separate them, quotes group them, "&" escapes) at most RLM_WORD_MAX
 * characters each, the first a command word or a prefix of one at least
 * as long as the word's minimum. An empty line succeeds. Errors:
 * LM_ERR_BAD_COMMAND ("Error: unknown command, <word>"),
 * LM_ERR_MALFORMED_COMMAND (a word too long, unbalanced quotes), those of
 * rlm__exec. */
CV_API int rlm__command(int index, const char *line, int *err);

/* Runs command number (RLM_CMD_*) with its argc words argv (argv[0] the
 * command itself) on library handle index; options is the text of kdtar
 * options for the identify and label commands (null: none). Errors:
 * those of qlm__get_handle, LM_ERR_BAD_COMMAND, QLM_ERR_NEED_DRIVE (the
 * command needs the session's drive), LM_ERR_MALFORMED_COMMAND,
 * QLM_ERR_BAD_MOUNT_MODE, LM_ERR_SE_REQUIRED, LM_ERR_BAD_ATTR_VALUE and
 * LM_ERR_VALUE_TOO_LARGE (cleaning uses), LM_ERR_NOT_ON_ZANTU, and those of
 * the library requests and volume operations the command makes. */
CV_API int rlm__exec(int index, int command, int argc, char *const argv[], const char *options,
                     int *err);

/* One turn of the manual tape-swap dialogue: with *first set, clears it
 * and prints the list of commands (after the banner when banner is set);
 * then prompts ": " and reads lines until one is a command that ends the
 * turn ("help" prints the help text and an empty line prompts again). The
 * line goes to line (size bytes). Returns 1 for a command the caller
 * runs with rlm__command; 0 with LM_ERR_GO_IN_MANUAL for "go",
 * LM_ERR_QUIT for "quit", QLM_ERR_CMD_BUFFER for a line that does not fit,
 * QLM_ERR_INPUT_READ after 33 failed reads. */
CV_API int rlm__manual_mode(int *first, int banner, char *line, int size, int *err);

/* Moves a cartridge (type RLM_MOVE*) between the elements given by their
 * reference kinds (QLM_REF_*) and texts; after a load (RLM_MOVE_LOAD,
 * RLM_MOVE_FORCE_LOAD, RLM_MOVE_LOAD_IF_REQUIRED) with a mode, mounts the
 * volume in the session's drive in that mode. Errors:
 * QLM_ERR_BAD_MOUNT_MODE (a load with a mode outside 0 to 3), those of
 * the object store, qlm__move and qdv__mount. */
CV_API int rlm__move(int index, int type, int source_kind, const char *source, int dest_kind,
                     const char *dest, int mode, int *err);

/* Identifies or (re)labels tapes (op RLM_ID_*) by running kdtar on this
 * host: on library handle index, the tapes of the storage elements of
 * range (null or empty: the tape already in the session's drive); with
 * index -1, the tape in drive (a device name). tag (null: none; at most
 * RLM_TAG_MAX characters) labels the first tape and counts up for the
 * next; options is extra kdtar options text (null: none). Errors:
 * QLM_ERR_BAD_IDENTIFY_OP, LM_ERR_MALFORMED_COMMAND (a tag too long),
 * LM_ERR_NO_SESSION_DRIVE, LM_ERR_SE_NOT_IN_USE_LIST, LM_ERR_SOURCE_EMPTY,
 * LM_ERR_CLEANING_TAPE_SOURCE (a range of one such element),
 * LM_ERR_INVALID_SKIPPED, LM_ERR_NO_VALID_ELEMENTS, QLM_ERR_NO_KDTAR_STATUS,
 * CVU_DVTAR_BASE + kdtar's status when it failed (CVU_ERR_PROGRAM_FAILED
 * for a status beyond 255), and those of the reservation, mount, moves and
 * the kdtar run. */
CV_API int rlm__identify(int index, int op, const char *range, const char *drive, const char *tag,
                         const char *options, int *err);

/* Takes the tapes of the import/export elements of list ("all", "none",
 * or numbers and ranges counted from 1, optionally "iee"-prefixed) into
 * the first vacant storage elements, in order (mode RLM_IMPORT_*).
 * cleaning_uses carries uses (low 16 bits) and max uses (high 16 bits) for
 * RLM_IMPORT_CLEANING; encryption is 0 or RLM_ENCRYPTION_*. Errors:
 * LM_ERR_NO_SESSION_DRIVE (identify modes), LM_ERR_BAD_IEE_LIST,
 * QLM_ERR_OUT_OF_SE, those of the inventory and moves. */
CV_API int rlm__import(int index, int mode, const char *list, const char *options,
                       uint32_t cleaning_uses, int encryption, int *err);

/* Moves the volumes of the storage elements of range (or, without one,
 * those whose volume id is in vids or barcode in barcodes) to vacant
 * import/export elements (a ZANTU library: to the cartridge access port
 * named cap). Unless force is set, a volume still due for duplication
 * stops the export. Errors: LM_ERR_VOLUME_NOT_FOUND (nothing selected),
 * QDB_ERR_NEEDS_DUPLICATION, QLM_ERR_OUT_OF_IEE, those of the catalog,
 * inventory and moves. */
CV_API int rlm__export(int index, const char *range, const tx_text_list *vids,
                       const tx_text_list *barcodes, const char *cap, int force, int *err);

CV_END_DECLS

#endif
