// Volume change on the virtual drive: the operator's answers, and a
// stand-alone drive whose tape stays in it, rewound, under QTARNOUNLOAD.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <cstdlib>
#include <unistd.h>

#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/background_io.h"
#include "core/objects/host_objects.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_volume_change.h"

namespace
{

KD_TEST_HELPER(await_return)
{
    cvu__init();
    qtar__drive()->interactive = 1;
    int first = volume_await_return();
    std::printf("\nreturned %d\n", first);
    return 0;
}

TEST(OperatorWait, AnEmptyLineOrOkEndsTheWaitAndTheEndOfInputTheSession)
{
    const struct {
        const char *input;
        int status;
        const char *seen;
    } cases[] = {
        {"OK\n", 0, "returned 1"},
        {"\n", 0, "returned 1"},
        {"later\nok then\n", 0, "returned 1"},
        {"", 7, "EOF received -- aborting"},
        {"not yet\n", 7, "EOF received -- aborting"},
    };
    for (const auto &c : cases) {
        kd_test::HelperOptions options;
        options.stdin_text = c.input;
        auto res = kd_test::run_helper("await_return", {}, options);
        ASSERT_TRUE(res.finished);
        EXPECT_EQ(WEXITSTATUS(res.status), c.status) << c.input << res.output;
        EXPECT_NE(res.output.find(c.seen), std::string::npos) << c.input << res.output;
    }
}

class VolumeChange : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};

    void SetUp() override
    {
        LabelTape::SetUp();
        ASSERT_EQ(ev__init(), EV_VERSION);
        become_media_server();
        if (HasFatalFailure()) return;
        kd::qtar::session().opts = &opts;
        kd::qtar::session().reserve_drive = false;
        kd::qtar::session().block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        kd::qtar::session().library_index = -1;
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1);
    }
    void TearDown() override
    {
        unsetenv("QTARNOUNLOAD");
        qtar__close_device();
        qtar__archive_list_reset();
        kd::qtar::session().opts = nullptr;
        qnp__term();
        // LabelTape takes down the host objects it set up.
        ev__term();
        LabelTape::TearDown();
    }
};

TEST_F(VolumeChange, AStandAloneTapeStaysRewoundUnderNoUnloadAndTheOperatorIsAsked)
{
    setenv("QTARNOUNLOAD", "1", 1);
    opts.sa_drive = 1; // the drive is used without its library
    kd::qtar::archive_state().reading = true;
    qtar__label_session()->reads_data = 1;
    archive_open(0);
    kd::qtar::set_buffer_handle(qtar__archive_handle());
    buffer(true);
    kd::qtar::set_buffer_handle(qtar__archive_handle());
    *qtar__drive() = qtar_drive{};
    qtar__drive()->tape = qtar__drive()->extensions = 1;
    // The catalog knows the volume before, with its barcode.
    int err = 0;
    std::vector<unsigned char> v(QDB_VOLUME_LEN, 0);
    std::memcpy(v.data() + QDB_VOL_VOLUME_ID, "V1", 3);
    std::memcpy(v.data() + QDB_VOL_VOLUME_TAG, "BC0001", 7);
    ASSERT_TRUE(qdb__write_object(qtar__catalog(&err), QDB_VOLUME, v.data(), int(v.size()), &err))
        << std::hex << err;
    // Reading backwards reached BOT: the label names the volume before.
    char label[QVL_LABEL_SIZE] = {};
    qvl__label_set_text(label, QVL_LB_VOLUME_ID, 32, "V2");
    qvl__label_set_text(label, QVL_LB_PREVIOUS, 32, "V1");
    ASSERT_EQ(volume_change(label, 0), 1);
    std::string said = all_output();
    EXPECT_NE(said.find("Beginning of tape has been reached."), std::string::npos) << said;
    EXPECT_NE(said.find("The Volume ID of the next tape needed is V1 (tag BC0001)."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("VUNL: unload suppressed - rewound instead"), std::string::npos) << said;
    EXPECT_NE(said.find("Please insert tape volume V1 on vdrive1: "), std::string::npos) << said;
    // The tape is still in the drive, at BOT.
    EXPECT_NE(qtar__get_state() & WST_STATE_BOT, 0);
}

// The operator of a job: answers each process that prompts at the
// administrative server's service daemon (port argv[0]) with the next of
// argv[1...], in turn; a program of this host, proven by its certificate.
KD_TEST_HELPER(job_operator)
{
    cvcf__init();
    cvd__init();
    qzn__init();
    qbio__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    id.admin = id.host;
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    cvu__register_host_id(nullptr, &err);
    cvu__register_host_id(&id, &err);
    tx__free_text_list(&id.admin_ips);
    cvd__register_port(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, std::atoi(argv[0]),
                       CVD_PORT_KEEP, &err);
    for (int next = 1; next < argc;) {
        qbio_prompting_proc *procs = nullptr;
        if (!qbio__inq_prompting_procs(&cvd__admin_cdesc, &procs, &err)) return 3;
        if (procs == nullptr) {
            // Until the session prompts again.
            usleep(10000);
            continue;
        }
        cvd_bhandle *bh = nullptr;
        if (!cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0, &bh,
                                   &err))
            return 4;
        int ok = qbio__answer(bh, &procs->host, procs->pid, argv[next], &err);
        cvd__disconnect_buffered(bh, &err);
        qbio__free_prompting_procs(&procs);
        if (!ok) return 5;
        ++next;
    }
    return 0;
}

