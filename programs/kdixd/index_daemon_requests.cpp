// The catalog index protocol (module 157) and the service messages of
// module 136 that the service daemon steers the index daemon with. Every
// request gets one reply: its own message, a bulk chunk or a status.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/internal/big_endian.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::get_be32;
using kd::put_be32;
using kd::ixd::daemon;

constexpr int kChunkHeader = 20;
constexpr int kImageLen = 44;
constexpr int kPathMax = 1023;
constexpr int kReplyPathMax = 2120;
constexpr int kSuperdirRx = 10;

ixd_conn *state(dmn_conn *c)
{
    return static_cast<ixd_conn *>(dmn__conn_data(c));
}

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

std::string be32(uint32_t v)
{
    unsigned char b[4];
    put_be32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// The chunk of the connection's bulk data at offset; the data goes with
// the last chunk.
void send_bulk(dmn_conn *c, ixd_conn *s, uint32_t offset)
{
    if (offset >= s->bulk.size() && !(offset == 0 && s->bulk.empty())) {
        dmn__send_status(c, QIX_ERR_BULK_OFFSET, nullptr);
        return;
    }
    dmn_peer peer{};
    dmn__conn_peer(c, &peer);
    int room = (peer.max_length > 0 ? peer.max_length : 2144) - 36;
    room = std::max(room, 64);
    uint32_t left = static_cast<uint32_t>(s->bulk.size()) - offset;
    uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(room));
    bool last = n == left;
    std::string body = be32(0) + be32(n) + be32(left - n) + be32(last ? 0 : offset + n) +
                       std::string(1, last ? 1 : 0) + std::string(3, '\0') +
                       std::string(reinterpret_cast<const char *>(s->bulk.data()) + offset, n);
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d)   RPC-> QIX__BULK_RES (n_valid=%u, is_last=%d)",
                 dmn__conn_socket(c), n, last ? 1 : 0);
    if (last) s->bulk.clear();
    reply(c, QIX__BULK_RES_MT, 2, body);
}

void start_bulk(dmn_conn *c, ixd_conn *s, std::vector<unsigned char> data)
{
    s->bulk = std::move(data);
    send_bulk(c, s, 0);
}

// The text at body offset at, NUL within the message, or null.
const char *text_at(dmn_conn *c, int at)
{
    int n = body_length(c) - at;
    const unsigned char *b = dmn__conn_body(c);
    if (n <= 0 || std::memchr(b + at, '\0', static_cast<size_t>(n)) == nullptr) return nullptr;
    return reinterpret_cast<const char *>(b + at);
}

qix__fh *open_db(ixd_conn *s)
{
    return s->entry != nullptr ? s->entry->fh : nullptr;
}

void drop_dir(ixd_conn *s, qix__dir_h *d)
{
    if (d == nullptr || d == s->cur || d == s->alt) return;
    int err = 0;
    qix__free_dir(d, &err);
}

void free_alt(ixd_conn *s)
{
    qix__dir_h *d = s->alt;
    s->alt = nullptr;
    drop_dir(s, d);
}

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
    if (s->entry != nullptr) return dmn__send_status(c, QIX_ERR_ALREADY_OPEN, nullptr);
    const unsigned char *hdr = cur->fh->hdr->data;
    auto at = [&](int off) { return hdr + (off - QIX_RECHDR_LEN); };
    if (*at(QIX_HDR_HDR_VERSION) >= 3 && dmn__conn_header(c)->version == 0)
        return dmn__send_status(c, QIX_ERR_FORMAT_TOO_NEW, nullptr);
    s->entry = cur;
    s->next_client = cur->clients;
    cur->clients = s;
    int err = 0;
    qix__imrec *map = nullptr;
    int slots = qix__read_amap(cur->fh, &map, &err) ? qix__amap_slots(map) : 0;
    uint32_t create = 0, update = 0;
    std::memcpy(&create, at(QIX_HDR_CREATE_TIME), 4);
    std::memcpy(&update, at(QIX_HDR_UPDATE_TIME), 4);
    std::string body = be32(static_cast<uint32_t>(cur->fh->block_size)) + be32(create) +
                       be32(update) + be32(static_cast<uint32_t>(slots)) +
                       std::string(1, static_cast<char>(*at(QIX_HDR_NAMETYPE))) +
                       std::string(7, '\0');
    reply(c, QIX__OPEN_RES_MT, 1, body);
}

