// The session's restore request queue: its items (the type data of the
// restore jobs they become), their numbers n[.m[.k]], how one is built and
// removed, the passphrase mask, and the item-number patterns of lsrestore
// and rmrestore.
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Keeps the session's pending restore items in one doubly linked list, in the order they were
// added. cvt__add_restore_item derives a new item's number from the tail, links the item in and
// lets fill() set its fields from the parsed options, the browsed host and the catalog section. A
// passphrase is stored XORed with a random mask that belongs to the queue and is drawn when first
// needed. Selection and traversal depend on the numbers alone: an item's depth is read from which
// parts are zero, and selecting marks items through their sel field. Nodes own their items, and
// removal frees both.
constexpr char kNodeTag[] = "CVcvtool/ri";
constexpr char kDataTag[] = "CVcvtool/ri data";
constexpr char kStrTag[] = "CVcvtool/ri text";
constexpr char kPassTag[] = "CVcvtool/p";

// Head and tail are both null when the queue is empty. The mask is drawn once and kept even after
// the queue has been emptied; drawing a new one would make passphrases masked earlier unreadable.
struct Queue {
    cvt_restore_node *head = nullptr, *tail = nullptr;
    unsigned char mask[CVT_PASSPHRASE_MASK] = {};
    bool mask_drawn = false;
};

Queue &queue()
{
    static Queue q;
    return q;
}

