// catrpt and lsrpt on the pick and distribution reports the report writer
// made for media-movement jobs at the real kdscheduled: the pick report as
// kdtool's own chvol and recallvol write it when they send the job, the
// distribution report as the media manager writes it once the volumes
// moved (a helper makes that call on the job the scheduler holds).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/jobs/job_manager.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_reports.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Writes the distribution report of the media-movement job argv[0], as
// the scheduler holds it, over all of its volumes.
KD_TEST_HELPER(write_dist_report)
{
    if (!kd_test::helper_login()) return 2;
    rj__init();
    qdb__init();
    cvd_bhandle *h = nullptr;
    rj_job *job = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err) ||
        !rj__inq_job(h, argv[0], &job, &err)) {
        std::printf("no job: 0x%X\n", static_cast<unsigned>(err));
        return 3;
    }
    cvd__disconnect_buffered(h, &err);
    const int ok = qtl__vol_create_report(job, nullptr, QTL_REPORT_DIST, &err);
    std::printf("written %d 0x%X\n", ok, static_cast<unsigned>(err));
    rj__free(&job);
    return ok ? 0 : 4;
}

class WrittenReports : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        serve_real_scheduler();
        if (HasFatalFailure()) return;
        make_media();
    }
    // The library location "libloc" (its drive vd on this host) holding
    // MV1 and MV2 (barcodes T0, T1), and the vault "offsite" of customer
    // C7, which is notified, holding AWAY1 (T2); made before the daemon
    // starts.
    void make_media()
    {
        open_store();
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
        cvu_host_id me = identity();
        qob_object *shell = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, "vd", &shell, &err));
        auto *d = reinterpret_cast<qde_device *>(shell);
        d->flags = QDE_KIND_TAPE;
        EXPECT_NE(qde__add_attachment(d, &me.host, "/dev/null-vd", nullptr, &err), nullptr);
        cvu__free_host_id_contents(&me);
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        const uu_uuid vd = made->uuid;
        qob__free(shell);
        qde__local_teardown(&err);
        qde__term();
        const uu_uuid libloc = location("libloc", [&](qlo_location *l) { l->device = vd; });
        const uu_uuid offsite = location("offsite", [](qlo_location *l) {
            l->notification = 1;
            std::snprintf(l->customer_id, sizeof l->customer_id, "C7");
        });
        const uu_uuid rot = policy({libloc, offsite});

        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *t = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &t, &err)) << std::hex << err;
        int n = 0;
        for (const char *id : {"MV1", "MV2", "AWAY1"}) {
            unsigned char r[QDB_VOLUME_LEN] = {};
            std::memcpy(r + QDB_VOL_VOLUME_ID, id, std::strlen(id));
            std::snprintf(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_TAG), 32, "T%d", n++);
            r[QDB_VOL_STATE] = QDB_VS_KNOWN;
            const uu_uuid &at = id[0] == 'A' ? offsite : libloc;
            for (int field : {kOrigin, kCurrent, kExpected, kPolicy})
                uu__to_network(field == kOrigin   ? &libloc
                               : field == kPolicy ? &rot
                                                  : &at,
                               reinterpret_cast<uu_uuid *>(r + field));
            qdb__hton_obj(QDB_VOLUME, r, sizeof r);
            ASSERT_TRUE(qdb__local_write_object(t, r, sizeof r, &err)) << std::hex << err;
        }
        qdb__close(t, 0, &err);
        qdb__local_term();
        close_store();
    }
    template <typename Fill> uu_uuid location(const std::string &name, Fill fill)
    {
        qob_object *shell = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, name.c_str(), &shell, &err));
        fill(reinterpret_cast<qlo_location *>(shell));
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        return made != nullptr ? made->uuid : uu_uuid{};
    }
    // The rotation policy "rot": a day at each of stops in turn.
    uu_uuid policy(const std::vector<uu_uuid> &stops)
    {
        EXPECT_EQ(qrp__init(), QRP_VERSION);
        int err = 0;
        EXPECT_TRUE(qrp__local_setup(&err)) << std::hex << err;
        qob_object *shell = nullptr, *made = nullptr;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_ROTATION, "rot", &shell, &err));
        auto *p = reinterpret_cast<qrp_policy *>(shell);
        for (const uu_uuid &where : stops) {
            auto *r = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
            r->location = where;
            r->event = p->rules == nullptr ? QRP_EVENT_FIRSTWRITE : QRP_EVENT_ARRIVAL;
            r->amount = 1;
            r->unit = CVU_UNIT_DAY;
            (p->rules_tail != nullptr ? p->rules_tail->next : p->rules) = r;
            p->rules_tail = r;
        }
        EXPECT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        const uu_uuid made_uuid = made != nullptr ? made->uuid : uu_uuid{};
        qob__free(shell);
        qrp__local_teardown(&err);
        qrp__term();
        return made_uuid;
    }
    static constexpr int kOrigin = kd::qdb::volume_record::kOrigLocAt,
                         kCurrent = kd::qdb::volume_record::kCurrLocAt,
                         kExpected = kd::qdb::volume_record::kExpdLocAt,
                         kPolicy = kd::qdb::volume_record::kRotPolicyAt;

    // The id of the one "Info: media movement job <id> submitted." line.
    static std::string moved(const ToolRun &r)
    {
        const std::string mark = "Info: media movement job ";
        const size_t at = r.output.find(mark);
        if (at == std::string::npos || r.output.find(mark, at + 1) != std::string::npos) return "";
        const size_t from = at + mark.size();
        return r.output.substr(from, r.output.find(' ', from) - from);
    }
    // A job's report file name: its id with "@" for "/", and the suffix.
    static std::string leaf(std::string id, const std::string &suffix)
    {
        id[id.find('/')] = '@';
        return id + suffix;
    }
    // Today as the writer dates a move: "yyyy/m/d".
    static std::string today()
    {
        const time_t now = time(nullptr);
        struct tm lt {
        };
        localtime_r(&now, &lt);
        return std::to_string(lt.tm_year + 1900) + "/" + std::to_string(lt.tm_mon + 1) + "/" +
               std::to_string(lt.tm_mday);
    }
    static std::string row(const char *volume, const char *bar, const char *next)
    {
        char text[160];
        std::snprintf(text, sizeof text, "%-18s %-18s %-12s %s\n", volume, bar, today().c_str(),
                      next);
        return text;
    }
};

