/* Volume labels: their size by version, and the check of a label that
 * comes from elsewhere, before any field of it is trusted to end in its
 * width. Here with the label because the catalog checks the labels its
 * events carry. */
#include "core/catalog/volume_label_check.h"

#include <cstring>

#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

namespace
{

constexpr int kShortest = 236;
constexpr int kNewest = QVL_LABEL_VERSION;
constexpr int kErrorLevel = 7;
constexpr int kInfoLevel = 3;

constexpr int kSizes[kNewest + 1] = {0, 236, 420, 464, 464, 478, 608, 756, 832, 1368, 1492};
static_assert(kSizes[kNewest] == QVL_LABEL_SIZE);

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
     {{QVL_LB_VOLUME_ID, QVL_LW_TEXT},
      {QVL_LB_OWNER, QVL_LW_TEXT},
      {QVL_LB_CLIENT, QVL_LW_TEXT},
      {QVL_LB_SET_ID, QVL_LW_TEXT},
      {QVL_LB_PREVIOUS, QVL_LW_TEXT},
      {QVL_LB_FILE, QVL_LW_NUMBER},
      {QVL_LB_SEQUENCE, QVL_LW_NUMBER},
      {QVL_LB_SECTION, QVL_LW_NUMBER},
      {QVL_LB_CREATE, QVL_LW_NUMBER},
      {QVL_LB_EXPIRE, QVL_LW_NUMBER},
      {QVL_LB_LEVEL, 4},
      {QVL_LB_COMPRESSED, 2},
      {QVL_LB_MARKER, 2}}},
    {2,
     6,
     {{QVL_LB_SET_OWNER, QVL_LW_TEXT},
      {QVL_LB_SET_CREATE, QVL_LW_NUMBER},
      {QVL_LB_RESERVED, QVL_LW_TEXT},
      {QVL_LB_SET_HOST, 64},
      {QVL_LB_TAG, QVL_LW_TEXT},
      {QVL_LB_SET_EXPIRE, QVL_LW_NUMBER}}},
    {3, 2, {{QVL_LB_FAMILY, QVL_LW_TEXT}, {QVL_LB_SET_CLOSE, QVL_LW_NUMBER}}},
    {5, 2, {{QVL_LB_INTRO, QVL_LW_NUMBER}, {QVL_LB_PERMANENT, 2}}},
    {6, 3, {{QVL_LB_NDMP_TYPE, 16}, {QVL_LB_NDMP_OS, 64}, {QVL_LB_EDCF_UUID, 50}}},
    {7,
     4,
     {{QVL_LB_VOLUME_UUID, QVL_LW_UUID},
      {QVL_LB_IMAGE_UUID, QVL_LW_UUID},
      {QVL_LB_SECTION_UUID, QVL_LW_UUID},
      {QVL_LB_CLIENT_UUID, QVL_LW_UUID}}},
    {8,
     3,
     {{QVL_LB_CONTENT_MANAGED, 2},
      {QVL_LB_OWNER_UUID, QVL_LW_UUID},
      {QVL_LB_CLASS_UUID, QVL_LW_UUID}}},
    {9, 3, {{QVL_LB_DB_PIECE, 513}, {QVL_LB_DB_NAME, 9}, {QVL_LB_DB_ID, QVL_LW_NUMBER}}},
    {10,
     5,
     {{QVL_LB_ENC_STATE, 2},
      {QVL_LB_ENC_ALGORITHM, 11},
      {QVL_LB_ENC_HASH, 41},
      {QVL_LB_ENC_SALT, 33},
      {QVL_LB_ORIGINAL_UUID, QVL_LW_UUID}}},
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
