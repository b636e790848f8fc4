// dbload: catalog table text read back into a table, in two passes over a
// regular file: nothing is written unless every line passes the first.
#include "programs/utilities/dbload/internal/dbload_internal.h"
#include "programs/utilities/internal/table_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "compat/isam/trvdisam.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/isam/isam_access.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"
#include "platform/common/version.h"

namespace
{

// Marks an option that takes a value. It shares one word with the option's code, so the code has
// to be masked with GO_CODE_MASK before it is compared.
constexpr unsigned V = GO_TAKES_VALUE;
enum : unsigned { kMerge = 1, kDumpMm, kOutput, kReplace, kType, kHelp, kVersion };
// Both -? and -h lead to kHelp. The row of zeros ends the table and must stay last.
const go__option kOptions[] = {
    {'m', "merge", 3, kMerge},     {'M', "dumpmm", 4, kDumpMm}, {'o', "output", 3, V | kOutput},
    {'r', "replace", 3, kReplace}, {'t', "type", 2, V | kType}, {'?', "help", 1, kHelp},
    {'h', "", 0, kHelp},           {'V', "version", 4, kVersion}, {0, nullptr, 0, 0},
};

// Turns the last isam failure into a code for er__printf. iserrno belongs to the latest isam call,
// so call this before making another one.
int isam_error()
{
    int err = iserrno;
    is__xlate_error(&err);
    return err;
}

// With neither merge nor replace set, the load may only create a new table. parse never lets both
// through.
struct Options {
    kd::utilities::TableOptions table;
    bool merge = false, replace = false;
};

// Returns -1 when the load should go on, otherwise the status to exit with. Help and version also
// end the program with 1.
int parse(int argc, char **argv, Options &o)
{
    go__result *result = nullptr;
    if (!go__parse(0, argc - 1, argv + 1, kOptions, &result, nullptr)) return 1;
    go__item item;
    int status = -1;
    while (status < 0 && go__next(result, &item)) {
        // Options shared with other table programs are taken here, and may set status themselves;
        // the switch sees only the rest.
        if (kd::utilities::take_table_option(item, {kDumpMm, kOutput, kType}, o.table, &status))
            continue;
        switch (item.code & GO_CODE_MASK) {
        case kMerge:
        case kReplace:
            // Catches a repeated option as well as a mixed pair: "-m -m" is refused just like "-m
            // -r".
            if (o.merge || o.replace) {
                std::fputs("redundant specification of output mode (-m | -r)\n", stderr);
                status = 1;
            }
            ((item.code & GO_CODE_MASK) == kMerge ? o.merge : o.replace) = true;
            break;
        case kHelp:
            std::fputs("usage:  dbload -t dbtype [-o dbpath] [-r | -m] [inputpath]\n"
                       "        dbload -V\n",
                       stderr);
            status = 1;
            break;
        case kVersion:
            pr__print_version("dbload version " KD_VERSION);
            status = 1;
            break;
        }
    }
    go__free(&result);
    if (status >= 0) return status;
    return kd::utilities::table_type_given(o.table) ? -1 : 1;
}

// Opens the table as the output mode asks; null after printing why not.
qdb_table *open_table(const Options &o, char *path)
{
    qdb_table *t = nullptr;
    int err = 0;
    if (o.merge) {
        if (!qdb__open_int(o.table.type, path, QDB_OPEN_UPDATE | QDB_OPEN_BUILD, &t, &err)) {
            er__printf(err, "can't open %s", path);
            return nullptr;
        }
        return t;
    }
    // The old file is first opened as a table of the given type. If that fails for any reason but
    // ENOENT, nothing is erased, so -r does not wipe out a file that is not such a table.
    if (o.replace) {
        if (qdb__open_int(o.table.type, path, QDB_OPEN_UPDATE, &t, &err)) {
            qdb__close(t, 0, &err);
            if (iserase(path) != 0) {
                er__printf(isam_error(), "can't overwrite %s", path);
                return nullptr;
            }
        } else if (err != ENOENT) {
            er__printf(err, "can't open %s", path);
            return nullptr;
        }
        // Reached both after the erase and when there was no table to begin with.
        if (!qdb__open_int(o.table.type, path, QDB_OPEN_UPDATE | QDB_OPEN_BUILD, &t, &err)) {
            er__printf(err, "can't create %s", path);
            return nullptr;
        }
        return t;
    }
    // A read-only open serves as the test for an existing table; if it succeeds, the table is
    // closed again unchanged and the load refused.
    if (qdb__open_int(o.table.type, path, QDB_OPEN_READ, &t, &err)) {
        qdb__close(t, 0, &err);
        std::fprintf(stderr, "%s already exists (-r or -m not specified)\n", path);
        return nullptr;
    }
    // err still holds the reason the first open failed. Only ENOENT leads on to creating the
    // table; after that, err is the creation's own.
    if (err != ENOENT ||
        !qdb__open_int(o.table.type, path, QDB_OPEN_UPDATE | QDB_OPEN_BUILD, &t, &err)) {
        er__printf(err, "can't open %s", path);
        return nullptr;
    }
    return t;
}

// Checks the whole input before it touches the table, then writes in a second pass. Returns the
// exit status.
int run_load(int argc, char **argv)
{
    Options o;
    if (int status = parse(argc, argv, o); status >= 0) return status;
    if (o.table.dump_mm) mm__enable_tracking();

    FILE *input = stdin;
    const char *input_name = "standard input";
    if (o.table.have_path) {
        input = std::fopen(o.table.path.c_str(), "r");
        if (input == nullptr) {
            er__printf(ER_SYSTEM_BASE + errno, "can't open %s", o.table.path.c_str());
            return 1;
        }
        input_name = o.table.path.c_str();
    }
    int err = 0;
    cvu_host_id phony{};
    if (!cvu__register_host_id(&phony, &err)) {
        er__printf(err, "can't register phony host id");
        return 1;
    }
    struct stat st;
    if (fstat(fileno(input), &st) != 0) {
        er__printf(ER_SYSTEM_BASE + errno, "can't stat %s", input_name);
        return 1;
    }
    // The second pass starts again from the beginning, which a pipe cannot do: "dbload -t v <
    // file" is accepted, "cat file | dbload -t v" is not.
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "can't use %s as input (2 passes required) - not a file\n", input_name);
        return 1;
    }
    // Static because the stream can outlive this function: stdin is not closed here, and a buffer
    // on the stack would be gone when exit cleans up the streams. setvbuf has to come before the
    // first read.
    static char input_buf[1 << 16];
    std::setvbuf(input, input_buf, _IOFBF, sizeof input_buf);

    long next_uid = 0;
    int errors = 0, records = 0;
    int32_t highest = 0;
    if (!dbload__pass(input, nullptr, o.table.type, DBLOAD_CHECK_PASS, &next_uid, &errors, &records,
                      &highest)) {
        er__printf(ER_SYSTEM_BASE + errno, "can't read %s", input_name);
        return 1;
    }
    // This must stay ahead of open_table, which erases the old table under -r. A single bad line
    // therefore leaves the existing table as it was.
    if (errors > 0) {
        std::fprintf(stderr, "%d error%s; database not updated.\n", errors, errors == 1 ? "" : "s");
        return 1;
    }

    char path[QDB_PATH_MAX] = {};
    // Copies at most one byte less than the zeroed array holds, so path is terminated.
    std::strncpy(path, o.table.output.c_str(), sizeof path - 1);
    qdb_table *t = open_table(o, path);
    if (t == nullptr) return 1;
    int fd = -1;
    qdb__table_parts(t, &fd, nullptr, nullptr, &err);
    // next_uid becomes the lowest oid the table has not yet reached; dbload__write_record compares
    // each new oid with it.
    if (isuniqueid(fd, &next_uid) != 0) {
        er__printf(isam_error(), "cannot generate unique id in database file");
        return 1;
    }
    if (issetunique(fd, next_uid) != 0) {
        er__printf(isam_error(), "cannot reset unique id in database file");
        return 1;
    }
    std::printf("allocated uid was %ld\n", next_uid);
    std::printf("number of database objects to write is %d\n", records);
    // Every new oid of the text is known from the first pass: the counter
    // is raised once, not once per record, since each raise syncs the file.
    if (highest >= next_uid) {
        // With next_uid 120 and a highest oid of 500, the counter goes to 501, and no record in
        // the second pass has to raise it. The cast comes before the addition so that the sum is
        // made in long. If the call fails, next_uid stays at 120 and dbload__write_record raises
        // the counter as it goes.
        if (issetunique(fd, long(highest) + 1) != 0) {
            er__printf(isam_error(), "cannot reset unique id in database file");
        } else {
            next_uid = long(highest) + 1;
        }
    }
    int status = 0;
    // One transaction for the pass: the index changes of all its records are
    // written together rather than once a record. Failing to begin one, the
    // records go one by one.
    bool in_transaction = isbegin(fd) == 0;
    // From here on a failure only sets status, so that the commit and the close still take place.
    if (!dbload__pass(input, t, o.table.type, DBLOAD_WRITE_PASS, &next_uid, &errors, &records, &highest)) {
        er__printf(ER_SYSTEM_BASE + errno, "can't read %s", input_name);
        status = 1;
    }
    // Must come before qdb__close, while fd is still open.
    if (in_transaction && iscommit(fd) != 0) {
        er__printf(isam_error(), "cannot close database file");
        status = 1;
    }
    std::printf("next oid to be allocated in this file is %ld\n", next_uid);
    if (!qdb__close(t, 0, &err)) {
        er__printf(err, "cannot close database file");
        status = 1;
    }
    if (input != stdin) std::fclose(input);
    if (o.table.dump_mm) mm__dump();
    return status;
}

} // namespace

// The libraries are set up before run_load, which uses them from its first step, option parsing,
// onwards. Its result becomes the exit status.
int main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    pr__register_arg0(argv[0], &err);
    pr__register_component(60, &err);
    er__init();
    go__init();
    tx__init();
    uu__init();
    is__init();
    cvu__init();
    qdb__local_init();
    int status = run_load(argc, argv);
    std::fflush(stdout);
    std::exit(status);
}
