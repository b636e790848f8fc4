// Reservations with readable refusals, against the reservation table of the
// real service daemon, with a second process holding a drive as kdtar on
// another host. This process keeps the host and device objects locally.
#include "core/tools/tools_reservations.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "programs/testsupport/kdserviced_server.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

// Fixed ids shared by this process and the helper process. The objects made in SetUp carry the
// first two, which is how a refusal can turn them into names.
const char kMediaServer[] = "55555555-5555-5555-5555-555555555555";
const char kDrive[] = "33333333-3333-3333-3333-333333333333";
const char kReservedVolume[] = "44444444-4444-4444-4444-444444444444";
// The component number the helper registers; the refusal prints it as "kdtar".
constexpr int kKdtar = 1;
constexpr int kKdtool = 51;

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

// Closes the shared connection and then clears its registration, so that no later call picks up a
// closed handle. With nothing shared, just the clearing is done.
void unshare()
{
    int err = 0;
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h != nullptr) qsd__disconnect(h, &err);
    cvu__register_shared_conn(nullptr);
}

} // namespace

// kdtar on the media server: holds the drive until it is ended.
KD_TEST_HELPER(kdtar_holding_drive)
{
    qsd__init();
    int err = 0;
    cvu_host_id id{};
    // The helper takes the identity of the media server, so the daemon records the reservation
    // under that host and the refusal can name mediasrv.
    id.host = uuid(kMediaServer);
    id.admin = uuid("11111111-1111-1111-1111-111111111111");
    cvu__register_host_id(&id, &err);
    pr__register_component(kKdtar, &err);
    // Different exit codes tell a failed connection, 3, from a refused reservation, 4.
    if (!kd_test::open_shared_service_conn(std::atoi(argv[0]), &err)) return 3;
    uu_uuid drive = uuid(kDrive);
    // Zero asks for a new reservation; a cookie that nobody holds would be refused.
    uint32_t cookie = 0;
    if (!qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err)) return 4;
    // Readiness is announced after the drive is reserved, so the test that waits for it cannot
    // reserve the drive first.
    kd_test::helper_ready();
    // pause returns once a signal has been handled, so it is called again to keep the process, and
    // with it the reservation, alive.
    for (;;)
        pause();
}

namespace
{

// Sets two stores side by side: host and device objects local to this process, which supply the
// names, and a daemon with an installation of its own, which keeps the reservations. Calls go to
// the daemon over the shared connection opened in SetUp, and the tests compare the text printed
// for each refusal.
class Reservations : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
        // The uuid is replaced by the fixed one, because the daemon reports a holder by host id
        // and this object is where that id is looked up.
        ASSERT_NE(create_object<qob_object>(
                      QOB_TYPE_HOST, "mediasrv",
                      [](qob_object *o) { o->uuid = uuid(kMediaServer); }, nullptr),
                  nullptr);
        ASSERT_NE(
            create_object<qob_object>(
                QOB_TYPE_DEVICE, "tape1", [](qob_object *o) { o->uuid = uuid(kDrive); }, nullptr),
            nullptr);
        ASSERT_TRUE(kd_test::make_serviced_installation(daemon_dir.path(), &inst));
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst)) << kd_test::serviced_log(inst);
        port = daemon.port();
        qsd__init();
        // The component is registered before the connection is opened, as the helper does too.
        pr__register_component(kKdtool, &err);
        ASSERT_TRUE(kd_test::open_shared_service_conn(port, &err)) << std::hex << err;
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        // The connection is given up while the reservation module is still initialised; the object
        // types follow, torn down before their modules end.
        unshare();
        qsd__term();
        int err = 0;
        qde__local_teardown(&err);
        qho__local_teardown(&err);
        qde__term();
        qho__term();
        Objects::TearDown();
    }

    // What was printed since the last look.
    static std::string printed()
    {
        // Copied before the buffer is cleared, because captured_terminal returns a reference to
        // it.
        std::string text = kd_test::captured_terminal();
        kd_test::captured_terminal().clear();
        return text;
    }

    kd_test::ScratchDir daemon_dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
    int port = 0;
};

