// The environment lists an NDMP data service is started with: the BEGINTREE
// group of the system's own data service, the EXCLUDE list of a NetApp one,
// and the variables administrators add per host and per policy.
#include "programs/kdtar/ndmp/kdtar_ndmp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"

namespace
{

// Turns a tree entry, its exclusions and administrators' pairs into np_env lists, through three
// independent functions that append to a list the caller owns. Each returns 0 when a pair cannot
// be added, leaving the earlier pairs in the list. The tree group repeats names and relies on
// their order, while the exclusions are folded into a single comma-separated value. Exclusions
// that do not fit the rules cause warnings and not failure.
const char *const kTreeFlagNames[] = {
    "FOUND",     "FIRSTCH",    "REGEXP",     "STARTED", "COMPLETED", "IS_OOB",    "IS_MSEX",
    "ISDATA",    "FAKE_TREE",  "IS_SQL",     "NOT_THIS", "POS_HERE", "IS_ACTDIR", "IS_CERTSRV",
    "IS_CLUSCFG", "IS_RSM",    "IS_EX2K",    "IS_TRVQMT", "IS_LAST", "EXPANDED",  "INDEX_ME",
    "CROSSLCL",  "CROSSRMT"};

// NetApp data services take at most this many names, in this many characters.
constexpr int kMaxExcludeNames = 32;
constexpr size_t kMaxExcludeChars = 3070;

// Allows the same name more than once, which the tree group needs for its repeated EXCNAM, ATT and
// VOLI. A null value is sent as an empty one.
bool add(np_env **list, const char *name, const char *value)
{
    return np__add_env_dupok(list, name, value != nullptr ? value : "") != 0;
}

// A null value leaves the variable out and counts as success; an empty string is still sent.
bool add_if(np_env **list, const char *name, const char *value)
{
    return value == nullptr || add(list, name, value);
}

const char *tree_of(const qtarndmp_tree_entry *entry)
{
    return entry->path != nullptr ? entry->path : "";
}

} // namespace

extern "C" int qtarndmp__tree_env(const qtarndmp_tree_entry *entry, np_env **list)
{
    if (!add(list, "BEGINTREE", "1") || !add(list, "NAME", entry->path)) return 0;
    for (const qtar_exclusion *x = entry->exclusions; x != nullptr; x = x->next) {
        if (!add(list, "EXCNAM", x->pattern)) return 0;
        // These qualifiers carry no pattern name, so they must directly follow the EXCNAM they
        // belong to.
        if ((x->anywhere && !add(list, "EXCANY", "1")) || (x->db_files && !add(list, "EXCTRV", "1")) ||
            (x->files_only && !add(list, "EXCFIL", "1")) || (x->dirs_only && !add(list, "EXCDIR", "1")))
            return 0;
    }
    for (int i = 0; i < entry->attribute_count; i++)
        if (!add(list, "ATT", entry->attributes[i])) return 0;
    if (!add_if(list, "CD", entry->cd) || !add_if(list, "CUD", entry->cud) || !add_if(list, "AS", entry->as))
        return 0;
    // Zero means not set for the position length and the inode, so neither is sent then. BLEVEL
    // below is sent even when it is 0.
    if (entry->position_len != 0 && !add(list, "POSLEN", std::to_string(entry->position_len).c_str())) return 0;
    if (entry->inode != 0 && !add(list, "INODE", std::to_string(entry->inode).c_str())) return 0;
    if (!add_if(list, "POS", entry->position) || !add_if(list, "PREFIX", entry->prefix)) return 0;
    if (!add(list, "BLEVEL", std::to_string(entry->level).c_str())) return 0;
    // Bit i of flags stands for name i of the table, so flags 0x5 sends FOUND and REGEXP.
    // Inserting a name in the middle would shift the meaning of each later bit; bits past the
    // table are not sent.
    for (unsigned i = 0; i < sizeof kTreeFlagNames / sizeof kTreeFlagNames[0]; i++)
        if ((entry->flags & (1u << i)) != 0 && !add(list, kTreeFlagNames[i], "1")) return 0;
    const char type[2] = {entry->ex2k_type, '\0'};
    if (!add(list, "EX2KTYPE", type)) return 0;
    for (int i = 0; i < entry->volume_info_count; i++)
        if (!add(list, "VOLI", entry->volume_info[i])) return 0;
    return 1;
}

