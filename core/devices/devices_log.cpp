/* Hardware error log: the pending entry of a failed command, handing it
 * to the administrative server, appending entries to a device's log file
 * and printing a log as text. Layouts: core/devices/README.md. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

namespace kd::wst
{

namespace
{

// Eight bytes of magic, version at 8, length at 9 and the device's uuid at 12 to 27 make 28. The
// writer and the reader in wst__format_log both depend on this size.
constexpr int kHeaderLen = 28;
constexpr int kCommandEntry = WST_LOG_COMMAND;
constexpr uint8_t kHasCdb = WST_LOG_HAS_CDB, kHasSense = WST_LOG_HAS_SENSE,
                  kHasHost = WST_LOG_HAS_HOST, kHasPath = WST_LOG_HAS_PATH;
// The closing zero is part of the magic: all eight bytes are written and compared.
const char kMagic[8] = {'W', 'S', 'T', '-', 'L', 'O', 'G', '\0'};

// Starts a new entry by clearing the whole buffer, so it must run before anything else is filled
// in. Fields that are not set later read as zero.
void header(Record *r, int type)
{
    std::memset(r->log, 0, sizeof r->log);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm lt{};
    time_t now = tv.tv_sec;
    localtime_r(&now, &lt);
    // Hours west of Greenwich times ten, plus one in daylight time. An offset of -18000 seconds in
    // winter gives 50; -14400 in summer gives 41. Zones to the east give negative values, stored
    // modulo 256.
    int west = static_cast<int>(-lt.tm_gmtoff / 3600) * 10 + (lt.tm_isdst > 0 ? 1 : 0);
    r->log[0] = 4;
    r->log[2] = static_cast<uint8_t>(r->drive_type);
    r->log[3] = static_cast<uint8_t>(west);
    put_be32(r->log + 4, static_cast<uint32_t>(tv.tv_sec));
    put_be16(r->log + 8, static_cast<uint32_t>(tv.tv_usec / 1000));
    r->log[10] = static_cast<uint8_t>(type);
    r->log[11] = 0;
}

} // namespace

// Builds the pending entry of a command in r->log, replacing one that was not yet delivered.
// Without A_SCSI nothing is recorded and the earlier entry stays. dump_log hands the entry on.
void wst__log(Record *r, int op, const void *buf, int count, intptr_t parm, const wst_status *st,
              const unsigned char *cdb, const unsigned char *sense)
{
    if (!(r->a & A_SCSI)) return;
    header(r, kCommandEntry);
    unsigned char *e = r->log;
    put_be32(e + 12, static_cast<uint32_t>(st->code));
    put_be32(e + 16, static_cast<uint32_t>(st->resid));
    put_be32(e + 20, static_cast<uint32_t>(st->checks));
    e[26] = static_cast<uint8_t>(op);
    e[27] = static_cast<uint8_t>(r->handle);
    // Addresses are split into two words, the low one first: 0x7f0012345678 stores 0x12345678 at
    // 28 and 0x7f00 at 32.
    uint64_t b = reinterpret_cast<uintptr_t>(buf), p = static_cast<uint64_t>(parm);
    put_be32(e + 28, static_cast<uint32_t>(b));
    put_be32(e + 32, static_cast<uint32_t>(b >> 32));
    put_be32(e + 36, static_cast<uint32_t>(count));
    put_be32(e + 40, static_cast<uint32_t>(p));
    put_be32(e + 44, static_cast<uint32_t>(p >> 32));
    e[WST_LOG_FLAGS_AT] = WST_LOG_HAS_64BIT;
    // The fixed part ends at 48. The optional parts follow without gaps in the order cdb, sense,
    // host, path, each announced by a flag in byte 24; format_entry walks them in the same order,
    // so the two must change together.
    int len = 48;
    if (cdb != nullptr) {
        e[24] |= kHasCdb;
        // Twelve bytes are copied whatever the length of the command, so the caller's cdb must
        // have that many readable. The sense below needs 32 in the same way.
        std::memcpy(e + len, cdb, 12);
        len += 12;
    }
    if (sense != nullptr) {
        e[24] |= kHasSense;
        unsigned char s[32];
        std::memcpy(s, sense, 32);
        // The record holds these fields in host order; entries are big-endian.
        for (int at : {16, 26, 28, 30})
            std::swap(s[at], s[at + 1]);
        std::memcpy(e + len, s, 32);
        len += 32;
    }
    const cvu_host_id *id = nullptr;
    int err = 0;
    // A missing host id is no error: the part is left out and its flag stays clear.
    if (cvu__get_host_id(&id, &err) && id != nullptr) {
        e[24] |= kHasHost;
        uu_uuid net{};
        uu__to_network(&id->host, &net);
        std::memcpy(e + len, &net, 16);
        len += 16;
    }
    if (r->path_text[0] != '\0') {
        e[24] |= kHasPath;
        std::memcpy(e + len, r->path_text, PATH_MAX_LEN);
        // The path takes its full fixed width, and the last byte is forced to zero so that the
        // field is terminated.
        e[len + PATH_MAX_LEN - 1] = 0;
        len += PATH_MAX_LEN;
    }
    // The length must fit in one byte. The other parts come to 48 + 12 + 32 + 16 = 108, which
    // leaves at most 147 for PATH_MAX_LEN.
    e[1] = static_cast<uint8_t>(len);
    // A nonzero log_len is what makes the entry pending for dump_log.
    r->log_len = len;
}

// Delivers the pending entry to the server, to the caller's buffer, or to both. With nothing
// pending it succeeds with a length of 0.
int dump_log(Record *r, int sw, void *buf, int size, int *length, int *err)
{
    *err = 0;
    *length = 0;
    if (calls(r))
        trace(r, "dump_log: sw=%s, buf=0x%lx, buflen=0x%x\n", sw == WST_DUMP_NO_SEND ? "NO" : "DFT",
              reinterpret_cast<unsigned long>(buf), size);
    int code = 0;
    if (r->log_len > 0) {
        // A record with a nil uuid has no device to log against, so nothing is sent for it.
        if (sw != WST_DUMP_NO_SEND && uu__compare(&r->uuid, &uu__nil) != 0)
            cvcf__log_wst_event(&r->uuid, r->log, r->log_len, &code);
        if (buf != nullptr) {
            if (r->log_len > size) {
                // This replaces a code left by the send. A 108-byte entry and a 64-byte buffer end
                // here with nothing copied.
                code = WST_ERR_LOG_BUFFER_SMALL;
            } else {
                std::memcpy(buf, r->log, static_cast<size_t>(r->log_len));
                *length = r->log_len;
            }
        }
        // The entry is dropped only when all that was asked for worked. After a failure it stays
        // pending, so a later call can send it again even if only the copy had failed.
        if (code == 0) r->log_len = 0;
    }
    if (calls(r) || (errors(r) && code != 0))
        trace(r, "dump_log: returning len=%d, code=0x%x\n", *length, code);
    *err = code;
    return code == 0 ? 1 : 0;
}

} // namespace kd::wst

using namespace kd::wst;

int wst__dump_log(int handle, int sw, void *buf, int size, int *length, int *err)
{
    *length = 0;
    Record *r = record(handle, err);
    return r != nullptr ? dump_log(r, sw, buf, size, length, err) : 0;
}

// Appends ready-made entries to the device's log file, creating the file with its header when
// needed. The entries are written as they come; their layout is not checked here.
int wst__local_log_wst_event(const uu_uuid *device, const void *entries, int length, int *err)
{
    *err = 0;
    if (device == nullptr || entries == nullptr || length <= 0) {
        *err = CVCF_ERR_BAD_PARAM;
        return 0;
    }
    char uuid_text[40];
    uu__to_string(device, uuid_text);
    char path[1024];
    if (!cvcf__build_name(CVCF_NK_HARDWARE_ERRORS, uuid_text, path, sizeof path, 1, err)) return 0;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    // Writes the whole range or returns a code. Partial writes continue where they stopped, EINTR
    // is retried, and a write of 0 bytes is an error so that the loop cannot spin.
    auto write_all = [&](const unsigned char *p, size_t n) -> int {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w == 0) return WST_ERR_SHORT_WRITE;
            if (w < 0) {
                if (errno == EINTR) continue;
                return ER_SYSTEM_BASE + errno;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return 0;
    };
    off_t end = lseek(fd, 0, SEEK_END);
    int code = 0;
    // A file shorter than the header is new or was cut off, and holds no complete entry. It is
    // emptied and started again.
    if (end < kHeaderLen) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) code = ER_SYSTEM_BASE + errno;
        unsigned char h[kHeaderLen] = {};
        std::memcpy(h, kMagic, 8);
        h[8] = 1;
        h[9] = kHeaderLen;
        uu_uuid net{};
        // The uuid is stored in network order; wst__format_log converts it back.
        uu__to_network(device, &net);
        std::memcpy(h + 12, &net, 16);
        if (code == 0) code = write_all(h, sizeof h);
        // Half a header is removed, so the next call finds an empty file and starts over.
        if (code != 0 && ftruncate(fd, 0) != 0) code = ER_SYSTEM_BASE + errno;
        end = code == 0 ? kHeaderLen : 0;
    }
    if (code == 0) {
        code = write_all(static_cast<const unsigned char *>(entries), static_cast<size_t>(length));
        // Readers step from entry to entry by the length byte, so a partial entry would mislead
        // them about what follows. If 50 of 108 bytes reach a file of 136, it is cut back to 136.
        if (code != 0 && ftruncate(fd, end) != 0) code = ER_SYSTEM_BASE + errno;
    }
    ::close(fd);
    *err = code;
    return code == 0 ? 1 : 0;
}

namespace
{

// Text for descriptor 1 goes through trace, anything else straight to the descriptor. A write
// error silently drops the rest, as callers get no result.
void out(int fd, const std::string &text)
{
    if (fd == 1) {
        trace(nullptr, "%s", text.c_str());
        return;
    }
    const char *p = text.c_str();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Output is cut at 1023 characters. Text that may be longer, such as the formatted sense, has to
// be joined as a string instead of passed through here.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char b[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    return b;
}

// Entries of versions 1 and 2 were written in the writing machine's (little-endian)
// byte order; version 1 also in a fixed layout of its own. Both are turned
// into the version 4 form; 0 when a version 1 entry has an unknown length.
int normalize(const unsigned char *in, int len, unsigned char *e)
{
    auto le32 = [&](int at) {
        return uint32_t(in[at]) | (uint32_t(in[at + 1]) << 8) | (uint32_t(in[at + 2]) << 16) |
               (uint32_t(in[at + 3]) << 24);
    };
    auto le16 = [&](int at) { return uint32_t(in[at]) | (uint32_t(in[at + 1]) << 8); };
    // Version 1 has no high words for the buffer and parameter; they stay zero from this clearing.
    std::memset(e, 0, WST_LOG_ENTRY_MAX);
    if (in[0] == 2) {
        std::memcpy(e, in, static_cast<size_t>(len));
        e[0] = 4;
        put_be32(e + 4, le32(4));
        put_be16(e + 8, le16(8));
        // Text entries hold no numbers after the time, so swapping is limited to command entries
        // long enough for the fixed part.
        if (in[10] == kCommandEntry && len >= 48)
            for (int at : {12, 16, 20, 28, 32, 36, 40, 44})
                put_be32(e + at, le32(at));
        return len;
    }
    // The fixed part is 40 bytes, with 12 more for a cdb and 32 for sense, so only these four sums
    // are possible. The length alone tells which parts are present.
    if (len != 40 && len != 52 && len != 72 && len != 84) return 0;
    e[0] = 4;
    e[10] = kCommandEntry;
    // format_entry treats 90, like 0, as having no component name.
    e[11] = 90;
    put_be32(e + 4, le32(4));
    put_be16(e + 8, le16(8));
    e[26] = in[10];
    e[27] = in[12];
    put_be32(e + 12, le32(16));
    put_be32(e + 16, le32(20));
    put_be32(e + 20, le32(24));
    put_be32(e + 28, le32(28));
    put_be32(e + 36, le32(32));
    put_be32(e + 40, le32(36));
    // The fixed part grows from 40 to 48 bytes; an 84-byte entry therefore becomes 48 + 12 + 32 =
    // 92.
    int out = 48;
    if (len == 52 || len == 84) {
        e[24] |= kHasCdb;
        std::memcpy(e + out, in + 40, 12);
        out += 12;
    }
    if (len == 72 || len == 84) {
        e[24] |= kHasSense;
        // The sense sits directly after the fixed part when there is no cdb, else 12 bytes further
        // on.
        std::memcpy(e + out, in + (len == 72 ? 40 : 52), 32);
        out += 32;
    }
    e[1] = static_cast<uint8_t>(out);
    return out;
}

// Prints one entry; 0 with the code when formatting must stop.
int format_entry(const unsigned char *e, int len, int fd, int64_t earliest, const wst_entry *entry,
                 bool &text_before, int &last_day, int *err)
{
    unsigned char converted[WST_LOG_ENTRY_MAX];
    if (e[0] == 1 || e[0] == 2) {
        int n = normalize(e, len, converted);
        if (n == 0) {
            out(fd, fmt("(wst__format_log) unexpected entry len -- %d!\n", len));
            *err = WST_ERR_BAD_PARAM;
            return 0;
        }
        e = converted;
        len = n;
    } else if (e[0] != 3 && e[0] != 4) {
        out(fd, fmt("entry version %d unrecognized (%d expected)\n", e[0], 4));
        *err = WST_ERR_BAD_PARAM;
        return 0;
    }
    static const char *const labels[] = {"System:       ", "Hostname:     ", "Release:      ",
                                         "Version:      ", "Machine:      ", "Inquiry info: "};
    int type = e[10];
    time_t t = static_cast<time_t>(be32(e + 4));
    auto time_line = [&]() {
        tm lt{};
        localtime_r(&t, &lt);
        // A blank line separates days. Callers start last_day at -1, which matches no day, so the
        // first time line also gets one.
        if (lt.tm_yday != last_day) out(fd, "\n");
        last_day = lt.tm_yday;
        char f[128], s[128];
        // The text is formatted twice: this pass puts in the day and the milliseconds and leaves
        // single percent signs for strftime, as in "%a %b 5, %Y at %H:%M:%S.042 (%Z)".
        std::snprintf(f, sizeof f, "%%a %%b %d, %%Y at %%H:%%M:%%S.%03d (%%Z)", lt.tm_mday,
                      be16(e + 8));
        strftime(s, sizeof s, f, &lt);
        out(fd, fmt("%s  devtype: %d\n", s, e[2]));
    };
    if (type < kCommandEntry) {
        // A run of text entries shares one time line; text_before carries that between calls until
        // a command entry resets it.
        if (!text_before) time_line();
        text_before = true;
        // The text need not be terminated, so the search stops at the end of the entry. Both
        // callers make sure that len is at least 12.
        std::string text(reinterpret_cast<const char *>(e + 12),
                         strnlen(reinterpret_cast<const char *>(e + 12), static_cast<size_t>(len - 12)));
        out(fd, fmt("   %s%s\n", labels[type], text.c_str()));
        return 1;
    }
    if (type != kCommandEntry) {
        out(fd, fmt("   entry type %d unrecognized\n", type));
        // An unknown type is only noted, and formatting goes on with the next entry.
        return 1;
    }
    if (len < 48) {
        out(fd, fmt("(wst__format_log) unexpected entry len -- %d!\n", len));
        *err = WST_ERR_BAD_PARAM;
        return 0;
    }
    // The time limit applies to command entries only; text entries have already been printed
    // above.
    if (static_cast<int64_t>(t) < earliest) return 1;
    if (text_before) out(fd, "\n");
    text_before = false;
    time_line();
    wst_status st{static_cast<int32_t>(be32(e + 12)), static_cast<int32_t>(be32(e + 16)),
                  static_cast<int32_t>(be32(e + 20))};
    int flags = e[24], op = e[26];
    int at = 48;
    const unsigned char *cdb = nullptr, *sense = nullptr, *host = nullptr;
    const char *path = nullptr;
    // A part is taken only if its flag is set and it fits in the entry. With all four present they
    // start at 48, 60, 92 and 108.
    if ((flags & kHasCdb) && at + 12 <= len) cdb = e + at, at += 12;
    if ((flags & kHasSense) && at + 32 <= len) sense = e + at, at += 32;
    if ((flags & kHasHost) && at + 16 <= len) host = e + at, at += 16;
    if ((flags & kHasPath) && at + PATH_MAX_LEN <= len) path = reinterpret_cast<const char *>(e + at);
    char host_name[256] = {};
    if (host != nullptr) {
        uu_uuid u{}, net{};
        std::memcpy(&net, host, 16);
        uu__from_network(&u, &net);
        int e2 = 0;
        // A host that cannot be named is shown by its uuid.
        if (!cvcf__host_uuid_to_name(&u, host_name, &e2)) uu__to_string(&u, host_name);
    }
    std::string who;
    const char *component = e[11] != 0 && e[11] != 90 ? cvu__component_name(e[11]) : nullptr;
    if (component != nullptr && *component != '\0') who = std::string(component) + ": ";
    if (path != nullptr) {
        std::string p(path, strnlen(path, PATH_MAX_LEN));
        // A path without a colon gets the host in front: "/dev/nst0" on host "alpha" becomes
        // "alpha:/dev/nst0".
        if (host != nullptr && p.find(':') == std::string::npos) p = host_name + (":" + p);
        who += p + ", ";
    }
    out(fd, fmt("   %sargs to wst__exec: handle=0x%x\n", who.c_str(), e[27]));
    if (host != nullptr) out(fd, fmt("      accessed via host %s\n", host_name));
    out(fd, fmt("      op=%s, buf=0x%x%x, count=%d (0x%x), parm=0x%x%x\n", wst__get_op(op),
                be32(e + 32), be32(e + 28), static_cast<int>(be32(e + 36)), be32(e + 36),
                be32(e + 44), be32(e + 40)));
    if (cdb != nullptr)
        out(fd, fmt("   cdb: %s\n", wst__get_cdb(cdb)));
    else
        out(fd, op == WST_OP_READ || op == WST_OP_WRITE ? "   cdb: [not logged for read/write commands]\n"
                                                       : "   cdb: [not logged]\n");
    if (sense != nullptr) {
        unsigned char s[SENSE_MAX] = {};
        std::memcpy(s, sense, 32);
        int actual = s[7] + 8;
        // Byte 7 counts the bytes after the first eight. A value of 88 means 96 bytes of sense,
        // but only 32 were kept, so it is lowered to 24 to match, and the note gives the real
        // length.
        if (actual > 32) s[7] = 24;
        char text[2048];
        wst__format_sense(-1, entry, s, text, 6, sizeof text);
        out(fd, std::string("   sense data: ") + (actual > 32 ? fmt("\n      (note: actual sense len = %d; only the first 32 bytes are logged.)", actual) : "") + "\n" + text);
    } else {
        out(fd, st.code == WST_ERR_CHECK_CONDITION ? "   sense data: [not logged?!?]\n"
                                                   : "   sense data: [not logged]\n");
    }
    out(fd, fmt("   returned status: %s\n", wst__get_status(&st, 6)));
    return 1;
}

} // namespace

// Prints one entry from buf when fd_in is negative, else a whole log file. *done counts the bytes
// of entries handled, without the file header.
int wst__format_log(int fd_in, const void *buf, int size, int fd_out, int *done, int64_t earliest,
                    const wst_entry *entry, int *err)
{
    *err = 0;
    if (done != nullptr) *done = 0;
    bool text_before = false;
    int last_day = -1;
    if (fd_in < 0) {
        const auto *e = static_cast<const unsigned char *>(buf);
        // The null test must come first, since the later ones read the entry's length byte.
        if (buf == nullptr || size < 12 || e[1] > size || e[1] < 12) {
            *err = WST_ERR_LOG_BUFFER_SMALL;
            return 0;
        }
        if (!format_entry(e, e[1], fd_out, earliest, entry, text_before, last_day, err)) return 0;
        out(fd_out, "\n");
        if (done != nullptr) *done = e[1];
        return 1;
    }
    // An unfinished entry is always shorter than WST_LOG_ENTRY_MAX, so there is room for it and
    // another 1024 bytes.
    unsigned char block[1024 + WST_LOG_ENTRY_MAX];
    int have = 0;
    bool first = true;
    int total = 0;
    for (;;) {
        ssize_t n = ::read(fd_in, block + have, 1024);
        if (n < 0) {
            *err = ER_SYSTEM_BASE + errno;
            return 0;
        }
        if (n == 0 && first) {
            out(fd_out, "Log file is empty.\n");
            return 1;
        }
        have += static_cast<int>(n);
        int at = 0;
        if (first) {
            first = false;
            // Only the first block can hold the header. Without the magic, the data is read as
            // entries from byte 0.
            if (have >= kHeaderLen && std::memcmp(block, kMagic, 8) == 0) {
                uu_uuid u{}, net{};
                std::memcpy(&net, block + 12, 16);
                uu__from_network(&u, &net);
                char name[256] = {};
                int e2 = 0;
                if (cvcf__dev_uuid_to_name(&u, name, &e2)) {
                    out(fd_out, fmt("%s hardware error log for \"%s\", version %d\n", "Keldrin", name,
                                    block[8]));
                } else {
                    char text[40];
                    uu__to_string(&u, text);
                    const char *why = er__text_from_code(e2);
                    out(fd_out, fmt("%s hardware error log for uuid %s, version %d;\n", "Keldrin",
                                    text, block[8]));
                    out(fd_out, fmt(" %s\n", why != nullptr ? why : ""));
                }
                cvcf_device_info *info = nullptr;
                // The device details are an extra: if they cannot be read, the line is left out
                // and formatting continues.
                if (cvcf__read_device_info(&cvd__admin_cdesc, &u, &info, &e2) && info != nullptr) {
                    std::string line = fmt("     %s %s", info->vendor, info->product);
                    if (info->prom[0] != '\0') line += fmt(", prom/firmware id %s", info->prom);
                    if (info->serial[0] != '\0') line += fmt(", serial number %s", info->serial);
                    out(fd_out, line + "\n");
                    cvcf__free_device_info(&info);
                }
                out(fd_out, "\n");
                at = kHeaderLen;
            }
        }
        while (at + 2 <= have) {
            int len = block[at + 1];
            if (block[at] < 1 || block[at] > 4) {
                out(fd_out, fmt("entry version %d unrecognized (%d expected)\n", block[at], 4));
                *err = WST_ERR_BAD_PARAM;
                return 0;
            }
            // A length of 0 would keep the loop in place, and one above the maximum might never
            // fit in the block, so both end the run.
            if (len < 12 || len > WST_LOG_ENTRY_MAX) {
                out(fd_out, fmt("(wst__format_log) unexpected entry len -- %d!\n", len));
                *err = WST_ERR_BAD_PARAM;
                return 0;
            }
            // The entry continues in the next read. With the header and entries of 108 bytes, a
            // full first read handles nine, reaches byte 1000 and carries 24 bytes over.
            if (at + len > have) break;
            if (!format_entry(block + at, len, fd_out, earliest, entry, text_before, last_day, err))
                return 0;
            at += len;
            total += len;
        }
        // The remainder moves to the front, where the next read appends to it. Source and target
        // can overlap, hence memmove.
        std::memmove(block, block + at, static_cast<size_t>(have - at));
        have -= at;
        if (n == 0) break;
    }
    if (done != nullptr) *done = total;
    return 1;
}

// Copies the record's identification into a new block that passes to the caller through *rec,
// which is null on failure.
int wst__make_device_info(int handle, unsigned char **rec, int *err)
{
    *rec = nullptr;
    Record *r = record(handle, err);
    if (r == nullptr) return 0;
    auto *p = static_cast<unsigned char *>(mm__calloc("CVwst/device info", 1, WST_DEVICE_INFO_SIZE));
    if (p == nullptr) {
        *err = 12;
        return 0;
    }
    // The fields lie at fixed offsets, each starting where the one before ends: 0, 9, 26, 31 and
    // 51. The last ends at 82, so WST_DEVICE_INFO_SIZE must be at least that; bytes beyond stay
    // zero from the allocation.
    std::memcpy(p, r->vendor, 9);
    std::memcpy(p + 9, r->product, 17);
    std::memcpy(p + 26, r->revision, 5);
    std::memcpy(p + 31, r->vendor_bytes, 20);
    std::memcpy(p + 51, r->serial, 31);
    *rec = p;
    return 1;
}
