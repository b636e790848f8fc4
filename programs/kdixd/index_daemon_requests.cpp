// The catalog index protocol (module 157) and the service messages of
// module 136 that the service daemon steers the index daemon with. Every
// request gets one reply: its own message, a bulk chunk or a status.
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/internal/big_endian.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace kd::ixd
{

// Null once ixd__conn_gone has detached the state, so callers reached from outside check for it.
ixd_conn *conn_state(dmn_conn *c)
{
    return static_cast<ixd_conn *>(dmn__conn_data(c));
}

// The header's length field counts the header too; reply() adds the same NS_HEADER_SIZE back.
int body_length(dmn_conn *c)
{
    return static_cast<int>(dmn__conn_header(c)->length) - NS_HEADER_SIZE;
}

void reply(dmn_conn *c, int message, int version, const std::string &body)
{
    ns_header h{CVD_MODULE_QIX,
                static_cast<uint8_t>(message),
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                static_cast<uint8_t>(version),
                {}};
    dmn__conn_reply(c, &h, body.data());
}

// The length is passed explicitly because the bytes may include zeros, which would otherwise end
// the string.
std::string be32(uint32_t v)
{
    unsigned char b[4];
    kd::put_be32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// Returns the string starting at byte at of the request, or null unless its terminating zero lies
// within the body. Callers may then use it as a C string without reading past the message. The
// text still belongs to the request body.
const char *text_at(dmn_conn *c, int at)
{
    int n = body_length(c) - at;
    const unsigned char *b = dmn__conn_body(c);
    if (n <= 0 || std::memchr(b + at, '\0', static_cast<size_t>(n)) == nullptr) return nullptr;
    return reinterpret_cast<const char *>(b + at);
}

// Null until an OPEN has tied the connection to a database.
qix__fh *open_db(const ixd_conn *s)
{
    return s->entry != nullptr ? s->entry->fh : nullptr;
}

void free_alt(ixd_conn *s)
{
    qix__dir_h *d = s->alt;
    // The field is cleared first because ixd__drop_dir keeps a directory that is still held as cur
    // or alt.
    s->alt = nullptr;
    ixd__drop_dir(s, d);
}

// Reads one word of a directory record and gives 0 when the record is too short to hold it, so a
// short record looks like one with the field unset.
uint32_t dir_word(const qix__dir_h *d, int at)
{
    return d->dir->used_len >= at + 4 ? kd::get_be32(d->dir->data + at) : 0;
}

// Stores the whole answer on the connection, replacing the previous one, and sends its first
// chunk. The client fetches the rest with BULK requests. The error is dropped because
// ixd__send_bulk has already reported it to the client.
void start_bulk(dmn_conn *c, ixd_conn *s, std::vector<unsigned char> data)
{
    s->bulk = std::move(data);
    int err = 0;
    ixd__send_bulk(c, 0, &err);
}

} // namespace kd::ixd

FSP_BEGIN_DECLS

int ixd__send_bulk(dmn_conn *conn, uint32_t offset, int *err)
{
    // The chunk header holds the chunk's length at byte 4, the bytes still to come at 8, the next
    // offset at 12 and the last-chunk mark at 16. The remaining bytes stay zero.
    constexpr uint32_t kBulkChunkHeader = 20;
    ixd_conn *s = kd::ixd::conn_state(conn);
    *err = 0;
    // An empty reply still goes out once, as its only chunk.
    if (s == nullptr || (offset >= s->bulk.size() && !(offset == 0 && s->bulk.empty()))) {
        *err = QIX_ERR_BULK_OFFSET;
        dmn__send_status(conn, *err, nullptr);
        return 0;
    }
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    // A peer that named no maximum is taken to accept 2144 bytes, which leaves 2108 for data. An
    // answer of 5000 bytes then goes out as 2108, 2108 and 784, and the first chunk gives 2892 as
    // remaining and 2108 as the next offset.
    int room = (peer.max_length > 0 ? peer.max_length : 2144) - 36;
    // A very small maximum would make the room zero or negative; the floor lets every chunk move
    // forward.
    room = std::max(room, 64);
    uint32_t left = static_cast<uint32_t>(s->bulk.size()) - offset;
    uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(room));
    bool last = n == left;
    // Every lookup's answer goes out through here: the chunk is put
    // together in one buffer, not from a string per field.
    std::string body(kBulkChunkHeader + n, '\0');
    auto *b = reinterpret_cast<unsigned char *>(body.data());
    kd::put_be32(b + 4, n);
    kd::put_be32(b + 8, left - n);
    kd::put_be32(b + 12, last ? 0 : offset + n);
    b[16] = last ? 1 : 0;
    if (n > 0) std::memcpy(b + kBulkChunkHeader, s->bulk.data() + offset, n);
    if (kd::ixd::daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d)   RPC-> QIX__BULK_RES (n_valid=%u, is_last=%d)",
                 dmn__conn_socket(conn), n, last ? 1 : 0);
    // The chunk has been copied into body by now, so the stored answer can go. A further BULK
    // request is then answered with QIX_ERR_BULK_OFFSET.
    if (last) s->bulk.clear();
    kd::ixd::reply(conn, QIX__BULK_RES_MT, 2, body);
    return 1;
}

