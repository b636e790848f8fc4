/* The library commands' module file: init and term, the command and option
 * tables, splitting a line into words and parsing a command's options with
 * every check before anything reaches the library. */
#include "core/tools/internal/library_commands_internal.h"
#include "core/media/internal/library_client_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns a typed line or an argument vector into a Parsed record and hands it to run_command.
// rlm__command cuts the line into words, picks a row of kCommands and goes on into rlm__exec,
// which a caller that knows the command's number can enter directly. rlm__exec finds the session's
// handle, lets parse fill the record item by item through take_item, and then runs the command.
// resolve_spec and pack_cleaning_uses read that record afterwards, the first moving cursors kept
// in it. Failure is a return of 0 with the code in *err. The per-thread state holds just the
// running command's handle index, -1 between commands.
struct State {
    int index = -1; // the handle of the command in progress
};

using RlmModule = kd::Module<State, TLS_CONSUMER_RLM, RLM_VERSION>;

using InitFn = int (*)();
using TermFn = void (*)();

// rlm__init runs this table from front to back. A module added here needs its counterpart at the
// mirrored place in kTermOrder.
const InitFn kInitOrder[] = {mm__init,  er__init,  go__init,  tx__init,   tio__init, lm__init,
                             qcl__init, qdb__init, qde__init, qdv__init,  qlm__init, qnp__init,
                             rvd__init, qob__init, qor__init, cvcf__init, cvd__init, cvu__init,
                             qsd__init, qtl__init, th__init,  wst__init,  qmf__init, qmm__init};
// The reverse of kInitOrder, except that qlm__term is absent: it takes an error pointer and
// returns a result, so it does not fit TermFn. rlm__term calls it by hand right after qnp__term,
// which is its mirrored place.
const TermFn kTermOrder[] = {qmm__term, qmf__term, wst__term,  th__term,  qtl__term, qsd__term,
                             cvu__term, cvd__term, cvcf__term, qor__term, qob__term, rvd__term,
                             qnp__term, qdv__term, qde__term,  qdb__term, qcl__term, lm__term,
                             tio__term, tx__term,  go__term,   er__term,  mm__term};

// These codes share one word with the GO_ value flags in the option tables, and take_item
// separates them again with GO_CODE_MASK, so each must fit within that mask. Numbering starts at 1
// because the closing row of a table carries 0.
enum Option : unsigned {
    O_LONG = 1,
    O_FORCE,
    O_REQ,
    O_MOUNT,
    O_VOLUME,
    O_BARCODE,
    O_USES,
    O_MAXUSES,
    O_CAPACITY,
    O_SINK,
    O_ENCRYPTION,
    O_STEALTH,
    O_IMPORT,
    O_KDTAROPT,
    O_RETAIN,
    O_WRITEPROTECT,
    O_USE,
    O_IDENTIFY,
    O_UNLABELED,
};

// Value kinds to be or-ed with an Option code. A row without one of them is a plain switch such as
// --force, for which take_item reads neither text nor number.
constexpr unsigned kText = GO_TAKES_VALUE | GO_KIND_TEXT;
constexpr unsigned kDecimal = GO_TAKES_VALUE | GO_KIND_DECIMAL;
constexpr unsigned kInteger = GO_TAKES_VALUE | GO_KIND_INTEGER;
constexpr unsigned kDashText = kText | GO_VALUE_MUST_DASH;

#define ROW_END                                                                                    \
    {                                                                                              \
        0, nullptr, 0, 0                                                                           \
    }
// A letter has its meaning only within one table: -m is mount for loadvol, maxuses for insertvol
// and import for the import command. Codes, not letters, reach take_item, so the tables can differ
// freely.
const go__option kVolumeBarcode[] = {
    {'v', "volume", 3, kText | O_VOLUME}, {'b', "barcode", 3, kText | O_BARCODE}, ROW_END};
