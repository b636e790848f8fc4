// The filer's snapshot requests and its session utility (class 0x2050).
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Each tag goes to mm__malloc and again to mm__free for the same kind of block, so a text or a
// stats array must be freed under the tag it was allocated with.
const char kStatePathTag[] = "NDMPnp/gss/pathname";
const char kSnapPathTag[] = "NDMPnp/snappath";
const char kScheduleTag[] = "NDMPnp/snapshot path";
const char kStatsTag[] = "NDMPnp/stats data";
constexpr uint32_t n = 0x20500000u;
// Besides being sent, these codes pick the handle's state fields in operation() and travel in the
// body of the progress query.
constexpr uint32_t kCreate = n + 0x100, kDelete = n + 0x101, kRecover = n + 0x102;

// Copies s into a block of its own, so the text outlives the reply it came from. A null s gives
// null without an error. *err is written only on failure, so the caller must have cleared it.
char *text_copy(const char *tag, const char *s, int *err)
{
    if (s == nullptr) return nullptr;
    // The length counts the terminating zero. mm__malloc takes an int, so a size above 0x7FFFFFFF
    // is refused here instead of being narrowed by the cast.
    size_t len = std::strlen(s) + 1;
    char *p =
        len <= 0x7FFFFFFF ? static_cast<char *>(mm__malloc(tag, static_cast<int>(len))) : nullptr;
    if (p == nullptr)
        *err = NP_ERR_NO_MEMORY;
    else
        std::memcpy(p, s, len);
    return p;
}

// Turns null into an empty text, so a request carries a string either way. The const_cast only
// fits the char pointers of the wire structures: the result may be a literal or the caller's own
// text and must be neither written to nor freed.
char *text_of(const char *s)
{
    return const_cast<char *>(s != nullptr ? s : "");
}

// Serves requests whose reply holds nothing the caller needs. The release follows a failed
// exchange as well as a successful one, a pairing that each exchange in these requests keeps.
int plain(np_handle *h, uint32_t code, void *body, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, body, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// An operation that ends with a post: marked active while it is asked for,
// restored when the server refuses it.
struct Operation {
    int32_t *state;
    uint8_t *changed;
    int32_t last;
};

// Any code other than create or delete falls through to recover, so a further operation needs its
// own branch. The third value is the number np__snap_get_cdr_op_state takes as op.
Operation operation(np_handle *h, uint32_t code)
{
    if (code == kCreate) return {&h->snap_create_state, &h->snap_create_changed, 1};
    if (code == kDelete) return {&h->snap_delete_state, &h->snap_delete_changed, 2};
    return {&h->snap_recover_state, &h->snap_recover_changed, 3};
}

// The marks are set before the exchange, and after a success only last_snap_op is written, so
// whatever the exchange itself does to the marks is kept. A refusal puts the saved values back.
int started(np_handle *h, uint32_t code, void *body, int *err)
{
    Operation op = operation(h, code);
    int32_t state = *op.state;
    uint8_t changed = *op.changed, info_valid = h->snap_info_valid;
    *op.state = NP_STATE_ACTIVE;
    *op.changed = 1;
    // Only a create clears this flag ahead of the request; the value saved above returns if the
    // request fails.
    if (code == kCreate) h->snap_info_valid = 0;
    int ok = plain(h, code, body, err);
    if (ok) {
        // Moves on success only: after an accepted delete it is 2, and a refused recover leaves it
        // at 2.
        h->last_snap_op = op.last;
        return 1;
    }
    *op.state = state;
    *op.changed = changed;
    h->snap_info_valid = info_valid;
    return 0;
}

// Applied to schedules in both directions. Values 0 to 7 pass through and larger ones become 0, so
// 7 stays 7 and 8 turns into 0.
uint32_t day_kind(uint32_t d)
{
    return d <= 7 ? d : 0;
}

} // namespace

