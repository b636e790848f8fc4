/* Browsing a client's catalog index through its index daemon (module 157):
 * the open exchange that gives the remote database's geometry, directory
 * changes, record reads, archive maps and records, positions and entry
 * information. Large replies come as bulk chunks that the client asks for
 * one by one; every count and length in them is checked against what
 * arrived before it is used. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/events/event_manager.h"
#include "platform/streams/network_streams.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::get_be32;
using kd::put_be32;

// Builds each request in the handle's body buffer, sends it through exchange, and takes the answer
// from the connection's reply body or, for large replies, from the handle's bulk buffer. Both
// buffers are reused by later calls, so the functions copy or decode what they need before the
// next exchange, and a handle carries one exchange at a time. qix__r_connect comes first;
// directory changes, record reads and entry information then run the open exchange on demand
// through ensure_open. The handle also remembers the current directory and the last lamap. A
// missed reply deadline drops the connection for good, and later exchanges on that handle fail.
constexpr const char *kHandleTag = "CVqix/remote conn handle";
constexpr const char *kBodyTag = "CVqix/remote request body";
constexpr const char *kBulkTag = "CVqix/bulk receive buffer";
constexpr const char *kDirTag = "CVqix/directory handle";
constexpr const char *kDummyTag = "CVqix/dummy arec";
constexpr const char *kInfoTag = "CVqix/entry info";
constexpr const char *kRawDirTag = "CVqix/ei raw dir entry";
constexpr const char *kRawStatTag = "CVqix/ei raw stat entry";
constexpr const char *kPathTag = "CVqix/ei path";
constexpr const char *kDeadlineTag = "CVqix/remote reply deadline";
constexpr int kPathMax = 1023;
// A longer amx list is split: 1200 numbers go out as batches of 533, 533 and 134. A full batch
// makes a request body of 12 + 4 * 533 = 2144 bytes.
constexpr int kArchBatch = 533;
constexpr int kChunkHeader = 20;
constexpr int kImageLen = 44;

// Gives back 0, the failure result, so that a caller can set the error and leave in one statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// length covers the header as well as the body; exchange adds NS_HEADER_SIZE and body_len takes it
// off again for replies.
void set_header(ns_header *h, int message, int length, int version = 0)
{
    *h = ns_header{CVD_MODULE_QIX,
                   static_cast<uint8_t>(message),
                   0,
                   static_cast<uint32_t>(length),
                   static_cast<uint8_t>(version),
                   {}};
}

int body_len(const qix__r_handle *h)
{
    return static_cast<int>(h->reply_header->length) - NS_HEADER_SIZE;
}

/* Ends the wait of the exchange whose deadline came. */
void deadline_passed(int, int, void *, int *err)
{
    *err = NS_ERR_TIMED_OUT;
}

/* cvd__sar within the handle's reply deadline. A reply cut short by the
 * deadline leaves part of a message read, so the connection goes with it. */
int send_and_receive(qix__r_handle *h, const ns_header *hdr, int *err)
{
    // conn stays null once a deadline has dropped it, since nothing here connects a handle again.
    if (h->conn == nullptr) return fail(err, NS_SOCK_RESET);
    const int ms = h->reply_deadline_ms;
    // Without the event nothing would end the wait, so a failure to add it returns before the
    // request is sent.
    if (ms > 0 && !ev__add(EV_REL_TIME, ms, h, deadline_passed, kDeadlineTag, err)) return 0;
    const int ok = cvd__sar(h->conn, hdr, h->body, err);
    const int outcome = *err;
    if (ms > 0) {
        // The event is removed whether or not a reply came, or it could fire during a later
        // exchange. It is named by the same type, time and handle as when it was added, and its
        // own error goes to ignored so that the caller sees the outcome of the exchange.
        int ignored = 0;
        ev__delete(EV_REL_TIME, ms, h, &ignored);
    }
    if (!ok && outcome == NS_ERR_TIMED_OUT) {
        int ignored = 0;
        cvd__disconnect(h->conn, &ignored);
        // The reply pointers belong to the connection and go with it. Clearing open makes
        // ensure_open try the open exchange again, which then fails with NS_SOCK_RESET instead of
        // working on with a dead connection.
        h->conn = nullptr;
        h->reply_header = nullptr;
        h->reply_body = nullptr;
        h->open = 0;
    }
    *err = outcome;
    return ok;
}