// A job's session under background I/O: its operator prompts carry their
// type into the job's transcript.
class JobPrompts : public VolumeChange
{
  protected:
    void SetUp() override
    {
        VolumeChange::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qbio__init(), QBIO_VERSION);
        int err = 0;
        ASSERT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0,
                                          &shared, &err))
            << std::hex << err;
        cvu__register_shared_conn(shared);
        ASSERT_TRUE(qbio__setup_background_io(&cvd__local_cdesc, 0, CVCF_NK_TRANSCRIPT, "J7",
                                              nullptr, &err))
            << std::hex << err;
        ASSERT_TRUE(qbio__set_read_timeout(nullptr, 600, &err)) << std::hex << err;
    }
    void TearDown() override
    {
        qbio__free_bgio(nullptr);
        int err = 0;
        cvu__register_shared_conn(nullptr);
        if (shared != nullptr) cvd__disconnect_buffered(shared, &err);
        qbio__term();
        VolumeChange::TearDown();
    }
    // The kind letters of the transcript's prompt lines, in order.
    static std::string prompt_kinds()
    {
        char path[CVCF_PATH_MAX];
        int err = 0;
        cvcf__build_name(CVCF_NK_TRANSCRIPT, "J7", path, sizeof path, CVCF_CREATE, &err);
        std::string text = kd_test::read_file(path), kinds;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            if (text[at] == '[' && text[at + 1] >= 'A' && text[at + 1] <= 'Z')
                kinds += text[at + 1];
            if (text.find('\n', at) == std::string::npos) break;
        }
        return kinds;
    }
    cvd_bhandle *shared = nullptr;
};

TEST_F(JobPrompts, TheOperatorWaitAndTheQuestionEachHaveTheirType)
{
    kd_test::HelperProcess job_operator;
    ASSERT_TRUE(job_operator.start("job_operator", {std::to_string(daemon.port()), "ok", "y"}));
    qtar__drive()->interactive = 1;
    EXPECT_EQ(volume_await_return(), 1);
    EXPECT_EQ(qtar__yes_no(), 1);
    int status = 0;
    ASSERT_TRUE(job_operator.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << job_operator.output();
    // Type 1 waits for the operator's return, type 2 asks yes or no.
    EXPECT_EQ(prompt_kinds(), "BC");
}

} // namespace

