// Browsing a catalog like a file tree: the path walk that SET_DIR and
// ENTRY_INFO make over the connection's database, the element stack it
// leaves, and the paths and entry information built from that stack.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/internal/big_endian.h"
#include "core/messaging/connection_manager.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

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
using kd::ixd::text_at;

void drop_dir(ixd_conn *s, qix__dir_h *d)
{
    ixd__drop_dir(s, d);
}

// What a finished walk hands over. On success dir is an open handle that the caller must keep or
// drop; when walk_path fails, dir is null and the stack is empty, so there is nothing to release.
struct Walk {
    qix__dir_h *dir = nullptr;
    // Element 0 is the superdirectory, with an empty name. Each element's entry holds the raw
    // bytes of the entry followed from it to the next element, so a directory is described by the
    // element below its own index, not by itself.
    std::vector<ixd_cd_elem> stack;
    // The stack size reached when the first fs_len characters of the path were consumed. It is
    // also the index of the first element after that prefix, and ".." may not climb out of the
    // prefix.
    int boundary = 0;
};

// The raw directory entry at entry, whole within end; empty when its count
// runs past the record.
std::vector<unsigned char> raw_entry(const unsigned char *entry, const unsigned char *end)
{
    uint32_t count = 0;
    // The packed count at the start covers the whole entry, its own bytes included, so it is
    // compared with everything from entry to end. A zero count is refused too, which lets callers
    // read an empty vector as "no usable entry".
    if (entry == nullptr || entry >= end || qix__get_packed(entry, end, &count) == 0 ||
        count == 0 || count > static_cast<uint32_t>(end - entry))
        return {};
    return std::vector<unsigned char>(entry, entry + count);
}

const unsigned char *record_end(const qix__dir_h *d)
{
    return d->dir->data + d->dir->used_len;
}

// The entry field stays empty here: it is filled when the walk takes a step down from this
// directory, or finds a leaf in it.
ixd_cd_elem element_of(const qix__dir_h *d, const std::string &name)
{
    ixd_cd_elem e;
    e.name = name;
    e.rx = d->dir->self_rx;
    e.word = dir_word(d, QIX_DIR_STAT_RX);
    return e;
}

// absolute starts at the superdirectory instead of the current directory, no_super refuses a walk
// that ends there, and leaf looks the last name up as an entry without opening it as a directory.
struct WalkFlags {
    bool absolute = false, no_super = false, leaf = false;
};