// ---- The path walk ----
struct Walk {
    qix__dir_h *dir = nullptr;
    std::vector<ixd_cd_elem> stack;
    int boundary = 0;
};

uint32_t dir_word(const qix__dir_h *d, int at)
{
    return d->dir->used_len >= at + 4 ? get_be32(d->dir->data + at) : 0;
}

// The raw directory entry at entry, whole within end; empty when its count
// runs past the record.
std::vector<unsigned char> raw_entry(const unsigned char *entry, const unsigned char *end)
{
    uint32_t count = 0;
    if (entry == nullptr || entry >= end || qix__get_packed(entry, end, &count) == 0 ||
        count == 0 || count > static_cast<uint32_t>(end - entry))
        return {};
    return std::vector<unsigned char>(entry, entry + count);
}

const unsigned char *record_end(const qix__dir_h *d)
{
    return d->dir->data + d->dir->used_len;
}

ixd_cd_elem element_of(const qix__dir_h *d, const std::string &name)
{
    ixd_cd_elem e;
    e.name = name;
    e.rx = d->dir->self_rx;
    e.word = dir_word(d, QIX_DIR_STAT_RX);
    return e;
}

struct WalkFlags {
    bool absolute = false, no_super = false, leaf = false;
};

int walk_path(ixd_conn *s, std::string &path, int fs_len, WalkFlags f, Walk *w, int *err)
{
    qix__fh *fh = open_db(s);
    *err = 0;
    auto fail = [&](int code) {
        drop_dir(s, w->dir);
        w->dir = nullptr;
        w->stack.clear();
        *err = code;
        return 0;
    };
    w->boundary = s->boundary;
    bool ended_on_dir = true;
    if (path.empty() && !f.absolute) {
        if (s->cur == nullptr) return fail(QIX_ERR_NO_CURRENT_DIR);
        w->stack = s->stack;
        if (!w->stack.empty()) w->stack.back().entry.clear();
        if (!qix__read_dir(fh, s->cur->dir->self_rx, &w->dir, err)) return fail(*err);
    } else if (f.absolute) {
        if (!qix__read_superdir(fh, &w->dir, err)) return fail(*err);
        w->stack.assign(1, element_of(w->dir, ""));
    } else {
        if (s->cur == nullptr) return fail(QIX_ERR_NO_CURRENT_DIR);
        w->stack = s->stack;
        if (!w->stack.empty()) w->stack.back().entry.clear();
        if (!qix__read_dir(fh, s->cur->dir->self_rx, &w->dir, err)) return fail(*err);
    }
    size_t at = 0;
    bool boundary_set = false;
    while (at < path.size()) {
        size_t start = at, len;
        if (at == 0 && path[0] == '/') {
            len = path.size() > 1 && path[1] == '/' ? 2 : 1;
        } else {
            size_t slash = path.find('/', at);
            len = (slash == std::string::npos ? path.size() : slash) - at;
        }
        std::string name = path.substr(start, len);
        at = start + len;
        // Slashes between names separate them; a repeated one names nothing.
        if (!(start == 0 && path[0] == '/'))
            while (at < path.size() && path[at] == '/')
                ++at;
        bool last = at >= path.size();
        ended_on_dir = true;
        if (name == ".") {
        } else if (name == "..") {
            int parent = static_cast<int>(dir_word(w->dir, QIX_DIR_PARENT_RX));
            if (parent == 0 || w->stack.size() <= 1 ||
                static_cast<int>(w->stack.size()) <= w->boundary)
                return fail(QIX_ERR_PARENT_REF);
            qix__dir_h *up = nullptr;
            if (!qix__read_dir(fh, parent, &up, err)) return fail(*err);
            drop_dir(s, w->dir);
            w->dir = up;
            w->stack.pop_back();
            w->stack.back().entry.clear();
        } else if (last && f.leaf) {
            qix__dir_rec c{};
            qix__dir_rec_init(&c, w->dir);
            tx_text_list *ambiguous = nullptr;
            int found = qix__search_insens(&c, name.c_str(), &ambiguous, err);
            tx__free_text_list(&ambiguous);
            if (!found) {
                qix__dir_rec_term(&c);
                return fail(*err);
            }
            w->stack.back().entry = raw_entry(c.cur, c.end);
            if (c.name != nullptr) name = reinterpret_cast<const char *>(c.name);
            qix__dir_rec_term(&c);
            path.replace(start, len, name);
            ended_on_dir = false;
            break;
        } else {
            std::vector<char> buf(name.begin(), name.end());
            buf.push_back('\0');
            qix__dir_h *sub = nullptr;
            unsigned char *entry = nullptr;
            if (!qix__read_subdir(w->dir, buf.data(), 1, &sub, nullptr, &entry, err))
                return fail(*err);
            w->stack.back().entry = raw_entry(entry, record_end(w->dir));
            drop_dir(s, w->dir);
            w->dir = sub;
            path.replace(start, len, buf.data());
            at = at - len + std::strlen(buf.data());
            w->stack.push_back(element_of(sub, buf.data()));
        }
        if (!boundary_set && fs_len > 0 && at >= static_cast<size_t>(fs_len)) {
            w->boundary = static_cast<int>(w->stack.size());
            boundary_set = true;
        }
    }
    // A leaf lookup that ended on a directory describes it through the
    // element above it, which holds its entry.
    if (f.leaf && ended_on_dir && w->stack.size() > 1) w->stack.pop_back();
    if (f.no_super && w->stack.size() == 1 && w->stack[0].entry.empty())
        return fail(QIX_ERR_SUPERDIR_REF);
    return 1;
}