const go__option kLoad[] = {{'f', "force", 2, O_FORCE},
                            {'r', "req", 3, O_REQ},
                            {'m', "mount", 2, kText | O_MOUNT},
                            {'v', "volume", 3, kText | O_VOLUME},
                            {'b', "barcode", 3, kText | O_BARCODE},
                            ROW_END};
const go__option kLong[] = {{'l', "long", 4, O_LONG}, ROW_END};
const go__option kForce[] = {{'f', "force", 2, O_FORCE}, ROW_END};
const go__option kIdentify[] = {
    {'i', "import", 2, O_IMPORT}, {'o', "kdtaropt", 2, kDashText | O_KDTAROPT}, ROW_END};
const go__option kInsert[] = {{'v', "volume", 3, kText | O_VOLUME},
                              {'b', "barcode", 3, kText | O_BARCODE},
                              {'u', "uses", 3, kDecimal | O_USES},
                              {'m', "maxuses", 3, kDecimal | O_MAXUSES},
                              {'c', "capacity", 3, kInteger | O_CAPACITY},
                              {'k', "sink", 4, O_SINK},
                              {'e', "encryption", 3, kText | O_ENCRYPTION},
                              {'s', "stealth", 3, O_STEALTH},
                              ROW_END};
const go__option kExtract[] = {{'v', "volume", 3, kText | O_VOLUME},
                               {'b', "barcode", 3, kText | O_BARCODE},
                               {'r', "retain", 3, O_RETAIN},
                               {'s', "stealth", 3, O_STEALTH},
                               ROW_END};
const go__option kLabel[] = {{'b', "barcode", 3, kText | O_BARCODE},
                             {'f', "force", 2, O_FORCE},
                             {'o', "kdtaropt", 2, kDashText | O_KDTAROPT},
                             ROW_END};
// Serves both reusevol and unlabelvol, so an option added here appears in both commands.
const go__option kReuse[] = {
    {'f', "force", 2, O_FORCE}, {'o', "kdtaropt", 2, kDashText | O_KDTAROPT}, ROW_END};
const go__option kSet[] = {{'w', "writeprotect", 3, kText | O_WRITEPROTECT},
                           {'e', "encryption", 3, kText | O_ENCRYPTION},
                           ROW_END};
const go__option kClean[] = {{'f', "force", 2, O_FORCE}, {'u', "use", 3, kText | O_USE}, ROW_END};
// Here -u is already unlabeled and -m is import, so uses and maxuses take the capital letters,
// unlike in kInsert.
const go__option kImport[] = {{'i', "identify", 2, O_IDENTIFY},
                              {'m', "import", 3, O_IMPORT},
                              {'o', "kdtaropt", 2, kDashText | O_KDTAROPT},
                              {'u', "unlabeled", 3, O_UNLABELED},
                              {'e', "encryption", 3, kText | O_ENCRYPTION},
                              {'U', "uses", 3, kDecimal | O_USES},
                              {'M', "maxuses", 3, kDecimal | O_MAXUSES},
                              ROW_END};
const go__option kExport[] = {{'v', "volume", 3, kText | O_VOLUME},
                              {'b', "barcode", 3, kText | O_BARCODE},
                              {'f', "force", 2, O_FORCE},
                              ROW_END};
const go__option kNone[] = {ROW_END};
#undef ROW_END

// One row for each command, found by word in rlm__command and by number in rlm__exec.
struct Command {
    const char *word; // null: reached by number only
    // The fewest letters an abbreviation may have: with 3, "ins" reaches insertvol. For lsvol and
    // clean it equals the whole length, so they cannot be shortened.
    int minimum;
    int number;
    const go__option *options;
    // Set when the command works on a drive; rlm__exec then refuses a handle whose drive uuid is
    // nil.
    bool needs_drive;
    // Passed to the option parser as GO_OPTIONS_AFTER_NAMES. Only movevol has it off.
    bool options_after_names;
};