// Frees a directory unless the connection still holds it as cur or alt. Callers can therefore pass
// a handle that may be either a shared or a fresh one, but must clear the field first when they
// want a held one freed.
void ixd__drop_dir(ixd_conn *conn, qix__dir_h *dir)
{
    if (dir == nullptr || dir == conn->cur || dir == conn->alt) return;
    int err = 0;
    qix__free_dir(dir, &err);
}

FSP_END_DECLS

namespace
{

using kd::get_be32;
using kd::put_be32;
using kd::ixd::be32;
using kd::ixd::body_length;
using kd::ixd::daemon;
using kd::ixd::dir_word;
using kd::ixd::free_alt;
using kd::ixd::open_db;
using kd::ixd::reply;
using kd::ixd::start_bulk;
using kd::ixd::text_at;

// The fields take 32 bytes and the record header follows up to byte 44, where the data begins.
constexpr int kImageLen = 44;

ixd_conn *state(dmn_conn *c)
{
    return kd::ixd::conn_state(c);
}

void drop_dir(ixd_conn *s, qix__dir_h *d)
{
    ixd__drop_dir(s, d);
}

// Tells a client whether waiting helps: the index directory can't be reached, or the daemon is
// still starting.
int startup_code()
{
    return ixd__dir_unreachable() ? QIX_ERR_NO_HOST_INDICES : QIX_ERR_STARTING;
}

// ---- OPEN ----
void serve_open(dmn_conn *c, ixd_conn *s)
{
    if (!ixd__startup_complete()) return dmn__send_status(c, startup_code(), nullptr);
    ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
    if (cur == nullptr || cur->fh == nullptr)
        return dmn__send_status(c, QIX_ERR_NO_CURRENT_DB, nullptr);
    // A second OPEN would link the connection into a client list twice and break the chain that
    // ixd__conn_gone walks.
    if (s->entry != nullptr) return dmn__send_status(c, QIX_ERR_ALREADY_OPEN, nullptr);
    const unsigned char *hdr = cur->fh->hdr->data;
    // The QIX_HDR_ offsets count from the start of the record, while data starts after the record
    // header, so the header's length is taken off.
    auto at = [&](int off) { return hdr + (off - QIX_RECHDR_LEN); };
    // Clients of message version 0 can't be given a database of format 3 or later.
    if (*at(QIX_HDR_HDR_VERSION) >= 3 && dmn__conn_header(c)->version == 0)
        return dmn__send_status(c, QIX_ERR_FORMAT_TOO_NEW, nullptr);
    // The connection goes to the front of the entry's client list and stays there until
    // ixd__conn_gone unlinks it.
    s->entry = cur;
    s->next_client = cur->clients;
    cur->clients = s;
    int err = 0;
    qix__imrec *map = nullptr;
    // An unreadable map doesn't fail the OPEN; the client is told of 0 slots.
    int slots = qix__read_amap(cur->fh, &map, &err) ? qix__amap_slots(map) : 0;
    uint32_t create = 0, update = 0;
    // The times are copied out in the host's byte order, and be32 turns them round for the reply.
    // memcpy avoids an unaligned read.
    std::memcpy(&create, at(QIX_HDR_CREATE_TIME), 4);
    std::memcpy(&update, at(QIX_HDR_UPDATE_TIME), 4);
    // The body is 24 bytes: four words, the name type and seven zero bytes.
    std::string body = be32(static_cast<uint32_t>(cur->fh->block_size)) + be32(create) +
                       be32(update) + be32(static_cast<uint32_t>(slots)) +
                       std::string(1, static_cast<char>(*at(QIX_HDR_NAMETYPE))) +
                       std::string(7, '\0');
    reply(c, QIX__OPEN_RES_MT, 1, body);
}

// The record as the client takes it: a 44-byte image of its control part
// and header, then its data.
std::vector<unsigned char> record_image(const qix__imrec *r)
{
    // The first eight bytes of the image stay zero. The buffer is sized from used_len, not from
    // capacity, so unused room in the record is not sent.
    std::vector<unsigned char> out(kImageLen + static_cast<size_t>(r->used_len), 0);
    put_be32(out.data() + 8, static_cast<uint32_t>(r->rectype));
    put_be32(out.data() + 12, static_cast<uint32_t>(r->self_rx));
    put_be32(out.data() + 16, static_cast<uint32_t>(r->used_len));
    put_be32(out.data() + 20, static_cast<uint32_t>(r->capacity));
    put_be32(out.data() + 24, static_cast<uint32_t>(r->rec_len));
    put_be32(out.data() + 28, r->block);
    std::memcpy(out.data() + 32, r->hdr, QIX_RECHDR_LEN);
    std::memcpy(out.data() + kImageLen, r->data, static_cast<size_t>(r->used_len));
    return out;
}

// The record image as clients of layout versions 0 and 1 take it: a zero
// word, the image's words from byte 16 to 35 and from 40 to 51, then the
// rest; built from the image alone, so nothing past the record is read.
std::vector<unsigned char> old_layout(const std::vector<unsigned char> &image)
{
    // Bytes 0 to 15 and 36 to 39 of the image are left out and four zero bytes go in front, so an
    // image of 60 bytes becomes 44.
    std::vector<unsigned char> out(4, 0);
    auto take = [&](size_t from, size_t to) {
        // Both ends are clamped because a record with under eight bytes of data gives an image
        // shorter than 52 bytes; the ranges then shrink or become empty.
        from = std::min(from, image.size());
        to = std::min(to, image.size());
        out.insert(out.end(), image.begin() + static_cast<long>(from),
                   image.begin() + static_cast<long>(to));
    };
    take(16, 36);
    take(40, 52);
    take(52, image.size());
    return out;
}

// The caller must have checked that the body has at least 12 bytes.
uint32_t flags_of(const unsigned char *read_rec_body)
{
    return get_be32(read_rec_body + 8);
}

// The format version from the database's header record, rebased in the same way as in serve_open.
int db_format(qix__fh *fh)
{
    return fh->hdr->data[QIX_HDR_HDR_VERSION - QIX_RECHDR_LEN];
}

void serve_read_rec(dmn_conn *c, ixd_conn *s)
{
    // The request is three words: record number, record type and flags.
    if (body_length(c) < 12) return dmn__malformed_msg(c);
    qix__fh *fh = open_db(s);
    if (fh == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    const unsigned char *b = dmn__conn_body(c);
    int rx = static_cast<int>(get_be32(b)), type = static_cast<int>(get_be32(b + 4));
    int version = dmn__conn_header(c)->version;
    int err = 0;
    // A browser reads the directory it just changed to and then its stat:
    // both are at hand in the current directory's handle.
    if (version >= 3 && s->cur != nullptr && (flags_of(b) & 1) == 0) {
        // The shortcut is kept to version 3 and later because held records are sent as they are,
        // without conversion to an older form. Flag bit 1 rules it out too, and the record is then
        // read afresh.
        const qix__imrec *held = nullptr;
        if (type == QIX_RT_DIRECTORY && s->cur->dir->self_rx == rx) {
            held = s->cur->dir;
        } else if (type == QIX_RT_STAT && rx != 0 &&
                   static_cast<int>(dir_word(s->cur, QIX_DIR_STAT_RX)) == rx) {
            // The stat record is read when first asked for and then stays with the directory. If
            // that fails, held stays null and the ordinary read below settles the answer.
            if (s->cur->stat == nullptr) qix__read_stat(s->cur, &err);
            if (s->cur->stat != nullptr && s->cur->stat->self_rx == rx) held = s->cur->stat;
        }
        // record_image copies the record, so the directory handle keeps its own.
        if (held != nullptr) return start_bulk(c, s, record_image(held));
    }
    qix__imrec *r = nullptr;
    if (!qix__read_imrec(fh, type, rx, &r, &err)) return dmn__send_status(c, err, nullptr);
    if (version >= 1 && type == QIX_RT_ARCHIVE && (flags_of(b) & 1) != 0) {
        qix__imrec *map = nullptr;
        if (!qix__read_amap(fh, &map, &err)) {
            qix__free_imrec(&r, nullptr);
            return dmn__send_status(c, err, nullptr);
        }
        // The request names a record, but deletion marks go by slot number, so the map is searched
        // for the slot that points to this record. The slots follow a leading word in the map.
        int slots = qix__amap_slots(map);
        for (int amx = 0; amx < slots; ++amx)
            if (static_cast<int>(get_be32(map->data + 4 + QIX_AMAP_SLOT * amx)) == rx) {
                // The deletion data is refreshed first so that the mark reflects its present
                // state. Marking also comes before any conversion, so it works on the record in
                // the form it was read.
                ixd__refresh_deleted_images();
                ixd__mark_deleted(amx, r->data, r->used_len);
                break;
            }
    }
    // Older clients get archive and stat records of a newer database converted to version 2. An
    // archive record whose first byte is 2 or less already fits and is left alone. The converters
    // take the address of r, so r must be used afresh afterwards.
    if (version < 3 && db_format(fh) > 2) {
        int ok = 1;
        if (r->rectype == QIX_RT_ARCHIVE && r->used_len > 0 && r->data[0] > 2)
            ok = qix__arch_to_v2(&r, &err);
        else if (r->rectype == QIX_RT_STAT)
            ok = qix__stat_to_v2(&r, &err);
        if (!ok) {
            qix__free_imrec(&r, nullptr);
            return dmn__send_status(c, err, nullptr);
        }
    }
    std::vector<unsigned char> image = record_image(r);
    // The image is a copy, so the record can be freed before the image is reshaped and sent.
    qix__free_imrec(&r, nullptr);
    if (version < 2) image = old_layout(image);
    start_bulk(c, s, std::move(image));
}

void serve_bulk(dmn_conn *c, ixd_conn *s)
{
    if (body_length(c) < 8) return dmn__malformed_msg(c);
    // The offset is the second word, normally the next offset given in the previous chunk; the
    // first word is not used.
    uint32_t offset = get_be32(dmn__conn_body(c) + 4);
    // The empty case is caught here because ixd__send_bulk would answer offset 0 of an empty
    // answer with an empty chunk.
    if (s->bulk.empty() || offset >= s->bulk.size())
        return dmn__send_status(c, QIX_ERR_BULK_OFFSET, nullptr);
    int err = 0;
    ixd__send_bulk(c, offset, &err);
}

void serve_inq_hosts(dmn_conn *c, ixd_conn *s)
{
    // The reply is a run of names, each with its terminating zero, so the client can split it
    // without a count.
    std::vector<unsigned char> names;
    if (DIR *d = opendir(daemon().root_dir)) {
        while (dirent *e = readdir(d)) {
            // This drops "." and ".." together with hidden entries.
            if (e->d_name[0] == '.') continue;
            struct stat st {
            };
            std::string p = std::string(daemon().root_dir) + "/" + e->d_name;
            // stat follows links, so a link to a directory is listed like a directory.
            if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            names.insert(names.end(), e->d_name, e->d_name + std::strlen(e->d_name) + 1);
        }
        closedir(d);
    }
    // Even a one-letter name takes two bytes with its zero, so this means that no name was found.
    if (names.size() <= 1) return dmn__send_status(c, QIX_ERR_NO_CLIENT_DATA, nullptr);
    start_bulk(c, s, std::move(names));
}

void serve_lamap(dmn_conn *c, ixd_conn *s)
{
    if (body_length(c) < 4) return dmn__malformed_msg(c);
    if (s->cur == nullptr) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    qix__dir_h *holder = nullptr;
    int err = 0;
    // The holder may be the current directory itself or another one read for this purpose. Each
    // way out after this passes it to drop_dir, which frees it only in the second case.
    if (!qix__find_local_amap(s->cur, &holder, &err)) return dmn__send_status(c, err, nullptr);
    int rx = holder->dir->self_rx;
    std::vector<unsigned char> data;
    // The client sends the record number of the map it already has. If that is still the right
    // one, a status spares it the data.
    if (rx == static_cast<int>(get_be32(dmn__conn_body(c)))) {
        drop_dir(s, holder);
        return dmn__send_status(c, QIX_ERR_LAMAP_UNCHANGED, nullptr);
    }
    uint32_t n = dir_word(holder, QIX_DIR_N_AMX);
    uint32_t room = holder->dir->used_len > QIX_DIR_AMAP
                        ? static_cast<uint32_t>(holder->dir->used_len - QIX_DIR_AMAP) / 4
                        : 0;
    // The count in the record is limited to the words that are really there: with ten bytes after
    // QIX_DIR_AMAP the room is 2, even if the record claims 5.
    n = std::min(n, room);
    data.resize(4 + 4 * static_cast<size_t>(n));
    put_be32(data.data(), static_cast<uint32_t>(rx));
    // The map's words are copied unchanged, behind the record number that the client sends back
    // next time.
    std::memcpy(data.data() + 4, holder->dir->data + QIX_DIR_AMAP, 4 * static_cast<size_t>(n));
    drop_dir(s, holder);
    start_bulk(c, s, std::move(data));
}

void serve_arch(dmn_conn *c, ixd_conn *s)
{
    int len = body_length(c);
    const unsigned char *b = dmn__conn_body(c);
    if (len < 12) return dmn__malformed_msg(c);
    uint32_t n = get_be32(b);
    // The first test bounds n and the second, in 64 bits, demands the exact length. A count of
    // 0x40000000 would make 4 * n wrap to 0 in 32 bits, and so could pass for an empty list.
    if (n > static_cast<uint32_t>((len - 12) / 4) || 12 + 4 * static_cast<int64_t>(n) != len)
        return dmn__malformed_msg(c);
    qix__fh *fh = open_db(s);
    if (fh == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    qix__imrec *map = nullptr;
    int err = 0;
    if (!qix__read_amap(fh, &map, &err)) return dmn__send_status(c, err, nullptr);
    int slots = qix__amap_slots(map);
    int version = dmn__conn_header(c)->version;
    // Each requested image gets a status word, a length word and its data. A failure fills in the
    // status of that entry alone, and the loop goes on with the next.
    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < n; ++i) {
        int amx = static_cast<int>(get_be32(b + 12 + 4 * i));
        uint32_t status = 0;
        qix__imrec *r = nullptr;
        // A slot number out of range and a slot holding 0 both give rx 0, so both are reported as
        // not found.
        uint32_t rx = amx >= 0 && amx < slots ? get_be32(map->data + 4 + QIX_AMAP_SLOT * amx) : 0;
        if (rx == 0)
            status = QIX_ERR_IMAGE_NOT_FOUND;
        else if (!qix__read_imrec(fh, QIX_RT_ARCHIVE, static_cast<int>(rx), &r, &err))
            status = static_cast<uint32_t>(err);
        if (status == 0) {
            ixd__refresh_deleted_images();
            ixd__mark_deleted(amx, r->data, r->used_len);
        }
        if (status != 0) {
        } else if (version == 0 && r->used_len > 0 && r->data[0] > 2 && !qix__arch_to_v2(&r, &err))
            status = static_cast<uint32_t>(err);
        // The position is kept as an offset because the resize may move the buffer.
        size_t at = data.size();
        uint32_t length = status == 0 ? static_cast<uint32_t>(r->used_len) : 0;
        // The data is padded with zeros to a multiple of four, while the length word gives the
        // true size: 5 bytes take 8, so the entry is 16 bytes long.
        data.resize(at + 8 + ((length + 3) & ~3u), 0);
        put_be32(data.data() + at, status);
        put_be32(data.data() + at + 4, length);
        if (length > 0) std::memcpy(data.data() + at + 8, r->data, length);
        qix__free_imrec(&r, nullptr);
    }
    start_bulk(c, s, std::move(data));
}

void serve_pos(dmn_conn *c, ixd_conn *s)
{
    // Three words come before the name, and a 13th byte is the least that can hold even an empty
    // name's zero.
    const char *name = body_length(c) >= 13 ? text_at(c, 12) : nullptr;
    if (name == nullptr) return dmn__malformed_msg(c);
    qix__fh *fh = open_db(s);
    if (fh == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    const unsigned char *b = dmn__conn_body(c);
    int amx = static_cast<int>(get_be32(b)), ilx = static_cast<int>(get_be32(b + 4)),
        rx = static_cast<int>(get_be32(b + 8));
    int err = 0;
    qix__dir_h *dir = nullptr;
    // Record number 0 stands for the current directory. Other numbers are looked for in the two
    // held directories before one is read, so repeated questions about the same directory need no
    // new read.
    if (rx == 0) {
        if ((dir = s->cur) == nullptr) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    } else if (s->cur != nullptr && s->cur->dir->self_rx == rx) {
        dir = s->cur;
    } else if (s->alt != nullptr && s->alt->dir->self_rx == rx) {
        dir = s->alt;
    } else {
        if (!qix__read_dir(fh, rx, &dir, &err)) return dmn__send_status(c, err, nullptr);
        // The old alternate goes only after the new one has been read, so a failed read leaves the
        // connection as it was.
        free_alt(s);
        s->alt = dir;
    }
    unsigned char pos[QIX_POS_REPLY_MAX] = {};
    // len goes in as the size of the buffer and comes back as the number of bytes filled.
    int len = sizeof pos;
    uint32_t lo = 0, hi = 0;
    if (!qix__find_pos(dir, amx, ilx, name, pos, &len, &lo, &hi, &err) &&
        err != QIX_ERR_NDMP_INODE_NO_POS)
        return dmn__send_status(c, err, nullptr);
    // This error is not a failure to the client: it still gets the two words of the reply, with an
    // empty position.
    if (err == QIX_ERR_NDMP_INODE_NO_POS) len = 0;
    reply(c, QIX__POS_RES_MT, 0,
          be32(hi) + be32(lo) + be32(static_cast<uint32_t>(len)) +
              std::string(reinterpret_cast<char *>(pos), static_cast<size_t>(len)));
}

void serve_inq_pend(dmn_conn *c, ixd_conn *s)
{
    auto &d = daemon();
    // For newer clients the first match wins: 2 for queued updates, 3 for a scan asked for, 4 when
    // the connection's database is no longer the current one, 0 for nothing pending and 5 while
    // starting. Queued updates thus hide a requested scan. Version 0 clients are told just 1 or 0.
    int code;
    if (dmn__conn_header(c)->version != 0)
        code = d.updates != nullptr                                                  ? 2
               : d.scan_requested                                                    ? 3
               : s->entry != nullptr && s->entry != ixd__find_file_entry(IXD_ID_CUR) ? 4
               : ixd__startup_complete()                                             ? 0
                                                                                     : 5;
    else
        code = d.scan_requested || d.updates != nullptr ? 1 : 0;
    if (d.settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d)   RPC-> QIX__INQ_PEND_RES (pending=%d)",
                 dmn__conn_socket(c), code);
    reply(c, QIX__INQ_PEND_RES_MT, 1,
          std::string(1, static_cast<char>(code)) + std::string(3, '\0'));
}

void serve_import(dmn_conn *c)
{
    auto &d = daemon();
    dmn_peer peer{};
    dmn__conn_peer(c, &peer);
    dmn__log(0, IXD_NOTE, 0, "(handle_qix_msg) old style/debugging import req from %s",
             peer.host_name != nullptr ? peer.host_name : "");
    // Success means that a scan has been noted, not that it has run; the work starts after the
    // reply.
    int code = 0;
    if (!ixd__startup_complete())
        code = startup_code();
    else if (d.settings.ascii_only || d.settings.client[0] == '\0')
        code = QIX_ERR_NO_CLIENT_SPEC;
    else
        d.scan_requested = true;
    if (code != 0) dmn__log(0, IXD_NOTE, code, "(handle_qix_msg) this request failed");
    dmn__send_status(c, code, nullptr);
}

void serve_stream(dmn_conn *c, ixd_conn *s)
{
    // The client gets no status from here when the stream call fails; the error goes to the log.
    int err = 0;
    cvd_connection *cv = dmn__conn_cvd(c);
    if (cv != nullptr && !qix__serve_stream(cv, &s->stream, &err))
        dmn__log(0, IXD_ERROR, err, "(%3d) can't send the index stream's reply",
                 dmn__conn_socket(c));
}

// Acts on the first request after an idle spell and switches to the serving limits. ixd__conn_gone
// clears served_since_idle again, which arms it for the next spell.
void note_served()
{
    auto &d = daemon();
    if (d.served_since_idle) return;
    d.served_since_idle = true;
    // The idle limit is changed only where one is in force, so a daemon running without one keeps
    // doing so.
    if (d.limit_in_force) d.idle_limit = IXD_IDLE_SERVING;
    ixd__set_watchdog(IXD_WATCHDOG_SERVING_MS);
}

// The message trace (-r, srpc): each request before it is served.
void trace_request(dmn_conn *c)
{
    const ns_header *h = dmn__conn_header(c);
    const unsigned char *b = dmn__conn_body(c);
    int len = body_length(c), sock = dmn__conn_socket(c);
    // Tracing comes before the serving functions check the length, so a field missing from a short
    // body is shown as 0 instead of being read.
    auto word = [&](int at) { return len >= at + 4 ? static_cast<int>(get_be32(b + at)) : 0; };
    auto text = [&](int at) {
        const char *t = text_at(c, at);
        return t != nullptr ? t : "(NULL)";
    };
    const int i = IXD_INFO;
    switch (h->message) {
    case QIX__READ_REC_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__READ_REC_REQ (rt=%d, rx=%d, flags=0x%X)", sock,
                 word(4), word(0), static_cast<unsigned>(word(8)));
        break;
    case QIX__INQ_HOSTS_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INQ_HOSTS_REQ ()", sock);
        break;
    case QIX__BULK_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__BULK_REQ (off=0x%X)", sock,
                 static_cast<unsigned>(word(4)));
        break;
    case QIX__OPEN_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__OPEN_REQ ()", sock);
        break;
    case QIX__LAMAP_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__LAMAP_REQ (cd_lamap_rx=%d)", sock, word(0));
        break;
    case QIX__DIR_NAME_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__DIR_NAME_REQ ()", sock);
        break;
    case QIX__ARCH_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__ARCH_REQ (n_ents=%d)", sock, word(0));
        break;
    case QIX__POS_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__POS_REQ (amx=%d, ilx=%d, rx=%d)", sock, word(0),
                 word(4), word(8));
        break;
    case QIX__IMPORT_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__IMPORT_REQ ()", sock);
        break;
    case QIX__INQ_PEND_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INQ_PEND_REQ ()", sock);
        break;
    case QIX__INDEX_CREATE_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_CREATE_REQ (bt=%d, path=%s)", sock, word(0),
                 len > 24 ? text(24) : "(NULL)");
        break;
    case QIX__INDEX_WRITE_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_WRITE_REQ (len=%d)", sock, len);
        break;
    case QIX__INDEX_VDW_WRITE_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_VDW_WRITE_REQ (len=%d)", sock, len);
        break;
    case QIX__INDEX_STAMP_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_STAMP_REQ (version=%d)", sock, word(0));
        break;
    case QIX__INDEX_CLOSE_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_CLOSE_REQ ()", sock);
        break;
    case QIX__INDEX_OPEN_REQ_MT:
        dmn__log(0, i, 0, "(%3d) ->RPC   QIX__INDEX_OPEN_REQ path=%s", sock, text(0));
        break;
    default:
        break; // SET_DIR and ENTRY_INFO trace their parsed fields
    }
}

