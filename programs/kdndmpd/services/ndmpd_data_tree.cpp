// The request environment of the data service and the selection trees
// built from it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

// Turns the message slots of a data request into lists, and the environment list into selection
// trees and settings. collect_envvars runs first: it reads the environment entries slot by slot
// and keeps the first slot's header, from which collect_nlist_vars later takes the number of names
// of a recover, so the two must run in that order. build_tree then walks the environment list,
// handing what follows a BEGINTREE to tree_entry and to setting. The trees belong to the caller,
// who releases them with free_tree, while the settings sit in one process-wide record that the
// next build_tree changes in place.
constexpr const char kTreeTag[] = "bt/tree";
constexpr const char kExTag[] = "bt/ex";
constexpr uint32_t kMaxBlockKib = 16384;

bt_settings g_settings;

// Entries are packed without padding, so a number can start at any address; memcpy avoids a
// misaligned read. The bytes are taken in the host's own order.
uint32_t word(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The header of the request's environment: its size and where the total
// and the count of the slot are.
bool env_header(uint32_t code, size_t *size, size_t *total_at, size_t *count_at)
{
    // All offsets count from the start of a slot, and the entries begin right after the header. A
    // recover's header is 8 bytes longer than a backup's because it also holds the total of names
    // at 20 and the slot's count of names at 24, which collect_nlist_vars reads.
    switch (code) {
    case NDMPD_DATA_START_BACKUP:
        *size = 20, *total_at = 12, *count_at = 16;
        return true;
    case NDMPD_DATA_START_RECOVER:
        *size = 28, *total_at = 12, *count_at = 16;
        return true;
    case NDMPD_KDN_ARGS:
    case NDMPD_KDN_SET_CREDENTIALS:
        *size = 8, *total_at = 0, *count_at = 4;
        return true;
    default:
        return false;
    }
}

// A text of size bytes (its NUL included) at p, inside [p, end). Null when
// it does not end there.
const char *text_at(const unsigned char *p, uint32_t size, const unsigned char *end)
{
    // The size is compared with the space left before p[size - 1] is touched, so a size that is
    // too large never leads to a read past end. A size of 1 is a valid empty text, a size of 0 is
    // refused.
    if (size == 0 || size > static_cast<size_t>(end - p) || p[size - 1] != 0) return nullptr;
    // The first NUL must also be the last byte. With size 4, "ABC" and its NUL pass, but "A", NUL,
    // "C", NUL is refused, since strlen would see a shorter text than the size that moves the
    // reader on.
    if (std::memchr(p, 0, size) != p + size - 1) return nullptr;
    return reinterpret_cast<const char *>(p);
}

char *copy(const char *value, const char *tag)
{
    const size_t n = std::strlen(value) + 1;
    char *c = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
    if (c != nullptr) std::memcpy(c, value, n);
    return c;
}

bool replace(char **field, const char *value, const char *tag)
{
    // The new text is made before the old one is freed, so a failed allocation leaves the field as
    // it was and free_tree can still release it. The tag must be the one free_tree uses for the
    // same field.
    char *c = copy(value, tag);
    if (c == nullptr) return false;
    mm__free(tag, *field);
    *field = c;
    return true;
}

// Maps an entry name to a bit in one of the three flag bytes. The same bit value recurs across
// bytes, 0x01 being BT_FOUND in byte 1, BT_FAKE_TREE in byte 2 and BT_IS_RSM in byte 3, so a wrong
// byte number sets a different flag without any error.
struct FlagName {
    const char *name;
    int byte; // 1, 2, 3
    uint8_t bit;
};
const FlagName kFlags[] = {
    {"FOUND", 1, BT_FOUND},         {"FIRSTCH", 1, BT_FIRSTCH},
    {"REGEXP", 1, BT_REGEXP},       {"STARTED", 1, BT_STARTED},
    {"COMPLETED", 1, BT_COMPLETED}, {"IS_OOB", 1, BT_IS_OOB},
    {"IS_MSEX", 1, BT_IS_MSEX},     {"ISDATA", 1, BT_ISDATA},
    {"FAKE_TREE", 2, BT_FAKE_TREE}, {"IS_SQL", 2, BT_IS_SQL},
    {"NOT_THIS", 2, BT_NOT_THIS},   {"POS_HERE", 2, BT_POS_HERE},
    {"IS_ACTDIR", 2, BT_IS_ACTDIR}, {"IS_CERTSRV", 2, BT_IS_CERTSRV},
    {"IS_CLUSCFG", 2, BT_IS_CLUSCFG}, {"IS_RSM", 3, BT_IS_RSM},
    {"IS_EX2K", 3, BT_IS_EX2K},     {"IS_TRVQMT", 3, BT_IS_TRVQMT},
    {"IS_LAST", 3, BT_IS_LAST},     {"EXPANDED", 3, BT_EXPANDED},
    {"INDEX_ME", 3, BT_INDEX_ME},
};

void free_chain(bt_tree **chain)
{
    while (*chain != nullptr) {
        // next is read before free_tree releases the node that holds it. The loop ends with *chain
        // null, so a failed build_tree hands its caller an empty chain.
        bt_tree *next = (*chain)->next;
        free_tree(*chain);
        *chain = next;
    }
}

// The settings of the request that do not belong to a tree.
bool setting(const np_env *e, bool *first_date, int *err)
{
    if (std::strcmp(e->name, "DATA_BLOCK_SIZE") == 0) {
        // Checked before anything of the size is made.
        char *end = nullptr;
        unsigned long kib = std::strtoul(e->value, &end, 10);
        // end == e->value means no digit was read. The upper bound also keeps the product below in
        // 32 bits: 16384 x 1024 is 16777216.
        if (end == e->value || kib < 1 || kib > kMaxBlockKib) {
            tio__printf(7, "build_tree:    DATA_BLOCK_SIZE %s is outside 1 to %u\n", e->value,
                        kMaxBlockKib);
            *err = static_cast<int>(NDMP_ILLEGAL_ARGS_ERR);
            return false;
        }
        g_settings.block_size = static_cast<uint32_t>(kib * 1024);
        g_settings.block_size_given = 1;
    } else if (std::strcmp(e->name, "DATA_PDATE") == 0) {
        // The dates of an earlier request are dropped at the first DATA_PDATE of this one; the
        // entries after it append.
        if (*first_date) g_settings.date_count = 0;
        *first_date = false;
        // The array holds 64 dates; further ones are ignored and the request goes on.
        if (g_settings.date_count < static_cast<int>(sizeof g_settings.dates / 4))
            g_settings.dates[g_settings.date_count++] =
                static_cast<uint32_t>(std::strtoul(e->value, nullptr, 10));
    } else if (std::strcmp(e->name, "DATA_ENCRYPT") == 0) {
        g_settings.encrypt = 1;
        g_settings.encrypt_kind = std::atoi(e->value);
    } else if (std::strcmp(e->name, "DATA_ARCH_UUID") == 0) {
        std::snprintf(g_settings.arch_uuid, sizeof g_settings.arch_uuid, "%s", e->value);
    } else if (std::strcmp(e->name, "LABEL_VERSION") == 0) {
        // The value is read in base 8, so "17" gives 15.
        g_settings.label_version = static_cast<uint32_t>(std::strtoul(e->value, nullptr, 8));
    } else if (std::strcmp(e->name, "SKIP_RECORDS") == 0) {
        g_settings.skip_records = std::strtoull(e->value, nullptr, 10);
    }
    // A name not listed here is no error, because build_tree passes the entries of the trees
    // through this function too.
    return true;
}

// What an entry does to the current tree. False with *err on failure.
bool tree_entry(bt_tree *t, const np_env *e, int *err)
{
    const char *n = e->name;
    const char *v = e->value;
    // The copy fits because build_tree sized the tree for its longest NAME up to the next
    // BEGINTREE. With several NAME entries the last one stays.
    if (std::strcmp(n, "NAME") == 0) {
        std::strcpy(t->name, v); // the tree was sized for the first NAME
        return true;
    }
    if (std::strncmp(n, "EXC", 3) == 0) {
        if (std::strcmp(n, "EXCNAM") == 0) {
            auto *x = static_cast<bt_exclusion *>(mm__calloc(kExTag, 1, sizeof(bt_exclusion)));
            // The pattern is copied before the exclusion is linked, so a failure here leaves the
            // tree's list unchanged.
            if (x == nullptr || (x->pattern = copy(v, kExTag)) == nullptr) {
                mm__free(kExTag, x);
                *err = BT_ERR_NO_MEMORY;
                return false;
            }
            x->length = static_cast<uint16_t>(std::strlen(v));
            // Appending at the end keeps request order, and it lets the qualifiers that follow
            // find their exclusion as the last of the list.
            bt_exclusion **at = &t->exclusions;
            while (*at != nullptr)
                at = &(*at)->next;
            *at = x;
            return true;
        }
        // EXCANY, EXCTRV, EXCFIL and EXCDIR qualify the latest EXCNAM, so they must come after it.
        // Before the first EXCNAM of the tree they have nothing to act on and are passed over.
        bt_exclusion *last = t->exclusions;
        while (last != nullptr && last->next != nullptr)
            last = last->next;
        if (last == nullptr) return true;
        if (std::strcmp(n, "EXCANY") == 0) last->any = 1;
        if (std::strcmp(n, "EXCTRV") == 0) last->trv = 1;
        if (std::strcmp(n, "EXCFIL") == 0) last->files = 1;
        if (std::strcmp(n, "EXCDIR") == 0) last->dirs = 1;
        return true;
    }
    bool ok = true;
    if (std::strcmp(n, "ATT") == 0) ok = tx__add_to_text_list(&t->att, v, 0, err) != 0;
    else if (std::strcmp(n, "CD") == 0) ok = replace(&t->cd, v, "bt/cd");
    else if (std::strcmp(n, "CUD") == 0) ok = replace(&t->cud, v, "bt/cud");
    else if (std::strcmp(n, "AS") == 0) ok = replace(&t->as, v, "bt/as");
    else if (std::strcmp(n, "POS") == 0) ok = replace(&t->pos, v, "bt/pos");
    else if (std::strcmp(n, "PREFIX") == 0) ok = replace(&t->prefix, v, "bt/prefix");
    else if (std::strcmp(n, "POSLEN") == 0) t->poslen = std::atoi(v);
    else if (std::strcmp(n, "BLEVEL") == 0) t->blevel = std::atoi(v);
    else if (std::strcmp(n, "INODE") == 0) t->inode = std::strtoull(v, nullptr, 10);
    else if (std::strcmp(n, "CROSSLCL") == 0) t->cross |= BT_CROSSLCL;
    else if (std::strcmp(n, "CROSSRMT") == 0) t->cross |= BT_CROSSRMT;
    else if (std::strcmp(n, "EX2KTYPE") == 0) t->ex2ktype = v[0];
    else if (std::strcmp(n, "VOLI") == 0) ok = tx__add_to_text_list(&t->voli, v, 0, err) != 0;
    if (!ok) {
        // The text list calls report through err, but replace does not, so a zero here means a
        // failed copy. build_tree cleared *err and stops at the first failure, so no older error
        // can be mistaken for this one.
        if (*err == 0) *err = BT_ERR_NO_MEMORY;
        return false;
    }
    // The presence of the entry sets the bit; its value is not looked at. Names that match
    // nothing, such as the DATA_ settings, pass through unchanged.
    for (const FlagName &f : kFlags)
        if (std::strcmp(n, f.name) == 0)
            (f.byte == 1 ? t->flags1 : f.byte == 2 ? t->flags2 : t->flags3) |= f.bit;
    return true;
}

} // namespace