extern "C" int qtarndmp__exclusions(const qtarndmp_tree_entry *entry, np_env **list)
{
    // Setting the variable, even to nothing, turns off the three pattern checks. The limits on
    // count and length still apply.
    const bool check = std::getenv("KDTARNOEXCHECK") == nullptr;
    std::string value;
    int names = 0;
    for (const qtar_exclusion *x = entry->exclusions; x != nullptr; x = x->next) {
        const char *pattern = x->pattern != nullptr ? x->pattern : "";
        if (check && !x->anywhere) {
            cvwarn("a path exclusion, %s, was specified for the tree %s; only name\n", pattern, tree_of(entry));
            cvwarnnt("         exclusions are permitted.  This exclusion is ignored.\n");
            continue;
        }
        std::string name = pattern;
        if (name.rfind("*/", 0) == 0 || name.rfind("./", 0) == 0) name.erase(0, 2);
        if (check && name.find('/') != std::string::npos) {
            cvwarn("a multi-level exclusion, %s, was specified for the tree %s; only\n", name.c_str(),
                   tree_of(entry));
            cvwarnnt("         single-level exclusions are permitted.  This exclusion is ignored.\n");
            continue;
        }
        // Looks for a star strictly between the first and last characters. "a*b" has one at 1,
        // below 2, and is refused; "*ab*" has its next at 3, which is the last place, and passes.
        // Without a match, find gives npos, which is not below the limit. The size test also keeps
        // an empty name from wrapping size() - 1.
        if (check && name.size() > 2 && name.find('*', 1) < name.size() - 1) {
            cvwarn("the exclusion %s in tree %s makes illegal use of wildcards.\n", name.c_str(), tree_of(entry));
            cvwarnnt("         Data ONTAP limits wildcard use to the first and/or last character\n");
            cvwarnnt("         in an exclude specification.  This exclusion is ignored.\n");
            continue;
        }
        std::string escaped;
        for (char c : name) {
            // The comma separates names in the list, so one inside a name gets a backslash; the
            // added character counts towards the length limit.
            if (c == ',') escaped += '\\';
            escaped += c;
        }
        // The 2 leaves room for the separating comma. With 3000 characters collected, a name of 68
        // still fits and one of 69 does not. The loop stops at the first name that does not fit,
        // even if a shorter one follows.
        if (names == kMaxExcludeNames || value.size() + escaped.size() + 2 > kMaxExcludeChars) {
            cvwarn("too many exclusions were specified for the path %s.\n", tree_of(entry));
            cvwarnnt("         Ignoring the excess, beginning with %s.\n", escaped.c_str());
            break;
        }
        if (names++ != 0) value += ',';
        value += escaped;
    }
    // EXCLUDE is added even when no pattern was accepted.
    return np__add_env(list, "EXCLUDE", value.c_str());
}

// Host pairs are added first and policy pairs after them. A failure to read the host pairs is a
// warning, and the policy pairs are still used.
extern "C" int qtarndmp__host_env(np_env **list, const char *host, const np_env *host_pairs, int host_err,
                                  const np_env *policy_pairs, int *history_wanted)
{
    if (host_err != 0) {
        cvwarn("can't read client host-specific NDMP environment data\n");
        cvwarnnt("         for %s - %s\n", host != nullptr ? host : "", er__get_error(host_err));
    }
    for (const np_env *pairs : {host_err == 0 ? host_pairs : nullptr, policy_pairs}) {
        for (const np_env *p = pairs; p != nullptr; p = p->next) {
            if (!np__add_env(list, p->name, p->value)) return 0;
            // History is only ever switched off here: the caller must set *history_wanted
            // beforehand, and a later HIST with another value does not turn it on again.
            if (std::strcmp(p->name, "HIST") == 0 && (std::strcmp(p->value, "N") == 0 || std::strcmp(p->value, "n") == 0))
                *history_wanted = 0;
        }
    }
    return 1;
}
