/* Moves, positioning, volume tags, reservations, ports and the front
 * panel. */
#include "core/devices/changer_handler.h"
#include "core/devices/internal/changer_handler_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"

namespace
{

using namespace kd::th;

// Checks requests against what the library supports, then builds and sends the matching commands.
// Moves and positioning pass an array of element addresses to the device layer as library
// operations, while the other calls fill a command block and send it through do_scsi. Element
// numbers go through the mapping functions first, so an unknown element stops the call before its
// command is sent. Panel text and its line bits are kept between calls, because some panels are
// sent whole even when one line changes.
const char *const kTypeNames[4] = {"medium transport", "storage", "import/export", "data transport"};
const char kPanelTag[] = "CVth/display text";

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

const char *type_name(int type)
{
    return type >= 0 && type <= 3 ? kTypeNames[type] : "?";
}

// Sends a library operation with its three (or two) addresses, again while
// the device layer says it may be repeated at once.
int lib_op(Handle *t, int op, const int *addresses)
{
    // Without a SCSI robot there is nothing to send the operation to.
    if (t->robot_type == kNoScsi) return TH_ERR_UNSUPPORTED_INTERFACE;
    wst_status st{};
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Cleared on each attempt so that a status from an earlier try cannot be taken for the
        // current one. After ten tries the last status is the result.
        st = wst_status{};
        wst__exec(t->dev, op, nullptr, 0, reinterpret_cast<intptr_t>(addresses), &st);
        if (st.code == 0 || st.code == WST_ERR_CLEANING_CARTRIDGE ||
            wst__op_retryable(op, &st, 0) != WST_RETRY_NOW)
            break;
    }
    return gcode(t, st.code);
}

// Fails with TH_ERR_DRIVE_LOADED when a drive holds a medium.
int no_drive_loaded(Handle *t, int *err)
{
    // A drive that cannot be sensed also gives 0, so the caller does not go on with an unknown
    // drive. With no drives the loop is skipped and the result is 1.
    for (int n = 1; n <= int(t->count[TH_DATA_TRANSFER]); ++n) {
        th_element_status es{};
        int code = 0;
        if (!th__sense_element(t->number, TH_DATA_TRANSFER, n, &es, &code, err)) return 0;
        if (es.flags & TH_EL_FULL) return fail(err, TH_ERR_DRIVE_LOADED);
    }
    return 1;
}

// Sends MODE SELECT(6). Its length field is one byte, so a list may be at most 255 bytes.
int mode_select(Handle *t, unsigned char b1, unsigned char *list, int len)
{
    unsigned char cdb[12] = {0x15, b1, 0, 0, uint8_t(len)};
    return do_scsi(t, cdb, WST_RAW_OUT, list, len);
}

// The thread's panel buffer, blank-filled when first made at this size.
char *panel_buffer(int size)
{
    State *s = state();
    // Returning the same buffer keeps the text of the lines a call does not touch. A change of
    // size drops all of it, and the line bits with it.
    if (s->panel != nullptr && s->panel_size == size) return s->panel;
    mm__free(kPanelTag, s->panel);
    s->panel = static_cast<char *>(mm__malloc(kPanelTag, size));
    s->panel_size = s->panel != nullptr ? size : 0;
    s->panel_valid = 0;
    if (s->panel != nullptr) std::memset(s->panel, ' ', size_t(size));
    return s->panel;
}

} // namespace