/* Sends the request built in the body buffer and reads its reply; a
 * status reply with a code fails with it. */
int exchange(qix__r_handle *h, int message, int body_length, int version, int *err)
{
    *err = 0;
    ns_header hdr;
    set_header(&hdr, message, NS_HEADER_SIZE + body_length, version);
    if (!send_and_receive(h, &hdr, err)) return 0;
    int code = 0;
    // Only a status code is looked at here. The kind and size of the reply are still unchecked, so
    // callers go through expect or receive_bulk before they read its body.
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    return 1;
}

/* The reply must be message with at least min body bytes. */
int expect(qix__r_handle *h, int message, int min, int *err)
{
    const ns_header *r = h->reply_header;
    if (r->module != CVD_MODULE_QIX || r->message != message)
        return fail(err, CVD_ERR_WRONG_MESSAGE);
    // min is what lets callers read fixed offsets without further tests; parts of variable length
    // need their own check against body_len.
    if (body_len(h) < min) return fail(err, QIX_ERR_BULK_SYNC);
    return 1;
}

/* Receives the bulk reply that has just begun into the bulk buffer;
 * *version gets the first chunk's message version. */
int receive_bulk(qix__r_handle *h, int *version, int *err)
{
    // The first chunk fixes the total as its own length plus what is to follow. With 1000 bytes
    // and 500 to follow, expected is 1500: a second chunk of 600 is refused before the copy, and
    // one of 400 marked last fails the comparison at the end.
    h->bulk_len = 0;
    int64_t expected = -1;
    for (;;) {
        if (!expect(h, QIX__BULK_RES_MT, kChunkHeader, err)) return 0;
        const unsigned char *b = h->reply_body;
        // A chunk starts with four words and a last flag at byte 16; its data begins at byte 20.
        // expect has made sure that those 20 bytes are there, so the subtraction below cannot go
        // negative.
        uint32_t id = get_be32(b), n = get_be32(b + 4), follow = get_be32(b + 8),
                 next = get_be32(b + 12);
        bool last = b[16] != 0;
        // An empty chunk that is not the last would let a daemon keep the
        // client asking for ever.
        if (static_cast<int64_t>(n) > body_len(h) - kChunkHeader || (n == 0 && !last))
            return fail(err, QIX_ERR_BULK_SYNC);
        if (expected < 0) {
            *version = h->reply_header->version;
            expected = static_cast<int64_t>(n) + follow;
            if (expected > QIX_BULK_MAX) return fail(err, QIX_ERR_BULK_SYNC);
            // The buffer only grows and is kept for later replies. h->bulk is replaced after the
            // resize has succeeded, so bulk and bulk_size stay in step on failure.
            if (expected > h->bulk_size) {
                auto *grown = static_cast<unsigned char *>(
                    kd::qix::resize(kBulkTag, h->bulk, static_cast<size_t>(expected)));
                if (grown == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
                h->bulk = grown;
                h->bulk_size = static_cast<int>(expected);
            }
        }
        if (h->bulk_len + static_cast<int64_t>(n) > expected) return fail(err, QIX_ERR_BULK_SYNC);
        if (n > 0) std::memcpy(h->bulk + h->bulk_len, b + kChunkHeader, n);
        h->bulk_len += static_cast<int>(n);
        if (last) break;
        // id and next go back just as the daemon gave them. They overwrite the start of the body
        // buffer, so a caller that sends several requests has to build each one anew.
        put_be32(h->body, id);
        put_be32(h->body + 4, next);
        if (!exchange(h, QIX__BULK_REQ_MT, 8, 0, err)) return 0;
    }
    return h->bulk_len == expected ? 1 : fail(err, QIX_ERR_BULK_SYNC);
}

int bulk_exchange(qix__r_handle *h, int message, int body_length, int version, int *err)
{
    int v = 0;
    return exchange(h, message, body_length, version, err) && receive_bulk(h, &v, err);
}

bool valid_block_size(uint32_t bs)
{
    // Accepts QIX_MIN_BLOCK_SIZE doubled any number of times up to QIX_MAX_BLOCK_SIZE, and nothing
    // in between.
    for (uint32_t s = QIX_MIN_BLOCK_SIZE; s <= QIX_MAX_BLOCK_SIZE; s *= 2)
        if (bs == s) return true;
    return false;
}

int ensure_open(qix__r_handle *h, int *err)
{
    *err = 0;
    // A handle that is already open costs no traffic; qix__r_open itself would refuse it.
    return h->open ? 1 : qix__r_open(h, err);
}

int put_text(unsigned char *at, const char *text, int *err)
{
    // The result counts the NUL, so it is at least 1 on success, even for a null text, which is
    // sent as an empty one. That leaves 0 free to mean failure. The caller provides room for
    // kPathMax + 1 bytes.
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > kPathMax) return fail(err, QIX_ERR_PATH_TOO_LONG);
    if (n > 0) std::memcpy(at, text, n);
    at[n] = '\0';
    return static_cast<int>(n) + 1;
}