void serve_qix(dmn_conn *c, ixd_conn *s)
{
    if (daemon().settings.rpc_trace) trace_request(c);
    // This comes before any check, so even a request that is refused keeps the daemon from
    // counting as idle.
    note_served();
    ixd__note_activity();
    int m = dmn__conn_header(c)->message;
    // Streams are handled ahead of the ascii_only test below and so work in that mode too.
    if (qix__is_stream_request(m)) {
        // A stream names files of the client's directory by its uuid.
        if (!s->stream.has_client && kd::ixd::client_uuid_known()) {
            // ixd__accepted copies the uuid when it is already known; this covers a connection
            // accepted before then.
            s->stream.client = daemon().client_uuid;
            s->stream.has_client = 1;
        }
        return serve_stream(c, s);
    }
    // In this mode there is no client whose index could be browsed, so all but the pending inquiry
    // are turned down.
    if (daemon().settings.ascii_only && m != QIX__INQ_PEND_REQ_MT)
        return dmn__send_status(c, QIX_ERR_NO_CLIENT_SPEC, nullptr);
    switch (m) {
    case QIX__OPEN_REQ_MT:
        return serve_open(c, s);
    case QIX__SET_DIR_REQ_MT:
        return kd::ixd::serve_set_dir(c, s);
    case QIX__DIR_NAME_REQ_MT:
        return kd::ixd::serve_dir_name(c, s);
    case QIX__READ_REC_REQ_MT:
        return serve_read_rec(c, s);
    case QIX__BULK_REQ_MT:
        return serve_bulk(c, s);
    case QIX__INQ_HOSTS_REQ_MT:
        return serve_inq_hosts(c, s);
    case QIX__LAMAP_REQ_MT:
        return serve_lamap(c, s);
    case QIX__ARCH_REQ_MT:
        return serve_arch(c, s);
    case QIX__POS_REQ_MT:
        return serve_pos(c, s);
    case QIX__INQ_PEND_REQ_MT:
        return serve_inq_pend(c, s);
    case QIX__IMPORT_REQ_MT:
        return serve_import(c);
    case QIX__ENTRY_INFO_REQ_MT:
        return kd::ixd::serve_entry_info(c, s);
    default:
        return dmn__unsupported_msg(c);
    }
}

