/* Measurement timers (tmr__): sixteen named timers per thread that add up
 * elapsed, user and system time of the calling thread. State is per thread:
 * call tmr__init first. Operations return 1 on success and 0 on failure with
 * *err set (0 on success). */
#ifndef KD_PLATFORM_MEASUREMENT_TIMERS_H
#define KD_PLATFORM_MEASUREMENT_TIMERS_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by tmr__init. */
#define TMR_VERSION 20100

/* The module's error codes (module 27, "zid.tmr"). */
#define TMR_ERRORS(X)                                                                              \
    X(TMR_ERR_BAD_TIMER, 0x20001B01, "bad timer number")                                           \
    X(TMR_ERR_NOT_RUNNING, 0x20001B02, "timer is not running")                                     \
    X(TMR_ERR_RUNNING, 0x20001B03, "timer is already running")
enum { TMR_ERRORS(ER_CODE_CONSTANT) };

/* The number of timers, numbered 0 to TMR_COUNT - 1. */
#define TMR_COUNT 16
/* The bit of timer n in a mask of timers, and the mask of all of them. */
#define TMR_BIT(n) (1 << (n))
#define TMR_ALL ((1 << TMR_COUNT) - 1)

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call on a thread initialises the time,
 * error and terminal modules and registers the error table. Returns
 * TMR_VERSION. */
FSP_API int tmr__init(void);
/* Counted term: the last one clears every timer and terminates the modules
 * tmr__init initialised. */
FSP_API void tmr__term(void);
/* Starts (on non-zero) or stops timer n through tmr__update. Errors:
 * TMR_ERR_BAD_TIMER (n outside 0 to TMR_COUNT - 1, or no tmr__init on this
 * thread), TMR_ERR_RUNNING (starting a running timer), TMR_ERR_NOT_RUNNING
 * (stopping a stopped one), tmr__update's errors. */
FSP_API int tmr__set(int n, int on, int *err);
/* Makes mask (TMR_BIT of each timer) the set of running timers: timers that
 * start record the time and count a transition to on, timers that stop add
 * the elapsed, user and system time since their start to their totals.
 * Nothing happens when mask equals the running set. Errors:
 * TMR_ERR_BAD_TIMER (no tmr__init), a system error when the thread's times
 * cannot be read (nothing changes). */
FSP_API int tmr__update(int mask, int *err);
/* The totals of timer n in seconds (any pointer may be null); running timers
 * are stopped and restarted around the reading, so their running time counts
 * (and each restart counts a transition). Errors: TMR_ERR_BAD_TIMER,
 * tmr__update's errors. */
FSP_API int tmr__get(int n, double *elapsed, double *user, double *system, int *err);
/* Clears the totals and transition counts of the timers in mask (names stay)
 * and forgets which timers run. Returns 1. */
FSP_API int tmr__reset(int mask, int *err);
/* Names timer n; the name is kept by reference, not copied. Error:
 * TMR_ERR_BAD_TIMER. */
FSP_API int tmr__set_name(int n, const char *name, int *err);
/* Prints the table of every timer with values through the terminal output at
 * level, or "all timers have zero values". Returns 1, or 0 (with a message
 * at level 7) when the timers cannot be stopped or restarted around it. */
FSP_API int tmr__dump(int level);

FSP_END_DECLS

#endif
