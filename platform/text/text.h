/* Text module (tx__): text lists, small text helpers, the tokenizer, quoting
 * and wildcard matching. State is per thread; call tx__init first. */
#ifndef KD_PLATFORM_TEXT_H
#define KD_PLATFORM_TEXT_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by tx__init. */
#define TX_VERSION 20100

/* The module's error codes (module 44, "ZID.tx"). */
#define TX_ERRORS(X) \
    X(TX_ERR_NO_MEMORY, 0x20002C01, "out of memory") \
    X(TX_ERR_NOT_FOUND, 0x20002C02, "text list entry not found") \
    X(TX_ERR_DUPLICATE, 0x20002C03, "duplicate text list entry") \
    X(TX_ERR_BAD_INDEX, 0x20002C04, "bad text list index") \
    X(TX_ERR_ARG_TOO_LONG, 0x20002C05, "argument too long") \
    X(TX_ERR_TOKEN_TOO_LONG, 0x20002C06, "token longer than permitted") \
    X(TX_ERR_VAR_SYNTAX, 0x20002C07, "variable syntax error") \
    X(TX_ERR_VAR_NOT_FOUND, 0x20002C08, "variable name not found") \
    X(TX_ERR_QUOTE_MISMATCH, 0x20002C09, "quote mismatch") \
    X(TX_ERR_BAD_MODIFIERS, 0x20002C0A, "bad modifier(s)") \
    X(TX_ERR_ZERO_TOKEN_BUFFER, 0x20002C0B, "token buffer is of zero length")
enum { TX_ERRORS(ER_CODE_CONSTANT) };

/* A text list: one heap block with room for `capacity` entries, `count` of
 * them in use, each a separate heap copy of a string. A null pointer is the
 * empty list. */
typedef struct tx_text_list {
    int capacity;
    int count;
    char *entries[];
} tx_text_list;

/* tx__add_to_text_list flags */
#define TX_ADD_NO_DUPLICATE 0x0001

/* tx__incr_text_string flags */
#define TX_INCR_DIGITS_ONLY 0x0001
#define TX_INCR_DASH 0x0002

/* Tokenizer flags (16-bit word in the state). */
#define TX_TOK_LINE_START 0x0001
#define TX_TOK_PREFIX 0x0002
#define TX_TOK_QUOTES 0x0004
#define TX_TOK_HASH_ORDINARY 0x0008
#define TX_TOK_STOP_AT_DIGIT 0x0010
#define TX_TOK_NO_ESCAPES 0x0020
#define TX_TOK_BACKSLASH_IS_SLASH 0x0040
#define TX_TOK_VARIABLES 0x0080
#define TX_TOK_LOOKUP 0x0100
#define TX_TOK_MODIFIERS 0x0200
#define TX_TOK_OWN_ESCAPE 0x0400
#define TX_TOK_COMMAS 0x0800
#define TX_TOK_MAX_LENGTH 0x1000

/* Variable lookup: returns the value of name or null; a non-zero value stored
 * in *extra_flags is OR-ed into the state's flags. */
typedef const char *(*tx_lookup_routine)(void *arg, const char *name, int *extra_flags);

/* Tokenizer state, owned by the caller and passed to every call. */
typedef struct tx_token_state {
    const char *cursor;       /* next unread character */
    unsigned short flags;     /* TX_TOK_* */
    char first_quote;         /* quote that opened the token's first section */
    char escape_char;         /* used instead of the backslash with TX_TOK_OWN_ESCAPE */
    char *unresolved;         /* name of a variable without value, in the token buffer */
    void *lookup_arg;         /* passed to lookup */
    tx_lookup_routine lookup; /* with TX_TOK_LOOKUP */
    int max_length;           /* with TX_TOK_MAX_LENGTH: token buffer size, terminator included */
} tx_token_state;

/* tx__wildmat modes */
#define TX_WILD_TEXT 1
#define TX_WILD_PATH 2

FSP_BEGIN_DECLS

FSP_API int tx__init(void);
FSP_API void tx__term(void);

/* Text lists */
FSP_API int tx__add_to_text_list(tx_text_list **plist, const char *text, int flags, int *err);
FSP_API int tx__find_in_text_list(const tx_text_list *l, const char *text, int *index, int *err);
FSP_API int tx__replace_in_text_list(tx_text_list *l, int index, const char *text, int *err);
FSP_API int tx__delete_from_text_list(tx_text_list *l, int index, int *err);
FSP_API int tx__free_text_list(tx_text_list **plist);
FSP_API int tx__copy_text_list(const tx_text_list *src, tx_text_list **pdst, int *err);
FSP_API int tx__bytes_in_text_list(const tx_text_list *l);
FSP_API int tx__equiv_text_list(const tx_text_list *a, const tx_text_list *b);
FSP_API int tx__sort_text_list(tx_text_list *l);
FSP_API int tx__compare_text(const void *a, const void *b);

/* Text helpers */
FSP_API char *tx__malloc_and_copy(const char *tag, const char *text);
FSP_API int tx__streq(const char *word, const char *keyword, int minimum);
FSP_API void tx__escape_text(const char *text, char *buf);
FSP_API int tx__normal_text(const char *text, char *buf);
FSP_API int tx__incr_text_string(char *text, int flags);
FSP_API const char *tx__adjust_format(const char *format);

/* Tokenizer, quoting and conversions */
FSP_API int tx__next_token_int(tx_token_state *s, char *token, int *err);
FSP_API int tx__next_token(tx_token_state *s, char *token);
FSP_API const char *tx__tokenize(const char *text);
FSP_API int tx__string_to_text_list(const char *text, tx_text_list **plist, int *err);
FSP_API int tx__text_list_to_string(const tx_text_list *l, char **pstring, int *err);

/* Wildcard matching */
FSP_API int tx__wildmat(const char *text, const char *pattern, int mode);
FSP_API int tx__wildmat_case_ins(const char *text, const char *pattern, int mode);

FSP_END_DECLS

#endif