// The IPv4 address an IPv4 or v4-mapped IPv6 socket address holds.
bool ipv4_of(const sockaddr_storage &a, in_addr *out)
{
    if (a.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in *>(&a)->sin_addr;
        return true;
    }
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    if (a.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return false;
    // A mapped address keeps the IPv4 address in its last four bytes, already in network order.
    std::memcpy(&out->s_addr, a6->sin6_addr.s6_addr + 12, 4);
    return true;
}

// Whether address is one of this host's: a loopback address or an address
// of one of its interfaces.
bool own_address(const sockaddr_storage &address)
{
    in_addr v4{};
    // Mapped addresses are reduced to IPv4 first, so a peer that reached an IPv6 socket over IPv4
    // is compared with the IPv4 interface addresses.
    bool is_v4 = ipv4_of(address, &v4);
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    // The whole 127 block is loopback, so the top byte alone decides, once ntohl has put it in
    // place.
    if (is_v4 ? (ntohl(v4.s_addr) >> 24) == 127
              : address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
        return true;
    ifaddrs *list = nullptr;
    // If the interfaces can't be listed the address counts as foreign; loopback peers have already
    // been accepted above.
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs *i = list; i != nullptr && !own; i = i->ifa_next) {
        // getifaddrs also lists interfaces that have no address.
        if (i->ifa_addr == nullptr) continue;
        if (is_v4 && i->ifa_addr->sa_family == AF_INET)
            own = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && address.ss_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6)
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                              &v6->sin6_addr, sizeof v6->sin6_addr) == 0;
    }
    freeifaddrs(list);
    return own;
}