extern "C" {

int collect_envvars(ndmpd_svc_context *cxt, np_env **env, int *err)
{
    *err = 0;
    *env = nullptr;
    // The request code must still be in the area at this point, as it alone decides the header
    // layout used for every slot of the environment.
    const uint32_t code = kd::ndmpd::field<uint32_t>(cxt->area, NDMPD_SA_REQUEST_CODE);
    size_t header = 0, total_at = 0, count_at = 0;
    if (!env_header(code, &header, &total_at, &count_at)) {
        *err = BT_ERR_BAD_REQUEST;
        return 0;
    }
    const uint32_t slot_size = ndmpdSvcSlotSize(cxt);
    uint64_t left = 0;
    // One pass per slot. The first slot gives the total, and each slot gives its own count at the
    // same offset: a total of 5 may come as 3 and then 2, with left going 5, 2, 0.
    for (bool first = true;; first = false) {
        const unsigned char *slot = nullptr;
        if (!kd::ndmpd::data_take_slot(cxt, &slot, first)) {
            *err = NDMPD_ERR_PEER_GONE;
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1, "collect_envvars:    couldn't read from shared memory.\n");
            np__free_env_list(env);
            return 0;
        }
        if (first) {
            left = word(slot + total_at);
            // Kept as a copy because the names are read by a later call. It is stored for each
            // kind of request, and its length later tells a recover from the others.
            kd::ndmpd::data_globals().recover_header.assign(slot, slot + header);
        }
        uint32_t count = word(slot + count_at);
        const unsigned char *p = slot + header;
        const unsigned char *end = slot + slot_size;
        // A slot whose entries disagree with its count ends the request: the
        // session wrote it, so it is a fault, not a list to guess at.
        if (count > left || (count == 0 && left > 0)) {
            *err = BT_ERR_LIST;
            np__free_env_list(env);
            return 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (end - p < 8) {
                *err = BT_ERR_LIST;
                np__free_env_list(env);
                return 0;
            }
            const uint32_t ns = word(p), vs = word(p + 4);
            // The value's position depends on ns, so it is worked out only after the name has
            // passed its check.
            const char *name = text_at(p + 8, ns, end);
            const char *value = name != nullptr ? text_at(p + 8 + ns, vs, end) : nullptr;
            if (value == nullptr) {
                *err = BT_ERR_LIST;
                np__free_env_list(env);
                return 0;
            }
            if (!np__add_env_dupok(env, name, value)) {
                *err = BT_ERR_LIST;
                np__free_env_list(env);
                return 0;
            }
            // An entry is two 4-byte sizes followed by both texts with their NULs. "CD" with "/a"
            // takes 8 + 3 + 3 = 14 bytes, and the next entry starts right there.
            p += 8 + static_cast<size_t>(ns) + vs;
        }
        left -= count;
        if (left == 0) return 1;
    }
}