// Follows path one name at a time, holding one open directory and growing the stack as it
// descends. path is also an output: each name looked up is replaced by the spelling the lookup
// gives back, while "." and ".." stay in the text. With fs_len 0 the connection's own boundary is
// kept.
int walk_path(ixd_conn *s, std::string &path, int fs_len, WalkFlags f, Walk *w, int *err)
{
    qix__fh *fh = open_db(s);
    *err = 0;
    if (fh == nullptr) {
        *err = QIX_ERR_DB_NOT_OPEN;
        return 0;
    }
    // Every failure after the database check leaves through here, so the directory held so far is
    // dropped exactly once. The code is taken by value, which lets callers pass *err itself.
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
        // The walk works on a copy of the connection's stack, so a failed walk leaves the current
        // directory and its elements as they were.
        w->stack = s->stack.elems;
        if (!w->stack.empty()) w->stack.back().entry.clear();
        if (!qix__read_dir(fh, s->cur->dir->self_rx, &w->dir, err)) return fail(*err);
    } else if (f.absolute) {
        if (!qix__read_superdir(fh, &w->dir, err)) return fail(*err);
        w->stack.assign(1, element_of(w->dir, ""));
    } else {
        if (s->cur == nullptr) return fail(QIX_ERR_NO_CURRENT_DIR);
        w->stack = s->stack.elems;
        // The top element's entry describes a step down from it. This walk has not taken one yet,
        // so bytes left from before must not be mistaken for its result.
        if (!w->stack.empty()) w->stack.back().entry.clear();
        if (!qix__read_dir(fh, s->cur->dir->self_rx, &w->dir, err)) return fail(*err);
    }
    // A lookup walks several levels per request: the stack and the name
    // buffer are allocated once for the walk, not at each level.
    w->stack.reserve(w->stack.size() + 8);
    std::vector<char> buf;
    size_t at = 0;
    bool boundary_set = false;
    while (at < path.size()) {
        size_t start = at, len;
        if (at == 0 && path[0] == '/') {
            // Leading slashes are a name of their own, looked up in the starting directory: "/vol"
            // gives "/" and then "vol", while "//vol" gives "//" and then "vol".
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
        // Judged after the separators are skipped, so a trailing slash does not hide the last
        // name: in "a/b/" the name "b" is last.
        bool last = at >= path.size();
        ended_on_dir = true;
        if (name == ".") {
        } else if (name == "..") {
            // A parent of 0 means there is nothing above. The size test keeps element 0 on the
            // stack, so back() stays valid after the pop; the boundary test stops at the prefix.
            // With boundary 3, a stack of 4 may go up once, a stack of 3 may not.
            int parent = static_cast<int>(dir_word(w->dir, QIX_DIR_PARENT_RX));
            if (parent == 0 || w->stack.size() <= 1 ||
                static_cast<int>(w->stack.size()) <= w->boundary)
                return fail(QIX_ERR_PARENT_REF);
            qix__dir_h *up = nullptr;
            // The parent is opened before the child is dropped: if the read fails, w->dir is still
            // a valid handle for fail to drop.
            if (!qix__read_dir(fh, parent, &up, err)) return fail(*err);
            drop_dir(s, w->dir);
            w->dir = up;
            w->stack.pop_back();
            // The new top still holds the entry of the directory just left; without clearing it,
            // that child would be taken for the result of the walk.
            w->stack.back().entry.clear();
        } else if (last && f.leaf) {
            qix__dir_rec c{};
            qix__dir_rec_init(&c, w->dir);
            tx_text_list *ambiguous = nullptr;
            int found = qix__search_insens(&c, name.c_str(), &ambiguous, err);
            // The list of ambiguous matches is not passed on; a failed search is told to the
            // caller through its error code alone.
            tx__free_text_list(&ambiguous);
            if (!found) {
                qix__dir_rec_term(&c);
                return fail(*err);
            }
            // The entry and the name are copied out while the search record is still live, since
            // both are reached through pointers in it. The entry goes to the directory that
            // contains the leaf, and no element is pushed for the leaf itself.
            w->stack.back().entry = raw_entry(c.cur, c.end);
            if (c.name != nullptr) name = reinterpret_cast<const char *>(c.name);
            qix__dir_rec_term(&c);
            path.replace(start, len, name);
            ended_on_dir = false;
            break;
        } else {
            // The lookup gets a writable, terminated copy of the name, and the buffer is read back
            // afterwards as the spelling to put in path and on the stack.
            buf.assign(name.begin(), name.end());
            buf.push_back('\0');
            qix__dir_h *sub = nullptr;
            unsigned char *entry = nullptr;
            if (!qix__read_subdir(w->dir, buf.data(), 1, &sub, nullptr, &entry, err))
                return fail(*err);
            // The entry points into the record of the directory being left, so its bytes must be
            // copied before that directory is dropped on the next line.
            w->stack.back().entry = raw_entry(entry, record_end(w->dir));
            drop_dir(s, w->dir);
            w->dir = sub;
            path.replace(start, len, buf.data());
            // Moves the position by the change in the name's length. In "FOO/bar" the position
            // after "FOO/" is 4; were the name given back with two characters, it would become 3,
            // still the start of "bar".
            at = at - len + std::strlen(buf.data());
            w->stack.push_back(element_of(sub, buf.data()));
        }
        // Set once, at the first name that reaches the prefix length. For "/vol/a" with fs_len 4,
        // "/" leaves the position at 1 and "vol" leaves it at 5, with three elements on the stack,
        // so the boundary is 3.
        if (!boundary_set && fs_len > 0 && at >= static_cast<size_t>(fs_len)) {
            w->boundary = static_cast<int>(w->stack.size());
            boundary_set = true;
        }
    }
    // A leaf lookup that ended on a directory describes it through the
    // element above it, which holds its entry.
    if (f.leaf && ended_on_dir && w->stack.size() > 1) w->stack.pop_back();
    // A leaf found directly in the superdirectory also leaves one element, but with its entry
    // filled; an empty entry means the walk ended on the superdirectory itself.
    if (f.no_super && w->stack.size() == 1 && w->stack[0].entry.empty())
        return fail(QIX_ERR_SUPERDIR_REF);
    return 1;
}