// Requests that change what the daemon does (permit imports, start
// cleanups, re-read policies) come only from this host (its service
// daemon): the peer's address must be one of this host's own.
bool from_this_host(dmn_conn *c)
{
    sockaddr_storage remote{};
    socklen_t rl = sizeof remote;
    // The address is taken from the socket and not from what the peer says of itself. If it can't
    // be had, the request is refused.
    if (getpeername(dmn__conn_socket(c), reinterpret_cast<sockaddr *>(&remote), &rl) != 0)
        return false;
    if (own_address(remote)) return true;
    dmn__log(0, IXD_WARN, 0, "(%3d) service request from an address not this host's own refused",
             dmn__conn_socket(c));
    return false;
}

// Returns 1 once the message has been answered, a refusal included, and 0 for a message it doesn't
// know, which ixd__dispatch passes on to its caller.
int serve_service(dmn_conn *c)
{
    auto &d = daemon();
    int m = dmn__conn_header(c)->message;
    const unsigned char *b = dmn__conn_body(c);
    switch (m) {
    case CVD__SET_FLAGS_REQ_MT: {
        if (body_length(c) < 4) return dmn__malformed_msg(c), 1;
        if (!from_this_host(c)) return dmn__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr), 1;
        uint32_t flags = get_be32(b);
        // The status goes out before the import cycle starts, so the sender doesn't wait for that
        // work.
        dmn__send_status(c, 0, nullptr);
        dmn__log(0, IXD_DEBUG2, 0, "(handle_cvd_msg) set server flags to 0x%X", flags);
        if (flags & 0x3c) {
            d.import_permitted = true;
            // 0x38 covers the three cleanup flags that ixd__queue_cleanup_events tests. Flags 0x04
            // permit imports and ask for a scan; 0x0c permit imports and leave cleanup flag 0x08,
            // with no scan asked for.
            d.cleanup_flags = flags & 0x38;
            if ((flags & 0x38) == 0) d.scan_requested = true;
            ixd__import_cycle();
        }
        return 1;
    }
    case CVD__GET_DSTATE_REQ_MT: {
        int level = dmn__level();
        // The two debug levels are reported as 32 and 16, and the others as 0. This reads state
        // and changes nothing, so it goes without the host check.
        uint32_t v = level == IXD_DEBUG2 ? 32 : level == IXD_DEBUG1 ? 16 : 0;
        std::string body = be32(v);
        ns_header h{CVD_MODULE_CVD,
                    CVD__GET_DSTATE_RES_MT,
                    0,
                    static_cast<uint32_t>(NS_HEADER_SIZE + 4),
                    0,
                    {}};
        dmn__conn_reply(c, &h, body.data());
        return 1;
    }
    case CVD__POLICY_CHANGE_NOTIFY_REQ_MT:
        if (body_length(c) < 4) return dmn__malformed_msg(c), 1;
        if (!from_this_host(c)) return dmn__send_status(c, CVD_ERR_UNTRUSTED_HOST, nullptr), 1;
        // The bits are gathered before the policies are read and cleared after, so they are set
        // for as long as read_policies runs.
        d.changed_policies |= get_be32(b);
        dmn__log(0, IXD_DEBUG1, 0, "policy 0x%x changed ", d.changed_policies);
        d.policy_changed = true;
        dmn__send_status(c, 0, nullptr);
        kd::ixd::read_policies();
        d.policy_changed = false;
        d.changed_policies = 0;
        return 1;
    default:
        return 0;
    }
}

} // namespace

