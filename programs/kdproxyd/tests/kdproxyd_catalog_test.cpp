// kdproxyd over a real catalog: a database backup piece of three sections
// on three volumes (the first in a vault without a library), queried with
// its sections, restored, and refused where a section or a right is
// missing.
#include <endian.h>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

// Stores v in host byte order at byte offset at, with memcpy so the offset needs no alignment. The
// catalog records built with it are turned to network order as a whole by qdb__hton_obj, so every
// put must come before that call.
void put(unsigned char *r, int at, int32_t v)
{
    std::memcpy(r + at, &v, 4);
}

// Moves on by one byte after a match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Takes the object's number from the first four bytes of a record in network order. It is called
// after qdb__local_write_object, because the buffers start as zeros and the number is expected
// there only once the record is written.
int32_t stored_oid(const unsigned char *r)
{
    return static_cast<int32_t>(be32toh(*reinterpret_cast<const uint32_t *>(r)));
}

class KdproxydCatalog : public kd_test::ProxyFixture
{
  protected:
    // Root as "dbadmin" of a class with the tervane restore level; the
    // pieces "piece3" (sections 1 to 3 of file 4 on VOL001 to VOL003) and
    // "piece-bad" (its one volume not usable).
    void domain(int level)
    {
        // The account, the device, the vault and the catalog are all written before start_domain.
        // The && chain stops at the first failure, and vault is filled by create, so
        // catalog(vault) must come last.
        ASSERT_TRUE(make_objects([&] {
            uu_uuid cls{}, vault{};
            bool ok = make_class("dba", QCL_RIGHT_TERVANEUSER, level, &cls) &&
                      make_user("dbadmin", cls, "root") && make_device("tape1", QDE_KIND_TAPE) &&
                      create<qlo_location>(
                          QOB_TYPE_LOCATION, "vault", [](qlo_location *) {}, &vault);
            return ok && catalog(vault);
        }));
        start_domain();
        // An ASSERT inside start_domain returns only from that function, so the failure has to be
        // asked for here before connecting.
        if (HasFatalFailure()) return;
        connect();
    }
    // Writes the records bottom up, since each kind refers to the one before by its stored number:
    // volumes, then the images on them, then the pieces that name their first image. After a
    // failure the later writes are skipped, but the tables are still closed.
    static bool catalog(const uu_uuid &vault)
    {
        int err = 0;
        if (qdb__local_init() != QDB_VERSION) return false;
        qdb_table *volumes = nullptr, *archives = nullptr, *pieces = nullptr;
        // A failed open skips those after it and leaves their pointers null, which is why each
        // close below tests its table first.
        bool ok = qdb__open(QDB_VOLUME, &volumes, &err) &&
                  qdb__open(QDB_ARCHIVE, &archives, &err) && qdb__open(QDB_QMTPIECE, &pieces, &err);
        unsigned char image_uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        int32_t vol[4] = {0, 0, 0, 0}, first_image = 0, bad_image = 0;
        // Volumes last to first: each names the next.
        for (int i = 3; ok && i >= 0; --i) {
            unsigned char v[QDB_VOLUME_LEN] = {};
            std::snprintf(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_ID), 32, "VOL00%d", i);
            std::snprintf(reinterpret_cast<char *>(v + QDB_VOL_VOLUME_TAG), 32, "TAG00%d", i);
            v[QDB_VOL_STATE] = i == 0 ? QDB_VS_REFERENCED : QDB_VS_KNOWN;
            // VOL003 is written first and has no successor; VOL002 then names vol[3] and VOL001
            // names vol[2]. VOL000 stands outside the chain and serves only "piece-bad".
            if (i >= 1 && i < 3) put(v, QDB_VOL_NEXT_VOLUME, vol[i + 1]);
            // Only VOL001 gets the vault as its current location. That one field makes the query
            // test expect "offsite" for it and "onsite" for VOL002.
            if (i == 1)
                uu__to_network(&vault,
                               reinterpret_cast<uu_uuid *>(v + kd::qdb::volume_record::kCurrLocAt));
            qdb__hton_obj(QDB_VOLUME, v, sizeof v);
            ok = qdb__local_write_object(volumes, v, sizeof v, &err);
            vol[i] = stored_oid(v);
        }
        // Images 1 to 3 are sections 1 to 3 on VOL001 to VOL003. Image 0 is also a section 1, but
        // on VOL000, whose state is QDB_VS_REFERENCED instead of QDB_VS_KNOWN. All four carry the
        // same file number and image_uuid.
        for (int i = 0; ok && i <= 3; ++i) {
            unsigned char a[QDB_ARCHIVE_LEN] = {};
            put(a, QDB_ARC_VOLUME, vol[i]);
            put(a, QDB_ARC_CREATE_TIME, 1700000000);
            put(a, QDB_ARC_FILE_NUMBER, 4);
            put(a, QDB_ARC_FILE_SECTION, i == 0 ? 1 : i);
            std::memcpy(a + 120, image_uuid, 16);
            qdb__hton_obj(QDB_ARCHIVE, a, sizeof a);
            ok = qdb__local_write_object(archives, a, sizeof a, &err);
            if (i == 0) bad_image = stored_oid(a);
            if (i == 1) first_image = stored_oid(a);
        }
        const struct {
            const char *name;
            int32_t first;
        } kPieces[] = {{"piece3", first_image}, {"piece-bad", bad_image}};
        // The two pieces differ in name and first image alone, so a different outcome for
        // "piece-bad" comes from its volume. The name "ORCL" and the number 7 are what the query
        // test reads back as database_name and database_id.
        for (const auto &pc : kPieces) {
            unsigned char q[QDB_QMTPIECE_LEN] = {};
            std::strcpy(reinterpret_cast<char *>(q + 4), pc.name);
            q[517] = 1;
            std::strcpy(reinterpret_cast<char *>(q + 518), "ORCL");
            q[527] = 1;
            put(q, 528, 7);
            std::memcpy(q + 548, image_uuid, 16);
            put(q, 564, pc.first);
            qdb__hton_obj(QDB_QMTPIECE, q, sizeof q);
            ok = ok && qdb__local_write_object(pieces, q, sizeof q, &err);
        }
        // Reported before the closes, which reuse err. It is an EXPECT, so the tables are closed
        // and the local session ended even after a failure.
        EXPECT_TRUE(ok) << std::hex << err;
        if (pieces != nullptr) qdb__close(pieces, 0, &err);
        if (archives != nullptr) qdb__close(archives, 0, &err);
        if (volumes != nullptr) qdb__close(volumes, 0, &err);
        qdb__local_term();
        return ok;
    }
    // The STATUS code of a section request for piece.
    int section_status(const char *piece, int n)
    {
        // The header announces the full message length, while body holds only what follows the
        // header, hence the subtraction.
        ns_header h{CVD_MODULE_QSP, QSP_GET_SECTION_MT, 0, QSP_GET_SECTION_LEN, 0, {}};
        unsigned char body[QSP_GET_SECTION_LEN - NS_HEADER_SIZE] = {};
        std::strcpy(reinterpret_cast<char *>(body), piece);
        put(body, 516, n);
        int err = 0;
        // A failed exchange returns its own error. Otherwise the code is taken from the reply, and
        // 0 means that the section was served.
        if (!qld__sar(handle->connection, &h, body, &err)) return err;
        qld__error_response(handle->connection, &err);
        return err;
    }
};

