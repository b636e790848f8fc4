// The command line and the environment of kdexec.
#include "programs/utilities/kdexec/kdexec.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "core/jobs/job_program.h"
#include "core/objects/object_store.h"
#include "platform/common/version.h"

namespace
{

// Turns kdexec's arguments into an exec_run and releases what that structure owns. exec__parse
// hands the words to the option parser with the kOptions table, then walks the results and fills
// in the matching fields, with small converters that report bad text through a NONE value or
// false. Its return value steers the caller: negative means carry on, anything else is the
// finished exit status. Strings are kept as heap copies, which exec__free_run frees later along
// with the job, device and host.
constexpr unsigned V = GO_TAKES_VALUE;
enum : unsigned {
    kAction = 1,
    kCookie,
    kDevice,
    kFamily,
    kHeader,
    kJob,
    kMemory,
    kRestart,
    kTag,
    kVolume,
    kVersion,
    kUse,
};
// V shares one number with the option code, so exec__parse masks with GO_CODE_MASK before its
// switch. The zero row ends the table and must stay last.
const go__option kOptions[] = {
    {'a', "", 0, V | kAction}, {'c', "", 0, V | kCookie},  {'d', "", 0, V | kDevice},
    {'f', "", 0, V | kFamily}, {'h', "", 0, kHeader},      {'j', "", 0, V | kJob},
    {'M', "", 0, kMemory},     {'r', "", 0, kRestart},     {'t', "", 0, V | kTag},
    {'v', "", 0, V | kVolume}, {'V', "", 0, kVersion},     {'y', "", 0, V | kUse},
    {0, nullptr, 0, 0},
};

void usage()
{
    const char *name = nullptr;
    int err = 0;
    if (!pr__arg0_leaf(&name, &err) || name == nullptr) name = "kdexec";
    std::fprintf(stderr, "usage: %s -a {<action>} -j {<job-id>} [-m]\n", name);
    std::fprintf(stderr, "       %s -V\n", name);
}

char *copy(const char *text)
{
    size_t n = std::strlen(text);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out != nullptr) std::memcpy(out, text, n + 1);
    return out;
}

// The match is exact and case-sensitive, so "Unload" gives EXEC_ACTION_NONE. exec__parse reads
// that value both as unknown text and as no -a seen yet.
int action_of(const char *text)
{
    static const struct {
        const char *name;
        int action;
    } kActions[] = {{"mountvolume", EXEC_ACTION_MOUNT},
                    {"cleanuprestart", EXEC_ACTION_CLEANUP_RESTART},
                    {"unload", EXEC_ACTION_UNLOAD},
                    {"checkdevice", EXEC_ACTION_CHECK_DEVICE}};
    for (const auto &a : kActions)
        if (std::strcmp(text, a.name) == 0) return a.action;
    return EXEC_ACTION_NONE;
}

int use_of(const char *text)
{
    if (std::strcmp(text, "read") == 0) return EXEC_USE_READ;
    if (std::strcmp(text, "overwrite") == 0) return EXEC_USE_OVERWRITE;
    if (std::strcmp(text, "append") == 0) return EXEC_USE_APPEND;
    return EXEC_USE_NONE;
}

