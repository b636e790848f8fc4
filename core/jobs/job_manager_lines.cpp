/* The text lines that several job types' data share: texts, progress and
 * the expanded dataset text. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Reads and writes the "key: value" lines that the data of several job types have in common. The
// readers answer true when the key is theirs, even if its value could not be parsed; the field
// then keeps its previous content, and the caller need not try the key elsewhere. Each writer
// matches the number base and layout its reader expects, so both sides must change together.
// Memory failures are reported through err, which these helpers set but do not clear.
constexpr char kDsxTag[] = "DVrj/dsx";

} // namespace

namespace kd::rj
{

// An empty value leaves the field as it is. The copy is made before the old text is freed, so
// running out of memory does not lose the old value.
void read_text(const char *tag, char **field, const char *value, int *err)
{
    if (value[0] == '\0') return;
    char *copy = tx__malloc_and_copy(tag, value);
    if (copy == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return;
    }
    if (*field != nullptr) mm__free(tag, *field);
    *field = copy;
}

// Null means either an empty list or a failure, so callers have to look at err, which they must
// have cleared before. The string belongs to the caller.
char *flatten(const tx_text_list *l, int *err)
{
    if (l == nullptr || l->count == 0) return nullptr;
    char *s = nullptr;
    int e = 0;
    if (!tx__text_list_to_string(l, &s, &e)) *err = RJ_ERR_NO_MEMORY;
    return s;
}

// The kilobytes are hexadecimal, the file count is decimal: 255 in both is stored as FF and 255.
bool read_progress(const char *key, const char *value, uint64_t *kb, uint64_t *files)
{
    if (std::strcmp(key, "progress_kb:") == 0) {
        uint64_t v;
        if (std::sscanf(value, "%" SCNx64, &v) == 1) *kb = v;
        return true;
    }
    if (std::strcmp(key, "progress_files:") == 0) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(value, &end, 0);
        // An unchanged end pointer means that no digits were found, and the old count stays.
        if (end != value) *files = v;
        return true;
    }
    return false;
}

bool read_db_file_keys(const char *key, const char *value, int32_t *file_type, int32_t *resource_wait_time)
{
    if (std::strcmp(key, "file_type:") == 0) {
        int code = 0;
        if (cvu__text_to_trvct(value, &code)) *file_type = code;
        return true;
    }
    if (std::strcmp(key, "resource_wait_time:") == 0) {
        int v;
        if (std::sscanf(value, "%d", &v) == 1) *resource_wait_time = v;
        return true;
    }
    return false;
}

// Zero counts are left out, so a reader sees no line and keeps what its record started with.
void write_progress(FILE *file, uint64_t kb, uint64_t files)
{
    if (kb != 0) fprintf(file, "    progress_kb:        %" PRIX64 "\n", kb);
    if (files != 0) fprintf(file, "    progress_files:     %" PRIu64 "\n", files);
}

void write_head(FILE *file, uint32_t flags, const uu_uuid &host)
{
    char text[64];
    uu__to_string(&host, text);
    fprintf(file, "    flags:              %X\n", flags);
    fprintf(file, "    host_uuid:          %s\n", text);
}

void write_family(FILE *file, const char *family)
{
    if (family != nullptr) fprintf(file, "    family:             %s\n", tx__tokenize(family));
}

// The flags are read as hexadecimal to match write_head. The uuid is parsed into a temporary
// first, so that a malformed one does not damage the host already stored.
bool read_head_keys(const char *key, const char *value, uint32_t *flags, uu_uuid *host,
                    char **family, int *err)
{
    if (std::strcmp(key, "flags:") == 0) {
        rj__p(key, value, "flags:", 'x', flags, 4);
        return true;
    }
    if (std::strcmp(key, "host_uuid:") == 0) {
        uu_uuid u{};
        int e = 0;
        if (uu__from_string(&u, value, &e)) *host = u;
        return true;
    }
    if (std::strcmp(key, "family:") == 0) {
        read_text(kFamilyTag, family, value, err);
        return true;
    }
    return false;
}

// Each line gets its newline back here, because write_dsx cuts the text at the newlines and stores
// the pieces as separate lines.
void read_dsx(cvu_str *dsx, const char *value, int *err)
{
    if (!cvu__append_to_str(dsx, value) || !cvu__append_to_str(dsx, "\n")) *err = RJ_ERR_NO_MEMORY;
}

// The text "a\\nb\\n" becomes two dsx lines, and the final newline does not produce an empty third
// one. A null buffer writes nothing and still succeeds.
int write_dsx(FILE *file, const cvu_str *dsx, int *err)
{
    const char *p = dsx->buf, *end = dsx->buf + dsx->length;
    while (p != nullptr && p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
        int n = (int)((nl != nullptr ? nl : end) - p);
        char *line = copy_text(kDsxTag, p, n);
        if (line == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
        fprintf(file, "    dsx:                %s\n", tx__tokenize(line));
        mm__free(kDsxTag, line);
        // This skips the newline as well. After a last piece without one, p lands just past end
        // and the loop stops.
        p += n + 1;
    }
    return 1;
}

} // namespace kd::rj