int th__move(int h, int mte, int src_type, int src, int dst_type, int dst, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "move: h=0x%x, mte=%d, from %s 0x%x to %s 0x%x\n", h, mte, type_name(src_type), src,
          type_name(dst_type), dst);
    // Has to come before the move table and ok[4] are consulted below.
    if (int c = read_masks(t); c != 0) return finish(t, "move", fail(err, c), err);
    if (src_type < 0 || src_type > 3 || dst_type < 0 || dst_type > 3)
        return finish(t, "move", fail(err, TH_ERR_BAD_ELEMENT_TYPE), err);
    // The table has a row of four destinations for each source type, so storage (1) to data
    // transport (3) is entry 1 * 4 + 3 = 7. The type check above keeps the index within it.
    if (!t->move[src_type * 4 + dst_type]) return finish(t, "move", fail(err, TH_ERR_MOVE_NOT_SUPPORTED), err);
    if (src_type == TH_DATA_TRANSFER && dst_type == TH_STORAGE && t->ok[4] == 0) {
        th_element_status es{};
        int code = 0;
        if (!th__sense_element(h, TH_DATA_TRANSFER, src, &es, &code, err)) return 0;
        // Such a library puts a cartridge back only where it came from.
        if ((es.flags & TH_EL_SOURCE_KNOWN) && es.source_number != dst)
            return finish(t, "move", fail(err, TH_ERR_UNLOAD_DEST), err);
    }
    // The order is transport, source, destination. The first mapping that fails leaves its code in
    // c and skips the steps after it.
    int a[3] = {};
    int c = map_src(t, TH_TRANSPORT, mte, &a[0]);
    if (c == 0) c = map_src(t, src_type, src, &a[1]);
    // The destination needs map_dst, since a port can have another address for putting in than for
    // taking out.
    if (c == 0) c = map_dst(t, dst_type, dst, &a[2]);
    if (c == 0) c = lib_op(t, WST_OP_LIB_MOVE, a);
    return c != 0 ? finish(t, "move", fail(err, c), err) : 1;
}

int th__position(int h, int mte, int dst_type, int dst, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "position: h=0x%x, mte=%d, dsttype=%d, dst=%d\n", h, mte, dst_type, dst);
    int a[2] = {};
    int c = map_src(t, TH_TRANSPORT, mte, &a[0]);
    if (c == 0) c = map_src(t, dst_type, dst, &a[1]);
    if (c != 0) return finish(t, "position", fail(err, c), err);
    if (int m = read_masks(t); m != 0) return finish(t, "position", fail(err, m), err);
    // Unless ok[4] is set or the robot type is 2, positioning is refused while a drive holds a
    // medium.
    if (t->ok[4] == 0 && t->robot_type != 2 && !no_drive_loaded(t, err)) return finish(t, "position", 0, err);
    c = lib_op(t, WST_OP_LIB_POS, a);
    return c != 0 ? finish(t, "position", fail(err, c), err) : 1;
}

int th__send_voltag(int h, int action, int type, int number, const char *tag, uint32_t value1,
                    uint32_t value2, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "send_voltag for %s %d: h=0x%x action=%d, voltag=\"%s\"\n", type_name(type), number, h, action,
          tag != nullptr ? tag : "[null]");
    if (t->robot_type == kNoScsi) return finish(t, "send_voltag", fail(err, TH_ERR_UNSUPPORTED_INTERFACE), err);
    // Indexed by action, with entry 0 as filler because actions start at 1. Actions 2 and 3 share
    // a code and are told apart by the word at byte 32 of the list.
    static const unsigned char kActions[6] = {0, 0x0A, 0x0B, 0x0B, 0x0C, 0x0D};
    if (action < 1 || action > 5) return finish(t, "send_voltag", fail(err, TH_ERR_NOT_SUPPORTED), err);
    int address = 0;
    if (int c = map_src(t, type, number, &address); c != 0) return finish(t, "send_voltag", fail(err, c), err);
    unsigned char list[48] = {};
    // At most 31 bytes are copied into a zeroed field of 32, so the tag stays null-terminated. A
    // null tag leaves the field all zero.
    if (tag != nullptr) std::memcpy(list, tag, std::min<size_t>(std::strlen(tag), 31));
    uint32_t what = action == 2 ? 2 : action == 3 ? 4 : 0;
    // Stores the value high byte first, as SCSI expects: 4 becomes 00 00 00 04.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            list[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put32(32, what);
    // Action 2 reduces value1 to a flag in byte 44; the other actions send it whole at byte 36.
    if (action == 2) list[44] = value1 != 0 ? 1 : 0;
    else put32(36, value1);
    put32(40, value2);
    // SCSI element type codes start at 1, hence type + 1. The mapping has already limited the
    // address to 16 bits, so two bytes hold it.
    unsigned char cdb[12] = {0xB6, uint8_t(type + 1), uint8_t(address >> 8), uint8_t(address), 0,
                             kActions[action], 0, 0, 0, 48};
    if (int c = do_scsi(t, cdb, WST_RAW_OUT, list, 48); c != 0) return finish(t, "send_voltag", fail(err, c), err);
    return 1;
}

