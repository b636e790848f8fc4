// The records after an image's label that an index of the image keeps: the
// version string of the writer and the file-system name type.
#include <cctype>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

// Longer data than a version string or name type take belong to a damaged
// image; they are not read into memory.
constexpr int32_t kDataMax = 4096;

// The next entry's header if it is of typeflag, its data (at most kDataMax
// bytes) into data; false when the next entry is something else.
bool take_entry(int typeflag, qtar_entry *entry, std::string *data)
{
    char *record = nullptr;
    *entry = qtar_entry{};
    if (qtar__read_header(&record, entry) != QTAR_HEADER_OK ||
        record[QTAR_OFF_TYPEFLAG] != typeflag || entry->size < 0 || entry->size > kDataMax)
        return false;
    qtar__use_records(record + QTAR_RECORD - 1);
    char bytes[kDataMax + 1] = {};
    qtar__read_from_archive(entry->size, bytes);
    *data = bytes;
    return true;
}

} // namespace

extern "C" void qtar__read_label_info(void)
{
    qtar_entry entry{};
    std::string data;
    if (!take_entry(LF_VERSION, &entry, &data)) {
        cverror("    RIMFA: version string not found after label\n");
        return;
    }
    qtar__index_write('V', data.c_str());
    if (!take_entry(LF_NAMETYPE, &entry, &data)) {
        cverror("    RIMFA: filesystem nametype not found after version string\n");
        return;
    }
    const size_t len = std::strlen(entry.path);
    size_t from = len;
    while (from > 0 && len - from < 2 &&
           std::isdigit(static_cast<unsigned char>(entry.path[from - 1])))
        from--;
    qtar__index_write('N', entry.path + from);
}
