/* Position lookup: where a name of a directory starts in one backup image.
 * Positions are recorded only at some entries; any other entry starts at
 * the last position the backup wrote before it. A backup writes a
 * directory, then its names in order, each followed by its whole subtree,
 * and a name's positions stand right before its namerec; so walking a
 * directory backwards from a name, and down into each earlier sibling
 * present as a directory in that image, meets the archive in reverse. NDMP
 * backups keep their positions in a position table instead. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/file_io.h"

namespace
{

using kd::get_be32;

/* Deeper than any real tree; a cycle of subdirectory references in a
 * damaged file ends here. */
constexpr int kMaxDepth = 300;

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

uint32_t parent_of(const qix__dir_h *h)
{
    return get_be32(h->dir->data + QIX_DIR_PARENT_RX);
}

bool own_map(const qix__dir_h *h)
{
    return (h->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP) != 0;
}

/* The lamx of amx in h's own map (-1 when absent), or inherited when h has
 * no map of its own. */
bool lamx_in(qix__dir_h *h, int amx, int inherited, int *lamx, int *err)
{
    *lamx = inherited;
    if (!own_map(h)) return true;
    return qix__amx_in_amap(h, static_cast<uint32_t>(amx), lamx, err) != 0;
}

/* A backwards walk for one lookup. */
struct Walk {
    int amx;
    int ilx;
    unsigned char *pos;
    int capacity;
    int *len;
    cvu_num_list *lamxs;
};

/* Walks backwards from the cursor's entry at level; 1 when a position was
 * found, 0 when none, -1 on failure (*err set). */
int walk_back(Walk *w, qix__dir_rec *c, int level, int *err)
{
    if (level >= kMaxDepth) {
        *err = QIX_ERR_NESTED_TOO_DEEP;
        return -1;
    }
    const int wanted = w->lamxs->values[level];
    if (wanted == -1) return 0;
    while (qix__dir_rec_prev(c, err)) {
        if ((c->kind & QIX_KIND_TYPE_MASK) == QIX_KIND_POSITION) {
            qix__pos_rec p;
            // Entries of a length no position has are passed over.
            if (!qix__dir_rec_pos_get(c, &p) || p.lamx != wanted ||
                (w->ilx != -1 && p.ilx != w->ilx) || p.n_bytes % 2 != 0 || p.n_bytes < 6 ||
                p.n_bytes > QIX_POS_MAX)
                continue;
            if (p.n_bytes > w->capacity) {
                *err = QIX_ERR_NDMP_POS_SHORT;
                return -1;
            }
            std::memcpy(w->pos, p.bytes, static_cast<size_t>(p.n_bytes));
            *w->len = p.n_bytes;
            return 1;
        }
        if (qix__in_archive(c, wanted) != 2 || !(c->kind & QIX_NR_SUBDIR)) continue;
        kd::qix::Namerec nr;
        if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr)) {
            *err = QIX_ERR_CORRUPT_DIR;
            return -1;
        }
        qix__dir_h *sub = nullptr;
        if (!qix__read_dir(c->m_dir_h->dir->fh, static_cast<int>(get_be32(nr.subdir)), &sub, err))
            return -1;
        int sub_lamx = -1;
        int r = 0;
        w->lamxs->count = level + 1;
        if (!lamx_in(sub, w->amx, wanted, &sub_lamx, err) ||
            !cvu__add_to_num_list(&w->lamxs, sub_lamx, err)) {
            r = -1;
        } else if (sub_lamx != -1) {
            qix__dir_rec sc;
            qix__dir_rec_init(&sc, sub);
            qix__dir_rec_load_rec(&sc, sc.end);
            r = walk_back(w, &sc, level + 1, err);
            qix__dir_rec_term(&sc);
        }
        qix__free_dir(sub, nullptr);
        if (r != 0) return r;
    }
    return *err != 0 ? -1 : 0;
}

