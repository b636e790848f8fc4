/* dbload: the catalog table text (programs/utilities/dbdump/README.md) read
 * back into a table. The input is read twice: the first pass checks every
 * line and counts the records, the second writes them.
 *
 * The operations have C linkage and are exported from the program; the
 * tests link the same objects. A failing line's message goes to standard
 * error (uuid conversions through er__printf) and is followed by " on line
 * %d\n". */
#ifndef KD_PROGRAMS_DBLOAD_H
#define KD_PROGRAMS_DBLOAD_H

#include <stdint.h>
#include <stdio.h>

#include "core/catalog/catalog_database.h"
#include "platform/text/text.h"

#define DBLOAD_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define DBLOAD_BEGIN_DECLS extern "C" {
#define DBLOAD_END_DECLS }
#else
#define DBLOAD_BEGIN_DECLS
#define DBLOAD_END_DECLS
#endif

/* A line buffer: a line is read in pieces of at most DBLOAD_LINE_MAX - 1
 * characters, so the rest of a longer one reads as a further line. */
#define DBLOAD_LINE_MAX 150
/* The record under construction: room for the largest record. */
#define DBLOAD_AREA_LEN QDB_QMTPIECE_LEN

/* What dbload__read_line returns for the first part of a longer line. */
#define DBLOAD_LINE_PIECE 2

/* The passes of dbload__pass. */
#define DBLOAD_CHECK_PASS 1
#define DBLOAD_WRITE_PASS 2

DBLOAD_BEGIN_DECLS

/* Reads one line (at most size - 1 characters) of file into buffer without
 * its line end. Returns 1, DBLOAD_LINE_PIECE when the line goes on beyond
 * the buffer (the rest is read as a further line), or 0 at the end of the
 * input. */
DBLOAD_API int dbload__read_line(FILE *file, int size, char *buffer);

/* Take the tokenizer's next word and convert it: a signed 32-bit number
 * (base 0: decimal, "0x" hexadecimal, a leading "0" octal; a value up to
 * 0xFFFFFFFF is taken as the word it spells), an unsigned 64-bit number, an
 * unsigned 32-bit number, or a boolean word. Return 1, or 0 when there is
 * no word, or it is not wholly a number in range (a boolean word). */
DBLOAD_API int dbload__parse_int(tx_token_state *tokens, int32_t *value);
DBLOAD_API int dbload__parse_u64(tx_token_state *tokens, uint64_t *value);
DBLOAD_API int dbload__parse_uint(tx_token_state *tokens, uint32_t *value);
DBLOAD_API int dbload__parse_bool(tx_token_state *tokens, unsigned char *value);

/* Starts a record of type in area (DBLOAD_AREA_LEN bytes): all zero, then
 * the type's defaults in host order (volumes: kb remaining unknown in its
 * 64-bit field; sections: kb unknown in its 64-bit field; work list: the
 * word at 28 unknown and backup number 1). */
DBLOAD_API void dbload__new_record(int type, unsigned char *area);

/* Parse the value of one labelled line of their type into area (host order,
 * uuids in network form). A text is cut to its field less one. Return 1, or
 * 0 after printing the line's message (without " on line"). */
DBLOAD_API int dbload__volume_field(tx_token_state *tokens, const char *label, unsigned char *area);
DBLOAD_API int dbload__section_field(tx_token_state *tokens, const char *label,
                                     unsigned char *area);
DBLOAD_API int dbload__piece_field(tx_token_state *tokens, const char *label, unsigned char *area);
DBLOAD_API int dbload__worklist_field(tx_token_state *tokens, const char *label,
                                      unsigned char *area);

/* Writes the record in area (host order) into the open table: a record of
 * the same oid is rewritten in place, another is added; adding an oid at or
 * above *next_uid first makes *next_uid the oid plus one and stores it in
 * the table. Failures are printed; returns 1 when the record was written. */
DBLOAD_API int dbload__write_record(qdb_table *table, int type, unsigned char *area,
                                    long *next_uid);

/* One pass over input from its start. Pass DBLOAD_CHECK_PASS (table null)
 * checks the lines; DBLOAD_WRITE_PASS writes each record through
 * dbload__write_record. *errors: the lines that failed; *records: the
 * records read; *highest: the highest oid read (0: none). Returns 1, or 0
 * when the input cannot be rewound or read. */
DBLOAD_API int dbload__pass(FILE *input, qdb_table *table, int type, int pass, long *next_uid,
                            int *errors, int *records, int32_t *highest);

DBLOAD_END_DECLS

#endif