std::string path_text(const std::vector<ixd_cd_elem> &stack, size_t count, int boundary,
                      int *fs_len)
{
    std::string p;
    *fs_len = -1;
    for (size_t i = 1; i <= count && i < stack.size(); ++i) {
        if (static_cast<int>(i) == boundary) *fs_len = static_cast<int>(p.size());
        if (!p.empty() && p.back() != '/') p += '/';
        p += stack[i].name;
    }
    if (*fs_len < 0) *fs_len = static_cast<int>(p.size());
    return p;
}

void serve_set_dir(dmn_conn *c, ixd_conn *s)
{
    const unsigned char *b = dmn__conn_body(c);
    const char *given = body_length(c) >= 5 ? text_at(c, 4) : nullptr;
    if (given == nullptr) return dmn__malformed_msg(c);
    if (open_db(s) == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    int flags = b[0], fs_len = (b[2] << 8) | b[3];
    std::string path(given, std::min<size_t>(std::strlen(given), kPathMax));
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0,
                 "(%3d) ->RPC   QIX__SET_DIR_REQ (flags=0x%X, fs_len=%d, path=\"%s\")",
                 dmn__conn_socket(c), flags, fs_len, path.c_str());
    free_alt(s);
    if (path.empty() && (flags & 3) == 3) return dmn__send_status(c, QIX_ERR_SUPERDIR_REF, nullptr);
    Walk w;
    int err = 0;
    WalkFlags wf;
    wf.absolute = (flags & 1) != 0;
    wf.no_super = (flags & 2) != 0;
    if (!walk_path(s, path, fs_len, wf, &w, &err)) return dmn__send_status(c, err, nullptr);
    if (w.dir != s->cur) {
        qix__dir_h *old = s->cur;
        s->cur = w.dir;
        drop_dir(s, old);
    }
    s->stack = std::move(w.stack);
    s->boundary = w.boundary;
    int ignored = 0;
    std::string canonical = path_text(s->stack, s->stack.size(), s->boundary, &ignored);
    if (canonical.size() >= kReplyPathMax) canonical.resize(kReplyPathMax - 1);
    int rx = s->cur != nullptr ? s->cur->dir->self_rx : 0;
    int not_cur = s->entry != ixd__find_file_entry(IXD_ID_CUR) ? 1 : 0;
    reply(c, QIX__SET_DIR_RES_MT, 1,
          be32(static_cast<uint32_t>(rx)) + be32(static_cast<uint32_t>(not_cur)) + canonical +
              std::string(1, '\0'));
}