// In lookup order: a prefix goes to the first word it fits.
const Command kCommands[] = {
    {"movevol", 3, RLM_CMD_MOVEVOL, kVolumeBarcode, false, false},
    {"loadvol", 4, RLM_CMD_LOADVOL, kLoad, true, true},
    {"unloadvol", 6, RLM_CMD_UNLOADVOL, kLong, true, true},
    {"inventory", 5, RLM_CMD_INVENTORY, kForce, false, true},
    {"identifyvol", 5, RLM_CMD_IDENTIFYVOL, kIdentify, true, true},
    {"insertvol", 3, RLM_CMD_INSERTVOL, kInsert, false, true},
    {"exportvol", 3, RLM_CMD_EXPORTVOL, kExport, false, true},
    {"extractvol", 4, RLM_CMD_EXTRACTVOL, kExtract, false, true},
    {"labelvol", 3, RLM_CMD_LABELVOL, kLabel, true, true},
    {"reusevol", 3, RLM_CMD_REUSEVOL, kReuse, true, true},
    {"unlabelvol", 5, RLM_CMD_UNLABELVOL, kReuse, true, true},
    {"opendoor", 5, RLM_CMD_OPENDOOR, kLong, false, true},
    {"closedoor", 5, RLM_CMD_CLOSEDOOR, kLong, false, true},
    {"clean", 5, RLM_CMD_CLEAN, kClean, true, true},
    {"lsvol", 5, RLM_CMD_LSVOL, kLong, false, true},
    {"nop", 3, RLM_CMD_NOP, kLong, false, true},
    {"help", 1, RLM_CMD_HELP, kNone, false, true},
    {"go", 2, RLM_CMD_GO, kNone, false, true},
    {"quit", 1, RLM_CMD_QUIT, kNone, false, true},
    {nullptr, 0, RLM_CMD_SETVOL, kSet, false, true},
    {nullptr, 0, RLM_CMD_IMPORTVOL, kImport, false, true},
};

// Null when no row has the number, which rlm__exec reports as a bad command. The rows without a
// word can be found only this way.
const Command *by_number(int number)
{
    for (const Command &c : kCommands)
        if (c.number == number) return &c;
    return nullptr;
}

// Gives no message of its own; use complain when the user should be told why.
int malformed(int *err)
{
    return kd::rlm::fail(err, LM_ERR_MALFORMED_COMMAND);
}

// The text goes through "%s", so a percent sign in a message is printed as it stands.
int complain(int *err, const char *text)
{
    tio__printf(7, "%s", text);
    return malformed(err);
}

// A list option's entries, split at commas and newlines.
int take_list(std::vector<std::string> &list, const char *text, const char *empty_message, int *err)
{
    std::string item;
    // Empty entries are dropped, so "a,,b," gives just a and b.
    auto flush = [&]() {
        if (!item.empty()) list.push_back(item);
        item.clear();
    };
    for (const char *c = text; *c != '\0'; ++c)
        if (*c == ',' || *c == '\n')
            flush();
        else
            item += *c;
    // The last entry has no separator after it, so it is stored here.
    flush();
    // Reached with an empty list for a text such as "" or ",". A repeated option appends to the
    // same list, but parse refuses the repetition afterwards.
    if (list.empty()) return complain(err, empty_message);
    // Entries become the text of a Spec later, so they keep the same limit that resolve_spec
    // applies to names.
    for (const std::string &e : list)
        if (e.size() > RLM_SPEC_MAX) return malformed(err);
    return 1;
}

// Returns 0 without setting an error and leaves *value alone when the text is no boolean; the
// caller chooses the message.
int take_bool(const char *text, bool *value)
{
    unsigned char v = 0;
    if (!cvu__decode_bool(text, &v)) return 0;
    *value = v != 0;
    return 1;
}