// "%x" as the service daemon writes it: hex digits only, at most 32 bits.
bool cookie_of(const char *text, uint32_t *out)
{
    // Eight hex digits fill 32 bits: "ffffffff" passes, while a ninth digit is refused even if it
    // is a leading zero.
    if (*text == '\0' || std::strlen(text) > 8) return false;
    // strtoul alone would accept leading blanks, a sign or an 0x prefix, so each character is
    // checked first. The cast matters because isxdigit is undefined for negative char values other
    // than EOF.
    for (const char *p = text; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    *out = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// Sets *slot once; a second time is a usage error.
bool take_once(char **slot, const char *text)
{
    if (*slot != nullptr) return false;
    *slot = copy(text);
    // A failed allocation also gives false, so the caller reports it in the same way as a repeated
    // option.
    return *slot != nullptr;
}

} // namespace

extern "C" int exec__parse(int argc, char **argv, exec_run *run)
{
    go__result *result = nullptr;
    // The program name is skipped: with argc 3 the parser gets 2 words. An argc of 0 gives a count
    // of 0 instead of -1.
    if (!go__parse(0, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, kOptions, &result,
                   nullptr))
        return 1;
    go__item item;
    int status = -1;
    while (status < 0 && go__next(result, &item)) {
        switch (item.code & GO_CODE_MASK) {
        case kAction: {
            int action = action_of(item.text);
            // A second -a is refused even when it names the same action.
            if (action == EXEC_ACTION_NONE || run->action != EXEC_ACTION_NONE) {
                usage();
                status = EXEC_STATUS_USAGE;
            }
            run->action = action;
            break;
        }
        case kCookie:
            // have_cookie is separate because 0 is a valid cookie. Testing it first keeps a
            // repeated -c from overwriting the stored value.
            if (run->have_cookie || !cookie_of(item.text, &run->cookie)) {
                usage();
                status = EXEC_STATUS_USAGE;
            }
            run->have_cookie = 1;
            break;
        case kDevice:
            if (!take_once(&run->device_text, item.text)) {
                usage();
                status = EXEC_STATUS_USAGE;
            }
            break;
        case kJob:
            if (run->job_id != nullptr) {
                usage();
                status = EXEC_STATUS_USAGE;
            } else if (std::strcmp(item.text, "0") != 0) {
                run->job_id = copy(item.text);
            } else {
                // Job "0" is no job, but a second -j is still refused.
                run->job_id = nullptr;
            }
            break;
        case kFamily:
            // A repeated -f, -t or -v replaces the earlier value, so the old copy is freed first.
            // "(null)" is what some C libraries print for a null string; here it means no family.
            std::free(run->family);
            run->family = std::strcmp(item.text, "(null)") == 0 ? nullptr : copy(item.text);
            break;
        case kTag:
            std::free(run->volume_tag);
            run->volume_tag = copy(item.text);
            break;
        case kVolume:
            std::free(run->volume_id);
            run->volume_id = copy(item.text);
            break;
        case kHeader:
            run->header = 1;
            break;
        case kMemory:
            run->memory = 1;
            break;
        case kRestart:
            run->restart = EXEC_RESTART_REQUESTED;
            break;
        case kVersion:
            pr__print_version("kdexec version " KD_VERSION);
            // Setting a status ends the loop, so options after -V are not looked at.
            status = EXEC_STATUS_OK;
            break;
        case kUse:
            // The last -y wins: "-y read -y append" leaves append.
            run->use = use_of(item.text);
            if (run->use == EXEC_USE_NONE) {
                std::fprintf(stderr, "Error: bad %s.\n", item.text);
                status = EXEC_STATUS_USAGE;
            }
            break;
        default:
            usage();
            status = EXEC_STATUS_USAGE;
            break;
        }
    }
    go__free(&result);
    return status;
}

// Device and host are cast back to the general object type that the store's free call takes.
// run->attachment is not freed separately, since it points into the device's own list. The final
// reset clears the pointers, so a second call finds nothing to free.
extern "C" void exec__free_run(exec_run *run)
{
    std::free(run->job_id);
    std::free(run->device_text);
    std::free(run->family);
    std::free(run->volume_id);
    std::free(run->volume_tag);
    std::free(run->checkpoint);
    if (run->job != nullptr) rj__free(&run->job);
    qob_object *device = reinterpret_cast<qob_object *>(run->device);
    if (device != nullptr) qob__free(device);
    qob_object *host = reinterpret_cast<qob_object *>(run->host);
    if (host != nullptr) qob__free(host);
    *run = exec_run{};
}

extern "C" unsigned exec__env_seconds(const char *name)
{
    return dvx__env_seconds(name);
}