TEST_F(Reservations, RefusalNamesTheResourceAndItsHolder)
{
    kd_test::HelperProcess holder;
    // The helper is a separate process and learns the daemon's port from its argument.
    ASSERT_TRUE(holder.start("kdtar_holding_drive", {std::to_string(port)}));
    ASSERT_TRUE(holder.wait_ready()) << holder.output();

    uu_uuid drive = uuid(kDrive);
    uint32_t cookie = 0;
    qsd_res *holders = nullptr;
    int err = 0;
    EXPECT_FALSE(qtl__reserve(QSD_RES_DEVICE, &drive, &cookie, &holders, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);
    // The drive and the host come from the local objects, while the process id and the component
    // come from the daemon's record of the holder.
    EXPECT_EQ(printed(), "7:Error: tape1 is in use by host mediasrv, process " +
                             std::to_string(holder.pid()) + " (kdtar).\n");
    ASSERT_NE(holders, nullptr);
    EXPECT_EQ(holders->pid, holder.pid());
    EXPECT_EQ(holders->component, kKdtar);
    // The list belongs to the caller once the call has returned it, even though the call itself
    // failed.
    qsd__free_res(&holders);

    // Without a holder list asked for, the same refusal.
    EXPECT_FALSE(qtl__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);
}

TEST_F(Reservations, OtherRefusalsAndSuccess)
{
    int err = 0;
    uu_uuid volume = uuid(kReservedVolume), drive = uuid(kDrive);
    // The words expected after "Can't reserve". For the next-volume-ID file the device name is
    // added when the resource is known, and left off for the nil id. A kind without a name leaves
    // the place empty.
    struct Case {
        int kind;
        const uu_uuid *resource;
        const char *words;
    } cases[] = {
        {QSD_RES_VOLUME, &volume, "the volume 44444444-4444-4444-4444-444444444444 for writing"},
        {QSD_RES_VOLUME_IDS, &drive, "the next-volume-ID file tape1"},
        {QSD_RES_VOLUME_IDS, &uu__nil, "the next-volume-ID file"},
        {QSD_RES_NONE, &volume, ""},
    };
    for (const Case &c : cases) {
        // A cookie nobody holds is refused otherwise than "in use".
        uint32_t cookie = 12345;
        EXPECT_FALSE(qtl__reserve(c.kind, c.resource, &cookie, nullptr, &err)) << c.words;
        // The end of the line is built from the returned code, so the printed reason and the code
        // must agree.
        EXPECT_EQ(printed(), std::string("7:Error: Can't reserve ") + c.words + " - " +
                                 er__get_error(err) + "\n");
    }
    uint32_t cookie = 0;
    qsd_res stale{};
    // Points at a real entry on entry, so the null expected afterwards shows that a successful
    // call resets the list.
    qsd_res *holders = &stale; // cleared by the call
    ASSERT_TRUE(qtl__reserve(QSD_RES_VOLUME, &volume, &cookie, &holders, &err)) << std::hex << err;
    EXPECT_EQ(holders, nullptr);
    // The daemon has replaced the 0 passed in with the cookie of the new reservation.
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(printed(), "");
}

TEST_F(Reservations, FriendlyNames)
{
    uu_uuid volume = uuid(kReservedVolume), drive = uuid(kDrive), host = uuid(kMediaServer);
    // These are the names alone, without the words a refusal puts around them. The next-volume-ID
    // file carries no device name here, although the refusal above adds one, and the unknown kind
    // 9 gives an empty string.
    struct Case {
        int kind;
        const uu_uuid *resource;
        const char *words;
    } cases[] = {
        {QSD_RES_NONE, &uu__nil, "(the null resource?)"},
        {QSD_RES_DEVICE, &drive, "tape1"},
        {QSD_RES_BACKUP_DATES, &host, "the backup dates file for mediasrv"},
        {QSD_RES_VOLUME_IDS, &drive, "the next-volume-ID file"},
        {QSD_RES_VOLUME, &volume, "the volume 44444444-4444-4444-4444-444444444444 for writing"},
        {QSD_RES_AUTOMOUNT, &drive, "tape1"},
        {9, &drive, ""},
    };
    // One buffer serves all the cases, so the empty name expected at the end also shows that text
    // from the case before is not left in it.
    char buf[QTL_RESOURCE_NAME_SIZE];
    for (const Case &c : cases)
        EXPECT_STREQ(qtl__friendly_resource_name(c.kind, c.resource, buf), c.words) << c.kind;
}

} // namespace