// Pairs an option with the message for its second use. Each option that once_flag knows needs a
// row here: without one, take_item finds no message and lets the repetition pass.
struct OnceRule {
    unsigned option;
    const char *message;
};
const OnceRule kOnce[] = {
    {O_IDENTIFY, "Error: identify can be specified only once.\n"},
    {O_IMPORT, "Error: import can be specified only once.\n"},
    {O_UNLABELED, "Error: unlabeled can be specified only once.\n"},
    {O_RETAIN, "Error: retain can be specified only once.\n"},
    {O_SINK, "Error: sink can be specified only once.\n"},
    {O_STEALTH, "Error: stealth can be specified only once.\n"},
    {O_WRITEPROTECT, "Error: write protect can be specified only once.\n"},
    {O_ENCRYPTION, "Error: encryption can be specified only once.\n"},
    {O_CAPACITY, "Error: tape capacity can be specified only once.\n"},
};

// The flag records that the option was given, not its value: "--encryption off" sets encryption to
// true and leaves enc_value false. Null means the option may repeat or is counted instead.
bool *once_flag(kd::rlm::Parsed &p, unsigned option)
{
    switch (option) {
    case O_IDENTIFY:
        return &p.identify;
    case O_IMPORT:
        return &p.import;
    case O_UNLABELED:
        return &p.unlabeled;
    case O_RETAIN:
        return &p.retain;
    case O_SINK:
        return &p.sink;
    case O_STEALTH:
        return &p.stealth;
    case O_WRITEPROTECT:
        return &p.writeprotect;
    case O_ENCRYPTION:
        return &p.encryption;
    case O_CAPACITY:
        return &p.capacity;
    default:
        return nullptr;
    }
}

// Files one parsed item into p, copying its text, since the parser's result is freed before p is
// used. Checks that need the whole command line are left to parse.
int take_item(kd::rlm::Parsed &p, const go__item &item, int *err)
{
    unsigned option = item.code & GO_CODE_MASK;
    // Names are kept in the order typed, because resolve_spec hands them out in that order.
    if (item.code == GO_NAME) {
        p.names.emplace_back(item.text);
        return 1;
    }
    if (bool *flag = once_flag(p, option)) {
        if (*flag) {
            for (const OnceRule &r : kOnce)
                if (r.option == option) return complain(err, r.message);
        }
        *flag = true;
    }
    switch (option) {
    case O_LONG:
        ++p.n_long;
        break;
    case O_FORCE:
        ++p.n_force;
        break;
    case O_REQ:
        ++p.n_req;
        break;
    case O_MOUNT: {
        ++p.n_mount;
        static const char *const modes[] = {"read", "write", "overwrite"};
        // Cleared first so that a bad word cannot pass on the mode of an earlier --mount. The
        // modes are 1 read, 2 write and 3 overwrite, each accepted down to its first letter: "w"
        // gives 2, and 0 is left to mean no match.
        p.mount_mode = 0;
        for (int m = 0; m < 3; ++m)
            if (tx__streq(item.text, modes[m], 1)) p.mount_mode = m + 1;
        if (p.mount_mode == 0) {
            tio__printf(7, "Error: bad mount mode\n");
            return kd::rlm::fail(err, QLM_ERR_BAD_MOUNT_MODE);
        }
        break;
    }
    case O_VOLUME:
        ++p.n_volume;
        return take_list(p.volumes, item.text,
                         "Error: comma-separated volume list required following --volume/-v.\n",
                         err);
    case O_BARCODE:
        ++p.n_barcode;
        return take_list(p.barcodes, item.text,
                         "Error: comma-separated barcode list required following --barcode/-b.\n",
                         err);
    case O_USES:
        // The count shows that a value was given, which the value cannot, as 0 uses is valid. When
        // the option is repeated the last number stays.
        ++p.n_uses;
        p.uses = item.number;
        break;
    case O_MAXUSES:
        ++p.n_maxuses;
        p.maxuses = item.number;
        break;
    case O_CAPACITY:
        p.capacity_value = item.number;
        break;
    case O_USE:
        if (++p.n_use > 1) return complain(err, "Error: only one --use arg may be specified.\n");
        // At most four characters pass: "s123" is taken, "s1234" is refused.
        if (std::strlen(item.text) >= 5) return complain(err, "Error: se name too long.\n");
        p.use_element = item.text;
        break;
    case O_KDTAROPT:
        // May be given many times; the values keep their order.
        p.kdtaropts.emplace_back(item.text);
        break;
    case O_WRITEPROTECT:
        if (!take_bool(item.text, &p.wp_value))
            return complain(err, "Error: --writeprotect arg must be \"on\" or \"off\".\n");
        break;
    case O_ENCRYPTION:
        if (!take_bool(item.text, &p.enc_value)) {
            tio__printf(7, "Error: --encryption arg must be \"on\" or \"off\"  (%s).\n", item.text);
            return malformed(err);
        }
        break;
    // The plain switches, such as --import or --sink, end here: setting their flag above was all
    // they needed.
    default:
        break;
    }
    return 1;
}