void serve_dir_name(dmn_conn *c, ixd_conn *s)
{
    if (s->cur == nullptr || s->stack.empty())
        return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    int fs_len = 0;
    std::string p = path_text(s->stack, s->stack.size(), s->boundary, &fs_len);
    std::string body(4, '\0');
    body[0] = static_cast<char>(fs_len >> 8);
    body[1] = static_cast<char>(fs_len);
    reply(c, QIX__DIR_NAME_RES_MT, 0, body + p + std::string(1, '\0'));
}

// The stat entry of a directory entry: its bytes, or the error of looking
// it up (0 when the entry records no stat data).
int stat_entry_of(ixd_conn *s, int dir_rx, const std::vector<unsigned char> &raw,
                  std::vector<unsigned char> *out)
{
    qix__dir_rec d{};
    std::vector<unsigned char> copy = raw;
    qix__dir_rec_load_discrete(&d, copy.data());
    if ((d.kind & QIX_NR_STAT) == 0) return 0;
    const unsigned char *field = qix__stat(&d);
    const unsigned char *end = copy.data() + copy.size();
    if (field == nullptr || field >= end) return QIX_ERR_STAT_MAP_INDEX;
    uint32_t somx = 0;
    if (d.kind & QIX_NR_SOMX_WIDE) {
        if (end - field < 4) return QIX_ERR_STAT_MAP_INDEX;
        somx = get_be32(field);
    } else if (qix__get_packed(field, end, &somx) == 0) {
        return QIX_ERR_STAT_MAP_INDEX;
    }
    qix__dir_h *dir = nullptr;
    if (s->cur != nullptr && s->cur->dir->self_rx == dir_rx)
        dir = s->cur;
    else if (s->alt != nullptr && s->alt->dir->self_rx == dir_rx)
        dir = s->alt;
    int err = 0;
    if (dir == nullptr) {
        if (!qix__read_dir(open_db(s), dir_rx, &dir, &err)) return err;
        free_alt(s);
        s->alt = dir;
    }
    if (dir->stat == nullptr && !qix__read_stat(dir, &err)) return err;
    const qix__imrec *rec = dir->stat;
    if (rec->used_len < QIX_STAT_OMAP) return QIX_ERR_CORRUPT_STAT;
    uint32_t n = get_be32(rec->data + QIX_STAT_N_ENTS);
    if (somx >= n || QIX_STAT_OMAP + 4ull * n > static_cast<uint64_t>(rec->used_len))
        return QIX_ERR_STAT_MAP_INDEX;
    uint32_t off = get_be32(rec->data + QIX_STAT_OMAP + 4 * somx);
    if (off == 0 || off < QIX_STAT_OMAP + 4 * n || off >= static_cast<uint32_t>(rec->used_len))
        return QIX_ERR_STAT_MAP_INDEX;
    *out = raw_entry(rec->data + off, rec->data + rec->used_len);
    return out->empty() ? QIX_ERR_CORRUPT_STAT : 0;
}

