// What the virtual provider shares with its two back ends: the per-handle
// context, the command rows and the sense helpers.
#ifndef KD_CORE_DEVICES_INTERNAL_VIRTUAL_DEVICES_INTERNAL_H
#define KD_CORE_DEVICES_INTERNAL_VIRTUAL_DEVICES_INTERNAL_H

#include "core/devices/virtual_devices.h"

#include <cstdint>
#include <cstdio>

namespace kd::rvd
{

struct Context;

// Row flags.
constexpr uint8_t kResetSense = 0x01;
constexpr uint8_t kWrites = 0x02;
constexpr uint8_t kMoves = 0x04;
constexpr uint8_t kNeedsMedium = 0x08;
constexpr uint8_t kSigned = 0x10;

// One command: handler, code, length field and reserved-bit masks (a set
// bit must be zero in that byte of the command block).
struct Row {
    int (*handler)(Context *c, int *err);
    uint8_t code;
    uint8_t length_at;
    uint8_t length_width;
    uint8_t flags;
    uint8_t masks[12];
};

// Sense keys.
constexpr int kNoSense = 0;
constexpr int kNotReady = 2;
constexpr int kMediumError = 3;
constexpr int kIllegalRequest = 5;
constexpr int kDataProtect = 7;
constexpr int kBlankCheck = 8;

// Trace switches.
constexpr int kTraceCommands = 0x1;
constexpr int kTraceErrors = 0x2;
constexpr int kTraceFiles = 0x4;
constexpr int kTraceData = 0x8;

struct Identity {
    char product[16];
    char revision[8];
};

struct Context {
    qde_device *device;
    int mode;
    uint16_t map[256];
    char *raw;      // attach point, ':' restored
    char *relpath;  // the object's per-object file name
    char serial[33];
    void *state;    // the back end's
    const Row *table;
    int (*exec)(Context *c, int *err);
    const Identity *identity;
    int trace;      // kTrace* bits
    FILE *trace_file;
    const Row *row;
    unsigned char sense[64];
    unsigned char cdb[12];
    int32_t length;
    unsigned char *buf;
    int buf_len;    // what the caller gave
    bool library;
};

// Resets the sense data (0x70, additional length 21).
void reset_sense(Context *c);
// Builds sense (key, information unless RVD_NO_INFO, code, qualifier) and
// sets *err to the check-condition code; returns 0.
int gen_sense(Context *c, int key, uint32_t info, int asc, int ascq, int *err);
// Sense-key specific field: C/D, field pointer, bit pointer (<0: none).
void rvd__gen_sks(Context *c, int cd, int field, int bit);
// Illegal request (asc, ascq) at field, bit (C/D 1); returns 0.
int illegal(Context *c, int asc, int ascq, int field, int bit, int *err);
// One trace line when a trace file is open and any of the switches is on.
void rvd__wt(Context *c, int switches, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies min(length, size, buffer) bytes of reply to the caller.
void reply(Context *c, const void *data, int size);
// Big-endian helpers.
inline uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace kd::rvd

namespace kd::rvt
{
int rvt__open(rvd::Context *c, int *err);
int rvt__close(rvd::Context *c, int *err);
} // namespace kd::rvt

namespace kd::rvl
{
int rvl__open(rvd::Context *c, int *err);
int rvl__close(rvd::Context *c, int *err);
} // namespace kd::rvl

#endif
