/* kdins: the installer actions that the package's maintainer scripts run
 * around an installation, upgrade and removal (see README.md). Each action
 * takes the session of the running installation, whose properties it reads
 * and sets, and returns an installer result: INS_SUCCESS or INS_FAILURE
 * (DriverInstall: 1 when the driver's service is there afterwards, else 0;
 * WalletExists and IsKDN10_1_0_Installed: always INS_SUCCESS). Messages to
 * the installing administrator are lines on standard error. */
#ifndef KD_INSTALL_KDINS_H
#define KD_INSTALL_KDINS_H

#include <stdio.h>

#include "platform/common/export.h"

FSP_BEGIN_DECLS

#define INS_SUCCESS 0
#define INS_FAILURE 1603

/* Longest property name and value. */
#define INS_NAME_MAX 64
#define INS_VALUE_MAX 4096

typedef struct ins_session ins_session;

/* A new session without properties; null when out of memory. */
FSP_API ins_session *ins__open(void);
FSP_API void ins__close(ins_session *s);

/* Sets a property (an empty value included). Errors: EINVAL (a name that
 * is empty, too long, or not letters, digits and '_'; a value too long or
 * holding a line end). */
FSP_API int ins__set_property(ins_session *s, const char *name, const char *value, int *err);

/* A property into buf (len bytes); an absent property reads as "". Returns
 * the value's length; with a buffer too small the value is cut and ERANGE
 * reported. */
FSP_API int ins__get_property(ins_session *s, const char *name, char *buf, int len, int *err);

/* Calls fn for each property the actions set, in the order they were first
 * set, until fn returns 0. */
FSP_API void ins__each_set_property(ins_session *s,
                                    int (*fn)(const char *name, const char *value, void *arg),
                                    void *arg);

/* Runs the action named name (exact case) on s; *result is what it
 * returned, and the properties it sets are the ones ins__each_set_property
 * lists. Errors: ENOENT (no such action). */
FSP_API int ins__run(ins_session *s, const char *name, int *result, int *err);

/* Messages of the actions also go to log (appended), until it is null. */
FSP_API void ins__set_log(ins_session *s, FILE *log);

/* The actions. */
FSP_API int PreInstall(ins_session *s);
FSP_API int DriverInstall(ins_session *s);
FSP_API int RegistryHacks(ins_session *s);
FSP_API int CheckInstallDir(ins_session *s);
FSP_API int CopyTemplates(ins_session *s);
FSP_API int CreateWebUIShortcut(ins_session *s);
FSP_API int SaveDBTree(ins_session *s);
FSP_API int RestoreDBTree(ins_session *s);
FSP_API int IsKDN10_1_0_Installed(ins_session *s);
FSP_API int RestoreDBTree_10_1_0(ins_session *s);
FSP_API int SaveDBTree_10_1_0(ins_session *s);
FSP_API int WalletExists(ins_session *s);
FSP_API int PostInstall(ins_session *s);

/* Runs kdins with its command line: kdins [-p file] action [NAME=value...]
 * (see README.md); 0 when the action succeeded, 1 when it failed, 2 on a
 * usage error. */
FSP_API int ins__main(int argc, char **argv);

FSP_END_DECLS

#endif
