// kdproxyd's requests from a database module's client (this process, as
// root, through the proxy client calls or raw messages): identification,
// user validation, the backup job's checks and its creation at the real
// scheduler, job state and end, and the piece catalog.
#include <sys/wait.h>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

using kd_test::RawPipe;

// Drives a running proxy through its client calls and raw messages, and checks both the errors it
// returns and the lines it logs. The fixture's domain() writes the objects first and starts the
// daemons after, then connect() opens the proxy connection that backup() and the later calls share
// through handle. Where a job is really created, a second connection straight to the scheduler
// reads it back, so that the stored job is checked and not just the proxy's answer. The tests that
// call domain() vary the rights, default family and selectors to steer a request to one particular
// check.
class KdproxydRequests : public kd_test::ProxyFixture
{
  protected:
    // Root pre-authorised as "dbadmin" of a class with the rights given; a
    // library "lib1" and tape drives "tape1" (in service, attached) and
    // "tape2" (out of service). With selectors, "tape2" and "tape3" are in
    // service too, and three selectors: any database (the three devices,
    // the library among them), database TWOPAIR (two drives, any copy) and
    // database WAIT (no devices, a wait of five hours).
    void domain(uint32_t rights = QCL_RIGHT_TERVANEUSER, bool default_family = false,
                bool selector = false, int restore_level = QCL_ACCESS_ALL)
    {
        // The lambda runs in the thread make_objects starts. That thread is joined before
        // make_objects returns, so capturing locals by reference holds.
        const uu_uuid admin_host = host;
        ASSERT_TRUE(make_objects([&] {
            uu_uuid cls{}, lib{}, t1{}, t2{}, t3{};
            // One flag decides both service state and attachment: a drive made with online false
            // has in_service 0 and no attachment at all.
            auto drive = [&](const char *name, bool online, uu_uuid *uuid) {
                return create<qde_device>(
                    QOB_TYPE_DEVICE, name,
                    [&](qde_device *d) {
                        int err = 0;
                        d->flags = QDE_KIND_TAPE;
                        d->in_service = online ? 1 : 0;
                        if (online) qde__add_attachment(d, &admin_host, "/dev/nst0", nullptr, &err);
                    },
                    uuid);
            };
            // The order matters because && stops at the first failure: make_class fills cls, which
            // both users need, and the device uuids are needed by the selectors below. User
            // "other" is tied to "nobody", so requests from root resolve to "dbadmin".
            bool ok = make_class("dba", rights, restore_level, &cls) &&
                      make_user("dbadmin", cls, "root") && make_user("other", cls, "nobody") &&
                      make_device("lib1", QDE_KIND_LIBRARY, &lib) && drive("tape1", true, &t1) &&
                      drive("tape2", selector, &t2) && drive("tape3", selector, &t3);
            // Left out unless asked for, because one test depends on the default family being
            // absent.
            if (ok && default_family) ok = make_family("QUIL-DEFAULT");
            // The pairs argument is a flat list that takes two uuids for each device: a nil one,
            // which stands for any copy, then the device's own.
            auto ssel = [&](const char *name, const char *dbname, std::vector<uu_uuid> pairs,
                            int wait_hours) {
                return create<roc_selector>(QOB_TYPE_SSEL, name, [&](roc_selector *s) {
                    int err = 0;
                    s->flags = ROC_FLAG_ANY_DBID | ROC_FLAG_ANY_HOST;
                    // A selector without a database name gets the any-name flag instead of a list
                    // entry, so "any" also fits requests for TWOPAIR and WAIT.
                    if (dbname == nullptr)
                        s->flags |= ROC_FLAG_ANY_DBNAME;
                    else
                        tx__add_to_text_list(&s->db_names, dbname, 0, &err);
                    s->contents = ROC_CONTENT_FULL | ROC_CONTENT_INCREMENTAL |
                                  ROC_CONTENT_ARCHIVELOG | ROC_CONTENT_AUTOBACKUP;
                    std::strcpy(s->family, "QUIL-DEFAULT");
                    if (wait_hours > 0) {
                        s->wait_unit = CVU_UNIT_HOUR;
                        s->wait_count = static_cast<uint32_t>(wait_hours);
                    }
                    // Returning here leaves restrictions unset, which is how the WAIT selector
                    // comes to name no devices.
                    if (pairs.empty()) return;
                    // The uuids follow the list header in the same block, 16 bytes each: three
                    // devices make six uuids, so 96 bytes are added to sizeof(uu_list).
                    auto *l = static_cast<uu_list *>(mm__calloc(
                        "UU/uuid list", 1, static_cast<int>(sizeof(uu_list) + pairs.size() * 16)));
                    // The count is of uuids and not of pairs, so the two drives of TWOPAIR give 4.
                    l->capacity = l->count = static_cast<int32_t>(pairs.size());
                    std::memcpy(l->uuids, pairs.data(), pairs.size() * 16);
                    s->restrictions = l;
                });
            };
            if (ok && selector)
                ok = ssel("any", nullptr, {uu__nil, t1, uu__nil, t2, uu__nil, lib}, 0) &&
                     ssel("twopair", "TWOPAIR", {uu__nil, t1, uu__nil, t2}, 0) &&
                     ssel("wait", "WAIT", {}, 5);
            return ok;
        }));
        // A fatal failure in here ends only this helper, which is why each caller tests
        // HasFatalFailure() before it goes on.
        start_domain();
    }
    // A backup request; the job id on success, else the error.
    int backup(int copies, const char *family, const char *device, const char *attach,
               std::string *job_id = nullptr, int content = 1, qsp_time_span span = {},
               const char *database = "TRVDB")
    {
        qsp_piece p{};
        std::strcpy(p.piece_name, "piece-a");
        std::strcpy(p.database_name, database);
        p.database_id = 77;
        // The copy number and the content kind travel in the piece itself, one byte each, and not
        // as arguments of the call.
        p.flag_a = static_cast<unsigned char>(copies);
        p.flag_b = static_cast<unsigned char>(content);
        char id[QSP_JOB_ID_SIZE] = "";
        // Starts at 0 because it is returned in both cases: the tests read 0 as a created job.
        int err = 0;
        // The call stands first in the condition so that the request is sent even when the caller
        // passes no job_id. The id is copied out only on success.
        if (qsp__create_backup_job(handle, &p, 0, family, device, attach, "db text", span, 0, 0, 0,
                                   id, &err) &&
            job_id != nullptr)
            *job_id = id;
        return err;
    }
};

