// The requests of modules 156 and 136: lmp__serve answers the library's
// requests with the connection's session; this file adds the pending fatal
// error, the request trace, the user log of a volume selection and the
// replies.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/devices/devices.h"
#include "core/internal/big_endian.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "programs/kdrobotd/internal/robot_daemon_internal.h"

using kd::lmd::Conn;
using kd::get_be32;
using kd::put_be32;
using kd::lmd::robot;

namespace
{

// The number in the request is the index, so the order of each of these tables must not change: 7
// prints as "barcode" and 9 as "cleaning".
const char *const kRefKinds[] = {"bad",    "unknown", "normal", "current", "vacant",   "unlabeled",
                                 "volume", "barcode", "oid",    "cleaning", "zancap", "scratch"};
const char *const kVidOps[] = {"apply_label",   "force_label",      "remove",         "get_barcode",
                               "set_barcode",   "force_barcode",    "assign_oid",     "new_tape",
                               "remkeep",       "set_scratchid",    "get_mediainfo",  "set_mediainfo",
                               "insert",        "stealth_new_tape", "stealth_remove", "stealth_remkeep"};
const char *const kMoveOps[] = {"move",         "load",  "force_load",  "unload",     "load_if_reqd",
                                "clean",        "force_clean", "time_clean", "unload_any", "export"};
const char *const kModes[] = {"dummy", "debug", "dbhand", "noisy", "dev handle"};
const char *const kRsvKinds[] = {"mte", "se", "iee", "dte", "none"};

// The table's size is deduced from its type, so the count handed to wst__get_thing follows when an
// entry is added.
template <size_t N> const char *name(const char *const (&table)[N], int index)
{
    return wst__get_thing(index, table, static_cast<int>(N), 0);
}

// The result lives in one static buffer that the next call overwrites. A trace with two texts must
// copy the first into a string before asking for the second, as the manip_vid and move cases do.
const char *text(const unsigned char *p, int offset, int width)
{
    // A text without its NUL is refused by lmp__serve; the trace only
    // shows what fits.
    static char buf[520];
    size_t n = strnlen(reinterpret_cast<const char *>(p + offset), static_cast<size_t>(width));
    n = std::min(n, sizeof buf - 1);
    std::memcpy(buf, p + offset, n);
    buf[n] = '\0';
    return buf;
}

const char *drive_label(const Conn *c)
{
    return c->drive.c_str();
}

// The request's own trace text, before it is served.
void trace_request(int id, const unsigned char *p, int length, const dmn_peer &peer)
{
    // The cases below read at fixed offsets, so a body shorter than its request's fixed length is
    // not traced; lmp__serve still gets it.
    int fixed = lmp__request_length(id);
    if (fixed > 0 && length < fixed) return;
    switch (id) {
    case QLM__OPEN_REQ_MT:
        return; // after the drive is known
    case QLM__SEND_COOKIE_REQ_MT:
        // Runs before lmp__serve, so the cookie held in the robot is still the old one.
        lmd__trace("(%s) rcvd handler cookie 0x%x, old cookie 0x%x\n", peer.host_name, get_be32(p),
                   robot().lmp.cookie);
        return;
    case QLM__CLOSE_REQ_MT:
        lmd__trace("close\n");
        return;
    case QLM__AVAIL2_REQ_MT:
        lmd__trace("set_vol, op=%d, arg=0x%x, elname=\"%s\"\n", p[0], get_be32(p + 4), text(p, 8, 34));
        return;
    case QLM__CTL_DOOR_REQ_MT:
        lmd__trace("ctl_door, key=%d, which=%d\n", static_cast<signed char>(p[0]),
                   static_cast<signed char>(p[1]));
        return;
    case QLM__DRIVE_INFO_REQ_MT:
        lmd__trace("drive_info\n");
        return;
    case QLM__INFO_REQ_MT:
        lmd__trace("info\n");
        return;
    case QLM__INQ_ATTR_REQ_MT:
        lmd__trace("inq_attr, attr=0x%x, qual=%d\n", p[4], static_cast<int>(get_be32(p)));
        return;
    case QLM__INQ_INVENTORY_REQ_MT:
        lmd__trace("inq_inventory\n");
        return;
    case QLM__READ_INVENTORY_REQ_MT:
        lmd__trace("read_inventory\n");
        return;
    case QLM__MANIP_VID_REQ_MT: {
        char value[64];
        // Reference kind 9 is "cleaning" in kRefKinds. Its bytes 72 to 75 are two 16-bit counts,
        // high byte first: 00 05 00 32 in hexadecimal prints "uses 5 max_uses 50". For the other
        // kinds the same four bytes are one number.
        if (p[1] == 9)
            std::snprintf(value, sizeof value, "uses %d max_uses %d", (p[72] << 8) | p[73],
                          (p[74] << 8) | p[75]);
        else
            std::snprintf(value, sizeof value, "%d", static_cast<int>(get_be32(p + 72)));
        std::string vid = text(p, 2, 33);
        lmd__trace("manip_vid, op=%s, vidref=%s, vid=\"%s\", srcref=%s, elname=\"%s\" oid=%s\n",
                   name(kVidOps, p[0]), name(kRefKinds, p[1]), vid.c_str(), name(kRefKinds, p[35]),
                   text(p, 36, 34), value);
        return;
    }
    case QLM__MOVE_REQ_MT: {
        // The source name fills bytes 2 to 35, which puts the destination's kind at 36 and its
        // name at 37.
        std::string src = text(p, 2, 34);
        lmd__trace("move, op=%s, srcref=%s, srcname=\"%s\", dstref=%s, dstname=\"%s\"\n",
                   name(kMoveOps, p[0]), name(kRefKinds, p[1]), src.c_str(), name(kRefKinds, p[36]),
                   text(p, 37, 34));
        return;
    }
    case QLM__SET_MODE_REQ_MT:
        lmd__trace("set_mode, mode=%s, val=0x%x\n", name(kModes, p[0]), get_be32(p + 4));
        return;
    case QLM__SET_USELIST_REQ_MT:
        lmd__trace("set_uselist, useop=0x%x, uselist=\"%s\"\n", p[0],
                   text(p, 1, LMP_USE_LIST_FIELD));
        return;
    case QLM__TAKE_INVENTORY_REQ_MT:
        lmd__trace("%s_inventory\n", p[0] != 0 ? "force" : "take");
        return;
    case QLM__TAKE_INVENTORY2_REQ_MT:
        // An empty list, one whose first byte is zero, is shown as the whole library.
        lmd__trace("%s_inventory2 %s\n", p[0] != 0 ? "force" : "take",
                   p[1] != 0 ? text(p, 1, LMP_USE_LIST_FIELD) : "[all]");
        return;
    case QLM__COUNTS_REQ_MT:
        lmd__trace("counts\n");
        return;
    case QLM__CLEAN_REQ_MT:
        lmd__trace("%sclean using %d\n", p[4] != 0 ? "force " : "", static_cast<int>(get_be32(p)));
        return;
    case QLM__TIME_USED_REQ_MT:
        lmd__trace("time_used: %d secs\n", static_cast<int>(get_be32(p)));
        return;
    case QLM__READ_AND_RSV_REQ_MT: {
        // Two pairs of kind and element: the one to reserve at 0 and 4, the one to release at 8
        // and 12. Kind 4 is "none". Reserving and releasing se 1 gives "reserve se 1, release se
        // 1" on one line, gathered from pieces; with both kinds 4 nothing is added.
        int rk = static_cast<int>(get_be32(p)), fk = static_cast<int>(get_be32(p + 8));
        if (rk != 4) lmd__trace("reserve %s %d", name(kRsvKinds, rk), static_cast<int>(get_be32(p + 4)));
        if (rk != 4 && fk != 4) lmd__trace(", ");
        if (fk != 4)
            lmd__trace("release %s %d\n", name(kRsvKinds, fk), static_cast<int>(get_be32(p + 12)));
        else if (rk != 4)
            lmd__trace("\n");
        return;
    }
    case QLM__SET_DRIVE_REQ_MT:
        lmd__trace("(%s) set drive, cookie 0x%x,\n", peer.host_name, get_be32(p + 16));
        return;
    case QLM__BORROW_DRIVE_REQ_MT:
        lmd__trace("borrow request %d\n", p[16]);
        return;
    case QLM__PING_DEVICE_REQ_MT:
        lmd__trace("ping device request not supported on non-ZANTU libraries\n");
        return;
    default:
        return;
    }
}

// A reply part is cut to the peer's buffer; one too small for even one
// record of a request that sends records would only ever send empty parts.
bool room_for_records(int id, int buffer)
{
    if (id == QLM__INQ_INVENTORY_REQ_MT || id == QLM__READ_INVENTORY_REQ_MT)
        return buffer >= LMP_INVENTORY_HEAD + LMP_ELEMENT_STATE_SIZE;
    if (id == QLM__FIND_VID2_REQ_MT) return buffer >= LMP_FIND_VID2_HEAD + 16;
    return true;
}

// A negative length from lmp__request_length marks an id without a known layout; it does not count
// as needing a session, so it gets no "rqst" line.
bool needs_session(int id)
{
    return id != QLM__OPEN_REQ_MT && id != QLM__SEND_COOKIE_REQ_MT && id != QLM__DB_REQ_MT &&
           lmp__request_length(id) >= 0;
}

// After a volume selection: its user log, gathered into lines.
void keep_user_log(Conn *c)
{
    // Each selection starts afresh: what the client had not yet read of the previous log is
    // dropped, and the read position returns to 0 with it.
    c->ulog.clear();
    c->ulog_line.clear();
    c->ulog_sent = 0;
    int level = 0;
    for (const char *piece; (piece = lmp__next_log_entry(c->lmp, &level)) != nullptr;)
        lmd__ulog_line(c->conn, level, piece);
}

} // namespace

