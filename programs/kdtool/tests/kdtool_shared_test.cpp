// The shared routines in this process against the real kdserviced: object
// operations under a dry run, stored password values through the
// daemon's key, the daemons of a host, the process's reservations for a
// job, DMA host lists, the certificate name and reserved names.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "platform/logs/message_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal_keep.h"

namespace
{

// These tests call the cvt__ routines directly and check return values, out pointers and the
// message text gathered in errors. SetUp brings up the libraries on top of the domain of the base
// fixture, and TearDown takes them down in reverse. Objects are put into the domain with make or
// host, or through the object and catalog calls, and are read back to see what a routine really
// stored. Tests that need a connection for the whole process register a shared one, and withdraw
// it before they disconnect it.
class KdtoolShared : public kd_test::KdtoolDomain
{
  protected:
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the libraries would be started on a domain that is not up.
        if (HasFatalFailure()) return;
        tio__init();
        qtl__init();
        qzn__init();
        qsd__init();
        // The init call answers with a version, which must match the constant this test was built
        // with.
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        // From here on, messages printed by the routines can be compared through errors.
        tio__set_callback(&kd_test::kTerminalKeep);
        // The session is shared by the whole process. Tests set flags such as dryrun and verbose
        // in it, and a fresh one keeps them from reaching the next test.
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        int err = 0;
        // The callback goes first, then the libraries in the reverse of their start order, and the
        // domain last.
        tio__set_callback(nullptr);
        qho__local_teardown(&err);
        qho__term();
        qsd__term();
        qzn__term();
        qtl__term();
        tio__term();
        KdtoolDomain::TearDown();
    }
    static qho_host *host(const std::string &name, uint32_t access, uint32_t roles)
    {
        // The callback gets the generic object and casts it to the host type to set the two fields
        // that the tests vary.
        return reinterpret_cast<qho_host *>(make(QOB_TYPE_HOST, name, [&](qob_object *o) {
            auto *h = reinterpret_cast<qho_host *>(o);
            h->access_mode = access;
            h->roles = roles;
        }));
    }
    std::string errors;
    // Must stay declared after errors: it keeps a pointer to that string, and members are
    // destroyed in reverse order, so the string outlives it.
    kd_test::TerminalKeepScope keep{{.errors = &errors}};
};

TEST_F(KdtoolShared, ADryRunChangesNothing)
{
    // The same shell is executed twice, so the dryrun flag is the only difference between the two
    // creates.
    qob_object *shell = cvt__make_shell(QOB_TYPE_CLASS, "dry");
    qob_object *result = reinterpret_cast<qob_object *>(&errors); // must be cleared
    // Starts as nonzero so that the check for 0 shows the dry run really sets it.
    int err = -1;
    kd::cvt::session().flags.dryrun = 1;
    // A dry run reports success, but hands back no object and leaves nothing to fetch by name.
    EXPECT_TRUE(cvt__exec_object(shell, &result, QOB_OP_CREATE, nullptr, &err));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(err, 0);
    qob_object *found = nullptr;
    EXPECT_FALSE(qob__fetch_by_name(QOB_TYPE_CLASS, "dry", &found, &err));
    // Without the dry run the object is made.
    kd::cvt::session().flags.dryrun = 0;
    EXPECT_TRUE(cvt__exec_object(shell, &result, QOB_OP_CREATE, nullptr, &err)) << std::hex << err;
    ASSERT_NE(result, nullptr);
    // The created object, the fetched one and the shell are separate objects, and each is freed on
    // its own.
    qob__free(result);
    EXPECT_TRUE(qob__fetch_by_name(QOB_TYPE_CLASS, "dry", &found, &err));
    qob__free(found);
    qob__free(shell);
}