TEST_F(KdproxydRequests, TimeIsAnsweredBeforeValidationAndAnUnmappedUserIsNamed)
{
    // Only "nobody" is pre-authorised here, so root, who runs the test, has no user to be mapped
    // to.
    ASSERT_TRUE(make_objects([&] {
        uu_uuid cls{};
        return make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_ALL, &cls) &&
               make_user("other", cls, "nobody");
    }));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    // The length covers header and body: 16 + 4 = 20.
    ns_header time_req{CVD_MODULE_QSP, QSP_TIME_MT, 0, 20, 0, {}};
    unsigned char body[4] = {};
    int err = 0;
    ASSERT_TRUE(qld__sar(handle->connection, &time_req, body, &err)) << std::hex << err;
    EXPECT_EQ(handle->reply_header->message, QSP_TIME_RES_MT);
    int state = 0, word = 0, failure = 0;
    char text[QSP_FAILURE_TEXT_SIZE];
    // This is the first request that needs a validated user, so the missing pre-authorisation
    // shows here and not at connect() or the time request.
    EXPECT_FALSE(qsp__get_job_state(handle, "dbadmin/1", &state, &word, &failure, text, &err));
    EXPECT_EQ(err, QTL_ERR_NO_PREAUTH);
    // With no user found, the status carries the operating-system name. Once root is mapped, the
    // same field reads "dbadmin", as the rights test expects.
    EXPECT_EQ(sender(), "root");
    EXPECT_TRUE(proxy_log_shows("failed to validate user root")) << proxy_log();
}

