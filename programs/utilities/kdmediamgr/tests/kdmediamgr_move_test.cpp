// Moves out of the virtual library's location as the scheduler has them
// run: kdserviced starts the real kdmediamgr for a media movement job, and
// the test answers its prompts through the job's background I/O, as a
// console does.
#include "programs/utilities/kdmediamgr/tests/kdmediamgr_fixture.h"

#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::Kdmediamgr;

KD_TEST_HELPER(mmgr_smtp_sink)
{
    return kd_test::run_smtp_sink(argv[0], argv[1]);
}

class KdmediamgrMove : public Kdmediamgr
{
  protected:
    void SetUp() override
    {
        Kdmediamgr::SetUp();
        if (HasFatalFailure()) return;
        install_job_programs();
        vault_b = location("vault-B");
        libloc = location("libloc", library->header.uuid, {"ops@example.com"});
        policy = rotation("out", {{libloc, QRP_EVENT_ARRIVAL, 1, CVU_UNIT_DAY},
                                  {vault_b, QRP_EVENT_ARRIVAL, 2, CVU_UNIT_WEEK}});
    }
    void eject(uint8_t mode)
    {
        library->ejection = mode;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err))
            << std::hex << err;
    }
    // A media movement job of the volumes from the library's location,
    // run at once.
    std::string move(const std::vector<int32_t> &oids)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_MEDIA_MOVEMENT, &j, &err));
        j->flags |= RJ_FLAG_POTENT;
        auto *mm = static_cast<rj_mm_data *>(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data)));
        mm->location = libloc;
        mm->dest_location = vault_b;
        for (int32_t oid : oids) {
            qdb__add_to_oid_list(&mm->volumes, oid, 0, &err);
            tx__add_to_text_list(&mm->vol_names, std::to_string(oid).c_str(), 0, &err);
        }
        j->type_data = mm;
        const std::string id = submit(j);
        rj__free(&j);
        return id;
    }
    // Whether kdserviced told the job's end with that state word.
    bool ended(const std::string &id, const std::string &state)
    {
        return wait_for(
            [&] {
                return has(notices(), "-j " + id + " -x -o complete ") &&
                       has(notices(), " -s " + state);
            },
            120000);
    }
    // Recorded moved: at the destination now and expected there, arrived
    // just now, vaulting done.
    void expect_moved(const std::vector<int32_t> &oids)
    {
        const int32_t now = int32_t(std::time(nullptr));
        for (int32_t oid : oids) {
            const Bytes v = read(oid);
            EXPECT_TRUE(same(uuid_in(v, kCurrLoc), vault_b)) << oid;
            EXPECT_TRUE(same(uuid_in(v, kExpdLoc), vault_b)) << oid;
            EXPECT_NE(word(v, QDB_VOL_FLAGS) & QDB__VAULTDONE_VF, 0) << oid;
            EXPECT_LE(now - word(v, kArrival), 300) << oid;
        }
    }
    std::string dist_report(const std::string &id)
    {
        char report[1100] = "";
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_DIST_REPORT, id.c_str(), report, sizeof report,
                                     CVCF_NO_CREATE, &err))
            << std::hex << err;
        return kd_test::exists(report) ? kd_test::read_file(report) : std::string();
    }
    // No reservation of the volumes is left.
    void expect_released(const std::vector<int32_t> &oids)
    {
        for (int32_t oid : oids) {
            const uu_uuid volume_uuid = uuid_in(read(oid), 240);
            qsd_res *holders = nullptr;
            int err = 0;
            EXPECT_TRUE(qsd__inq_reserved(QSD_RES_VOLUME, &volume_uuid, &holders, &err) == 0 ||
                        holders == nullptr)
                << oid;
            qsd__free_res(&holders);
        }
    }
    uu_uuid vault_b{}, libloc{}, policy{};
};

