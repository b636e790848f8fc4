// -D: volume ids and tags that more than one volume record holds.
#include "programs/utilities/dbdump/internal/dbdump_internal.h"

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

void add(std::vector<DupEntry> &list, const unsigned char *record, int off, int len)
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
    list.push_back({oid, trimmed, value, len > QDB_VOL_STATE ? record[QDB_VOL_STATE] : -1, false});
}

// Returns whether the pass printed a group.
bool compare(std::vector<DupEntry> &list)
{
    bool printed = false;
    for (size_t i = 0; i < list.size(); ++i) {
        DupEntry &e = list[i];
        if (e.reported) continue;
        bool first = true;
        for (size_t j = i + 1; j < list.size(); ++j) {
            DupEntry &later = list[j];
            if (later.reported || later.value != e.value) continue;
            if (first) {
                std::printf("%6d %s %-20s %s\n", e.oid, e.trimmed ? "sup" : "   ", e.value.c_str(),
                            state_word(e.state));
                e.reported = true;
                first = false;
            }
            std::printf("%6d %s \"                    %s\n", later.oid, later.trimmed ? "sup" : "   ",
                        state_word(later.state));
            later.reported = true;
            printed = true;
        }
    }
    return printed;
}

} // namespace

void dup_record(DupLists &d, const unsigned char *record, int len)
{
    add(d.ids, record, QDB_VOL_VOLUME_ID, len);
    add(d.tags, record, QDB_VOL_VOLUME_TAG, len);
}

void dup_compare(const Run &run, DupLists &d)
{
    for (std::vector<DupEntry> *list : {&d.ids, &d.tags})
        if (compare(*list)) {
            d.groups++;
            if (run.dupcheck >= 2) std::printf("\n");
        }
    std::fflush(stdout);
}

} // namespace kd::dbdump