void serve_entry_info(dmn_conn *c, ixd_conn *s)
{
    const char *given = body_length(c) >= 9 ? text_at(c, 8) : nullptr;
    if (given == nullptr) return dmn__malformed_msg(c);
    if (open_db(s) == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    const unsigned char *b = dmn__conn_body(c);
    int flags = b[0];
    int rx = static_cast<int>(get_be32(b + 4));
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d) ->RPC   QIX__ENTRY_INFO_REQ (name=\"%s\")",
                 dmn__conn_socket(c), given);
    // The path is built in a buffer of its own size; a longer name cannot
    // be described.
    if (std::strlen(given) > kPathMax)
        return dmn__send_status(c, CVD_ERR_PROTOCOL_MISMATCH, nullptr);
    const std::vector<ixd_cd_elem> *stack = nullptr;
    int boundary = 0;
    size_t p = 0;
    if (flags & 0x04) {
        if (s->stack.empty()) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
        stack = &s->stack;
        boundary = s->boundary;
        p = s->stack.size() >= 2 ? s->stack.size() - 2 : 0;
    } else if (flags & 0x20) {
        for (const auto *st : {&s->stack, &s->alt_stack}) {
            for (size_t i = 0; i < st->size() && stack == nullptr; ++i)
                if ((*st)[i].rx == rx) {
                    if (i == 0) return dmn__send_status(c, QIX_ERR_SUPERDIR_REF, nullptr);
                    stack = st;
                    p = i - 1;
                    boundary = st == &s->stack ? s->boundary : s->alt_boundary;
                }
            if (stack != nullptr) break;
        }
        if (stack == nullptr) return dmn__send_status(c, QIX_ERR_DIR_NOT_FOUND, nullptr);
    } else {
        std::string path = given;
        WalkFlags wf;
        wf.absolute = (flags & 1) != 0;
        wf.no_super = (flags & 2) != 0;
        wf.leaf = true;
        Walk w;
        int err = 0;
        if (!walk_path(s, path, 0, wf, &w, &err)) return dmn__send_status(c, err, nullptr);
        if (w.dir != s->alt) {
            free_alt(s);
            s->alt = w.dir;
        }
        s->alt_stack = std::move(w.stack);
        s->alt_boundary = w.boundary;
        stack = &s->alt_stack;
        boundary = s->alt_boundary;
        p = stack->size() - 1;
    }
    if (p >= stack->size()) return dmn__send_status(c, QIX_ERR_DIR_UNDERFLOW, nullptr);
    const ixd_cd_elem &e = (*stack)[p];
    int fs_len = 0;
    std::string path = path_text(*stack, p, boundary, &fs_len);
    if ((flags & 0x08) && !e.entry.empty()) {
        std::vector<unsigned char> copy = e.entry;
        qix__dir_rec d{};
        qix__dir_rec_load_discrete(&d, copy.data());
        if (d.name != nullptr && d.name_size > 0 &&
            d.name + d.name_size <= copy.data() + copy.size()) {
            if (!path.empty() && path.back() != '/') path += '/';
            path.append(
                reinterpret_cast<const char *>(d.name),
                strnlen(reinterpret_cast<const char *>(d.name), static_cast<size_t>(d.name_size)));
        }
    }
    if (path.size() > kPathMax) return dmn__send_status(c, CVD_ERR_PROTOCOL_MISMATCH, nullptr);
    std::vector<unsigned char> stat;
    int stat_err = 0;
    if ((flags & 0x10) && !e.entry.empty()) stat_err = stat_entry_of(s, e.rx, e.entry, &stat);
    unsigned char stat_bytes[3] = {};
    if ((flags & 0x10) && !e.entry.empty()) {
        const qix__dir_h *holder = s->cur != nullptr && s->cur->dir->self_rx == e.rx   ? s->cur
                                   : s->alt != nullptr && s->alt->dir->self_rx == e.rx ? s->alt
                                                                                       : nullptr;
        if (holder != nullptr && holder->stat != nullptr && holder->stat->used_len > 12) {
            stat_bytes[0] = holder->stat->data[0];
            stat_bytes[1] = holder->stat->data[1];
            stat_bytes[2] = holder->stat->data[12];
        }
    }
    std::vector<unsigned char> out(QIX_EI_FIXED, 0);
    put_be32(out.data() + 4, static_cast<uint32_t>(e.rx));
    put_be32(out.data() + 8, e.word);
    put_be32(out.data() + 16, static_cast<uint32_t>(path.size() + 1));
    put_be32(out.data() + 20, static_cast<uint32_t>(e.entry.size()));
    put_be32(out.data() + 24, static_cast<uint32_t>(stat.size()));
    put_be32(out.data() + 28, static_cast<uint32_t>(stat_err));
    put_be32(out.data() + 32, static_cast<uint32_t>(fs_len));
    std::memcpy(out.data() + 36, stat_bytes, 3);
    out.insert(out.end(), path.begin(), path.end());
    out.push_back(0);
    out.insert(out.end(), e.entry.begin(), e.entry.end());
    out.insert(out.end(), stat.begin(), stat.end());
    start_bulk(c, s, std::move(out));
}

