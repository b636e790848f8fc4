/* kdserviced, the service daemon of a host (component 10): its program
 * entry, which the program's main calls. */
#ifndef KD_PROGRAMS_KDSERVICED_SVCD_H
#define KD_PROGRAMS_KDSERVICED_SVCD_H

#include "platform/common/export.h"

/* Exit statuses of kdserviced. */
#define SVCD_EXIT_OK 0
#define SVCD_EXIT_FAILURE 1       /* usage, option and fatal start-up errors */
#define SVCD_EXIT_OTHER_RUNNING 5 /* another instance holds the rock file */

FSP_BEGIN_DECLS

/* Runs the daemon with its command line; returns the exit status. */
FSP_API int svcd__main(int argc, char **argv);

FSP_END_DECLS

#endif