// Follows one piece through the query: the number of requests sent, the sections returned, the
// refusals for a wrong section or piece, and the recall mark left on the offsite volume. The later
// steps rely on the state left by the earlier queries.
TEST_F(KdproxydCatalog, AQueryExplodesThePieceAndTellsWhereItsVolumesStand)
{
    domain(QCL_ACCESS_ALL);
    ASSERT_FALSE(HasFatalFailure());
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece3");
    qsp_section *sections = nullptr;
    int err = 0;
    // Without the list: one request.
    size_t from = proxy_log().size();
    ASSERT_TRUE(qsp__query_catalog(handle, &p, nullptr, 0, &err)) << std::hex << err;
    ASSERT_TRUE(proxy_log_shows("piece 'piece3', explode 0, recall 0", 20000, from));
    // With it: the query and one request per section.
    from = proxy_log().size();
    // The log length taken just before limits the counts below to this call; without it the
    // "received query catalog request" line of the first query would be counted as well.
    ASSERT_TRUE(qsp__query_catalog(handle, &p, &sections, 1, &err))
        << std::hex << err << proxy_log();
    std::string requests = proxy_log().substr(from);
    EXPECT_EQ(occurrences(requests, "received query catalog request"), 1u) << requests;
    EXPECT_EQ(occurrences(requests, "received get piece section data request"), 3u) << requests;
    EXPECT_STREQ(p.database_name, "ORCL");
    EXPECT_EQ(p.database_id, 7);
    std::vector<std::string> vids;
    uint32_t first_flags = 0;
    for (qsp_section *s = sections; s != nullptr; s = s->next) {
        vids.emplace_back(s->text1);
        if (s == sections) first_flags = static_cast<uint32_t>(s->values[2]);
    }
    qsp__free_piece_section_data(&sections);
    EXPECT_EQ(vids, (std::vector<std::string>{"VOL001", "VOL002", "VOL003"}));
    EXPECT_TRUE(proxy_log_shows("volume 'VOL001' is in an offsite location")) << proxy_log();
    EXPECT_TRUE(proxy_log_shows("volume 'VOL002' is in an onsite location")) << proxy_log();
    EXPECT_EQ(first_flags & 0x40u, 0x40u);
    EXPECT_EQ(section_status("piece3", 4), QSP_ERR_BAD_SECTION);
    // Only the piece queried is told.
    EXPECT_EQ(section_status("piece-other", 1), QSP_ERR_SECTION_ORDER);
    // A valid section is still served after the two refusals, so a refused request does not end
    // the query.
    EXPECT_EQ(section_status("piece3", 2), 0);
    // The query asked for a recall: the offsite volume is marked.
    ASSERT_NE(connect_client(), nullptr);
    // The volume record is read through the test's own database connection, not through the proxy,
    // so the mark is checked in what is stored.
    ASSERT_EQ(qdb__init(), QDB_VERSION);
    qdb_rhandle *db = nullptr;
    cvd_cdesc admin{CVD_CDESC_ADMIN, nullptr, nullptr};
    ASSERT_TRUE(qdb__connect_db_host(&admin, QDB_VOLUME, nullptr, &db, &err)) << std::hex << err;
    qdb_item_value key{};
    std::strcpy(key.text, "VOL001");
    int32_t oid = 0;
    unsigned char v[QDB_VOLUME_LEN] = {};
    int len = 0;
    EXPECT_TRUE(
        qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &key, 0, &oid, nullptr, &err) &&
        qdb__read_object(db, QDB_VOLUME, oid, v, sizeof v, &len, &err))
        << std::hex << err;
    uint32_t flags = 0;
    std::memcpy(&flags, v + QDB_VOL_FLAGS, 4);
    EXPECT_EQ(flags & 0x4000u, 0x4000u) << std::hex << flags;
    // A volume already recalled is not asked for again.
    qdb_item_value recalled{};
    // Swaps one bit for the other and keeps the rest: flags of 0x4000 become 0x8000.
    recalled.words[0] = static_cast<int32_t>((flags & ~0x4000u) | 0x8000u);
    ASSERT_TRUE(qdb__update_object(db, QDB_VOLUME, oid, 12, &recalled, 0, &err)) << std::hex << err;
    ASSERT_TRUE(qsp__query_catalog(handle, &p, &sections, 1, &err)) << std::hex << err;
    qsp__free_piece_section_data(&sections);
    ASSERT_TRUE(qdb__read_object(db, QDB_VOLUME, oid, v, sizeof v, &len, &err)) << std::hex << err;
    std::memcpy(&flags, v + QDB_VOL_FLAGS, 4);
    // Both bits are compared, because a renewed request would show up as 0xC000 or 0x4000.
    EXPECT_EQ(flags & 0xC000u, 0x8000u) << std::hex << flags;
    qdb__disconnect_db_host(db, &err);
    qdb__term();
}

