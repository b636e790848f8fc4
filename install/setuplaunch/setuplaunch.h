/* setuplaunch: the first program of the installation media. It picks the
 * processor architecture to install for (its argument, else the machine)
 * and starts that architecture's setup program without waiting for it
 * (see install/README.md). */
#ifndef KD_INSTALL_SETUPLAUNCH_H
#define KD_INSTALL_SETUPLAUNCH_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Architectures. */
#define SLN_NONE 0
#define SLN_X86 1
#define SLN_X64 2
#define SLN_IA64 3

/* Longest path the launcher builds. */
#define SLN_PATH_MAX 260

/* The architecture a command line (the words after the program, joined by
 * blanks) names, case ignored; SLN_NONE for an empty one, and for any
 * other text after printing the usage on standard error. */
FSP_API int sln__architecture_from_words(const char *words);

/* The architecture of the machine, from its name ("x86_64", "i686", "ia64"
 * as uname gives it; the setting KDMACHINE names another). */
FSP_API int sln__machine_architecture(void);

/* The setup program's value of the architecture's key in the section
 * "WinSetupApps" of the profile file ini (sections and keys case ignored)
 * into buf; "" when the file, the section or the key is not there. 0 with
 * ERANGE when the value is longer than len - 1. */
FSP_API int sln__read_setting(const char *ini, int architecture, char *buf, int len, int *err);

/* Starts the setup program for architecture from the working directory;
 * 1 when one was started. Messages go to standard error. */
FSP_API int sln__start_setup(int architecture);

/* Runs setuplaunch with its command line: exit status 1 when a setup
 * program was started, else 0. */
FSP_API int sln__main(int argc, char **argv);

FSP_END_DECLS

#endif
