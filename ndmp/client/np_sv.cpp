// The SnapVault requests (class 0x2050 at version 2): the secondary's
// 0x205003xx messages and the primary's 0x205004xx.
#include <array>
#include <cerrno>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Each tag belongs to one kind of block and is used for both its allocation and its release.
// np__sv_free_lists relies on this pairing for the four lists, and np__sv_free_access for the
// access text.
const char kSchedTag[] = "NDMPnp/sv snap sched list";
const char kStatusTag[] = "NDMPnp/sv status list";
const char kSnapStatusTag[] = "NDMPnp/sv snap status list";
const char kClientTag[] = "NDMPnp/svs client status list";
const char kAccessTag[] = "NDMPnp/sv access info str";
constexpr uint32_t n = 0x20500000u;

// Gives the wire structures a string where the caller passed null. The result may be a literal or
// the caller's text, so it must not be written to or freed.
char *text_of(const char *s)
{
    return const_cast<char *>(s != nullptr ? s : "");
}

// The message of a side: 1 the secondary's, 2 the primary's.
bool side(int selector, uint32_t secondary, uint32_t primary, uint32_t *code, int *err)
{
    // The two offsets are added to the class base: with 0x303 and 0x406, selector 1 gives
    // 0x20500303 and selector 2 gives 0x20500406. Any other selector leaves *code alone, and the
    // callers return before sending.
    if (selector == 1 || selector == 2) {
        *code = n + (selector == 1 ? secondary : primary);
        return true;
    }
    *err = NP_ERR_BAD_SELECTOR;
    return false;
}

// Sends and judges; *rseq the reply's on success. Requests that start an
// operation mark the data service active until the server refuses them.
int sv_exchange(np_handle *h, uint32_t code, void *body, bool starts, uint32_t *rseq, void **reply,
                int *err)
{
    // Saved even when starts is false, but put back only when it is true, so plain queries never
    // write these two fields here.
    int32_t state = h->data_state;
    uint8_t changed = h->data_changed;
    if (starts) {
        // Marked before sending, so the handle already reads as active during the exchange. After
        // a success the fields are not written again, which keeps any change the exchange made to
        // them.
        h->data_state = NP_STATE_ACTIVE;
        h->data_changed = 1;
    }
    int ok = kd::np::exchange(h, code, body, reply, 0, err);
    if (ok) {
        *rseq = static_cast<ndmp_sv_reply *>(*reply)->rseq;
    } else if (starts) {
        h->data_state = state;
        h->data_changed = changed;
    }
    // The reply is not released here, because callers may still need its contents. Each must call
    // kd::np::release itself, after a failure too.
    return ok;
}

// For requests where only the reply's rseq matters. That number is copied out inside sv_exchange,
// so the reply can be released at once.
int sv_plain(np_handle *h, uint32_t code, void *body, bool starts, uint32_t *rseq, int *err)
{
    void *reply = nullptr;
    int ok = sv_exchange(h, code, body, starts, rseq, &reply, err);
    kd::np::release(h);
    return ok;
}

// Bytes a text takes in a block, with its terminating zero: "ab" takes 3. Null and empty both take
// 0, which is how an empty text ends up as a null pointer.
size_t text_size(const char *s)
{
    return s != nullptr && *s != '\0' ? std::strlen(s) + 1 : 0;
}

