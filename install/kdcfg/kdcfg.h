/* kdcfg: the configuration program's operations, shared by the program and
 * its tests. Failures carry a code: an errno value for a failed system call,
 * or one of the service codes below (the numbers an installer on Windows
 * compares, kept so that callers keep comparing them). */
#ifndef KD_INSTALL_KDCFG_H
#define KD_INSTALL_KDCFG_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Service codes. */
#define CFG_INVALID_SERVICE_CONTROL 1052 /* pause and continue: systemd has none */
#define CFG_SERVICE_REQUEST_TIMEOUT 1053 /* a state was not reached in time */
#define CFG_INVALID_SERVICE_ACCOUNT 1057 /* no such local user */
#define CFG_SERVICE_DOES_NOT_EXIST 1060  /* the unit does not load */
#define CFG_SERVICE_MARKED_FOR_DELETE 1072
#define CFG_SERVICE_EXISTS 1073

/* Longest text a cfg__ operation hands back. */
#define CFG_TEXT_MAX 1024

/* The text of a code (errno or service code) in buf (len bytes), cut at
 * its last line end; "Unknown error 0x%x (%d)" when there is none. */
FSP_API void cfg__system_error_text(int code, char *buf, int len);

/* A failure text: "%s failed, error %d: %s\n" (operation, code, its text),
 * or the operation alone for code 0; into buf (len bytes). */
FSP_API void cfg__record_failure(const char *operation, int code, char *buf, int len);

/* 1 when the registry stand-in's InstallOptions (words separated by blanks)
 * holds word, case ignored; 0 when not, or when it cannot be read. */
FSP_API int cfg__has_install_option(const char *word);

/* The directory text as stored on disk (links resolved, no trailing
 * slash) into buf; "" when it does not exist. 0 when buf is too small. */
FSP_API int cfg__long_path(const char *text, char *buf, int len);

/* 1 when the file system holding path keeps no access lists (it refuses
 * them with ENOTSUP); 0 otherwise. Errors: errno of the look-up. */
FSP_API int cfg__is_fat_volume(const char *path, int *is_fat, int *err);

/* Access lists of the installation below root, for the service's logon
 * account ("LocalSystem" or a local user). 1 on success, also when the file
 * system keeps no access lists (nothing is changed then); else 0 with the
 * last failure text in failure (CFG_TEXT_MAX bytes, may be null). A failing
 * path does not stop the walk. */
FSP_API int cfg__protect_installation(const char *root, const char *account, char *failure);

/* Puts list (1 to 6, as the installation's table numbers them) on path; a
 * directory's entries are walked unless walk is 0; files keep their mode
 * and links are not followed. Errors: errno. */
#define CFG_LIST_ADMIN_ONLY 1
#define CFG_LIST_ROOT 2
#define CFG_LIST_TEMP 3
#define CFG_LIST_PROGRAMS 4
#define CFG_LIST_DB 5
#define CFG_LIST_CONFIG_FILE 6
FSP_API int cfg__protect_path(const char *path, int list, const char *account, int walk, int *err);

/* Leaves a restart marker for root (root/temp/boot_req, removed again at
 * once: Linux has no deletion at the next restart); nothing without a
 * root. */
FSP_API void cfg__mark_reboot_pending(const char *root);

/* Removes the service name: the daemon's unit and drop-in, or for "kd" the
 * driver's udev rules. 1 when removed or absent; 0 with err. */
FSP_API int cfg__delete_service(const char *name, int *err);

/* A value of the registry stand-in (KDREGISTRY) into buf (len bytes).
 * Errors: ENOENT (no file or no such value), ERANGE (buf too small), errno
 * of the read. */
FSP_API int cfg__registry_query(const char *name, char *buf, int len, int *err);

/* Sets a value of the registry stand-in, making the file when it is not
 * there (its folder must exist). Errors: EINVAL (a line end in name or
 * value, or an '=' in name), errno of the write. */
FSP_API int cfg__registry_set(const char *name, const char *value, int *err);

/* Installs the driver's service (its udev rules; see kddrvctl). Errors:
 * CFG_SERVICE_EXISTS when it is installed already, errno of the rules
 * folder or file. */
FSP_API int cfg__install_driver_service(int *err);

/* Runs kdcfg with its command line; returns the exit status (always 0). */
FSP_API int cfg__main(int argc, char **argv);

FSP_END_DECLS

#endif
