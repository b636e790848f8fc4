/* Text module (tx__): text lists, small text helpers, the tokenizer, quoting
 * and wildcard matching. State is per thread; call tx__init first. */
#ifndef KD_PLATFORM_TEXT_H
#define KD_PLATFORM_TEXT_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by tx__init. */
#define TX_VERSION 20100

/* The module's error codes (module 44, "ZID.tx"). */
#define TX_ERRORS(X)                                                                               \
    X(TX_ERR_NO_MEMORY, 0x20002C01, "out of memory")                                               \
    X(TX_ERR_NOT_FOUND, 0x20002C02, "text list entry not found")                                   \
    X(TX_ERR_DUPLICATE, 0x20002C03, "duplicate text list entry")                                   \
    X(TX_ERR_BAD_INDEX, 0x20002C04, "bad text list index")                                         \
    X(TX_ERR_ARG_TOO_LONG, 0x20002C05, "argument too long")                                        \
    X(TX_ERR_TOKEN_TOO_LONG, 0x20002C06, "token longer than permitted")                            \
    X(TX_ERR_VAR_SYNTAX, 0x20002C07, "variable syntax error")                                      \
    X(TX_ERR_VAR_NOT_FOUND, 0x20002C08, "variable name not found")                                 \
    X(TX_ERR_QUOTE_MISMATCH, 0x20002C09, "quote mismatch")                                         \
    X(TX_ERR_BAD_MODIFIERS, 0x20002C0A, "bad modifier(s)")                                         \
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

/* Module init, counted per thread. The first init initialises the memory
 * and error modules and registers the error table. Returns TX_VERSION. */
FSP_API int tx__init(void);
/* Module term: the last of the thread frees tx__tokenize's buffer and ends
 * the modules tx__init started. */
FSP_API void tx__term(void);

/* Text lists. Operations that take a tx_text_list ** create the list when
 * the pointer is null. */

/* Appends a heap copy of text. flags: TX_ADD_NO_DUPLICATE refuses a text
 * already present. Errors: TX_ERR_DUPLICATE, TX_ERR_NO_MEMORY (the list is
 * left as it was). */
FSP_API int tx__add_to_text_list(tx_text_list **plist, const char *text, int flags, int *err);
/* Index of the first entry equal to text. Error: TX_ERR_NOT_FOUND (*index
 * then 0), also for a null list. */
FSP_API int tx__find_in_text_list(const tx_text_list *l, const char *text, int *index, int *err);
/* Replaces entry index (0 to count - 1) with a copy of text. Errors:
 * TX_ERR_BAD_INDEX (also for a null list), TX_ERR_NO_MEMORY. */
FSP_API int tx__replace_in_text_list(tx_text_list *l, int index, const char *text, int *err);
/* Frees entry index (0 to count - 1) and moves the later ones up. Error:
 * TX_ERR_BAD_INDEX. */
FSP_API int tx__delete_from_text_list(tx_text_list *l, int index, int *err);
/* Frees every entry and the list and clears the pointer (null allowed).
 * Returns 1. */
FSP_API int tx__free_text_list(tx_text_list **plist);
/* *pdst becomes a new list of copies of src's entries (a null entry copied as
 * the empty text; null for a null src). Errors: those of
 * tx__add_to_text_list (the partial copy is freed). */
FSP_API int tx__copy_text_list(const tx_text_list *src, tx_text_list **pdst, int *err);
/* The bytes of all entries with their terminators; 0 for a null list. */
FSP_API int tx__bytes_in_text_list(const tx_text_list *l);
/* 1 when a and b hold equal entries in the same order (a null list equals an
 * empty one), else 0. */
FSP_API int tx__equiv_text_list(const tx_text_list *a, const tx_text_list *b);
/* Sorts the entries in ascending byte order (tx__compare_text). Returns 1. */
FSP_API int tx__sort_text_list(tx_text_list *l);
/* qsort comparator of two char * (a and b point to them): -1, 0 or 1 by
 * unsigned bytes. */
