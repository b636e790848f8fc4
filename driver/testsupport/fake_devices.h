// SCSI devices for the driver's tests without a kernel: a fake sysfs tree
// (KDSYSFS) with a folder per device, and a run dir and state dir in the
// same scratch folder (KDRUNDIR, KDSTATEDIR). Header only.
#ifndef KD_DRIVER_TESTSUPPORT_FAKE_DEVICES_H
#define KD_DRIVER_TESTSUPPORT_FAKE_DEVICES_H

#include "testsupport/scratch_dir.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kd_test
{

struct FakeDevice {
    std::string address;    // "H:C:T:L"
    int type = 1;           // 1 tape drive, 8 changer
    std::string node;       // "sg3"
    std::string vendor, model;
    std::string serial;     // "": no unit serial number page
    std::string driver;     // the kernel driver bound to it ("st"), or ""
    std::string inquiry;    // the INQUIRY bytes; "" makes them from the above

    FakeDevice(std::string a, int t, std::string n, std::string v = "VNDR", std::string m = "T1",
               std::string s = "", std::string d = "", std::string i = "")
        : address(std::move(a)), type(t), node(std::move(n)), vendor(std::move(v)), model(std::move(m)),
          serial(std::move(s)), driver(std::move(d)), inquiry(std::move(i))
    {
    }
};

class FakeHost
{
  public:
    explicit FakeHost(const std::string &root) : root_(root)
    {
        for (const char *d : {"/sys", "/sys/bus", "/sys/bus/scsi", "/sys/bus/scsi/devices",
                              "/sys/bus/scsi/drivers", "/state", "/state/names", "/state/devices"})
            mkdir((root_ + d).c_str(), 0755);
        setenv("KDSYSFS", sys().c_str(), 1);
        setenv("KDRUNDIR", run().c_str(), 1);
        setenv("KDSTATEDIR", state().c_str(), 1);
    }
    std::string sys() const { return root_ + "/sys"; }
    std::string run() const { return root_ + "/run"; }
    std::string state() const { return root_ + "/state"; }

    static std::string padded(const std::string &s, size_t n)
    {
        std::string out = s.substr(0, n);
        out.resize(n, ' ');
        return out;
    }

    void add(const FakeDevice &d)
    {
        std::string dir = sys() + "/bus/scsi/devices/" + d.address;
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/scsi_generic").c_str(), 0755);
        mkdir((dir + "/scsi_generic/" + d.node).c_str(), 0755);
        write_file(dir + "/type", std::to_string(d.type) + "\n");
        write_file(dir + "/vendor", padded(d.vendor, 8) + "\n");
        write_file(dir + "/model", padded(d.model, 16) + "\n");
        if (!d.serial.empty()) {
            std::string page = {'\x01', '\x80', '\0', char(d.serial.size())};
            write_file(dir + "/vpd_pg80", page + d.serial);
        }
        std::string inq = d.inquiry;
        if (inq.empty()) {
            inq = std::string(8, '\0');
            inq[0] = char(d.type);
            inq[2] = 5;
            inq[4] = 31;
            inq += padded(d.vendor, 8) + padded(d.model, 16) + "0001";
        }
        write_file(dir + "/inquiry", inq);
        if (!d.driver.empty()) bind(d.address, d.driver);
    }
    // A kernel driver holds the device: its folder with an unbind file, and
    // the device's driver link.
    void bind(const std::string &address, const std::string &driver)
    {
        std::string drv = sys() + "/bus/scsi/drivers/" + driver;
        mkdir(drv.c_str(), 0755);
        write_file(drv + "/unbind", "");
        std::string link = sys() + "/bus/scsi/devices/" + address + "/driver";
        unlink(link.c_str());
        if (symlink(("../../drivers/" + driver).c_str(), link.c_str()) != 0) {
        }
    }
    void remove(const std::string &address)
    {
        std::string cmd = "rm -rf '" + sys() + "/bus/scsi/devices/" + address + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    // A device key with these lines.
    void key(const std::string &name, const std::string &lines)
    {
        write_file(state() + "/devices/" + name, lines);
    }
    std::string link(const std::string &name) const
    {
        char t[256];
        ssize_t n = readlink((run() + "/" + name).c_str(), t, sizeof t - 1);
        return n < 0 ? "" : std::string(t, size_t(n));
    }

  private:
    std::string root_;
};

} // namespace kd_test

#endif
