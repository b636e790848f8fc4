// -D: volume ids and tags that more than one volume record holds.
#include "programs/utilities/dbdump/internal/dbdump_internal.h"

#include <algorithm>
#include <cstring>

namespace kd::dbdump
{
namespace
{

const char *state_word(int state)
{
    static const char *const words[] = {"inventoried", "scratch", "referenced", "known", "deleted"};
    return state >= 0 && state < 5 ? words[state] : "[unrecognized]";
}

void add(DupList &list, const unsigned char *record, int off, int len)
{
    if (off + 32 > len) return;
    const char *s = reinterpret_cast<const char *>(record + off);
    std::string value(s, strnlen(s, 32));
    size_t end = value.find_last_not_of(' ');
    bool trimmed = false;
    if (end == std::string::npos ? !value.empty() : end + 1 < value.size()) {
        value.erase(end == std::string::npos ? 0 : end + 1);
        trimmed = true;
    }
    // A volume without an id or a tag shares nothing.
    if (value.empty()) return;
    int32_t oid;
    std::memcpy(&oid, record, 4);
    list.entries.push_back({oid, trimmed, value, len > QDB_VOL_STATE ? record[QDB_VOL_STATE] : -1, false});
    std::vector<size_t> &same = list.pending[value];
    same.push_back(list.entries.size() - 1);
    if (same.size() == 2) list.touched.push_back(value);
}

// Each unreported entry with unreported equal entries after it is printed
// with them, in the order of the first entries. Returns whether the pass
// printed a group.
bool compare(DupList &list)
{
    std::vector<std::vector<size_t>> groups;
    for (const std::string &value : list.touched) {
        auto it = list.pending.find(value);
        if (it == list.pending.end() || it->second.size() < 2) continue;
        groups.push_back(std::move(it->second));
        list.pending.erase(it);
    }
    list.touched.clear();
    std::sort(groups.begin(), groups.end());
    for (const std::vector<size_t> &g : groups) {
        const DupEntry &first = list.entries[g[0]];
        std::printf("%6d %s %-20s %s\n", first.oid, first.trimmed ? "sup" : "   ",
                    first.value.c_str(), state_word(first.state));
        for (size_t k = 1; k < g.size(); ++k) {
            const DupEntry &later = list.entries[g[k]];
            std::printf("%6d %s \"                    %s\n", later.oid, later.trimmed ? "sup" : "   ",
                        state_word(later.state));
        }
        for (size_t k : g)
            list.entries[k].reported = true;
    }
    return !groups.empty();
}

} // namespace

void dup_record(DupLists &d, const unsigned char *record, int len)
{
    add(d.ids, record, QDB_VOL_VOLUME_ID, len);
    add(d.tags, record, QDB_VOL_VOLUME_TAG, len);
}

void dup_compare(const Run &run, DupLists &d)
{
    for (DupList *list : {&d.ids, &d.tags})
        if (compare(*list)) {
            d.groups++;
            if (run.dupcheck >= 2) std::printf("\n");
        }
    std::fflush(stdout);
}

} // namespace kd::dbdump