// Writes through a volatile pointer so that the compiler can't leave out the stores just because
// the memory is freed next.
void wipe(char *p, size_t n)
{
    volatile char *v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

// A missing source list counts as success and leaves the target as it was, which is null in a
// freshly allocated item.
bool copy_list(const tx_text_list *from, tx_text_list **to)
{
    if (from == nullptr) return true;
    int err = 0;
    if (tx__copy_text_list(from, to, &err)) return true;
    cvt__error(err, "Error: can't copy text list\n");
    return false;
}

// Null in gives null out, so a null result alone doesn't show that memory ran out. Callers that
// care test the source first.
char *copy_text(const char *t)
{
    return t != nullptr ? tx__malloc_and_copy(kStrTag, t) : nullptr;
}

// Links only. The number must be worked out before this call, because afterwards the tail is the
// new item itself.
void append(cvt_restore_node *n)
{
    Queue &q = queue();
    n->prev = q.tail;
    n->next = nullptr;
    if (q.tail != nullptr)
        q.tail->next = n;
    else
        q.head = n;
    q.tail = n;
}

// The destination's name and kind (CVT_KIND_*): --tohost, the source host,
// the browsed host, else the "host" variable's host. False after the
// message.
bool destination(const cvt_restore_options *o, const qho_host *origin, std::string *name,
                 int *kind)
{
    if (o->dest_host != nullptr) {
        *name = o->dest_host;
        *kind = o->dest_kind;
        return true;
    }
    const qho_host *h = origin;
    // A raw request arrives with no origin even when a host is being browsed. That host still
    // serves as the default destination.
    if (h == nullptr) h = cvt__browse_session()->host;
    if (h != nullptr) {
        *name = h->header.name;
        *kind = h->access_mode == QHO_ACCESS_NDMP ? CVT_KIND_NDMP : CVT_KIND_OTHER;
        return true;
    }
    const char *var = cvt__get_var("host");
    if (var == nullptr) {
        cvt__error(0, "Error: can't determine destination host name.\n");
        return false;
    }
    qob_object *obj = nullptr;
    int err = 0;
    // The fetch proves that the host named by the variable exists and also yields its access mode.
    // The object is needed only for that and is freed before returning.
    if (!qob__fetch_by_name(QOB_TYPE_HOST, var, &obj, &err)) {
        cvt__error(err, "Error: can't use host %s\n", var);
        return false;
    }
    *name = var;
    *kind = reinterpret_cast<qho_host *>(obj)->access_mode == QHO_ACCESS_NDMP ? CVT_KIND_NDMP
                                                                             : CVT_KIND_OTHER;
    qob__free(obj);
    return true;
}

// The copy of the section's volume best to read from.
bool best_volume(const cvt_restore_section *s, rj_re_data *d)
{
    qtl_volume_key key{};
    key.volume_id = s->volume_id;
    key.volume_tag = s->volume_tag;
    key.vs_create_time = static_cast<int32_t>(s->volset_time);
    unsigned char rec[QDB_VOLUME_LEN] = {};
    int recall = 0, err = 0;
    if (!qtl__find_best_vol(&key, rec, &recall, &err)) {
        cvt__error(err, "Error: volume %s not found for recovery\n",
                   s->volume_id != nullptr ? s->volume_id : "");
        return false;
    }
    // Each buffer is one byte longer than the field copied into it and starts as zeros, so the
    // text is terminated even when the field is full: 32 bytes into 33, 64 into 65.
    char vid[33] = {}, tag[65] = {};
    std::memcpy(vid, rec + QDB_VOL_VOLUME_ID, 32);
    std::memcpy(tag, rec + QDB_VOL_VOLUME_TAG, 64);
    d->vid = copy_text(vid);
    // The tag is optional and left null when the record has none, whereas a missing volume id
    // makes the call fail.
    if (tag[0] != '\0') d->tag = copy_text(tag);
    return d->vid != nullptr;
}

// The item's fields from the request and the section; false after the
// message.
bool fill(rj_re_data *d, const cvt_restore_options *o, const char *name, const char *dest,
          const char *position, const char *inode, const cvt_restore_section *section,
          int with_section, int controls)
{
    d->raw = o->raw ? 1 : 0;
    // 2 for privileged, 1 for unprivileged, 0 when neither was asked for. The option parser has
    // already refused both together.
    d->run_choice = o->privileged ? 2 : o->unprivileged ? 1 : 0;
    d->has_subord = with_section ? 0 : 1;
    // UINT32_MAX marks a number that isn't known, since 0 could be a real value. Level, times and
    // file number are taken from any section passed in, but the file section and backup id only
    // when with_section is set too.
    d->alevel = section != nullptr ? static_cast<uint32_t>(section->level) : UINT32_MAX;
    d->archive_create = section != nullptr ? section->time : 0;
    d->volset_create = section != nullptr ? section->volset_time : 0;
    d->filenumber = section != nullptr ? static_cast<uint32_t>(section->file_number) : UINT32_MAX;
    d->filesection =
        section != nullptr && with_section ? static_cast<uint32_t>(section->file_section) : UINT32_MAX;
    d->backup_id =
        section != nullptr && with_section ? static_cast<uint32_t>(section->backup_id) : UINT32_MAX;
    d->priority = o->priority_given ? o->priority : 100;
    int err = 0;
    // The list holds these four texts in fixed order, so a reader can find each by index. A null
    // becomes an empty text instead of being skipped, and the flags are 0 rather than
    // TX_ADD_NO_DUPLICATE because two of them may well be equal.
    for (const char *t : {name, dest, position, inode})
        if (!tx__add_to_text_list(&d->odpi, t != nullptr ? t : "", 0, &err)) {
            cvt__error(err, "Error: can't add to text list\n");
            return false;
        }
    // Where the data came from: the browsed host of a catalog request.
    const qho_host *origin = nullptr;
    // 0 means that the source kind isn't known, as for a raw request, and the comparison of kinds
    // below is then skipped.
    int origin_kind = 0;
    if (!o->raw) {
        origin = cvt__browse_session()->host;
        if (origin != nullptr) {
            origin_kind = origin->access_mode == QHO_ACCESS_NDMP ? CVT_KIND_NDMP : CVT_KIND_OTHER;
            d->orighost = copy_text(origin->header.name);
        }
    }
    std::string dest_name;
    int dest_kind = 0;
    if (!destination(o, origin, &dest_name, &dest_kind)) return false;
    if (origin_kind != 0 && dest_kind != 0 && origin_kind != dest_kind) {
        const bool gui = kd::cvt::session().gui;
        if (origin_kind == CVT_KIND_NDMP)
            cvt__error(0,
                       "Error: can't restore data saved by a NAS NDMP data service directly to a "
                       "UNIX%sor Windows host.\n",
                       gui ? " " : "\n       ");
        else
            cvt__error(0,
                       "Error: can't restore data saved by a UNIX or Windows host using a NAS "
                       "NDMP%sdata service.\n",
                       gui ? " " : "\n       ");
        return false;
    }
    if (dest_kind == CVT_KIND_NDMP && !qtl__user_has(8)) {
        cvt__error(0, "Error: you have insufficient rights to perform this restore operation.\n");
        return false;
    }
    d->desthost = copy_text(dest_name.c_str());
    // A device named by the user wins and is marked as explicit. Otherwise the one recorded in the
    // section is used without that mark, and an empty name there counts as none.
    if (o->device != nullptr) {
        d->device = copy_text(o->device);
        d->expl_device = 1;
    } else if (section != nullptr && section->device != nullptr && *section->device)
        d->device = copy_text(section->device);
    // Has to come after the section's values were set above, as it replaces them: a raw restore
    // reads the file number given by the user and has no file section.
    if (o->raw) {
        d->filenumber = static_cast<uint32_t>(o->filenumber);
        d->filesection = UINT32_MAX;
    }
    if (section != nullptr && with_section && !best_volume(section, d)) return false;
    if (!copy_list(o->kdtaropts, &d->kdtar_opt) || !copy_list(o->tags, &d->r_tag_list) ||
        !copy_list(o->vids, &d->r_vid_list))
        return false;
    // The flags are narrowed to eight bits, so anything passed in controls must fit in them.
    d->rflags = static_cast<uint8_t>(controls | (dest_kind == CVT_KIND_NDMP ? CVT_RC_NDMP_DEST : 0));
    if (o->passphrase != nullptr) {
        Queue &q = queue();
        // Drawn once for all items. If no random bytes can be had the item is refused, so a
        // passphrase is never queued with an undrawn mask.
        if (!q.mask_drawn) {
            if (!qzn__rand(q.mask, sizeof q.mask, &err)) {
                cvt__error(err, "Error: can't protect the passphrase\n");
                return false;
            }
            q.mask_drawn = true;
        }
        const int n = static_cast<int>(std::strlen(o->passphrase));
        d->passphrase = static_cast<char *>(mm__malloc(kPassTag, n + 1));
        if (d->passphrase == nullptr) {
            cvt__error(0, "Error: can't allocate memory.\n");
            return false;
        }
        // Copies n + 1 bytes but masks only n, which leaves the closing zero in place. The length
        // has to be stored as well: a character equal to its mask byte turns into zero, so strlen
        // can't be used on the result.
        std::memcpy(d->passphrase, o->passphrase, static_cast<size_t>(n) + 1);
        cvt__mask_passphrase(d->passphrase, n);
        d->enc_kind = 2;
        d->enc_algorithm = o->algorithm;
        d->pass_length = n;
    }
    return true;
}

// One item-number pattern: up to three parts, 0 for a part not given and
// -1 for "*". False for a bad one.
bool parse_pattern(const char *text, int parts[3])
{
    // "2.*" gives {2, -1, 0} and "1.2.3" gives {1, 2, 3}. Since 0 is reserved for a part not
    // given, a typed 0 is refused further down.
    parts[0] = parts[1] = parts[2] = 0;
    std::string t = text;
    size_t at = 0;
    for (int i = 0;; ++i) {
        const size_t dot = t.find('.', at);
        const std::string part = t.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // An empty first part makes the pattern bad, which covers both an empty text and ".1". A
        // dot at the end is accepted, so "1." reads the same as "1".
        if (part.empty()) return i > 0;
        if (i == 3) return false;
        if (part == "*")
            parts[i] = -1;
        else {
            int n = 0;
            if (!cvu__decode_dec(part.c_str(), &n) || n <= 0 || part[0] == '-') return false;
            parts[i] = n;
        }
        if (dot == std::string::npos) return true;
        at = dot + 1;
    }
}

} // namespace