int th__reserve(int h, int id, const void *list, int entries, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "reserve: h=0x%x, id=%d, list=0x%lx, len=%d\n", h, id, (unsigned long)(uintptr_t)list, entries);
    if (field(t, 21) == 0) return finish(t, "reserve", fail(err, TH_ERR_NOT_SUPPORTED), err);
    unsigned char cdb[12] = {0x16};
    // Id 0 reserves the whole unit and ignores the list; any other id reserves the listed elements
    // under that id.
    if (id == 0) {
        if (int c = do_scsi(t, cdb, WST_RAW_NONE, nullptr, 0); c != 0) return finish(t, "reserve", fail(err, c), err);
        return 1;
    }
    // The limit keeps the length within its 16-bit field: 8000 entries take 8000 * 8 + 2 = 64002
    // bytes.
    if (entries < 0 || entries > 8000 || (entries > 0 && list == nullptr))
        return finish(t, "reserve", fail(err, TH_ERR_ILLEGAL_REQUEST), err);
    int len = entries * 8 + 2;
    auto *data = static_cast<unsigned char *>(mm__calloc("THRESERVE", 1, len));
    if (data == nullptr) return finish(t, "reserve", fail(err, TH_ERR_NO_MEMORY), err);
    // Each entry is 8 bytes, already in the form the device takes, and follows a two-byte header.
    if (entries > 0) std::memcpy(data + 2, list, size_t(entries) * 8);
    cdb[1] = 1;
    cdb[2] = uint8_t(id);
    put16(cdb + 3, uint32_t(len));
    int c = do_scsi(t, cdb, WST_RAW_OUT, data, len);
    // Freed before the result is looked at, so success and failure both release it.
    mm__free("THRESERVE", data);
    return c != 0 ? finish(t, "reserve", fail(err, c), err) : 1;
}

// Mirrors th__reserve: id 0 releases the unit, another id sets the element bit and releases that
// reservation.
int th__release(int h, int id, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "release: h=0x%x, id=%d\n", h, id);
    if (field(t, 21) == 0) return finish(t, "release", fail(err, TH_ERR_NOT_SUPPORTED), err);
    unsigned char cdb[12] = {0x17, uint8_t(id != 0 ? 1 : 0), uint8_t(id)};
    if (int c = do_scsi(t, cdb, WST_RAW_NONE, nullptr, 0); c != 0) return finish(t, "release", fail(err, c), err);
    return 1;
}

int th__ctl_port(int h, int mte, int iee, int op, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "ctl_port: h=0x%x, mte=%d, iee=%d, op=%d\n", h, mte, iee, op);
    if (op != TH_PORT_OPEN && op != TH_PORT_CLOSE)
        return finish(t, "ctl_port", fail(err, TH_ERR_NOT_SUPPORTED), err);
    // Fields 17 and 18 tell whether the port can be opened and closed by command; if not, an
    // operator has to do it. The check on op above lets anything but open be read as close.
    if (field(t, op == TH_PORT_OPEN ? 17 : 18) == 0)
        return finish(t, "ctl_port", fail(err, TH_ERR_MANUAL_INTERVENTION_REQUIRED), err);
    int m = 0, i = 0;
    int c = map_src(t, TH_TRANSPORT, mte, &m);
    if (c == 0) c = map_src(t, TH_IMPORT_EXPORT, iee, &i);
    if (c != 0) return finish(t, "ctl_port", fail(err, c), err);
    unsigned char cdb[12] = {};
    // Field 24 selects the command form. It also affects the port offsets in the mapping, so i
    // already fits the form chosen here.
    switch (field(t, 24)) {
    case 1:
        cdb[0] = 0xDE;
        put16(cdb + 2, uint32_t(i));
        break;
    case 2:
        cdb[0] = 0x0C;
        cdb[4] = op == TH_PORT_OPEN ? 1 : 0;
        break;
    default:
        // MOVE MEDIUM with the port as both source and destination, so no medium changes place;
        // the top bits of the last byte ask for open or close.
        cdb[0] = 0xA5;
        put16(cdb + 2, uint32_t(m));
        put16(cdb + 4, uint32_t(i));
        put16(cdb + 6, uint32_t(i));
        cdb[11] = op == TH_PORT_OPEN ? 0x40 : 0x80;
        break;
    }
    if ((c = do_scsi(t, cdb, WST_RAW_NONE, nullptr, 0)) != 0) return finish(t, "ctl_port", fail(err, c), err);
    return 1;
}

