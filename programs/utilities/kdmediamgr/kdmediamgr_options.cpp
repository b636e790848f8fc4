// The command line and the environment of kdmediamgr.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/jobs/job_program.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/common/version.h"

namespace
{

// Set beside the option's code in the same number. mmgr__parse removes it again with GO_CODE_MASK
// before the switch.
constexpr unsigned V = GO_TAKES_VALUE;
enum : unsigned {
    // Codes start at 1, which leaves 0 to the entry that ends kOptions.
    kAction = 1,
    kDebug,
    kHeader,
    kJob,
    kLocation,
    kVolume,
    kMemory,
    kVersion,
};
const go__option kOptions[] = {
    {'a', "", 0, V | kAction}, {'d', "", 0, kDebug},        {'h', "", 0, kHeader},
    {'j', "", 0, V | kJob},    {'l', "", 0, V | kLocation}, {'v', "", 0, V | kVolume},
    {'M', "", 0, kMemory},     {'V', "", 0, kVersion},      {0, nullptr, 0, 0},
};

void usage()
{
    const char *name = nullptr;
    int err = 0;
    // Falls back to a fixed name, so the usage text can be printed even when the program's own
    // name can't be found.
    if (!pr__arg0_leaf(&name, &err) || name == nullptr) name = "kdmediamgr";
    std::fprintf(stderr,
                 "usage: %s -a {<action>} [-d] -j {<job-id>} -l {<location-uuid>} [-v "
                 "{<volume-oid>}] [-M]\n",
                 name);
    std::fprintf(stderr, "       %s -V\n", name);
}

// Returns malloc'ed memory, to match the std::free in mmgr__free_run, or null when memory runs
// out. The n + 1 bytes include the terminator.
char *copy(const char *text)
{
    size_t n = std::strlen(text);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out != nullptr) std::memcpy(out, text, n + 1);
    return out;
}

// A catalog oid: decimal digits only, above 0, within 31 bits.
bool oid_of(const char *text, int32_t *oid)
{
    // strtoll would accept leading blanks and a sign, so the first character must be a digit; this
    // also refuses an empty string. "007" gives 7, while "12x", "0" and "2147483648" are refused.
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || n <= 0 || n > INT32_MAX) return false;
    *oid = static_cast<int32_t>(n);
    return true;
}

} // namespace

// Returns -1 when the whole line was read and the run should go on. Another value is the status to
// end with: 1 if go__parse fails, or the one set by a refused option or by -V. The run may be
// partly filled by then, and mmgr__free_run releases what it holds.
extern "C" int mmgr__parse(int argc, char **argv, mmgr_run *run)
{
    go__result *result = nullptr;
    if (!go__parse(0, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, kOptions, &result,
                   nullptr))
        return 1;
    go__item item;
    int status = -1;
    bool job_seen = false;
    // Setting status also ends the loop, so the usage text is printed once, for the first bad
    // option.
    auto refuse = [&] {
        usage();
        status = MMGR_STATUS_USAGE;
    };
    while (status < 0 && go__next(result, &item)) {
        int err = 0;
        switch (item.code & GO_CODE_MASK) {
        case kAction: {
            int action = std::strcmp(item.text, "scan") == 0   ? MMGR_ACTION_SCAN
                         : std::strcmp(item.text, "move") == 0 ? MMGR_ACTION_MOVE
                                                               : MMGR_ACTION_NONE;
            // A second -a is refused even when it repeats the same action.
            if (action == MMGR_ACTION_NONE || run->action != MMGR_ACTION_NONE) {
                refuse();
                break;
            }
            run->action = action;
            run->header = 1;
            break;
        }
        case kDebug:
            run->debug = 1;
            break;
        case kHeader:
            run->header = 1;
            break;
        case kJob:
            if (job_seen) {
                refuse();
                break;
            }
            job_seen = true;
            // Job "0" is no job, but a second -j is still refused.
            if (std::strcmp(item.text, "0") != 0) run->job_id = copy(item.text);
            break;
        // May be given several times, each adding one location to the list; -v collects volumes in
        // the same way.
        case kLocation: {
            uu_uuid id{};
            if (!uu__from_string(&id, item.text, &err) ||
                !uu__add_to_uuid_list(&run->restrict_, &id, 0, &err))
                refuse();
            break;
        }
        case kVolume: {
            int32_t oid = 0;
            if (!oid_of(item.text, &oid) || !qdb__add_to_oid_list(&run->volumes, oid, 0, &err))
                refuse();
            break;
        }
        case kMemory:
            run->memory = 1;
            break;
        case kVersion:
            pr__print_version("kdmediamgr version " KD_VERSION);
            // Ends the loop, so options after -V are not looked at.
            status = MMGR_STATUS_OK;
            break;
        default:
            refuse();
            break;
        }
    }
    go__free(&result);
    return status;
}

// Releases what mmgr__parse and the job loading put into the run, then resets it to its initial
// state so that no freed pointer stays behind.
extern "C" void mmgr__free_run(mmgr_run *run)
{
    std::free(run->job_id);
    if (run->job != nullptr) rj__free(&run->job);
    uu__free_uuid_list(&run->restrict_);
    qdb__free_oid_list(&run->volumes);
    *run = mmgr_run{};
}

extern "C" unsigned mmgr__env_seconds(const char *name)
{
    return dvx__env_seconds(name);
}
