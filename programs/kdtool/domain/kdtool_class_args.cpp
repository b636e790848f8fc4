// The options of the class commands: the rights table in its listing
// order, the option tables, and the parse into masks and levels that every
// class command reads.
#include <cstring>

#include "core/objects/class_objects.h"
#include "core/tools/tools.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the words of a class command into the cvt_class_args its handler reads. The handler passes
// its option table to cvt__parse_class_args, which runs the option parser and gives each item to
// parse_one to store as a name, a mask bit, a level or a flag. A right's bit number ties the
// rights table, the option codes and the masks together, so a new right needs a row in the rights
// table and in each option table that should accept it. The first error prints its message, ends
// the parse and frees the record.
constexpr unsigned kValue = GO_TAKES_VALUE;

// The rights in the order lsclass lists them and the options match them;
// bit 9 has no name and no option.
const cvt_class_right kRights[] = {
    {"listconfig", 0}, {"modself", 1},      {"modconfig", 2},   {"modcatalog", 18},
    {"backupself", 3}, {"backuppriv", 4},   {"listownjobs", 5}, {"modownjobs", 6},
    {"restself", 7},   {"restpriv", 8},     {"mailinput", 10},  {"mailerrors", 11},
    {"mailrekey", 17}, {"querydevs", 13},   {"managedevs", 12}, {"listanyjob", 14},
    {"modanyjob", 15}, {"tervaneuser", 16}, {nullptr, 0},
};

// Null for a number without a row, such as 9, which parse_one reports as an internal error.
const cvt_class_right *find_right(int number)
{
    for (const cvt_class_right *r = kRights; r->name != nullptr; ++r)
        if (r->number == number) return r;
    return nullptr;
}

// One --browse, --trvrights or --fsrights value into its level.
bool parse_level(const char *value, int *level, int *given, int browse, const char *option,
                 const char *letter, const char *what)
{
    // The given flag also catches repeats: a second --browse is refused even with the same value.
    if (*given) {
        cvt__error(0, "Error: only one --%s/-%s specification is permitted.\n", option, letter);
        return false;
    }
    // Browse levels and access levels have separate decoders; the browse argument picks one.
    const int ok =
        browse ? qcl__decode_browse_rights(value, level) : qcl__decode_access_rights(value, level);
    if (!ok) {
        cvt__error(0, "Error: bad %s rights specification.\n", what);
        return false;
    }
    *given = 1;
    return true;
}

