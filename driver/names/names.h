/* kdn: the names of the pass-through driver's devices. A SCSI tape drive
 * (type 1) or medium changer (type 8) whose service is "kd" gets a link
 * <run dir>/kdtM or kdlM to its sg node, whose number stays with the
 * device across boots through the name store, and a device map entry
 * <run dir>/map/H:C:T:L. The device key <state dir>/devices/<key> holds a
 * device's service and the name it was given. Settings: KDRUNDIR (default
 * /run/keldrin/kd), KDSTATEDIR (the state dir; the programs default it to
 * the installation's drv directory), KDSYSFS (default /sys). Layouts: see
 * driver/README.md. */
#ifndef KD_DRIVER_NAMES_H
#define KD_DRIVER_NAMES_H

#include "driver/kd/kd.h"

KD_BEGIN_DECLS

/* Longest key name and value. */
#define KDN_KEY_MAX 200
#define KDN_VALUE_MAX 256

/* Configuration flags a restart clears: failed install, finish install. */
#define KDN_CONFIGFLAG_FAILED_INSTALL 0x40
#define KDN_CONFIGFLAG_FINISH_INSTALL 0x400

/* Brings a present device (sysfs address "H:C:T:L") in line with its
 * service: with service "kd" the kernel driver holding it is unbound and
 * it is named (link, store file, map entry, key values); with any other
 * service its links and map entry are removed. Naming that fails leaves
 * the device without a link and is no failure here. Errors: 0x10000000 +
 * ENOENT (no such tape drive or changer), KD_STATUS_INVALID_PARAMETER (not
 * an address), 0x10000000 + errno (unbinding failed). */
KD_API int kdn__restart(const char *address, int *err);

/* Names a present device whose service is "kd" without touching a kernel
 * driver; *name receives its link name ("" when it got none). Errors: as
 * kdn__restart, and the naming's own (0x10000000 + errno of the store or
 * the link; KD_STATUS_UNSUCCESSFUL when no number is free). */
#define KD_STATUS_UNSUCCESSFUL ((int)0xC0000001u)
KD_API int kdn__name(const char *address, char name[16], int *err);

/* Removes the links to /dev/<node> ("sg3") and their map entries: the sg
 * node went away. Errors: KD_STATUS_INVALID_PARAMETER (not an sg node
 * name), 0x10000000 + errno. */
KD_API int kdn__remove_node(const char *node, int *err);

/* The link name the device map gives the device at address ("H:C:T:L"):
 * "kdtM" or "kdlM". Errors: KD_STATUS_INVALID_PARAMETER (not an address),
 * 0x10000000 + ENOENT (no entry, or one without a valid name), 0x10000000 +
 * errno. */
KD_API int kdn__map_name(const char *address, char name[16], int *err);

/* The service of a present device: its key's "Service", else the kernel
 * driver bound to it ("st", "ch"), else "". Errors: as kdn__restart. */
KD_API int kdn__service(const char *address, char service[KDN_VALUE_MAX], int *err);

/* The key name of a present device (its identity in hex, or its address
 * when it has none). Errors: as kdn__restart. */
KD_API int kdn__device_key(const char *address, char key[KDN_KEY_MAX + 1], int *err);

/* Device key values. A key name is checked (hex digits, or an address),
 * value names are letters. get: 0 with 0x10000000 + ENOENT when the key
 * or value is absent. set creates the key (the devices folder must exist).
 * delete of an absent value succeeds. Errors: KD_STATUS_INVALID_PARAMETER
 * (bad name), 0x10000000 + errno. */
KD_API int kdn__key_get(const char *key, const char *value_name, char value[KDN_VALUE_MAX],
                        int *err);
KD_API int kdn__key_set(const char *key, const char *value_name, const char *value, int *err);
KD_API int kdn__key_delete(const char *key, const char *value_name, int *err);

KD_END_DECLS

#endif