TEST_F(KdtoolShared, StoredPasswordValuesRoundTripThroughTheDaemonsKey)
{
    char stored[512], back[256];
    const std::string hex32 = "0123456789ABCDEF0123456789abcdef";
    // A value of exactly 32 hex digits, in either case, is stored as it stands instead of being
    // encrypted.
    ASSERT_TRUE(cvt__encrypt_password(hex32.c_str(), stored, sizeof stored));
    EXPECT_EQ(stored, hex32);
    // The empty password stays empty in both directions.
    ASSERT_TRUE(cvt__encrypt_password("", stored, sizeof stored));
    EXPECT_STREQ(stored, "");
    ASSERT_TRUE(cvt__decrypt_password("", back, sizeof back));
    EXPECT_STREQ(back, "");
    // The expected digits follow from the length plus one byte, rounded up to 16 bytes, at two
    // digits per byte: 15 characters give 16 bytes and 32 digits, 16 give 32 bytes and 64 digits,
    // 40 give 48 bytes and 96 digits. The 31 hex digits show that one short of 32 is encrypted
    // like any other text.
    struct Case {
        std::string value;
        size_t digits;
    } cases[] = {
        {hex32.substr(0, 31), 64},
        {std::string(15, 'a'), 32},
        {"sixteen-chars-pw", 64},
        {std::string(40, 'z'), 96},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(cvt__encrypt_password(c.value.c_str(), stored, sizeof stored))
            << c.value << errors;
        EXPECT_EQ(std::strlen(stored), c.digits) << c.value;
        // Encrypted values are written in upper case hex only.
        EXPECT_EQ(std::string(stored).find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_NE(stored, c.value);
        ASSERT_TRUE(cvt__decrypt_password(stored, back, sizeof back)) << c.value << errors;
        EXPECT_EQ(back, c.value);
    }
    // A text that is no encrypted value is refused with a message, not handed back as a plain
    // password.
    EXPECT_FALSE(cvt__decrypt_password("12345", back, sizeof back));
    EXPECT_NE(errors.find("Internal error: bad encrypted password string\n"), std::string::npos);
}

TEST_F(KdtoolShared, TheDaemonsOfAHost)
{
    // The access mode alone decides here: an NDMP host is refused with a message and the list
    // stays null.
    qho_host *ndmp = host("filer", QHO_ACCESS_NDMP, QHO_ROLE_CLIENT);
    cvt_daemon *list = nullptr;
    // No connection is tried: the descriptor would not do.
    EXPECT_FALSE(cvt__inq_daemons(nullptr, ndmp, 1, &list));
    EXPECT_EQ(errors, "Error: filer is accessed only via NDMP; no Keldrin daemons run there.\n");
    EXPECT_EQ(list, nullptr);

    qho_host *self = host("self", QHO_ACCESS_KD, QHO_ROLE_ADMIN);
    ASSERT_TRUE(cvt__inq_daemons(&cvd__local_cdesc, self, 1, &list)) << errors;
    // The service daemon lists itself first, at its well-known port.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->component, 10);
    // The pid ties the answer to the very daemon that the fixture runs.
    EXPECT_EQ(list->pid, daemon.pid());
    EXPECT_EQ(list->port, CVD_SERVICE_DAEMON_PORT);
    EXPECT_EQ(list->qualifier, nullptr);
    // Takes the address of the list so that it can free the entries and also clear the caller's
    // pointer.
    cvt__free_daemon_list(&list);
    EXPECT_EQ(list, nullptr);
    // Without a list the answer is only checked.
    EXPECT_TRUE(cvt__inq_daemons(&cvd__local_cdesc, self, 0, nullptr)) << errors;
}

TEST_F(KdtoolShared, TheProcesssDeviceReservationsGoToTheJob)
{
    uu_uuid drive{}, library{};
    // One differing byte is enough to tell the two devices apart.
    drive.bytes[0] = 1;
    library.bytes[0] = 2;
    uint32_t drive_cookie = 0, library_cookie = 0;
    qsd_res *holders = nullptr;
    int err = 0;
    // Reservations are held by a component of this host: the tool.
    pr__init();
    ASSERT_TRUE(pr__register_component(CVT_COMPONENT, &err));
    cvd_bhandle *shared = nullptr;
    ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err;
    // The reserve calls below take no connection argument, so the process's shared connection has
    // to be registered before them.
    cvu__register_shared_conn(shared);
    ASSERT_TRUE(qsd__reserve(1, &drive, &drive_cookie, &holders, &err)) << std::hex << err;
    // The holders list belongs to the caller and is freed before the next call uses the same
    // pointer.
    qsd__free_res(&holders);
    ASSERT_TRUE(qsd__reserve(2, &library, &library_cookie, &holders, &err)) << std::hex << err;
    qsd__free_res(&holders);
    rj_job job{};
    ASSERT_TRUE(cvt__add_reservations(&job, &err)) << std::hex << err;
    ASSERT_NE(job.reservations, nullptr);
    // Two reservations are held, of kinds 1 and 2, but only the drive's reaches the job: the list
    // has one entry, with the id and cookie of the drive.
    EXPECT_EQ(job.reservations->kind, 1);
    EXPECT_EQ(uu__compare(&job.reservations->id, &drive), 0);
    EXPECT_EQ(static_cast<uint32_t>(job.reservations->cookie), drive_cookie);
    EXPECT_EQ(job.reservations->next, nullptr);
    // The job's list is freed apart from the reservations themselves, which are released while the
    // connection is still registered. The connection is then withdrawn before it is closed, so no
    // later call picks up a dead handle.
    rj__free_resv(&job.reservations);
    qsd__release_all(&err);
    cvu__register_shared_conn(nullptr);
    qsd__disconnect(shared, &err);
    pr__term();
}

TEST_F(KdtoolShared, DmaHostListsNameMediaServersOfThisSystem)
{
    // Role and access are tested separately: client runs the software but has the wrong role,
    // while filer has the media server role but is reached by NDMP.
    host("media", QHO_ACCESS_KD, QHO_ROLE_MEDIASERVER);
    host("admin", QHO_ACCESS_KD, QHO_ROLE_ADMIN);
    host("client", QHO_ACCESS_KD, QHO_ROLE_CLIENT);
    host("filer", QHO_ACCESS_NDMP, QHO_ROLE_MEDIASERVER);
    // The message is compared as a prefix, which leaves out the reason text after it; with an
    // empty one only the result counts. The long names mark the limit: 127 characters get as far
    // as the host lookup, 128 are refused for their length.
    struct Case {
        std::string list;
        int result;
        std::string message;
    } cases[] = {
        {"media,admin", 1, ""},
        {"media client", 0, "Error: host client is not a media server or the admin host\n"},
        {"filer", 0, "Error: host filer does not run KDN software\n"},
        {"nobody", 0, "Error: can't read host object for host nobody - "},
        {std::string(127, 'h'), 0, "Error: can't read host object for host"},
        {std::string(128, 'h'), 0,
         "Error: NDMP DMA host string \"" + std::string(128, 'h') +
             "\" exceeds maximum length of 128 characters\n"},
        {"\"open", 0, "Error: NDMP DMA host string \"\"open\" not valid - "},
    };
    for (Case &c : cases) {
        errors.clear();
        // The routine takes a writable buffer, so it works on a copy and the case keeps its text
        // for the failure output.
        std::string text = c.list;
        EXPECT_EQ(cvt__check_dma_hosts(text.data()), c.result) << c.list;
        EXPECT_EQ(errors.substr(0, c.message.size()), c.message) << c.list;
    }
}

TEST_F(KdtoolShared, DaemonsAreToldToRereadTheConfiguration)
{
    // Counts how often the daemon has logged a reread. The log may already hold some, so the test
    // compares against the count taken before the notice.
    auto rereads = [this] {
        const std::string text = log(), what = "rereading configuration data";
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const size_t before = rereads();
    kd::cvt::session().verbose = true;
    EXPECT_TRUE(cvt__notify_daemons(CVT_NOTIFY_SERVICED_CONFIG));
    EXPECT_EQ(errors, "");
    // The daemon writes its log in its own time, so the test polls for up to ten seconds and then
    // expects exactly one more line.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rereads() == before && std::chrono::steady_clock::now() < until)
        wait_a_little();
    EXPECT_EQ(rereads(), before + 1) << log();
    // No scheduler runs: a warning with the reason.
    EXPECT_TRUE(cvt__notify_daemons(CVT_NOTIFY_SCHED_CONFIG));
    EXPECT_EQ(errors.rfind("Warning: can't tell the Keldrin scheduler to read new\n"
                           "Warning: configuration - ",
                           0),
              0u)
        << errors;
}

TEST_F(KdtoolShared, VolumesByVolumeId)
{
    qdb__init();
    qdb_rhandle *db = nullptr;
    int err = 0;
    // The catalog takes records from a program of a proven host.
    cvd_bhandle *shared = nullptr;
    ASSERT_TRUE(kd_test::connect_as_installation_host(&shared, &err)) << std::hex << err;
    cvu__register_shared_conn(shared);
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
        << std::hex << err;
    // Writes a zeroed record with just an ID and a state, and returns the number found in its
    // first four bytes after the write. The ID field takes 31 characters and a terminator.
    auto volume = [&](const char *id, unsigned char state) {
        unsigned char rec[QDB_VOLUME_LEN] = {};
        std::snprintf(reinterpret_cast<char *>(rec + QDB_VOL_VOLUME_ID), 32, "%s", id);
        rec[QDB_VOL_STATE] = state;
        EXPECT_TRUE(qdb__write_object(db, QDB_VOLUME, rec, sizeof rec, &err)) << std::hex << err;
        int32_t oid = 0;
        std::memcpy(&oid, rec, sizeof oid);
        return oid;
    };
    // ONE exists as a known and as a scratch volume, and the lookup settles on the known one. TWO
    // exists as referenced and as known; both count, so the ID is ambiguous.
    const int32_t one = volume("ONE", QDB_VS_KNOWN);
    volume("ONE", QDB_VS_SCRATCH);
    volume("TWO", QDB_VS_REFERENCED);
    volume("TWO", QDB_VS_KNOWN);
    unsigned char found[QDB_VOLUME_LEN];
    ASSERT_TRUE(cvt__find_volume_by_id(db, "ONE", found)) << errors;
    int32_t oid = 0, orig = 0;
    std::memcpy(&oid, found, sizeof oid);
    std::memcpy(&orig, found + kd::qdb::volume_record::kOrigVolumeAt, sizeof orig);
    EXPECT_EQ(oid, one);
    // The record was written with no original volume set, yet the lookup gives the volume's own
    // number there.
    EXPECT_EQ(orig, one);
    EXPECT_FALSE(cvt__find_volume_by_id(db, "TWO", found));
    EXPECT_EQ(errors, "Error: volume ID TWO is not unique; use OIDs instead.\n");
    errors.clear();
    EXPECT_FALSE(cvt__find_volume_by_id(db, "NONE", found));
    EXPECT_EQ(errors, "Error: volume id NONE not found.\n");
    // The catalog handle and library are finished before the shared connection is withdrawn and
    // closed.
    qdb__disconnect_db_host(db, &err);
    qdb__term();
    cvu__register_shared_conn(nullptr);
    qsd__disconnect(shared, &err);
}

TEST_F(KdtoolShared, AHostsDeviceAttachmentsAreFreed)
{
    uu_uuid gone{}, kept{};
    gone.bytes[0] = 0x11;
    kept.bytes[0] = 0x22;
    int err = 0;
    qob_object *copy = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "drive0", &copy, &err)) << std::hex << err;
    auto *device = reinterpret_cast<qde_device *>(copy);
    // The two attachments of gone are added around that of kept, so the removal must take out more
    // than one entry and still leave the one between them.
    ASSERT_NE(qde__add_attachment(device, &gone, "/dev/nst0", nullptr, &err), nullptr);
    ASSERT_NE(qde__add_attachment(device, &kept, "/dev/nst1", nullptr, &err), nullptr);
    ASSERT_NE(qde__add_attachment(device, &gone, "/dev/nst2", nullptr, &err), nullptr);
    // Attachments were added to the fetched copy only; this update stores them in the domain,
    // where cvt__free_host_attachments can find them.
    ASSERT_TRUE(qob__exec(copy, nullptr, QOB_OP_UPDATE, nullptr, &err)) << std::hex << err;
    qob__free(copy);

    EXPECT_TRUE(cvt__free_host_attachments(&gone)) << errors;
    // Fetched again, because the check is about the stored device and the earlier copy has been
    // freed.
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "drive0", &copy, &err));
    device = reinterpret_cast<qde_device *>(copy);
    ASSERT_NE(device->attachments, nullptr);
    EXPECT_EQ(uu__compare(&device->attachments->host, &kept), 0);
    EXPECT_STREQ(device->attachments->raw_name, "/dev/nst1");
    EXPECT_EQ(device->attachments->next, nullptr);
    qob__free(copy);
    // A host without attachments changes nothing.
    EXPECT_TRUE(cvt__free_host_attachments(&gone));
    EXPECT_EQ(errors, "");
}