// One block: the count, the items, the texts behind them (an empty text a
// null pointer). texts(in) gives the wire texts of an item, fill(out, in,
// copies) the rest.
template <typename List, typename Item, size_t N, typename In, typename Texts, typename Fill>
List *make_block(const char *tag, const In *items, uint32_t count, Texts texts, Fill fill, int *err)
{
    // An empty list is a null pointer and not an error, so callers must check the list before
    // reading its count.
    if (count == 0) return nullptr;
    // First pass: adds up the header, the items and the texts in 64 bits. Two items with one text
    // each, "ab" and an empty one, need sizeof(List) + 2 * sizeof(Item) + 3 bytes.
    uint64_t size = sizeof(List) + uint64_t{count} * sizeof(Item);
    for (uint32_t i = 0; i < count; ++i)
        for (const char *t : texts(items[i]))
            size += text_size(t);
    List *block = nullptr;
    // mm__malloc takes an int, so a larger total counts as a failed allocation.
    if (size <= 0x7FFFFFFF) block = static_cast<List *>(mm__malloc(tag, static_cast<int>(size)));
    if (block == nullptr) {
        *err = errno != 0 ? errno : ENOMEM;
        return nullptr;
    }
    std::memset(block, 0, static_cast<size_t>(size));
    block->count = count;
    // The texts start right behind the last item. This matches the computed size only if
    // sizeof(List) equals the offset of items, so List must hold no item of its own.
    char *at = reinterpret_cast<char *>(&block->items[count]);
    for (uint32_t i = 0; i < count; ++i) {
        std::array<char *, N> copies{};
        // texts() is called a second time and has to return the same strings as in the sizing
        // pass, or the copies would not fit the space reserved for them.
        std::array<const char *, N> from = texts(items[i]);
        for (size_t j = 0; j < N; ++j) {
            size_t len = text_size(from[j]);
            // Nothing is copied for an empty text, and its entry in copies stays null from the
            // initialization above.
            if (len == 0) continue;
            std::memcpy(at, from[j], len);
            copies[j] = at;
            at += len;
        }
        // Receives pointers into this same block, so the items' texts live exactly as long as the
        // list and must not be freed one by one.
        fill(block->items[i], items[i], copies);
    }
    // Checks that both passes agree: the last text has to end exactly where the block does.
    // Otherwise the block is given back and the query fails.
    if (at != reinterpret_cast<char *>(block) + size) {
        mm__free(tag, block);
        *err = NP_ERR_INTERNAL_MEMORY;
        return nullptr;
    }
    return block;
}

// Shared path of the list requests: exchange, let build copy the items, then release. build
// reports failure only through *err, so the callers clear it beforehand.
template <typename Reply, typename Build>
int list_query(np_handle *h, uint32_t code, void *body, uint32_t *rseq, Build build, int *err)
{
    void *reply = nullptr;
    // Held back from the caller until the list is built, so *rseq stays 0xFFFFFFFF when a good
    // reply could not be copied.
    uint32_t got = 0xFFFFFFFFu;
    if (!sv_exchange(h, code, body, false, &got, &reply, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<Reply *>(reply);
    // Must run before the release, since the items and their texts belong to the reply.
    build(r->items_val, r->items_len);
    kd::np::release(h);
    if (*err != 0) return 0;
    *rseq = got;
    return 1;
}

// Create and modify differ only in their code. The addresses are converted before sending, and a
// failed conversion returns without marking the data service active.
int relationship(np_handle *h, uint32_t code, const char *t1, const char *t2, const char *t3,
                 uint32_t v1, uint32_t v2, const np_sv_tcp_addr *addrs, uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_svs_create_relationship_request q{text_of(t1), text_of(t2), text_of(t3), v1, v2, {}};
    if (np__np_to_ndmp_sv_tcp_addr(addrs, &q.addrs, err) == 0) return 0;
    int ok = sv_plain(h, code, &q, true, rseq, err);
    // Frees the wire copy of the addresses after either outcome; the caller's own list is not
    // touched.
    np__free_ndmp_sv_tcp_addr(&q.addrs);
    return ok;
}

// Turns a list of numbers into a mask with one bit per number: 1 and 3 give binary 1010, which is
// 10. Duplicates change nothing, and an empty list gives 0.
uint32_t bits_of(const uint32_t *numbers, uint32_t count)
{
    uint32_t bits = 0;
    for (uint32_t i = 0; i < count; ++i)
        bits |= 1u << (numbers[i] % 32);
    return bits;
}

} // namespace

extern "C" {

FSP_API int np__svs_create_relationship(np_handle *h, const char *t1, const char *t2,
                                        const char *t3, uint32_t v1, uint32_t v2,
                                        const np_sv_tcp_addr *addrs, uint32_t *rseq, int *err)
{
    return relationship(h, n + 0x300, t1, t2, t3, v1, v2, addrs, rseq, err);
}

FSP_API int np__svs_modify_relationship(np_handle *h, const char *t1, const char *t2,
                                        const char *t3, uint32_t v1, uint32_t v2,
                                        const np_sv_tcp_addr *addrs, uint32_t *rseq, int *err)
{
    return relationship(h, n + 0x301, t1, t2, t3, v1, v2, addrs, rseq, err);
}

// Starts an operation, so the handle's data state stays active after a success, and *rseq then
// holds the number from the reply.
FSP_API int np__svs_transfer_backup(np_handle *h, const char *t1, uint32_t value, const char *t2,
                                    uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_svs_transfer_backup_request q{text_of(t1), value, text_of(t2)};
    return sv_plain(h, n + 0x302, &q, true, rseq, err);
}

// Unlike the transfer request, an abort passes false for starts and leaves the handle's data state
// as it was.
FSP_API int np__sv_abort_transfer(np_handle *h, int selector, const char *t1, const char *t2,
                                  uint32_t value, uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x303, 0x406, &code, err)) return 0;
    ndmp_sv_abort_transfer_request q{text_of(t1), text_of(t2), value};
    return sv_plain(h, code, &q, false, rseq, err);
}