TEST_F(KdproxydRequests, MessagesThatAreNotWellFormed)
{
    domain();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *what;
        bool identify;
        int module, message, version;
        std::vector<unsigned char> body;
        long status;
    };
    // Every byte of the id field is 'a', so no terminator is found within its full size.
    std::vector<unsigned char> long_id(QSP_JOB_ID_SIZE, 'a');
    // The first case is one byte short: ident_body(39) plus the 16-byte header makes 55, where the
    // default body of 40 makes 56.
    const Case cases[] = {
        {"IDENT of 55 bytes", false, 23, 2, 5, kd_test::ident_body(39), CVD_ERR_UNKNOWN_MESSAGE},
        {"IDENT of version 4", false, 23, 2, 4, kd_test::ident_body(), CVD_ERR_UNKNOWN_MESSAGE},
        {"a request before IDENT", false, 128, 32, 0, std::vector<unsigned char>(4),
         CVD_ERR_UNKNOWN_MESSAGE},
        {"a job id without its NUL", true, 128, QSP_GET_JOB_STATE_MT, 0, long_id,
         CVD_ERR_UNKNOWN_MESSAGE},
        {"a request too short", true, 128, QSP_END_JOB_MT, 0, std::vector<unsigned char>(100),
         CVD_ERR_UNKNOWN_MESSAGE},
        {"an unknown id", true, 128, 99, 0, std::vector<unsigned char>(8), CVD_ERR_UNKNOWN_MESSAGE},
        {"a second IDENT", true, 23, 2, 5, kd_test::ident_body(), CVD_ERR_UNKNOWN_MESSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a connection of its own, because whether IDENT has been sent is state of
        // the connection and would carry over to the next case.
        RawPipe pipe;
        ASSERT_TRUE(pipe.open(ipc_dir, "KDN-QMT-PROXY"));
        // The IDENT reply must be read here. Left in the socket, it would be the next message for
        // status(), which returns -1 for anything but a STATUS.
        if (c.identify) {
            ASSERT_TRUE(pipe.send(23, 2, 5, kd_test::ident_body()));
            ns_header h{};
            std::vector<unsigned char> b;
            ASSERT_TRUE(pipe.read(&h, &b));
            EXPECT_EQ(h.message, 3);
            // The announced length includes the header, so the body read is 300 - 16 = 284 bytes,
            // with the name starting at its byte 8.
            EXPECT_EQ(h.length, 300u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data() + 8)), "KD proxy daemon");
        }
        ASSERT_TRUE(pipe.send(c.module, c.message, c.version, c.body));
        EXPECT_EQ(pipe.status(), c.status);
    }
}

