/* The volume label's size by version and the check of a label that comes
 * from elsewhere. Below the tools module because the catalog checks every
 * label its events carry before it reads a field of it; the tools module
 * offers the same names to everyone above. */
#ifndef KD_CORE_CATALOG_VOLUME_LABEL_CHECK_H
#define KD_CORE_CATALOG_VOLUME_LABEL_CHECK_H

#include "core/catalog/volume_label.h"
#include "core/common/export.h"

/* Size of a version-10 label, the largest. */
#define QTL_VOLUME_LABEL_MAX QVL_LABEL_SIZE
/* Where the label version lies (octal, 8 bytes). */
#define QTL_LABEL_VERSION_AT QVL_LB_VERSION
#define QTL_LABEL_VERSION_LEN QVL_LW_VERSION

CV_BEGIN_DECLS

/* The meaningful size in bytes of a label of version (1 236, 2 420, 3 and 4
 * 464, 5 478, 6 608, 7 756, 8 832, 9 1368, 10 1492); 0 for any other. */
CV_API int qtl__volume_label_size(int version);
/* 1 when label (length bytes) is a well-formed volume label: at least 236
 * bytes, a version field ending with a NUL, at least the bytes of its
 * version, and each text and number field of the version's layout ending
 * with a NUL inside its width. Version 0 must come with exactly 1492 bytes
 * and is checked as version 10; a version above 10 is checked with the
 * version-10 layout as far as its bytes go; a version field that is not
 * octal is accepted unchecked. Each reason for 0 is printed with
 * tio__printf at level 7 ("(vvl) ..."). */
CV_API int qtl__validate_volume_label(const void *label, int length);

CV_END_DECLS

#endif