// Two volumes sent from the library to the vault: the pick report as chvol
// wrote it, then the distribution report with the vault's customer id,
// formatted and as the files' tag lines; lsrpt names both.
TEST_F(WrittenReports, PickThenDistributionOfOneMove)
{
    ToolRun r = admin({"-v", "chvol", "-M", "-t", "offsite", "-v", "MV1,MV2"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string job = moved(r);
    ASSERT_FALSE(job.empty()) << r.output;
    kd_test::HelperOptions o;
    o.env = env;
    kd_test::HelperResult w = kd_test::run_helper("write_dist_report", {job}, o);
    ASSERT_TRUE(w.finished && kd_test::exited_with(w.status, 0)) << w.output;

    r = admin({"catrpt", "-t", "pick,dist", job});
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t pick = r.output.find("                 Keldrin Pick List Report\n"),
                 dist = r.output.find("                 Keldrin Distribution List Report\n");
    ASSERT_NE(pick, std::string::npos) << r.output;
    ASSERT_NE(dist, std::string::npos) << r.output;
    ASSERT_LT(pick, dist) << r.output;
    const std::string table = " \n  Volume ID          Barcode            Move Date       Next Loc "
                              "       \n" +
                              std::string(72, '-') + "\n" + row("MV1", "T0", "offsite") +
                              row("MV2", "T1", "offsite");
    EXPECT_EQ(r.output.substr(pick, dist - pick), "                 Keldrin Pick List Report\n"
                                                  "                       Location - libloc\n" +
                                                      table);
    EXPECT_EQ(r.output.substr(dist), "                 Keldrin Distribution List Report\n"
                                     "                       Location - libloc\n"
                                     "                       Customer ID - C7\n" +
                                         table);

    r = kd_test::run_kdtool({"-g", "-u", "admin", "catrpt", "-t", "dist", job}, "pw\n", env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "<report>\n<product>Keldrin</product>\n<type>dist</type>\n"
                              "<location>libloc</location>\n<custid>C7</custid>\n<row>\n"
                              "  <volume>MV1</volume>\n  <bar>T0</bar>\n  <movedate>" +
                                  today() + "</movedate>\n  <nextloc>offsite</nextloc>\n</row>\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "</row>\n</report>\n")) << r.output;

    r = admin({"lsrpt", job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, leaf(job, "-dist.xml\n") + leaf(job, "-pick.xml\n")) << r.output;
    r = admin({"lsrpt", "-t", "pick,dist", job});
    EXPECT_EQ(r.output, leaf(job, "-pick.xml\n"));
    r = admin({"lsrpt", "-l", "-t", "dist", job});
    EXPECT_TRUE(has(r.output, leaf(job, "-dist.xml:\nVolumes moved:\n              MV1\n"
                                        "              MV2\nJob status   :")))
        << r.output;
}

// A recall out of the notified vault: the pick report names the vault and
// the customer's own file lies beside it; lsrpt without ids finds both
// jobs' reports.
TEST_F(WrittenReports, RecallFromTheVault)
{
    ToolRun r = admin({"-v", "recallvol", "-I", "-v", "AWAY1"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string recall = moved(r);
    ASSERT_FALSE(recall.empty()) << r.output;
    r = admin({"-v", "chvol", "-M", "-t", "offsite", "-v", "MV1"});
    const std::string out = moved(r);
    ASSERT_FALSE(out.empty()) << r.output;

    r = admin({"catrpt", "-t", "pick", recall});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "                       Location - offsite\n")) << r.output;
    EXPECT_TRUE(has(r.output, row("AWAY1", "T2", "libloc"))) << r.output;
    EXPECT_FALSE(has(r.output, "Customer ID")) << r.output;
    r = admin({"catrpt", "-t", "dist", recall});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: unable to open dist report for job " + recall)) << r.output;

    r = admin({"lsrpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string &name :
         {leaf(recall, "-pick.xml\n"), leaf(recall, "-C7_P.IM\n"), leaf(out, "-pick.xml\n")})
        EXPECT_TRUE(has(r.output, name)) << name << r.output;
    r = admin({"lsrpt", "-t", "pick"});
    EXPECT_FALSE(has(r.output, "_P.IM")) << r.output;
}

} // namespace
