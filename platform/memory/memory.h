/* Tagged memory manager. Every heap block of the system is allocated and
 * released here with a memory tag, a string literal naming the owner and the
 * use ("FSPtx/text list entry"). Blocks carry a checksummed header and guard
 * bytes; a per-thread table of live blocks, fills and checks are switched on
 * by the environment at the first mm__init of a thread:
 *   MMCHECKEVERYOP  not "0": check every tracked block before each operation
 *                   (and track)
 *   MMALLOCFILL     hex byte: fill new blocks with it
 *   MMFREEFILL      hex byte: fill blocks with it before release
 *   MMBREAKALLOCNO  decimal allocation number that calls the break hook
 *   MMMAINTALLOCDB  not "0": keep the table of live blocks
 * Reports go to the routine set with mm__set_cb, else to standard error.
 * Sizes and counts are signed 32-bit and must not be negative. */
#ifndef KD_PLATFORM_MEMORY_H
#define KD_PLATFORM_MEMORY_H

#include "platform/common/export.h"

/* One entry of the table of live blocks. */
typedef struct mm_entry {
    const char *tag;
    void *addr;
    int number; /* allocation number, counted per thread from 1 */
    int size;
} mm_entry;

/* Receives every report of the manager. */
typedef void (*mm_report_fn)(void *arg, const char *text);

FSP_BEGIN_DECLS

/* Module init and term (counted per thread); init returns 20000. */
FSP_API int mm__init(void);
FSP_API void mm__term(void);

FSP_API void *mm__malloc(const char *tag, int size);
/* count * size bytes, zero-filled. */
FSP_API void *mm__calloc(const char *tag, int count, int size);
FSP_API void *mm__valloc(const char *tag, int size);
/* Null ptr: allocates; size 0: releases and returns null. On failure the old
 * block stays valid and null is returned. */
FSP_API void *mm__realloc(const char *tag, void *ptr, int size);
/* ptr must not be null; tag names the releasing code. */
FSP_API void mm__free(const char *tag, void *ptr);
/* pptr is the address of a pointer variable: releases what it points to and
 * sets it to null. */
FSP_API void mm__cfree(const char *tag, void *pptr);

/* Checks every tracked block of the thread; 1 when all are intact. */
FSP_API int mm__check_all(const char *tag);
/* Checks one tracked block (reporting "ok" when report_ok is non-zero). */
FSP_API void mm__verify(const char *tag, int report_ok, void *ptr);
/* Prints the table of live blocks. */
FSP_API void mm__dump(void);
/* Tracks the blocks this thread allocates from now on. */
FSP_API void mm__enable_tracking(void);
FSP_API int mm__set_cb(void *arg, mm_report_fn routine);
FSP_API int mm__get_pagesize(void);
/* Orders two mm_entry records by allocation number (a qsort comparator). */
FSP_API int mm__compare(const void *a, const void *b);

FSP_END_DECLS

#endif
