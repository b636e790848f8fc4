/* The element state record: what the library manager knows of one element
 * of a tape library (88 bytes, the layout inventory replies carry). The
 * virtual library keeps its element table in the same record. */
#ifndef KD_CORE_DEVICES_ELEMENT_STATE_H
#define KD_CORE_DEVICES_ELEMENT_STATE_H

#include <stdint.h>

/* Bits of lm_element_state.flags; bits 8 to 15 hold the element status
 * byte (the low byte of the last error met when the element was sensed). */
#define LM_ES_VALID 0x0001     /* state known; else every other field is meaningless */
#define LM_ES_VACANT 0x0002    /* no medium */
#define LM_ES_UNLABELED 0x0004 /* medium present, no volume id known */
#define LM_ES_BCQ 0x0008       /* barcode questionable */
#define LM_ES_USE 0x0010       /* in the asking drive's use list (inventory replies) */
#define LM_ES_NSE 0x0020       /* carried unchanged */
#define LM_ES_CLEANING 0x0040  /* a cleaning tape */
#define LM_ES_STATUS_MASK 0xff00
#define LM_ES_STATUS_SHIFT 8

/* Longest volume id and barcode (each NUL-terminated in 34 bytes). */
#define LM_ID_MAX 31

typedef struct lm_element_state {
    uint16_t flags;
    uint8_t reserved[2];
    uint32_t lastse; /* storage element the medium came from; 0 none */
    union {
        uint32_t oid; /* volume catalog object id; 0 none */
        struct {
            int16_t uses;     /* a cleaning tape: uses so far */
            int16_t max_uses; /* ... and the most it takes */
        } clean;
    } u;
    char volume_id[34];
    char barcode[34];
    uint32_t scratch_pool; /* storage elements only */
    uint32_t mediainfo;
} lm_element_state;

#ifdef __cplusplus
static_assert(sizeof(lm_element_state) == 88, "the element state record is 88 bytes");
#endif

#endif
