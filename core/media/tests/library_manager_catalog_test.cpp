// Sensing the virtual library and reconciling what it reads with the
// volume catalog that the test service daemon serves.
#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/media/tests/library_manager_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/util/utilities.h"

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using CatalogBytes = std::vector<unsigned char>;

// Where a volume record keeps its media information word.
constexpr int kVolumeMediainfo = 360;

// Checks that the slot states the library manager keeps in memory agree with the virtual library
// and with the volume catalog. put_tapes changes the virtual library through the changer, setup()
// runs the manager's set-up with its inventory, and slot() shows the resulting state, while the
// catalog_ helpers write and read records over the test's own connection. Whether tapes are put in
// before or after setup() decides if the manager already knows them. The connection tests compare
// sets of open sockets, taken before and after a step, to tell a kept connection from a new one.
class Reconcile : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        drive_uuid(1);
        drive_uuid(2);
        daemon.start(root, false);
        // A fatal failure inside start() ends only start() itself, so it is tested here before
        // connecting to a daemon that may not be running.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, &db, &db, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        int err = 0;
        // The connection is null if SetUp or a reconnect failed. It is closed while the daemon is
        // still there to hear of it.
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        daemon.stop();
        LibraryManager::TearDown();
    }

    // Tapes of the virtual library made through the changer: barcode in
    // element number of type (SEND VOLUME TAG, which makes the tape).
    void put_tapes(const std::vector<std::pair<uint32_t, std::string>> &tapes, int type = LM_SE)
    {
        th_open_request req{};
        req.name = lib_dir.c_str();
        int o1 = 0, o2 = 0, o3 = 0, err = 0;
        // A negative handle means failure. The request only points at lib_dir's text, and each
        // call opens and closes the changer itself, so no handle stays open beside the manager's.
        int h = th__open(&req, &o1, &o2, &o3, 0, &err);
        ASSERT_GE(h, 0) << std::hex << err;
        for (const auto &[slot, barcode] : tapes)
            ASSERT_TRUE(th__send_voltag(h, 1, type, int(slot), barcode.c_str(), 16, 0, &err))
                << std::hex << err;
        th__close(h, &err);
    }
    // The return value is left aside: err starts at 0 and is what the tests compare, so a failure
    // shows its code.
    int setup()
    {
        int err = 0;
        lm__setup(&library->header.uuid, 0, 1, &err);
        return err;
    }

    // Returns 0 both when nothing matches and when the lookup fails, so a nonzero result is proof
    // of a record, while 0 alone does not tell the two apart. The text has to fit into v.text with
    // its end mark.
    int32_t catalog_find(int item, const std::string &text)
    {
        qdb_item_value v{};
        std::strcpy(v.text, text.c_str());
        int32_t oid = 0;
        int err = 0;
        if (!qdb__find_object(db, QDB_VOLUME, item, &v, 0, &oid, nullptr, &err)) return 0;
        return oid;
    }
    // If the read fails, the expectation is recorded and the record comes back as zeros, so text()
    // on it yields empty strings instead of stray bytes.
    CatalogBytes catalog_read(int32_t oid)
    {
        CatalogBytes r(QDB_VOLUME_LEN, 0);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(db, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        return r;
    }
    // Builds a zeroed record and fills in only the two names, each with its end mark, and the
    // state. The write puts the new object's id into the record's first four bytes, from where it
    // is returned.
    int32_t catalog_write(const std::string &vid, const std::string &barcode, int state)
    {
        CatalogBytes r(QDB_VOLUME_LEN, 0);
        std::memcpy(r.data() + QDB_VOL_VOLUME_ID, vid.c_str(), vid.size() + 1);
        std::memcpy(r.data() + QDB_VOL_VOLUME_TAG, barcode.c_str(), barcode.size() + 1);
        r[QDB_VOL_STATE] = uint8_t(state);
        int err = 0;
        EXPECT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        int32_t oid = 0;
        std::memcpy(&oid, r.data(), 4);
        return oid;
    }
    static std::string text(const CatalogBytes &r, int at)
    {
        return reinterpret_cast<const char *>(r.data() + at);
    }
    int32_t catalog_reconnect()
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        // Cleared before connecting, so that after a failed connect TearDown does not disconnect
        // the old handle a second time.
        db = nullptr;
        return qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, &db, &db, &err) ? 0 : err;
    }
    // The sockets this process holds, by inode.
    static std::set<std::string> sockets()
    {
        std::set<std::string> out;
        DIR *d = opendir("/proc/self/fd");
        if (d == nullptr) return out;
        while (dirent *e = readdir(d)) {
            char target[64] = "";
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            // readlink writes no end mark, so the text is taken by its length n. Entries that are
            // not links give -1, and files, pipes and the directory being read do not begin with
            // "socket:".
            if (n > 0 && std::string(target, size_t(n)).rfind("socket:", 0) == 0)
                out.insert(std::string(target, size_t(n)));
        }
        closedir(d);
        return out;
    }
    static std::set<std::string> minus(const std::set<std::string> &a,
                                       const std::set<std::string> &b)
    {
        std::set<std::string> out;
        for (const std::string &x : a)
            if (b.count(x) == 0) out.insert(x);
        return out;
    }
    // Points into the manager's live array, so each call shows the current state; the pointer must
    // not be held across a reallocation of the element arrays.
    static const lm_element_state *slot(uint32_t n)
    {
        return kd::lm::get_element_state_p(LM_SE, n);
    }

    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *db = nullptr;
};

