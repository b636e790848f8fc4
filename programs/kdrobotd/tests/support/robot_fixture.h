// The real kdrobotd as the administrative server's real kdserviced starts
// it: an installation of the test's own with this host's certificate, the
// virtual library "vlib" (four slots holding VT0001 to VT0004, two virtual
// drives) and the robot table that names it; this process one of the
// host's programs, connected to kdserviced with the host's certificate.
#ifndef KD_PROGRAMS_KDROBOTD_TESTS_SUPPORT_ROBOT_FIXTURE_H
#define KD_PROGRAMS_KDROBOTD_TESTS_SUPPORT_ROBOT_FIXTURE_H

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/media/library_client.h"
#include "core/media/library_protocol.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/tests/ndmp_host_record.h"
#include "core/objects/tests/objects_fixture.h"
#include "platform/processes/program_manager.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace kd_test
{

// A connection of this process to the library's robot daemon, proven by
// the host's certificate, that sends requests as they stand.
class RobotPeer
{
  public:
    ~RobotPeer() { close(); }
    // Connects with a reply buffer of size bytes (IDENT's maximum).
    bool connect(const char *library, int size = LMP_BUFFER_MAX, int *err = nullptr)
    {
        int e = 0;
        bool ok = cvd__connect_component_qual(&cvd__local_cdesc, 20, library, CVD_CONNECT_SSL, size,
                                              &c_, &rh_, &rb_, &e) != 0;
        if (err != nullptr) *err = e;
        return ok;
    }
    void close()
    {
        int e = 0;
        if (c_ != nullptr) cvd__disconnect(c_, &e);
        c_ = nullptr;
    }
    bool send(int module, int id, const Bytes &body)
    {
        ns_header h{};
        h.module = static_cast<uint8_t>(module);
        h.message = static_cast<uint8_t>(id);
        h.length = static_cast<uint32_t>(NS_HEADER_SIZE + body.size());
        int e = 0;
        return cvd__write(c_, &h, body.data(), &e) != 0;
    }
    // The reply to the request sent last: 0 for a reply id + 1 (its body in
    // *reply), the code of a generic status, -1 when none came.
    int answer(Bytes *reply = nullptr)
    {
        int e = 0;
        if (!cvd__read(c_, &e)) return -1;
        Bytes body(rb_, rb_ + (rh_->length - NS_HEADER_SIZE));
        if (reply != nullptr) *reply = body;
        if (rh_->module == CVD_MODULE_GEN && rh_->message == GEN__STATUS_MT)
            return static_cast<int>(word_at(body, 0));
        return 0;
    }
    int request(int module, int id, const Bytes &body, Bytes *reply = nullptr)
    {
        return send(module, id, body) ? answer(reply) : -1;
    }
    int qlm(int id, const Bytes &body, Bytes *reply = nullptr)
    {
        return request(LMP_MODULE, id, body, reply);
    }
    const ns_header *header() const { return rh_; }

  private:
    cvd_connection *c_ = nullptr;
    ns_header *rh_ = nullptr;
    unsigned char *rb_ = nullptr;
};

// A request body of n zero bytes with word at offset.
inline Bytes body_with_word(size_t n, size_t offset, uint32_t word)
{
    Bytes b(n, 0);
    put_word(b, offset, word);
    return b;
}

class RobotFixture : public ServicedProvenFixture
{
  protected:
    static constexpr const char *kLibrary = "vlib";

    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        security(true);
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDROBOTD_PROGRAM, (inst.root + "/bin/kdrobotd").c_str()), 0);
        mkdir((inst.root + "/device").c_str(), 0700);
        write_test_robot_table(inst.root);
        // A load waits for the drive to read the beginning of tape (field 14).
        auto zeros = [](int n) {
            std::string s;
            for (int i = 0; i < n; ++i)
                s += " 0";
            return s;
        };
        write_file(inst.root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                        zeros(8) + " 6" + zeros(4) + " 1" +
                                                        zeros(19) + "\n");
        make_devices();
    }
    void TearDown() override
    {
        int err = 0;
        if (qlm_started) {
            // The library client refuses to end while a handle is open and
            // then keeps every module it started, the configuration's
            // cached paths into this test's deleted installation among
            // them: the next test's installation would be read there.
            for (int index = 0; index < QLM_HANDLES; ++index)
                if (qlm__get_handle(index, &err) != nullptr) qlm__close(index, &err);
            EXPECT_TRUE(qlm__term(&err)) << std::hex << err;
            qho__local_teardown(&err);
            qho__term();
        }
        if (objects) {
            qde__local_teardown(&err);
            qde__term();
        }
        ServicedProvenFixture::TearDown();
    }

    // The security class: certificates on every connection (the library
    // manager's catalog requests must prove this host) or plain ones (raw
    // peers), "trusted hosts" as given.
    void security(bool secure, bool trusted_hosts = false)
    {
        write_file(inst.admin + "/config/default/security",
                   class_line("securecomms", secure ? "on" : "off") +
                       class_line("trusted hosts", trusted_hosts ? "on" : "off"));
    }

    // kdserviced started with the robot daemon's environment (env) and
    // args, this process connected to it.
    void start_domain(const std::vector<std::string> &env = {},
                      const std::vector<std::string> &args = {})
    {
        daemon.map_own_port();
        start(args, env);
        if (HasFatalFailure()) return;
        connect_proven();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        qho__init();
        qlm_started = true;
        int err = 0;
        // A job program of this host.
        ASSERT_TRUE(pr__register_component(1, &err));
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err)) << std::hex << err;
    }

    // Opens the library through kdserviced's kdrobotd; the handle index.
    int open_library(int *err)
    {
        return qlm__open(library, nullptr, nullptr, err);
    }

    std::string rock_path() const { return inst.temp + "/kdrobotd." + std::string(kLibrary) + ".lck"; }
    bool rock_exists() const { return access(rock_path().c_str(), F_OK) == 0; }

    // The log of the robot daemon of library.
    std::string robot_log_path(const std::string &library = kLibrary) const
    {
        char path[1100];
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_DEVICE_LOG_BY_NAME, (library + " kdrobotd").c_str(), path,
                              sizeof path, 0, &err))
            return "";
        return path;
    }
    std::string robot_log(const std::string &library = kLibrary) const
    {
        std::string path = robot_log_path(library);
        return !path.empty() && exists(path) ? read_file(path) : std::string();
    }
    // Whether cond holds within timeout_ms.
    template <typename Cond> static bool within(Cond cond, int timeout_ms = 20000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            wait_a_little();
        }
    }
    bool robot_log_shows(const std::string &text, int timeout_ms = 20000) const
    {
        return within([&] { return robot_log().find(text) != std::string::npos; }, timeout_ms);
    }
    // Reserves the library as its client does before it hands the cookie to
    // the robot daemon; the cookie.
    uint32_t reserve_library()
    {
        uint32_t cookie = 0;
        qsd_res *holders = nullptr;
        int err = 0;
        EXPECT_TRUE(qsd__reserve(LMP_RESERVE_KIND, &library->header.uuid, &cookie, &holders, &err))
            << std::hex << err;
        qsd__free_res(&holders);
        return cookie;
    }
    // Whether anyone holds the library's reservation.
    bool library_reserved() const
    {
        qsd_res *holders = nullptr;
        int err = 0;
        bool held = qsd__inq_reserved(LMP_RESERVE_KIND, &library->header.uuid, &holders, &err) &&
                    holders != nullptr;
        qsd__free_res(&holders);
        return held;
    }
    // The robot daemon's process id from its rock file, 0 without one. The
    // file is binary: two lock bytes, then the holder's id as a
    // little-endian word.
    int robot_pid() const
    {
        std::string bytes = exists(rock_path()) ? read_file(rock_path()) : std::string();
        if (bytes.size() < 6) return 0;
        uint32_t pid = 0;
        for (int i = 0; i < 4; ++i)
            pid |= uint32_t(static_cast<unsigned char>(bytes[2 + size_t(i)])) << (8 * i);
        return static_cast<int>(pid);
    }

    // The library's storage slots (the first four hold VT0001 to VT0004)
    // and import/export elements; a test sets more before SetUp.
    int slots = 4, iees = 1;
    // Also a drive "filerdrive" reached through the NDMP host "filer", out
    // of service as such drives often are.
    bool filer_drive = false;
    qde_device *library = nullptr;
    qde_device *drives[2] = {};
    std::string lib_dir;
    bool objects = false, qlm_started = false;

  private:
    void make_devices()
    {
        ASSERT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
        objects = true;
        lib_dir = inst.root + "/vlib";
        ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
        library = device(kLibrary, QDE_KIND_LIBRARY, lib_dir, nullptr, 0);
        ASSERT_NE(library, nullptr);
        for (int i = 0; i < 2; ++i) {
            std::string dir = inst.root + "/vdrive" + std::to_string(i + 1);
            drives[i] = device("vdrive" + std::to_string(i + 1), QDE_KIND_TAPE, dir, library, i + 1);
            ASSERT_NE(drives[i], nullptr);
        }
        if (filer_drive) make_filer_drive();
        for (int i = 1; i <= 4; ++i) {
            std::string name = "VT000" + std::to_string(i);
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), 8, 0, &err)) << err;
        }
        char vdb[1100];
        std::string uuid(40, '\0');
        uu__to_string(&library->header.uuid, uuid.data());
        uuid.resize(std::strlen(uuid.c_str()));
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid.c_str(), vdb, sizeof vdb,
                                     1, &err))
            << std::hex << err;
        write_file(vdb, "in se0: barcode VT0001\nin se1: barcode VT0002\nin se2: barcode "
                        "VT0003\nin se3: barcode VT0004\n");
    }
    void make_filer_drive()
    {
        qho__init();
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        auto *filer = Objects::create_object<qho_host>(
            QOB_TYPE_HOST, "filer",
            [](qho_host *h) { fill_ndmp_host(h, QHO_ACCESS_NDMP, 10000, "ndmp", "pw"); }, nullptr);
        if (filer != nullptr)
            Objects::create_object<qde_device>(
                QOB_TYPE_DEVICE, "filerdrive",
                [&](qde_device *d) {
                    d->zantu_port = d->zan_id = -1;
                    d->flags = QDE_KIND_TAPE;
                    d->in_service = 0;
                    int e = 0;
                    qde__add_attachment(d, &filer->header.uuid, "nrst0a", nullptr, &e);
                },
                nullptr);
        qho__local_teardown(&err);
        qho__term();
        ASSERT_NE(filer, nullptr);
    }
    qde_device *device(const std::string &name, uint32_t kind, const std::string &raw,
                       const qde_device *lib, int dte)
    {
        return Objects::create_object<qde_device>(
            QOB_TYPE_DEVICE, name,
            [&](qde_device *d) {
                d->zantu_port = d->zan_id = -1;
                d->flags = kind | RVD_FLAG_VIRTUAL;
                d->in_service = 1;
                d->dte = static_cast<uint32_t>(dte);
                if (lib != nullptr) d->library = lib->header.uuid;
                if (lib == nullptr) {
                    d->n_ses = static_cast<uint32_t>(slots);
                    d->n_iees = static_cast<uint32_t>(iees);
                }
                int err = 0;
                qde__add_attachment(d, &host, raw.c_str(), nullptr, &err);
            },
            nullptr);
    }
};

} // namespace kd_test

#endif
