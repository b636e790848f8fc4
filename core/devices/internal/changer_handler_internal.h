// The changer handle and the helpers the handler's files share.
#ifndef KD_CORE_DEVICES_CHANGER_HANDLER_INTERNAL_H
#define KD_CORE_DEVICES_CHANGER_HANDLER_INTERNAL_H

#include "core/devices/changer_handler.h"

#include <cstdint>

namespace kd::th
{

// Handle flags.
constexpr int kOpen = 0x01, kTrace = 0x02, kReport = 0x04, kRows = 0x10, kCallerHandle = 0x20,
              kFake = 0x40, kComplete = 0x80;

// Robot type whose interface has no SCSI.
constexpr int kNoScsi = 37;

struct Handle {
    int dev = -1;
    int zan = 0;
    bool zan_flag = false;
    int number = 0;
    const wst_entry *entry = nullptr;
    int robot_type = 0;
    int flags = 0;
    bool masks_known = false;
    int32_t value = 0;
    unsigned char info[WST_INFO_SIZE] = {};
    uint32_t first[4] = {}, count[4] = {};
    bool panel = false;
    int panel_lines = 0, panel_chars = 0, panel_flags = 0;
    unsigned char ok[6] = {}, move[16] = {};
    int fake[8] = {};
    int report_len[4] = {};
    int status_size = 0;
    int mode = 1; // element status mode 1 to 4
    unsigned char *status = nullptr;
    char vendor[9] = {}, product[17] = {}, revision[5] = {};
};

struct State {
    bool geometry_warned = false;
    char *panel = nullptr;
    int panel_size = 0;
    int panel_valid = 0;
    Handle *handles[TH_MAX_HANDLES] = {};
};

State *state();
// The open handle h (null with *err set).
Handle *handle(int h, int *err);
int field(const Handle *t, int n);
void trace(const Handle *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends an operation: with report errors on a failure traces it and the
// pending hardware log entry. Returns ok.
int finish(Handle *t, const char *name, int ok, int *err);

// Sends 12 command bytes; returns the converted code (0: success).
int do_scsi(Handle *t, const unsigned char *cdb, int dir, void *buf, int len, int *resid = nullptr);
// Device-layer code to handler code.
int gcode(Handle *t, int code);
// Code of a sense code and qualifier from the changer sense table
// (0: no row).
int sense_table_code(int robot_type, int asc, int ascq);
// Element number to address and back.
int map_src(Handle *t, int type, int number, int *address);
int map_dst(Handle *t, int type, int number, int *address);
int unmap(Handle *t, int address, int *type, int *number);
// Reads the operation masks into the handle.
int read_masks(Handle *t);

inline void put16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace kd::th

#endif