namespace
{

// A backup that fills its first volume goes on with the drive of the
// second: two stand-alone drives, each with a tape, the first small.
class EndOfVolume : public VolumeChange
{
  protected:
    uint32_t tape_mb() override { return 1; }
    void SetUp() override
    {
        qsd__init();
        VolumeChange::SetUp();
        make_drive(2);
        make_tape("T2", 100, 0, 2);
        ASSERT_EQ(qtar__add_archive("vdrive2", 1, 0), 1);
        // Volume ids come from the administrative server's file, held by
        // a reservation of kdtar's.
        int err = 0;
        pr__register_component(1, &err);
        cvd_bhandle *shared = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err;
        cvu__register_shared_conn(shared);
    }
    void TearDown() override
    {
        int err = 0;
        cvd_bhandle *shared = cvu__get_shared_conn_int();
        if (shared != nullptr) qsd__disconnect(shared, &err);
        cvu__register_shared_conn(nullptr);
        VolumeChange::TearDown();
        qsd__term();
    }
    struct Seen {
        std::string id, previous;
        int sequence, section;
        char marker;
        std::string section_uuid;
    };
    // Every label on the tape of drive dte, in order: each record of the
    // first tape file that is a label header, wherever the data put it.
    std::vector<Seen> labels_on(int dte)
    {
        std::vector<Seen> seen;
        int h = open(root + "/vdrive" + std::to_string(dte));
        op_on(h, WST_OP_LOAD);
        op_on(h, WST_OP_REWIND);
        std::vector<char> tape;
        std::vector<char> block(size_t(QTAR_DEFAULT_FACTOR) * QTAR_RECORD);
        for (;;) {
            wst_status st{};
            int got = wst__exec(h, WST_OP_READ, block.data(), int(block.size()), 0, &st);
            if (got <= 0) got = int(block.size()) - st.resid;
            if (got <= 0 || got > int(block.size())) break;
            tape.insert(tape.end(), block.begin(), block.begin() + got);
        }
        int err = 0;
        wst__close(h, &err);
        for (size_t at = 0; at + 4 * QTAR_RECORD <= tape.size(); at += QTAR_RECORD) {
            const char *r = tape.data() + at;
            if (std::strcmp(r, QVL_LABEL_NAME) != 0 || r[QTAR_OFF_TYPEFLAG] != LF_LABEL) continue;
            const char *l = r + QTAR_RECORD;
            seen.push_back({text(l, QVL_LB_VOLUME_ID, 32), text(l, QVL_LB_PREVIOUS, 32),
                            qvl__label_number(l, QVL_LB_SEQUENCE, 12),
                            qvl__label_number(l, QVL_LB_SECTION, 12), l[QVL_LB_MARKER],
                            text(l, QVL_LB_SECTION_UUID, 37)});
        }
        return seen;
    }
    static void op_on(int h, int op)
    {
        wst_status st{};
        wst__exec(h, op, nullptr, 0, 0, &st);
    }
};

TEST_F(EndOfVolume, TheFirstVolumeEndsWithAVLabelNamingTheSecond)
{
    opts.sa_drive = 1;
    opts.volume_id = "V1";
    open_archive(1, 1);
    qtar__set_label_device(&uu__nil, nullptr, 1, 0);
    std::strcpy(qtar__label_source()->section_uuid, "00000000-0000-0000-0000-000000000001");
    // The backup's own history entry; the new volume appends its copy.
    qtar_history_entry history{};
    std::strcpy(history.volume_id, "V1");
    std::strcpy(history.owner, "backup");
    std::strcpy(history.sequence, "1");
    std::strcpy(history.file_number, "1");
    int err = 0;
    ASSERT_EQ(qtar__history_add(&history, "CVcr/create_archive/history_list", &err), 1);
    volume_label_write(make(1));
    std::string block(64 * 1024, 'd');
    for (int i = 0; i < 40; ++i) {
        std::string name = "file" + std::to_string(i);
        ASSERT_EQ(qtar__write_typed_record(block.data(), int32_t(block.size()), name.c_str(), '0',
                                           nullptr, int64_t(block.size())),
                  1);
    }
    qtar__terminate_archive();
    qtar__close_device();

    // The first tape went out of its drive; the operator puts it back.
    rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err);
    std::vector<Seen> first = labels_on(1);
    ASSERT_GE(first.size(), 2u) << all_output();
    EXPECT_EQ(first.front().marker, 0);
    const Seen &eov = first.back();
    EXPECT_EQ(eov.marker, 'V');
    EXPECT_EQ(eov.previous, "V1");
    std::vector<Seen> second = labels_on(2);
    ASSERT_FALSE(second.empty()) << all_output();
    EXPECT_EQ(second.front().id, eov.id);
    EXPECT_EQ(second.front().sequence, first.front().sequence + 1);
    EXPECT_EQ(second.front().section, first.front().section + 1);
    EXPECT_NE(second.front().section_uuid, first.front().section_uuid);

    const qtar_history_entry *h = qtar__history_list();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->next, nullptr);
    EXPECT_EQ(h->next->next, nullptr);
    EXPECT_STREQ(h->next->volume_id, eov.id.c_str());
    EXPECT_STREQ(h->next->owner, "backup");
    EXPECT_EQ(h->next->sequence, std::to_string(second.front().sequence));
    EXPECT_STREQ(h->next->file_number, "1");
    EXPECT_STREQ(h->volume_id, "V1");
}

} // namespace
