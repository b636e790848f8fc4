// A SCSI tape drive or changer stand-in for the device and media tests. It
// answers command blocks from tables (inquiry data, mode and log pages,
// one-shot answers per operation code) and records every block it was
// sent. It plugs in as the virtual provider (names starting "scripted"),
// through the replaceable sg calls as the pass-through driver (SG_IO
// answered from the same tables as the kernel does: the sense of a check
// condition delivered with the command and no longer pending; the limits
// from fields), or in
// front of another provider, where it answers only what a test queued for
// one device and lets the provider behind answer the rest (the answers a
// virtual library or tape never gives: door, hardware and drive faults).
#ifndef KD_CORE_TESTSUPPORT_SCRIPTED_DEVICE_H
#define KD_CORE_TESTSUPPORT_SCRIPTED_DEVICE_H

#include "core/devices/devices.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kd_test
{

using Bytes = std::vector<uint8_t>;

// One scripted answer to a command block.
struct Answer {
    enum Kind { DATA, CHECK, BUSY, HOST, CODE } kind = DATA;
    Bytes data;        // DATA: the bytes returned (data-in commands)
    Bytes sense;       // CHECK: the sense data REQUEST SENSE then returns
    int host_status = 0; // HOST: the sg host status (pass-through only)
    int resid = 0;       // the sg residual (pass-through only; below 0: overrun)
    int status = -1;     // DATA: a SCSI status other than the kind's (pass-through only)
    int code = 0;        // CODE: what the virtual provider reports (a device-layer code)
    bool through = false; // in front of a provider: the block is carried out behind first
};

// Fixed-format sense: key, code, qualifier; info set when info_valid.
Bytes sense_data(int key, int asc, int ascq, int32_t info = 0, bool info_valid = false,
                 uint8_t byte2_flags = 0);
// A check condition with that sense.
Answer check_answer(int key, int asc, int ascq);

struct ScriptedDevice {
    int peripheral_type = 1; // 1 tape, 8 changer
    std::string vendor = "SCRIPTED", product = "TAPE", revision = "0001";
    std::string serial = "SN0001";
    Bytes inquiry_override; // used as is when not empty
    std::map<int, Bytes> mode_pages; // page code: the whole MODE SENSE reply
    std::map<int, Bytes> log_pages;  // page code: the LOG SENSE reply
    std::map<int, std::deque<Answer>> next; // opcode: one-shot answers, first first
    Bytes read_data;                  // what READ returns (count bytes, zero-padded)
    Bytes written;                    // what WRITE received
    Bytes last_out;                   // the data-out bytes of the last command
    std::vector<Bytes> sent;          // every command block, in order
    Bytes pending_sense;              // what the next REQUEST SENSE answers
    int reserved_size = 0x100000;     // SG_GET_RESERVED_SIZE
    int max_request = 0x100000;       // BLKSECTGET (bytes)
    int sg_tablesize = 2048;          // SG_GET_SG_TABLESIZE
    int sg_largest = 0;               // SG_IO fails with EINVAL above this many bytes (0: never)
    Bytes block_limits = {0, 0x10, 0, 0, 0, 1}; // READ BLOCK LIMITS
    // How SG_IO gives the sense of a check condition. The kernel delivers it
    // with the command (autosense) and the device then holds nothing; a
    // driver that leaves it pending for REQUEST SENSE is the other case.
    enum SenseDelivery { WITH_COMMAND, LEFT_PENDING } sg_sense = WITH_COMMAND;
    std::vector<unsigned> timeouts;   // SG_IO timeouts (ms), in order
    std::vector<std::string> opened;  // paths the sg calls opened
    std::string front;                // in front of a provider: the device name served

    // The blocks sent with this operation code.
    std::vector<Bytes> sent_with(int opcode) const;
    void clear_sent() { sent.clear(); }
};

// The one device the providers below answer for.
ScriptedDevice &scripted();
void reset_scripted();

// The virtual provider table that serves scripted().
const wst_virtual_ops *scripted_provider();

// A provider table that puts scripted() in front of behind: the blocks sent
// to the device opened by the name scripted().front are recorded in sent,
// and take the one-shot answer queued for their operation code (REQUEST
// SENSE the sense of a scripted check condition) when there is one; every
// other block, and every other device, goes to behind. One front at a time.
const wst_virtual_ops *scripted_front(const wst_virtual_ops *behind);

// Answers one command block as both providers do: fills buf (count bytes)
// for data-in commands, records data-out, and returns the answer.
Answer scripted_answer(const uint8_t *cdb, int cdb_len, void *buf, int count, bool out);

// Installs the scripted sg calls (null: the real ones again).
void use_scripted_sg(bool on);
// A device of a fake sysfs tree below root (KDSYSFS) at address ("H:C:T:L")
// of peripheral type with its sg node ("sg3"), given the driver's link name
// ("kdt0") in root/run (KDRUNDIR) with its device map entry, and the
// scripted sg calls installed: wst__open of "//./<name>" reaches scripted().
void scripted_pass_through(const std::string &root, const std::string &address, int type,
                           const std::string &node, const std::string &name);

// A drive table line: name, vendor, product and 34 numbers, those given
// set by field number.
std::string drive_line(const std::string &name, const std::string &vendor,
                       const std::string &product, const std::map<int, int> &fields);

// The set-up of tests that open one scripted drive: root/device made with a
// drive table whose only type is "canned", the scripted state reset, and
// the device layer started with the scripted provider. False when a step
// fails.
bool use_scripted_drive(const std::string &root);

} // namespace kd_test

#endif
