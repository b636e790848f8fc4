// The real kdproxyd beside the administrative server's real kdserviced and
// kdscheduled: an installation of the test's own whose host is the
// administrative server, its objects (classes, users with
// pre-authorisations, devices, families, selectors) made before the
// daemons start, the proxy started with standard output a pipe or on a
// pseudo-terminal, and clients through the proxy client calls (qsp__) or
// raw messages on the endpoint.
#ifndef KD_PROGRAMS_KDPROXYD_TESTS_SUPPORT_PROXY_FIXTURE_H
#define KD_PROGRAMS_KDPROXYD_TESTS_SUPPORT_PROXY_FIXTURE_H

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/messaging/ipc_connection_manager.h"
#include "core/messaging/qmt_proxy_client.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "platform/events/event_manager.h"
#include "platform/ipc/local_ipc.h"
#include "platform/memory/memory.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace kd_test
{

// A peer that writes raw bytes to a proxy endpoint, header in host order.
class RawPipe
{
  public:
    ~RawPipe() { close_pipe(); }
    bool open(const std::string &dir, const std::string &endpoint)
    {
        close_pipe();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/ipc/%s", dir.c_str(), endpoint.c_str());
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    void close_pipe()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A message whose header announces length (the real one when < 0).
    bool send(int module, int message, int version, const std::vector<unsigned char> &body,
              long length = -1)
    {
        ns_header h{static_cast<uint8_t>(module),
                    static_cast<uint8_t>(message),
                    0,
                    static_cast<uint32_t>(
                        length >= 0 ? length : NS_HEADER_SIZE + static_cast<long>(body.size())),
                    static_cast<uint8_t>(version),
                    {}};
        std::vector<unsigned char> bytes(reinterpret_cast<unsigned char *>(&h),
                                         reinterpret_cast<unsigned char *>(&h) + NS_HEADER_SIZE);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return write_all(bytes);
    }
    bool write_all(const std::vector<unsigned char> &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next whole message within the time.
    bool read(ns_header *h, std::vector<unsigned char> *body, int timeout_ms = 20000)
    {
        unsigned char head[NS_HEADER_SIZE];
        if (!read_exact(head, NS_HEADER_SIZE, timeout_ms)) return false;
        std::memcpy(h, head, NS_HEADER_SIZE);
        if (h->length < NS_HEADER_SIZE || h->length > 65536) return false;
        body->assign(h->length - NS_HEADER_SIZE, 0);
        return body->empty() || read_exact(body->data(), body->size(), timeout_ms);
    }
    // The status code of the next message, -1 when it is no STATUS.
    long status(int timeout_ms = 20000)
    {
        ns_header h{};
        std::vector<unsigned char> b;
        if (!read(&h, &b, timeout_ms) || h.module != 23 || h.message != 1 || b.size() < 4)
            return -1;
        uint32_t code;
        std::memcpy(&code, b.data(), 4);
        return code;
    }
    // Whether the proxy closed the connection within the time.
    bool closed(int timeout_ms = 20000)
    {
        unsigned char c;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t n = recv(fd_, &c, 1, 0);
            if (n <= 0) return true;
        }
    }

  private:
    bool read_exact(unsigned char *to, size_t size, int timeout_ms)
    {
        size_t got = 0;
        while (got < size) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t n = recv(fd_, to + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
};

// The IDENT request a client sends: version 100400, its buffer and
// component.
inline std::vector<unsigned char> ident_body(size_t size = 40)
{
    std::vector<unsigned char> b(size, 0);
    uint32_t words[4] = {100400, 7, 2048, 0};
    std::memcpy(b.data(), words, std::min(size, sizeof words));
    return b;
}

class ProxyFixture : public ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(make_administrative_server(inst));
        // The endpoints live in the scratch installation's temp directory.
        ipc_dir = inst.temp;
        setenv("TMPDIR", ipc_dir.c_str(), 1);
        proxyd.use_program(KDPROXYD_PROGRAM, "kdproxyd.log");
        // The service daemon starts the scheduler and the proxy (-D) from
        // the installation's programs; the proxy logs at debug2.
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        install(bin + "/kdscheduled", KDSCHEDULED_PROGRAM, "");
        if (served_proxy) install(bin + "/kdproxyd", KDPROXYD_PROGRAM, " -d");
    }
    void TearDown() override
    {
        disconnect();
        for (cvd_bhandle *h : clients) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        clients.clear();
        if (rj_started) rj__term();
        if (client_started) qsp__term();
        ServicedProvenFixture::TearDown();
    }
    static void install(const std::string &path, const std::string &program,
                        const std::string &options)
    {
        write_file(path, "#!/bin/sh\nexec " + program + options + " \"$@\"\n");
        chmod(path.c_str(), 0755);
    }

    // kdserviced, which starts kdscheduled and (when served_proxy) kdproxyd
    // -D.
    void start_domain()
    {
        daemon.map_own_port();
        start();
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        if (served_proxy) {
            ASSERT_TRUE(proxy_log_shows("listening for requests on IPC (KDN-QMT-PROXY)", 60000))
                << log() << proxy_log();
        }
    }
    std::string sched_log() const
    {
        const std::string path = inst.admin + "/log/scheduler/log";
        return exists(path) ? read_file(path) : std::string();
    }
    // A buffered connection of this process to the scheduler.
    cvd_bhandle *connect_client()
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        if (!rj_started) rj__init();
        rj_started = true;
        // This process as the administrative server's own program.
        cvu_host_id id{};
        if (cvcf__local_read_host_id(&id, &err)) {
            cvu__register_host_id(nullptr, &err);
            cvu__register_host_id(&id, &err);
        }
        cvu__free_host_id_contents(&id);
        cvd_cdesc admin{CVD_CDESC_ADMIN, nullptr, nullptr};
        bool ok =
            cvd__connect_buffered(&admin, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, &err) != 0;
        EXPECT_TRUE(ok) << std::hex << err << sched_log();
        if (ok) clients.push_back(h);
        return ok ? h : nullptr;
    }

    // Objects made in the installation before the daemons start, in a
    // thread of their own with the object types set up locally.
    bool make_objects(const std::function<bool()> &work)
    {
        bool ok = false;
        std::thread t([&] {
            cvcf__init();
            qob__init();
            int err = 0;
            // The installation's identity: its objects are its own.
            cvu_host_id id{};
            if (cvcf__local_read_host_id(&id, &err)) {
                cvu__register_host_id(nullptr, &err);
                cvu__register_host_id(&id, &err);
            }
            cvu__free_host_id_contents(&id);
            qcl__init();
            qus__init();
            qde__init();
            qmf__init();
            roc__init();
            qho__init();
            qlo__init();
            qlo__local_setup(&err);
            qcl__local_setup(&err);
            qus__local_setup(&err);
            qde__local_setup(&err);
            qmf__local_setup(&err);
            roc__local_setup(&err);
            qho__local_setup(&err);
            ok = work();
            qho__local_teardown(&err);
            qlo__local_teardown(&err);
            qlo__term();
            roc__local_teardown(&err);
            qmf__local_teardown(&err);
            qde__local_teardown(&err);
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
            qho__term();
            roc__term();
            qmf__term();
            qde__term();
            qus__term();
            qcl__term();
            qob__term();
            cvcf__term();
        });
        t.join();
        return ok;
    }
    // An object of type named name, filled by fill; its uuid.
    template <typename T>
    static bool create(int type, const std::string &name, const std::function<void(T *)> &fill,
                       uu_uuid *uuid = nullptr)
    {
        qob_object *request = nullptr;
        int err = 0;
        if (!qob__make_shell(type, name.c_str(), &request, &err)) return false;
        fill(reinterpret_cast<T *>(request));
        qob_object *made = nullptr;
        bool ok = qob__local_create(request, &made, &err) != 0;
        qob__free(request);
        if (ok && uuid != nullptr) *uuid = made->uuid;
        EXPECT_TRUE(ok) << name << " " << std::hex << err;
        return ok;
    }
    // A class with rights and a tervane restore level.
    static bool make_class(const std::string &name, uint32_t rights, int tervane, uu_uuid *uuid)
    {
        return create<qcl_class>(
            QOB_TYPE_CLASS, name,
            [&](qcl_class *c) {
                c->rights = rights;
                c->tervane = tervane;
            },
            uuid);
    }
    // A user of the class, pre-authorised for the database logins of the
    // operating-system user os_user on any host (none when empty).
    static bool make_user(const std::string &name, const uu_uuid &cls, const std::string &os_user,
                          uu_uuid *uuid = nullptr)
    {
        return create<qus_user>(
            QOB_TYPE_USER, name,
            [&](qus_user *u) {
                u->class_uuid = cls;
                std::strcpy(u->salt, "0A1B2C3D");
                if (os_user.empty()) return;
                auto *e =
                    static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
                *e = qus_preauth{};
                std::snprintf(e->user, sizeof e->user, "%s", os_user.c_str());
                std::strcpy(e->domain, "*");
                e->attributes = QUS_PREAUTH_DATABASE;
                u->preauth = e;
            },
            uuid);
    }
    static bool make_device(const std::string &name, uint32_t kind, uu_uuid *uuid = nullptr)
    {
        return create<qde_device>(
            QOB_TYPE_DEVICE, name, [&](qde_device *d) { d->flags = kind; }, uuid);
    }
    static bool make_family(const std::string &name)
    {
        return create<qmf_family>(QOB_TYPE_FAMILY, name, [](qmf_family *) {});
    }

    // kdproxyd started by the test with args.
    void start_proxy(const std::vector<std::string> &args = {"-D"},
                     FrameDaemon::Mode mode = FrameDaemon::kPipe)
    {
        ASSERT_TRUE(proxyd.start(inst, mode, args));
        if (mode == FrameDaemon::kPipe) {
            ASSERT_TRUE(proxyd.shows("IPC,")) << proxyd.rest_of_output(1000);
        } else {
            ASSERT_TRUE(proxyd.shows("kdproxyd> ")) << proxyd.seen() << proxy_log();
        }
    }
    std::string proxy_log() const
    {
        const std::string path = inst.temp + "/kdproxyd.log";
        return exists(path) ? read_file(path) : std::string();
    }
    bool proxy_log_shows(const std::string &text, int timeout_ms = 20000, size_t from = 0) const
    {
        return wait_for(
            [&] {
                std::string log = proxy_log();
                return log.size() > from && log.find(text, from) != std::string::npos;
            },
            timeout_ms);
    }

    // This process as the module's client on the fixed endpoint.
    void connect()
    {
        if (!client_started) {
            // The module's whole set-up is this one call.
            ASSERT_EQ(qsp__init(), QSP_VERSION);
            client_started = true;
        }
        int err = 0, second = -1;
        ASSERT_TRUE(qsp__connect_to_proxy(&handle, &second, &err))
            << std::hex << err << proxy_log();
    }
    void disconnect()
    {
        int err = 0;
        if (handle != nullptr) qsp__disconnect_from_proxy(&handle, &err);
        handle = nullptr;
    }
    // The sender text of the last STATUS.
    std::string sender() const
    {
        char text[QSP_EXTENDED_TEXT_SIZE] = "";
        int err = 0;
        qsp__get_extended_status(handle, nullptr, text, &err);
        return text;
    }

    std::string ipc_dir;
    // Whether the service daemon starts the proxy (else the test does).
    bool served_proxy = true;
    std::vector<cvd_bhandle *> clients;
    FrameDaemon proxyd;
    qld_handle *handle = nullptr;
    bool client_started = false;
    bool rj_started = false;
};

} // namespace kd_test

#endif
