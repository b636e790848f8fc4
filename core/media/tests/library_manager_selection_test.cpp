// Volume selection on the virtual library: the passes over the drive's use
// list, what the automount state keeps between calls, the reservation of
// the chosen slot, and requirement records damaged on the wire.
#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/media/tests/library_manager_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"

#include <arpa/inet.h>

#include <ctime>
#include <random>
#include <vector>

namespace
{

using Record = std::vector<unsigned char>;

// Runs lm__select_volume on a virtual library with a live catalog daemon and checks the slot
// picked, the error code, the traced text and the automount state left behind. A test fills slots
// with labeled() or unlabeled(), builds a wire record with request() and passes it to select().
// The automount state belongs to the uuid of drive 1 and outlives a call, so tests read, plant or
// reset it around their searches. Reservations outlive a call too and are told apart by session
// number.
class Selection : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        drive_uuid(1);
        daemon.start(root, false);
        // A fatal assertion in a helper returns only from that helper, so the failure is tested
        // here, before the connection needs the daemon.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
        ASSERT_TRUE(lm__setup(&library->header.uuid, 0, 1, &err)) << std::hex << err;
        session.drive = drive(1);
        slots = kd::lm::library()->counts[LM_SE];
        ASSERT_GE(slots, 14u);
        for (uint32_t n = 1; n <= slots; ++n)
            *kd::lm::get_element_state_p(LM_SE, n) = known(LM_ES_VACANT);
        lm__set_ulog_cb(&lines, [](void *arg, int, const char *text) {
            *static_cast<std::string *>(arg) += text;
        });
        reset_state();
    }
    // googletest runs this even after a failed SetUp, hence the null check on db. The callback
    // goes first because it points into this fixture, and the database is disconnected while the
    // daemon still runs.
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        lm__set_ulog_cb(nullptr, nullptr);
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        qdv__term();
        daemon.stop();
        LibraryManager::TearDown();
    }

    // The rest of the element is zero, so known(0) is an occupied slot without label, pool or
    // mediainfo; the caller adds LM_ES_VACANT or LM_ES_UNLABELED.
    static lm_element_state known(uint16_t flags)
    {
        lm_element_state e{};
        e.flags = uint16_t(LM_ES_VALID | flags);
        return e;
    }
    // Request words travel big-endian. memcpy copes with any alignment, but nothing checks the
    // range: at + 4 must not exceed the record's size.
    static void put32(Record &r, int at, uint32_t v)
    {
        v = htonl(v);
        std::memcpy(r.data() + at, &v, 4);
    }
    Record request(uint32_t vtype, uint32_t flags = 0, uint32_t pool = 0, uint32_t attr = 0)
    {
        // All bytes start as zero, so a field nobody sets is empty. The media family at 60 and the
        // size at 96 have no parameter and are written by the test that needs them.
        Record r(LM_VOLREQ_LEN, 0);
        uu_uuid net;
        uu_uuid d = drive_uuid(1);
        uu__to_network(&d, &net);
        std::memcpy(r.data(), &net, sizeof net);
        put32(r, 16, flags);
        put32(r, 20, vtype);
        put32(r, 104, pool);
        put32(r, 108, attr);
        return r;
    }

    // A labeled cartridge in slot n whose catalog volume any appending job
    // may take.
    void labeled(uint32_t n, const char *vid, uint32_t mediainfo = 0,
                 void (*edit)(Record &) = nullptr)
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), vid);
        // One day ahead, so the volume has an expiry that hasn't passed. The catalog record takes
        // it in host order, unlike the words of a request.
        int32_t expire = int32_t(time(nullptr)) + 86400;
        std::memcpy(r.data() + 104, &expire, 4);
        if (edit != nullptr) edit(r);
        int err = 0;
        ASSERT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        lm_element_state *e = kd::lm::get_element_state_p(LM_SE, n);
        *e = known(0);
        // The record began as zeros, so its id is read only after the write; the slot then refers
        // to the stored volume.
        std::memcpy(&e->u.oid, r.data(), 4);
        std::strcpy(e->volume_id, vid);
        e->mediainfo = mediainfo;
    }
    static void unlabeled(uint32_t n, uint32_t pool)
    {
        lm_element_state *e = kd::lm::get_element_state_p(LM_SE, n);
        *e = known(LM_ES_UNLABELED);
        e->scratch_pool = pool;
    }

    // Returns the error code, 0 on success, and checks that the call's result and its code agree.
    // On failure *se becomes 0, which can't be mistaken for a slot because slots count from 1.
    int select(const Record &r, uint32_t *se = nullptr, lm_session *on = nullptr)
    {
        uint32_t chosen = 0;
        lm_element_state state{};
        int err = 0;
        int ok = lm__select_volume(on != nullptr ? on : &session, r.data(), &chosen, &state, &err);
        EXPECT_EQ(ok != 0, err == 0) << std::hex << err;
        if (se != nullptr) *se = ok ? chosen : 0;
        return err;
    }

    qdv_amh_state read_state()
    {
        qdv_amh_state s;
        int err = 0;
        uu_uuid d = drive_uuid(1);
        EXPECT_TRUE(qdv__read_automh_state(0, 1, &d, &s, &err)) << std::hex << err;
        return s;
    }
    void write_state(int pass, int last_se)
    {
        qdv_amh_state s = read_state();
        s.pass = pass;
        s.last_se_checked = last_se;
        int err = 0;
        uu_uuid d = drive_uuid(1);
        ASSERT_TRUE(qdv__write_automh_state(&d, &s, &err)) << std::hex << err;
    }
    // Passes 0 as the second argument where read_state() passes 1; the searches that follow count
    // on starting without an earlier pass, slot or remembered volume.
    void reset_state()
    {
        qdv_amh_state s;
        int err = 0;
        uu_uuid d = drive_uuid(1);
        ASSERT_TRUE(qdv__read_automh_state(0, 0, &d, &s, &err)) << std::hex << err;
        qdv__free_automh_state(&s);
    }
    static bool reserved_by(uint32_t n, const lm_session &s)
    {
        return *kd::lm::get_element_res_p(LM_SE, n) == s.number;
    }

    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *db = nullptr;
    uint32_t slots = 0;
    std::string lines;
    lm_session session{7, 0, 0, nullptr, 0};
};

