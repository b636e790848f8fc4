/* Uuids and uuid lists (uu__).
 *
 * A uuid is 16 bytes {time_low, time_mid, time_hi, bytes[8]} in host byte
 * order. Its text form is 36 lower-case characters
 * "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; its network form has time_low,
 * time_mid and time_hi in network byte order and the 8 bytes unchanged.
 *
 * A uuid list is one heap block; the caller holds a pointer to it, null
 * meaning empty. */
#ifndef KD_PLATFORM_UUID_H
#define KD_PLATFORM_UUID_H

#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* A uuid in host byte order. */
typedef struct uu_uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi;
    uint8_t bytes[8];
} uu_uuid;

/* A uuid list: room for capacity uuids, count of them in use. */
typedef struct uu_list {
    int32_t capacity;
    int32_t count;
    uu_uuid uuids[];
} uu_list;

/* Length of the text form, without and with its terminator. */
#define UU_STRING_LEN 36
#define UU_STRING_SIZE 37

/* uu__add_to_uuid_list: refuse a uuid that is already in the list. */
#define UU_NO_DUPLICATES 1

/* The module's error codes (module 41, "ZID uuid mgr"). */
#define UU_ERRORS(X)                                                                               \
    X(UU_ERR_BAD_VERSION, 0x20002901, "uuid contains bad version")                                 \
    X(UU_ERR_INVALID_STRING, 0x20002902, "given string is invalid")                                \
    X(UU_ERR_NO_802_ADDRESS, 0x20002903, "cannot obtain 802 address")                              \
    X(UU_ERR_SEQUENCE_OVERFLOW, 0x20002904, "sequence overflow")                                   \
    X(UU_ERR_NO_MEMORY, 0x20002905, "out of memory")                                               \
    X(UU_ERR_NOT_FOUND, 0x20002906, "UUID not found in list")                                      \
    X(UU_ERR_DUPLICATE, 0x20002907, "duplicate UUID found in list")                                \
    X(UU_ERR_NO_SOCKET, 0x20002908, "cannot obtain socket")                                        \
    X(UU_ERR_NO_FILE_DESC, 0x20002909, "cannot obtain file desc")                                  \
    X(UU_ERR_NO_KERNEL_INFO, 0x2000290A, "cannot obtain kernal info")
/* Codes without a text of their own: er__text gives the generic
 * "error code ..." text with the module title. */
#define UU_ERRORS_WITHOUT_TEXT(X) X(UU_ERR_BAD_INDEX, 0x2000290B, "bad uuid list index")
enum { UU_ERRORS(ER_CODE_CONSTANT) UU_ERRORS_WITHOUT_TEXT(ER_CODE_CONSTANT) };

FSP_BEGIN_DECLS

/* The nil uuid: 16 zero bytes. */
FSP_API extern const uu_uuid uu__nil;

/* Module init, counted per thread: the first initialises the memory, error
 * and time modules and registers the error table. Returns 10000. */
FSP_API int uu__init(void);
/* Module term: the last of the thread ends the modules uu__init started. */
FSP_API void uu__term(void);

/* A new random (version 4) uuid into *u. Error: the system code of a failed
 * read of random bytes. */
FSP_API int uu__create(uu_uuid *u, int *err);
/* The text form into buf (UU_STRING_SIZE bytes). Returns 1. */
FSP_API int uu__to_string(const uu_uuid *u, char *buf);
/* Reads the text form (either case); characters after the last field are
 * ignored unless they continue its digits. Error: UU_ERR_INVALID_STRING (u
 * unchanged). */
FSP_API int uu__from_string(uu_uuid *u, const char *text, int *err);
/* -1, 0 or 1: by time_low, time_mid, time_hi (unsigned), then the bytes. */
FSP_API int uu__compare(const uu_uuid *a, const uu_uuid *b);
/* The network form of host into net (the two may be the same record).
 * Returns 1. */
FSP_API int uu__to_network(const uu_uuid *host, uu_uuid *net);
/* The host form of net into host (the two may be the same record). Returns
 * 1. */
FSP_API int uu__from_network(uu_uuid *host, const uu_uuid *net);

/* Appends a copy of u, creating the list when *plist is null; flags
 * UU_NO_DUPLICATES refuses one already present. Errors: UU_ERR_DUPLICATE,
 * UU_ERR_NO_MEMORY (the list unchanged). */
FSP_API int uu__add_to_uuid_list(uu_list **plist, const uu_uuid *u, int flags, int *err);
/* Index of the first uuid equal to u (0 and UU_ERR_NOT_FOUND when none). */
FSP_API int uu__find_in_uuid_list(const uu_list *l, const uu_uuid *u, int *index, int *err);
/* Removes the entry at index (0 to count - 1), moving later ones up. Error:
 * UU_ERR_BAD_INDEX. */
FSP_API int uu__delete_from_uuid_list(uu_list **plist, int index, int *err);
/* 1 when both lists hold the same uuids in the same order (null = empty). */
FSP_API int uu__equiv_uuid_list(const uu_list *a, const uu_list *b);
/* Sets *pdst to a new list holding the uuids of src (null when src is
 * empty). Error: UU_ERR_NO_MEMORY. */
FSP_API int uu__copy_uuid_list(const uu_list *src, uu_list **pdst, int *err);
/* Frees the list and clears the pointer. Returns 1. */
FSP_API int uu__free_uuid_list(uu_list **plist);

FSP_END_DECLS

#endif