// argc and argv start after the command word. Fills p and returns 1, or returns 0 with *err set at
// the first item or combination refused.
int parse(const Command &c, int argc, char *const argv[], kd::rlm::Parsed &p, int *err)
{
    go__result *result = nullptr;
    int flags = c.options_after_names ? GO_OPTIONS_AFTER_NAMES : 0;
    if (!go__parse(flags, argc, argv, c.options, &result, nullptr)) return malformed(err);
    int ok = 1;
    go__item item{};
    // Stops at the first refused item, so the error and message are those of that item.
    while (ok && go__next(result, &item))
        ok = take_item(p, item, err);
    // Freed before ok is looked at, so a refused item releases the result too.
    go__free(&result);
    if (!ok) return 0;
    // Volume and barcode lists are counted in take_item and judged here, after all items have been
    // read. An error within the list itself is therefore reported before the repetition.
    if (p.n_barcode > 1) return complain(err, "Error: barcode can be specified only once.\n");
    if (p.n_volume > 1) return complain(err, "Error: volume id can be specified only once.\n");
    if (p.n_barcode && p.n_volume)
        return complain(err, "Error: mutually exclusive options specified; choose only one of\n"
                             "       --barcode, --volume.\n");
    if (p.capacity && p.sink)
        return complain(err, "Error: mutually exclusive options specified; choose only one of\n"
                             "       --capacity, --sink.\n");
    // The flags add up as 0 or 1 each: --import with --unlabeled makes 2 and is refused, while
    // none at all is allowed.
    if (int(p.import) + int(p.identify) + int(p.unlabeled) > 1)
        return complain(err, "Error: only one of \"import\", \"identify\", \"unlabeled\" may be "
                             "specified.\n");
    return 1;
}

} // namespace

