// Volume change on the virtual drive: the operator's answers, and a
// stand-alone drive whose tape stays in it, rewound, under QTARNOUNLOAD.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <cstdlib>

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/host_objects.h"
#include "platform/events/event_manager.h"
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
        int err = 0;
        wst__close(handle, &err);
        handle = -1;
        ASSERT_EQ(ev__init(), EV_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        create_object<qho_host>(
            QOB_TYPE_HOST, "mediaserver",
            [&](qho_host *h) {
                h->preferred_index = QHO_PNI_NONE;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->header.uuid = host;
                tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err);
            },
            nullptr);
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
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
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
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
    // Reading backwards reached BOT: the label names the volume before.
    char label[QTAR_LABEL_SIZE] = {};
    qtar__label_set_text(label, QTAR_LB_VOLUME_ID, 32, "V2");
    qtar__label_set_text(label, QTAR_LB_PREVIOUS, 32, "V1");
    ASSERT_EQ(volume_change(label, 0), 1);
    std::string said = all_output();
    EXPECT_NE(said.find("Beginning of tape has been reached."), std::string::npos) << said;
    EXPECT_NE(said.find("The Volume ID of the next tape needed is V1."), std::string::npos) << said;
    EXPECT_NE(said.find("VUNL: unload suppressed - rewound instead"), std::string::npos) << said;
    EXPECT_NE(said.find("Please insert tape volume V1 on vdrive1: "), std::string::npos) << said;
    // The tape is still in the drive, at BOT.
    EXPECT_NE(qtar__get_state() & WST_STATE_BOT, 0);
}

} // namespace