TEST_F(KdproxydRequests, BackupChecksRefuseWithTheirErrors)
{
    // Without selectors "tape1" is the one drive in service, and no default family exists, so a
    // request that passes the device checks still stops at the family.
    domain(QCL_RIGHT_TERVANEUSER, false, false);
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *what;
        int copies;
        const char *family, *device, *attach;
        int content;
        int error;
        const char *log;
    };
    // Several cases share QSP_ERR_NO_FAMILY, so the log text is what tells them apart. In the
    // last, the quoted expression goes straight to dbname, with no content term before it.
    const Case cases[] = {
        {"two copies, one drive online", 2, "", "", "", 1, QSP_ERR_DEVICES_OFFLINE,
         "insufficient devices for this job"},
        {"a library as device", 0, "", "lib1", "", 1, QSP_ERR_NOT_TAPE,
         "cannot restrict backup to 'lib1' which is not a tape device"},
        {"an unknown device", 0, "", "nosuch", "", 1, QSP_ERR_NO_DEVICE, "couldn't find device"},
        {"an unknown attach host", 0, "", "", "nosuch", 1, QSP_ERR_NO_ATTACHPOINT,
         "couldn't find dev attachpoint 'nosuch'"},
        {"an unknown family", 0, "nosuch", "", "", 1, QSP_ERR_NO_FAMILY,
         "couldn't find media family 'nosuch'"},
        {"no family, no selector, no default family", 0, "", "", "", 1, QSP_ERR_NO_FAMILY,
         "couldn't add default family 'QUIL-DEFAULT'"},
        {"content kind 5", 0, "", "", "", 5, QSP_ERR_NO_FAMILY, "expression is ' dbname TRVDB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Searching from the present end of the log keeps a line written for an earlier case from
        // satisfying this one.
        size_t from = proxy_log().size();
        EXPECT_EQ(backup(c.copies, c.family, c.device, c.attach, nullptr, c.content), c.error)
            << proxy_log();
        // The log is written by another process, so its line is waited for, up to 5000 ms, and not
        // just looked up once.
        EXPECT_TRUE(proxy_log_shows(c.log, 5000, from)) << proxy_log().substr(from);
    }
}

TEST_F(KdproxydRequests, AClassWithoutTheRightIsRefusedWithThePreauthorisedName)
{
    domain(0);
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    // This domain has no default family either, and with the right the same request ends in
    // QSP_ERR_NO_FAMILY. The privileges error therefore shows that the right is tested first.
    EXPECT_EQ(backup(0, "", "", ""), QSP_ERR_PRIVILEGES) << proxy_log();
    EXPECT_EQ(sender(), "dbadmin");
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece-a");
    char id[QSP_JOB_ID_SIZE];
    int err = 0;
    // No such piece was ever catalogued, yet the answer is the privileges error and not
    // QDB_ERR_NOT_FOUND: the right is tested before the catalog is searched.
    EXPECT_FALSE(qsp__create_restore_job(handle, &p, "text", nullptr, {}, id, &err));
    EXPECT_EQ(err, QSP_ERR_PRIVILEGES);
    EXPECT_EQ(sender(), "dbadmin");
}

TEST_F(KdproxydRequests, TheMatchingSelectorGivesDevicesAndTheWait)
{
    domain(QCL_RIGHT_TERVANEUSER, true, true);
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    // Three pairs, one of them the library.
    EXPECT_EQ(backup(0, "", "", ""), QSP_ERR_NOT_TAPE) << proxy_log();
    EXPECT_TRUE(proxy_log_shows("one or more devices specified are not tape devices"));
    // Any copy on two drives cannot make three copies.
    EXPECT_EQ(backup(3, "", "", "", nullptr, 1, {}, "TWOPAIR"), QSP_ERR_DEVICES_OFFLINE)
        << proxy_log();
    EXPECT_TRUE(proxy_log_shows("insufficient number of devices specified in ssel for the job"));
    // The request's wait is kept; the selector's applies without one.
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    struct Case {
        qsp_time_span span;
        int hours;
    };
    for (const Case &c : {Case{{2, TI_HOURS}, 2}, Case{{}, 5}}) {
        SCOPED_TRACE(c.hours);
        std::string id;
        // Taken before the request, so that the time the job was made cannot be earlier than the
        // base of the comparison.
        int now = static_cast<int>(time(nullptr));
        ASSERT_EQ(backup(0, "", "", "", &id, 1, c.span, "WAIT"), 0) << proxy_log();
        rj_job *job = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__inq_job(h, id.c_str(), &job, &err)) << std::hex << err;
        // The wait is copied out before rj__free, since type_data belongs to the job.
        int wait = static_cast<rj_tb_data *>(job->type_data)->resource_wait_time;
        rj__free(&job);
        // The stored wait is a point in time, not a duration. For two hours it must lie between
        // now + 7195 and now + 7260, which leaves room for a slow request.
        EXPECT_GE(wait, now + c.hours * 3600 - 5);
        EXPECT_LE(wait, now + c.hours * 3600 + 60);
    }
}