FSP_API int tx__compare_text(const void *a, const void *b);

/* A heap copy of text under the memory tag (release with mm__free); null
 * for a null text or when memory is short. */
FSP_API char *tx__malloc_and_copy(const char *tag, const char *text);
/* Keyword abbreviation: with minimum 0 or less, 1 when word equals keyword;
 * otherwise 1 when word has minimum to strlen(keyword) characters and begins
 * keyword (case matters). Else 0. */
FSP_API int tx__streq(const char *word, const char *keyword, int minimum);
/* Writes text into buf (4 * strlen(text) + 1 bytes) with every character
 * except letters, digits, "+,./;=_" and a "-" that is not first written as a
 * backslash and three octal digits. */
FSP_API void tx__escape_text(const char *text, char *buf);
/* The reverse of tx__escape_text into buf: "\\" gives a backslash, a
 * backslash and three octal digits below 256 that byte; any other backslash
 * is dropped. Returns 0. */
FSP_API int tx__normal_text(const char *text, char *buf);
/* Counts text up in place: its trailing letters or digits step like an
 * odometer ("Z" to "AA", "a9" to "a10"), or a 1 is appended.
 * TX_INCR_DIGITS_ONLY steps only a trailing number; TX_INCR_DASH puts a "-"
 * before an appended number unless the text ends in one. The buffer needs
 * two more bytes. Returns 0 for a null text, else 1. */
FSP_API int tx__incr_text_string(char *text, int flags);
/* format unchanged: 64-bit format specifiers are the same on every platform
 * this system builds for. */
FSP_API const char *tx__adjust_format(const char *format);

/* Reads the next token of s->cursor into token under s->flags (TX_TOK_*):
 * returns 1 for a token (possibly empty, as from ""), 0 with *err 0 at the
 * end of the input (blanks or a comment), 0 with *err set on an error:
 * TX_ERR_QUOTE_MISMATCH, TX_ERR_TOKEN_TOO_LONG, TX_ERR_ZERO_TOKEN_BUFFER,
 * TX_ERR_VAR_SYNTAX, TX_ERR_VAR_NOT_FOUND, TX_ERR_BAD_MODIFIERS. The buffer needs room for the
 * longest token (the rest of the text, or s->max_length with TX_TOK_MAX_LENGTH). */
FSP_API int tx__next_token_int(tx_token_state *s, char *token, int *err);
/* tx__next_token_int without the error code: 1 for a token, 0 at the end or
 * on an error. */
FSP_API int tx__next_token(tx_token_state *s, char *token);
/* The form of text that the tokenizer reads back as one token: text itself
 * when it needs no quotes, else a double-quoted copy in a per-thread buffer
 * good until the next call on the thread ("OUT OF MEMORY" when it cannot
 * grow). */
FSP_API const char *tx__tokenize(const char *text);
/* *plist becomes the list of text's tokens (quotes, "#" ordinary, escapes);
 * a null or empty text gives a null list, and a tokenizer error ends the
 * list quietly. Errors: those of tx__add_to_text_list. */
FSP_API int tx__string_to_text_list(const char *text, tx_text_list **plist, int *err);
/* *pstring becomes a new heap text (mm__free) of the entries in their
 * tx__tokenize forms, separated by blanks; null for an empty list. Error:
 * TX_ERR_NO_MEMORY. */
FSP_API int tx__text_list_to_string(const tx_text_list *l, char **pstring, int *err);

/* 1 when text matches pattern ("*", "?", "[a-z]", "[^...]", "\" quoting),
 * else 0. mode TX_WILD_TEXT matches plain text; TX_WILD_PATH keeps "*", "?"
 * and classes from matching "/". */
FSP_API int tx__wildmat(const char *text, const char *pattern, int mode);
/* tx__wildmat ignoring the case of letters throughout. */
FSP_API int tx__wildmat_case_ins(const char *text, const char *pattern, int mode);

FSP_END_DECLS

#endif