int collect_nlist_vars(ndmpd_svc_context *cxt, np_rname **names, int *err)
{
    *err = 0;
    *names = nullptr;
    const std::vector<unsigned char> &h = kd::ndmpd::data_globals().recover_header;
    // Only a recover's header has 28 bytes; those of the other requests have 20 or 8. For them
    // there are no names to read, which counts as success with an empty list.
    if (h.size() < 28) return 1;
    uint64_t left = word(h.data() + 20);
    const uint32_t slot_size = ndmpdSvcSlotSize(cxt);
    while (left > 0) {
        const unsigned char *slot = nullptr;
        // Passing false continues after the environment's slots, so collect_envvars must have
        // consumed all of those before.
        if (!kd::ndmpd::data_take_slot(cxt, &slot, false)) {
            *err = NDMPD_ERR_PEER_GONE;
            SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1,
                        "collect_nlist_vars:    couldn't read from shared memory.\n");
            np__free_rname_list(names);
            return 0;
        }
        const uint32_t count = word(slot + 24);
        if (count > left || count == 0) {
            *err = BT_ERR_LIST;
            np__free_rname_list(names);
            return 0;
        }
        const unsigned char *p = slot + 28;
        const unsigned char *end = slot + slot_size;
        for (uint32_t i = 0; i < count; ++i) {
            if (end - p < 32) {
                *err = BT_ERR_LIST;
                np__free_rname_list(names);
                return 0;
            }
            // The fixed part of an entry is 32 bytes: two 64-bit numbers, each with its high word
            // first, then four text sizes at 16, 20, 24 and 28. The texts follow in the same
            // order.
            uint64_t node = (uint64_t{word(p)} << 32) | word(p + 4);
            uint64_t fh = (uint64_t{word(p + 8)} << 32) | word(p + 12);
            uint32_t sizes[4];
            const char *texts[4];
            const unsigned char *at = p + 32;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
                sizes[k] = word(p + 16 + 4 * k);
                texts[k] = "";
                // Unlike in the environment, a size of 0 is allowed here: it stands for an empty
                // text and takes no bytes, so at stays where it is.
                if (sizes[k] == 0) continue;
                const char *t = text_at(at, sizes[k], end);
                if (t == nullptr) {
                    ok = false;
                    break;
                }
                texts[k] = t;
                at += sizes[k];
            }
            if (!ok || !np__add_rname(names, texts[0], texts[1], texts[2], texts[3], node, fh)) {
                *err = BT_ERR_LIST;
                np__free_rname_list(names);
                return 0;
            }
            // at has moved past the texts that were present, so it is the start of the next entry.
            p = at;
        }
        left -= count;
    }
    return 1;
}

