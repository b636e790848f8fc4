// The passes over the text and the writing of one record.
#include "programs/utilities/dbload/internal/dbload_internal.h"

#include <cstdio>
#include <cstring>

#include "compat/isam/trvdisam.h"
#include "platform/errors/errors.h"
#include "platform/isam/isam_access.h"

namespace
{

// Translates a copy, so that iserrno itself keeps the value the ISAM call left.
int isam_error()
{
    int err = iserrno;
    is__xlate_error(&err);
    return err;
}

using FieldParser = int (*)(tx_token_state *, const char *, unsigned char *);

// A type without a parser gives nullptr, which makes dbload__pass return 0 before it reads a line.
FieldParser field_parser(int type)
{
    switch (type) {
    case QDB_VOLUME:
        return dbload__volume_field;
    case QDB_ARCHIVE:
        return dbload__section_field;
    case QDB_QMTPIECE:
        return dbload__piece_field;
    case QDB_WORKLIST:
        return dbload__worklist_field;
    }
    return nullptr;
}

} // namespace

// Replaces the record with the area's object id, or adds it when the table has none. Returns 1
// when written and 0 after printing a message. The area stays in host order: the conversion is
// made in the table's own record buffer.
int dbload__write_record(qdb_table *table, int type, unsigned char *area, long *next_uid)
{
    int32_t oid;
    std::memcpy(&oid, area, 4);
    qdb_item_value key{};
    key.words[0] = oid;
    int32_t found_oid = 0;
    int created = 0, err = 0;
    bool found = qdb__local_find_object(table, QDB_ITEM_OID, &key, 0, &found_oid, &created, &err);
    // Not found is the normal way to a new record; any other error ends the call before the table
    // is touched.
    if (!found && err != QDB_ERR_NOT_FOUND) {
        er__printf(err, "can't locate object id %d in database", oid);
        return 0;
    }
    int fd = -1, reclen = 0;
    unsigned char *record = nullptr;
    if (!qdb__table_parts(table, &fd, &reclen, &record, &err)) {
        er__printf(err, "can't locate object id %d in database", oid);
        return 0;
    }
    // The two lengths may differ. A longer table record ends in zeros, and a shorter one takes
    // just the front of the area.
    int len = reclen < DBLOAD_AREA_LEN ? reclen : DBLOAD_AREA_LEN;
    std::memset(record, 0, size_t(reclen));
    std::memcpy(record, area, size_t(len));
    int written = 1;
    if (found) {
        qdb__hton_obj(type, record, len);
        // This rewrites the current record, so it relies on the look-up above having made the
        // found one current; no ISAM read may come in between.
        if (isrewcurr(fd, reinterpret_cast<char *>(record)) != 0) {
            er__printf(isam_error(), "cannot rewrite object id %d", oid);
            written = 0;
        }
    } else {
        // The table's counter has to be past this id before the record goes in, or a later add
        // could be given the same id. With *next_uid at 151, id 300 moves it to 301, while id 20
        // leaves it alone.
        if (oid >= *next_uid) {
            *next_uid = long(oid) + 1;
            if (issetunique(fd, *next_uid) != 0) {
                er__printf(isam_error(), "cannot reset unique id in database file");
                std::memset(record, 0, 4);
                return 0;
            }
        }
        qdb__hton_obj(type, record, len);
        if (iswrcurr(fd, reinterpret_cast<char *>(record)) != 0) {
            er__printf(isam_error(), "cannot write new record for object id %d", oid);
            written = 0;
        }
    }
    // The buffer belongs to the table and outlives this call, so the object id is wiped from it.
    std::memset(record, 0, 4);
    return written;
}

// Reads the whole text once. Bad lines are reported and counted in *errors without stopping the
// pass; 0 is returned for a type without a parser, a failed rewind or a read error.
int dbload__pass(FILE *input, qdb_table *table, int type, int pass, long *next_uid, int *errors,
                 int *records, int32_t *highest)
{
    *errors = 0;
    *records = 0;
    *highest = 0;
    FieldParser parse_field = field_parser(type);
    // Going back to the start lets one open file serve both passes, which is why the input must be
    // seekable.
    if (parse_field == nullptr || std::fseek(input, 0, SEEK_SET) != 0) return 0;
    clearerr(input);
    unsigned char area[DBLOAD_AREA_LEN];
    bool open_record = false;
    // A record has no end mark. It is complete when the next OID line or the end of the input
    // comes, and is counted in either pass but written just in the writing one.
    auto finish = [&]() {
        if (!open_record) return;
        ++*records;
        if (pass == DBLOAD_WRITE_PASS && table != nullptr)
            dbload__write_record(table, type, area, next_uid);
        open_record = false;
    };

    char line[DBLOAD_LINE_MAX];
    char label[DBLOAD_LINE_MAX];
    bool in_comment = false; // the rest of a long comment line goes with it
    int got;
    // The number goes up with each read, so the rest of a line longer than the buffer has a number
    // of its own.
    for (int number = 1; (got = dbload__read_line(input, sizeof line, line)) != 0; ++number) {
        bool continued = in_comment;
        in_comment = false;
        if (continued) {
            // A comment of three pieces stays skipped through the middle one; the piece that ends
            // the line ends the comment.
            in_comment = got == DBLOAD_LINE_PIECE;
            continue;
        }
        tx_token_state tokens{};
        tokens.cursor = line;
        tokens.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;
        if (!kd::dbload::next_word(&tokens, label) || label[0] == '\0') continue;
        if (label[0] == '#') {
            in_comment = got == DBLOAD_LINE_PIECE;
            continue;
        }
        size_t n = std::strlen(label);
        bool ok = true;
        if (label[n - 1] != ':') {
            std::fputs("malformed tag (no ':')", stderr);
            ok = false;
        } else {
            label[n - 1] = '\0';
            if (std::strcmp(label, "OID") == 0) {
                // The earlier record has to be finished first, since the next call clears the area
                // it is still in. If the new id is bad no record is open, and the field lines
                // after it are reported as data before an OID.
                finish();
                dbload__new_record(type, area);
                int32_t oid;
                if (!dbload__parse_int(&tokens, &oid)) {
                    std::fputs("no object id appears", stderr);
                    ok = false;
                } else {
                    std::memcpy(area, &oid, 4);
                    if (oid > *highest) *highest = oid;
                    open_record = true;
                }
            } else if (!open_record) {
                std::fputs("object data appears before an OID", stderr);
                ok = false;
            } else {
                ok = parse_field(&tokens, label, area) != 0;
            }
        }
        if (!ok) {
            // The message was begun without a line end by the check or field parser that failed;
            // this completes it.
            std::fprintf(stderr, " on line %d\n", number);
            ++*errors;
        }
    }
    // The last record has no OID line after it to close it.
    finish();
    return std::ferror(input) ? 0 : 1;
}