TEST_F(Reconcile, AnUnknownBarcodeBecomesAVolumeObject)
{
    put_tapes({{3, "BAR003"}, {4, "BAR004"}});
    // The record has to exist before the set-up, whose inventory then links slot 4 to it by
    // barcode and takes over its volume id; BAR003 has no record and gets a new one.
    int32_t known = catalog_write("VOL4", "BAR004", QDB_VS_KNOWN);
    ASSERT_EQ(setup(), 0);
    // Only these two bits are compared, as a tape without a volume id may carry further flags.
    EXPECT_EQ(slot(3)->flags & (LM_ES_VALID | LM_ES_VACANT), LM_ES_VALID);
    EXPECT_STREQ(slot(3)->barcode, "BAR003");
    int32_t made = catalog_find(QDB_ITEM_VOLUME_TAG, "BAR003");
    ASSERT_NE(made, 0);
    EXPECT_EQ(slot(3)->u.oid, uint32_t(made));
    EXPECT_EQ(slot(4)->u.oid, uint32_t(known));
    EXPECT_STREQ(slot(4)->volume_id, "VOL4");
    EXPECT_EQ(slot(5)->flags, LM_ES_VALID | LM_ES_VACANT);
}

TEST_F(Reconcile, ADeletedOidIsIgnoredAndTheKeyDecides)
{
    ASSERT_EQ(setup(), 0);
    int32_t deleted = catalog_write("V1", "", QDB_VS_DELETED);
    int32_t live = catalog_write("", "BAR007", QDB_VS_KNOWN);
    // Marks slot 7 as full in memory only; the virtual library holds no tape there. adjust_dbs is
    // thus tested on the manager's state and the catalog alone.
    kd::lm::set_element_state(LM_SE, 7, LM_ES_VALID, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
    int err = 0;
    // The id passed in belongs to the deleted record, which also has the volume id V1. The barcode
    // leads to the live record instead, and V1 is written into that one.
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 7, "V1", "BAR007", uint32_t(deleted), 0, &err))
        << std::hex << err;
    EXPECT_EQ(slot(7)->u.oid, uint32_t(live));
    EXPECT_EQ(text(catalog_read(live), QDB_VOL_VOLUME_ID), "V1");
}

