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

/* Version returned by mm__init. */
#define MM_VERSION 20000

/* The environment variables read at a thread's first mm__init. */
#define MM_ENV_CHECK_EVERY_OP "MMCHECKEVERYOP"
#define MM_ENV_ALLOC_FILL "MMALLOCFILL"
#define MM_ENV_FREE_FILL "MMFREEFILL"
#define MM_ENV_BREAK_ALLOC_NO "MMBREAKALLOCNO"
#define MM_ENV_MAINTAIN_TABLE "MMMAINTALLOCDB"

/* Block layout: one heap allocation of size + MM_OVERHEAD bytes, the
 * caller's data MM_HEADER_BYTES into it. Offsets are from the block's start:
 * a 16-bit checksum (the exclusive-or of the seven 16-bit little-endian words
 * after it), 16-bit flags, the 32-bit size the caller asked for, the leading
 * guard "ABCDEFGH"; after the data the trailing guard "ZYXWVUTS". */
#define MM_OFFSET_CHECKSUM 0
#define MM_OFFSET_FLAGS 2
#define MM_OFFSET_SIZE 4
#define MM_OFFSET_LEAD_GUARD 8
#define MM_GUARD_BYTES 8
#define MM_HEADER_BYTES 16
#define MM_OVERHEAD (MM_HEADER_BYTES + MM_GUARD_BYTES)

/* Header flags. */
#define MM_FLAG_TRACKED 0x0001 /* the block is in its thread's table */

/* The most recent releases of tracked blocks that a double release is
 * looked up in. */
#define MM_HISTORY_DEPTH 100

/* One entry of the table of live blocks. */
typedef struct mm_entry {
    const char *tag;
    void *addr;
    int number; /* allocation number, counted per thread from 1 */
    int size;
} mm_entry;

/* Receives every report of the manager: arg as given to mm__set_cb, and the
 * report's text (at most 511 characters, usually ending in a line feed). */
typedef void (*mm_report_fn)(void *arg, const char *text);

FSP_BEGIN_DECLS

/* Initialises the module on the calling thread (counted per thread). The
 * first init reads the settings from the environment and records the page
 * size. Returns MM_VERSION. */
FSP_API int mm__init(void);

/* Ends one mm__init on the calling thread. The last one keeps the thread's
 * state while tracked blocks are live (a later init continues with their
 * table), else releases it. */
FSP_API void mm__term(void);

/* Allocates a block.
 *   tag   names the owner and the use ("FSPtx/text list entry"); kept by
 *         reference, so a string literal
 *   size  bytes of data, 0 or more
 * Returns the block's data, or null (after the "no heap space left" report)
 * when the heap refuses. A thread that never called mm__init gets untracked
 * blocks without fills. */
FSP_API void *mm__malloc(const char *tag, int size);

/* mm__malloc of count * size bytes, zero-filled (after any allocation
 * fill); null when the product is negative or too large. */
FSP_API void *mm__calloc(const char *tag, int count, int size);

/* The same as mm__malloc. */
FSP_API void *mm__valloc(const char *tag, int size);

/* Resizes a block.
 *   tag   the tag the block carries from now on
 *   ptr   a live block, or null to allocate
 *   size  the new size; 0 releases the block
 * Returns the block's new address (the contents kept up to the smaller
 * size), or null: after a release, or with a report when the heap refuses
 * (the old block stays valid) or ptr is a released or another thread's
 * tracked block. */
FSP_API void *mm__realloc(const char *tag, void *ptr, int size);

/* Releases a block, after checking its guards (damage is reported and the
 * block released all the same).
 *   tag  names the releasing code, for reports and the release history
 *   ptr  the block; null is ignored
 * A tracked block that is not live (released already, or another thread's)
 * is reported with what the history knows of it and not released. */
FSP_API void mm__free(const char *tag, void *ptr);

/* mm__free of the pointer variable at pptr, which is then set to null. */
FSP_API void mm__cfree(const char *tag, void *pptr);

/* Checks the header and guards of every tracked block of the thread,
 * reporting every finding under tag. Returns 1 when all are intact, else 0. */
FSP_API int mm__check_all(const char *tag);

/* With tracking on, checks one tracked block: an intact one is reported as
 * "ok" when report_ok is non-zero; a tracked block not in the table is
 * reported as not found. Does nothing for untracked blocks. */
FSP_API void mm__verify(const char *tag, int report_ok, void *ptr);

/* Reports the table of live tracked blocks by allocation number, or that
 * tracking is not enabled. */
FSP_API void mm__dump(void);

/* Tracks the blocks this thread allocates from now on; blocks made before
 * stay untracked. Does nothing on a thread that never called mm__init. */
FSP_API void mm__enable_tracking(void);

/* Sends the thread's reports to routine (called with arg and the text); a
 * null routine sends them to standard error again. Returns 1. */
FSP_API int mm__set_cb(void *arg, mm_report_fn routine);

/* Returns the system's page size, recorded at the first mm__init. */
FSP_API int mm__get_pagesize(void);

/* Orders two mm_entry records by allocation number: -1, 0 or 1 (the
 * comparator of qsort). */
FSP_API int mm__compare(const void *a, const void *b);

FSP_END_DECLS

#endif