FSP_API int np__svs_delete_relationship(np_handle *h, const char *text, uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_string_body q{text_of(text)};
    return sv_plain(h, n + 0x304, &q, true, rseq, err);
}

FSP_API int np__svs_restart_relationship(np_handle *h, const char *text, uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_string_body q{text_of(text)};
    return sv_plain(h, n + 0x305, &q, true, rseq, err);
}

// item must not be null, but any of its four texts may be; those are sent as empty strings.
FSP_API int np__sv_set_snap_sched(np_handle *h, int selector, const np_sv_sched_item *item,
                                  uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x306, 0x400, &code, err)) return 0;
    // The wire item mixes texts and values in another order than the list items built in
    // np__sv_get_snap_sched, so the fields must be matched by name and not by position.
    ndmp_sv_set_snap_sched_request q{{text_of(item->text1), text_of(item->text2), item->value1,
                                      text_of(item->text3), text_of(item->text4), item->value2}};
    return sv_plain(h, code, &q, false, rseq, err);
}

// On success *out is one block that np__sv_free_lists releases, or null if no schedule matched.
// *out and *rseq get their defaults first, so an early return leaves neither undefined.
FSP_API int np__sv_get_snap_sched(np_handle *h, int selector, const char *t1, const char *t2,
                                  np_sv_sched_list **out, uint32_t *rseq, int *err)
{
    *out = nullptr;
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x307, 0x401, &code, err)) return 0;
    ndmp_string_pair q{text_of(t1), text_of(t2)};
    return list_query<ndmp_sv_get_snap_sched_reply>(
        h, code, &q, rseq,
        [&](const ndmp_sv_snap_sched_item *items, uint32_t count) {
            *out = make_block<np_sv_sched_list, np_sv_sched_item, 4>(
                kSchedTag, items, count,
                [](const ndmp_sv_snap_sched_item &w) {
                    return std::array<const char *, 4>{w.text1, w.text2, w.text3, w.text4};
                },
                [](np_sv_sched_item &o, const ndmp_sv_snap_sched_item &w,
                   const std::array<char *, 4> &t) {
                    // Positional initialization: the four texts come first and the two values
                    // after them, in the order of np_sv_sched_item. Reordering that struct means
                    // changing this line too.
                    o = np_sv_sched_item{t[0], t[1], t[2], t[3], w.value1, w.value2};
                },
                err);
        },
        err);
}

FSP_API int np__sv_delete_snap_sched(np_handle *h, int selector, const char *t1, const char *t2,
                                     uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x308, 0x403, &code, err)) return 0;
    ndmp_string_pair q{text_of(t1), text_of(t2)};
    return sv_plain(h, code, &q, false, rseq, err);
}

// Marks the data service active, which the schedule requests around it do not.
FSP_API int np__sv_create_snap(np_handle *h, int selector, const char *t1, const char *t2,
                               uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x309, 0x404, &code, err)) return 0;
    ndmp_string_pair q{text_of(t1), text_of(t2)};
    return sv_plain(h, code, &q, true, rseq, err);
}

FSP_API int np__svs_abort_snap(np_handle *h, const char *t1, const char *t2, uint32_t *rseq,
                               int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_string_pair q{text_of(t1), text_of(t2)};
    return sv_plain(h, n + 0x310, &q, true, rseq, err);
}

// Counts as starting an operation on either side, so a refusal restores the handle's data state in
// sv_exchange.
FSP_API int np__sv_release_relationship(np_handle *h, int selector, const char *t1, const char *t2,
                                        const char *t3, uint32_t *rseq, int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x311, 0x408, &code, err)) return 0;
    ndmp_sv_string_triple q{text_of(t1), text_of(t2), text_of(t3)};
    return sv_plain(h, code, &q, true, rseq, err);
}