/* The NUL-terminated text at body offset at, or null when it has none. */
const char *text_in_reply(const qix__r_handle *h, int at)
{
    // An offset at or past the end of the body gives null too. Finding the NUL inside the body is
    // what allows callers to use strlen and strcmp on the result.
    int n = body_len(h) - at;
    if (n <= 0 || std::memchr(h->reply_body + at, '\0', static_cast<size_t>(n)) == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(h->reply_body + at);
}

// Stands in for a record the daemon could not deliver, so that the list still has one element for
// each requested amx, with the reason in error.
qix__arch_rec *dummy_arch(int amx, int status)
{
    auto *r = static_cast<qix__arch_rec *>(kd::qix::alloc_zeroed(kDummyTag, sizeof(qix__arch_rec)));
    if (r == nullptr) return nullptr;
    r->amx = amx;
    r->error = status;
    return r;
}

/* Decodes one batch reply of count records for amxs into the list's tail. */
int take_arch_batch(qix__r_handle *h, const int *amxs, int count, int flags, qix__arch_rec ***tail,
                    int *err)
{
    const unsigned char *p = h->bulk, *end = h->bulk + h->bulk_len;
    for (int i = 0; i < count; ++i) {
        // Each record starts with a status and a length word. A record with a nonzero status has
        // no data after them, so p moves on by these 8 bytes only.
        if (end - p < 8) return fail(err, QIX_ERR_BULK_SYNC);
        int status = static_cast<int>(get_be32(p));
        uint32_t length = get_be32(p + 4);
        p += 8;
        qix__arch_rec *r = nullptr;
        if (status != 0) {
            if ((r = dummy_arch(amxs[i], status)) == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        } else {
            // Data is padded to a multiple of four: a length of 5 takes (5 + 3) & ~3 = 8 bytes.
            // The sum is done in 64 bits because a length near the 32-bit limit would wrap to a
            // small number and pass the test below.
            uint64_t padded = (static_cast<uint64_t>(length) + 3) & ~3ull;
            if (padded > static_cast<uint64_t>(end - p)) return fail(err, QIX_ERR_BULK_SYNC);
            int n = static_cast<int>(length);
            if (!qix__get_arch_data(p, n, &r, err)) return 0;
            if ((flags & 1) && !qix__get_arch_ug_maps(p, n, r, err)) {
                // r is not linked into the list yet, so the caller's cleanup would not reach it.
                qix__free_arch(r);
                return 0;
            }
            p += padded;
        }
        r->amx = amxs[i];
        r->next = nullptr;
        **tail = r;
        *tail = &r->next;
    }
    // Bytes left over mean that the reply and the request disagree on the number of records.
    return p == end ? 1 : fail(err, QIX_ERR_BULK_SYNC);
}

} // namespace

CV_BEGIN_DECLS

int qix__r_connect(const cvd_cdesc *d, const char *client, qix__r_handle **out, int *err)
{
    *err = 0;
    *out = nullptr;
    auto *h =
        static_cast<qix__r_handle *>(kd::qix::alloc_zeroed(kHandleTag, sizeof(qix__r_handle)));
    if (h == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    h->body = static_cast<unsigned char *>(kd::qix::alloc_zeroed(kBodyTag, QIX_STREAM_MAX_BODY));
    if (h->body == nullptr) {
        kd::qix::release(kHandleTag, h);
        return fail(err, QIX_ERR_NO_MEMORY);
    }
    h->no_client = client == nullptr || *client == '\0';
    // There is no local file behind the handle, and 0 from the zeroed allocation would be a valid
    // descriptor. The view only carries the block geometry that qix__fabricate_imrec is given.
    h->view.fd = -1;
    if (!cvd__connect_component_qual(d, QIX_COMPONENT, h->no_client ? nullptr : client, 0,
                                     QIX_STREAM_MAX_BODY, &h->conn, &h->reply_header,
                                     &h->reply_body, err)) {
        kd::qix::release(kBodyTag, h->body);
        kd::qix::release(kHandleTag, h);
        return 0;
    }
    *out = h;
    return 1;
}

int qix__r_disconnect(qix__r_handle *h, int *err)
{
    *err = 0;
    if (h == nullptr) return 1;
    // Frees everything the handle owns, including a lamap handed out by qix__r_read_lamap. The
    // handle is gone even when the disconnect fails and 0 is returned.
    qix__c_free_cache(h);
    kd::qix::release(kBulkTag, h->bulk);
    cvu__free_num_list(&h->lamap);
    int ok = h->conn == nullptr || cvd__disconnect(h->conn, err);
    kd::qix::release(kBodyTag, h->body);
    kd::qix::release(kHandleTag, h);
    return ok;
}

void qix__r_set_reply_deadline(qix__r_handle *h, int milliseconds)
{
    // Zero or a negative time turns the deadline off, and send_and_receive then waits without an
    // event.
    h->reply_deadline_ms = milliseconds > 0 ? milliseconds : 0;
}

int qix__r_connected(const qix__r_handle *h)
{
    return h != nullptr && h->conn != nullptr;
}

int qix__r_open(qix__r_handle *h, int *err)
{
    *err = 0;
    if (h->open) return fail(err, QIX_ERR_ALREADY_OPEN);
    if (!exchange(h, QIX__OPEN_REQ_MT, 0, 1, err) || !expect(h, QIX__OPEN_RES_MT, 24, err))
        return 0;
    const unsigned char *b = h->reply_body;
    uint32_t bs = get_be32(b);
    uint32_t n_amx = get_be32(b + 12);
    // n_amx is kept as an int, so larger values are refused before the cast.
    if (!valid_block_size(bs) || n_amx > 0x7fffffffu) return fail(err, QIX_ERR_BULK_SYNC);
    h->view.block_size = static_cast<int>(bs);
    // Finds the smallest shift whose power of two reaches the block size; 4096 would give 12.
    for (h->view.block_shift = 0; (1u << h->view.block_shift) < bs; ++h->view.block_shift) {
    }
    h->create_time = get_be32(b + 4);
    h->update_time = get_be32(b + 8);
    h->n_amx = static_cast<int>(n_amx);
    // A daemon that leaves this byte zero is taken to mean type 2.
    h->name_type = b[16] != 0 ? b[16] : 2;
    // Set last, so that a refused reply leaves the handle closed and ensure_open asks again.
    h->open = 1;
    return 1;
}

int qix__r_inq_hosts(qix__r_handle *h, tx_text_list **hosts, int *err)
{
    *hosts = nullptr;
    if (!bulk_exchange(h, QIX__INQ_HOSTS_REQ_MT, 0, 0, err)) return 0;
    std::vector<std::string> names;
    for (int at = 0; at < h->bulk_len;) {
        // The reply is a row of NUL-terminated names. Each NUL is looked for within the bytes
        // received before the name is copied, so an unterminated last name fails the whole call.
        const void *nul = std::memchr(h->bulk + at, '\0', static_cast<size_t>(h->bulk_len - at));
        if (nul == nullptr) return fail(err, QIX_ERR_BULK_SYNC);
        names.emplace_back(reinterpret_cast<const char *>(h->bulk + at));
        at = static_cast<int>(static_cast<const unsigned char *>(nul) - h->bulk) + 1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (!tx__add_to_text_list(hosts, n.c_str(), 0, err)) {
            tx__free_text_list(hosts);
            return 0;
        }
    return 1;
}

int qix__r_set_dir(qix__r_handle *h, char *path, int path_size, int fs_len, int flags, int *current,
                   int *err)
{
    *err = 0;
    // Checked before any traffic, since a handle connected without a client name has no database
    // to browse.
    if (h->no_client) return fail(err, QIX_ERR_NO_CLIENT_SPEC);
    if (!ensure_open(h, err)) return 0;
    h->body[0] = static_cast<unsigned char>(flags);
    h->body[1] = 0;
    h->body[2] = static_cast<unsigned char>(fs_len >> 8);
    h->body[3] = static_cast<unsigned char>(fs_len);
    int n = put_text(h->body + 4, path, err);
    if (n == 0) return 0;
    if (!exchange(h, QIX__SET_DIR_REQ_MT, 4 + n, 0, err) || !expect(h, QIX__SET_DIR_RES_MT, 4, err))
        return 0;
    int rx = static_cast<int>(get_be32(h->reply_body));
    int not_current = 0;
    const char *stored = nullptr;
    // Replies of version 0 carry the record number alone; the directory then counts as current and
    // path is left as it is.
    if (h->reply_header->version >= 1) {
        if (body_len(h) < 8 || (stored = text_in_reply(h, 8)) == nullptr)
            return fail(err, QIX_ERR_BULK_SYNC);
        not_current = get_be32(h->reply_body + 4) == 1;
    }
    h->cur_rx = rx;
    // The lamap may differ in the new directory. The old list is kept, because the daemon may
    // answer that it is unchanged.
    h->lamap_valid = 0;
    // The caller's path takes the daemon's spelling only when it differs and fits with its NUL;
    // otherwise path stays as passed in.
    if (stored != nullptr && path != nullptr && std::strcmp(stored, path) != 0 &&
        std::strlen(stored) < static_cast<size_t>(path_size))
        std::strcpy(path, stored);
    if (current != nullptr) *current = not_current ? 0 : 1;
    return 1;
}

int qix__r_dir_name(qix__r_handle *h, char *path, int size, int *fs_len, int *err)
{
    if (!exchange(h, QIX__DIR_NAME_REQ_MT, 0, 0, err) || !expect(h, QIX__DIR_NAME_RES_MT, 4, err))
        return 0;
    const char *name = text_in_reply(h, 4);
    if (name == nullptr) return fail(err, QIX_ERR_BULK_SYNC);
    // size includes the NUL, so a name of exactly size characters is already too long.
    if (std::strlen(name) >= static_cast<size_t>(size)) return fail(err, QIX_ERR_PATH_TOO_LONG);
    std::strcpy(path, name);
    if (fs_len != nullptr) *fs_len = (h->reply_body[0] << 8) | h->reply_body[1];
    return 1;
}

int qix__r_read(qix__r_handle *h, int type, int rx, int flags, qix__imrec **rec, int *err)
{
    *err = 0;
    *rec = nullptr;
    if (h->no_client) return fail(err, QIX_ERR_NO_CLIENT_SPEC);
    if (!ensure_open(h, err)) return 0;
    put_be32(h->body, static_cast<uint32_t>(rx));
    put_be32(h->body + 4, static_cast<uint32_t>(type));
    put_be32(h->body + 8, static_cast<uint32_t>(flags));
    int version = 0;
    if (!exchange(h, QIX__READ_REC_REQ_MT, 12, 3, err) || !receive_bulk(h, &version, err)) return 0;
    if (h->bulk_len < kImageLen) return fail(err, QIX_ERR_BULK_SYNC);
    // The daemon's in-memory record image: type, rx, data length and the
    // record header, at offsets that moved with the chunk version.
    const int at_type = version == 0 ? 4 : 8, at_hdr = version == 0 ? 24 : 32;
    // Type, rx and length stand at 4, 8 and 12 in version 0 and at 8, 12 and 16 later; the data
    // starts at 44 in both. The test for kImageLen bytes has to come first, or the subtraction
    // below would go negative and turn into a huge unsigned limit.
    uint32_t got_type = get_be32(h->bulk + at_type), got_rx = get_be32(h->bulk + at_type + 4),
             length = get_be32(h->bulk + at_type + 8);
    if (got_type > 8 || length > 0x7fffffffu ||
        length > static_cast<uint32_t>(h->bulk_len - kImageLen))
        return fail(err, QIX_ERR_BULK_SYNC);
    qix__imrec *r = nullptr;
    if (!qix__fabricate_imrec(&h->view, static_cast<int>(got_type), static_cast<int>(got_rx),
                              static_cast<int>(length), &r, err))
        return 0;
    std::memcpy(r->hdr, h->bulk + at_hdr, QIX_RECHDR_LEN);
    std::memcpy(r->data, h->bulk + kImageLen, length);
    *rec = r;
    return 1;
}

int qix__r_read_dir(qix__r_handle *h, int rx, qix__dir_h **dir, int *err)
{
    *err = 0;
    *dir = nullptr;
    // An rx of 0 asks for the directory set by the last qix__r_set_dir.
    if (rx == 0 && (rx = h->cur_rx) == 0) return fail(err, QIX_ERR_NO_CURRENT_DIR);
    qix__imrec *r = nullptr;
    if (!qix__r_read(h, QIX_RT_DIRECTORY, rx, 0, &r, err)) return 0;
    auto *d = static_cast<qix__dir_h *>(kd::qix::alloc_zeroed(kDirTag, sizeof(qix__dir_h)));
    if (d == nullptr) {
        qix__free_imrec(&r, nullptr);
        return fail(err, QIX_ERR_NO_MEMORY);
    }
    // The handle takes over the record, which was freed above when there was no handle to hold it.
    d->dir = r;
    *dir = d;
    return 1;
}

int qix__r_read_stat(qix__r_handle *h, qix__dir_h *dir, int must_be_current, int *err)
{
    *err = 0;
    // Guards against pairing a directory read earlier with a current directory that has changed
    // since.
    if (must_be_current) {
        if (h->cur_rx == 0) return fail(err, QIX_ERR_NO_CURRENT_DIR);
        if (dir->dir->self_rx != h->cur_rx) return fail(err, QIX_ERR_DIR_CHANGED);
    }
    if (dir->stat != nullptr) return fail(err, QIX_ERR_STAT_READ);
    // The stat record's number is stored in the directory data, so those four bytes must lie
    // within the used length before they are read.
    if (dir->dir->used_len < QIX_DIR_STAT_RX + 4) return fail(err, QIX_ERR_CORRUPT_DIR);
    int rx = static_cast<int>(get_be32(dir->dir->data + QIX_DIR_STAT_RX));
    if (rx == 0) return fail(err, QIX_ERR_STAT_NOT_FOUND);
    return qix__r_read(h, QIX_RT_STAT, rx, 0, &dir->stat, err);
}

int qix__r_read_lamap(qix__r_handle *h, cvu_num_list **lamap, int *err)
{
    *err = 0;
    *lamap = nullptr;
    // The list belongs to the handle and must not be freed by the caller; it is replaced when a
    // newer one arrives.
    if (h->lamap_valid) {
        *lamap = h->lamap;
        return 1;
    }
    put_be32(h->body, static_cast<uint32_t>(h->lamap_rx));
    if (!exchange(h, QIX__LAMAP_REQ_MT, 4, 0, err)) {
        // The request names the lamap already held, and the daemon reports through this code that
        // it still applies. It is therefore a success here, and the kept list becomes valid again.
        if (*err != QIX_ERR_LAMAP_UNCHANGED) return 0;
        *err = 0;
        h->lamap_valid = 1;
        *lamap = h->lamap;
        return 1;
    }
    int version = 0;
    if (!receive_bulk(h, &version, err)) return 0;
    // The first word is the lamap's record number and the rest are its members, so 16 bytes hold
    // three numbers. The multiple of four keeps the last read inside the buffer.
    if (h->bulk_len < 4 || h->bulk_len % 4 != 0) return fail(err, QIX_ERR_BULK_OFFSET);
    cvu_num_list *l = nullptr;
    for (int at = 4; at < h->bulk_len; at += 4)
        if (!cvu__add_to_num_list(&l, static_cast<int>(get_be32(h->bulk + at)), err)) {
            cvu__free_num_list(&l);
            return 0;
        }
    // The old list goes only after the new one is complete, so a failure above leaves the handle's
    // lamap untouched.
    cvu__free_num_list(&h->lamap);
    h->lamap = l;
    h->lamap_rx = static_cast<int>(get_be32(h->bulk));
    h->lamap_valid = 1;
    // Changes only when the list is replaced, not when the daemon confirms the old one.
    ++h->lamap_stamp;
    *lamap = h->lamap;
    return 1;
}

int qix__r_read_arch_list(qix__r_handle *h, const cvu_num_list *amxs, int flags,
                          qix__arch_rec **list, int *err)
{
    *err = 0;
    *list = nullptr;
    qix__arch_rec **tail = list;
    int total = amxs != nullptr ? amxs->count : 0;
    for (int first = 0; first < total; first += kArchBatch) {
        int n = std::min(kArchBatch, total - first);
        put_be32(h->body, static_cast<uint32_t>(n));
        // The body buffer still holds bytes of earlier requests, so the unused words have to be
        // cleared.
        std::memset(h->body + 4, 0, 8);
        for (int i = 0; i < n; ++i)
            put_be32(h->body + 12 + 4 * i, static_cast<uint32_t>(amxs->values[first + i]));
        // tail is carried across batches, which keeps the records in the order of amxs.
        if (!bulk_exchange(h, QIX__ARCH_REQ_MT, 12 + 4 * n, 1, err) ||
            !take_arch_batch(h, amxs->values + first, n, flags, &tail, err)) {
            // Records of earlier batches are already linked to *list, so a failure in any batch
            // gives up all of them.
            qix__free_arch_list(*list);
            *list = nullptr;
            return 0;
        }
    }
    return 1;
}

int qix__r_find_pos(qix__r_handle *h, int amx, int ilx, int rx, const char *leaf,
                    unsigned char *pos, int *len, uint32_t *node_hi, uint32_t *node_lo, int *err)
{
    *err = 0;
    // *len comes in as the room in pos and goes out as the length used; it is set to 0 first so
    // that it holds 0 on every failure.
    int capacity = *len;
    *len = 0;
    put_be32(h->body, static_cast<uint32_t>(amx));
    put_be32(h->body + 4, static_cast<uint32_t>(ilx));
    put_be32(h->body + 8, static_cast<uint32_t>(rx));
    int n = put_text(h->body + 12, leaf, err);
    if (n == 0) return 0;
    if (!exchange(h, QIX__POS_REQ_MT, 12 + n, 0, err) || !expect(h, QIX__POS_RES_MT, 12, err))
        return 0;
    const unsigned char *b = h->reply_body;
    uint32_t length = get_be32(b + 8);
    // expect has ensured 12 bytes, so the subtraction cannot wrap. The length is bounded here
    // before it is cast to int for the comparison with capacity.
    if (length > QIX_POS_REPLY_MAX || length > static_cast<uint32_t>(body_len(h) - 12))
        return fail(err, QIX_ERR_BULK_SYNC);
    if (static_cast<int>(length) > capacity) return fail(err, QIX_ERR_NDMP_POS_SHORT);
    *node_hi = get_be32(b);
    *node_lo = get_be32(b + 4);
    std::memcpy(pos, b + 12, length);
    *len = static_cast<int>(length);
    // A node the daemon knows without a position: success, saying so.
    if (length == 0) *err = QIX_ERR_NDMP_INODE_NO_POS;
    return 1;
}

int qix__r_import(qix__r_handle *h, int *err)
{
    // Success means only that the daemon answered without an error code; the reply's body is not
    // read.
    return exchange(h, QIX__IMPORT_REQ_MT, 0, 0, err);
}

int qix__r_inq_pending_updates(qix__r_handle *h, int *state, int *err)
{
    if (!exchange(h, QIX__INQ_PEND_REQ_MT, 0, 1, err) || !expect(h, QIX__INQ_PEND_RES_MT, 1, err))
        return 0;
    *state = h->reply_body[0];
    return 1;
}

int qix__r_entry_info(qix__r_handle *h, const char *name, int rx, int flags, qix__entry_info **info,
                      int *err)
{
    *err = 0;
    *info = nullptr;
    if (!ensure_open(h, err)) return 0;
    h->body[0] = static_cast<unsigned char>(flags);
    h->body[1] = h->body[2] = h->body[3] = 0;
    put_be32(h->body + 4, static_cast<uint32_t>(rx));
    int n = put_text(h->body + 8, name, err);
    if (n == 0 || !bulk_exchange(h, QIX__ENTRY_INFO_REQ_MT, 8 + n, 0, err)) return 0;
    const unsigned char *b = h->bulk;
    if (h->bulk_len < QIX_EI_FIXED) return fail(err, QIX_ERR_BULK_SYNC);
    uint32_t count = get_be32(b + 12), path_len = get_be32(b + 16), dir_len = get_be32(b + 20),
             stat_len = get_be32(b + 24);
    // Added up in 64 bits: a count of 2^30 would make 4 * count wrap to 0 in 32 bits and slip
    // through.
    uint64_t need = QIX_EI_FIXED + 4ull * count + path_len + dir_len + stat_len;
    // The total must match exactly, and this is tested before the path's last byte is indexed, as
    // that index is only known to be inside the buffer once the sizes agree.
    if (need != static_cast<uint64_t>(h->bulk_len) ||
        (path_len > 0 && b[QIX_EI_FIXED + 4 * count + path_len - 1] != '\0'))
        return fail(err, QIX_ERR_BULK_SYNC);
    auto *e =
        static_cast<qix__entry_info *>(kd::qix::alloc_zeroed(kInfoTag, sizeof(qix__entry_info)));
    if (e == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    e->dir_rx = static_cast<int>(get_be32(b + 4));
    e->dir_word2 = static_cast<int>(get_be32(b + 8));
    e->raw_dir_len = static_cast<int>(dir_len);
    e->raw_stat_len = static_cast<int>(stat_len);
    e->stat_status = static_cast<int>(get_be32(b + 28));
    e->fs_len = static_cast<int>(get_be32(b + 32));
    std::memcpy(e->stat_bytes, b + 36, 3);
    const unsigned char *p = b + QIX_EI_FIXED;
    int ok = 1;
    for (uint32_t i = 0; ok && i < count; ++i, p += 4)
        ok = cvu__add_to_num_list(&e->lamxs, static_cast<int>(get_be32(p)), err);
    // Copies the next length bytes at p and moves p past them. One extra byte holds a NUL, so an
    // empty part still gives a non-null, empty buffer. After a failure the remaining calls do
    // nothing.
    auto copy = [&](const char *tag, uint32_t length, void **out) {
        if (!ok) return;
        *out = kd::qix::alloc(tag, length + 1);
        if (*out == nullptr) {
            ok = fail(err, QIX_ERR_NO_MEMORY);
            return;
        }
        std::memcpy(*out, p, length);
        static_cast<unsigned char *>(*out)[length] = 0;
        p += length;
    };
    // The calls must keep this order, because the parts follow each other in the reply and share
    // p.
    copy(kPathTag, path_len, reinterpret_cast<void **>(&e->path));
    copy(kRawDirTag, dir_len, reinterpret_cast<void **>(&e->raw_dir));
    copy(kRawStatTag, stat_len, reinterpret_cast<void **>(&e->raw_stat));
    if (!ok) {
        // The structure was allocated zeroed, so parts that were not reached are null and a
        // half-filled entry can be released like a full one.
        qix__r_free_entry_info(e);
        return 0;
    }
    *info = e;
    return 1;
}

void qix__r_free_entry_info(qix__entry_info *e)
{
    if (e == nullptr) return;
    cvu__free_num_list(&e->lamxs);
    kd::qix::release(kPathTag, e->path);
    kd::qix::release(kRawDirTag, e->raw_dir);
    kd::qix::release(kRawStatTag, e->raw_stat);
    kd::qix::release(kInfoTag, e);
}

CV_END_DECLS