// The stat entry of a directory entry: its bytes, or the error of looking
// it up (0 when the entry records no stat data).
int stat_entry_of(ixd_conn *s, int dir_rx, const std::vector<unsigned char> &raw,
                  std::vector<unsigned char> *out)
{
    qix__dir_rec d{};
    // The loader takes a writable pointer, and the record it fills points into these bytes, so the
    // copy has to live as long as d is used.
    std::vector<unsigned char> copy = raw;
    qix__dir_rec_load_discrete(&d, copy.data());
    if ((d.kind & QIX_NR_STAT) == 0) return 0;
    const unsigned char *field = qix__stat(&d);
    const unsigned char *end = copy.data() + copy.size();
    if (field == nullptr || field >= end) return QIX_ERR_STAT_MAP_INDEX;
    uint32_t somx = 0;
    // The entry stores an index into the directory's stat map, either as four big-endian bytes or
    // as a packed number; the kind bits tell which. Both forms are checked against the end of the
    // entry.
    if (d.kind & QIX_NR_SOMX_WIDE) {
        if (end - field < 4) return QIX_ERR_STAT_MAP_INDEX;
        somx = get_be32(field);
    } else if (qix__get_packed(field, end, &somx) == 0) {
        return QIX_ERR_STAT_MAP_INDEX;
    }
    // Uses a handle the connection already holds for this directory. Otherwise the directory is
    // read and takes the place of the alternate one, so the connection owns it and a following
    // request can find it there.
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
    // The product is computed in 64 bits because n comes from the record: with n = 0x40000000, 4 *
    // n would wrap to 0 in 32 bits and a huge map would seem to fit.
    if (somx >= n || QIX_STAT_OMAP + 4ull * n > static_cast<uint64_t>(rec->used_len))
        return QIX_ERR_STAT_MAP_INDEX;
    uint32_t off = get_be32(rec->data + QIX_STAT_OMAP + 4 * somx);
    // An offset has to point behind the map and inside the record. One that falls within the
    // header or the map would make raw_entry read map bytes as a stat entry.
    if (off == 0 || off < QIX_STAT_OMAP + 4 * n || off >= static_cast<uint32_t>(rec->used_len))
        return QIX_ERR_STAT_MAP_INDEX;
    *out = raw_entry(rec->data + off, rec->data + rec->used_len);
    return out->empty() ? QIX_ERR_CORRUPT_STAT : 0;
}

// The names of elements 1 to last (inclusive) joined; *fs_len the length
// before the element at the boundary. last may pass the top: up to it.
std::string path_text(const std::vector<ixd_cd_elem> &stack, size_t last, int boundary, int *fs_len)
{
    std::string p;
    *fs_len = -1;
    // Starts at 1 because element 0 has no name. The names "/", "vol" and "a" with boundary 3 give
    // "/vol/a" and fs_len 4; if the boundary is not met, the whole length counts as prefix.
    for (size_t i = 1; i <= last && i < stack.size(); ++i) {
        if (static_cast<int>(i) == boundary) *fs_len = static_cast<int>(p.size());
        // The first name may itself be "/", which already ends in a slash: adding another would
        // turn "/vol" into "//vol".
        if (!p.empty() && p.back() != '/') p += '/';
        p += stack[i].name;
    }
    if (*fs_len < 0) *fs_len = static_cast<int>(p.size());
    return p;
}