bool nil_bytes(const unsigned char *b)
{
    return std::all_of(b, b + QIX_UUID_BYTES, [](unsigned char x) { return x == 0; });
}

/* The lookup in a backup image whose positions are in its NDMP position
 * table; the cursor is on the name. */
int find_ndmp_pos(qix__dir_h *dir, qix__dir_rec *c, const qix__arch_rec *ar, int ilx,
                  unsigned char *pos, int *len, uint32_t *node_lo, uint32_t *node_hi, int *err)
{
    int capacity = *len;
    *len = 0;
    qix__dir_h *holder = nullptr;
    if (!qix__find_local_amap(dir, &holder, err)) return 0;
    int lamx = -1;
    int ok = qix__amx_in_amap(holder, static_cast<uint32_t>(ar->amx), &lamx, err);
    if (holder != dir) qix__free_dir(holder, nullptr);
    if (!ok) return 0;
    if (lamx == -1) return fail(err, QIX_ERR_LEAF_NOT_IN_IMAGE);
    qix__stat_data sd;
    if (!qix__read_stat(dir, err) || !qix__find_stat_data(c, lamx, &sd, err))
        return fail(err, QIX_ERR_NO_POSITION);
    *node_lo = sd.node_lo;
    *node_hi = sd.node_hi;
    uu_uuid net, table;
    std::memcpy(&net, ar->pos_uuid, sizeof net);
    uu__from_network(&table, &net);
    qix__ndmp_search_handle *h = nullptr;
    if (!qix__ndmp_search_init(&table, ar->section, ilx, &h, err)) return 0;
    int found_len = capacity;
    if (!qix__ndmp_search(h, sd.node_lo, sd.node_hi, &found_len, pos, err)) {
        *err = (sd.node_lo | sd.node_hi) != 0 ? QIX_ERR_NDMP_INODE_NO_POS : QIX_ERR_NO_POSITION;
    } else {
        *len = found_len;
    }
    int term_err = 0;
    qix__ndmp_search_term(h, &term_err);
    return *err == 0;
}

} // namespace

CV_BEGIN_DECLS

int qix__in_archive(const qix__dir_rec *c, int lamx)
{
    if (lamx < 0 || c->cur == nullptr || (c->kind & QIX_KIND_TYPE_MASK) != 0 ||
        !(c->kind & QIX_NR_AREF))
        return 0;
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(c->cur, c->end, c->kind, &nr) || lamx / 8 >= nr.n ||
        !kd::qix::bit(nr.aref_bits, lamx))
        return 0;
    if (c->kind & QIX_NR_ISDIR)
        return nr.isdir_bits != nullptr && kd::qix::bit(nr.isdir_bits, lamx) ? 2 : 1;
    return (c->kind & QIX_NR_SUBDIR) ? 2 : 1;
}

int qix__build_lamx_list(qix__dir_h *dir, int amx, cvu_num_list **list, char *path, int size,
                         int *err)
{
    *err = 0;
    *list = nullptr;
    std::vector<int> levels;
    std::vector<std::string> names;
    size_t unresolved = 0; // first level still waiting for a map above it
    qix__dir_h *at = dir;
    int ok = 1;
    for (;;) {
        if (levels.size() >= static_cast<size_t>(kMaxDepth)) {
            ok = fail(err, QIX_ERR_NESTED_TOO_DEEP);
            break;
        }
        int value = -1;
        if (own_map(at)) {
            if (!qix__amx_in_amap(at, static_cast<uint32_t>(amx), &value, err)) {
                ok = 0;
                break;
            }
            for (size_t j = unresolved; j < levels.size(); ++j)
                levels[j] = value;
            unresolved = levels.size() + 1;
        }
        levels.push_back(value);
        uint32_t parent = parent_of(at);
        if (parent == 0) break;
        qix__dir_h *up = nullptr;
        if (!qix__read_dir(at->dir->fh, static_cast<int>(parent), &up, err)) {
            ok = 0;
            break;
        }
        qix__dir_rec c;
        qix__dir_rec_init(&c, up);
        ok = qix__find_subdir_by_rx(&c, at->dir->self_rx, err);
        if (ok && c.cur == nullptr) ok = fail(err, QIX_ERR_DIR_NOT_FOUND);
        if (ok) names.emplace_back(reinterpret_cast<const char *>(c.name));
        qix__dir_rec_term(&c);
        if (at != dir) qix__free_dir(at, nullptr);
        at = up;
        if (!ok) break;
    }
    if (at != dir) qix__free_dir(at, nullptr);
    if (ok) {
        path[0] = '\0';
        for (auto n = names.rbegin(); ok && n != names.rend(); ++n)
            ok = fs__append_leaf(path, size, n->c_str(), err);
    }
    for (auto v = levels.rbegin(); ok && v != levels.rend(); ++v)
        ok = cvu__add_to_num_list(list, *v, err);
    if (!ok) cvu__free_num_list(list);
    return ok;
}

