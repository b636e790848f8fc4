// kdmediamgr against the real service daemon and scheduler: the frame's
// statuses, the vaulting scan's jobs and the moves out of a storage
// location.
#include "programs/utilities/kdmediamgr/tests/kdmediamgr_fixture.h"

#include "core/media/library_manager.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd_test::Kdmediamgr;

// Runs the program as a separate process against a live domain and judges it by exit status,
// transcript, catalog records and the jobs the scheduler then holds. SetUp creates three storage
// locations. A test then writes its policies and families, calls start_all, and only after that
// adds volumes, because those go through the catalog connection start_all opens. A job file
// carries the request to the program, and its transcript is found again by the same job id.
class KdmediamgrDomain : public Kdmediamgr
{
  protected:
    void SetUp() override
    {
        Kdmediamgr::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked here
        // before objects are created in a store that may not be ready.
        if (HasFatalFailure()) return;
        vault_a = location("vault-A");
        vault_b = location("vault-B");
        vault_c = location("vault-C");
    }
    uu_uuid vault_a{}, vault_b{}, vault_c{};
};

// One started domain serves several runs in a row, each with its own job id so that no transcript
// mixes with another. The runs that cannot begin end with 68 or 67, while a run that finds nothing
// to do still ends with 0.
TEST_F(KdmediamgrDomain, TheFrameEndsWithItsStatus)
{
    start_all();
    // The assertions inside start_all leave only start_all, so the test has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    // No bin file: the transcript says so.
    Outcome r = kdmediamgr({"-a", "scan", "-j", "alice/404"});
    // No job file was written for alice/404, so the run stops at reading it.
    EXPECT_EQ(r.status, 68) << r.output;
    EXPECT_TRUE(has(transcript("alice/404"), "Error: can't read job alice/404 temp b/s file - "))
        << transcript("alice/404");
    // An id that is no job id opens nothing.
    r = kdmediamgr({"-a", "scan", "-j", "../x/1"});
    EXPECT_EQ(r.status, 68) << r.output;

    // A transcript another process writes: background I/O is refused, and
    // the log in the temp directory says so.
    qbio_handle *holder = nullptr;
    int err = 0;
    // The test process itself holds the transcript while the program runs. The name is given as
    // alice@5 because the slash of a job id becomes @ in this form.
    ASSERT_TRUE(qbio__setup_background_io(nullptr, QBIO_NO_CALLBACKS, CVCF_NK_TRANSCRIPT, "alice@5",
                                          &holder, &err))
        << std::hex << err;
    // A vaulting scan takes its locations in pairs of port and location. The nil uuid fills the
    // port's place.
    scan_job("alice/5", RJ_SC_VAULTING, {uu__nil, vault_a});
    r = kdmediamgr({"-a", "scan", "-j", "alice/5"});
    // The handle is released before the checks, so a failed expectation cannot leave the
    // transcript held.
    qbio__free_bgio(holder);
    EXPECT_EQ(r.status, 67) << r.output;
    const std::string fallback = inst.temp + "/kdmediamgr.log";
    EXPECT_TRUE(kd_test::exists(fallback) &&
                has(kd_test::read_file(fallback),
                    " dvexec error: can't setup background I/O for job alice/5 - "))
        << (kd_test::exists(fallback) ? kd_test::read_file(fallback) : "no log");

    // A vaulting policy class that cannot be read ends the run with its
    // error, not as done.
    // (a directory where the class file belongs cannot be read)
    ASSERT_EQ(mkdir((inst.admin + "/config/default/vaulting").c_str(), 0700), 0);
    scan_job("alice/6", RJ_SC_VAULTING, {uu__nil, vault_a});
    r = kdmediamgr({"-a", "scan", "-j", "alice/6"});
    // Just a nonzero status is asked for, since the code depends on how the read failed. The
    // transcript line below pins down the cause.
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(has(transcript("alice/6"), "Error: can't get the vaulting policy parameters - "))
        << transcript("alice/6");
    // Removed again so that the vaulting scan that follows does not meet the same unreadable
    // class.
    rmdir((inst.admin + "/config/default/vaulting").c_str());

    // No rotation policy: nothing to do, and the transcript is framed.
    scan_job("alice/1", RJ_SC_VAULTING, {uu__nil, vault_a});
    r = kdmediamgr({"-a", "scan", "-j", "alice/1"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string t = transcript("alice/1");
    // The frame contains a rule of 70 underscores, followed by the heading with the job id.
    EXPECT_TRUE(has(t, std::string(70, '_'))) << t;
    EXPECT_TRUE(has(t, "Transcript for job alice/1 running on ")) << t;
    EXPECT_TRUE(has(t, "Warning: no rotation policies defined, no media movement can occur\n"))
        << t;
    EXPECT_TRUE(has(t, "Request completed\n")) << t;

    // A duplication scan without policies, and a move without volumes.
    scan_job("alice/2", RJ_SC_DUPLICATION, {});
    r = kdmediamgr({"-a", "scan", "-j", "alice/2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(transcript("alice/2"),
                    "Warning: No duplication policies defined, no duplication can occur\n"))
        << transcript("alice/2");
    // With an empty volume list the transcript carries an error line, yet the run ends with status
    // 0.
    move_job("alice/3", vault_a, vault_b, {});
    r = kdmediamgr({"-a", "move", "-j", "alice/3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        has(transcript("alice/3"), "Error: no volumes specified in the media movement job\n"))
        << transcript("alice/3");
}

// Due volumes are grouped by destination, one job each, numbered in uuid
// order of the destinations; recalls and releases go where their flags
// say; a missing volume and another family are left alone.
TEST_F(KdmediamgrDomain, TheVaultingScanMakesAJobPerDestination)
{
    // Both policies start at vault_a and allow two weeks after arrival. Volumes that came 20 or 30
    // days ago are past the 14 days, one that came 3 days ago is not.
    const uu_uuid to_b = rotation("to-b", {{vault_a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK},
                                           {vault_b, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    const uu_uuid to_c = rotation("to-c", {{vault_a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK},
                                           {vault_c, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    const uu_uuid fam = family("F1");
    family("F2");
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    // Makes a fill function for volume(). It keeps just the pointer to the name, which is fine for
    // the string literals used here, and writes at most 24 characters and the terminator.
    auto in_family = [](const char *name) {
        return [name](Bytes &r) {
            std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), 25, "%s",
                          name);
        };
    };
    volume("B1", "", vault_a, to_b, 20, in_family("F1"));
    volume("B2", "", vault_a, to_b, 30, in_family("F1"));
    volume("C1", "", vault_a, to_c, 20, in_family("F1"));
    volume("NOTYET", "", vault_a, to_b, 3, in_family("F1"));
    // Would be due after 20 days, so the missing flag is the one thing that keeps it off the list.
    volume("GONE", "", vault_a, to_b, 20, [&](Bytes &r) {
        in_family("F1")(r);
        put_word(r, QDB_VOL_FLAGS, QDB__MISSING_VF);
    });
    // As due as B1, but in F2, which the job's family list leaves out.
    volume("OTHER", "", vault_a, to_b, 20, in_family("F2"));
    // After one day it is not due, and its policy leads to vault_b. The release flag sends it to
    // its expected location vault_c, which is why it turns up in the job with C1.
    volume("REL", "", vault_a, to_b, 1, [&](Bytes &r) {
        in_family("F1")(r);
        put_word(r, QDB_VOL_FLAGS, QDB__RELEASE_VF);
        put_uuid(r, kExpdLoc, vault_c);
    });

    // The family list holds F1 alone and so narrows the scan to that family.
    scan_job("alice/10", RJ_SC_VAULTING, {uu__nil, vault_a}, {fam});
    const Outcome r = kdmediamgr({"-a", "scan", "-j", "alice/10"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string t = transcript("alice/10");
    for (const char *line :
         {"Processing location vault-A\n", "Volume B1 added to volume movement list\n",
          "Volume B2 added to volume movement list\n", "Volume C1 added to volume movement list\n",
          "Volume REL added to media movement list for release\n",
          "Created media movement request 1\n", "Created media movement request 2\n",
          "Done processing location vault-A\n",
          "Media movement request 1 submitted; job id is alice/",
          "Media movement request 2 submitted; job id is alice/"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    // NOTYET and GONE are ruled out by age and flag, OTHER is not even looked at, and a third
    // request would mean that volumes with one destination had been split.
    for (const char *absent : {"Volume NOTYET added", "Volume GONE added", "Checking volume OTHER",
                               "Created media movement request 3"})
        EXPECT_FALSE(has(t, absent)) << absent << "\n" << t;

    // The scheduler holds both jobs: type 8, not run on their own, the
    // first to the destination whose uuid sorts first.
    const bool b_first = uu__compare(&vault_b, &vault_c) < 0;
    for (int n = 1; n <= 2; ++n) {
        const std::string mark =
            "Media movement request " + std::to_string(n) + " submitted; job id is ";
        const size_t at = t.find(mark);
        ASSERT_NE(at, std::string::npos) << t;
        // Cuts the id out from the end of the mark to the end of its line: "... job id is
        // alice/12" gives "alice/12".
        const std::string id = t.substr(at + mark.size(), t.find('\n', at) - at - mark.size());
        rj_job *j = nullptr;
        int err = 0;
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0,
                                          &h, &err))
            << std::hex << err;
        EXPECT_TRUE(rj__inq_job(h, id.c_str(), &j, &err)) << std::hex << err << " " << id;
        // The connection is closed before the pointer is asserted, so a job that is not found does
        // not leave it open.
        cvd__disconnect_buffered(h, &err);
        ASSERT_NE(j, nullptr) << id;
        EXPECT_EQ(j->job_type, RJ_TYPE_MEDIA_MOVEMENT);
        // Without the auto run setting the jobs must wait for an operator to start them. The
        // library test below sets it and expects the flag.
        EXPECT_EQ(j->flags & RJ_FLAG_POTENT, 0u);
        const auto *mm = static_cast<const rj_mm_data *>(j->type_data);
        ASSERT_NE(mm, nullptr);
        EXPECT_TRUE(same(mm->location, vault_a));
        // True when job n is the one for vault_b. If vault_b sorts first that is n = 1; if not, n
        // = 1 gives false and n = 2 gives true.
        const bool to_b_here = (n == 1) == b_first;
        EXPECT_TRUE(same(mm->dest_location, to_b_here ? vault_b : vault_c)) << n;
        ASSERT_NE(mm->vol_names, nullptr);
        std::string names;
        for (int i = 0; i < mm->vol_names->count; ++i)
            names += std::string(mm->vol_names->entries[i]) + " ";
        // The names come in list order, each followed by a space. REL shares the job of C1 because
        // both go to vault_c.
        EXPECT_EQ(names, to_b_here ? "B1 B2 " : "C1 REL ") << n;
        rj__free(&j);
    }
}

// At the library's location: a volume still to be duplicated stays; full
// volumes go early only while too few writable ones would be left; the
// jobs carry readable_vol requirements naming the barcoded volumes by id
// (the scheduler looks them up so) and run on their own when the
// policy says so.
TEST_F(KdmediamgrDomain, AtTheLibraryFullVolumesGoEarlyBelowTheThreshold)
{
    // Giving the location the library's uuid as its device makes it a library location. The vault
    // locations have a nil device and count as storage.
    const uu_uuid libloc = location("libloc", library->header.uuid);
    // One day after arrival makes DUE, at 20 days, due. The volumes that arrived just now can
    // leave only by the early rule.
    const uu_uuid out = rotation("out", {{libloc, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY},
                                         {vault_b, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    const uu_uuid dup = duplication("once", family("COPIES"), 1);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    // Leaves 1 in the first of two adjacent words and QDB_KB_UNKNOWN in the second, which the scan
    // takes as a full volume.
    auto is_full = [](Bytes &r) {
        put_word(r, QDB_VOL_KB_REMAINING, 1);
        put_word(r, QDB_VOL_KB_REMAINING + 4, int32_t(QDB_KB_UNKNOWN));
    };
    volume("DUE", "VT0001", libloc, out, 20);
    volume("FULL1", "VT0002", libloc, out, 0, is_full);
    volume("FULL2", "VT0003", libloc, out, 0, is_full);
    volume("OPEN", "VT0004", libloc, out, 0);
    // Old enough to move, but it carries a duplication policy and no mark that it was processed,
    // so it has to stay.
    volume("TODUP", "VT0005", libloc, out, 20, [&](Bytes &r) { put_uuid(r, kDupPolicy, dup); });
    // The catalog setup is the same for both runs, and the minimum alone decides: 3 sends the full
    // volumes early, 2 leaves them where they are.
    const struct {
        const char *min_writable;
        bool early;
    } cases[] = {{"3", true}, {"2", false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.min_writable);
        // The class file is rewritten before each run, and each run is a new process, so the
        // setting in force is the one of its own case.
        kd_test::write_file(inst.admin + "/config/default/vaulting",
                            class_line("min number of writable vols", c.min_writable) +
                                class_line("auto run media movement jobs", "1"));
        // Gives alice/40 and alice/41, so each case reads a transcript of its own.
        const std::string id = "alice/" + std::to_string(40 + n++);
        scan_job(id, RJ_SC_VAULTING, {uu__nil, libloc});
        const Outcome r = kdmediamgr({"-a", "scan", "-j", id});
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string t = transcript(id);
        EXPECT_TRUE(has(t, "Volume TODUP needs duplication, not considering for move\n")) << t;
        EXPECT_TRUE(has(t, "Volume FULL1 added to full volume list\n")) << t;
        // Comparing with c.early checks both directions: the lines must be there in the first case
        // and must be missing in the second. This list names the volumes by barcode, unlike the
        // lines above, which use the volume id.
        for (const char *line : {"Minimum writable volume threshold reached, following will be "
                                 "moved early:\n",
                                 "         VT0002\n", "         VT0003\n"})
            EXPECT_EQ(has(t, line), c.early) << line << "\n" << t;
        const std::string mark = "Media movement request 1 submitted; job id is ";
        const size_t at = t.find(mark);
        ASSERT_NE(at, std::string::npos) << t;
        const std::string job = t.substr(at + mark.size(), t.find('\n', at) - at - mark.size());
        cvd_bhandle *h = nullptr;
        int err = 0;
        ASSERT_TRUE(cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0,
                                          &h, &err))
            << std::hex << err;
        rj_job *j = nullptr;
        EXPECT_TRUE(rj__inq_job(h, job.c_str(), &j, &err)) << std::hex << err << " " << job;
        cvd__disconnect_buffered(h, &err);
        ASSERT_NE(j, nullptr);
        EXPECT_NE(j->flags & RJ_FLAG_POTENT, 0u);
        // The resource list can hold other kinds of requirement too, so the readable volumes are
        // picked out by type.
        std::string wanted;
        for (const rj_rsrc *x = j->resources; x != nullptr; x = x->next)
            if (x->type == RJ_RSRC_READABLE_VOL) wanted += std::string(x->text1) + " ";
        // By volume id, as the scheduler looks them up, not by barcode.
        EXPECT_EQ(wanted, c.early ? "DUE FULL1 FULL2 " : "DUE ");
        rj__free(&j);
    }
}

// At a storage location a move only records the volumes in transit: the
// next location is the destination, a recall becomes a recall under way.
TEST_F(KdmediamgrDomain, AMoveFromAStorageLocationRecordsTheVolumesInTransit)
{
    // Names vault_b as the next stop, the same place the move job gives as its destination.
    const uu_uuid to_b = rotation("to-b", {{vault_a, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK},
                                           {vault_b, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t due = volume("DUE", "", vault_a, to_b, 20);
    // The recall flag is set by hand to stand for a recall that was asked for but has not begun to
    // travel.
    const int32_t recalled = volume("REC", "", vault_a, to_b, 1, [&](Bytes &r) {
        put_word(r, QDB_VOL_FLAGS, QDB__RECALLINIT_VF);
    });
    // The job lists it as leaving vault_a although its record says vault_c, which must bring a
    // warning and no change.
    const int32_t elsewhere = volume("AWAY", "", vault_c, to_b, 20);
    const int32_t none = volume("NOPOL", "", vault_a, uu__nil, 20);
    move_job("alice/20", vault_a, vault_b, {due, recalled, elsewhere, none});
    const Outcome r = kdmediamgr({"-a", "move", "-j", "alice/20"});
    // Volumes that are passed over with a warning do not turn the run into a failure.
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string t = transcript("alice/20");
    for (const char *line :
         {"Processing media movement requests for location vault-A\n", "Considering volumes:\n",
          "    DUE\n", "Volume DUE in-transit to location vault-B\n",
          "Volume REC in-transit to location vault-B\n",
          "Warning: volume AWAY is not at location vault-A!\n",
          "Warning: volume NOPOL has no assigned rotation policy!\n"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    // Read afresh from the catalog, because the program changed the record from another process.
    Bytes v = read(due);
    EXPECT_NE(word(v, QDB_VOL_FLAGS) & QDB__INTRANSIT_VF, 0);
    EXPECT_TRUE(same(uuid_in(v, kNextLoc), vault_b));
    EXPECT_TRUE(same(uuid_in(v, kExpdLoc), vault_b));
    // The current location stays vault_a while the volume travels. It changes when the arrival is
    // recorded, not when the transit is.
    EXPECT_TRUE(same(uuid_in(v, kCurrLoc), vault_a));
    v = read(recalled);
    // Masking with both flags proves the change is complete: had the init flag stayed beside the
    // new one, the value would differ.
    EXPECT_EQ(word(v, QDB_VOL_FLAGS) & (QDB__RECALLINIT_VF | QDB__RECALL_VF), QDB__RECALL_VF);
    EXPECT_EQ(word(read(elsewhere), QDB_VOL_FLAGS) & QDB__INTRANSIT_VF, 0);
}

// Only originals (and migrated copies) of a policy that are due get jobs,
// one per copy the rule asks, and are marked processed.
TEST_F(KdmediamgrDomain, TheDuplicationScanMakesAJobPerCopy)
{
    const uu_uuid libloc = location("libloc", library->header.uuid);
    const uu_uuid copies = family("COPIES");
    // Two copies per volume, due two days after the last write, as duplication() sets up its
    // trigger.
    const uu_uuid policy = duplication("twice", copies, 2);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    // Three days back, one more than the two-day delay, so the volumes with this policy are due.
    const int32_t written = int32_t(std::time(nullptr)) - 3 * kDay;
    // orig: 0 none, -1 itself, else that oid; flags of the record.
    auto at_library = [&](const char *id, int32_t orig, uint32_t flags, bool with_policy) {
        // The rotation policy is nil, since this scan goes by the duplication policy.
        const int32_t oid = volume(id, "", libloc, uu__nil, 1, [&](Bytes &r) {
            put_word(r, 332, written);
            put_word(r, QDB_VOL_FLAGS, int32_t(flags));
            if (with_policy) put_uuid(r, kDupPolicy, policy);
            // A size of 5000 with 1000 remaining leaves 4000 in use, the data size expected of
            // each job below.
            put_word(r, QDB_VOL_VOL_SIZE, 5000);
            put_word(r, QDB_VOL_KB_REMAINING, 1000);
        });
        // The original is set in a second step because a volume can name itself only once the
        // write has given it an oid.
        update_word(oid, QDB_ITEM_ORIG_VOLUME, orig == -1 ? oid : orig);
        return oid;
    };
    const int32_t due = at_library("DUE", -1, 0, true);
    // An original of 0 belongs to a record that names no original at all, not even itself. The
    // scan reports it as an older version and passes it by.
    at_library("OLD", 0, 0, true);
    at_library("COPY", due, 0, true);
    // Names DUE as its original just like COPY does. The migrate flag alone makes it count as an
    // original.
    at_library("MIG", due, QDB__MIGRATE_VF, true);
    at_library("DONE", -1, QDB__DUPPRO_VF, true);
    at_library("NOPOL", -1, 0, false);

    // Unlike the vaulting scan, this one takes plain locations and no pairs. The storage location
    // is refused with an error line, and the scan goes on to the library.
    scan_job("alice/30", RJ_SC_DUPLICATION, {vault_a, libloc});
    const Outcome r = kdmediamgr({"-a", "scan", "-d", "-j", "alice/30"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string t = transcript("alice/30");
    for (const char *line :
         {"Error: storage location vault-A specified for duplication scan\n",
          "Processing location libloc\n", "Volume OLD is less than version 10\n",
          "Volume COPY is duplicate\n", "Volume DONE already processed\n",
          "Volume NOPOL has no duplication policy\n", "Done processing location libloc\n"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    // Two jobs for DUE and two for MIG, each sent.
    size_t sent = 0;
    std::vector<std::string> ids;
    const std::string mark = "Info: duplication request ";
    // Searching again from at + 1 finds the next occurrence and never the same one twice.
    for (size_t at = t.find(mark); at != std::string::npos; at = t.find(mark, at + 1)) {
        ++sent;
        // The 10 is the length of "job id is ", so the id starts right behind it.
        const size_t is = t.find("job id is ", at) + 10;
        ids.push_back(t.substr(is, t.find('\n', is) - is));
    }
    // DUE and MIG, with two copies each, make four jobs.
    EXPECT_EQ(sent, 4u) << t;
    // This is the mark that made the scan skip DONE, so a later scan will skip DUE as well.
    EXPECT_NE(word(read(due), QDB_VOL_FLAGS) & QDB__DUPPRO_VF, 0);
    cvd_bhandle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(
        cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, &err))
        << std::hex << err;
    // All four jobs are looked up over one connection, which is closed after the loop.
    for (const std::string &id : ids) {
        rj_job *j = nullptr;
        ASSERT_TRUE(rj__inq_job(h, id.c_str(), &j, &err)) << std::hex << err << " " << id;
        EXPECT_EQ(j->job_type, RJ_TYPE_DUPLICATION);
        EXPECT_EQ(j->priority, 200);
        const auto *dp = static_cast<const rj_dp_data *>(j->type_data);
        ASSERT_NE(dp, nullptr);
        EXPECT_STREQ(dp->family, "COPIES");
        EXPECT_EQ(dp->data_size, 4000u);
        int readable = 0, writable = 0, devices = 0;
        for (const rj_rsrc *x = j->resources; x != nullptr; x = x->next) {
            readable += x->type == RJ_RSRC_READABLE_VOL;
            // A resource may come without text. It is then compared as an empty string, since a
            // std::string must not be built from a null pointer.
            writable += x->type == RJ_RSRC_WRITABLE_VOL &&
                        std::string(x->text1 ? x->text1 : "") == "COPIES";
            devices += x->type == RJ_RSRC_DEVICE;
        }
        // Each job makes one copy, so it reads one volume and writes to one from the target
        // family, with two devices asked for in all.
        EXPECT_EQ(readable, 1);
        EXPECT_EQ(writable, 1);
        EXPECT_EQ(devices, 2);
        rj__free(&j);
    }
    cvd__disconnect_buffered(h, &err);
}

} // namespace
