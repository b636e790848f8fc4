// Typed and pseudo entries: a header and its data, written in one call.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "programs/archive/format/archive.h"
#include "programs/archive/format/internal/archive_internal.h"

using namespace kd::qtar;

namespace
{

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The listing of the auxiliary kinds, which finish_header never lists.
void list_typed(const char *record, qtar_entry *e, int type, const void *data, int32_t length,
                int64_t listing_size)
{
    const qtar_codec_settings &s = codec().settings;
    if (s.verbosity <= 0) return;
    // Data that is not a terminated text is listed from a bounded copy.
    char text[QTAR_ENTRY_PATH_MAX + 1];
    const char *extra = static_cast<const char *>(data);
    if (extra && (length <= 0 || std::memchr(extra, 0, static_cast<size_t>(length)) == nullptr)) {
        size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), QTAR_ENTRY_PATH_MAX);
        std::memcpy(text, extra, n);
        text[n] = 0;
        extra = text;
    }
    int header_names = !s.old_format;
    if (type != 0 && std::strchr("HKJMOIDRSE", type))
        qtar__list_entry(record, header_names, e, e->size, extra);
    else if (type != 0 && std::strchr("GLY[V", type))
        qtar__list_entry(record, header_names, e, listing_size, extra);
    else if (type == LF_MULTIPART && e->normal_file)
        qtar__list_entry(record, header_names, e, listing_size, nullptr);
}

} // namespace

extern "C" int qtar__write_typed_record(const void *data, int32_t length, const char *name,
                                        int typeflag, qtar_entry *entry, int64_t listing_size)
{
    qtar_entry temporary{};
    if (!entry) {
        std::snprintf(temporary.path, sizeof temporary.path, "%s", name);
        temporary.mode = 0777;
        temporary.mtime = codec().settings.create_time;
        entry = &temporary;
    }
    unsigned char payload[QTAR_MULTIPART_PAYLOAD] = {};
    if (typeflag == LF_MULTIPART) {
        uint64_t part = 0;
        if (data) std::memcpy(&part, data, sizeof part);
        put_be32(payload, static_cast<uint32_t>(part >> 32));
        put_be32(payload + 4, static_cast<uint32_t>(part));
        payload[8] = entry->normal_file ? 1 : 0;
        data = payload;
        length = QTAR_MULTIPART_PAYLOAD;
    }
    if (length < 0) length = 0;

    // The header counts the bytes written after it, whatever the entry's
    // own size says, or a reader would take the next header as data.
    int32_t own_size = entry->size;
    entry->size = length;
    char *record = qtar__start_header(entry, name, nullptr);
    if (!record) {
        entry->size = own_size;
        return 0;
    }
    record[QTAR_OFF_TYPEFLAG] = static_cast<char>(typeflag);
    qtar__finish_header(entry, record);
    list_typed(record, entry, typeflag, typeflag == LF_MULTIPART ? nullptr : data, length,
               listing_size);

    const char *from = static_cast<const char *>(data);
    int32_t done = 0;
    while (done < length) {
        char *r = qtar__next_record();
        if (!r) {
            entry->size = own_size;
            return 0;
        }
        if (done > 0 && qtar__use_records(nullptr) == QTAR_RECORDS_VOLUME_CHANGED) {
            // The rest goes on a new volume, which starts with the header
            // again, counting only what is still to come.
            entry->size = length - done;
            char *again = qtar__start_header(entry, name, r);
            again[QTAR_OFF_TYPEFLAG] = static_cast<char>(typeflag);
            qtar__set_checksum(again);
            qtar__use_records(again + QTAR_RECORD - 1);
            continue;
        }
        int32_t room = static_cast<int32_t>(qtar__block_end() - r);
        int32_t n = std::min(length - done, room);
        std::memcpy(r, from + done, static_cast<size_t>(n));
        int32_t tail = n % QTAR_RECORD;
        if (tail) std::memset(r + n, 0, static_cast<size_t>(QTAR_RECORD - tail));
        done += n;
        qtar__use_records(r + n - 1);
    }
    entry->size = own_size;
    return 1;
}