FSP_BEGIN_DECLS

int ixd__dispatch(dmn_conn *conn)
{
    ixd_conn *s = state(conn);
    int module = dmn__conn_header(conn)->module;
    // A catalog message on a connection without state is not served and ends in the 0 below.
    if (module == CVD_MODULE_QIX && s != nullptr) {
        serve_qix(conn, s);
        return 1;
    }
    if (module == CVD_MODULE_CVD) return serve_service(conn);
    return 0;
}

int ixd__admit(dmn_conn *conn)
{
    ixd_conn *s = state(conn);
    auto &d = daemon();
    if (s == nullptr) return 0;
    // Service messages pass here because serve_service makes its own check of the sender.
    if (!d.trusted_hosts || dmn__conn_header(conn)->module != CVD_MODULE_QIX) return 1;
    if (!s->trust_judged) {
        // Set before the question is asked, so a host is judged once per connection: a failed
        // lookup is not tried again, and its warning is not repeated with each request.
        s->trust_judged = true;
        dmn_peer peer{};
        dmn__conn_peer(conn, &peer);
        // Only a host its certificate proved can be judged: a plain
        // connection could name any host in its IDENT.
        // The object store answers the question; it is set up when first
        // needed, and a browser's request may be the first to need it.
        int trusted = 0, err = 0;
        if (peer.proven && kd::ixd::service_connection(&err) &&
            qsd__trust(&peer.proven_host, &trusted, &err))
            s->trusted = trusted != 0;
        else if (peer.proven)
            dmn__log(0, IXD_WARN, err, "can't determine trusted status of host %s on fd %d",
                     peer.host_name != nullptr ? peer.host_name : "", dmn__conn_socket(conn));
        if (!s->trusted)
            dmn__log(0, IXD_WARN, 0, "host %s is not trusted to use the catalog index, fd %d",
                     peer.host_name != nullptr ? peer.host_name : "", dmn__conn_socket(conn));
    }
    if (s->trusted) return 1;
    dmn__send_status(conn, CVD_ERR_UNTRUSTED_HOST, nullptr);
    // The connection is closed after the reply and not at once, so the client still learns why.
    dmn__conn_close_after_reply(conn);
    return 0;
}