// Ends a search in two ways: volume type 4 is refused before pass 1, while the use list none runs
// through pass 3 and comes back as no match, although slot 3 holds a volume fit for an append.
TEST_F(Selection, RecordsTheSearchCannotServeEndItBeforeAnyPass)
{
    EXPECT_EQ(select(request(4)), int(LM_ERR_BAD_VOLUME_SPEC));
    EXPECT_NE(lines.find("(lm_amh)  lm_scan_mreq failed - invalid volume specification"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("beginning pass"), std::string::npos);

    int err = 0;
    drive(1)->uselist.clear();
    ASSERT_TRUE(lm__set_uselist(&session, LM_UL_REPLACE, "none", &err)) << std::hex << err;
    labeled(3, "VOL003");
    lines.clear();
    EXPECT_EQ(select(request(QDV_VT_APPEND)), int(LM_ERR_NO_AUTOMOUNT_MATCH));
    for (const char *want : {"beginning pass 1, mediainfo pass 1", "end of pass 3",
                             "(lm_amh)  reporting no match in library\n"})
        EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
    qdv_amh_state s = read_state();
    EXPECT_EQ(s.mediainfo_pass, 2) << "the exhausted search is written back";
    qdv__free_automh_state(&s);
}

TEST_F(Selection, AResumedSearchGoesOnAfterTheLastSlotChecked)
{
    labeled(5, "VOL005");
    labeled(13, "VOL013");
    // Both volumes fit, but the state says that pass 1 has got as far as slot 12. With the resume
    // flag the search goes on at 13 and leaves slot 5 behind.
    write_state(1, 12);
    uint32_t se = 0;
    EXPECT_EQ(select(request(QDV_VT_APPEND, LM_VSEL_RESUME), &se), 0) << lines;
    EXPECT_EQ(se, 13u);
    EXPECT_TRUE(reserved_by(13, session));
    EXPECT_NE(lines.find("received resume flag. automount state pass - 1, last_se = 12"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("  5 "), std::string::npos) << "slots before 13 are not looked at";
}

TEST_F(Selection, ScratchCartridgesWaitForPassThreeAndTheNextChoiceReleasesThem)
{
    unlabeled(2, 9);
    unlabeled(4, 6);
    labeled(3, "VOL003");
    // Puts a labeled volume in the requested pool. It is passed over first for being in a scratch
    // pool and later for not being unlabeled; with slot 2 in pool 9, only slot 4 is left.
    kd::lm::get_element_state_p(LM_SE, 3)->scratch_pool = 6;
    uint32_t se = 0;
    EXPECT_EQ(select(request(QDV_VT_OVERWRITE, LM_VSEL_RESUME, 6), &se), 0) << lines;
    EXPECT_EQ(se, 4u) << "pool 6 holds no other unlabeled cartridge";
    EXPECT_NE(lines.find("  3 in scratch pool 6\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("  2 has pool id of 9, looking for 6\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("  3 not unlabeled\n"), std::string::npos) << lines;
    EXPECT_TRUE(reserved_by(4, session));
    qdv_amh_state s = read_state();
    EXPECT_EQ(s.pass, 3);
    EXPECT_EQ(s.rls_eltype, QDV_AMH_ELTYPE_SE);
    EXPECT_EQ(s.rls_elnum, 4);
    EXPECT_EQ(s.item_count, 0) << "a scratch cartridge is not remembered as considered";
    qdv__free_automh_state(&s);

    // The second search resumes behind slot 4 and so finds slot 9, and the reservation of 4 that
    // the state named for release is dropped.
    unlabeled(9, 6);
    EXPECT_EQ(select(request(QDV_VT_OVERWRITE, LM_VSEL_RESUME, 6), &se), 0) << lines;
    EXPECT_EQ(se, 9u);
    EXPECT_TRUE(reserved_by(9, session));
    EXPECT_FALSE(reserved_by(4, session)) << "the earlier choice is released";

    // Another drive's search does not take what this one holds.
    lm_session other{8, 0, 0, session.drive, 0};
    // The state is kept per drive and both sessions search for drive 1, so it is cleared to start
    // the second search afresh. Slot 4 is free again and is met before slot 9.
    reset_state();
    lines.clear();
    EXPECT_EQ(select(request(QDV_VT_OVERWRITE, 0, 6), &se, &other), 0) << lines;
    EXPECT_EQ(se, 4u);
    EXPECT_TRUE(reserved_by(4, other));
    EXPECT_TRUE(reserved_by(9, session));
}

// A mediainfo of 0x2 fails the encryption test in both cases. An overwrite makes one mediainfo
// pass and finds nothing; an append makes a second one, in which slot 3 is taken after all.
TEST_F(Selection, TheHardwareTestRunsOncePerMediainfoPassAsTheVolumeTypeAsks)
{
    labeled(3, "VOL003", 0x2);
    struct Case {
        uint32_t vtype;
        int loops;
        uint32_t chosen;
    } cases[] = {{QDV_VT_OVERWRITE, 1, 0}, {QDV_VT_APPEND, 2, 3}};
    for (const Case &c : cases) {
        reset_state();
        lines.clear();
        uint32_t se = 0;
        int err = select(request(c.vtype, 0, 0, QDV_MATTR_HW_ENCRYPTABLE), &se);
        EXPECT_EQ(se, c.chosen) << c.vtype << "\n" << lines;
        EXPECT_EQ(err, c.chosen == 0 ? int(LM_ERR_NO_AUTOMOUNT_MATCH) : 0);
        EXPECT_NE(lines.find("  3 does not support hw encryption\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("mediainfo pass 2") != std::string::npos, c.loops == 2) << lines;
        EXPECT_EQ(lines.find("(lm_mmr)  oid ") != std::string::npos, c.chosen != 0)
            << "the candidate test's lines come back with the selection's\n"
            << lines;
        EXPECT_EQ(lines.find("(mmr)"), std::string::npos) << lines;
        qdv_amh_state s = read_state();
        EXPECT_EQ(s.mediainfo_loops, c.loops);
        qdv__free_automh_state(&s);
        int e = 0;
        // With no element type to reserve, the call is made to drop what the session holds, so
        // that a case doesn't inherit a reservation.
        lm__read_and_rsv(&session, LM_NO_TYPE, 0, nullptr, LM_NO_TYPE, LM_ANY, &e);
    }
}

// Each row gives slot 3 one reason to be refused and the trace text that must report it. The @ in
// a text stands for the volume's oid, known only after the write.
TEST_F(Selection, RefusedCandidatesAreTracedInTheLibraryManagersWordsAndRemembered)
{
    struct Case {
        const char *what;
        uint32_t vtype;
        const char *family; /* asked for */
        uint32_t size_kb;   /* asked for */
        void (*edit)(Record &);
        const char *line;
    } cases[] = {
        {"no expiry", QDV_VT_OVERWRITE, "", 0, [](Record &r) { std::memset(r.data() + 104, 0, 4); },
         "  3 oid @ doesn't meet mount requirements - volume has no expiration - can't overwrite "
         "it"},
        {"sticky family", QDV_VT_APPEND, "", 0,
         [](Record &r) {
             // The S marks the family as sticky: an append that asks for no family may then not
             // write to weekly.
             r[175] = 'S';
             std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), "weekly");
         },
         "(lm_mmr)  oid @ (vid VOL003, mediainfo 0) has sticky media family weekly\n"
         "       that matches no vopt; disallow write.\n"},
        {"missing family", QDV_VT_APPEND, "nosuch", 0,
         [](Record &r) {
             std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), "nosuch");
         },
         "(lm_mmr) trouble with media family nosuch - "},
        {"small volume", QDV_VT_OVERWRITE, "", 200,
         [](Record &r) {
             // An hour past expiry, so the overwrite isn't refused for its date and the check gets
             // as far as the size, 100 against the 200 asked for.
             int32_t expired = int32_t(time(nullptr)) - 3600;
             std::memcpy(r.data() + 104, &expired, 4);
             uint32_t kb = 100;
             std::memcpy(r.data() + QDB_VOL_VOL_SIZE, &kb, 4);
         },
         "(lm_mmr) size 100 of volume oid @ (vid VOL003, mediainfo 0) is less than the requested "
         "size 200\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        lines.clear();
        labeled(3, "VOL003", 0, c.edit);
        Record r = request(c.vtype);
        std::strcpy(reinterpret_cast<char *>(r.data() + 60), c.family);
        put32(r, 96, c.size_kb);
        int32_t oid = 0;
        std::memcpy(&oid, &kd::lm::get_element_state_p(LM_SE, 3)->u.oid, 4);
        // A complete backup keeps a volume without expiry from being overwritten.
        std::vector<unsigned char> backup(QDB_ARCHIVE_LEN, 0);
        std::memcpy(backup.data() + QDB_ARC_VOLUME, &oid, 4);
        int32_t one = 1, err = 0;
        std::memcpy(backup.data() + QDB_ARC_FILE_NUMBER, &one, 4);
        std::memcpy(backup.data() + QDB_ARC_FILE_SECTION, &one, 4);
        ASSERT_TRUE(qdb__write_object(db, QDB_ARCHIVE, backup.data(), int(backup.size()), &err))
            << std::hex << err;
        std::string want = c.line;
        if (size_t at = want.find('@'); at != std::string::npos)
            want.replace(at, 1, std::to_string(oid));
        EXPECT_EQ(select(r), int(LM_ERR_NO_AUTOMOUNT_MATCH)) << lines;
        EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
        EXPECT_EQ(lines.find("(mmr)"), std::string::npos) << lines;
        qdv_amh_state s = read_state();
        EXPECT_NE(qdv__find_item_in_state(&s, QDV_AMH_ITEM_OID, oid), nullptr)
            << "a refused volume is not asked about again";
        qdv__free_automh_state(&s);
    }
}

// Plants a slot to release before each search. 9999 lies outside the library, and 4 is the slot
// about to be chosen: releasing it after the new reservation would leave the choice unreserved.
TEST_F(Selection, TheChosenSlotStaysReservedWhateverTheStateNamesForRelease)
{
    unlabeled(4, 6);
    // A slot the library lacks (a damaged file), and the slot chosen again
    // by a search that starts afresh.
    for (int32_t release : {9999, 4, -1}) {
        qdv_amh_state s = read_state();
        s.rls_eltype = QDV_AMH_ELTYPE_SE;
        s.rls_elnum = release;
        int err = 0;
        uu_uuid d = drive_uuid(1);
        ASSERT_TRUE(qdv__write_automh_state(&d, &s, &err)) << std::hex << err;
        uint32_t se = 0;
        // No resume flag, so the search starts over. From the second round on session 7 already
        // holds slot 4, and its own reservation doesn't bar the choice.
        EXPECT_EQ(select(request(QDV_VT_OVERWRITE, 0, 6), &se), 0) << release << "\n" << lines;
        EXPECT_EQ(se, 4u) << release;
        EXPECT_TRUE(reserved_by(4, session)) << release;
    }
}

TEST_F(Selection, DamagedRecordsFailWithACodeAndNeverReadPastTheRecord)
{
    labeled(3, "VOL003");
    unlabeled(5, 0);
    std::mt19937 rng(58);
    for (int round = 0; round < 60; ++round) {
        Record r = request(QDV_VT_APPEND);
        // Keep the drive uuid so that the state stays this drive's.
        for (size_t i = 16; i < r.size(); ++i)
            if (rng() % 3 == 0) r[i] = uint8_t(rng());
        // Volume types 1 to 3 get the even rounds past the type check and into the search; odd
        // rounds keep whatever type the damage left.
        if (round % 2 == 0) put32(r, 20, 1 + rng() % 3);
        reset_state();
        uint32_t se = 0;
        int err = select(r, &se);
        EXPECT_TRUE(err == 0 || err == int(LM_ERR_BAD_VOLUME_SPEC) ||
                    err == int(LM_ERR_NO_AUTOMOUNT_MATCH))
            << std::hex << err;
        int e = 0;
        lm__read_and_rsv(&session, LM_NO_TYPE, 0, nullptr, LM_NO_TYPE, LM_ANY, &e);
    }
}

} // namespace
