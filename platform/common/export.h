/* Export and linkage macros shared by every public header of trvfsp. */
#ifndef KD_PLATFORM_EXPORT_H
#define KD_PLATFORM_EXPORT_H

/* Marks an operation that leaves the library; the rest is hidden. */
#define FSP_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define FSP_BEGIN_DECLS extern "C" {
#define FSP_END_DECLS }
#else
#define FSP_BEGIN_DECLS
#define FSP_END_DECLS
#endif

#endif