int th__display(int h, int line, int blink, int scroll, const char *text, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    if (text == nullptr) text = "";
    trace(t, "display: h=0x%x, line=%d, blink=%d, scroll=%d, txt=\"%s\"\n", h, line, blink, scroll, text);
    if (!t->panel) return finish(t, "display", fail(err, TH_ERR_NOT_SUPPORTED), err);
    // Blinking and scrolling each need their panel flag and cannot be combined.
    if (line < 1 || line > t->panel_lines || (blink && !(t->panel_flags & 0x01)) ||
        (scroll && (!(t->panel_flags & 0x02) || blink)))
        return finish(t, "display", fail(err, TH_ERR_ILLEGAL_REQUEST), err);
    unsigned char list[88] = {};
    size_t tlen = std::strlen(text);
    int c = 0;
    switch (field(t, 4)) {
    case 1:
        // Two 32-character lines fit the list.
        if (8 + 32 * line > int(sizeof list)) return finish(t, "display", fail(err, TH_ERR_ILLEGAL_REQUEST), err);
        list[4] = 0x22;
        list[5] = 84;
        std::memcpy(list + 8 + 32 * (line - 1), text, std::min<size_t>(tlen, 32));
        c = mode_select(t, 0x10, list, 88);
        break;
    case 2: case 5: case 6: {
        int ty = field(t, 4);
        int size = ty == 5 ? 80 : ty == 6 ? 64 : t->panel_lines * t->panel_chars;
        // The list always carries 80 bytes of panel.
        size = std::max(size, 80);
        char *buf = panel_buffer(size);
        if (buf == nullptr) return finish(t, "display", fail(err, TH_ERR_NO_MEMORY), err);
        int l = ty == 5 ? line + 2 : ty == 6 && line > 1 ? line + 1 : line;
        int width = ty == 5 ? 20 : t->panel_chars;
        int at = (l - 1) * width;
        State *s = state();
        if (at < size && width > 0) {
            int n = std::min(width, size - at);
            // Blanks the row first so that a shorter text leaves no tail of the old one.
            std::memset(buf + at, ' ', size_t(n));
            std::memcpy(buf + at, text, std::min<size_t>(tlen, size_t(n)));
        }
        // Rows 1 to 4 own the bits 8, 4, 2 and 1, set while the row has text. This must follow
        // panel_buffer, which clears the bits when it makes a new buffer.
        if (l < 5) {
            if (tlen > 0) s->panel_valid |= 16 >> l;
            else s->panel_valid &= ~(16 >> l);
        }
        list[4] = 0x22;
        // Counts what follows this byte: the line bits, one spare byte and the 80 panel bytes.
        list[5] = 82;
        list[6] = uint8_t(s->panel_valid);
        std::memcpy(list + 8, buf, 80);
        c = mode_select(t, 0x11, list, 88);
        break;
    }
    case 3: case 4: {
        unsigned char l3[68] = {};
        // 62 bytes follow in the 68-byte list.
        l3[5] = 0x3E;
        l3[6] = uint8_t(scroll ? 34 : blink ? 0 : 33);
        if (field(t, 4) == 3) {
            // The list holds 60 characters after its header.
            size_t n = std::min<size_t>({tlen, size_t(t->panel_chars), 60});
            std::memcpy(l3 + 8, text, n);
        } else {
            char *buf = panel_buffer(32);
            if (buf == nullptr) return finish(t, "display", fail(err, TH_ERR_NO_MEMORY), err);
            if (line > 2) return finish(t, "display", fail(err, TH_ERR_ILLEGAL_REQUEST), err);
            // Two slices of 16 bytes, each with 15 characters and a closing null. The check on
            // line above keeps the write inside the 32-byte buffer.
            char *slice = buf + 16 * (line - 1);
            std::memset(slice, ' ', 15);
            std::memcpy(slice, text, std::min<size_t>(tlen, 15));
            buf[15] = buf[31] = '\0';
            // Both slices are sent, so the line not being changed keeps its earlier text.
            std::memcpy(l3 + 8, buf, 32);
        }
        c = mode_select(t, 0x10, l3, 68);
        break;
    }
    default: return finish(t, "display", fail(err, TH_ERR_NOT_SUPPORTED), err);
    }
    return c != 0 ? finish(t, "display", fail(err, c), err) : 1;
}