// The entry information of element p of stack as bulk data.
int entry_info(ixd_conn *s, const std::vector<ixd_cd_elem> &stack, size_t p, int boundary,
               int flags, std::vector<unsigned char> *out, int *err)
{
    *err = 0;
    if (p >= stack.size()) {
        *err = QIX_ERR_DIR_UNDERFLOW;
        return 0;
    }
    const ixd_cd_elem &e = stack[p];
    int fs_len = 0;
    std::string path = path_text(stack, p, boundary, &fs_len);
    if ((flags & IXD_EI_LEAF_NAME) && !e.entry.empty()) {
        std::vector<unsigned char> copy = e.entry;
        qix__dir_rec d{};
        qix__dir_rec_load_discrete(&d, copy.data());
        // The recorded name must lie within the copied entry. strnlen stops at the first zero
        // byte, so padding inside name_size does not get into the path.
        if (d.name != nullptr && d.name_size > 0 &&
            d.name + d.name_size <= copy.data() + copy.size()) {
            if (!path.empty() && path.back() != '/') path += '/';
            path.append(
                reinterpret_cast<const char *>(d.name),
                strnlen(reinterpret_cast<const char *>(d.name), static_cast<size_t>(d.name_size)));
        }
    }
    // The path is built in a buffer of this size on Windows; a longer one
    // cannot be described.
    if (path.size() > IXD_PATH_MAX) {
        *err = CVD_ERR_PROTOCOL_MISMATCH;
        return 0;
    }
    std::vector<unsigned char> stat;
    // A failed stat lookup does not fail the request: the error travels in the answer, next to the
    // path and the entry, with a stat length of 0.
    int stat_err = 0;
    unsigned char stat_bytes[3] = {};
    if ((flags & IXD_EI_STAT) && !e.entry.empty()) {
        stat_err = stat_entry_of(s, e.rx, e.entry, &stat);
        // Looked up again after stat_entry_of, which may have just put the directory in s->alt.
        // The length test makes byte 12 of the stat record readable; without a suitable record the
        // three bytes stay zero.
        const qix__dir_h *holder = s->cur != nullptr && s->cur->dir->self_rx == e.rx   ? s->cur
                                   : s->alt != nullptr && s->alt->dir->self_rx == e.rx ? s->alt
                                                                                       : nullptr;
        if (holder != nullptr && holder->stat != nullptr && holder->stat->used_len > 12) {
            stat_bytes[0] = holder->stat->data[0];
            stat_bytes[1] = holder->stat->data[1];
            stat_bytes[2] = holder->stat->data[12];
        }
    }
    // The answer is a zeroed fixed part followed by the path with its terminator, the entry bytes
    // and the stat bytes, in that order. The lengths at 16, 20 and 24 let the reader find each
    // part; the one at 16 counts the terminator, so "/vol/a" is stored as 7.
    out->assign(QIX_EI_FIXED, 0);
    put_be32(out->data() + 4, static_cast<uint32_t>(e.rx));
    put_be32(out->data() + 8, e.word);
    put_be32(out->data() + 16, static_cast<uint32_t>(path.size() + 1));
    put_be32(out->data() + 20, static_cast<uint32_t>(e.entry.size()));
    put_be32(out->data() + 24, static_cast<uint32_t>(stat.size()));
    put_be32(out->data() + 28, static_cast<uint32_t>(stat_err));
    put_be32(out->data() + 32, static_cast<uint32_t>(fs_len));
    std::memcpy(out->data() + 36, stat_bytes, 3);
    out->insert(out->end(), path.begin(), path.end());
    out->push_back(0);
    out->insert(out->end(), e.entry.begin(), e.entry.end());
    out->insert(out->end(), stat.begin(), stat.end());
    return 1;
}

} // namespace

FSP_BEGIN_DECLS

int ixd__walk_path(ixd_conn *conn, char *path, size_t size, int fs_len, int flags, qix__dir_h **dir,
                   ixd_cd_stack **stack, int *boundary, int *err)
{
    *dir = nullptr;
    *stack = nullptr;
    // The terminator must lie within size, as the string built from path below reads on until it
    // meets one.
    if (path == nullptr || size == 0 || std::memchr(path, '\0', size) == nullptr) {
        *err = CVD_ERR_PROTOCOL_MISMATCH;
        return 0;
    }
    std::string p = path;
    WalkFlags f;
    f.absolute = (flags & IXD_WALK_ABSOLUTE) != 0;
    f.no_super = (flags & IXD_WALK_NO_SUPER) != 0;
    f.leaf = (flags & IXD_WALK_LEAF) != 0;
    Walk w;
    if (!walk_path(conn, p, fs_len, f, &w, err)) return 0;
    auto *out = new (std::nothrow) ixd_cd_stack{};
    // The names may have been respelled, so the new path is measured again: a buffer of 8 takes at
    // most 7 characters and the terminator. On either failure the caller's buffer is unchanged and
    // the directory is dropped here.
    if (out == nullptr || p.size() >= size) {
        delete out;
        drop_dir(conn, w.dir);
        *err = out == nullptr ? static_cast<int>(QIX_ERR_NO_MEMORY)
                              : static_cast<int>(CVD_ERR_PROTOCOL_MISMATCH);
        return 0;
    }
    std::memcpy(path, p.c_str(), p.size() + 1);
    // From here the caller owns both results: the stack goes back through ixd__free_cd_stack, and
    // the directory handle has to be kept or dropped.
    out->elems = std::move(w.stack);
    *dir = w.dir;
    *stack = out;
    *boundary = w.boundary;
    return 1;
}

void ixd__free_cd_stack(ixd_cd_stack *stack)
{
    delete stack;
}