namespace kd::rlm
{

// Always returns 0, so that a caller can set the code and leave in one statement. err must not be
// null.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Each call uses up one specification, so the calls must follow the order in which the command
// expects its elements. With "-v V1 5" the first call gives volume V1, the second the name "5",
// and a third gives the current element or LM_ERR_SE_REQUIRED.
int resolve_spec(Parsed &p, bool allow_none, Spec &out, int *err)
{
    *err = 0;
    out = Spec{};
    if (!p.volume_taken && !p.volumes.empty()) {
        p.volume_taken = true;
        out.kind = QLM_REF_VOLUME;
        // Only the first entry of a list is given out here, and the taken flag keeps the list from
        // being used again; further entries stay in p.volumes.
        out.text = p.volumes.front();
    } else if (!p.barcode_taken && !p.barcodes.empty()) {
        p.barcode_taken = true;
        out.kind = QLM_REF_BARCODE;
        out.text = p.barcodes.front();
    } else if (p.next_name < p.names.size()) {
        static const struct {
            const char *word;
            int kind;
        } keywords[] = {{"unknown", QLM_REF_UNKNOWN},
                        {"unlabeled", QLM_REF_UNLABELED},
                        {"clean", QLM_REF_CLEANING},
                        {"vacant", QLM_REF_VACANT},
                        {"scratch", kRefScratch}};
        // Words must match in full, so "scr" is an ordinary element name. The 0 returned for no
        // match means that no kind in the table may be 0.
        auto keyword = [&](const std::string &w) {
            for (const auto &k : keywords)
                if (w == k.word) return k.kind;
            return 0;
        };
        const std::string &w = p.names[p.next_name++];
        int kind = keyword(w);
        if (kind != 0) {
            // Looks at the next name without using it up. Two keywords in a row, as in "vacant
            // scratch", are malformed, while "scratch 5" passes and leaves "5" for the next call.
            if (p.next_name < p.names.size() && keyword(p.names[p.next_name]) != 0)
                return malformed(err);
            out.kind = kind;
        } else {
            out.kind = QLM_REF_NORMAL;
            out.text = w;
        }
    } else {
        if (!allow_none) return fail(err, LM_ERR_SE_REQUIRED);
        out.kind = QLM_REF_CURRENT;
    }
    // List entries were measured in take_list; for plain names this is the length check.
    if (out.text.size() > RLM_SPEC_MAX) return malformed(err);
    return 1;
}

int pack_cleaning_uses(const Parsed &p, uint32_t *packed, int *err)
{
    // Tests the counts, not the values, so that an explicit 0 for uses is accepted.
    if (p.n_uses == 0 || p.n_maxuses == 0)
        return complain(err, "Error: Uses and max uses must be specified.\n");
    // The parser gives unsigned numbers; above INT32_MAX they would be
    // negative to a signed reader, so they count as out of range here.
    int64_t uses = p.uses, most = p.maxuses;
    if (uses < 0) {
        tio__printf(7, "Error: Uses must be greater than or equal to 0.\n");
        return fail(err, LM_ERR_BAD_ATTR_VALUE);
    }
    // Equal numbers pass: 5 uses of 5 is valid, 6 of 5 is not. This comes before the upper limit,
    // so 40000 of 10 gives the bad value error and not the too large one.
    if (most < 1 || most < uses) {
        tio__printf(7, "Error: Max uses must be positive and greater than uses.\n");
        return fail(err, LM_ERR_BAD_ATTR_VALUE);
    }
    // Keeps each number within its 16-bit half, with the top bit of the word clear. For example, 3
    // uses of 50 are packed as 3 + 50 * 65536 = 3276803.
    if (uses > 32767 || most > 32767) {
        tio__printf(7, "Error: Uses and max uses must be less than 32768.\n");
        return fail(err, LM_ERR_VALUE_TOO_LARGE);
    }
    *packed = uint32_t(uses) | (uint32_t(most) << 16);
    return 1;
}

} // namespace kd::rlm

int rlm__init(void)
{
    return RlmModule::init([](State &) {
        for (InitFn init : kInitOrder)
            init();
    });
}

int rlm__term(int *err)
{
    *err = 0;
    int ok = 1;
    RlmModule::term([&](State &) {
        for (TermFn term : kTermOrder) {
            term();
            // Comparing the function pointer ties this step to the position of qnp__term in the
            // table; removing that entry would also drop the library client's end.
            if (term == qnp__term) {
                // The library client refuses to end with handles open; the
                // caller hears of it and the rest still ends.
                int e = 0;
                // A separate error variable is used so that *err changes only on failure.
                if (!qlm__term(&e)) {
                    ok = 0;
                    *err = e;
                }
            }
        }
    });
    return ok;
}