TEST_F(KdproxydRequests, ABackupJobReachesTheSchedulerAndOnlyItsOwnerEndsIt)
{
    domain(QCL_RIGHT_TERVANEUSER, true);
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    qsp_piece p{};
    std::strcpy(p.piece_name, "piece-a");
    int err = 0;
    // No backup job on this connection yet.
    EXPECT_FALSE(qsp__insert_piece(handle, &p, &err));
    EXPECT_EQ(err, RJ_ERR_WRONG_TYPE);
    std::string id;
    ASSERT_EQ(backup(0, "", "", "", &id, 1, {2, TI_HOURS}), 0) << proxy_log() << sched_log();
    // rfind with position 0 can match only at the start, so this tests that the id begins with the
    // owner's name.
    EXPECT_EQ(id.rfind("dbadmin/", 0), 0u) << id;
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *job = nullptr;
    ASSERT_TRUE(rj__inq_job(h, id.c_str(), &job, &err)) << std::hex << err;
    EXPECT_EQ(job->job_type, RJ_TYPE_DB_BACKUP);
    auto *d = static_cast<rj_tb_data *>(job->type_data);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->db_name, "TRVDB");
    // The request left the family empty and there are no selectors, so this name was filled in
    // from the default.
    EXPECT_STREQ(d->family, "QUIL-DEFAULT");
    rj__free(&job);

    int state = 0, word = 0, failure = 0;
    char text[QSP_FAILURE_TEXT_SIZE];
    EXPECT_TRUE(qsp__get_job_state(handle, id.c_str(), &state, &word, &failure, text, &err))
        << std::hex << err;
    // The owner part is right here, so the request gets as far as looking for the job. The
    // "other/1" calls below are refused on the owner part alone, as this test makes no job for
    // that user.
    EXPECT_FALSE(qsp__get_job_state(handle, "dbadmin/999", &state, &word, &failure, text, &err));
    EXPECT_EQ(err, RJ_ERR_JOB_NOT_FOUND);
    // Another user's job is neither shown nor ended.
    EXPECT_FALSE(qsp__get_job_state(handle, "other/1", &state, &word, &failure, text, &err));
    EXPECT_EQ(err, QSP_ERR_PRIVILEGES);
    EXPECT_FALSE(qsp__end_job(handle, "other/1", 0, 0, 0, &err));
    EXPECT_EQ(err, QSP_ERR_PRIVILEGES);

    // The piece of this job: its database and copy in the catalog.
    p.flag_a = 0;
    p.archive_uuid[3] = 9;
    p.first_section_oid = 5;
    // p carries no database name or id. The query below finds TRVDB and 77, the values given to
    // backup(), so they come from the job on this connection.
    EXPECT_TRUE(qsp__insert_piece(handle, &p, &err)) << std::hex << err << proxy_log();
    // A fresh piece with just the name set, so whatever the checks below find in it was filled in
    // by the query.
    qsp_piece q{};
    std::strcpy(q.piece_name, "piece-a");
    EXPECT_TRUE(qsp__query_catalog(handle, &q, nullptr, 0, &err)) << std::hex << err;
    EXPECT_STREQ(q.database_name, "TRVDB");
    EXPECT_EQ(q.database_id, 77);
    EXPECT_EQ(q.first_section_oid, 5);
    // No sections were asked for: a section request comes too early.
    ns_header sec{CVD_MODULE_QSP, QSP_GET_SECTION_MT, 0, QSP_GET_SECTION_LEN, 0, {}};
    unsigned char body[QSP_GET_SECTION_LEN - NS_HEADER_SIZE] = {};
    std::strcpy(reinterpret_cast<char *>(body), "piece-a");
    body[516] = 1;
    // The exchange itself succeeds, since a refusal is also a reply. The error has to be taken
    // from that reply with qld__error_response.
    ASSERT_TRUE(qld__sar(handle->connection, &sec, body, &err));
    EXPECT_TRUE(qld__error_response(handle->connection, &err));
    EXPECT_EQ(err, QSP_ERR_SECTION_ORDER);

    EXPECT_TRUE(qsp__end_job(handle, id.c_str(), RJ_STATE_SUCCEEDED, 0, 0, &err))
        << std::hex << err;
    EXPECT_TRUE(proxy_log_shows("sent end job request for job '" + id + "'")) << proxy_log();
    ASSERT_TRUE(rj__inq_job(h, id.c_str(), &job, &err)) << std::hex << err;
    // Compared by order, so that any state from RJ_STATE_CANCELLED upwards is accepted as ended.
    EXPECT_GE(job->job_state, RJ_STATE_CANCELLED) << job->job_state;
    rj__free(&job);

    // The owner removes the piece; it is gone for a query and a restore.
    EXPECT_TRUE(qsp__remove_piece(handle, &p, &err)) << std::hex << err << proxy_log();
    EXPECT_FALSE(qsp__query_catalog(handle, &q, nullptr, 0, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    char restore_id[QSP_JOB_ID_SIZE];
    // The restore right is present in this domain, so the request gets past that test and fails on
    // the catalog lookup.
    EXPECT_FALSE(qsp__create_restore_job(handle, &p, "text", nullptr, {}, restore_id, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

} // namespace

namespace
{

// A suite of its own that does not call domain(): the host's policy has to be changed in the same
// make_objects run that creates the class, user and family.
class KdproxydEncryption : public KdproxydRequests
{
};

TEST_F(KdproxydEncryption, AHostThatRequiresEncryptionEnciphersWhatAskedForOff)
{
    ASSERT_TRUE(make_objects([&] {
        uu_uuid cls{};
        int err = 0;
        qob__local_load_cache(QOB_TYPE_HOST, &err);
        // The host object already exists, so it is looked up and updated, not created. A null
        // result makes make_objects return false and stops the test before the daemons start.
        auto *host = reinterpret_cast<qho_host *>(qob__local_find_name(QOB_TYPE_HOST, "admin"));
        if (host == nullptr) return false;
        host->policy = 1; // required
        return qob__local_update(QOB_TYPE_HOST, &host->header, nullptr, &err) &&
               make_class("dba", QCL_RIGHT_TERVANEUSER, QCL_ACCESS_ALL, &cls) &&
               make_user("dbadmin", cls, "root") && make_family("QUIL-DEFAULT");
    }));
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    connect();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *what;
        int asked;
    };
    // Both values must end as encryption 1 in the stored job: the host's policy overrides even the
    // forced form.
    const Case cases[] = {{"off", 0}, {"forced off", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qsp_piece p{};
        std::strcpy(p.piece_name, "piece-e");
        std::strcpy(p.database_name, "TRVDB");
        char id[QSP_JOB_ID_SIZE] = "";
        int err = 0;
        // Both cases log the same sentence, so without this offset the second would pass on the
        // first one's line.
        size_t from = proxy_log().size();
        // Called directly because backup() passes a fixed 0 for the encryption asked for.
        ASSERT_TRUE(
            qsp__create_backup_job(handle, &p, 0, "", "", "", "", {}, 1, c.asked, 0, id, &err))
            << std::hex << err << proxy_log();
        EXPECT_TRUE(proxy_log_shows("host requires encryption", 5000, from)) << proxy_log();
        rj_job *job = nullptr;
        ASSERT_TRUE(rj__inq_job(h, id, &job, &err)) << std::hex << err;
        // Read from the scheduler's copy of the job, which shows that the override was sent on and
        // not merely logged.
        EXPECT_EQ(job->encryption, 1) << id;
        rj__free(&job);
    }
}

} // namespace
