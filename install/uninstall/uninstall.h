/* uninstall: takes Keldrin off a host (see install/README.md): stops and
 * removes the service daemon's unit, takes the pass-through driver's
 * devices back and removes its rules, deletes the web server's generated
 * files, the temp tree and, unless kept, the administrative files, removes
 * the web tool's menu entries, and logs what it did in kduninstall.log. */
#ifndef KD_INSTALL_UNINSTALL_H
#define KD_INSTALL_UNINSTALL_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Deletes the tree at path: files, links and directories below it, then
 * path itself. Links are removed, never followed, so nothing outside the
 * tree is touched (a link at path itself is removed alone); directories
 * that are not writable are made so first. The walk goes on after a
 * failure. Errors: the errno of the first failure (ENOENT when path is not
 * there). */
FSP_API int un__delete_tree(const char *path, int *err);

/* The uninstaller's options. */
#define UN_QUIET 1
#define UN_KEEP 2

/* Parses the uninstaller's command line (words split at blanks and tabs,
 * exact case): -quiet, -keep, -delete, -uilevel <v> ("2" is quiet).
 * Returns UN_QUIET and UN_KEEP bits. */
FSP_API int un__parse_options(int argc, char **argv);

/* Runs uninstall with its command line; exit status 0. */
FSP_API int un__main(int argc, char **argv);

FSP_END_DECLS

#endif
