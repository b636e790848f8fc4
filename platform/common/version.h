/* The version of Keldrin: every program prints it, and the build takes its
 * project version (and so the package's) from this line. */
#ifndef KD_PLATFORM_VERSION_H
#define KD_PLATFORM_VERSION_H

#define KD_VERSION "10.4.0"

#endif