int ixd__cd_path_text(const ixd_cd_stack *stack, int last, int boundary, char *path, size_t size,
                      int *fs_len, int *err)
{
    *err = 0;
    // Unlike path_text, which stops quietly at the top, this refuses a last beyond the stack. A
    // last of 0 is valid and gives an empty path.
    if (stack == nullptr || stack->elems.empty() || last < 0 ||
        static_cast<size_t>(last) >= stack->elems.size()) {
        *err = QIX_ERR_NO_CURRENT_DIR;
        return 0;
    }
    std::string p = path_text(stack->elems, static_cast<size_t>(last), boundary, fs_len);
    if (p.size() >= size) {
        *err = CVD_ERR_PROTOCOL_MISMATCH;
        return 0;
    }
    std::memcpy(path, p.c_str(), p.size() + 1);
    return 1;
}

int ixd__entry_info_bulk(ixd_conn *conn, const ixd_cd_stack *stack, int position, int boundary,
                         int flags, int *err)
{
    if (stack == nullptr || position < 0) {
        *err = QIX_ERR_DIR_UNDERFLOW;
        return 0;
    }
    // Built in place: the buffer of the last answer is kept for the next
    // one, unless a listing made it large and it has been sent. Nothing is
    // written to it before the last check.
    constexpr size_t kKeptBulkBytes = 64 * 1024;
    // Clearing a vector keeps its memory; swapping with a fresh one gives it back. This happens
    // only while the buffer is empty, so an answer still waiting in it is not lost.
    if (conn->bulk.empty() && conn->bulk.capacity() > kKeptBulkBytes)
        std::vector<unsigned char>().swap(conn->bulk);
    return entry_info(conn, stack->elems, static_cast<size_t>(position), boundary, flags,
                      &conn->bulk, err);
}

FSP_END_DECLS

namespace kd::ixd
{

// The request holds flags in byte 0, fs_len big-endian in bytes 2 and 3, and the path from byte 4.
// The connection's directory, stack and boundary are replaced only after the walk and the length
// check succeed, so a refused request leaves the client where it was.
void serve_set_dir(dmn_conn *c, ixd_conn *s)
{
    const unsigned char *b = dmn__conn_body(c);
    const char *given = body_length(c) >= 5 ? text_at(c, 4) : nullptr;
    if (given == nullptr) return dmn__malformed_msg(c);
    if (open_db(s) == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    int flags = b[0], fs_len = (b[2] << 8) | b[3];
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0,
                 "(%3d) ->RPC   QIX__SET_DIR_REQ (flags=0x%X, fs_len=%d, path=\"%.*s\")",
                 dmn__conn_socket(c), flags, fs_len, IXD_PATH_MAX, given);
    // A path cut short would name another directory than the one asked
    // for: refused, as a path the client could not have sent.
    if (std::strlen(given) > IXD_PATH_MAX) return dmn__truncated_msg(c);
    std::string path = given;
    free_alt(s);
    // An absolute empty path can end nowhere but on the superdirectory, which the second flag
    // forbids, so the answer is known without a walk.
    if (path.empty() && (flags & 3) == 3) return dmn__send_status(c, QIX_ERR_SUPERDIR_REF, nullptr);
    Walk w;
    int err = 0;
    WalkFlags wf;
    wf.absolute = (flags & 1) != 0;
    wf.no_super = (flags & 2) != 0;
    if (!walk_path(s, path, fs_len, wf, &w, &err)) return dmn__send_status(c, err, nullptr);
    int ignored = 0;
    // Built from the stack and not from the request, so "." and ".." are resolved and a relative
    // path comes out in full. Passing the stack size as last takes in every element.
    std::string canonical = path_text(w.stack, w.stack.size(), w.boundary, &ignored);
    if (canonical.size() >= IXD_REPLY_PATH_MAX) {
        drop_dir(s, w.dir);
        return dmn__truncated_msg(c);
    }
    if (w.dir != s->cur) {
        qix__dir_h *old = s->cur;
        // The connection points to the new directory before the old one is dropped, so s->cur does
        // not refer to a handle that is being given up.
        s->cur = w.dir;
        drop_dir(s, old);
    }
    s->stack.elems = std::move(w.stack);
    s->boundary = w.boundary;
    int rx = s->cur != nullptr ? s->cur->dir->self_rx : 0;
    // Tells the client that its connection is open on another database than the one now registered
    // as current.
    int not_cur = s->entry != ixd__find_file_entry(IXD_ID_CUR) ? 1 : 0;
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d)   RPC-> QIX__SET_DIR_RES (rx=%d, path=\"%s\", not_cur=%d)",
                 dmn__conn_socket(c), rx, canonical.c_str(), not_cur);
    reply(c, QIX__SET_DIR_RES_MT, 1,
          be32(static_cast<uint32_t>(rx)) + be32(static_cast<uint32_t>(not_cur)) + canonical +
              std::string(1, '\0'));
}

