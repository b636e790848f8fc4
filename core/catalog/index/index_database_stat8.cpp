/* Stat data of version-8 databases: items that later versions do not accept
 * are taken out when such a database is first opened for update, keeping
 * the presence and change bitmaps of each stat entry in step. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstring>

namespace
{

/* Counters of one record or of the whole pass. */
struct Counts {
    int removed = 0; /* items taken out */
    int merged = 0;  /* lamx references joined to a neighbour, 2 per merge */
    int dropped = 0; /* lamx references that lost their stat data */
};

bool bit(const unsigned char *map, int lamx)
{
    return (map[lamx / 8] & (0x80 >> (lamx % 8))) != 0;
}

void clear_bit(unsigned char *map, int lamx)
{
    map[lamx / 8] &= static_cast<unsigned char>(~(0x80 >> (lamx % 8)));
}

/* One stat entry as it stands now: re-taken after every removal, since the
 * record may move. */
struct View {
    unsigned char *content_end = nullptr;
    int n = 0;
    unsigned char *presence = nullptr;
    unsigned char *change = nullptr;
    unsigned char *items = nullptr;
    int highest = -1; /* the highest lamx the presence bitmap can hold */
};

bool take_view(unsigned char *entry, const qix__imrec *rec, View *v, int *err)
{
    kd::qix::Frame f;
    const unsigned char *end = rec->data + rec->used_len;
    uint32_t n = 0;
    int used = 0;
    if (!kd::qix::frame_at(entry, end, &f) ||
        (used = qix__get_packed(entry + f.k, end, &n)) <= 0) {
        *err = QIX_ERR_CORRUPT_STAT;
        return false;
    }
    v->content_end = entry + f.count - f.k;
    v->n = static_cast<int>(n);
    v->presence = entry + f.k + used;
    v->change = v->presence + n;
    v->items = v->change + n;
    if (v->items > v->content_end) {
        *err = QIX_ERR_CORRUPT_STAT;
        return false;
    }
    v->highest = -1;
    for (int i = v->n - 1; i >= 0; --i) {
        if (v->presence[i] != 0) {
            v->highest = 8 * i + 7;
            break;
        }
    }
    return true;
}

/* The first change bit at or after from, -1 when none. */
int next_change(const View &v, int from)
{
    for (int l = from < 0 ? 0 : from; l < 8 * v.n; ++l)
        if (bit(v.change, l)) return l;
    return -1;
}

int prev_change(const View &v, int before)
{
    for (int l = before - 1; l >= 0; --l)
        if (bit(v.change, l)) return l;
    return -1;
}

bool plausible(const unsigned char *data, const unsigned char *item, int size)
{
    qix__stat_data sd;
    const unsigned char *p = item;
    qix__stat_data_from_rec(&sd, data, &p);
    int type = sd.mode >> 12;
    if (size == QIX_STAT_ITEM_OLD) {
        bool type_ok = type <= 9 && type != 2 && type != 8;
        return type_ok && (sd.size_lo <= 0x7FFFFE00u || sd.size_lo == 0x80000000u);
    }
    return sd.size_hi < 256 && type <= 9 && type != 2;
}

/* Converts the entry at data offset; counts into c and marks *modified. */
bool convert_entry(qix__imrec **record, int offset, int size, Counts *c, bool *modified, int *err)
{
    unsigned char *entry = (*record)->data + offset;
    View v;
    if (!take_view(entry, *record, &v, err)) return false;
    int start = next_change(v, 0);
    int k = 0; /* index of the current item */
    while (start >= 0) {
        unsigned char *item = v.items + static_cast<ptrdiff_t>(k) * size;
        if (item + size > v.content_end) break;
        int next = next_change(v, start + 1);
        int run = (next >= 0 ? next : v.highest + 1) - start;
        if (plausible((*record)->data, item, size)) {
            ++k;
            start = next;
            continue;
        }
        bool follows = next >= 0 && item + 2 * size <= v.content_end;
        if (run == 1 && k > 0 && follows && std::memcmp(item - size, item + size, size) == 0) {
            /* The item only interrupts a run of equal data: the preceding
               item covers all three runs. */
            clear_bit(v.change, start);
            clear_bit(v.change, next);
            if (!qix__shift_stat_entry(record, &entry, &item, -2 * size, err)) return false;
            c->removed += 2;
            c->merged += 2;
            --k;
            if (!take_view(entry, *record, &v, err)) return false;
            start = prev_change(v, start);
        } else {
            clear_bit(v.change, start);
            for (int l = start; l < start + run && l < 8 * v.n; ++l)
                clear_bit(v.presence, l);
            if (!qix__shift_stat_entry(record, &entry, &item, -size, err)) return false;
            c->removed += 1;
            c->dropped += run;
            if (!take_view(entry, *record, &v, err)) return false;
            start = next;
        }
        *modified = true;
    }
    return true;
}