// Manual ejection: goall ends the per-volume questions, skip leaves a
// volume, goforce takes the operator's word, a volume the library lacks
// counts as moved; the job waits for user input only while asked.
TEST_F(KdmediamgrMove, TheOperatorMovesVolumesByHand)
{
    eject(QDE_EJECT_MANUAL);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t first = volume("VOL1", "VT0001", libloc, policy, 20);
    const int32_t second = volume("VOL2", "VT0002", libloc, policy, 20);
    const int32_t absent = volume("VOL9", "VT0009", libloc, policy, 20);
    const std::string id = move({first, second, absent});
    ASSERT_FALSE(id.empty());

    answer(id, "Volume VT0001 needs to be moved from vlib manually\n", "x");
    answer(id, "unrecognized command: x\n", "goa");
    answer(id, "Volume VT0001 still in library vlib, user intervention needed\n", "s");
    answer(id, "Volume VT0002 still in library vlib, user intervention needed\n", "goforce");
    ASSERT_TRUE(ended(id, "succeeded")) << notices() << transcript(id) << log();
    const std::string t = transcript(id);
    for (const char *line :
         {"       goall        .. all volume movement completed for this job\n",
          "       goforce      .. volume movement completed, skip inventory check for this "
          "volume\n",
          "Movement for volume VT0001 skipped by operator\n",
          "Error: can't move volume VOL1 to location vault-B\n",
          "Volume VOL2 moved to location vault-B\n",
          "Error: unable to find volume VT0009 in library vlib - volume id not found in library"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    // goall: VT0002 was not asked about by hand.
    EXPECT_FALSE(has(t, "Volume VT0002 needs to be moved")) << t;

    expect_moved({second, absent});
    EXPECT_TRUE(same(uuid_in(read(first), kCurrLoc), libloc));
    // The distribution report lists the moved volumes only.
    const std::string dist = dist_report(id);
    EXPECT_TRUE(has(dist, "VOL2") && has(dist, "VOL9")) << dist;
    EXPECT_FALSE(has(dist, "VOL1")) << dist;
    expect_released({first, second});
}

// A volume in a drive is unloaded to its slot before it is taken out.
class KdmediamgrLoaded : public KdmediamgrMove
{
  protected:
    void SetUp() override
    {
        KdmediamgrMove::SetUp();
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "VT0001", &err)) << err;
        char vdb[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, vdb, sizeof vdb, 1, &err))
            << std::hex << err;
        kd_test::write_file(vdb, "in dte0: barcode VT0001 lastse 0\nin se1: barcode VT0002\n");
    }
};

TEST_F(KdmediamgrLoaded, AVolumeInADriveIsUnloadedFirst)
{
    eject(QDE_EJECT_MANUAL);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t oid = volume("VOL1", "VT0001", libloc, policy, 20);
    const std::string id = move({oid});
    ASSERT_FALSE(id.empty());
    answer(id, "Volume VT0001 needs to be moved from vlib manually\n", "go");
    answer(id, "Volume VT0001 still in library vlib, user intervention needed\n", "gof");
    ASSERT_TRUE(ended(id, "succeeded")) << notices() << transcript(id) << log();
    EXPECT_TRUE(has(transcript(id), "Unloading volume VT0001 from vdrive1\n")) << transcript(id);
    char name[32] = "";
    int err = 0;
    ASSERT_TRUE(rvt__read_tape_name(lib_dir.c_str(), 1, name, &err)) << err;
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(same(uuid_in(read(oid), kCurrLoc), vault_b));
}

// quit at the first question ends the job with the operator's abort.
TEST_F(KdmediamgrMove, QuitAbortsTheMove)
{
    eject(QDE_EJECT_MANUAL);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t first = volume("VOL1", "VT0001", libloc, policy, 20);
    const std::string id = move({first});
    ASSERT_FALSE(id.empty());
    answer(id, "Volume VT0001 needs to be moved from vlib manually\n", "quit");
    ASSERT_TRUE(ended(id, "failed")) << notices() << transcript(id) << log();
    EXPECT_TRUE(has(notices(), " -a mediamgr")) << notices();
    EXPECT_TRUE(has(transcript(id), "Operator has decided to abort this media movement job\n"))
        << transcript(id);
    EXPECT_TRUE(same(uuid_in(read(first), kCurrLoc), libloc));
}

