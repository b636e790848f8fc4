/* Message files (msg__): text files of named blocks of text (help topics),
 * indexed by tag on first use, shown through the terminal output or returned
 * as a text list. */
#ifndef KD_PLATFORM_MESSAGE_FILES_H
#define KD_PLATFORM_MESSAGE_FILES_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

/* Version returned by msg__init. */
#define MSG_VERSION 10000

/* The module's error codes (module 45, "zid.msg"). The last two are the
 * module's own: the end of the file ends a scan or a block successfully. */
#define MSG_ERRORS(X) \
    X(MSG_ERR_NO_MEMORY, 0x20002D01, "out of memory") \
    X(MSG_ERR_NOT_FOUND, 0x20002D02, "message not found") \
    X(MSG_ERR_EOF, 0x20002D03, "end of file") \
    X(MSG_ERR_SCANNED, 0x20002D04, "message file already scanned")
enum { MSG_ERRORS(ER_CODE_CONSTANT) };

/* An open message file. */
typedef struct msg__handle msg__handle;

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call initialises the memory and error
 * modules, registers the error table and initialises the text and terminal
 * modules. Returns MSG_VERSION. */
FSP_API int msg__init(void);
/* The last term releases the modules msg__init took. */
FSP_API void msg__term(void);
/* Opens the message file at path for reading and stores its handle in *ph
 * (null on failure). Returns 1, or 0 with errno of the open (EINVAL for a
 * null argument) or MSG_ERR_NO_MEMORY. */
FSP_API int msg__open(const char *path, msg__handle **ph, int *err);
/* Closes the file and frees the handle and its index (null is allowed).
 * Returns 1. */
FSP_API int msg__close(msg__handle *h, int *err);
/* Writes every line of the message of tag, each with a line feed, through
 * tio__write at level; the file is indexed by the first display or fetch.
 * Returns 1, or 0 with MSG_ERR_NOT_FOUND, MSG_ERR_NO_MEMORY or errno when the
 * file cannot be positioned. */
FSP_API int msg__display(msg__handle *h, const char *tag, int level, int *err);
/* Appends every line of the message of tag to a new text list stored in
 * *plist (null on failure), which the caller frees with tx__free_text_list.
 * Returns 1, or 0 with the errors of msg__display (EINVAL for a null plist). */
FSP_API int msg__fetch(msg__handle *h, const char *tag, tx_text_list **plist, int *err);

FSP_END_DECLS

#endif