// Null and blank lines succeed without doing anything, and without looking at index.
int rlm__command(int index, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    tx_token_state st{};
    st.cursor = line;
    st.flags = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY | TX_TOK_OWN_ESCAPE |
               TX_TOK_MAX_LENGTH;
    st.escape_char = '&';
    // The size of token, including its terminating NUL; the two must be changed together.
    st.max_length = RLM_WORD_MAX + 1;
    std::vector<std::string> words;
    char token[RLM_WORD_MAX + 1];
    for (;;) {
        int terr = 0;
        if (!tx__next_token_int(&st, token, &terr)) {
            // The tokenizer returns 0 both at the end of the line and on an error; only terr tells
            // them apart.
            if (terr == 0) break;
            return malformed(err);
        }
        try {
            words.emplace_back(token);
        } catch (...) {
            qtl__print_err(TX_ERR_NO_MEMORY, "Internal error: can't add to text list\n");
            return kd::rlm::fail(err, TX_ERR_NO_MEMORY);
        }
    }
    if (words.empty()) return 1;
    // Exact words are tried over the whole table before abbreviations, so a word typed in full
    // cannot be caught by an earlier row that it also abbreviates.
    const Command *found = nullptr;
    for (const Command &c : kCommands)
        if (c.word != nullptr && words[0] == c.word) found = found ? found : &c;
    // The first row that fits wins. "exp" finds exportvol, but "ext" finds nothing, since
    // extractvol asks for four letters.
    for (const Command &c : kCommands)
        if (found == nullptr && c.word != nullptr && tx__streq(words[0].c_str(), c.word, c.minimum))
            found = &c;
    if (found == nullptr) {
        tio__printf(7, "Error: unknown command, %s\n", words[0].c_str());
        return kd::rlm::fail(err, LM_ERR_BAD_COMMAND);
    }
    // The pointers lead into the strings of words, which must stay alive and unchanged until
    // rlm__exec returns.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // Ends the vector as main's argv ends; the count passed on leaves it out.
    argv.push_back(nullptr);
    return rlm__exec(index, found->number, int(words.size()), argv.data(), nullptr, err);
}

// argv[0] is the command word and is skipped, the command being chosen by number alone. The checks
// run from handle to command to drive to options, so a missing drive is reported even when the
// options are wrong too.
int rlm__exec(int index, int command, int argc, char *const argv[], const char *options, int *err)
{
    *err = 0;
    kd::rlm::Session s{index, qlm__get_handle(index, err)};
    if (s.h == nullptr) return 0;
    const Command *c = by_number(command);
    if (c == nullptr) return kd::rlm::fail(err, LM_ERR_BAD_COMMAND);
    if (c->needs_drive && uu__compare(&s.h->drive, &uu__nil) == 0)
        return kd::rlm::fail(err, QLM_ERR_NEED_DRIVE);
    // The command in progress, for as long as it runs.
    struct InProgress {
        // Sets the index back to -1 on each return below. The pointer may be null, in which case
        // nothing is recorded and the command still runs.
        State *st;
        InProgress(State *s, int index) : st(s)
        {
            if (st != nullptr) st->index = index;
        }
        ~InProgress()
        {
            if (st != nullptr) st->index = -1;
        }
    } in_progress(RlmModule::state(), index);
    kd::rlm::Parsed p;
    int ok = 0;
    try {
        // With argc of 0 there is no word to skip, so argv is passed as it is with a count of 0
        // and no pointer past its end is formed.
        if (!parse(*c, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, p, err)) return 0;
        // Checked here and not in parse, which sees only the command's row and words and does not
        // know what kind of library the handle is on.
        if (!s.h->virtual_library) {
            if (p.capacity)
                return complain(err, "Error: tape capacity can be specified only for a virtual "
                                     "tape.\n");
            if (p.sink)
                return complain(err, "Error: sink can be specified only for a virtual tape.\n");
            if (p.stealth)
                return complain(err, "Error: stealth can be specified only for a virtual "
                                     "library.\n");
        }
        ok = kd::rlm::run_command(s, command, p, options, err);
    } catch (...) {
        // No exception leaves this function: whatever parsing or the command throws is reported as
        // lack of memory.
        ok = kd::rlm::fail(err, LM_ERR_NO_MEMORY);
    }
    // A command that fails without giving a code still leaves a nonzero *err for the caller.
    if (!ok && *err == 0) *err = LM_ERR_MALFORMED_COMMAND;
    return ok;
}