int build_tree(ndmpd_svc_context *cxt, int backup, const np_env *env, bt_tree **trees, int *err)
{
    *err = 0;
    *trees = nullptr;
    // Read once before the loop: an IS_TRVQMT in this environment sets the byte further down, too
    // late to relax the check that follows.
    const bool qmt = *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_QMT_SESSION) != 0;
    if (backup && !qmt && (env == nullptr || std::strcmp(env->name, "BEGINTREE") != 0)) {
        tio__printf(7, "build_tree:    failed, received invalid tree\n");
        *err = BT_ERR_INVALID_TREE;
        return 0;
    }
    g_settings.block_size = 0;
    g_settings.block_size_given = 0;
    g_settings.trees = 0;
    bool first_date = true;
    bt_tree *current = nullptr;
    bt_tree **tail = trees;
    for (const np_env *e = env; e != nullptr; e = e->next) {
        if (std::strcmp(e->name, "BEGINTREE") == 0) {
            const np_env *name = nullptr;
            // The search stops at the next BEGINTREE, so a tree without a NAME is refused instead
            // of borrowing the one of its successor.
            for (const np_env *n = e->next; n != nullptr && std::strcmp(n->name, "BEGINTREE") != 0;
                 n = n->next)
                if (std::strcmp(n->name, "NAME") == 0) {
                    name = n;
                    break;
                }
            if (name == nullptr) {
                tio__printf(7, "build_tree:    failed -  received tree with no name\n");
                *err = BT_ERR_NO_NAME;
                free_chain(trees);
                return 0;
            }
            ++g_settings.trees;
            // Room for the longest NAME of the tree: a later NAME replaces it.
            size_t longest = std::strlen(name->value);
            for (const np_env *n = name->next;
                 n != nullptr && std::strcmp(n->name, "BEGINTREE") != 0; n = n->next)
                if (std::strcmp(n->name, "NAME") == 0 && std::strlen(n->value) > longest)
                    longest = std::strlen(n->value);
            // The name array inside bt_tree already has room for the NUL, so the longest length is
            // enough: with "/a" and "/home" 5 bytes are added. The zeroed memory gives null lists
            // and texts, which tree_entry and free_tree rely on.
            current = static_cast<bt_tree *>(
                mm__calloc(kTreeTag, 1, static_cast<int>(sizeof(bt_tree) + longest)));
            if (current == nullptr) {
                *err = BT_ERR_NO_MEMORY;
                free_chain(trees);
                return 0;
            }
            *tail = current;
            // The tree is linked before its entries are read, so free_chain also releases a tree
            // that is only half filled.
            tail = &current->next;
            continue;
        }
        // Entries ahead of the first BEGINTREE belong to no tree and reach setting alone.
        if (current != nullptr && !tree_entry(current, e, err)) {
            free_chain(trees);
            return 0;
        }
        if (current != nullptr && std::strcmp(e->name, "IS_TRVQMT") == 0)
            *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_QMT_SESSION) = 1;
        if (!setting(e, &first_date, err)) {
            free_chain(trees);
            return 0;
        }
    }
    return 1;
}

void free_tree(bt_tree *t)
{
    // next is not followed: whoever frees a whole chain must read it beforehand. The name needs no
    // release of its own, as it is part of the tree's block.
    if (t == nullptr) return;
    while (t->exclusions != nullptr) {
        bt_exclusion *next = t->exclusions->next;
        mm__free(kExTag, t->exclusions->pattern);
        mm__free(kExTag, t->exclusions);
        t->exclusions = next;
    }
    tx__free_text_list(&t->att);
    tx__free_text_list(&t->voli);
    mm__free("bt/cd", t->cd);
    mm__free("bt/cud", t->cud);
    mm__free("bt/as", t->as);
    mm__free("bt/pos", t->pos);
    mm__free("bt/prefix", t->prefix);
    mm__free("bt/info", t->info);
    mm__free(kTreeTag, t);
}

const bt_settings *ndmpdDataSettings(void)
{
    // The pointer stays valid for the life of the process, but the contents change with the next
    // build_tree; copy what must outlast it.
    return &g_settings;
}

} // extern "C"