/* Converts one stat record; a record that changed is checked and written. */
bool convert_record(qix__fh *fh, int rx, Counts *total, int *err)
{
    qix__imrec *rec = nullptr;
    if (!qix__read_imrec(fh, QIX_RT_STAT, rx, &rec, err)) return false;
    bool ok = qix__check_stat(rx, rec, nullptr, err) != 0;
    int size = rec->data[QIX_STAT_VERSION] >= QIX_STAT_LAYOUT ? rec->data[QIX_STAT_ITEM_SIZE]
                                                              : QIX_STAT_ITEM_OLD;
    Counts c;
    bool modified = false;
    if (ok) {
        int n_ents = static_cast<int>(kd::qix::get_be32(rec->data + QIX_STAT_N_ENTS));
        for (int somx = 0; ok && somx < n_ents; ++somx) {
            int offset = static_cast<int>(kd::qix::get_be32(rec->data + QIX_STAT_OMAP + 4 * somx));
            if (offset != 0) ok = convert_entry(&rec, offset, size, &c, &modified, err);
        }
    }
    if (ok && modified) {
        ok = qix__check_stat(rx, rec, nullptr, err) && qix__write_imrec(rec, err);
        if (ok) {
            qix__wt(QIX_WT_PROGRESS, 0,
                    "(qix__stats_to_256) rx(%d) stat data updated(%d) lamx references "
                    "updated(%d/%d)\n",
                    rx, c.removed, c.merged, c.dropped);
            total->removed += c.removed;
            total->merged += c.merged;
            total->dropped += c.dropped;
        }
    }
    qix__free_imrec(&rec, nullptr);
    return ok;
}

} // namespace

int qix__stats_to_256(qix__fh *fh, int *err)
{
    *err = 0;
    Counts total;
    bool ok = true;
    int n = qix__reloc_recs(fh);
    for (int rx = 0; ok && rx < n; ++rx) {
        uint32_t block = kd::qix::reloc_entry(fh, rx);
        if (rx == QIX_RX_HEADER || block == 0) continue;
        unsigned char hdr[QIX_RECHDR_LEN] = {};
        qix__rechdr f;
        if (qix__lseek_block(fh, block, 0) < 0 || qix__read(fh, hdr, QIX_RECHDR_LEN) < QIX_RECHDR_OLD_LEN) {
            *err = QIX_ERR_PREMATURE_EOF;
            ok = false;
        } else if (!qix__rechdr_parse(fh, hdr, &f, err)) {
            ok = false;
        } else if (f.self_rx != rx) {
            *err = QIX_ERR_SELF_RX;
            qix__wt(QIX_WT_ERROR, *err,
                    "(qix__stats_to_256) self_rx mismatch; read record %d, self_rx says %d\n", rx,
                    f.self_rx);
            ok = false;
        } else if (f.rectype == QIX_RT_STAT) {
            ok = convert_record(fh, rx, &total, err);
        }
    }
    qix__wt(QIX_WT_WARNING, 0,
            "(qix__stats_to_256) total stat data updated(%d) lamx references updated(%d/%d)\n",
            total.removed, total.merged, total.dropped);
    return ok ? 1 : 0;
}