TEST_F(Reconcile, AnUnassignedVolumeIdLeavesTheTapeUnlabeled)
{
    ASSERT_EQ(setup(), 0);
    int32_t oid = catalog_write("OLD8", "BAR008", QDB_VS_KNOWN);
    kd::lm::set_element_state(LM_SE, 8, LM_ES_VALID, 0, "OLD8", "BAR008", uint32_t(oid), 0, 0, 0,
                              0);
    int err = 0;
    // The null volume id says that the tape has none, although both the slot and the catalog still
    // say OLD8.
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 8, nullptr, "BAR008", 0, 0, &err)) << std::hex << err;
    EXPECT_STREQ(slot(8)->volume_id, "");
    EXPECT_TRUE(slot(8)->flags & LM_ES_UNLABELED);
    // Read through the id the slot now holds, since the test leaves open whether the old record
    // was changed or another one took its place.
    CatalogBytes r = catalog_read(int32_t(slot(8)->u.oid));
    EXPECT_EQ(text(r, QDB_VOL_VOLUME_ID), "");
    EXPECT_EQ(text(r, QDB_VOL_VOLUME_TAG), "BAR008");
    EXPECT_EQ(r[QDB_VOL_STATE], QDB_VS_SCRATCH);

    // A cleaning tape is never reconciled.
    kd::lm::set_element_state(LM_SE, 9, LM_ES_VALID | LM_ES_CLEANING, 0, "", "CLN009", 1, 20, 0, 0,
                              0);
    // The call succeeds without making a volume for the barcode. Otherwise the object id would
    // overwrite the use count, which shares its storage.
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 9, "", "CLN009", 0, 0, &err));
    EXPECT_EQ(catalog_find(QDB_ITEM_VOLUME_TAG, "CLN009"), 0);
    EXPECT_EQ(slot(9)->u.clean.max_uses, 20);
}

TEST_F(Reconcile, ACleaningTapeSensedAgainKeepsItsCounts)
{
    put_tapes({{2, "CLN002"}});
    ASSERT_EQ(setup(), 0);
    // The counts 4 and 25 are set by hand after the set-up, so that the sensing below has
    // something to lose.
    kd::lm::set_element_state(LM_SE, 2, LM_ES_VALID | LM_ES_CLEANING, 0, "", "CLN002", 4, 25, 0, 0,
                              0);
    int err = 0;
    // sense_element is called here without a session, so the test initializes the library itself
    // and ends that with terminate once the element has been read.
    ASSERT_TRUE(kd::lm::initialize(nullptr, kd::lm::kInitLibrary, 0, &err)) << std::hex << err;
    bool may = true;
    ASSERT_TRUE(kd::lm::sense_element(LM_SE, 2, false, false, &may, &err)) << std::hex << err;
    EXPECT_TRUE(slot(2)->flags & LM_ES_CLEANING);
    EXPECT_EQ(slot(2)->u.clean.uses, 4);
    EXPECT_EQ(slot(2)->u.clean.max_uses, 25);
    kd::lm::terminate(nullptr, &err);
}

TEST_F(Reconcile, ARangedInventoryRereadsOnlyItsSlots)
{
    ASSERT_EQ(setup(), 0);
    // Put in after the set-up, so the manager still takes both slots for vacant. The range 3-5
    // finds the tape in 4 and leaves 7 out of date until the full inventory at the end.
    put_tapes({{4, "BAR104"}, {7, "BAR107"}});
    int err = 0;
    ASSERT_TRUE(lm__take_inventory(nullptr, 0, "3-5", &err)) << std::hex << err;
    EXPECT_STREQ(slot(4)->barcode, "BAR104");
    EXPECT_EQ(slot(7)->flags, LM_ES_VALID | LM_ES_VACANT);
    // Slot 30 lies beyond the library, so the list is refused as a whole.
    EXPECT_FALSE(lm__take_inventory(nullptr, 0, "30", &err));
    EXPECT_EQ(err, LM_ERR_BAD_USE_LIST);
    ASSERT_TRUE(lm__take_inventory(nullptr, 1, nullptr, &err)) << std::hex << err;
    EXPECT_STREQ(slot(7)->barcode, "BAR107");
    EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, "BAR107"), 0);
}

