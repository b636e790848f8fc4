// The command line and the start delay of kddupvol.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/jobs/job_program.h"
#include "core/messaging/message_output.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/common/version.h"

namespace
{

// Marks an option that takes a value. It is or-ed into the option's code in kOptions, so
// dupvol__parse masks with GO_CODE_MASK before comparing.
constexpr unsigned V = GO_TAKES_VALUE;
// Codes start at 1, which leaves 0 to the closing entry of kOptions.
enum : unsigned {
    kDebug = 1,
    kFamily,
    kHelp,
    kJob,
    kDriverDebug,
    kNoLabels,
    kMemory,
    kIgnored,
    kNdmp,
    kLocal,
    kVersion,
};
// Both h and ? give kHelp, while N and p are accepted and have no effect. The all-zero entry ends
// the table and must stay last.
const go__option kOptions[] = {
    {'d', "", 0, kDebug},       {'f', "", 0, V | kFamily},  {'h', "", 0, kHelp},
    {'?', "", 0, kHelp},        {'j', "", 0, V | kJob},     {'K', "", 0, V | kDriverDebug},
    {'l', "", 0, kNoLabels},    {'m', "", 0, kMemory},      {'N', "", 0, kIgnored},
    {'n', "", 0, kNdmp},        {'p', "", 0, kIgnored},     {'s', "", 0, kLocal},
    {'V', "", 0, kVersion},     {0, nullptr, 0, 0},
};

// The copy comes from malloc because the run's strings are released with std::free; null if memory
// runs out.
char *copy(const char *text)
{
    size_t n = std::strlen(text);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out != nullptr) std::memcpy(out, text, n + 1);
    return out;
}

// "%x": hex digits only, at most 32 bits.
bool hex_of(const char *text, uint32_t *out)
{
    // Eight hex digits are exactly 32 bits, so the length test rules out overflow. The digits are
    // checked first because strtoul alone would also take blanks, a sign or a 0x prefix: "1F"
    // gives 31, while "0x1F" is refused.
    if (*text == '\0' || std::strlen(text) > 8) return false;
    for (const char *p = text; *p; ++p)
        if (std::strchr("0123456789abcdefABCDEF", *p) == nullptr) return false;
    *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// Prints the usage and yields the status to end with, so a case can do both in one assignment.
int usage_status()
{
    dupvol__usage();
    return DUPVOL_USAGE;
}

} // namespace

extern "C" void dupvol__usage(void)
{
    cvprintf("Usage: kddupvol [-d] [-f <media family>] [-K <lvl>] [-n] [-p] [-s] [-j <job id>] \\\n");
    cvprintf("                [-V] [-h | ?] <input_device> <output_device>\n");
}

// Returns -1 when the run is to go on, or the exit status when it is to end here. Values are
// stored in run as they are met, so a run ended by a bad option may already hold the earlier ones.
extern "C" int dupvol__parse(int argc, char **argv, dupvol_run *run)
{
    go__result *result = nullptr;
    // The program name is skipped, and an argc of 0 is passed on as an empty list rather than as
    // -1.
    if (!go__parse(0, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, kOptions, &result,
                   nullptr))
        return DUPVOL_USAGE;
    go__item item;
    int status = -1;
    bool family_given = false;
    int names = 0;
    // The first option that sets a status stops the loop, so the usage is printed once even if
    // more bad options follow.
    while (status < 0 && go__next(result, &item)) {
        // Plain names are told apart by the whole code, before the mask is applied.
        if (item.code == GO_NAME) {
            // More than two names are ignored.
            dupvol_device *d = names == 0 ? &run->in : names == 1 ? &run->out : nullptr;
            ++names;
            if (d != nullptr) {
                std::free(d->name);
                d->name = copy(item.text);
            }
            continue;
        }
        switch (item.code & GO_CODE_MASK) {
        case kDebug:
            run->debug = 1;
            break;
        case kFamily:
            // A second family is refused even if it equals the first.
            if (family_given) {
                cvprintf("Media family can be specified only once\n");
                status = usage_status();
            } else if (std::strlen(item.text) > DUPVOL_FAMILY_MAX) {
                // The job data's field holds no more; a longer name would be
                // cut to another family's.
                status = usage_status();
            } else {
                family_given = true;
                std::snprintf(run->family, sizeof run->family, "%s", item.text);
            }
            break;
        case kHelp:
            status = usage_status();
            break;
        case kJob:
            // A repeated option replaces the earlier id, which is freed first.
            std::free(run->job_id);
            run->job_id = copy(item.text);
            break;
        case kDriverDebug:
            if (!hex_of(item.text, &run->driver_debug)) {
                status = usage_status();
            } else {
                // Kept apart from the value, so that a level of 0 still counts as given.
                run->driver_debug_set = 1;
            }
            break;
        case kNoLabels:
            run->no_label_display = 1;
            break;
        case kMemory:
            run->memory = 1;
            break;
        case kIgnored:
            break;
        case kNdmp:
            run->force_ndmp = 1;
            break;
        case kLocal:
            run->force_local = 1;
            break;
        case kVersion:
            pr__print_version("kddupvol version " KD_VERSION);
            // Printing the version ends the run with the same status as the usage does.
            status = DUPVOL_USAGE;
            break;
        default:
            status = usage_status();
            break;
        }
    }
    // Reached however the loop ended; the texts still needed were copied into run before this.
    go__free(&result);
    // Tested after the loop so that the order of the two options doesn't matter, and skipped if a
    // status is already set.
    if (status < 0 && run->force_ndmp && run->force_local) {
        cvprintf("Conflicting use of options -n and -s\n");
        status = usage_status();
    }
    return status;
}

// Turns the text of the delay setting into seconds; dupvol__main skips the wait when the result is
// 0.
extern "C" unsigned dupvol__start_delay(const char *text)
{
    return dvx__delay_seconds(text);
}
