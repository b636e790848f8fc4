// Tape volume labels for the tests, written field by field as a labelling
// program writes them: zero-filled, texts NUL-terminated, numbers as width
// minus one octal digits. Header only.
#ifndef KD_CORE_TESTSUPPORT_VOLUME_LABELS_H
#define KD_CORE_TESTSUPPORT_VOLUME_LABELS_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/volume_label.h"

namespace kd_test
{

struct VolumeLabel {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(QVL_LABEL_SIZE, 0);

    VolumeLabel &text(int at, const std::string &s)
    {
        std::memcpy(bytes.data() + at, s.c_str(), s.size() + 1);
        return *this;
    }
    VolumeLabel &octal(int at, int width, long value)
    {
        std::snprintf(reinterpret_cast<char *>(bytes.data() + at), size_t(width), "%0*lo",
                      width - 1, value);
        return *this;
    }
    VolumeLabel &byte(int at, char c)
    {
        bytes[size_t(at)] = static_cast<unsigned char>(c);
        return *this;
    }
    // Fills the field's whole width with 'x', so it no longer ends inside.
    VolumeLabel &unterminated(int at, int width)
    {
        std::memset(bytes.data() + at, 'x', size_t(width));
        return *this;
    }
    VolumeLabel &version(int v) { return octal(QVL_LB_VERSION, QVL_LW_VERSION, v); }
    const unsigned char *data() const { return bytes.data(); }
    int size() const { return int(bytes.size()); }
};

// A ustar header block named name whose size field says size, its checksum
// computed as a reader checks it.
inline std::vector<unsigned char> ustar_header(const std::string &name, unsigned size,
                                               char type = QVL_LABEL_TYPEFLAG)
{
    std::vector<unsigned char> h(512, 0);
    std::memcpy(h.data(), name.data(), name.size() < 100 ? name.size() : 100);
    std::snprintf(reinterpret_cast<char *>(h.data() + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char *>(h.data() + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h.data() + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h.data() + 124), 12, "%011o", size);
    std::snprintf(reinterpret_cast<char *>(h.data() + 136), 12, "%011o", 0);
    h[QVL_TYPEFLAG_AT] = static_cast<unsigned char>(type);
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(reinterpret_cast<char *>(h.data() + 148), 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

// The block a labelling program writes at the start of a tape: a ustar
// header named name (type 'A', size the label's) followed by the label
// body, zeros up to size bytes.
inline std::vector<unsigned char> label_tape_block(const VolumeLabel &l, int size = 32768,
                                                   const std::string &name = QVL_LABEL_NAME)
{
    std::vector<unsigned char> h = ustar_header(name, unsigned(l.size()));
    h.insert(h.end(), l.bytes.begin(), l.bytes.end());
    h.resize(size_t(size), 0);
    return h;
}

} // namespace kd_test

#endif