extern "C" {

// *err needs no clearing here because plain(), reached through started(), does it before sending.
FSP_API int np__snap_create(np_handle *h, const char *volume, const char *name, int *err)
{
    ndmp_string_pair q{text_of(volume), text_of(name)};
    return started(h, kCreate, &q, err);
}

FSP_API int np__snap_delete(np_handle *h, const char *snapshot, int *err)
{
    ndmp_string_body q{text_of(snapshot)};
    return started(h, kDelete, &q, err);
}

// The names are converted to their wire form first, so a failed conversion returns before the
// handle's state is touched or anything is sent.
FSP_API int np__snap_recover(np_handle *h, const char *snapshot, const np_rname *names,
                             uint32_t flags, int *err)
{
    *err = 0;
    ndmp_snap_recover_request q{text_of(snapshot), 0, nullptr, flags};
    if (np__rname_to_nlist(names, &q.names_val, &q.names_len, err) == 0) return 0;
    int ok = started(h, kRecover, &q, err);
    // The converted list is owned here and is freed whether the server accepted or refused, but
    // not before the request that points to it has been sent.
    np__free_nlist(&q.names_val);
    return ok;
}

// Goes through plain() and not started(), so a rename marks no operation active and leaves
// last_snap_op alone.
FSP_API int np__snap_rename(np_handle *h, const char *from, const char *to, int *err)
{
    ndmp_string_pair q{text_of(from), text_of(to)};
    return plain(h, n + 0x103, &q, err);
}

// values must have room for five numbers. They are zeroed first, so a failed request leaves zeros
// and not old contents.
FSP_API int np__snap_get_server_info(np_handle *h, uint32_t values[5], int *err)
{
    std::memset(values, 0, 5 * sizeof values[0]);
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, n + 0x104, nullptr, &reply, 0, err);
    if (ok)
        std::memcpy(values, static_cast<ndmp_snap_get_server_info_reply *>(reply)->value,
                    5 * sizeof values[0]);
    kd::np::release(h);
    return ok;
}

// Copies the names into a text list before the reply is released. If adding one fails, the
// function returns 0 and does not itself free the names added before it.
FSP_API int np__snap_get_snapshot_names(np_handle *h, const char *volume, tx_text_list **names,
                                        int *err)
{
    *names = nullptr;
    *err = 0;
    ndmp_string_body q{text_of(volume)};
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x105, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_snap_get_snapshot_names_reply *>(reply);
    // A null name in the reply is added as an empty text, so it still takes its place in the list.
    for (uint32_t i = 0; i < r->names_len; ++i)
        if (tx__add_to_text_list(names, text_of(r->names_val[i]), 0, err) == 0) break;
    kd::np::release(h);
    return *err == 0 ? 1 : 0;
}

FSP_API int np__snap_get_snapshot_state(np_handle *h, const char *snapshot, np_snap_state *s,
                                        int *err)
{
    std::memset(s, 0, sizeof *s);
    *err = 0;
    ndmp_string_body q{text_of(snapshot)};
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x106, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_snap_get_snapshot_state_reply *>(reply);
    s->invalid = r->invalid;
    // A failed copy does not stop the rest: the numeric fields are still filled, path is null and
    // the function returns 0. A null path in the reply is no error.
    s->path = text_copy(kStatePathTag, r->of, err);
    s->used_percent = r->used_percent;
    s->total_percent = r->total_percent;
    s->taken_at = r->taken_at;
    std::memcpy(s->info, r->info, sizeof s->info);
    s->busy = r->busy;
    s->dependency = r->dependency;
    kd::np::release(h);
    return *err == 0 ? 1 : 0;
}

// Asks how a create (1), delete (2) or recover (3) is getting on; *p is already zeroed when a
// wrong op is rejected.
FSP_API int np__snap_get_cdr_op_state(np_handle *h, int op, np_snap_progress *p, int *err)
{
    std::memset(p, 0, sizeof *p);
    *err = 0;
    static const uint32_t kCodes[] = {kCreate, kDelete, kRecover};
    if (op < 1 || op > 3) {
        *err = NP_ERR_ILLEGAL_ARGS;
        return 0;
    }
    // The body holds the full message code of the operation asked about, so op 2 sends 0x20500101.
    ndmp_snap_get_cdr_op_state_request q{kCodes[op - 1]};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, n + 0x107, &q, &reply, 0, err);
    if (ok) {
        auto *r = static_cast<ndmp_snap_get_cdr_op_state_reply *>(reply);
        *p = np_snap_progress{r->state, np__quad_to_int64(r->value1), np__quad_to_int64(r->value2),
                              np__quad_to_int64(r->value3), r->value4};
    }
    kd::np::release(h);
    return ok;
}

