// An administrative server in a scratch directory with a virtual library
// and its drives as device objects of this host, the virtual provider
// installed in the device layer, and helpers that send command blocks the
// way a program would: through wst__open and wst__exec.
#ifndef KD_CORE_DEVICES_TESTS_VIRTUAL_DEVICES_FIXTURE_H
#define KD_CORE_DEVICES_TESTS_VIRTUAL_DEVICES_FIXTURE_H

#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/testsupport/raw_commands.h"
#include "core/util/utilities.h"
#include "testsupport/outside_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <vector>

namespace kd_test
{

using Bytes = std::vector<unsigned char>;

class VirtualDevices : public Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\"" +
                                                   std::string(" 99") + zeros(33) + "\n");
        write_file(root + "/device/kd_robots", "version 10\n\"canned\" \"\" \"canned\"" +
                                                   std::string(" 99") + zeros(27) + "\n");
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        const cvu_host_id *id = nullptr;
        ASSERT_TRUE(cvu__get_host_id(&id, &err)) << err;
        host = id->host;
        lib_dir = root + "/vlib";
        ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
        library = make_device("vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir, nullptr, 0,
                              [](qde_device *d) {
                                  d->n_ses = 20;
                                  d->n_iees = 2;
                              });
    }
    void TearDown() override
    {
        rvd__term();
        int err = 0;
        qde__local_teardown(&err);
        qde__term();
        Objects::TearDown();
    }

    static std::string zeros(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 0";
        return s;
    }

    qde_device *make_device(const std::string &name, uint32_t flags, const std::string &raw,
                            const qde_device *lib, int dte,
                            const std::function<void(qde_device *)> &fill = nullptr,
                            const uu_uuid *on = nullptr)
    {
        return create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = flags;
                d->dte = uint32_t(dte);
                if (lib != nullptr) d->library = lib->header.uuid;
                int err = 0;
                qde__add_attachment(d, on != nullptr ? on : &host, raw.c_str(), nullptr, &err);
                if (fill) fill(d);
            },
            nullptr);
    }

    // A drive of the library with drive element number dte.
    std::string make_drive(int dte, uint32_t extra = 0, const std::string &vsn = "")
    {
        std::string dir = root + "/vdrive" + std::to_string(dte);
        make_device("vdrive" + std::to_string(dte), QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | extra, dir,
                    library, dte, [&](qde_device *d) {
                        std::snprintf(d->vsn, sizeof d->vsn, "%s", vsn.c_str());
                    });
        return dir;
    }

    // A tape in the library's directory, loaded into drive dte.
    void make_tape(const std::string &barcode, uint32_t mb, uint32_t media = 0, int dte = 1)
    {
        int err = 0;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + barcode).c_str(), mb, media, &err)) << err;
        if (dte > 0) {
            ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), dte, barcode.c_str(), &err)) << err;
        }
    }

    int open(const std::string &name, int flags = O_RDWR, int *err_out = nullptr)
    {
        int err = 0;
        int h = wst__open(nullptr, name.c_str(), flags, &err);
        if (err_out != nullptr)
            *err_out = err;
        else
            EXPECT_GE(h, 0) << std::hex << err;
        return h;
    }

    // Sends a command block (up to 12 bytes) in direction dir; returns the
    // status code.
    static int raw(int h, int dir, const Bytes &cdb, void *buf = nullptr, int count = 0,
                   wst_status *st_out = nullptr)
    {
        return kd_test::raw_command(h, dir, cdb, buf, count, st_out);
    }

    // The last sense data of the handle.
    static Bytes sense(int h)
    {
        Bytes s(64);
        int len = 0, err = 0;
        wst__get_sense(h, s.data(), 64, &len, &err);
        s.resize(size_t(len > 0 ? len : 0));
        if (s.size() < 32) s.resize(32);
        return s;
    }

    struct Sense {
        int key, asc, ascq;
        bool operator==(const Sense &) const = default;
    };
    static Sense key_of(const Bytes &s) { return {s[2] & 0x0F, s[12], s[13]}; }
    static int32_t info_of(const Bytes &s)
    {
        return int32_t(uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6]);
    }
    // Field pointer and bit pointer (-1 without BPV) of the sense-key
    // specific field; the device layer hands the sense's 16-bit fields out
    // in host order.
    static std::pair<int, int> sks_of(const Bytes &s)
    {
        return {s[16] | s[17] << 8, (s[15] & 0x08) ? (s[15] & 7) : -1};
    }

    // Checks that sg_decode_sense (sg3-utils) reads the sense data as an
    // error in the command block at field (and bit, unless -1), the way an
    // outside tool sees the device. Does nothing where the tool is missing.
    static void expect_sg3_reads_field(Bytes s, int field, int bit)
    {
        static const std::string tool = "/usr/bin/sg_decode_sense";
        if (access(tool.c_str(), X_OK) != 0) return;
        // The device's own byte order again.
        for (size_t at : {16, 26, 28, 30})
            if (at + 1 < s.size()) std::swap(s[at], s[at + 1]);
        std::vector<std::string> hex;
        for (size_t i = 0; i < std::min<size_t>(s.size(), size_t(s[7]) + 8); ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", s[i]);
            hex.push_back(b);
        }
        kd_test::ProgramResult r = kd_test::run_program(tool, hex);
        std::string want = "Error in Command: byte " + std::to_string(field) +
                           (bit >= 0 ? " bit " + std::to_string(bit) : "") + "\n";
        EXPECT_NE(r.output.find("Sense key: Illegal Request"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(want), std::string::npos) << want << r.output;
    }

    static Bytes read_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static uint32_t be32(const Bytes &b, size_t at)
    {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               b[at + 3];
    }

    uu_uuid host{};
    std::string lib_dir;
    qde_device *library = nullptr;
};

} // namespace kd_test

#endif