TEST_F(KdtoolShared, HelpMessagesComeFromTheHelpDirectory)
{
    msg__init();
    cvcf__init();
    int err = 0;
    // Not there yet: the empty text after the message, every time.
    EXPECT_STREQ(cvt__message_text(&err, "lsdev"), "");
    EXPECT_NE(errors.find("Error: can't open help file "), std::string::npos) << errors;
    char dir[PATH_MAX];
    ASSERT_TRUE(cvcf__local_component_name(16, dir, sizeof dir, &err)) << std::hex << err;
    mkdir(dir, 0700);
    // A text stands between "#start" with its name and "#end". The file appears only now, so the
    // next call also shows that the earlier failure to open it is not remembered.
    kd_test::write_file(std::string(dir) + "/kdtoolhelp.msg",
                        "#start lsdev\nlist devices\nsecond line\n#end\n#start empty\n#end\n");
    // The call gives the first line of the text, without its newline. An empty text and an unknown
    // name both give an empty string, not null.
    EXPECT_STREQ(cvt__message_text(&err, "lsdev"), "list devices");
    EXPECT_STREQ(cvt__message_text(&err, "empty"), "");
    EXPECT_STREQ(cvt__message_text(&err, "missing"), "");
    // The help file stays open between calls and is closed before the libraries are taken down.
    cvt__close_help_file();
    cvcf__term();
    msg__term();
}