int qix__find_pos(qix__dir_h *dir, int amx, int ilx, const char *name, unsigned char *pos, int *len,
                  uint32_t *node_lo, uint32_t *node_hi, int *err)
{
    *err = 0;
    *node_lo = *node_hi = 0;
    qix__dir_rec c;
    qix__dir_rec_init(&c, dir);
    int found = 0;
    if (!qix__search_int(&c, name, &found, err) || !found) {
        if (*err == 0) *err = QIX_ERR_NAME_NOT_FOUND;
        qix__dir_rec_term(&c);
        return 0;
    }
    qix__fh *fh = dir->dir->fh;
    if (kd::qix::hdr_byte(fh, QIX_HDR_DB_FLAGS) & QIX_DBF_NDMP) {
        qix__arch_rec *ar = nullptr;
        if (!qix__read_arch(fh, amx, &ar, err)) {
            qix__dir_rec_term(&c);
            return 0;
        }
        if (ar->rec_version >= 3 && !nil_bytes(ar->edcf_uuid)) {
            int ok = find_ndmp_pos(dir, &c, ar, ilx, pos, len, node_lo, node_hi, err);
            qix__free_arch(ar);
            qix__dir_rec_term(&c);
            return ok;
        }
        qix__free_arch(ar);
    }

    Walk w = {amx, ilx, pos, *len, len, nullptr};
    *len = 0;
    char path[4096];
    if (!qix__build_lamx_list(dir, amx, &w.lamxs, path, sizeof path, err)) {
        qix__dir_rec_term(&c);
        return 0;
    }
    int level = w.lamxs->count - 1;
    int r = 0;
    if (qix__in_archive(&c, w.lamxs->values[level]) == 0) {
        *err = QIX_ERR_LEAF_NOT_IN_IMAGE;
        r = -1;
    }
    qix__dir_h *at = dir;
    while (r == 0) {
        r = walk_back(&w, &c, level, err);
        uint32_t parent = parent_of(at);
        if (r != 0 || parent == 0 || level == 0) break;
        qix__dir_h *up = nullptr;
        if (!qix__read_dir(fh, static_cast<int>(parent), &up, err)) {
            r = -1;
            break;
        }
        int child = at->dir->self_rx;
        qix__dir_rec_term(&c);
        if (at != dir) qix__free_dir(at, nullptr);
        at = up;
        qix__dir_rec_init(&c, at);
        if (!qix__find_subdir_by_rx(&c, child, err)) {
            r = -1;
        } else if (c.cur == nullptr) {
            break; // the child is not named in its parent: nothing earlier
        }
        --level;
    }
    qix__dir_rec_term(&c);
    if (at != dir) qix__free_dir(at, nullptr);
    cvu__free_num_list(&w.lamxs);
    if (r < 0) return 0;
    if (*len == 0) return fail(err, QIX_ERR_NO_POSITION);
    return 1;
}

CV_END_DECLS