FSP_API int np__snap_get_snapshot_path(np_handle *h, const char *text, np_snap_path *p, int *err)
{
    std::memset(p, 0, sizeof *p);
    *err = 0;
    ndmp_string_body q{text_of(text)};
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x108, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_snap_get_snapshot_path_reply *>(reply);
    p->value = r->max_snapshots;
    // Path types outside 1 to 3 are reported as 0, so callers meet only four values.
    p->type = r->path_type >= 1 && r->path_type <= 3 ? r->path_type : 0;
    p->path = text_copy(kSnapPathTag, r->path, err);
    kd::np::release(h);
    return *err == 0 ? 1 : 0;
}

FSP_API int np__snap_set_reserve(np_handle *h, const char *text, uint16_t reserve, int *err)
{
    ndmp_snap_set_reserve_request q{text_of(text), reserve};
    return plain(h, n + 0x109, &q, err);
}

FSP_API int np__snap_get_reserve_info(np_handle *h, const char *text, np_snap_reserve *r, int *err)
{
    std::memset(r, 0, sizeof *r);
    *err = 0;
    ndmp_string_body q{text_of(text)};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, n + 0x10A, &q, &reply, 0, err);
    if (ok) {
        auto *w = static_cast<ndmp_snap_get_reserve_info_reply *>(reply);
        // The 64-bit amounts arrive as quads and must be converted, while the percentage is taken
        // as it is.
        r->reserved = np__quad_to_int64(w->reserved_kbytes);
        r->percent = w->reserved_percent;
    }
    kd::np::release(h);
    return ok;
}

// s must not be null, though its text may be. The request points straight at the caller's hours
// and text, which must stay unchanged until the call returns.
FSP_API int np__snap_set_schedule(np_handle *h, const char *text, const np_snap_schedule *s,
                                  int *err)
{
    ndmp_snap_set_schedule_request q{};
    q.file_system = text_of(text);
    q.schedule.count1 = s->counts[0];
    q.schedule.count2 = s->counts[1];
    q.schedule.count3 = s->counts[2];
    // Limits the count to 24 hours without an error: a count of 30 sends the first 24.
    q.schedule.hours_len = s->hour_count <= 24 ? s->hour_count : 24;
    q.schedule.hours_val = const_cast<uint16_t *>(s->hours);
    q.schedule.days = day_kind(s->day_kind);
    q.schedule.value = s->value;
    q.schedule.text = text_of(s->text);
    return plain(h, n + 0x10B, &q, err);
}

// Fills *s even when it returns 0 for a truncated hour list, so the caller still has a text to
// free in that case.
FSP_API int np__snap_get_schedule_info(np_handle *h, const char *text, np_snap_schedule *s,
                                       int *err)
{
    std::memset(s, 0, sizeof *s);
    *err = 0;
    ndmp_string_body q{text_of(text)};
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x10C, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    const ndmp_snap_schedule &w = static_cast<ndmp_snap_get_schedule_info_reply *>(reply)->schedule;
    s->counts[0] = w.count1;
    s->counts[1] = w.count2;
    s->counts[2] = w.count3;
    uint32_t hours = w.hours_len;
    // Clamped before the copy, since s->hours is filled for 24 entries at most; 30 hours from the
    // server store 24.
    if (hours > 24) hours = 24;
    s->hour_count = static_cast<uint16_t>(hours);
    if (hours > 0) std::memcpy(s->hours, w.hours_val, hours * sizeof s->hours[0]);
    s->day_kind = day_kind(w.days);
    s->value = w.value;
    // Kept apart from *err so that a failed text copy can take precedence over the truncation code
    // below.
    int copy_err = 0;
    s->text = text_copy(kScheduleTag, w.text, &copy_err);
    // Has to be worked out before the release, because w refers into the reply.
    bool truncated = w.hours_len > 24;
    kd::np::release(h);
    // A complete record, but the server said more than fits.
    *err = copy_err != 0 ? copy_err : truncated ? NP_ERR_HOURS_TRUNCATED : 0;
    return *err == 0 ? 1 : 0;
}