// Collects pieces until one ends with a line feed, then logs them as a single line: "(host) drive:
// " followed by "close\n" gives one entry. A piece is cut at 2047 characters. The trace flag is
// not tested here, so callers that want silence with tracing off must test it themselves.
void lmd__trace(const char *format, ...)
{
    auto &r = robot();
    char piece[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    r.trace_line += piece;
    if (r.trace_line.empty() || r.trace_line.back() != '\n') return;
    r.trace_line.pop_back();
    // A line feed alone ends a line only when one is being gathered.
    if (!r.trace_line.empty()) dmn__log(0, kd::lmd::kInfo, 0, "%s", r.trace_line.c_str());
    r.trace_line.clear();
}

// The caller provides count times LMP_ELEMENT_STATE_SIZE bytes at wire; a count of 0 writes
// nothing.
void lmd__el_state_to_net(const lm_element_state *states, unsigned char *wire, int count)
{
    for (int i = 0; i < count; ++i)
        lmp__el_state_to_net(&states[i], wire + static_cast<size_t>(i) * LMP_ELEMENT_STATE_SIZE);
}

// Builds entries of level, comma, text and a closing NUL. Pieces "a" and "b\n" at level 1 become
// "1,ab" and the NUL; the level of the first piece stands for the whole line. A line still lacking
// its line feed stays in ulog_line, where clients cannot read it.
void lmd__ulog_line(dmn_conn *conn, int level, const char *piece)
{
    Conn *c = kd::lmd::conn_of(conn);
    if (c == nullptr || piece == nullptr) return;
    if (c->ulog_line.empty()) c->ulog_line = std::to_string(level) + ",";
    c->ulog_line += piece;
    if (c->ulog_line.back() != '\n') return;
    c->ulog_line.pop_back();
    c->ulog.append(c->ulog_line);
    c->ulog.push_back('\0');
    c->ulog_line.clear();
}

// An error sends a bare status and ignores the body. A success answers with the request's message
// number plus one, and the header's length counts the header itself: a 20-byte body gives
// NS_HEADER_SIZE + 20.
void lmd__send_reply(dmn_conn *conn, const unsigned char *body, int length, int error)
{
    if (error != 0) {
        dmn__send_status(conn, error, nullptr);
        return;
    }
    const ns_header *in = dmn__conn_header(conn);
    ns_header h{};
    h.module = in->module;
    h.message = static_cast<uint8_t>(in->message + 1);
    h.length = static_cast<uint32_t>(NS_HEADER_SIZE + length);
    dmn__conn_reply(conn, &h, body);
}

// A pending fatal error is answered before anything else, so no request reaches lmp__serve once
// the setup has failed. Otherwise the request is traced, served, followed up by kind and answered.
// Returns 0 only for a connection without a context.
int lmd__handle_qlm_request(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = kd::lmd::conn_of(conn);
    if (c == nullptr) return 0;
    const ns_header *h = dmn__conn_header(conn);
    int id = h->message;
    int length = static_cast<int>(h->length) - NS_HEADER_SIZE;
    const unsigned char *p = dmn__conn_body(conn);
    if (r.pending_fatal != 0) {
        // The library could not be attached: every client hears why, and
        // the daemon ends.
        dmn__send_status(conn, r.pending_fatal, nullptr);
        dmn__request_quit(DMN_QUIT_NOW);
        return 1;
    }
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    bool open = lmp__connection_open(c->lmp) != 0;
    if (r.trace) {
        // Ends a line left unfinished by an earlier request, so that this one's trace starts on
        // its own line; with nothing gathered it logs nothing.
        lmd__trace("\n");
        if (open)
            lmd__trace("(%s) %s: ", peer.host_name, drive_label(c));
        else if (needs_session(id))
            lmd__trace("rqst 0x%x\n", static_cast<unsigned>(id));
        if (open || !needs_session(id)) trace_request(id, p, length, peer);
    }
    // A peer that stated no maximum gets LMD_BODY_SIZE. The cap at LMP_BUFFER_MAX keeps the length
    // given to lmp__serve within the static reply array below.
    int buffer = std::min(peer.max_length > 0 ? peer.max_length : LMD_BODY_SIZE, LMP_BUFFER_MAX);
    static unsigned char reply[LMP_BUFFER_MAX];
    int reply_length = 0, err = 0;
    int ok = 0;
    if (!room_for_records(id, buffer)) {
        dmn__truncated_msg(conn);
        return 1;
    }
    ok = lmp__serve(&r.lmp, c->lmp, id, p, length, buffer, reply, &reply_length, &err);
    if (id == QLM__OPEN_REQ_MT && ok) {
        c->drive = lmp__connection_label(c->lmp);
        if (r.trace) {
            if (c->drive == "[no drive]")
                lmd__trace("(%s) [no drive specified]: open\n", peer.host_name);
            else
                lmd__trace("(%s) %s (drv cookie 0x%x): open\n", peer.host_name, c->drive.c_str(),
                           get_be32(p + 16));
        }
        // Comes after the open line, which therefore went by the old setting. When this call turns
        // the trace on, the first thing shown of the session is the result line further down.
        lmd__set_trace_level(conn);
    }
    if (id == QLM__CLOSE_REQ_MT) c->drive = "[no drive]";
    // Done whether or not the selection succeeded, so the log of a failed choice can be read as
    // well.
    if (id == QLM__SELECT_VOL_REQ_MT) keep_user_log(c);
    // The attribute is byte 128 of the body, hence the length test before it is read. Only these
    // two attributes can change the trace level.
    if (id == QLM__SET_ATTR_REQ_MT && ok && length > 128 &&
        (p[128] == LM_ATTR_DBHANDLER || p[128] == LM_ATTR_DEBUG)) {
        bool was = r.trace;
        lmd__set_trace_level(conn);
        // Logged when this very request switched the trace on, since nothing of it could be traced
        // before it was served.
        if (!was && r.trace)
            lmd__trace("set_attr, attr=0x%x, val=%d\n", p[128], static_cast<int>(get_be32(p)));
    }
    if (id == QLM__BORROW_DRIVE_REQ_MT && ok && r.trace)
        lmd__trace("  ret cookie 0x%x\n", get_be32(reply + 4));
    if (id == QLM__FIND_VID_REQ_MT && !ok)
        lmd__trace("find_vid (%x) had trouble finding volume or drive\n",
                   static_cast<unsigned>(err));
    if (r.trace) {
        if (err == 0)
            lmd__trace("      qlm_ok\n");
        else
            lmd__trace("      qlm_code=0x%x -- %s\n", static_cast<unsigned>(err), er__get_error(err));
    }
    // lmp__serve warned of what it does not serve; the status still goes.
    lmd__send_reply(conn, reply, reply_length, ok ? 0 : err);
    return 1;
}

int lmd__handle_cvd_request(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = kd::lmd::conn_of(conn);
    if (c == nullptr) return 0;
    const ns_header *h = dmn__conn_header(conn);
    const unsigned char *b = dmn__conn_body(conn);
    int total = static_cast<int>(h->length);
    switch (h->message) {
    case CVD__READ_TLIST_REQ_MT: {
        if (total < CVD_READ_TLIST_REQ_LEN) {
            dmn__malformed_msg(conn);
            return 1;
        }
        // The wanted size is signed on the wire and a negative one counts as 0. With 50 bytes left
        // and 20 wanted, at most 20 go out and the rest waits for the next request;
        // CVD_TLIST_PIECE_MAX bounds the piece and the array on the stack.
        int want = static_cast<int>(get_be32(b + 8));
        // Cannot wrap below zero: ulog_sent grows by no more than what is left and is reset
        // whenever the log is cleared.
        size_t left = c->ulog.size() - c->ulog_sent;
        size_t n = std::min<size_t>({left, static_cast<size_t>(std::max(want, 0)),
                                     static_cast<size_t>(CVD_TLIST_PIECE_MAX)});
        unsigned char out[4 + CVD_TLIST_PIECE_MAX];
        put_be32(out, static_cast<uint32_t>(n));
        std::memcpy(out + 4, c->ulog.data() + c->ulog_sent, n);
        c->ulog_sent += n;
        if (c->ulog_sent >= c->ulog.size()) {
            c->ulog.clear();
            c->ulog_sent = 0;
        }
        ns_header rh{};
        rh.module = CVD_MODULE_CVD;
        rh.message = CVD__READ_TLIST_RES_MT;
        rh.length = static_cast<uint32_t>(NS_HEADER_SIZE + 4 + n);
        dmn__conn_reply(conn, &rh, out);
        return 1;
    }
    case CVD__TLIST_LEN_REQ_MT:
    case CVD__GET_DSTATE_REQ_MT: {
        if (total < CVD_TLIST_LEN_REQ_LEN) {
            dmn__malformed_msg(conn);
            return 1;
        }
        uint32_t word = 0;
        // Both requests are answered with a single 32-bit word, either the unread bytes of the
        // user log or a number for the log level: 32 for debug2, 16 for debug1, otherwise 0.
        if (h->message == CVD__TLIST_LEN_REQ_MT)
            word = static_cast<uint32_t>(c->ulog.size() - c->ulog_sent);
        else
            word = dmn__level() == kd::lmd::kDebug2 ? 32 : dmn__level() == kd::lmd::kDebug1 ? 16 : 0;
        unsigned char out[4];
        put_be32(out, word);
        ns_header rh{};
        rh.module = CVD_MODULE_CVD;
        rh.message = static_cast<uint8_t>(h->message + 1);
        rh.length = CVD_WORD_RES_LEN;
        dmn__conn_reply(conn, &rh, out);
        return 1;
    }
    case CVD__POLICY_CHANGE_NOTIFY_REQ_MT: {
        if (total < CVD_POLICY_CHANGE_REQ_LEN) {
            dmn__malformed_msg(conn);
            return 1;
        }
        uint32_t mask = get_be32(b);
        dmn__log(0, kd::lmd::kDebug1, 0, "policy 0x%x changed ", mask);
        // Masks are joined so that several notices before the next reading add up. Nothing is read
        // again here; the status 0 says only that the notice was taken.
        r.changed_mask |= mask;
        r.reread = true;
        dmn__send_status(conn, 0, nullptr);
        return 1;
    }
    case CVD__CTL_DBMODE_REQ_MT: {
        if (total < CVD_CTL_DBMODE_REQ_LEN) {
            dmn__malformed_msg(conn);
            return 1;
        }
        if (b[1] != 0) {
            dmn__log(0, kd::lmd::kInfo, 0, "CTL_DBMODE REQUEST -- dumping state");
            dmn__state_dump();
        }
        // The trace follows the level only at the next OPEN.
        if (b[0] == CVD_DBMODE_DEBUG_ON && dmn__level() != kd::lmd::kDebug2) {
            dmn__log(0, kd::lmd::kInfo, 0, "CTL_DBMODE REQUEST -- log level set to DEBUG2");
            dmn__set_level(kd::lmd::kDebug2);
            // Without this the next OPEN would call lmd__set_trace_level and fall back to the
            // former default.
            r.default_level = kd::lmd::kDebug2;
        } else if (b[0] == CVD_DBMODE_DEBUG_OFF && dmn__level() == kd::lmd::kDebug2) {
            dmn__log(0, kd::lmd::kInfo, 0, "CTL_DBMODE REQUEST -- log level reset to default");
            // Switching off goes to kNote, whatever the level was before debug2. A daemon that is
            // not at debug2 keeps its level.
            r.default_level = kd::lmd::kNote;
            dmn__set_level(r.default_level);
        }
        dmn__send_status(conn, 0, nullptr);
        return 1;
    }
    default:
        dmn__unsupported_msg(conn);
        return 1;
    }
}