extern "C" {

KDTOOL_API cvt_restore_node *cvt__restore_queue_head(void)
{
    return queue().head;
}

KDTOOL_API int cvt__restores_pending(void)
{
    return queue().head != nullptr ? 1 : 0;
}

// XORs in place, starting the mask over every CVT_PASSPHRASE_MASK bytes. Applying it a second time
// with the same length brings the original text back, so one function both masks and unmasks.
KDTOOL_API void cvt__mask_passphrase(char *text, int length)
{
    const Queue &q = queue();
    for (int i = 0; i < length; ++i)
        text[i] = static_cast<char>(text[i] ^ q.mask[i % CVT_PASSPHRASE_MASK]);
}

// Takes the address of the caller's pointer and sets it to null, so a second call does nothing.
KDTOOL_API void cvt__free_restore_item(rj_re_data **item)
{
    if (item == nullptr || *item == nullptr) return;
    rj_re_data *d = *item;
    // A masked passphrase may hold zero bytes: its whole length is wiped
    // here, not up to the first of them.
    if (d->passphrase != nullptr) {
        wipe(d->passphrase, static_cast<size_t>(d->pass_length));
        mm__free(kPassTag, d->passphrase);
        // The passphrase was allocated under this file's own tag and is already freed, so the
        // pointer is cleared before the general job data release sees the item.
        d->passphrase = nullptr;
    }
    void *p = d;
    rj__free_re_jobdata(&p);
    *item = nullptr;
}

// Makes an independent copy that the caller frees with cvt__free_restore_item, or returns null if
// any part couldn't be copied. Number, selection mark and other plain fields come along with the
// structure assignment.
KDTOOL_API rj_re_data *cvt__copy_restore_item(const rj_re_data *item)
{
    auto *d = static_cast<rj_re_data *>(mm__calloc(kDataTag, 1, sizeof(rj_re_data)));
    if (d == nullptr) return nullptr;
    *d = *item;
    // Right after the assignment these pointers still belong to the source item. They are cleared
    // before anything can fail, so that freeing a half-made copy can't release the original's
    // memory.
    d->orighost = d->desthost = d->device = d->vid = d->tag = d->passphrase = nullptr;
    d->kdtar_opt = d->r_vid_list = d->r_tag_list = d->odpi = nullptr;
    bool ok = true;
    const struct {
        char *const *from;
        char **to;
    } texts[] = {{&item->orighost, &d->orighost},
                 {&item->desthost, &d->desthost},
                 {&item->device, &d->device},
                 {&item->vid, &d->vid},
                 {&item->tag, &d->tag}};
    for (const auto &t : texts)
        if (*t.from != nullptr && (*t.to = copy_text(*t.from)) == nullptr) ok = false;
    int err = 0;
    for (auto [from, to] : {std::pair{item->kdtar_opt, &d->kdtar_opt},
                            std::pair{item->r_vid_list, &d->r_vid_list},
                            std::pair{item->r_tag_list, &d->r_tag_list},
                            std::pair{item->odpi, &d->odpi}})
        if (from != nullptr && !tx__copy_text_list(from, to, &err)) ok = false;
    if (item->passphrase != nullptr) {
        // The bytes are copied as they are, still masked, because the same queue mask applies to
        // the copy. The length comes from pass_length, with one more for the closing zero.
        d->passphrase = static_cast<char *>(mm__malloc(kPassTag, item->pass_length + 1));
        if (d->passphrase == nullptr)
            ok = false;
        else
            std::memcpy(d->passphrase, item->passphrase,
                        static_cast<size_t>(item->pass_length) + 1);
    }
    // The release also sets d to null, which makes the return below report the failure.
    if (!ok) cvt__free_restore_item(&d);
    return d;
}

// Unlinks one node and frees it with its item. The others keep their numbers, and items below it
// stay queued. A caller walking the list must fetch next beforehand, as the node is gone
// afterwards.
KDTOOL_API void cvt__remove_restore_item(cvt_restore_node *n)
{
    if (n == nullptr) return;
    Queue &q = queue();
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        q.head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        q.tail = n->prev;
    cvt__free_restore_item(&n->item);
    mm__free(kNodeTag, n);
}

KDTOOL_API void cvt__free_restore_queue(void)
{
    // Reads the head afresh on each turn, since every removal moves it on.
    while (queue().head != nullptr)
        cvt__remove_restore_item(queue().head);
}

// Gives 0 for n, 1 for n.m and 2 for n.m.k. It works because parts count from 1, which leaves 0 to
// mean that the part is absent.
KDTOOL_API int cvt__restore_item_depth(const cvt_restore_node *n)
{
    if (n->item->inum[2] > 0) return 2;
    if (n->item->inum[1] > 0) return 1;
    return 0;
}

KDTOOL_API char *cvt__restore_item_number_text(const uint32_t inum[3], char *buf, int size)
{
    if (inum[2] > 0)
        std::snprintf(buf, static_cast<size_t>(size), "%u.%u.%u", inum[0], inum[1], inum[2]);
    else if (inum[1] > 0)
        std::snprintf(buf, static_cast<size_t>(size), "%u.%u", inum[0], inum[1]);
    else
        std::snprintf(buf, static_cast<size_t>(size), "%u", inum[0]);
    return buf;
}

// Skips everything below the given item. With 1, 1.1, 1.2, 2 queued, item 1 leads to 2, and so
// does 1.2, because a shallower item also ends the search.
KDTOOL_API cvt_restore_node *cvt__next_restore_item_at_depth(cvt_restore_node *n)
{
    const int depth = cvt__restore_item_depth(n);
    for (cvt_restore_node *m = n->next; m != nullptr; m = m->next)
        if (cvt__restore_item_depth(m) <= depth) return m;
    return nullptr;
}

// Appends one item and returns 1, or returns 0 with the queue as it was. Depth must be 0 to 2, as
// it indexes the number's parts, and an empty queue should be started at depth 0 so that the first
// item becomes 1.
KDTOOL_API int cvt__add_restore_item(int depth, const cvt_restore_options *o, const char *name,
                                     const char *dest, const char *position, const char *inode,
                                     const cvt_restore_section *section, int with_section,
                                     int multi_section, int continuation, int controls)
{
    auto *n = static_cast<cvt_restore_node *>(mm__calloc(kNodeTag, 1, sizeof(cvt_restore_node)));
    auto *d = static_cast<rj_re_data *>(mm__calloc(kDataTag, 1, sizeof(rj_re_data)));
    if (n == nullptr || d == nullptr) {
        mm__free(kNodeTag, n);
        mm__free(kDataTag, d);
        cvt__error(0, "Error: can't allocate memory.\n");
        return 0;
    }
    n->item = d;
    d->is_contin = continuation ? 1 : 0;
    d->multivol_level = multi_section ? 1 : 0;
    // The number follows the tail's: one more at the item's own depth.
    const Queue &q = queue();
    uint32_t num[3] = {0, 0, 0};
    if (q.tail != nullptr) std::memcpy(num, q.tail->item->inum, sizeof num);
    // After a tail of 2.1.3, depth 2 gives 2.1.4, depth 1 gives 2.2 and depth 0 gives 3. The parts
    // beyond the new depth are cleared below, otherwise the old ones would make the item look
    // deeper than it is.
    num[depth] += 1;
    for (int i = depth + 1; i < 3; ++i)
        num[i] = 0;
    std::memcpy(d->inum, num, sizeof num);
    // Linked before it is filled, so that a failure can go through cvt__remove_restore_item, which
    // unlinks the node and frees whatever was set so far. The old tail is then back in place and
    // the number is free for the next item.
    append(n);
    if (!fill(d, o, name, dest, position, inode, section, with_section, controls)) {
        cvt__remove_restore_item(n);
        return 0;
    }
    return 1;
}

// Sets sel to 2 on an item that a pattern names itself, to 1 on one lying below it and to 0
// elsewhere. Null or empty patterns just clear the marks and succeed.
KDTOOL_API int cvt__select_restore_items(const tx_text_list *patterns)
{
    Queue &q = queue();
    for (cvt_restore_node *n = q.head; n != nullptr; n = n->next)
        n->item->sel = 0;
    if (patterns == nullptr) return 1;
    auto clear = [&] {
        for (cvt_restore_node *n = q.head; n != nullptr; n = n->next)
            n->item->sel = 0;
    };
    for (int i = 0; i < patterns->count; ++i) {
        const char *text = patterns->entries[i];
        int parts[3];
        if (!parse_pattern(text, parts)) {
            cvt__error(0, "Error: bad restore item number, \"%s\".\n", text);
            clear();
            return 0;
        }
        bool matched = false;
        for (cvt_restore_node *n = q.head; n != nullptr; n = n->next) {
            const uint32_t *num = n->item->inum;
            // Pattern "2" is {2, 0, 0}: item 2 matches exactly and gets 2, item 2.1 has a part the
            // pattern leaves out and gets 1, and item 3 fails on the first part. A -1 from "*"
            // passes both tests and so accepts any number.
            bool match = true, below = false;
            for (int k = 0; k < 3 && match; ++k) {
                if (parts[k] == 0) {
                    // A part not given: anything, the item lying below.
                    if (num[k] != 0) below = true;
                } else if (parts[k] > 0 && static_cast<uint32_t>(parts[k]) != num[k])
                    match = false;
            }
            if (!match) continue;
            matched = true;
            n->item->sel = below ? 1 : 2;
        }
        // A pattern that hits nothing fails the whole call. The marks set by earlier patterns are
        // cleared first, so a caller can't act on half a selection.
        if (!matched) {
            if (q.head != nullptr)
                cvt__error(0, "Error: restore item %s does not exist.\n", text);
            else
                cvt__error(0, "Error: no restore items exist.\n");
            clear();
            return 0;
        }
    }
    return 1;
}

} // extern "C"
