/* Export and linkage macros shared by every public header of trvcv. */
#ifndef KD_CORE_EXPORT_H
#define KD_CORE_EXPORT_H

/* Marks an operation that leaves the library; the rest is hidden. */
#define CV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define CV_BEGIN_DECLS extern "C" {
#define CV_END_DECLS }
#else
#define CV_BEGIN_DECLS
#define CV_END_DECLS
#endif

#endif
