/* The argument text of the ZANTU library daemon: a tools operation (its
 * name is the tools module's) that lives with the library client, which
 * starts that daemon's sessions with it. */
#ifndef KD_CORE_LIBRARY_CLIENT_ZANTU_H
#define KD_CORE_LIBRARY_CLIENT_ZANTU_H

#include "core/common/export.h"

CV_BEGIN_DECLS

/* Writes the library daemon's arguments into buf (at most size - 1
 * characters and a NUL): " -a <server> -p <port> -i <id> -u <user> -l
 * <library>", without " -u <user>" when user is null or empty. A word that
 * the service daemon's tokenizer would split or change (blanks, quotes, "#",
 * backslashes, control characters, an empty word) is written quoted, so
 * the argument vector gives back the words given here. */
CV_API void qtl__build_kdzanlibd_commandline(char *buf, int size, const char *server, int port,
                                             int id, const char *user, const char *library);

CV_END_DECLS

#endif
