/* Per-thread module contexts: every thread owns an array of 256 words, word 0
 * holding the id of the thread that created it and word n+1 the context block
 * of module ("consumer") n. Modules keep their per-thread state in that block
 * and count their init/term calls in its first field (a signed 32-bit int).
 * A worker thread may borrow its creator's array with tls__set_context and
 * then shares the creator's module state.
 *
 * Every failure is reported by a "tls: ..." line on standard output and a
 * null result; no error code is set. */
#ifndef KD_PLATFORM_MODULE_CONTEXT_H
#define KD_PLATFORM_MODULE_CONTEXT_H

#include "platform/common/export.h"

/* Consumer numbers: one per module, fixed at build time, never shared. */
enum tls_consumer {
    TLS_CONSUMER_CRY = 1,
    TLS_CONSUMER_ER = 2,
    TLS_CONSUMER_EV = 3,
    TLS_CONSUMER_FS = 4,
    TLS_CONSUMER_GO = 5,
    TLS_CONSUMER_IS = 6,
    TLS_CONSUMER_LOG = 7,
    TLS_CONSUMER_MA = 8,
    TLS_CONSUMER_MI = 9,
    TLS_CONSUMER_MM = 10,
    TLS_CONSUMER_MSG = 11,
    TLS_CONSUMER_ND = 12,
    TLS_CONSUMER_NS = 13,
    TLS_CONSUMER_OB = 14,
    TLS_CONSUMER_PR = 15,
    TLS_CONSUMER_RK = 18,
    TLS_CONSUMER_SSM = 19,
    TLS_CONSUMER_TI = 20,
    TLS_CONSUMER_TMR = 21,
    TLS_CONSUMER_TRC = 22,
    TLS_CONSUMER_TS = 23,
    TLS_CONSUMER_TX = 24,
    TLS_CONSUMER_UG = 25,
    TLS_CONSUMER_UU = 26,
    TLS_CONSUMER_TIO = 27,
    TLS_CONSUMER_ZN = 28,
    TLS_CONSUMER_IPC = 29,
    TLS_CONSUMER_HT = 30,
    /* modules of trvcv */
    TLS_CONSUMER_LM = 64,
    TLS_CONSUMER_QBIO = 65,
    TLS_CONSUMER_QCL = 66,
    TLS_CONSUMER_QDA = 67,
    TLS_CONSUMER_QDB = 68,
    TLS_CONSUMER_QDBS = 69,
    TLS_CONSUMER_QDE = 70,
    TLS_CONSUMER_QDS = 71,
    TLS_CONSUMER_QDV = 72,
    TLS_CONSUMER_QER = 73,
    TLS_CONSUMER_QHO = 74,
    TLS_CONSUMER_QIX = 75,
    TLS_CONSUMER_QLM = 76,
    TLS_CONSUMER_QMF = 77,
    TLS_CONSUMER_QNP = 78,
    TLS_CONSUMER_QOB = 79,
    TLS_CONSUMER_QOR = 80,
    TLS_CONSUMER_CVCF = 81,
    TLS_CONSUMER_CVD = 82,
    TLS_CONSUMER_CVU = 83,
    TLS_CONSUMER_QSD = 84,
    TLS_CONSUMER_QSK = 85,
    TLS_CONSUMER_QTL = 86,
    TLS_CONSUMER_QUS = 87,
    TLS_CONSUMER_DVX = 88,
    TLS_CONSUMER_RJ = 89,
    TLS_CONSUMER_RLM = 91,
    TLS_CONSUMER_RMA = 92,
    TLS_CONSUMER_ROC = 93,
    TLS_CONSUMER_RRE = 94,
    TLS_CONSUMER_RVD = 95,
    TLS_CONSUMER_RVL = 96,
    TLS_CONSUMER_RVT = 97,
    TLS_CONSUMER_TH = 98,
    TLS_CONSUMER_WST = 99,
    TLS_CONSUMER_PW = 101,
    TLS_CONSUMER_PW_PROCESS = 102,
    TLS_CONSUMER_QZN = 103,
    TLS_CONSUMER_QSP = 104,
    TLS_CONSUMER_QLD = 105,
    TLS_CONSUMER_QIP = 106,
    TLS_CONSUMER_QLO = 107,
    TLS_CONSUMER_QRP = 108,
    TLS_CONSUMER_QMM = 109,
    TLS_CONSUMER_QSE = 110,
    TLS_CONSUMER_QDP = 111,
    TLS_CONSUMER_QSM = 114,
    /* NDMP libraries */
    TLS_CONSUMER_NP = 150,
    TLS_CONSUMER_NDMP = 151
};

/* Valid consumer numbers are 1 to 254. */
#define TLS_CONSUMER_MIN 1
#define TLS_CONSUMER_MAX 254

FSP_BEGIN_DECLS

/* The calling thread's block of a module, made on first use.
 *   consumer  the module's number (TLS_CONSUMER_*)
 *   size      bytes of a new block (zero-filled); an existing block is
 *             returned as it is, whatever its size
 * Creates the thread's array when it has none. Returns the block, or null
 * (with its "tls:" line) for a consumer outside TLS_CONSUMER_MIN to
 * TLS_CONSUMER_MAX or when memory runs out. */
FSP_API void *tls__alloc_module_context(int consumer, int size);

/* Returns the calling thread's block of consumer, or null (with its "tls:"
 * line) for a bad consumer, a thread without an array, or an empty slot. */
FSP_API void *tls__get_module_context(int consumer);

/* Releases the calling thread's block of consumer and clears its slot. An
 * empty slot is no error; a bad consumer, a thread without an array, or a
 * thread that does not own the array it runs on (a borrowed one) gets its
 * "tls:" line and nothing is released. */
FSP_API void tls__free_module_context(int consumer);

/* Returns the calling thread's context array, or null when it has none. */
FSP_API void *tls__get_context(void);

/* Installs array (another thread's, or null) as the calling thread's context
 * array: the thread then shares that thread's module state. Returns the
 * array installed before (to be installed again when the work is done), or
 * null with a "tls:" line when the system refuses. */
FSP_API void *tls__set_context(void *array);

FSP_END_DECLS

#endif