void ixd__accepted(dmn_conn *conn)
{
    // The connection carries this state from here on, and ixd__conn_gone deletes it.
    auto *s = new ixd_conn{};
    s->conn = conn;
    auto &d = daemon();
    s->stream.client = d.client_uuid;
    s->stream.has_client = d.has_client_uuid ? 1 : 0;
    dmn__conn_set_data(conn, s);
}

void ixd__conn_gone(dmn_conn *conn)
{
    ixd_conn *s = state(conn);
    if (s == nullptr) return;
    // Detached first, so that a lookup during the clean-up finds null and not a state that is half
    // taken down.
    dmn__conn_set_data(conn, nullptr);
    qix__end_stream(&s->stream);
    qix__dir_h *cur = s->cur;
    // As in free_alt, the field must be empty before drop_dir will free the directory.
    s->cur = nullptr;
    drop_dir(s, cur);
    free_alt(s);
    if (ixd_file_entry *e = s->entry) {
        // Walking the links and not the nodes lets the first client be removed like the others.
        // This must come before the delete, or the entry would keep a pointer to freed memory.
        for (ixd_conn **p = &e->clients; *p != nullptr; p = &(*p)->next_client)
            if (*p == s) {
                *p = s->next_client;
                break;
            }
        // An older database kept for its browsers goes with the last one.
        if (e->id >= 0 && e->clients == nullptr) ixd__delete_file_entry(e);
    }
    delete s;
    auto &d = daemon();
    // With the last connection going, the daemon returns to its idle limits, undoing what
    // note_served set.
    if (dmn__conn_count() <= 1) {
        if (d.limit_in_force) d.idle_limit = IXD_IDLE_AFTER_LAST;
        d.served_since_idle = false;
        ixd__set_watchdog(IXD_WATCHDOG_IDLE_MS);
    }
    ixd__note_activity();
}

FSP_END_DECLS

namespace kd::ixd
{

void show_attached(const ixd_file_entry *e)
{
    // The list is the one that serve_open builds, so the newest connection is shown first.
    for (const ixd_conn *s = e->clients; s != nullptr; s = s->next_client) {
        dmn_peer peer{};
        dmn__conn_peer(s->conn, &peer);
        if (peer.identified)
            dmn__log(0, IXD_CONSOLE, 0, "   %3d: %s", dmn__conn_socket(s->conn),
                     peer.host_name != nullptr ? peer.host_name : "");
        else
            dmn__log(0, IXD_CONSOLE, 0, "   %3d:  (not yet identified)", dmn__conn_socket(s->conn));
    }
}

} // namespace kd::ixd