// Stores one parsed item in the record; false, after a message, stops the whole parse.
bool parse_one(cvt_class_args *a, const go__item &it, unsigned char *states)
{
    // Drops flag bits such as kValue, so that the code compares equal to the plain CVT_COPT_
    // constants.
    const unsigned code = it.code & GO_CODE_MASK;
    const char *v = it.text != nullptr ? it.text : "";
    if (it.code == GO_NAME) {
        int err = 0;
        if (!tx__add_to_text_list(&a->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // The 32 codes from 0x100 to 0x11F stand for bits 0 to 31, the width of the masks and of
    // states. For --modconfig the code is 0x102, which gives number 2 and bit 0x4.
    if (code >= CVT_COPT_RIGHT && code < CVT_COPT_RIGHT + 32) {
        const cvt_class_right *r = find_right(static_cast<int>(code - CVT_COPT_RIGHT));
        if (r == nullptr) {
            cvt__error(0, "Internal error: missing class case 0x%X\n", it.code);
            return false;
        }
        // Each right has its own slot in states that lasts for the whole parse, so a repeated
        // option meets the value its first use left there.
        if (!cvt__parse_yes_no_option(r->name, &states[r->number], v)) return false;
        const uint32_t bit = 1u << r->number;
        // Whatever is accepted but is not CVT_YES goes into the no mask; a right never mentioned
        // is in neither, which is how chclass knows to leave it alone.
        if (states[r->number] == CVT_YES)
            a->yes_mask |= bit;
        else
            a->no_mask |= bit;
        a->given_mask |= bit;
        return true;
    }
    switch (code) {
    case CVT_COPT_BROWSE:
        return parse_level(v, &a->browse, &a->browse_given, 1, "browse", "b", "browse");
    case CVT_COPT_TERVANE:
        return parse_level(v, &a->tervane, &a->tervane_given, 0, "trvrights", "O", "tervane");
    case CVT_COPT_FS:
        return parse_level(v, &a->file_system, &a->file_system_given, 0, "fsrights", "F",
                           "filesystem");
    case CVT_COPT_ABBREVIATE:
        a->abbreviate = 1;
        return true;
    case CVT_COPT_LONG:
        a->long_form = 1;
        return true;
    case CVT_COPT_SHORT:
        a->short_form = 1;
        return true;
    case CVT_COPT_NOQUERY:
        a->no_query = CVT_CONFIRM_ALL;
        return true;
    default:
        break;
    }
    // Reached only when an option table holds a code that has no case above.
    cvt__error(0, "Internal error: missing class case 0x%X\n", it.code);
    return false;
}

} // namespace

// RIGHT(2) is kValue | 0x102. Starting at 0x100 keeps the rights clear of the small codes 1 to 7
// used by the other options.
#define RIGHT(n) (kValue | (CVT_COPT_RIGHT + (n)))
extern "C" {

// The rows both commands share, mkclass's order.
const go__option cvt__mkclass_options[] = {
    {'c', "modcatalog", 5, RIGHT(18)},
    {'L', "listconfig", 2, RIGHT(0)},
    {'m', "modself", 4, RIGHT(1)},
    {'M', "modconfig", 5, RIGHT(2)},
    {'k', "backupself", 9, RIGHT(3)},
    {'K', "backuppriv", 9, RIGHT(4)},
    {'b', "browse", 2, kValue | CVT_COPT_BROWSE},
    {'g', "mailrekey", 5, RIGHT(17)},
    {'o', "trvuser", 0, RIGHT(16)},
    {'O', "trvrights", 7, kValue | CVT_COPT_TERVANE},
    {'F', "fsrights", 7, kValue | CVT_COPT_FS},
    {'r', "restself", 5, RIGHT(7)},
    {'R', "restpriv", 5, RIGHT(8)},
    {'i', "mailinput", 5, RIGHT(10)},
    {'e', "mailerrors", 5, RIGHT(11)},
    {'q', "querydevs", 2, RIGHT(13)},
    {'d', "managedevs", 7, RIGHT(12)},
    {'j', "listownjobs", 5, RIGHT(5)},
    {'J', "modownjobs", 4, RIGHT(6)},
    {'y', "listanyjob", 5, RIGHT(14)},
    {'Y', "modanyjob", 4, RIGHT(15)},
    {0, nullptr, 0, 0},
};
// The same rows as for mkclass, but with mailrekey last.
const go__option cvt__chclass_options[] = {
    {'c', "modcatalog", 5, RIGHT(18)},
    {'L', "listconfig", 2, RIGHT(0)},
    {'m', "modself", 4, RIGHT(1)},
    {'M', "modconfig", 5, RIGHT(2)},
    {'k', "backupself", 9, RIGHT(3)},
    {'K', "backuppriv", 9, RIGHT(4)},
    {'b', "browse", 2, kValue | CVT_COPT_BROWSE},
    {'o', "trvuser", 0, RIGHT(16)},
    {'O', "trvrights", 7, kValue | CVT_COPT_TERVANE},
    {'F', "fsrights", 7, kValue | CVT_COPT_FS},
    {'r', "restself", 5, RIGHT(7)},
    {'R', "restpriv", 5, RIGHT(8)},
    {'i', "mailinput", 5, RIGHT(10)},
    {'e', "mailerrors", 5, RIGHT(11)},
    {'q', "querydevs", 2, RIGHT(13)},
    {'d', "managedevs", 7, RIGHT(12)},
    {'j', "listownjobs", 5, RIGHT(5)},
    {'J', "modownjobs", 4, RIGHT(6)},
    {'y', "listanyjob", 5, RIGHT(14)},
    {'Y', "modanyjob", 4, RIGHT(15)},
    {'g', "mailrekey", 5, RIGHT(17)},
    {0, nullptr, 0, 0},
};
// The mkclass rows in the same order, here used to select classes, followed by three display
// options that take no value.
const go__option cvt__lsclass_options[] = {
    {'c', "modcatalog", 5, RIGHT(18)},
    {'L', "listconfig", 2, RIGHT(0)},
    {'m', "modself", 4, RIGHT(1)},
    {'M', "modconfig", 5, RIGHT(2)},
    {'k', "backupself", 9, RIGHT(3)},
    {'K', "backuppriv", 9, RIGHT(4)},
    {'b', "browse", 2, kValue | CVT_COPT_BROWSE},
    {'g', "mailrekey", 5, RIGHT(17)},
    {'o', "trvuser", 0, RIGHT(16)},
    {'O', "trvrights", 7, kValue | CVT_COPT_TERVANE},
    {'F', "fsrights", 7, kValue | CVT_COPT_FS},
    {'r', "restself", 5, RIGHT(7)},
    {'R', "restpriv", 5, RIGHT(8)},
    {'i', "mailinput", 5, RIGHT(10)},
    {'e', "mailerrors", 5, RIGHT(11)},
    {'q', "querydevs", 2, RIGHT(13)},
    {'d', "managedevs", 7, RIGHT(12)},
    {'j', "listownjobs", 5, RIGHT(5)},
    {'J', "modownjobs", 4, RIGHT(6)},
    {'y', "listanyjob", 5, RIGHT(14)},
    {'Y', "modanyjob", 4, RIGHT(15)},
    {'a', "abbreviate", 2, CVT_COPT_ABBREVIATE},
    {'l', "long", 0, CVT_COPT_LONG},
    {'s', "short", 0, CVT_COPT_SHORT},
    {0, nullptr, 0, 0},
};
// Both spellings share one code, so parse_one needs only one case for them.
const go__option cvt__rmclass_options[] = {
    {'-', "nq", 0, CVT_COPT_NOQUERY},
    {'-', "noquery", 0, CVT_COPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// The table is static: callers walk it to the null name and must not free it.
const cvt_class_right *cvt__class_rights(void)
{
    return kRights;
}

int cvt__parse_class_args(int argc, char **argv, const go__option *table, cvt_class_args *out)
{
    // Zeroed before anything can fail, so that cvt__free_class_args always meets either a null or
    // a real list.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // Skips the command word. With argc 0 it passes no words and leaves argv alone instead of
    // stepping past it.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    unsigned char states[32] = {};
    go__item it{};
    bool ok = true;
    // Testing ok first means that no further item is read after an error.
    while (ok && go__next(r, &it))
        ok = parse_one(out, it, states);
    go__free(&r);
    // Checked after the loop because the two options may come in either order.
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short\n");
        ok = false;
    }
    if (!ok) cvt__free_class_args(out);
    return ok ? 1 : 0;
}

// Zeroing after the free leaves no stale list pointer or mask behind in the record.
void cvt__free_class_args(cvt_class_args *args)
{
    tx__free_text_list(&args->names);
    std::memset(args, 0, sizeof *args);
}

// Takes a bit number, not a mask: modconfig is 2, not 0x4. It prints the refusal itself, so
// handlers just return 1.
int cvt__need_right(int right)
{
    if (qtl__user_has(right)) return 1;
    cvt__error(0, "Error: no right to perform requested operation\n");
    return 0;
}

} // extern "C"
#undef RIGHT
