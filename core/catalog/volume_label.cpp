/* The volume label's fields: reading and writing them within their widths,
 * the label's version, and the header that marks a label on tape. */
#include "core/catalog/volume_label.h"

#include <algorithm>
#include <cstring>

#include "core/util/utilities.h"

void qvl__label_text(const char *label, int at, int width, char *out, int size)
{
    if (size <= 0) return;
    size_t n = std::min(strnlen(label + at, size_t(width)), size_t(size - 1));
    std::memcpy(out, label + at, n);
    out[n] = '\0';
}

int32_t qvl__label_number(const char *label, int at, int width)
{
    if (label[at] == '\0') return 0;
    return cvu__from_oct_proc(width, label + at);
}

void qvl__label_set_text(char *label, int at, int width, const char *text)
{
    std::memset(label + at, 0, size_t(width));
    if (text) std::memcpy(label + at, text, strnlen(text, size_t(width - 1)));
}

void qvl__label_set_number(char *label, int at, int width, uint32_t value)
{
    cvu__to_oct_proc(value, width, label + at);
    label[at + width - 1] = '\0';
}

int qvl__label_version(const char *label)
{
    int32_t v = qvl__label_number(label, QVL_LB_VERSION, QVL_LW_VERSION);
    return v < 0 ? 0 : v;
}

int qvl__label_header(const void *header)
{
    const auto *h = static_cast<const unsigned char *>(header);
    // The name field is 100 bytes: the label's name must end right after it.
    return h[QVL_TYPEFLAG_AT] == QVL_LABEL_TYPEFLAG &&
           std::memcmp(h, QVL_LABEL_NAME, QVL_LABEL_NAME_LEN) == 0 && h[QVL_LABEL_NAME_LEN] == 0;
}
