// What the catalog table programs take alike on their command lines: the
// table type (-t), the output path (-o), the memory dump (-M) and the one
// path named without an option.
#ifndef KD_PROGRAMS_UTILITIES_TABLE_OPTIONS_H
#define KD_PROGRAMS_UTILITIES_TABLE_OPTIONS_H

#if !defined(DBDUMP_BUILDING) && !defined(DBLOAD_BUILDING)
#error "private header of the table programs"
#endif

#include <cstdio>
#include <string>

#include "core/catalog/catalog_database.h"
#include "platform/processes/option_parsing.h"

namespace kd::utilities
{

struct TableOptions {
    int type = 0;
    bool have_type = false, dump_mm = false;
    std::string output, path;
    bool have_output = false, have_path = false;
};

// The program's own codes of -M, -o and -t.
struct TableCodes {
    unsigned dump_mm, output, type;
};

// Takes item when it is the named path or one of the shared options: true,
// with *status 1 after printing why for a repeated or bad one. False for
// another option.
inline bool take_table_option(const go__item &item, const TableCodes &codes, TableOptions &o,
                              int *status)
{
    auto once = [&](bool &have, std::string &into, const char *what) {
        if (have) {
            std::fprintf(stderr, "redundant specification of %s path\n", what);
            *status = 1;
        }
        into = item.text;
        have = true;
    };
    if (item.code == GO_NAME) {
        once(o.have_path, o.path, "input");
        return true;
    }
    unsigned code = item.code & GO_CODE_MASK;
    if (code == codes.dump_mm) {
        o.dump_mm = true;
    } else if (code == codes.output) {
        once(o.have_output, o.output, "output");
    } else if (code == codes.type) {
        if (!qdb__text_to_otype(item.text, &o.type)) {
            std::fprintf(stderr, "invalid dbtype, %s\n", item.text);
            *status = 1;
        }
        o.have_type = true;
    } else {
        return false;
    }
    return true;
}

// After the options: false after printing why when no table type was given.
inline bool table_type_given(const TableOptions &o)
{
    if (o.have_type) return true;
    std::fputs("database type (-t dbtype) argument is required\n", stderr);
    return false;
}

} // namespace kd::utilities

#endif