// A null text is sent as an empty string. The result follows the same rules as the schedule list:
// one block, null when there are no items.
FSP_API int np__sv_get_status(np_handle *h, int selector, const char *text, np_sv_status_list **out,
                              uint32_t *rseq, int *err)
{
    *out = nullptr;
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x30A, 0x405, &code, err)) return 0;
    ndmp_string_body q{text_of(text)};
    return list_query<ndmp_sv_get_status_reply>(
        h, code, &q, rseq,
        [&](const ndmp_sv_status *items, uint32_t count) {
            *out = make_block<np_sv_status_list, np_sv_status_item, 4>(
                kStatusTag, items, count,
                [](const ndmp_sv_status &w) {
                    return std::array<const char *, 4>{w.text1, w.text2, w.text3, w.text4};
                },
                [](np_sv_status_item &o, const ndmp_sv_status &w, const std::array<char *, 4> &t) {
                    // The texts were already moved into the block, while the quad must be
                    // converted to a 64-bit integer and the last value is cast to unsigned
                    // explicitly.
                    o = np_sv_status_item{t[0],
                                          t[1],
                                          t[2],
                                          t[3],
                                          w.state,
                                          w.status,
                                          np__quad_to_int64(w.quad),
                                          static_cast<uint32_t>(w.value)};
                },
                err);
        },
        err);
}

// Each item carries two texts here, so the copies array is sized 2; that number has to agree
// between make_block and both lambdas.
FSP_API int np__sv_get_snap_status(np_handle *h, int selector, const char *t1, const char *t2,
                                   np_sv_snap_status_list **out, uint32_t *rseq, int *err)
{
    *out = nullptr;
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x30B, 0x402, &code, err)) return 0;
    ndmp_string_pair q{text_of(t1), text_of(t2)};
    return list_query<ndmp_sv_get_snap_status_reply>(
        h, code, &q, rseq,
        [&](const ndmp_sv_snap_status_item *items, uint32_t count) {
            *out = make_block<np_sv_snap_status_list, np_sv_snap_status_item, 2>(
                kSnapStatusTag, items, count,
                [](const ndmp_sv_snap_status_item &w) {
                    return std::array<const char *, 2>{w.text1, w.text2};
                },
                [](np_sv_snap_status_item &o, const ndmp_sv_snap_status_item &w,
                   const std::array<char *, 2> &t) {
                    o = np_sv_snap_status_item{t[0], t[1], w.status};
                },
                err);
        },
        err);
}

// Takes no selector: its code is fixed at 0x2050030C, so there is no side to check before the
// request.
FSP_API int np__svs_get_client_status(np_handle *h, const char *text,
                                      np_svs_client_status_list **out, uint32_t *rseq, int *err)
{
    *out = nullptr;
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_string_body q{text_of(text)};
    return list_query<ndmp_svs_get_client_status_reply>(
        h, n + 0x30C, &q, rseq,
        [&](const ndmp_svs_client_status_item *items, uint32_t count) {
            *out = make_block<np_svs_client_status_list, np_svs_client_status_item, 3>(
                kClientTag, items, count,
                [](const ndmp_svs_client_status_item &w) {
                    return std::array<const char *, 3>{w.text1, w.text2, w.text3};
                },
                [](np_svs_client_status_item &o, const ndmp_svs_client_status_item &w,
                   const std::array<char *, 3> &t) {
                    o = np_svs_client_status_item{t[0], t[1], t[2], w.value1, w.value2};
                },
                err);
        },
        err);
}

// One call can free any mix of the four lists, with null for those not wanted. A single mm__free
// per list is enough because the texts lie in the same block.
FSP_API void np__sv_free_lists(np_sv_sched_list **sched, np_sv_status_list **status,
                               np_sv_snap_status_list **snap, np_svs_client_status_list **client)
{
    if (sched != nullptr && *sched != nullptr) mm__free(kSchedTag, *sched);
    if (status != nullptr && *status != nullptr) mm__free(kStatusTag, *status);
    if (snap != nullptr && *snap != nullptr) mm__free(kSnapStatusTag, *snap);
    if (client != nullptr && *client != nullptr) mm__free(kClientTag, *client);
    // Clearing the caller's pointers makes a repeated call harmless.
    if (sched != nullptr) *sched = nullptr;
    if (status != nullptr) *status = nullptr;
    if (snap != nullptr) *snap = nullptr;
    if (client != nullptr) *client = nullptr;
}

// Unlike np__sv_free_lists, this needs a non-null argument; only the text it points to may be
// null.
FSP_API void np__sv_free_access(char **access)
{
    if (*access != nullptr) mm__free(kAccessTag, *access);
    *access = nullptr;
}