// Automatic ejection: the volume goes to an import/export element and the
// move waits for it to be taken out, at the policy's delay; at the
// maximum time the location's recipients get a mail and the operator a
// question, where go starts a new period and quit leaves the volume.
class KdmediamgrExport : public KdmediamgrMove
{
  protected:
    void SetUp() override
    {
        KdmediamgrMove::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sink.start("mmgr_smtp_sink", {sink_mode, sink_dir.path()}));
        ASSERT_TRUE(sink.wait_ready());
        kd_test::write_file(
            inst.admin + "/config/default/operations",
            class_line("mail server", "127.0.0.1") +
                class_line("mail port", kd_test::read_file(sink_dir.path() + "/port")));
        kd_test::write_file(inst.admin + "/config/default/vaulting",
                            class_line("delay between retries for inventory updates", "1 second") +
                                class_line("maximum time for inventory retries", "2 seconds"));
    }
    std::string mails() const
    {
        const std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }
    // Once the menu of a mode-0 question has been shown n times and the
    // question waits, answers it with text.
    void answer_question(const std::string &id, int n, const std::string &text)
    {
        const std::string menu = "       go           .. proceed with the media movement\n";
        uu_uuid host{};
        int pid = 0;
        ASSERT_TRUE(wait_for([&] {
            return times(transcript(id), menu) >= size_t(n) && prompting(id, &host, &pid);
        })) << transcript(id);
        EXPECT_EQ(sched_state(id), RJ_STATE_WAITING_FOR_USR_INPUT) << sched_log();
        int err = 0;
        ASSERT_TRUE(qbio__answer(shared, &host, pid, text.c_str(), &err)) << std::hex << err;
    }
    static size_t times(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    std::string sink_mode = "ok"; // run_smtp_sink's
    kd_test::HelperProcess sink;
    kd_test::ScratchDir sink_dir;
};

TEST_F(KdmediamgrExport, AnExportedVolumeIsWaitedForThenMailedAbout)
{
    eject(QDE_EJECT_AUTO);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t oid = volume("VOL3", "VT0003", libloc, policy, 20);
    const std::string id = move({oid});
    ASSERT_FALSE(id.empty());
    const std::string subject = "Media movement job " + id + " requires user input";
    // The scheduler shows the job waiting for user input exactly while a
    // question is open: running while the export is waited for, waiting
    // at each question, running again through the new period go starts.
    uu_uuid host{};
    int pid = 0;
    ASSERT_TRUE(wait_for([&] { return sched_state(id) == RJ_STATE_RUNNING; })) << sched_log();
    ASSERT_TRUE(wait_for([&] { return prompting(id, &host, &pid); })) << transcript(id);
    EXPECT_EQ(sched_state(id), RJ_STATE_WAITING_FOR_USR_INPUT);
    answer(id, "Exported volume VT0003 to iee\n", "go");
    ASSERT_TRUE(wait_for([&] { return has(mails(), subject); })) << mails();
    ASSERT_TRUE(wait_for([&] { return sched_state(id) == RJ_STATE_RUNNING; })) << sched_log();
    // go: a new period, then the second question.
    answer_question(id, 2, "q");
    ASSERT_TRUE(ended(id, "succeeded")) << notices() << transcript(id) << log();
    for (const char *refused : {"can't change state of job", "can't reset state of job"})
        EXPECT_FALSE(has(transcript(id), refused)) << transcript(id);
    const std::string m = mails();
    EXPECT_EQ(times(m, subject), 2u) << m;
    EXPECT_TRUE(has(m, "ops@example.com")) << m;
    EXPECT_TRUE(has(m, " job " + id + " - volume extract pending")) << m;
    // quit left the volume where the catalog had it.
    EXPECT_TRUE(same(uuid_in(read(oid), kCurrLoc), libloc));
}

// Both volumes bound for one port: the second export is retried while the
// port is full, and given up at the operator's quit. A quit starts no new
// period: the wait for the first volume's removal goes on in the one the
// quit left at its end, so the operator is asked at once, without a retry.
// The mail server greets nobody until the move is done: the program still
// delivers both mails before it ends.
class KdmediamgrOnePort : public KdmediamgrExport
{
  protected:
    KdmediamgrOnePort()
    {
        iees = 1;
        sink_mode = "held";
    }
};

