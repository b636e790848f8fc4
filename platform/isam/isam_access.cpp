/* ISAM access: opening a table against a description of its keys, and the
 * translation of the library's error numbers. */
#include "platform/isam/isam_access.h"

#include "platform/errors/errors.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"

#include <cerrno>

static_assert(sizeof(struct keydesc) == 60, "a key description is 60 bytes");
static_assert(sizeof(is_key_entry) == 64, "a key entry is 64 bytes");
static_assert(sizeof(is_file_desc) == 1040, "a file description is 1040 bytes");

namespace
{

constexpr int version = 10000;

const er_table_row error_table[] = {IS_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct IsState {
};
using IsModule = kd::Module<IsState, TLS_CONSUMER_IS, version>;

int translate(int n)
{
    if (n >= EDUPL && n <= EBADCOLL) return IS_ERR_DUPLICATE + (n - EDUPL);
    if (n == ETOOMANYUSERS) return IS_ERR_TOO_MANY_USERS;
    if (n == ECANTREOPEN) return IS_ERR_CANNOT_REOPEN;
    return 0;
}

// Result of a pass-through call: 1, or 0 with the library's error translated.
int pass(int rc, int *err)
{
    if (rc >= 0) {
        *err = 0;
        return 1;
    }
    is__xlate_error(err);
    return 0;
}

// Whether the table's index matches the described key: the same parts, where
// a described long (2) also matches the table's machine long (6). On a match
// the entry takes the table's type.
bool describes(struct keydesc &want, const struct keydesc &have)
{
    if (want.k_nparts != have.k_nparts || want.k_nparts < 1 || want.k_nparts > NPARTS) return false;
    for (int i = 0; i < want.k_nparts; ++i) {
        const keypart &w = want.k_part[i], &h = have.k_part[i];
        bool type_ok = w.kp_type == h.kp_type || (w.kp_type == LONGTYPE && h.kp_type == MLONGTYPE);
        if (w.kp_start != h.kp_start || w.kp_leng != h.kp_leng || !type_ok) return false;
    }
    for (int i = 0; i < want.k_nparts; ++i)
        want.k_part[i].kp_type = have.k_part[i].kp_type;
    return true;
}

// Matches every index of the table to the first entry without an index
// number that describes it; an index no entry describes is appended.
bool match_indexes(int fd, is_file_desc *desc, int *err)
{
    dictinfo info{};
    if (isindexinfo(fd, &info, 0) != 0) {
        is__xlate_error(err);
        return false;
    }
    for (int n = 1; n <= info.di_nkeys && n <= IS_MAX_KEYS; ++n) {
        struct keydesc have {
        };
        if (isindexinfo(fd, &have, n) != 0) {
            is__xlate_error(err);
            return false;
        }
        if (have.k_nparts == 0) continue;
        bool matched = false;
        for (int j = 0; j < desc->key_count && !matched; ++j) {
            is_key_entry &e = desc->keys[j];
            if (e.index_number != 0 || !describes(e.key, have)) continue;
            matched = true;
            e.index_number = short(n);
            if ((e.key.k_flags & COMPRESS) != (have.k_flags & COMPRESS))
                e.key_status |= IS_KEY_COMPRESSION;
            if ((e.key.k_flags & ISDUPS) != (have.k_flags & ISDUPS))
                e.key_status |= IS_KEY_DUPLICATES;
        }
        if (!matched && desc->key_count < IS_MAX_KEYS) {
            is_key_entry &e = desc->keys[desc->key_count++];
            e.key = have;
            e.index_number = short(n);
            e.key_status = IS_KEY_ADDED;
        }
    }
    return true;
}

// The position of the table's index that an entry just added describes.
int find_added(int fd, is_key_entry &entry, const is_file_desc *desc)
{
    dictinfo info{};
    if (isindexinfo(fd, &info, 0) != 0) return 0;
    for (int n = 1; n <= info.di_nkeys && n <= IS_MAX_KEYS; ++n) {
        bool taken = false;
        for (int j = 0; j < desc->key_count; ++j)
            taken = taken || desc->keys[j].index_number == n;
        struct keydesc have {
        };
        if (taken || isindexinfo(fd, &have, n) != 0) continue;
        if (describes(entry.key, have)) return n;
    }
    return 0;
}

int open_table(const char *name, is_file_desc *desc, int flags, int *fd, int *err)
{
    bool create = (flags & IS_OPEN_CREATE) != 0;
    if ((create && desc->key_count <= 0) || desc->key_count > IS_MAX_KEYS) {
        *err = IS_ERR_ARGUMENTS;
        return 0;
    }
    for (int i = 0; i < IS_MAX_KEYS; ++i) {
        desc->keys[i].index_number = 0;
        desc->keys[i].key_status =
            i < desc->key_count ? desc->keys[i].key_status & IS_KEY_REQUIRED : 0;
    }
    if (desc->key_count < 0) desc->key_count = 0;

    int mode;
    switch (flags & IS_OPEN_ACCESS_MASK) {
    case IS_OPEN_READ:
        mode = ISINPUT | ISRDONLY;
        break;
    case IS_OPEN_UPDATE:
        mode = ISINOUT;
        break;
    default:
        *err = IS_ERR_OPEN_FLAGS;
        return 0;
    }
    mode |= ISMANULOCK;

    int h = isopen(name, mode);
    // Once the table is open, every failure closes it again.
    auto fail = [&](int code) {
        *err = code;
        isclose(h);
        return 0;
    };
    auto fail_library = [&]() {
        is__xlate_error(err);
        isclose(h);
        return 0;
    };
    if (h < 0 && iserrno == ENOENT && create) {
        // The counter starts at 100 with the build itself: a process that
        // opens the table the moment it exists never sees a lower id.
        h = isbuildid(name, desc->create_reclen, &desc->keys[0].key, mode, 100);
        // Another process built the table since it was found missing.
        if (h < 0 && iserrno == EEXIST) h = isopen(name, mode);
    }
    if (h < 0) return pass(-1, err);

    struct isfdstate st {
    };
    if (isfdmap(h, &st) != 0) return fail_library();
    desc->reclen = st.fs_reclen;
    if (desc->reclen < desc->min_reclen) return fail(IS_ERR_RECORD_SIZE);

    if (!match_indexes(h, desc, err)) {
        isclose(h);
        return 0;
    }
    if (desc->keys[0].index_number != 1) return fail(IS_ERR_PRIMARY_MISMATCH);

    if (create) {
        for (int j = 0; j < desc->key_count; ++j) {
            is_key_entry &e = desc->keys[j];
            if (e.index_number != 0) continue;
            int n;
            if (isaddindex(h, &e.key) != 0) {
                // Another process opening the table may have added it since
                // the indexes were matched.
                if (iserrno != EKEXISTS) return fail_library();
                if ((n = find_added(h, e, desc)) == 0) return fail(IS_ERR_KEY_EXISTS);
            } else if ((n = find_added(h, e, desc)) == 0) {
                return fail(IS_ERR_INDEX_LOST);
            }
            e.index_number = short(n);
        }
    }

    for (int j = 0; j < desc->key_count; ++j)
        if ((desc->keys[j].key_status & IS_KEY_REQUIRED) && desc->keys[j].index_number == 0)
            return fail(IS_ERR_MISSING_INDEX);
    for (int j = 0; j < desc->key_count; ++j)
        if (desc->keys[j].key_status & IS_KEY_DUPLICATES) return fail(IS_ERR_KEY_FORMAT);

    *fd = h;
    *err = 0;
    return 1;
}

} // namespace

int is__init(void)
{
    return IsModule::init([](IsState &) {
        er__init();
        er__register("zid.is", "ZID isam manager", error_table);
    });
}

void is__term(void)
{
    IsModule::term([](IsState &) { er__term(); });
}

int is__open(const char *name, is_file_desc *desc, int flags, int *fd, int *err)
{
    if (fd) *fd = -1;
    if (!desc || !fd) {
        *err = IS_ERR_BAD_ARGUMENT;
        return 0;
    }
    return open_table(name, desc, flags, fd, err);
}

int is__read(int fd, char *record, int mode, int *err)
{
    return pass(isread(fd, record, mode), err);
}

int is__start(int fd, struct keydesc *key, int length, char *record, int mode, int *err)
{
    if (mode == ISCURR) {
        struct isfdstate st {
        };
        if (isfdmap(fd, &st) == 0 && st.fs_currec == 0) mode = ISFIRST;
    }
    return pass(isstart(fd, key, length, record, mode), err);
}

int is__delcurr(int fd, int *err)
{
    return pass(isdelcurr(fd), err);
}

int is__close(int fd, int *err)
{
    return pass(isclose(fd), err);
}

int is__xlate_error(int *err)
{
    int n = iserrno;
    int code = translate(n);
    *err = code ? code : n;
    return code ? 1 : 0;
}