// Tries two refusals first, an unknown device and then a piece whose volume cannot be used, and
// after them a restore that is accepted. The job is then read back from the scheduler to check its
// type, its resources and its start time.
TEST_F(KdproxydCatalog, ARestoreNeedsEveryVolumeInOrderAndItsDevice)
{
    domain(QCL_ACCESS_ALL);
    ASSERT_FALSE(HasFatalFailure());
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece3");
    char id[QSP_JOB_ID_SIZE] = "";
    int err = 0;
    EXPECT_FALSE(qsp__create_restore_job(handle, &p, "text", "nosuch", {}, id, &err));
    EXPECT_EQ(err, QSP_ERR_NO_DEVICE);
    qsp_piece bad{};
    std::strcpy(bad.piece_name, "piece-bad");
    EXPECT_FALSE(qsp__create_restore_job(handle, &bad, "text", nullptr, {}, id, &err));
    EXPECT_EQ(err, QSP_ERR_PIECE_MISSING) << proxy_log();
    // Taken before the request, so the time the call itself needs can only move do_time up from
    // the lower bound.
    int before = static_cast<int>(time(nullptr));
    ASSERT_TRUE(qsp__create_restore_job(handle, &p, "text", "tape1", {1, TI_HOURS}, id, &err))
        << std::hex << err << proxy_log();
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *job = nullptr;
    ASSERT_TRUE(rj__inq_job(h, id, &job, &err)) << std::hex << err;
    EXPECT_EQ(job->job_type, RJ_TYPE_DB_RESTORE);
    std::vector<std::string> needs;
    // Each resource becomes "type:text1:flags", with a null text1 written as empty, so one
    // comparison covers content and order. The volumes must come in section order, the first with
    // flags 0 and the next two with 1, followed by the entry of type 2.
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next)
        needs.push_back(std::to_string(r->type) + ":" + (r->text1 != nullptr ? r->text1 : "") +
                        ":" + std::to_string(r->flags));
    EXPECT_EQ(needs, (std::vector<std::string>{"4:VOL001:0", "4:VOL002:1", "4:VOL003:1", "2::0"}));
    // An hour and the policy's restore start delay from now.
    EXPECT_GE(job->do_time, before + 3600);
    // The 600 seconds leave room for the start delay and the time of the call: with before at
    // 1000, a do_time from 4600 to 5200 passes.
    EXPECT_LE(job->do_time, before + 3600 + 600);
    rj__free(&job);
}

// The same piece and user as in the other tests, but the class has QCL_ACCESS_OWNER instead of
// QCL_ACCESS_ALL. The removal is refused with the restore right's error, and sender() must still
// give "dbadmin", the user that domain() ties to root.
TEST_F(KdproxydCatalog, AnOwnerLevelUserCannotRemoveAnotherUsersPiece)
{
    domain(QCL_ACCESS_OWNER);
    ASSERT_FALSE(HasFatalFailure());
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece3");
    int err = 0;
    EXPECT_FALSE(qsp__remove_piece(handle, &p, &err));
    EXPECT_EQ(err, QSP_ERR_NO_RESTORE_RIGHT);
    EXPECT_EQ(sender(), "dbadmin");
}

} // namespace