TEST_F(KdmediamgrOnePort, AFullPortIsRetriedUntilTheOperatorQuits)
{
    eject(QDE_EJECT_AUTO);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t first = volume("VOL3", "VT0003", libloc, policy, 20);
    const int32_t second = volume("VOL4", "VT0004", libloc, policy, 20);
    const std::string id = move({first, second});
    ASSERT_FALSE(id.empty());
    answer_question(id, 1, "quit");
    answer_question(id, 2, "quit");
    ASSERT_TRUE(wait_for([&] { return has(transcript(id), "Request completed\n"); }))
        << transcript(id);
    ASSERT_TRUE(kd_test::release_smtp_sink(sink_dir.path()));
    ASSERT_TRUE(ended(id, "succeeded")) << notices() << transcript(id) << log();
    const std::string t = transcript(id);
    for (const char *line :
         {"Exported volume VT0003 to iee\n",
          "do_nonzan_export: export failed for volume VT0004 - ran out of import/export elements",
          "do_nonzan_export: export will be retried\n"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    EXPECT_FALSE(has(t, "Exported volume VT0004 to iee")) << t;
    EXPECT_EQ(times(t, "do_move_action: volume VT0003 still in library\n"), 1u) << t;
    EXPECT_TRUE(has(mails(), " job " + id + " - volume export pending")) << mails();
    EXPECT_TRUE(has(mails(), " job " + id + " - volume extract pending")) << mails();
    for (int32_t oid : {first, second})
        EXPECT_TRUE(same(uuid_in(read(oid), kCurrLoc), libloc)) << oid;
}

// The operator takes the exported volumes out: one was in a drive and is
// unloaded first; each is waited for until it leaves its import/export
// element, then recorded moved, reported and released. Nobody is asked.
class KdmediamgrTakenOut : public KdmediamgrExport
{
  protected:
    void SetUp() override
    {
        KdmediamgrExport::SetUp();
        if (HasFatalFailure()) return;
        kd_test::write_file(inst.admin + "/config/default/vaulting",
                            class_line("delay between retries for inventory updates", "1 second") +
                                class_line("maximum time for inventory retries", "1 hour"));
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "VT0003", &err)) << err;
        char vdb[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, vdb, sizeof vdb, 1, &err))
            << std::hex << err;
        kd_test::write_file(vdb, "in dte0: barcode VT0003 lastse 2\nin se3: barcode VT0004\n");
    }
    // Once the volume sits in an import/export element, takes it out as an
    // operator does and waits until the library has seen it. Until then
    // the move waits and the catalog keeps the volume where it was.
    void take_out(const std::string &id, const std::string &barcode, int32_t oid)
    {
        ASSERT_TRUE(wait_for([&] {
            return has(transcript(id), "Exported volume " + barcode + " to iee\n");
        })) << transcript(id);
        EXPECT_TRUE(same(uuid_in(read(oid), kCurrLoc), libloc)) << barcode;
        const std::string path = lib_dir + "/take-out";
        kd_test::write_file(path + ".new", barcode + "\n");
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
        ASSERT_TRUE(wait_for([&] { return !kd_test::exists(path); })) << transcript(id);
    }
};

TEST_F(KdmediamgrTakenOut, ExportedVolumesAreRecordedMovedOnceTakenOut)
{
    eject(QDE_EJECT_AUTO);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t loaded = volume("VOL3", "VT0003", libloc, policy, 20);
    const int32_t slotted = volume("VOL4", "VT0004", libloc, policy, 20);
    const std::string id = move({loaded, slotted});
    ASSERT_FALSE(id.empty());
    take_out(id, "VT0003", loaded);
    take_out(id, "VT0004", slotted);
    ASSERT_TRUE(ended(id, "succeeded")) << notices() << transcript(id) << log();
    const std::string t = transcript(id);
    for (const char *line :
         {"Unloading volume VT0003 from vdrive1\n", "Exported volume VT0004 to iee\n"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;
    EXPECT_FALSE(has(t, "user intervention")) << t;
    EXPECT_FALSE(has(mails(), "requires user input")) << mails();
    expect_moved({loaded, slotted});
    const std::string dist = dist_report(id);
    EXPECT_TRUE(has(dist, "VOL3") && has(dist, "VOL4")) << dist;
    expect_released({loaded, slotted});
}

// A library without import/export elements falls back to removal by hand.
class KdmediamgrNoPorts : public KdmediamgrMove
{
  protected:
    KdmediamgrNoPorts() { iees = 0; }
};

TEST_F(KdmediamgrNoPorts, ALibraryWithoutPortsAsksForRemovalByHand)
{
    eject(QDE_EJECT_AUTO);
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t oid = volume("VOL1", "VT0001", libloc, policy, 20);
    const std::string id = move({oid});
    ASSERT_FALSE(id.empty());
    answer(id, "Volume VT0001 needs to be moved from vlib manually\n", "q");
    ASSERT_TRUE(ended(id, "failed")) << notices() << transcript(id) << log();
    EXPECT_TRUE(has(transcript(id), "Info: library vlib doesn't have any iee elements - using "
                                    "manual ejection mode instead\n"))
        << transcript(id);
}

} // namespace
