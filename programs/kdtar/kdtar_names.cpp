// The name list of a restore or listing: entries kept in the order of their
// position bytes, database pseudo paths given their data-source bits.
#include <cstring>
#include <strings.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace kd::qtar
{
namespace
{

// One data source: its standard spelling, null when it has none, and the bits it adds to the three
// flag bytes of a name entry.
struct Source {
    const char *name;
    unsigned char f1, f2, f3;
};

// Indexed by the data-source number; 1, 2 and 7 are named by kdtar itself.
const Source kSources[] = {
    {nullptr, QTAR_NAME_DB_OTHER, 0, 0},
    {"MSExchange", QTAR_NAME_DB_EXCHANGE, 0, 0},
    {"MSSQL", 0, 0x02, 0},
    {"ActiveDirectory", 0, 0x20, 0},
    {"CertificateServer", 0, 0x40, 0},
    {"ClusterConfiguration", 0, 0x80, 0},
    {"RemovableStorageManager", 0, 0, 0x01},
    {"Exchange2000", 0, 0, 0x22},
};

// The comma is counted: "database" is eight characters, so the source name starts at index 9.
constexpr size_t kNameStart = 9; // after "database,"

int source_number(const char *name)
{
    // These three are matched first and without regard to case; other names get the number that
    // qdbs gives them.
    if (strcasecmp(name, "MSExchange") == 0) return 1;
    if (strcasecmp(name, "MSSQL") == 0) return 2;
    if (strcasecmp(name, "Exchange2000") == 0) return 7;
    return qdbs__is_intrinsic(name);
}

// Byte-wise over the longer length; entries without bytes compare equal.
int compare_positions(const qtar_name *a, const unsigned char *pos, int len)
{
    // A missing position says nothing about order, so add_name walks past such an entry instead of
    // stopping at it.
    if (a->position_len == 0 || len == 0) return 0;
    int n = a->position_len > len ? a->position_len : len;
    for (int i = 0; i < n; ++i) {
        // The shorter position is padded with zeros: {1,2} equals {1,2,0} and comes before
        // {1,2,5}.
        int x = i < a->position_len ? a->position[i] : 0;
        int y = i < len ? pos[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Null comes back both for null text and for failed memory; add_name tells them apart by looking
// at the text it passed.
char *copy(const char *text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(qalloc(n, "CVta/addname/tree"));
    if (p) std::memcpy(p, text, n);
    return p;
}

} // namespace

// Gives 0 for a known database path, 1 for a path that is no database path and -1 for an
// unsupported source. Bits are added to the flag bytes, not assigned, and only when the result is
// 0.
int db_bits(std::string &path, unsigned char *f1, unsigned char *f2, unsigned char *f3,
            unsigned char exchange2000_bits)
{
    char name[QDBS_NAME_SIZE];
    if (!qdbs__parse_db_id(path.c_str(), name, nullptr)) return 1;
    int n = source_number(name);
    if (n < 0 || n >= static_cast<int>(std::size(kSources))) return -1;
    const Source &s = kSources[n];
    *f1 |= s.f1;
    *f2 |= s.f2;
    *f3 |= n == 7 ? exchange2000_bits : s.f3;
    // The name is rewritten in the table's spelling, so "database,mssql" becomes "database,MSSQL".
    // Source 0 has no spelling and keeps the path as typed.
    if (s.name && path.size() >= kNameStart + std::strlen(s.name))
        path.replace(kNameStart, std::strlen(s.name), s.name);
    return 0;
}

// The new entry owns copies of its texts and is linked in only when complete, so a failure leaves
// the list unchanged.
int add_name(qtar_options *opts, int mode, const char *text, const char *restore_as,
             const char *chdir, const unsigned char *position, int position_len, uint64_t inode)
{
    std::string name = text;
    unsigned char f1 = 0, f2 = 0, f3 = 0;
    int db = db_bits(name, &f1, &f2, &f3, 0x22);
    if (db < 0) {
        cverror("%s is not a supported database type\n", text);
        return QTAR_STATUS_CLI;
    }
    auto *e = static_cast<qtar_name *>(qalloc(sizeof(qtar_name), "CVta/addname/tree"));
    if (!e) {
        cverror("no memory for name list entry\n");
        return QTAR_STATUS_NO_MEMORY;
    }
    *e = qtar_name{};
    e->name = copy(name.c_str());
    e->restore_as = copy(restore_as);
    e->chdir = copy(chdir);
    // Null is a valid value for restore_as and chdir, so a null copy counts as a failure only when
    // there was text to copy.
    if ((restore_as && !e->restore_as) || (chdir && !e->chdir) || !e->name) {
        qfree(e->name);
        qfree(e->restore_as);
        qfree(e->chdir);
        qfree(e);
        cverror("no memory for name list entry\n");
        return QTAR_STATUS_NO_MEMORY;
    }
    // The length is cut before the copy and before the ordering below, so both work on the bytes
    // that are kept.
    if (position_len > QTAR_POSITION_MAX) position_len = QTAR_POSITION_MAX;
    if (position_len > 0) std::memcpy(e->position, position, static_cast<size_t>(position_len));
    e->position_len = position_len;
    e->inode = inode;
    e->flags1 = static_cast<unsigned char>(f1 | QTAR_NAME_ANCHORED);
    e->flags2 = f2;
    e->flags3 = f3;
    if (db != 0 && mode != QTAR_MODE_EXTRACT && std::strpbrk(text, "*[?")) {
        e->flags1 |= QTAR_NAME_WILDCARD;
        if (std::strchr("*[?", text[0]))
            e->flags1 &= static_cast<unsigned char>(~QTAR_NAME_ANCHORED);
    }
    // The walk passes equal entries, so names with the same position stay in the order they were
    // added. A name without position bytes goes to the end.
    qtar_name **at = &opts->names;
    while (*at && compare_positions(*at, position, position_len) <= 0)
        at = &(*at)->next;
    e->next = *at;
    *at = e;
    ++opts->name_count;
    return 0;
}

} // namespace kd::qtar