// A session's volume updates go over one catalog connection, kept from
// its first until the session closes. The catalog holds nothing back for
// it: another connection reads and changes the same volume meanwhile; and
// one the daemon closed is replaced, not used again.
TEST_F(Reconcile, ASessionKeepsOneCatalogConnectionThatHoldsNothingBack)
{
    ASSERT_EQ(setup(), 0);
    const int32_t oid = catalog_write("", "BAR007", QDB_VS_KNOWN);
    for (uint32_t n : {7u, 8u, 9u})
        kd::lm::set_element_state(LM_SE, n, LM_ES_VALID, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
    // Taken while the test's own connection is open, so the differences below show only sockets
    // opened from here on.
    const std::set<std::string> before = sockets();
    lm_session *s = nullptr;
    int err = 0;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, nullptr, 0, 0, &s, &err))
        << std::hex << err;
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 7, "V1", "BAR007", 0, 0, &err)) << std::hex << err;
    const std::set<std::string> kept = minus(sockets(), before);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(text(catalog_read(oid), QDB_VOL_VOLUME_ID), "V1");
    // Changed meanwhile through another connection: the session's next
    // look finds the change (a barcode now mapped to another volume id is
    // taken from that volume).
    qdb_item_value v{};
    std::strcpy(v.text, "V2");
    ASSERT_TRUE(qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_VOLUME_ID, &v, 0, &err))
        << std::hex << err;
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 7, "V3", "BAR007", uint32_t(oid), 0, &err))
        << std::hex << err;
    const CatalogBytes r = catalog_read(oid);
    EXPECT_EQ(text(r, QDB_VOL_VOLUME_ID), "V2");
    EXPECT_EQ(text(r, QDB_VOL_VOLUME_TAG), "");
    // The same set and not merely the same size: the second update went over the first one's
    // socket.
    EXPECT_EQ(minus(sockets(), before), kept);

    // The kill cuts the session's connection and the test's own. The next update must notice this
    // and succeed at the first call, which is why nothing is retried here.
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << daemon.log();
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 8, "V8", "BAR008", 0, 0, &err)) << std::hex << err;
    // The test's own connection died with the daemon as well, so it is renewed before catalog_find
    // can be used again.
    ASSERT_EQ(catalog_reconnect(), 0);
    EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, "BAR008"), 0);
    const std::set<std::string> replaced = minus(sockets(), before);
    EXPECT_EQ(replaced.size(), 2u); // the new kept one and the test's own
    // A second update after the restart shows that the replacement is kept in its turn and not
    // opened anew for each call.
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 9, "V9", "BAR009", 0, 0, &err)) << std::hex << err;
    EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, "BAR009"), 0);
    EXPECT_EQ(minus(sockets(), before), replaced);

    lm__close_session(s, &err);
    EXPECT_EQ(minus(sockets(), before).size(), 1u); // the test's own
}

// The set-up's inventory reconciles over one catalog connection that the
// session after it goes on using: a robot daemon's start and its first
// client's moves connect to the catalog once. The last session's close
// lets it go.
TEST_F(Reconcile, TheSetUpsCatalogConnectionServesTheSessionAfterIt)
{
    const std::set<std::string> before = sockets();
    // The tapes go in before the set-up, so its inventory has something to reconcile and needs the
    // catalog. put_tapes has closed the changer again by the time sockets are compared.
    put_tapes({{3, "BAR303"}, {4, "BAR304"}});
    ASSERT_EQ(setup(), 0);
    EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, "BAR304"), 0);
    // One socket is open although no session exists yet; the session below has to go on with
    // exactly this one.
    const std::set<std::string> kept = minus(sockets(), before);
    EXPECT_EQ(kept.size(), 1u);
    lm_session *s = nullptr;
    int err = 0;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, nullptr, 0, 0, &s, &err))
        << std::hex << err;
    kd::lm::set_element_state(LM_SE, 9, LM_ES_VALID, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 9, "V9", "BAR309", 0, 0, &err)) << std::hex << err;
    EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, "BAR309"), 0);
    EXPECT_EQ(minus(sockets(), before), kept);
    lm__close_session(s, &err);
    EXPECT_EQ(minus(sockets(), before).size(), 0u);
}