void serve_dir_name(dmn_conn *c, ixd_conn *s)
{
    if (s->cur == nullptr || s->stack.elems.empty())
        return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
    int fs_len = 0;
    std::string p = path_text(s->stack.elems, s->stack.elems.size(), s->boundary, &fs_len);
    // The body starts with fs_len as two big-endian bytes and two zero bytes: a prefix of 4 is
    // sent as 0, 4, 0, 0, followed by the path and its terminator.
    std::string body(4, '\0');
    body[0] = static_cast<char>(fs_len >> 8);
    body[1] = static_cast<char>(fs_len);
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d) ->RPC   QIX__DIR_NAME_RES (fs_len=%d, path=\"%s\")",
                 dmn__conn_socket(c), fs_len, p.c_str());
    reply(c, QIX__DIR_NAME_RES_MT, 0, body + p + std::string(1, '\0'));
}

// Picks a stack and a position in one of three ways (current directory, directory number, path),
// then lets ixd__entry_info_bulk build the answer. The position is that of the element holding the
// wanted entry.
void serve_entry_info(dmn_conn *c, ixd_conn *s)
{
    const char *given = body_length(c) >= 9 ? text_at(c, 8) : nullptr;
    if (given == nullptr) return dmn__malformed_msg(c);
    if (open_db(s) == nullptr) return dmn__send_status(c, QIX_ERR_DB_NOT_OPEN, nullptr);
    const unsigned char *b = dmn__conn_body(c);
    int flags = b[0];
    int rx = static_cast<int>(get_be32(b + 4));
    if (daemon().settings.rpc_trace)
        dmn__log(0, IXD_INFO, 0, "(%3d) ->RPC   QIX__ENTRY_INFO_REQ (name=\"%.*s\")",
                 dmn__conn_socket(c), IXD_PATH_MAX, given);
    if (std::strlen(given) > IXD_PATH_MAX) return dmn__truncated_msg(c);
    const ixd_cd_stack *stack = nullptr;
    int boundary = 0;
    size_t p = 0;
    if (flags & IXD_EI_CURRENT) {
        if (s->stack.elems.empty()) return dmn__send_status(c, QIX_ERR_NO_CURRENT_DIR, nullptr);
        stack = &s->stack;
        boundary = s->boundary;
        // The current directory's own entry is held one element above it: with three elements the
        // position is 1. A stack holding just the superdirectory falls back to 0.
        p = s->stack.elems.size() >= 2 ? s->stack.elems.size() - 2 : 0;
    } else if (flags & IXD_EI_BY_RX) {
        for (const ixd_cd_stack *st : {&s->stack, &s->alt_stack}) {
            for (size_t i = 0; i < st->elems.size() && stack == nullptr; ++i)
                if (st->elems[i].rx == rx) {
                    // The superdirectory is not listed in any directory above it, so there is no
                    // entry to describe. A match at i = 2 is answered from element 1.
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
        wf.absolute = (flags & IXD_EI_ABSOLUTE) != 0;
        wf.no_super = (flags & IXD_EI_NO_SUPER) != 0;
        wf.leaf = true;
        Walk w;
        int err = 0;
        if (!walk_path(s, path, 0, wf, &w, &err)) return dmn__send_status(c, err, nullptr);
        // The directory reached is kept as the alternate one together with its stack, so a later
        // request by number can find its elements without another walk.
        if (w.dir != s->alt) {
            free_alt(s);
            s->alt = w.dir;
        }
        s->alt_stack.elems = std::move(w.stack);
        s->alt_boundary = w.boundary;
        stack = &s->alt_stack;
        boundary = s->alt_boundary;
        // In leaf mode the top element holds the wanted entry: a found leaf was recorded there,
        // and a walk that ended on a directory dropped that directory's own element.
        p = stack->elems.size() - 1;
    }
    int err = 0;
    if (!ixd__entry_info_bulk(s, stack, static_cast<int>(p), boundary, flags, &err))
        return err == CVD_ERR_PROTOCOL_MISMATCH ? dmn__truncated_msg(c)
                                                : dmn__send_status(c, err, nullptr);
    ixd__send_bulk(c, 0, &err);
}

} // namespace kd::ixd