TEST_F(KdtoolShared, CertificateNamesAndReservedNames)
{
    uu_uuid u{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&u, "0a0b0c0d-1111-2222-3333-444455556666", &err));
    char dn[CVT_DIST_NAME_SIZE];
    EXPECT_TRUE(cvt__host_dist_name(&u, dn));
    EXPECT_STREQ(dn, "CN=0a0b0c0d-1111-2222-3333-444455556666,O=Tervane,C=US");

    // Static, because the check in the table is a plain function pointer and its lambda can
    // capture nothing.
    static int checked = 0;
    // A null name ends the table.
    const cvt_reserved_name table[] = {
        {"KDN-CATALOG-SCHED", CVT_OP_REMOVE | CVT_OP_RENAME,
         [](const char *, int, void *, int extra) {
             ++checked;
             return extra;
         }},
        {"PLAIN", CVT_OP_REMOVE, nullptr},
        {nullptr, 0, nullptr},
    };
    // An operation in the entry's mask is refused outright, without running the check.
    EXPECT_EQ(cvt__check_reserved_name(table, "KDN-CATALOG-SCHED", CVT_OP_RENAME, nullptr, 0), 1);
    EXPECT_EQ(checked, 0);
    // For an operation outside the mask the entry's check decides: it returns extra, so 1 refuses
    // and 0 allows, and it has run twice by the end.
    EXPECT_EQ(cvt__check_reserved_name(table, "KDN-CATALOG-SCHED", CVT_OP_CHANGE, nullptr, 1), 1);
    EXPECT_EQ(cvt__check_reserved_name(table, "KDN-CATALOG-SCHED", CVT_OP_CHANGE, nullptr, 0), 0);
    EXPECT_EQ(checked, 2);
    // Outside the mask and with no check to ask, the name is allowed.
    EXPECT_EQ(cvt__check_reserved_name(table, "PLAIN", CVT_OP_CHANGE, nullptr, 0), 0);
    // Names are compared with regard to case, so the lower case spelling is not reserved.
    EXPECT_EQ(cvt__check_reserved_name(table, "kdn-catalog-sched", CVT_OP_REMOVE, nullptr, 0), 0);
    EXPECT_EQ(cvt__check_reserved_name(table, "other", CVT_OP_REMOVE, nullptr, 0), 0);
}

} // namespace