// The record as the client takes it: a 44-byte image of its control part
// and header, then its data.
std::vector<unsigned char> record_image(const qix__imrec *r)
{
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
    std::vector<unsigned char> out(4, 0);
    auto take = [&](size_t from, size_t to) {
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

uint32_t flags_of(const unsigned char *read_rec_body)
{
    return get_be32(read_rec_body + 8);
}

int db_format(qix__fh *fh)
{
    return fh->hdr->data[QIX_HDR_HDR_VERSION - QIX_RECHDR_LEN];
}

void serve_read_rec(dmn_conn *c, ixd_conn *s)
{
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
        const qix__imrec *held = nullptr;
        if (type == QIX_RT_DIRECTORY && s->cur->dir->self_rx == rx) {
            held = s->cur->dir;
        } else if (type == QIX_RT_STAT && rx != 0 &&
                   static_cast<int>(dir_word(s->cur, QIX_DIR_STAT_RX)) == rx) {
            if (s->cur->stat == nullptr) qix__read_stat(s->cur, &err);
            if (s->cur->stat != nullptr && s->cur->stat->self_rx == rx) held = s->cur->stat;
        }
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
        int slots = qix__amap_slots(map);
        for (int amx = 0; amx < slots; ++amx)
            if (static_cast<int>(get_be32(map->data + 4 + QIX_AMAP_SLOT * amx)) == rx) {
                ixd__refresh_deleted_images();
                ixd__mark_deleted(amx, r->data, r->used_len);
                break;
            }
    }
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
    qix__free_imrec(&r, nullptr);
    if (version < 2) image = old_layout(image);
    start_bulk(c, s, std::move(image));
}

void serve_bulk(dmn_conn *c, ixd_conn *s)
{
    if (body_length(c) < 8) return dmn__malformed_msg(c);
    uint32_t offset = get_be32(dmn__conn_body(c) + 4);
    if (s->bulk.empty() || offset >= s->bulk.size())
        return dmn__send_status(c, QIX_ERR_BULK_OFFSET, nullptr);
    send_bulk(c, s, offset);
}

void serve_inq_hosts(dmn_conn *c, ixd_conn *s)
{
    std::vector<unsigned char> names;
    if (DIR *d = opendir(daemon().root_dir)) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st {
            };
            std::string p = std::string(daemon().root_dir) + "/" + e->d_name;
            if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            names.insert(names.end(), e->d_name, e->d_name + std::strlen(e->d_name) + 1);
        }
        closedir(d);
    }
    if (names.size() <= 1) return dmn__send_status(c, QIX_ERR_NO_CLIENT_DATA, nullptr);
    start_bulk(c, s, std::move(names));
}

