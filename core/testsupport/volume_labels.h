// Tape volume labels for the tests, written field by field as a labelling
// program writes them: zero-filled, texts NUL-terminated, numbers as width
// minus one octal digits. Header only.
#ifndef KD_CORE_TESTSUPPORT_VOLUME_LABELS_H
#define KD_CORE_TESTSUPPORT_VOLUME_LABELS_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kd_test
{

struct VolumeLabel {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(1492, 0);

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
    VolumeLabel &version(int v) { return octal(228, 8, v); }
    const unsigned char *data() const { return bytes.data(); }
    int size() const { return int(bytes.size()); }
};

} // namespace kd_test

#endif