// An inventory outside a session reconciles every tape it reads and keeps
// no catalog connection once done; in a session it uses the session's.
TEST_F(Reconcile, AnInventoryKeepsItsCatalogConnectionNoLongerThanItRuns)
{
    ASSERT_EQ(setup(), 0);
    // Put in after the set-up, so the inventory below is the first to reconcile these three.
    put_tapes({{3, "BAR203"}, {4, "BAR204"}, {5, "BAR205"}});
    const std::set<std::string> before = sockets();
    int err = 0;
    ASSERT_TRUE(lm__take_inventory(nullptr, 1, nullptr, &err)) << std::hex << err;
    for (const char *barcode : {"BAR203", "BAR204", "BAR205"})
        EXPECT_NE(catalog_find(QDB_ITEM_VOLUME_TAG, barcode), 0) << barcode;
    EXPECT_EQ(minus(sockets(), before).size(), 0u);

    lm_session *s = nullptr;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, nullptr, 0, 0, &s, &err))
        << std::hex << err;
    kd::lm::set_element_state(LM_SE, 9, LM_ES_VALID, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
    // Makes the session open its catalog connection, so that the inventory after it has one to
    // share; the set must then stay the same.
    ASSERT_TRUE(kd::lm::adjust_dbs(LM_SE, 9, "V9", "BAR209", 0, 0, &err)) << std::hex << err;
    const std::set<std::string> kept = minus(sockets(), before);
    EXPECT_EQ(kept.size(), 1u);
    ASSERT_TRUE(lm__take_inventory(s, 1, nullptr, &err)) << std::hex << err;
    EXPECT_STREQ(slot(4)->barcode, "BAR204");
    EXPECT_EQ(minus(sockets(), before), kept);
    lm__close_session(s, &err);
    EXPECT_EQ(minus(sockets(), before).size(), 0u);
}

TEST_F(Reconcile, TheNextSessionInventoriesAChangedLibrary)
{
    ASSERT_EQ(setup(), 0);
    put_tapes({{6, "BAR206"}});
    // Set by hand to mark the states as out of date. Opening a session then takes the inventory
    // and clears the mark; without it slot 6 would still count as vacant.
    kd::lm::library()->inventory_invalid = true;
    lm_session *s = nullptr;
    int err = 0;
    ASSERT_TRUE(lm__open_session(&library->header.uuid, nullptr, 0, 0, &s, &err))
        << std::hex << err;
    EXPECT_FALSE(kd::lm::library()->inventory_invalid);
    EXPECT_STREQ(slot(6)->barcode, "BAR206");
    lm__close_session(s, &err);
}

} // namespace

namespace
{

TEST_F(Reconcile, VolumeAttributesOfTheVirtualLibrary)
{
    put_tapes({{3, "BAR303"}});
    ASSERT_EQ(setup(), 0);
    lm_session s{};
    s.number = 1;
    int err = 0;
    // The bare number 3 is taken as a storage slot. Operation 1 with the media bit changes the
    // slot's state at once.
    ASSERT_TRUE(lm__set_vol(&s, 1, QDV_MMT_ENCRYPTABLE, "3", &err)) << std::hex << err;
    EXPECT_EQ(slot(3)->mediainfo, uint32_t(QDV_MMT_ENCRYPTABLE));
    // The volume catalog learns it too (its media information word).
    CatalogBytes r = catalog_read(int32_t(slot(3)->u.oid));
    uint32_t media = 0;
    // Copied out because the word sits at a byte offset in a raw buffer, where reading it through
    // a pointer would not be portable.
    std::memcpy(&media, r.data() + kVolumeMediainfo, 4);
    EXPECT_EQ(media & QDV_MMT_ENCRYPTABLE, uint32_t(QDV_MMT_ENCRYPTABLE));
    struct Case {
        int op;
        const char *element;
        int err;
    } cases[] = {{1, "4", TH_ERR_DESTINATION_IS_EMPTY},
                 {2, "3", LM_ERR_BAD_ATTR_NAME},
                 {1, "0", LM_ERR_SE_REQUIRED},
                 {0, "dte9", TH_ERR_BAD_ELEMENT},
                 {0, "nonsense", LM_ERR_SE_REQUIRED}};
    // The codes come from two layers: an empty slot 4 and the drive dte9 are refused by the
    // changer, with TH_ errors, the others by the manager. The operation and the element are
    // varied apart, so each case has one cause.
    for (const Case &c : cases) {
        EXPECT_FALSE(lm__set_vol(&s, c.op, 1, c.element, &err)) << c.element;
        EXPECT_EQ(err, c.err) << c.element;
    }
    // The same call that worked above now fails, on account of this flag alone.
    kd::lm::library()->virtual_lib = false;
    EXPECT_FALSE(lm__set_vol(&s, 1, 1, "3", &err));
    EXPECT_EQ(err, LM_ERR_VIRTUAL_ONLY);
    EXPECT_EQ(lm__check_debug(), 0);
    EXPECT_TRUE(lm__teardown(&err));
    // The teardown reports success, yet the library remains attached, so callers cannot take a
    // null library as its sign.
    EXPECT_NE(kd::lm::library(), nullptr);
}

} // namespace