// Frees the texts, not the structures around them. Any argument may be null, and the pointers are
// cleared afterwards, so a second call does nothing.
FSP_API void np__snap_free_texts(np_snap_state *state, np_snap_path *path, np_snap_schedule *sched)
{
    if (state != nullptr && state->path != nullptr) mm__free(kStatePathTag, state->path);
    if (path != nullptr && path->path != nullptr) mm__free(kSnapPathTag, path->path);
    if (sched != nullptr && sched->text != nullptr) mm__free(kScheduleTag, sched->text);
    if (state != nullptr) state->path = nullptr;
    if (path != nullptr) path->path = nullptr;
    if (sched != nullptr) sched->text = nullptr;
}

// Repeats the same request while replies announce more, handing each entry to routine. The routine
// can end the listing by setting *err, which both loops test.
FSP_API int np__snap_dir_list(np_handle *h, const char *path, uint32_t first, uint32_t second,
                              np_snap_dir_fn routine, void *data, int *err)
{
    *err = 0;
    ndmp_snap_dir_list_request q{text_of(path), first, second};
    bool more = true;
    // Runs on across replies: if the first brings 3 entries, the second starts at number 4.
    uint32_t number = 0;
    while (more && *err == 0) {
        void *reply = nullptr;
        if (!kd::np::exchange(h, n + 0x10D, &q, &reply, 0, err)) {
            kd::np::release(h);
            return 0;
        }
        auto *r = static_cast<ndmp_snap_dir_list_reply *>(reply);
        more = (r->flags & 1) != 0;
        for (uint32_t i = 0; i < r->entries_len && *err == 0; ++i) {
            const ndmp_file &f = r->entries_val[i];
            np_file_stat *stats = nullptr;
            if (f.stats_len > 0) {
                // Multiplied in 64 bits so that a large count cannot wrap to a small allocation
                // that the loop below would overrun.
                uint64_t size = uint64_t{f.stats_len} * sizeof(np_file_stat);
                if (size <= 0x7FFFFFFF)
                    stats =
                        static_cast<np_file_stat *>(mm__malloc(kStatsTag, static_cast<int>(size)));
                if (stats == nullptr) {
                    *err = NP_ERR_NO_MEMORY;
                    break;
                }
                for (uint32_t j = 0; j < f.stats_len; ++j) {
                    const ndmp_file_stat &w = f.stats_val[j];
                    stats[j] = np_file_stat{
                        w.invalid, w.fs_type, w.ftype, w.mtime, w.atime,
                        w.ctime,   w.owner,   w.group, w.fattr, np__quad_to_int64(w.size),
                        w.links};
                }
            }
            // The names still belong to the reply and stats is freed right after the callback, so
            // routine must copy whatever it wants to keep.
            np_snap_dir_entry e{f.names_len,
                                f.names_val,
                                f.stats_len,
                                stats,
                                np__quad_to_int64(f.node),
                                np__quad_to_int64(f.fh_info)};
            if (routine != nullptr) routine(path, ++number, &e, data, err);
            if (stats != nullptr) mm__free(kStatsTag, stats);
        }
        kd::np::release(h);
    }
    if (more) {
        // Stopped early: the server keeps the listing open until told.
        int ignored = 0;
        q.end_listing = 1;
        void *reply = nullptr;
        // The outcome goes to a separate variable, so closing the listing cannot replace the error
        // that stopped it.
        kd::np::exchange(h, n + 0x10D, &q, &reply, 0, &ignored);
        kd::np::release(h);
    }
    return *err == 0 ? 1 : 0;
}

// session may be null; the request is then still sent and only its success is reported. Otherwise
// it holds 0xFFFFFFFF unless the exchange succeeds.
FSP_API int np__netapp_util_get_session(np_handle *h, uint32_t *session, int *err)
{
    if (session != nullptr) *session = 0xFFFFFFFFu;
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x2050FD00u, nullptr, &reply, 0, err);
    if (ok && session != nullptr)
        *session = static_cast<ndmp_netapp_util_get_session_reply_v1 *>(reply)->session_id;
    kd::np::release(h);
    return ok;
}

} // extern "C"