void serve_lamap(dmn_conn *c, ixd_conn *s)
{
    if (body_length(c) < 4) return dmn__malformed_msg(c);
    if (s->cur == nullptr) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    qix__dir_h *holder = nullptr;
    int err = 0;
    if (!qix__find_local_amap(s->cur, &holder, &err)) return dmn__send_status(c, err, nullptr);
    int rx = holder->dir->self_rx;
    std::vector<unsigned char> data;
    if (rx == static_cast<int>(get_be32(dmn__conn_body(c)))) {
        drop_dir(s, holder);
        return dmn__send_status(c, QIX_ERR_LAMAP_UNCHANGED, nullptr);
    }
    uint32_t n = dir_word(holder, QIX_DIR_N_AMX);
    uint32_t room = holder->dir->used_len > QIX_DIR_AMAP
                        ? static_cast<uint32_t>(holder->dir->used_len - QIX_DIR_AMAP) / 4
                        : 0;
    n = std::min(n, room);
    data.resize(4 + 4 * static_cast<size_t>(n));
    put_be32(data.data(), static_cast<uint32_t>(rx));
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
    if (n > static_cast<uint32_t>((len - 12) / 4) || 12 + 4 * static_cast<int64_t>(n) != len)
        return dmn__malformed_msg(c);
    qix__fh *fh = open_db(s);
    if (fh == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    qix__imrec *map = nullptr;
    int err = 0;
    if (!qix__read_amap(fh, &map, &err)) return dmn__send_status(c, err, nullptr);
    int slots = qix__amap_slots(map);
    int version = dmn__conn_header(c)->version;
    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < n; ++i) {
        int amx = static_cast<int>(get_be32(b + 12 + 4 * i));
        uint32_t status = 0;
        qix__imrec *r = nullptr;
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
        size_t at = data.size();
        uint32_t length = status == 0 ? static_cast<uint32_t>(r->used_len) : 0;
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
    const char *name = body_length(c) >= 13 ? text_at(c, 12) : nullptr;
    if (name == nullptr) return dmn__malformed_msg(c);
    qix__fh *fh = open_db(s);
    if (fh == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    const unsigned char *b = dmn__conn_body(c);
    int amx = static_cast<int>(get_be32(b)), ilx = static_cast<int>(get_be32(b + 4)),
        rx = static_cast<int>(get_be32(b + 8));
    int err = 0;
    qix__dir_h *dir = nullptr;
    if (rx == 0) {
        if ((dir = s->cur) == nullptr) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    } else if (s->cur != nullptr && s->cur->dir->self_rx == rx) {
        dir = s->cur;
    } else if (s->alt != nullptr && s->alt->dir->self_rx == rx) {
        dir = s->alt;
    } else {
        if (!qix__read_dir(fh, rx, &dir, &err)) return dmn__send_status(c, err, nullptr);
        free_alt(s);
        s->alt = dir;
    }
    unsigned char pos[QIX_POS_REPLY_MAX] = {};
    int len = sizeof pos;
    uint32_t lo = 0, hi = 0;
    if (!qix__find_pos(dir, amx, ilx, name, pos, &len, &lo, &hi, &err) &&
        err != QIX_ERR_NDMP_INODE_NO_POS)
        return dmn__send_status(c, err, nullptr);
    if (err == QIX_ERR_NDMP_INODE_NO_POS) len = 0;
    reply(c, QIX__POS_RES_MT, 0,
          be32(hi) + be32(lo) + be32(static_cast<uint32_t>(len)) +
              std::string(reinterpret_cast<char *>(pos), static_cast<size_t>(len)));
}

void serve_inq_pend(dmn_conn *c, ixd_conn *s)
{
    auto &d = daemon();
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
    int err = 0;
    cvd_connection *cv = dmn__conn_cvd(c);
    if (cv != nullptr && !qix__serve_stream(cv, &s->stream, &err))
        dmn__log(0, IXD_ERROR, err, "(%3d) can't send the index stream's reply",
                 dmn__conn_socket(c));
}

void note_served()
{
    auto &d = daemon();
    if (d.served_since_idle) return;
    d.served_since_idle = true;
    if (d.limit_in_force) d.idle_limit = IXD_IDLE_SERVING;
    ixd__set_watchdog(IXD_WATCHDOG_SERVING_MS);
}

// The message trace (-r, srpc): each request before it is served.
void trace_request(dmn_conn *c)
{
    const ns_header *h = dmn__conn_header(c);
    const unsigned char *b = dmn__conn_body(c);
    int len = body_length(c), sock = dmn__conn_socket(c);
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
    note_served();
    ixd__note_activity();
    int m = dmn__conn_header(c)->message;
    if (qix__is_stream_request(m)) {
        // A stream names files of the client's directory by its uuid.
        if (!s->stream.has_client && kd::ixd::client_uuid_known()) {
            s->stream.client = daemon().client_uuid;
            s->stream.has_client = 1;
        }
        return serve_stream(c, s);
    }
    if (daemon().settings.ascii_only && m != QIX__INQ_PEND_REQ_MT)
        return dmn__send_status(c, QIX_ERR_NO_CLIENT_SPEC, nullptr);
    switch (m) {
    case QIX__OPEN_REQ_MT:
        return serve_open(c, s);
    case QIX__SET_DIR_REQ_MT:
        return serve_set_dir(c, s);
    case QIX__DIR_NAME_REQ_MT:
        return serve_dir_name(c, s);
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
        return serve_entry_info(c, s);
    default:
        return dmn__unsupported_msg(c);
    }
}

// Requests that change what the daemon does come only from this host (its
// service daemon); a peer proven by nothing else may not send them.
bool from_this_host(dmn_conn *c)
{
    dmn_peer peer{};
    dmn__conn_peer(c, &peer);
    int sock = dmn__conn_socket(c);
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr *>(&remote), &rl) != 0)
        return false;
    if (remote.ss_family == AF_INET) {
        auto *r = reinterpret_cast<sockaddr_in *>(&remote);
        auto *l = reinterpret_cast<sockaddr_in *>(&local);
        return (ntohl(r->sin_addr.s_addr) >> 24) == 127 || r->sin_addr.s_addr == l->sin_addr.s_addr;
    }
    if (remote.ss_family == AF_INET6) {
        auto *r = reinterpret_cast<sockaddr_in6 *>(&remote);
        auto *l = reinterpret_cast<sockaddr_in6 *>(&local);
        return IN6_IS_ADDR_LOOPBACK(&r->sin6_addr) ||
               std::memcmp(&r->sin6_addr, &l->sin6_addr, sizeof r->sin6_addr) == 0;
    }
    return false;
}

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
        dmn__send_status(c, 0, nullptr);
        dmn__log(0, IXD_DEBUG2, 0, "(handle_cvd_msg) set server flags to 0x%X", flags);
        if (flags & 0x3c) {
            d.import_permitted = true;
            d.cleanup_flags = flags & 0x38;
            if ((flags & 0x38) == 0) d.scan_requested = true;
            ixd__import_cycle();
        }
        return 1;
    }
    case CVD__GET_DSTATE_REQ_MT: {
        int level = dmn__level();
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
    if (!d.trusted_hosts || dmn__conn_header(conn)->module != CVD_MODULE_QIX) return 1;
    if (!s->trust_judged) {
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
    dmn__conn_close_after_reply(conn);
    return 0;
}

void ixd__accepted(dmn_conn *conn)
{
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
    dmn__conn_set_data(conn, nullptr);
    qix__end_stream(&s->stream);
    qix__dir_h *cur = s->cur;
    s->cur = nullptr;
    drop_dir(s, cur);
    free_alt(s);
    if (ixd_file_entry *e = s->entry) {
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