namespace
{

TEST_F(Reconcile, AnInventoryGoesOnPastAFailureAndReportsIt)
{
    ASSERT_EQ(setup(), 0);
    put_tapes({{1, "PORT01"}}, LM_IEE);
    // An assertion that fails in put_tapes returns only from there, so the test has to stop
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    // The database claims two slots more than the changer has.
    lm_handle *lib = kd::lm::library();
    lib->counts[LM_SE] = 22;
    // The arrays must be made anew after the count is raised, or the states of slots 21 and 22
    // would lie past their end.
    ASSERT_TRUE(kd::lm::alloc_element_arrays(lib));
    EXPECT_FALSE(lm__take_inventory(nullptr, 0, nullptr, &err));
    EXPECT_EQ(err, TH_ERR_BAD_ELEMENT);
    // PORT01 was put in after the set-up, so only this failing inventory can have read it. The
    // first error is reported, but the other element types are still covered.
    EXPECT_STREQ(kd::lm::get_element_state_p(LM_IEE, 1)->barcode, "PORT01");
    EXPECT_EQ(kd::lm::get_element_state_p(LM_DTE, 2)->flags, LM_ES_VALID | LM_ES_VACANT);
}

} // namespace

namespace
{

TEST_F(Reconcile, ATapeFromThePortIsSensedWhereItArrives)
{
    ASSERT_EQ(setup(), 0);
    th_open_request req{};
    req.name = lib_dir.c_str();
    int o1 = 0, o2 = 0, o3 = 0, err = 0;
    int h = th__open(&req, &o1, &o2, &o3, 0, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    ASSERT_TRUE(th__send_voltag(h, 1, LM_IEE, 1, "PORT02", 16, 0, &err)) << std::hex << err;
    // The tape is really moved by the changer first; the manager is told of it only afterwards, by
    // move_element_state.
    ASSERT_TRUE(th__move(h, 1, LM_IEE, 1, LM_SE, 7, &err)) << std::hex << err;
    th__close(h, &err);
    int32_t other = catalog_write("OLDVOL", "", QDB_VS_KNOWN);
    // The port's state wrongly claims the volume OLDVOL. If the state were simply carried along,
    // slot 7 would show that name and its object id.
    kd::lm::set_element_state(LM_IEE, 1, LM_ES_VALID, 0, "OLDVOL", "PORT02", uint32_t(other), 0, 0, 0, 0);
    // The arriving tape is read from the device, so the library has to be initialized around the
    // move.
    ASSERT_TRUE(kd::lm::initialize(nullptr, kd::lm::kInitLibrary, 0, &err)) << std::hex << err;
    ASSERT_TRUE(kd::lm::move_element_state(LM_IEE, 1, LM_SE, 7, &err)) << std::hex << err;
    kd::lm::terminate(nullptr, &err);
    EXPECT_STREQ(slot(7)->volume_id, "");
    EXPECT_STREQ(slot(7)->barcode, "PORT02");
    EXPECT_NE(slot(7)->u.oid, uint32_t(other));
    // The id is that of the record found by the barcode just read, not the one noted at the port.
    EXPECT_EQ(slot(7)->u.oid, uint32_t(catalog_find(QDB_ITEM_VOLUME_TAG, "PORT02")));
    EXPECT_EQ(kd::lm::get_element_state_p(LM_IEE, 1)->flags, LM_ES_VALID | LM_ES_VACANT);
}

} // namespace
