/* The pieces of the wire form that several job types' data share: the
 * family and the expanded dataset text after the fixed head. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cstring>

#include "platform/memory/memory.h"

namespace
{

constexpr char kDsxTag[] = "DVrj/dsx";

} // namespace

namespace kd::rj
{

bool take_family(const unsigned char **p, int *left, char **family, int *err)
{
    const char *t = take_text(p, left);
    if (t == nullptr) return false;
    size_t n = std::strlen(t);
    if (n > RJ_FAMILY_MAX) return false;
    *family = copy_text(kFamilyTag, t, (int)n);
    if (*family == nullptr) return *err = RJ_ERR_NO_MEMORY, false;
    return true;
}

bool take_dsx(const unsigned char **p, int *left, uint32_t length, cvu_str *dsx, int *err)
{
    if (length > (uint32_t)*left) return false;
    char *buf = copy_text(kDsxTag, (const char *)*p, (int)length);
    int appended = buf != nullptr && cvu__append_to_str(dsx, buf);
    mm__free(kDsxTag, buf);
    if (!appended) return *err = RJ_ERR_NO_MEMORY, false;
    *p += length;
    *left -= (int)length;
    // A NUL inside the text would shorten it: refused here.
    return dsx->length == (int)length;
}

} // namespace kd::rj
