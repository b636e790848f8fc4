// dbdump: the records of one catalog table as text, read through the
// table's index or from its data file alone.
#include "programs/utilities/dbdump/internal/dbdump_internal.h"
#include "programs/utilities/internal/table_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/util/utilities.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/errors/errors.h"
#include "platform/isam/isam_access.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/common/version.h"

namespace kd::dbdump
{
namespace
{

// Turns the command line into a Run and writes the chosen records of one table as text. main
// initialises the platform layers and hands over to run_dump, which parses the options, opens the
// output and the table, and picks one of three readers: data file alone, whole table, or a list of
// items. The two indexed readers load a record into the table handle and pass it to dump_current,
// which feeds write_block and the duplicate lists. The DupLists live for the whole run, so groups
// can form across records and list items.
constexpr unsigned V = GO_TAKES_VALUE;
enum : unsigned {
    kDataOnly = 1,
    kDupCheck,
    kDumpMm,
    kOutput,
    kOidList,
    kReplace,
    kType,
    kTagList,
    kVerbose,
    kVidList,
    kHelp,
    kVersion
};
// V is or'ed into the code of each option that carries a value, so parse masks with GO_CODE_MASK
// before it compares codes. -h and -? share kHelp, and the zero entry closes the table.
const go__option kOptions[] = {
    {'d', "dataonly", 4, kDataOnly}, {'D', "dupcheck", 3, kDupCheck},
    {'M', "dumpmm", 4, kDumpMm},     {'o', "output", 3, V | kOutput},
    {'O', "oidlist", 3, V | kOidList}, {'r', "replace", 3, kReplace},
    {'t', "type", 2, V | kType},     {'T', "taglist", 2, V | kTagList},
    {'v', "verbose", 2, kVerbose},   {'L', "vidlist", 2, V | kVidList},
    {'?', "help", 1, kHelp},         {'h', "", 0, kHelp},
    {'V', "version", 4, kVersion},   {0, nullptr, 0, 0},
};

void usage()
{
    std::fputs("usage:  dbdump -t dbtype [-o outputpath] [-O oidlist] | -L vidlist | -T taglist] "
               "[-dDrv] [dbpath]\n"
               "        dbdump -V\n",
               stderr);
}

// Settings needed only while run_dump sets up and finishes; whatever the readers need is copied
// into Run.
struct Options {
    kd::utilities::TableOptions table;
    bool replace = false, verbose = false;
};

// Returns -1 to go on, else the exit status.
int parse(int argc, char **argv, Run &run, Options &o)
{
    go__result *result = nullptr;
    if (!go__parse(0, argc - 1, argv + 1, kOptions, &result, nullptr)) return 1;
    go__item item;
    int status = -1;
    // The loop ends as soon as a case sets status, so the first error, or -V or help, decides the
    // outcome and later options are not looked at. go__free still runs on that path.
    while (status < 0 && go__next(result, &item)) {
        // The shared helper gets this program's codes for the three options it handles. What it
        // takes does not reach the switch, and it can end the loop itself through status.
        if (kd::utilities::take_table_option(item, {kDumpMm, kOutput, kType}, o.table, &status))
            continue;
        switch (item.code & GO_CODE_MASK) {
        case kDataOnly:
            run.data_only = true;
            break;
        case kDupCheck:
            run.dupcheck++;
            break;
        case kOidList:
        case kVidList:
        case kTagList: {
            if (run.list != ListKind::none) {
                std::fputs("Specify only one of OID, VID, or tag lists\n", stderr);
                status = 1;
            }
            unsigned c = item.code & GO_CODE_MASK;
            run.list = c == kOidList ? ListKind::oids : c == kVidList ? ListKind::vids : ListKind::tags;
            run.list_text = item.text;
            break;
        }
        case kReplace:
            o.replace = true;
            break;
        case kVerbose:
            o.verbose = true;
            break;
        case kHelp:
            usage();
            status = 1;
            break;
        case kVersion:
            pr__print_version("dbdump version " KD_VERSION);
            status = 1;
            break;
        }
    }
    go__free(&result);
    if (status >= 0) return status;
    if (!kd::utilities::table_type_given(o.table)) return 1;
    run.type = o.table.type;
    run.path = o.table.path;
    // Checked after the loop because -d and the list may come in either order. A list is looked up
    // through the table handle, which the data-only path closes.
    if (run.list != ListKind::none && run.data_only) {
        std::fputs("OID, VID, or tag list (-O, -V, -T) and data-only (-d) are incompatible\n",
                   stderr);
        return 1;
    }
    return -1;
}

// Dumps the table's current record (the handle's buffer).
void dump_current(Run &run, qdb_table *t, DupLists &d)
{
    int reclen = 0, err;
    unsigned char *buffer = nullptr;
    if (!qdb__table_parts(t, nullptr, &reclen, &buffer, &err)) return;
    unsigned char record[kMaxRecord] = {};
    // The record is copied before the byte order is changed, so the handle's own buffer stays as
    // it was read. A shorter record keeps its real length in len, and the rest of the array is
    // zero.
    int len = reclen < kMaxRecord ? reclen : kMaxRecord;
    std::memcpy(record, buffer, size_t(len));
    qdb__ntoh_obj(run.type, record, len);
    write_block(run, record, len);
    if (run.dupcheck && run.type == QDB_VOLUME) dup_record(d, record, len);
}

void dump_all(Run &run, qdb_table *t, DupLists &d)
{
    qdb_item_value v{};
    int32_t oid = 0;
    int created, err;
    while (qdb__local_find_object(t, QDB_ITEM_OID, &v, QDB_FIND_SCAN, &oid, &created, &err)) {
        dump_current(run, t, d);
        if (run.dupcheck && run.type == QDB_VOLUME) dup_compare(run, d);
    }
    // The scan also ends through a failed call, so only err tells a normal end from trouble.
    // Records dumped before a failure stay in the output.
    if (err != QDB_ERR_NOT_FOUND && err != IS_ERR_END_OF_FILE)
        er__printf(err, "trouble reading data record");
}

void dump_list(Run &run, qdb_table *t, DupLists &d)
{
    std::vector<std::string> items;
    std::string cur;
    // The added comma flushes the last item. "100,abc 102" gives 100, abc and 102; runs of
    // separators give no empty items.
    for (char c : run.list_text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    for (const std::string &item : items) {
        qdb_item_value v{};
        int kind = QDB_ITEM_OID;
        if (run.list == ListKind::oids) {
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(item.c_str(), &end, 10);
            // strtoul alone would accept leading blanks and a sign, so the first character must be
            // a digit. The limit keeps the cast to int32_t in range: 2147483647 passes, 2147483648
            // is reported and skipped.
            if (item[0] < '0' || item[0] > '9' || *end != '\0' || errno != 0 || n > 0x7fffffffUL) {
                std::fprintf(stderr, "ERROR: %s is not parseable as a numeric OID\n", item.c_str());
                continue;
            }
            v.words[0] = int32_t(n);
        } else {
            kind = run.list == ListKind::vids ? QDB_ITEM_VOLUME_ID : QDB_ITEM_VOLUME_TAG;
            // v starts zeroed and at most 31 characters are copied, so the text stays terminated
            // even when the item is longer.
            std::strncpy(v.text, item.c_str(), 31);
        }
        int32_t oid = 0;
        int created, err, found = 0;
        int flags = 0;
        while (qdb__local_find_object(t, kind, &v, flags, &oid, &created, &err)) {
            dump_current(run, t, d);
            found++;
            // An OID names one record, while an id or tag may be held by several, which
            // QDB_FIND_NEXT walks one by one.
            if (kind == QDB_ITEM_OID) break;
            flags = QDB_FIND_NEXT;
        }
        if (found == 0) {
            if (run.list == ListKind::oids)
                er__printf(err, "ERROR: can't find OID %u", unsigned(v.words[0]));
            else
                er__printf(err, "ERROR: can't find %s %s", kind == QDB_ITEM_VOLUME_ID ? "VID" : "tag",
                           item.c_str());
            continue;
        }
        // Compared once per item, after its matches are printed. Entries left without a partner
        // stay pending and can still pair with a later item's records.
        if (run.dupcheck && run.type == QDB_VOLUME) {
            dup_compare(run, d);
            std::printf("\n");
        }
    }
}

void trace_line(void *, const char *text)
{
    std::fputs(text, stderr);
}

int run_dump(int argc, char **argv)
{
    Run run;
    Options o;
    if (int status = parse(argc, argv, run, o); status >= 0) return status;
    if (o.table.dump_mm) mm__enable_tracking();
    if (o.verbose) trc__set(TRC_ON);

    if (o.table.have_output) {
        struct stat st;
        // Tested before fopen, since mode "w" would already have emptied the existing file.
        if (!o.replace && stat(o.table.output.c_str(), &st) == 0) {
            std::fprintf(stderr, "output file %s exists; -r was not specified\n", o.table.output.c_str());
            return 1;
        }
        run.out = std::fopen(o.table.output.c_str(), "w");
        if (run.out == nullptr) {
            er__printf(ER_SYSTEM_BASE + errno, "can't open %s", o.table.output.c_str());
            return 1;
        }
    }
    // Static because stdio keeps using the buffer after this function returns: stdout is not
    // closed here and is last flushed at exit. setvbuf has to come before the first output on the
    // stream.
    static char out_buf[1 << 16];
    std::setvbuf(run.out, out_buf, _IOFBF, sizeof out_buf);

    int err = 0;
    cvu_host_id phony{};
    if (!cvu__register_host_id(&phony, &err)) {
        er__printf(err, "can't register phony host id");
        return 1;
    }

    char path[QDB_PATH_MAX] = {};
    std::strncpy(path, run.path.c_str(), sizeof path - 1);
    qdb_table *t = nullptr;
    // With -d a failed open is tolerated, since dump_data_only works from run.path alone. That
    // path is taken back from the buffer after the call, so it holds whatever the open left there.
    if (!qdb__open_int(run.type, path, QDB_OPEN_READ, &t, &err)) {
        if (!run.data_only) {
            er__printf(err, "cannot open database file");
            return 1;
        }
        t = nullptr;
    }
    run.path = path;

    DupLists dups;
    int status = 0;
    if (run.data_only) {
        if (t != nullptr) qdb__close(t, 0, &err);
        t = nullptr;
        status = dump_data_only(run, dups);
    } else if (run.list == ListKind::none) {
        dump_all(run, t, dups);
    } else {
        dump_list(run, t, dups);
    }
    if (run.dupcheck >= 2) std::printf("# duplicates: %d\n", dups.groups);
    if (t != nullptr && !qdb__close(t, 0, &err)) {
        er__printf(err, "cannot close database file");
        status = 1;
    }
    // A full disk may show up only when buffered text is written out, so both the flush and the
    // close count towards the exit status.
    if (std::fflush(run.out) != 0 || (run.out != stdout && std::fclose(run.out) != 0)) {
        er__printf(ER_SYSTEM_BASE + errno, "can't write %s", o.table.have_output ? o.table.output.c_str() : "standard output");
        status = 1;
    }
    if (o.verbose) trc__dump(trace_line, nullptr);
    if (o.table.dump_mm) mm__dump();
    return status;
}

} // namespace
} // namespace kd::dbdump

// The platform layers are initialised before run_dump uses them. std::exit flushes the streams
// still open and passes on the status.
int main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    pr__register_arg0(argv[0], &err);
    pr__register_component(59, &err);
    er__init();
    go__init();
    tx__init();
    uu__init();
    trc__init();
    cvu__init();
    qdb__local_init();
    int status = kd::dbdump::run_dump(argc, argv);
    std::exit(status);
}
