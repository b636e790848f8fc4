/* Message files (msg__): text files of named blocks of text (help topics),
 * indexed by tag on first use, shown through the terminal output or returned
 * as a text list. */
#ifndef KD_PLATFORM_MESSAGE_FILES_H
#define KD_PLATFORM_MESSAGE_FILES_H

#include "platform/common/export.h"
#include "platform/text/text.h"

FSP_BEGIN_DECLS

#define MSG_E_NOMEM 0x20002D01
#define MSG_E_NOT_FOUND 0x20002D02
#define MSG_E_EOF 0x20002D03
#define MSG_E_SCANNED 0x20002D04

typedef struct msg__handle msg__handle;

FSP_API int msg__init(void);
FSP_API void msg__term(void);
FSP_API int msg__open(const char *path, msg__handle **ph, int *err);
FSP_API int msg__close(msg__handle *h, int *err);
FSP_API int msg__display(msg__handle *h, const char *tag, int level, int *err);
/* plist receives a text list that the caller frees with tx__free_text_list. */
FSP_API int msg__fetch(msg__handle *h, const char *tag, tx_text_list **plist, int *err);

FSP_END_DECLS

#endif