// Returns the access text as a separate allocation for np__sv_free_access. An empty or null text
// in the reply leaves *access null and still counts as success.
FSP_API int np__sv_get_access_info(np_handle *h, int selector, char **access, uint32_t *rseq,
                                   int *err)
{
    *access = nullptr;
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x30D, 0x409, &code, err)) return 0;
    void *reply = nullptr;
    // Passed on only after the text has been copied, so running out of memory returns 0 with *rseq
    // still at 0xFFFFFFFF.
    uint32_t got = 0xFFFFFFFFu;
    if (!sv_exchange(h, code, nullptr, false, &got, &reply, err)) {
        kd::np::release(h);
        return 0;
    }
    const char *a = static_cast<ndmp_sv_get_access_info_reply *>(reply)->access;
    size_t len = text_size(a);
    if (len > 0) {
        *access = len <= 0x7FFFFFFF
                      ? static_cast<char *>(mm__malloc(kAccessTag, static_cast<int>(len)))
                      : nullptr;
        if (*access == nullptr)
            *err = NP_ERR_NO_MEMORY;
        else
            std::memcpy(*access, a, len);
    }
    // Comes after the memcpy, because a points into the reply.
    kd::np::release(h);
    if (*err != 0) return 0;
    *rseq = got;
    return 1;
}

// A null text is sent as an empty string and does not skip the request.
FSP_API int np__sv_set_access_info(np_handle *h, int selector, const char *text, uint32_t *rseq,
                                   int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x30E, 0x40A, &code, err)) return 0;
    ndmp_string_body q{text_of(text)};
    return sv_plain(h, code, &q, false, rseq, err);
}

// Zeroes *info before the selector is checked, so old contents, including an earlier address list,
// are overwritten without being freed. Callers must release such a list first.
FSP_API int np__sv_get_info(np_handle *h, int selector, np_sv_info *info, uint32_t *rseq, int *err)
{
    std::memset(info, 0, sizeof *info);
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    uint32_t code = 0;
    if (!side(selector, 0x30F, 0x40B, &code, err)) return 0;
    void *reply = nullptr;
    uint32_t got = 0xFFFFFFFFu;
    if (!sv_exchange(h, code, nullptr, false, &got, &reply, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_sv_get_info_reply *>(reply);
    std::memcpy(info->value, r->value, sizeof info->value);
    // The three number lists of the reply shrink to 32-bit masks, so their order and repeats are
    // not kept.
    info->bits1 = bits_of(r->list1_val, r->list1_len);
    info->bits2 = bits_of(r->list2_val, r->list2_len);
    info->bits3 = bits_of(r->list3_val, r->list3_len);
    // Stops at the first address that fails. The fields set so far stay in *info although the
    // function then returns 0.
    for (uint32_t i = 0; i < r->addrs_len && *err == 0; ++i) {
        const ndmp_sv_tcp_addr &w = r->addrs_val[i];
        ndaddr a{};
        a.family = 2;
        a.length = 4;
        // Stores the address with its highest byte first, whatever the byte order of the machine:
        // 0x01020304 becomes 1, 2, 3, 4.
        a.addr[0] = static_cast<unsigned char>(w.ip_addr >> 24);
        a.addr[1] = static_cast<unsigned char>(w.ip_addr >> 16);
        a.addr[2] = static_cast<unsigned char>(w.ip_addr >> 8);
        a.addr[3] = static_cast<unsigned char>(w.ip_addr);
        // The port is set through the helper, which can fail; the break still reaches the release
        // below.
        if (nd__set_port_number(&a, static_cast<int>(w.port), err) == 0) break;
        np__add_sv_tcp_addr(&a, w.host_name, &info->addrs, err);
    }
    kd::np::release(h);
    if (*err != 0) return 0;
    *rseq = got;
    return 1;
}

// Exists for the primary only, so the code is fixed at 0x20500407. Addresses are converted first,
// and a failure there returns before the handle is marked active.
FSP_API int np__svp_recover_backup(np_handle *h, const char *t1, const char *t2, const char *t3,
                                   const char *t4, uint32_t value, uint32_t granularity,
                                   uint32_t method, const np_sv_tcp_addr *addrs, uint32_t *rseq,
                                   int *err)
{
    *rseq = 0xFFFFFFFFu;
    *err = 0;
    ndmp_svp_recover_backup_request q{text_of(t1), text_of(t2), text_of(t3), text_of(t4),
                                      value,       granularity, method,      {}};
    if (np__np_to_ndmp_sv_tcp_addr(addrs, &q.addrs, err) == 0) return 0;
    int ok = sv_plain(h, n + 0x407, &q, true, rseq, err);
    // Runs after the exchange, since the request body still points to the converted addresses
    // while it is being sent.
    np__free_ndmp_sv_tcp_addr(&q.addrs);
    return ok;
}

} // extern "C"
