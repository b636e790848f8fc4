/* Volume labels: their size by version and the check of a label that comes
 * from elsewhere, before any field of it is trusted to end in its width. */
#include "core/util/tools.h"

#include <cstring>

#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

namespace
{

constexpr int kShortest = 236;
constexpr int kNewest = 10;
constexpr int kErrorLevel = 7;
constexpr int kInfoLevel = 3;

constexpr int kSizes[kNewest + 1] = {0, 236, 420, 464, 464, 478, 608, 756, 832, 1368, 1492};

struct Field {
    short at;
    short width;
};

/* The fields a version adds that must end inside their width, grouped by
 * the version that brought them (version 4 brought none). The flag bytes
 * at 1354 and 1367 are whole bytes and are not checked. */
struct Group {
    int version;
    int count;
    Field fields[13];
};

constexpr Group kGroups[] = {
    {1,
     13,
     {{0, 32},
      {32, 32},
      {64, 32},
      {96, 32},
      {128, 32},
      {160, 12},
      {172, 12},
      {184, 12},
      {196, 12},
      {208, 12},
      {220, 4},
      {224, 2},
      {226, 2}}},
    {2, 6, {{236, 32}, {268, 12}, {280, 32}, {312, 64}, {376, 32}, {408, 12}}},
    {3, 2, {{420, 32}, {452, 12}}},
    {5, 2, {{464, 12}, {476, 2}}},
    {6, 3, {{478, 16}, {494, 64}, {558, 50}}},
    {7, 4, {{608, 37}, {645, 37}, {682, 37}, {719, 37}}},
    {8, 3, {{756, 2}, {758, 37}, {795, 37}}},
    {9, 3, {{832, 513}, {1345, 9}, {1355, 12}}},
    {10, 5, {{1368, 2}, {1370, 11}, {1381, 41}, {1422, 33}, {1455, 37}}},
};

bool terminated(const unsigned char *label, Field f)
{
    return std::memchr(label + f.at, '\0', size_t(f.width)) != nullptr;
}

} // namespace

int qtl__volume_label_size(int version)
{
    return version >= 1 && version <= kNewest ? kSizes[version] : 0;
}

int qtl__validate_volume_label(const void *data, int length)
{
    const auto *label = static_cast<const unsigned char *>(data);
    if (label == nullptr || length < kShortest) {
        tio__printf(kErrorLevel, "(vvl) not enough bytes in label (%d supplied)\n",
                    label == nullptr ? 0 : length);
        return 0;
    }
    if (!terminated(label, {QTL_LABEL_VERSION_AT, QTL_LABEL_VERSION_LEN})) {
        tio__printf(kErrorLevel, "(vvl) bad version field in label (not properly terminated)\n");
        return 0;
    }
    int version = cvu__from_oct_proc(QTL_LABEL_VERSION_LEN,
                                     reinterpret_cast<const char *>(label + QTL_LABEL_VERSION_AT));
    int size = qtl__volume_label_size(version);
    if (size > length) {
        tio__printf(kErrorLevel, "(vvl) label version %d size %d bigger than available data %d\n",
                    version, size, length);
        return 0;
    }
    if (version == 0) {
        tio__printf(kInfoLevel, "(vvl) label version 0 detected\n");
        if (length != QTL_VOLUME_LABEL_MAX) {
            tio__printf(kErrorLevel, "(vvl) supplied length %d doesn't match label size %d\n",
                        length, QTL_VOLUME_LABEL_MAX);
            return 0;
        }
        version = kNewest;
    }
    if (version < 0) return 1; // not octal: nothing of the layout can be assumed
    for (const Group &g : kGroups) {
        if (g.version > version) break;
        for (int i = 0; i < g.count; ++i) {
            const Field &f = g.fields[i];
            // A version above the newest may come with fewer bytes than the
            // newest layout: its fields are checked as far as they go.
            if (f.at + f.width > length) return 1;
            if (!terminated(label, f)) {
                tio__printf(kErrorLevel, "(vvl) label failed check for version %d data\n",
                            g.version);
                return 0;
            }
        }
    }
    return 1;
}
