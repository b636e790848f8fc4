// A virtual library drive with a tape, opened for kdtar's record buffer,
// and the real service daemon serving this installation's catalog as the
// administrative server (this host, "mediaserver", the root of a domain of
// its own, reached over SSL with its certificate), for the label and volume
// tests. Tests link the daemon's starter (KDSERVICED_PROGRAM).
#ifndef KD_PROGRAMS_KDTAR_TESTS_LABEL_TAPE_FIXTURE_H
#define KD_PROGRAMS_KDTAR_TESTS_LABEL_TAPE_FIXTURE_H

#include "core/devices/tests/virtual_devices_fixture.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/kdtar_volume_change.h"

namespace kd_test
{

class LabelTape : public VirtualDevices
{
  protected:
    CatalogServiceDaemon daemon;
    std::string drive_dir;
    int handle = -1;
    bool modules_up = false;

    void SetUp() override
    {
        VirtualDevices::SetUp();
        if (HasFatalFailure()) return;
        // kdtar's own modules are up before it touches anything.
        kd::qtar::start_modules();
        modules_up = true;
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        register_host(true, "127.0.0.1");
        // The canned drive with block positions (field 9) whose position
        // query tells BOT (field 14); its object before the daemon starts,
        // which a daemon that serves objects reads then.
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 1" +
                                                   zeros(8) + " 6" + zeros(4) + " 1" + zeros(19) +
                                                   "\n");
        drive_dir = make_drive(1);
        media_server_host();
        if (HasFatalFailure()) return;
        before_daemon();
        if (HasFatalFailure()) return;
        daemon.start(root, false, true, daemon_args());
        if (HasFatalFailure()) return;
        make_tape("T1", tape_mb());
        handle = open(drive_dir);
        ASSERT_GE(handle, 0);
        op(WST_OP_REWIND);
        *qtar__drive() = qtar_drive{};
        qtar__drive()->tape = qtar__drive()->extensions = 1;
        qtar__label_reset();
        qtar__edcf_reset();
        // QTARNOUNLOAD is read once a session: an earlier test's volume
        // change would decide this one's.
        qtar__volume_change_reset();
        // A session's exit status counts the warnings and errors said in
        // the process: an earlier test's would turn a clean end into 114.
        cvterm_ctrs(nullptr, nullptr, 1);
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        // A session hands the codec its options; tests that build the
        // session by hand start from a fresh process's settings instead of
        // an earlier test's.
        qtar__codec_settings_reset();
        output().clear();
    }
    void TearDown() override
    {
        qtar__buffer_close();
        qtar__label_reset();
        qtar__edcf_reset();
        qtar__volume_change_reset();
        cvterm_ctrs(nullptr, nullptr, 1);
        qtar__codec_settings_reset();
        qtar__catalog_close();
        int err = 0;
        if (handle >= 0) wst__close(handle, &err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        daemon.stop();
        // Held past the test, the host objects' modules would keep this
        // installation's configuration for the next test's to find.
        if (hosts_up) {
            qho__local_teardown(&err);
            qho__term();
            hosts_up = false;
        }
        qdb__term();
        if (modules_up) kd::qtar::stop_modules();
        modules_up = false;
        VirtualDevices::TearDown();
    }
    // The statement of a death test, with messages on the standard
    // streams where the test can match them.
    static void plain_output()
    {
        cvtermio_set_vprintf_func(nullptr);
        dup2(2, 1);
    }
    // For tests that open the drive as kdtar does: the tape handle is
    // closed, this host is the media server the drive hangs off, and the
    // archive state starts empty.
    void become_media_server()
    {
        int err = 0;
        if (handle >= 0) wst__close(handle, &err);
        handle = -1;
        media_server_host();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
    }
    // This host's object "mediaserver", the administrative server's, made
    // before the daemon starts.
    void media_server_host()
    {
        if (hosts_up) return;
        int err = 0;
        hosts_up = true;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        qho_host *me = create_object<qho_host>(
            QOB_TYPE_HOST, "mediaserver",
            [&](qho_host *h) {
                h->preferred_index = QHO_PNI_NONE;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->roles = QHO_ROLE_ADMIN;
                h->header.uuid = host;
                tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err);
            },
            nullptr);
        ASSERT_NE(me, nullptr);
    }
    bool hosts_up = false;

