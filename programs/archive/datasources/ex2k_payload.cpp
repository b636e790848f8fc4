// The payload of an Exchange 2000 "###EX2KDATA" entry: what a restore
// hands the server to add a database back (its GUID, name and files). The
// strings travel as UTF-16LE; a payload read from an archive is checked
// whole before any of it is handed on.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "programs/archive/datasources/ntapp.h"

namespace
{

constexpr int kInvalid = ER_SYSTEM_BASE + EINVAL;

// UTF-8 into UTF-16 units; false for bytes that are not UTF-8.
bool to_utf16(const char *text, std::u16string *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c = *p++;
        int more = c < 0x80             ? 0
                   : (c & 0xe0) == 0xc0 ? 1
                   : (c & 0xf0) == 0xe0 ? 2
                   : (c & 0xf8) == 0xf0 ? 3
                                        : -1;
        if (more < 0) return false;
        if (more > 0) c &= 0x3fu >> more;
        for (int i = 0; i < more; i++, p++) {
            if ((*p & 0xc0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3f);
        }
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (c < kLeast[more] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
    }
    return true;
}

void put_utf8(uint32_t c, std::string *out)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// The UTF-16LE string at *at (ended by a zero unit before end) as UTF-8;
// *at moves past its terminator. false for a string that does not end, an
// unpaired surrogate, or one too long for a path.
bool read_string(const unsigned char *data, int length, int *at, std::string *out)
{
    out->clear();
    for (;;) {
        if (*at + 2 > length) return false;
        uint32_t c = data[*at] | (data[*at + 1] << 8);
        *at += 2;
        if (c == 0) return out->size() < NT_PATH_SIZE;
        if (c >= 0xdc00 && c <= 0xdfff) return false;
        if (c >= 0xd800 && c <= 0xdbff) {
            if (*at + 2 > length) return false;
            const uint32_t low = data[*at] | (data[*at + 1] << 8);
            if (low < 0xdc00 || low > 0xdfff) return false;
            *at += 2;
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        }
        put_utf8(c, out);
        if (out->size() >= NT_PATH_SIZE) return false;
    }
}

} // namespace

extern "C" int ex2k__encode_section(const unsigned char guid[EX2K_GUID_SIZE], const char *database,
                                    const char *const *paths, int count, unsigned char *out,
                                    int size, int *length, int *err)
{
    *err = 0;
    std::u16string all;
    if (!to_utf16(database, &all)) {
        *err = kInvalid;
        return 0;
    }
    all.push_back(0);
    for (int i = 0; i < count; i++) {
        // An empty path would read back as the list's end.
        if (paths[i][0] == '\0' || !to_utf16(paths[i], &all)) {
            *err = kInvalid;
            return 0;
        }
        all.push_back(0);
    }
    all.push_back(0);
    *length = EX2K_GUID_SIZE + 2 * static_cast<int>(all.size());
    if (out == nullptr) return 1;
    if (size < *length) {
        *err = ER_SYSTEM_BASE + ENOSPC;
        return 0;
    }
    std::memcpy(out, guid, EX2K_GUID_SIZE);
    unsigned char *p = out + EX2K_GUID_SIZE;
    for (char16_t u : all) {
        *p++ = static_cast<unsigned char>(u);
        *p++ = static_cast<unsigned char>(u >> 8);
    }
    return 1;
}

extern "C" int ex2k__decode_section(const unsigned char *data, int length,
                                    unsigned char guid[EX2K_GUID_SIZE], char *database,
                                    void (*path)(void *arg, const char *text), void *arg, int *err)
{
    *err = kInvalid;
    // GUID, an empty name at least, the closing zero pair.
    if (data == nullptr || length < EX2K_GUID_SIZE + 4 || length % 2 != 0) return -1;
    int at = EX2K_GUID_SIZE;
    std::string name;
    if (!read_string(data, length, &at, &name)) return -1;
    std::vector<std::string> paths;
    std::string one;
    for (;;) {
        if (at + 2 > length) return -1;
        if (data[at] == 0 && data[at + 1] == 0) {
            at += 2;
            break;
        }
        if (!read_string(data, length, &at, &one)) return -1;
        paths.push_back(one);
    }
    if (at != length) return -1;
    std::memcpy(guid, data, EX2K_GUID_SIZE);
    std::snprintf(database, NT_PATH_SIZE, "%s", name.c_str());
    for (const std::string &p : paths)
        path(arg, p.c_str());
    *err = 0;
    return static_cast<int>(paths.size());
}
