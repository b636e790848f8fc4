// The scripted SCSI device of the device layer's tests.
#include "core/testsupport/scripted_device.h"
#include "core/devices/internal/devices_internal.h"
#include "driver/internal/driver_internal.h"
#include "testsupport/scratch_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <linux/fs.h>
#include <scsi/sg.h>

namespace kd_test
{

namespace
{

// One object holds the state behind the virtual provider, the front and the sg calls, so what a
// test queues or reads back is the same whichever way the command came. It is built on first use.
ScriptedDevice &device()
{
    static ScriptedDevice d;
    return d;
}

// Fixed-width INQUIRY text: cut at n bytes, padded with spaces and not NUL-terminated. "TAPE" in
// 16 bytes is followed by 12 spaces.
void put_text(uint8_t *p, const std::string &s, size_t n)
{
    std::memset(p, ' ', n);
    std::memcpy(p, s.data(), std::min(n, s.size()));
}

Bytes inquiry(const ScriptedDevice &d, const uint8_t *cdb)
{
    // With the EVPD bit set the serial number page is returned whatever page code was asked for.
    // Serial "SN0001" gives 10 bytes, with 6 in the length byte.
    if (cdb[1] & 1) {
        Bytes page(4 + d.serial.size());
        page[1] = 0x80;
        page[3] = static_cast<uint8_t>(d.serial.size());
        std::memcpy(page.data() + 4, d.serial.data(), d.serial.size());
        return page;
    }
    if (!d.inquiry_override.empty()) return d.inquiry_override;
    Bytes q(56, 0);
    q[0] = static_cast<uint8_t>(d.peripheral_type);
    q[1] = 0x80;
    q[2] = 2;
    // The additional length counts the bytes after byte 4: 56 - 5 = 51.
    q[4] = 51;
    put_text(q.data() + 8, d.vendor, 8);
    put_text(q.data() + 16, d.product, 16);
    put_text(q.data() + 32, d.revision, 4);
    return q;
}

// Answers one block: fills buf (count bytes) and returns the answer's kind.
Answer answer(const uint8_t *cdb, int cdb_len, void *buf, int count, bool out)
{
    ScriptedDevice &d = device();
    // Recorded before an answer is chosen, so blocks that end in a check condition or busy show up
    // in sent as well.
    d.sent.emplace_back(cdb, cdb + cdb_len);
    if (out && buf != nullptr && count > 0) {
        const auto *b = static_cast<const uint8_t *>(buf);
        d.last_out.assign(b, b + count);
    }
    Answer a;
    auto it = d.next.find(cdb[0]);
    // A queued answer goes before the tables and is used once. REQUEST SENSE is left out, so an
    // answer queued under 0x03 is not taken here; its reply comes from pending_sense.
    if (cdb[0] != 0x03 && it != d.next.end() && !it->second.empty()) {
        a = it->second.front();
        it->second.pop_front();
    } else {
        switch (cdb[0]) {
        case 0x03:
            // Sense is handed out once; a second REQUEST SENSE gets key 0, no sense.
            a.data = d.pending_sense.empty() ? sense_data(0, 0, 0) : d.pending_sense;
            d.pending_sense.clear();
            break;
        case 0x12:
            a.data = inquiry(d, cdb);
            break;
        case 0x1A: {
            // The mask drops the page control bits and keeps the page code: 0xC1 looks up page 1.
            // A page missing from the table is refused as an illegal request, invalid field in the
            // command block (5/24/00).
            auto p = d.mode_pages.find(cdb[2] & 0x3F);
            if (p == d.mode_pages.end()) {
                a.kind = Answer::CHECK;
                a.sense = sense_data(5, 0x24, 0);
            } else {
                a.data = p->second;
            }
            break;
        }
        case 0x4D: {
            auto p = d.log_pages.find(cdb[2] & 0x3F);
            if (p == d.log_pages.end()) {
                a.kind = Answer::CHECK;
                a.sense = sense_data(5, 0x24, 0);
            } else {
                a.data = p->second;
            }
            break;
        }
        case 0x05:
            a.data = d.block_limits;
            break;
        case 0x08:
            a.data = d.read_data;
            break;
        case 0x0A:
            // Writes are appended without block boundaries. A queued answer for WRITE bypasses
            // this, so the bytes of a failed write are in last_out but not in written.
            if (buf != nullptr && count > 0)
                d.written.insert(d.written.end(), static_cast<uint8_t *>(buf),
                                 static_cast<uint8_t *>(buf) + count);
            break;
        case 0xA2:
            a.kind = Answer::CHECK;
            // Illegal request, invalid operation code (5/20/00): the device acts as one that does
            // not know the command.
            a.sense = sense_data(5, 0x20, 0);
            break;
        // Other commands succeed without data; a data-in buffer they bring is zeroed below.
        default:
            break;
        }
    }
    // The sense stays pending until a REQUEST SENSE fetches it, a later check condition replaces
    // it, or sg_ioctl delivers it with the command.
    if (a.kind == Answer::CHECK) d.pending_sense = a.sense;
    if (a.kind == Answer::DATA && !out && buf != nullptr && count > 0) {
        // The whole buffer is cleared first, so an answer shorter than count is zero-padded and a
        // longer one is cut.
        std::memset(buf, 0, static_cast<size_t>(count));
        if (!a.data.empty())
            std::memcpy(buf, a.data.data(), std::min<size_t>(a.data.size(), static_cast<size_t>(count)));
    }
    return a;
}

int provider_open(const char *, int, int *handle, int *err)
{
    *handle = 77;
    *err = 0;
    return 1;
}
int provider_close(int, int *err)
{
    *err = 0;
    return 1;
}
// The provider's exec call carries no direction, so it is derived from the operation code. A
// data-out command missing here would be taken as data-in and have its caller's buffer
// overwritten.
bool data_out(int opcode)
{
    return opcode == 0x0A || opcode == 0x15 || opcode == 0x4C || opcode == 0xB5 || opcode == 0x16 ||
           opcode == 0xB6;
}

// Maps an answer to the code the virtual provider reports. HOST has no counterpart on this path
// and comes out as 0, the same as DATA.
int provider_code(const Answer &a)
{
    return a.kind == Answer::CHECK  ? WST_UERR_CHECK_CONDITION
           : a.kind == Answer::BUSY ? WST_UERR_BUSY
           : a.kind == Answer::CODE ? a.code
                                    : 0;
}

int provider_exec(int, const unsigned char *cdb, int cdb_len, void *buf, int count, int *err)
{
    *err = provider_code(answer(cdb, cdb_len, buf, count, data_out(cdb[0])));
    return *err == 0;
}
int provider_set_mode(int, int, int, int *err)
{
    *err = 0;
    return 1;
}
int provider_test(const char *name, int *err)
{
    *err = 0;
    // Only the first 8 characters are compared, so "scripted0" belongs to this provider too.
    return std::strncmp(name, "scripted", 8) == 0;
}

const wst_virtual_ops kProvider = {provider_open, provider_close, provider_exec, provider_set_mode,
                                   provider_test};

// In front of another provider: the provider behind and the names of the
// handles it gave out.
struct Front {
    const wst_virtual_ops *behind = nullptr;
    std::map<int, std::string> names;
};

Front &front()
{
    static Front f;
    return f;
}

// Handles are matched by the name they were opened under, looked up at each command, so a test can
// change scripted().front while devices are open. An empty front name matches none.
bool fronted(int handle)
{
    auto n = front().names.find(handle);
    return n != front().names.end() && !device().front.empty() && n->second == device().front;
}

int front_open(const char *name, int flags, int *handle, int *err)
{
    int ok = front().behind->wst_open(name, flags, handle, err);
    if (ok) front().names[*handle] = name;
    return ok;
}
int front_close(int handle, int *err)
{
    // Forgotten before the close, so a handle number given out again does not carry the old name.
    front().names.erase(handle);
    return front().behind->wst_close(handle, err);
}
int front_exec(int handle, const unsigned char *cdb, int cdb_len, void *buf, int count, int *err)
{
    if (fronted(handle)) {
        ScriptedDevice &d = device();
        auto it = d.next.find(cdb[0]);
        // REQUEST SENSE is answered here only while scripted sense is pending; otherwise it must
        // reach the device behind, which holds the sense of its own errors.
        bool scripted_sense = cdb[0] == 0x03 && !d.pending_sense.empty();
        bool queued = cdb[0] != 0x03 && it != d.next.end() && !it->second.empty();
        if (queued && it->second.front().through) {
            // Done by the device behind, answered as the script says.
            Answer a = it->second.front();
            it->second.pop_front();
            d.sent.emplace_back(cdb, cdb + cdb_len);
            int e = 0;
            // The command really takes effect behind, for example moving the tape, but its result
            // in e is dropped in favour of the scripted one.
            front().behind->exec_cdb(handle, cdb, cdb_len, buf, count, &e);
            if (a.kind == Answer::CHECK) d.pending_sense = a.sense;
            *err = provider_code(a);
            return *err == 0;
        }
        // provider_exec records the block itself, so the push below is for blocks passed on;
        // either way a block enters sent once.
        if (scripted_sense || queued) return provider_exec(handle, cdb, cdb_len, buf, count, err);
        d.sent.emplace_back(cdb, cdb + cdb_len);
    }
    return front().behind->exec_cdb(handle, cdb, cdb_len, buf, count, err);
}
int front_set_mode(int handle, int mode, int arg, int *err)
{
    return front().behind->set_mode(handle, mode, arg, err);
}
int front_test(const char *name, int *err)
{
    return front().behind->wst_test(name, err);
}

const wst_virtual_ops kFront = {front_open, front_close, front_exec, front_set_mode, front_test};

// The path is only noted and no node is opened; 1000 is a made-up descriptor that sg_ioctl and
// sg_close ignore.
int sg_open(const char *path, int)
{
    device().opened.push_back(path);
    return 1000;
}
int sg_close(int)
{
    return 0;
}
int sg_ioctl(int, unsigned long request, void *arg)
{
    if (request == SG_GET_RESERVED_SIZE) {
        *static_cast<int *>(arg) = device().reserved_size;
        return 0;
    }
    if (request == BLKSECTGET) {
        *static_cast<int *>(arg) = device().max_request;
        return 0;
    }
    if (request == SG_GET_SG_TABLESIZE) {
        *static_cast<int *>(arg) = device().sg_tablesize;
        return 0;
    }
    if (request != SG_IO) {
        errno = EINVAL;
        return -1;
    }
    auto *h = static_cast<sg_io_hdr_t *>(arg);
    // Checked before answer() runs, so a transfer that is too large is neither recorded in sent
    // nor uses up a queued answer.
    if (device().sg_largest > 0 && h->dxfer_len > unsigned(device().sg_largest)) {
        errno = EINVAL;
        return -1;
    }
    device().timeouts.push_back(h->timeout);
    Answer a = answer(h->cmdp, h->cmd_len, h->dxferp, static_cast<int>(h->dxfer_len),
                      h->dxfer_direction == SG_DXFER_TO_DEV);
    h->status = a.kind == Answer::CHECK ? 0x02 : a.kind == Answer::BUSY ? 0x08 : 0;
    // An explicit status replaces the one derived from the kind; the default of -1 leaves that one
    // in place.
    if (a.status >= 0) h->status = static_cast<unsigned char>(a.status);
    h->host_status = static_cast<unsigned short>(a.kind == Answer::HOST ? a.host_status : 0);
    h->driver_status = 0;
    h->sb_len_wr = 0;
    // The residual is the scripted number as it stands; it is not worked out from a short data
    // answer.
    h->resid = a.resid;
    ScriptedDevice &d = device();
    if (a.kind == Answer::CHECK && d.sg_sense == ScriptedDevice::WITH_COMMAND && h->sbp != nullptr) {
        // Autosense: delivered here, so nothing stays pending on the device.
        size_t n = std::min<size_t>(h->mx_sb_len, a.sense.size());
        std::memcpy(h->sbp, a.sense.data(), n);
        h->sb_len_wr = static_cast<unsigned char>(n);
        h->driver_status = 0x08; // DRIVER_SENSE
        d.pending_sense.clear();
    }
    return 0;
}

const kd::drv::SgCalls kSgCalls = {sg_open, sg_ioctl, sg_close};

} // namespace

Answer scripted_answer(const uint8_t *cdb, int cdb_len, void *buf, int count, bool out)
{
    return answer(cdb, cdb_len, buf, count, out);
}

const wst_virtual_ops *scripted_front(const wst_virtual_ops *behind)
{
    // Starts with an empty handle table, so devices opened before this call are not recognised as
    // the front's. The table behind is kept by pointer and must outlive its use.
    front() = Front{behind, {}};
    return &kFront;
}

Answer check_answer(int key, int asc, int ascq)
{
    Answer a;
    a.kind = Answer::CHECK;
    a.sense = sense_data(key, asc, ascq);
    return a;
}

// Builds 32 bytes in the current-error fixed format. The information field is big-endian and
// written even when its valid bit is clear: 0x1234 gives 00 00 12 34, and -1 gives four FF bytes.
// byte2_flags shares byte 2 with the key, so it should use only the bits above the low four.
Bytes sense_data(int key, int asc, int ascq, int32_t info, bool info_valid, uint8_t byte2_flags)
{
    Bytes s(32, 0);
    s[0] = static_cast<uint8_t>(0x70 | (info_valid ? 0x80 : 0));
    s[2] = static_cast<uint8_t>(key | byte2_flags);
    s[3] = static_cast<uint8_t>(uint32_t(info) >> 24);
    s[4] = static_cast<uint8_t>(uint32_t(info) >> 16);
    s[5] = static_cast<uint8_t>(uint32_t(info) >> 8);
    s[6] = static_cast<uint8_t>(info);
    // The additional sense length counts what follows byte 7: 32 - 8 = 24.
    s[7] = 24;
    s[12] = static_cast<uint8_t>(asc);
    s[13] = static_cast<uint8_t>(ascq);
    return s;
}

std::vector<Bytes> ScriptedDevice::sent_with(int opcode) const
{
    std::vector<Bytes> out;
    for (const Bytes &b : sent)
        if (!b.empty() && b[0] == opcode) out.push_back(b);
    return out;
}

ScriptedDevice &scripted()
{
    return device();
}

void reset_scripted()
{
    // Assigned in place, so references from scripted() stay valid, while queued answers, records
    // and the front name go back to their defaults.
    device() = ScriptedDevice{};
    ScriptedDevice &d = device();
    // Header and block descriptor of a variable-block drive.
    d.mode_pages[0] = Bytes{11, 0, 0x10, 8, 0x8C, 0, 0, 0, 0, 0, 0, 0};
    // The list of supported log pages: a 4-byte header with length 2, then page codes 0 and 2.
    d.log_pages[0] = Bytes{0, 0, 0, 2, 0x00, 0x02};
}

const wst_virtual_ops *scripted_provider()
{
    return &kProvider;
}

void use_scripted_sg(bool on)
{
    kd::drv::set_sg_calls(on ? &kSgCalls : nullptr);
}

void scripted_pass_through(const std::string &root, const std::string &address, int type,
                           const std::string &node, const std::string &name)
{
    std::string dev = root + "/sys/bus/scsi/devices/" + address;
    std::string run = root + "/run";
    // Parents come before children because mkdir makes one level at a time. Its result is ignored,
    // so a second device can share the tree; root itself must exist.
    for (const std::string &d : {root + "/sys", root + "/sys/bus", root + "/sys/bus/scsi",
                                 root + "/sys/bus/scsi/devices", dev, dev + "/scsi_generic",
                                 dev + "/scsi_generic/" + node, run, run + "/map"})
        mkdir(d.c_str(), 0755);
    auto write = [](const std::string &path, const std::string &text) {
        if (FILE *f = std::fopen(path.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    };
    write(dev + "/type", std::to_string(type) + "\n");
    std::string link = run + "/" + name;
    // symlink fails on an existing name, so a link left by an earlier call is removed first.
    unlink(link.c_str());
    if (symlink(("/dev/" + node).c_str(), link.c_str()) != 0) return;
    write(run + "/map/" + address, "DeviceName=" + name + "\nType=" +
                                       (type == 1 ? "TapePeripheral" : "MediumChangerPeripheral") + "\n");
    // These variables hold for the whole process; a later call with another root replaces them.
    setenv("KDSYSFS", (root + "/sys").c_str(), 1);
    setenv("KDRUNDIR", run.c_str(), 1);
    use_scripted_sg(true);
}

std::string drive_line(const std::string &name, const std::string &vendor,
                       const std::string &product, const std::map<int, int> &fields)
{
    std::string line = "\"" + name + "\" \"" + vendor + "\" \"" + product + "\"";
    for (int i = 0; i < WST_DRIVE_FIELDS; ++i) {
        // Fields not given are written as 0, and keys outside the range are ignored: {{0, 5}}
        // gives a 5 followed by zeros.
        auto f = fields.find(i);
        line += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    return line + "\n";
}

bool use_scripted_drive(const std::string &root)
{
    // An existing directory counts as failure too, so each call needs a fresh root.
    if (mkdir((root + "/device").c_str(), 0700) != 0) return false;
    write_file(root + "/device/kd_drives",
               "version 8\n" + drive_line("canned", "", "canned", {{0, 5}}));
    reset_scripted();
    if (wst__init() != WST_VERSION) return false;
    int err = 0;
    return wst__set_virtual_devices(scripted_provider(), &err) != 0;
}

} // namespace kd_test