    // Makes a connection to the administrative server's service daemon
    // this process's shared connection, as a program's start-up does. A
    // forked child (a death test) makes its own at its first use: going on
    // with this process's would advance its TLS session, and the daemon
    // would refuse this process's next request.
    static void share_service_connection()
    {
        int err = 0;
        cvd_bhandle *conn = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &conn, &err)) << std::hex << err;
        cvu__register_shared_conn(conn);
        shared().owner = getpid();
        cvu__set_get_shared_conn_cb(own_shared_connection);
    }
    // Closes it (before qsd__term).
    static void close_service_connection()
    {
        int err = 0;
        if (cvd_bhandle *conn = cvu__get_shared_conn_int()) qsd__disconnect(conn, &err);
        cvu__register_shared_conn(nullptr);
        cvu__set_get_shared_conn_cb(nullptr);
        shared() = {};
    }
    struct Shared {
        pid_t owner = 0;
        // In a child, the parent's handle: kept as it is, never used.
        cvd_bhandle *inherited = nullptr;
    };
    static Shared &shared()
    {
        static Shared s;
        return s;
    }
    static int own_shared_connection(cvd_bhandle *registered, int *err)
    {
        if (shared().owner == getpid()) return 1;
        shared().inherited = registered;
        cvd_bhandle *mine = nullptr;
        if (!qsd__connect(&cvd__admin_cdesc, 0, &mine, err)) return 0;
        cvu__register_shared_conn(mine);
        shared().owner = getpid();
        return 1;
    }

    virtual uint32_t tape_mb() { return 100; }
    // What the daemon must find when it starts (objects, files), and more
    // options of its command line.
    virtual void before_daemon() {}
    virtual std::vector<std::string> daemon_args() { return {}; }

    void buffer(bool reading, int factor = QTAR_DEFAULT_FACTOR)
    {
        qtar_buffer_setup s{};
        s.handle = handle;
        s.display = "vdrive1";
        s.reading = reading;
        s.factor = s.write_factor = s.max_factor = factor;
        s.tape = 1;
        s.labeled = 1;
        qtar__buffer_open(&s);
    }
    void op(int op, int count = 1)
    {
        wst_status st{};
        ASSERT_GE(wst__exec(handle, op, nullptr, count, 0, &st), 0) << std::hex << st.code;
    }
    // Ends what was written with a file mark and rewinds for reading.
    void finish_and_rewind()
    {
        qtar__flush_block();
        op(WST_OP_WFM);
        op(WST_OP_REWIND);
        buffer(true);
    }
    // A label of the session's source at file number file.
    char *make(int file)
    {
        qtar__label_session()->file_number = file;
        qtar_label_source *h = qtar__label_source();
        if (!h->volume_id[0]) {
            std::strcpy(h->volume_id, "V1");
            std::strcpy(h->owner, "oper");
            std::strcpy(h->client, "client1");
            h->create_time = 1700000000;
        }
        return volume_label_make(QTAR_LABEL_MAKE_BACKUP);
    }
    static std::string text(const char *label, int at, int width)
    {
        return std::string(label + at, strnlen(label + at, size_t(width)));
    }
    // The label events in the order sent, by their trace lines.
    static std::vector<std::string> events()
    {
        std::vector<std::string> names;
        for (const auto &line : output()) {
            auto at = line.text.find("RLE:  qdb__");
            if (at == std::string::npos) continue;
            auto from = at + 11;
            names.push_back(line.text.substr(from, line.text.find("_se ", from) - from));
        }
        return names;
    }
    std::string all_output() const
    {
        std::string out;
        for (const auto &line : output())
            out += line.text;
        return out;
    }
};

} // namespace kd_test

#endif
