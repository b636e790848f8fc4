// The dispatch of a job's kdtar steps in this process, as the daemon's main
// loop runs it: the job's files written in the installation's temp
// directory, the program started from the component table (the component
// stand-in, recording its argument vector), the steps in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/media/device_manager.h"
#include "core/objects/host_objects.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "core/testsupport/domain_members.h"
#include "programs/kdserviced/internal/svcd_job_line.h"
#include "programs/kdserviced/internal/svcd_jobs.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"
#include "programs/rdf/rdf.h"

namespace
{

using Words = std::vector<std::string>;

// Parsed by backup() when a resumed run is asked for. The tests look for what a set context does
// to the command lines (-Xrestart, -r), not for this value, so another valid non-null id would
// serve as well.
constexpr char kRestartUuid[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// Cuts the text at each newline and keeps empty lines as empty words, so an empty argument still
// shows up. Text after the last newline is dropped: "a\nb\n" gives a and b, but "a\nb" gives a
// alone.
Words lines_of(const std::string &text)
{
    Words w;
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
        w.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return w;
}

// Copies the text with its terminator into memory from the job library's allocator, so that a job
// field never points into a std::string that is gone when the helper returns.
char *heap_text(const char *tag, const std::string &text)
{
    auto *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(text.size()) + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

class KdservicedJobDispatch : public kd_test::ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the rest would go on with a half-made installation.
        if (HasFatalFailure()) return;
        // The virtual call reaches a derived fixture's text, since SetUp runs after construction.
        // The file is in place before any job is dispatched.
        kd_test::write_file(inst.admin + "/config/default/operations", operations_policy());
        // The modules start here with events first and rdf last; TearDown ends them in the exact
        // reverse order.
        ASSERT_EQ(ev__init(), EV_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(qds__init(), QDS_VERSION);
        rj__init();
        rdf__init();
        // job() hangs a JobRunData made with new on each job. The job library does not know that
        // type, so it is given the daemon's function for freeing it.
        rj__set_free_run_data_cb(kd::svc::free_job_run_data);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        tape = make(QOB_TYPE_DEVICE, "tape1", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_TAPE;
        });
        client = make(QOB_TYPE_HOST, "client1", [](qob_object *) {});
        ASSERT_NE(tape, nullptr);
        ASSERT_NE(client, nullptr);
        // The programs are child processes, so they learn through the environment where to leave
        // their .args files and find their .job files.
        setenv("KD_STANDIN_DIR", dir.path().c_str(), 1);
        for (const char *program : {"kdexec", "kdtar", "kddupvol"}) {
            install_standin(program);
            kd_test::write_file(dir / (std::string(program) + ".job"), "0\n");
        }
        char temp[CVCF_PATH_MAX];
        // Asked of the configuration rather than built by hand, so that the paths job_file()
        // expects lie where the dispatch writes them.
        ASSERT_TRUE(cvcf__local_tmp_dir(temp, sizeof temp, &err)) << std::hex << err;
        temp_dir = temp;
    }
    void TearDown() override
    {
        // Jobs go before the modules they use are ended. A dispatched job still sits on the run
        // queue, so it is unlinked first; freeing it while queued would leave the queue pointing
        // at released memory.
        for (rj_job *j : jobs) {
            rj__rmq(j);
            rj__free(&j);
        }
        int err = 0;
        qho__local_teardown(&err);
        rdf__term();
        rj__term();
        qds__term();
        qdv__term();
        qho__term();
        ev__term();
        ServicedObjects::TearDown();
    }
    // The operations policy the installation holds.
    virtual std::string operations_policy() const
    {
        // Two options in one policy text, which the backup steps must pass on as the separate
        // words -Xnice:5 and -v. Restores do not get them.
        return "scheduler backup options:   -Xnice:5 -v\n";
    }
    // Makes a job with an id and run data but no type_data; the builders below add that, and the
    // failure cases use the bare job as it is. The default id holds a slash so that its handling
    // in file names is tested too.
    rj_job *job(int type, const char *id = "alice/12")
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err));
        j->id = heap_text("DVrj/job id", id);
        auto *run = new kd::svc::JobRunData;
        run->job = j;
        j->run_data = run;
        jobs.push_back(j);
        return j;
    }
    // Holds the one tape drive for the job. The cookie reaches the programs in hexadecimal: 0xab12
    // becomes -Xrescookie:0xAB12 for kdtar, and 0x11 becomes -c 11 for kdexec.
    void reserve(rj_job *j, int cookie)
    {
        int err = 0;
        ASSERT_TRUE(rj__add_resv(j, 1, &tape->uuid, cookie, &err));
    }
    // What the drive's mount database says was mounted.
    void mounted(int mode, int file, uint32_t flags = 0, const char *vid = "VOL001")
    {
        qdv_mount_info info{};
        info.rw_mode = mode;
        info.file_no = file;
        info.mount_flags = flags;
        std::strcpy(info.volume_id, vid);
        int err = 0;
        ASSERT_TRUE(qdv__write_mount_db(&tape->uuid, &info, &err)) << std::hex << err;
    }
    // Levels 10 and 11 come out as the words incr and offsite, while 2 stays the number 2. With a
    // null family, no fa: word can appear on the line.
    rj_job *backup(int level, const char *family, bool restart = false)
    {
        rj_job *j = job(RJ_TYPE_BACKUP);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        j->type_data = bu;
        bu->level = static_cast<int16_t>(level);
        if (family != nullptr) bu->family = heap_text("DVrj/media family", family);
        // An earlier run's results on the host.
        cvu__append_to_str(&bu->dsx, "host: client1\nsize: 100\nvolume set: s1\nvolume: V1 \n"
                                     "volume tag: T1 \nfile: 2\nlevel: 1\nattempts: 2\n\n"
                                     "path: /data\n");
        // calloc leaves restart_uuid null, which means a fresh run. Setting it makes the backup a
        // resumed one.
        int err = 0;
        if (restart) {
            EXPECT_TRUE(uu__from_string(&bu->restart_uuid, kRestartUuid, &err));
        }
        return j;
    }
    // The entries of odpi describe what to restore in groups of four, with empty strings holding
    // unused places. A list of just two entries is refused as a restore with no data. With rflags
    // 0xf, the expected line ends in -Xndmp, -k, -u and -Xincrrestore.
    rj_job *restore(const Words &odpi, uint8_t rflags = 0)
    {
        rj_job *j = job(RJ_TYPE_RESTORE);
        auto *re = static_cast<rj_re_data *>(mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data)));
        j->type_data = re;
        int err = 0;
        for (const std::string &e : odpi)
            EXPECT_TRUE(tx__add_to_text_list(&re->odpi, e.c_str(), 0, &err));
        // The KDVOLSET prefix must not reach the program: the expected words are -e VOL001.
        // tv_restore() gives a plain volume name, which passes unchanged.
        EXPECT_TRUE(tx__add_to_text_list(&re->r_vid_list, "KDVOLSETVOL001", 0, &err));
        EXPECT_TRUE(tx__add_to_text_list(&re->kdtar_opt, "-Xverifyarchive", 0, &err));
        re->desthost = heap_text("DVrj/re string", "client1");
        re->filenumber = 4;
        re->rflags = rflags;
        return j;
    }
    rj_job *tv_backup(const char *family)
    {
        rj_job *j = job(RJ_TYPE_DB_BACKUP);
        auto *tb = static_cast<rj_tb_data *>(mm__calloc("DVrj/tb job data", 1, sizeof(rj_tb_data)));
        j->type_data = tb;
        // The blank in the path is deliberate: shm:/var/tmp/shm id must arrive as one argument,
        // which proves that the command line is quoted and split again correctly.
        std::strcpy(tb->shmidfile, "/var/tmp/shm id");
        tb->host_uuid = client->uuid;
        if (family != nullptr) tb->family = heap_text("DVrj/media family", family);
        return j;
    }
    rj_job *tv_restore()
    {
        rj_job *j = job(RJ_TYPE_DB_RESTORE);
        auto *tr = static_cast<rj_tr_data *>(mm__calloc("DVrj/tr job data", 1, sizeof(rj_tr_data)));
        j->type_data = tr;
        std::strcpy(tr->shmidfile, "/var/tmp/shm2");
        int err = 0;
        EXPECT_TRUE(tx__add_to_text_list(&tr->kdtar_opt, "-v", 0, &err));
        EXPECT_TRUE(tx__add_to_text_list(&tr->r_vid_list, "VOL002", 0, &err));
        tr->filenumber = 2;
        // The host is stored in network byte order here, unlike host_uuid in tv_backup(). The
        // dispatch has to convert it back before it can look up the name client1.
        uu__to_network(&client->uuid, &tr->orighost);
        return j;
    }
    // Dispatches the job at step; the words its program was started with.
    Words run(rj_job *j, int step, const char *program)
    {
        // An earlier run of the same program may have left its words here. Without the removal,
        // the wait below could be satisfied by those old words.
        std::filesystem::remove(dir / (std::string(program) + ".args"));
        static_cast<kd::svc::JobRunData *>(j->run_data)->step = step;
        int err = 0;
        // A refused dispatch comes back as words too, the error number and the job's log, so a
        // caller's comparison fails with the cause in its message.
        if (!kd::svc::dispatch_job(j, &err)) return {"error " + std::to_string(err), log_of(j)};
        std::string args;
        EXPECT_TRUE(wait_for([&] {
            return !(args = kd_test::read_file(dir / (std::string(program) + ".args"))).empty();
        }));
        // The daemon starts a job's next step only once it has seen the
        // last one's program end; the test does the same, or that program's
        // end is left registered against the job after the job is freed.
        EXPECT_TRUE(program_ended(j)) << program;
        return lines_of(args);
    }
    // Runs the event loop until the job's program is seen to end.
    static bool program_ended(const rj_job *j)
    {
        // The end is recorded in the run data by the job's child event, and nothing else in this
        // process drives the event loop. Each poll therefore has to call ev__check itself; waiting
        // without it would run into the timeout.
        const auto *run = static_cast<const kd::svc::JobRunData *>(j->run_data);
        return wait_for([&] {
            int e = 0;
            ev__check(&e);
            return run->exit.ended != 0;
        });
    }
    static std::string log_of(const rj_job *j)
    {
        // The buffer is null until something has been logged, and its length is given by the
        // length field.
        return j->log.buf != nullptr ? std::string(j->log.buf, static_cast<size_t>(j->log.length))
                                     : "";
    }
    // A slash cannot be part of a file name, so job alice/12 has its files under alice@12.
    std::string job_file(const char *suffix) const { return temp_dir + "/alice@12" + suffix; }
    std::string kdtar() const { return inst.root + "/bin/kdtar"; }

    qob_object *tape = nullptr, *client = nullptr;
    std::vector<rj_job *> jobs;
    std::string temp_dir;
};

// Each kdtar step's options in their order, split as the program gets them:
// the drive named by its object.
TEST_F(KdservicedJobDispatch, KdtarStepsGiveTheirOptionsInOrder)
{
    const std::string stat = job_file(".kdstat"), bdf = job_file(".kdbdf");
    struct Case {
        const char *what;
        // Called only when the case's turn comes. The cases share one drive and mounted() rewrites
        // its single mount record, so building all the jobs up front would leave every backup with
        // the last case's mount.
        std::function<rj_job *()> make;
        int step;
        Words words; // after the program's path
    } cases[] = {
        {"an incremental backup at the start of a volume",
         [&] {
             // File 1 is the start of the volume, so the family is named with fa:weekly.
             mounted(QDV_MODE_WRITE, 1);
             rj_job *j = backup(10, "weekly");
             reserve(j, 0xab12);
             return j;
         },
         kd::svc::kStepBackup,
         {"-Xjob:alice/12", "-Xkd:10.4", "-Xstat", "-Xbga:alice/12", "-y", stat, "-g", bdf,
          "-Xnice:5", "-v", "-F1", "-f", "tape1", "-Xrescookie:0xAB12", "-H", "client1", "-L",
          "incr", "-X", "fa:weekly", "-zR"}},
        {"a restarted off-site backup over an incomplete image at file 3",
         [&] {
             // Mode OVER_HERE keeps the recorded position, -F3, and adds -Xow. The job has a
             // family, but it is not named because the backup does not begin at file 1.
             mounted(QDV_MODE_OVER_HERE, 3);
             rj_job *j = backup(11, "weekly", true);
             reserve(j, 7);
             return j;
         },
         kd::svc::kStepBackup,
         {"-Xjob:alice/12", "-Xkd:10.4", "-Xstat", "-Xbga:alice/12", "-y", stat, "-g", bdf,
          "-Xrestart", "-Xnice:5", "-v", "-F3", "-Xow", "-f", "tape1", "-Xrescookie:0x7",
          "-H", "client1", "-L", "offsite", "-zR"}},
        {"a level 2 backup after an overwrite mount starts at file 1",
         [&] {
             // The record says file 5, yet -F1 is expected: after an overwrite mount at the
             // beginning of the tape, the recorded number does not count.
             mounted(QDV_MODE_OVERWRITE, 5, QDV_MF_BOT);
             rj_job *j = backup(2, nullptr);
             reserve(j, 1);
             return j;
         },
         kd::svc::kStepBackup,
         {"-Xjob:alice/12", "-Xkd:10.4", "-Xstat", "-Xbga:alice/12", "-y", stat, "-g", bdf,
          "-Xnice:5", "-v", "-F1", "-f", "tape1", "-Xrescookie:0x1", "-H", "client1", "-L",
          "2", "-zR"}},
        {"a restore with every flag",
         [&] {
             // A restore takes its position from the job's filenumber, hence -F4, and not from the
             // mount record that the earlier cases left on the drive.
             rj_job *j = restore({"/data/a", "", "0a0b", "42"}, 0xf);
             reserve(j, 0x20);
             return j;
         },
         kd::svc::kStepRestore,
         {"-Xjob:alice/12", "-Xkd:10.4", "-xOz", "-Xbga:alice/12", "-Xverifyarchive", "-y", stat,
          "-Xrdf:alice/12", "-e", "VOL001", "-F4", "-f", "tape1", "-Xrescookie:0x20", "-H",
          "client1", "-Xndmp", "-k", "-u", "-Xincrrestore"}},
        {"a Tervane backup at the start of a volume",
         [&] {
             mounted(QDV_MODE_WRITE, 1);
             rj_job *j = tv_backup("db");
             reserve(j, 3);
             return j;
         },
         kd::svc::kStepTvBackup,
         {"-c", "-Xjob:alice/12", "-Xkd:10.4", "-Xstat", "-X", "shm:/var/tmp/shm id",
          "-Xbga:alice/12", "-y", stat, "-Xnice:5", "-v", "-F1", "-f", "tape1", "-Xrescookie:0x3",
          "-H", "client1", "-X", "fa:db", "-zR"}},
        {"a Tervane restore to the host it came from",
         [&] {
             rj_job *j = tv_restore();
             reserve(j, 4);
             return j;
         },
         kd::svc::kStepTvRestore,
         {"-Xjob:alice/12", "-Xkd:10.4", "-xOz", "-X", "shm:/var/tmp/shm2", "-Xbga:alice/12", "-v",
          "-y", stat, "-e", "VOL002", "-F2", "-f", "tape1", "-Xrescookie:0x4", "-H", "client1"}},
    };
    for (const Case &c : cases) {
        rj_job *j = c.make();
        // kdtar is started with its full path as the first word, whereas kdexec and kddupvol see
        // their bare names.
        Words want{kdtar()};
        want.insert(want.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(run(j, c.step, "kdtar"), want) << c.what << "\n" << log_of(j);
    }
}

// A backup mounts its volume, then kdtar writes it from the description
// file written for it; the expanded dataset's results are cleared for the
// run. A restore mounts, then kdtar reads the description file.
TEST_F(KdservicedJobDispatch, MountThenKdtarWithTheJobsFiles)
{
    mounted(QDV_MODE_WRITE, 2);
    rj_job *b = backup(0, "weekly");
    reserve(b, 0x11);
    char drive[UU_STRING_SIZE] = "";
    uu__to_string(&tape->uuid, drive);
    EXPECT_EQ(run(b, kd::svc::kStepMount, "kdexec"),
              (Words{"kdexec", "-a", "mountvolume", "-j", "alice/12", "-y", "append", "-d", drive,
                     "-c", "11"}));
    // The next step is asked of the daemon's own code, so the test follows the order the main loop
    // would take instead of assuming it.
    const int next = kd::svc::step_after_mount(b, kd::svc::kStepMount);
    ASSERT_EQ(next, kd::svc::kStepBackup);
    Words words = run(b, next, "kdtar");
    ASSERT_GT(words.size(), 1u) << log_of(b);
    EXPECT_EQ(words.back(), "-zR");
    // Not at file 1: the family is not named.
    EXPECT_EQ(std::find(words.begin(), words.end(), "fa:weekly"), words.end());
    EXPECT_EQ(kd_test::read_file(job_file(".kdbdf")), "+/data\n");
    struct stat st {};
    ASSERT_EQ(stat(job_file(".kdbdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto *bu = static_cast<const rj_bu_data *>(b->type_data);
    // Of the earlier results, size, volume set, volume, tag, file and level are gone, while the
    // host, the attempts count and the path stay. The text is also written anew, with its values
    // starting at column 16.
    EXPECT_EQ(std::string(bu->dsx.buf, static_cast<size_t>(bu->dsx.length)),
              "host:           client1\nattempts:       2\n\npath:           /data\n");

    // No drive is reserved for this job, so its mount line carries neither -d nor -c.
    rj_job *r = restore({"/data/a", "/restored/a", "", ""});
    EXPECT_EQ(run(r, kd::svc::kStepMount, "kdexec"),
              (Words{"kdexec", "-a", "mountvolume", "-j", "alice/12", "-y", "read"}));
    ASSERT_EQ(kd::svc::step_after_mount(r, kd::svc::kStepMount), kd::svc::kStepRestore);
    words = run(r, kd::svc::kStepRestore, "kdtar");
    ASSERT_GT(words.size(), 1u) << log_of(r);
    ASSERT_EQ(stat(job_file(".kdrdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The job waits on the run queue for its program's end.
    EXPECT_EQ(r->queue, &rj__runq);
}

// A job freed while its program runs (it leaves the daemon, or the daemon
// stops) takes its child event with it: the program's end, when it comes,
// is not written into the freed record.
TEST_F(KdservicedJobDispatch, AJobFreedWhileItsProgramRunsIsNotWrittenAtTheProgramsEnd)
{
    // Opening a fifo for reading blocks until a writer opens it. The script therefore stays alive
    // until the test opens the other end, which gives a sure moment to free the job while its
    // program still runs.
    const std::string go = dir / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string kdexec = inst.root + "/bin/kdexec";
    std::filesystem::remove(kdexec);
    kd_test::write_file(kdexec, "#!/bin/sh\nread line < \"$KD_STANDIN_DIR/go\"\n");
    ASSERT_EQ(chmod(kdexec.c_str(), 0755), 0);
    rj_job *r = restore({"/data/a", "/restored/a", "", ""});
    static_cast<kd::svc::JobRunData *>(r->run_data)->step = kd::svc::kStepMount;
    int err = 0;
    ASSERT_TRUE(kd::svc::dispatch_job(r, &err)) << std::hex << err << log_of(r);
    // Copied out now because the run data goes with the job, while the pid is still needed for the
    // watch and the final status.
    const int pid = static_cast<kd::svc::JobRunData *>(r->run_data)->pid;
    ASSERT_GT(pid, 0);
    // A watch of this test's own on the program tells when its end has
    // been dispatched.
    bool ended = false;
    // The callback cannot capture, so it reaches the flag through the handle. It also removes its
    // own watch, as the flag is a local that must not be written after the test returns.
    ASSERT_TRUE(ev__add(
        EV_CHILD, pid, &ended,
        [](int, int value, void *handle, int *) {
            *static_cast<bool *>(handle) = true;
            int e = 0;
            ev__delete(EV_CHILD, value, handle, &e);
        },
        "the test's watch", &err))
        << std::hex << err;
    // Taken off the list first, or TearDown would free the job a second time.
    jobs.erase(std::find(jobs.begin(), jobs.end(), r));
    rj__rmq(r);
    rj__free(&r);
    // The program ends once it has read the line.
    const int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The newline matters: the shell's read returns a failure status at end of input without one,
    // and the script's exit code, checked below, is that of read.
    EXPECT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    EXPECT_TRUE(wait_for([&] {
        int e = 0;
        ev__check(&e);
        return ended;
    }));
    int code = -1, signal = 0;
    EXPECT_TRUE(ev__pid_end(pid, &code, &signal, &err)) << std::hex << err;
    EXPECT_EQ(code, 0);
}

// A duplication mounts its input volume, then its output volume, each on
// its own drive, then copies without device options.
TEST_F(KdservicedJobDispatch, ADuplicationMountsBothVolumesThenCopies)
{
    qob_object *out = make(QOB_TYPE_DEVICE, "tape2", [](qob_object *o) {
        reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_TAPE;
    });
    ASSERT_NE(out, nullptr);
    rj_job *d = job(RJ_TYPE_DUPLICATION);
    auto *dp = static_cast<rj_dp_data *>(mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data)));
    d->type_data = dp;
    dp->inp_dev = tape->uuid;
    dp->out_dev = out->uuid;
    int err = 0;
    ASSERT_TRUE(rj__add_rsrc(&d->resources, 1, RJ_RSRC_READABLE_VOL, 0, "VOL001", nullptr, nullptr,
                             &err));
    ASSERT_TRUE(rj__add_rsrc(&d->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, "copies", nullptr, nullptr,
                             &err));
    // The output drive is reserved first, against the order of the mounts. Each mount must then
    // find its reservation by the drive's id: the read has to come out with cookie 1 and the write
    // with cookie 2.
    ASSERT_TRUE(rj__add_resv(d, 1, &out->uuid, 2, &err));
    reserve(d, 1);
    char in_text[UU_STRING_SIZE] = "", out_text[UU_STRING_SIZE] = "";
    uu__to_string(&tape->uuid, in_text);
    uu__to_string(&out->uuid, out_text);
    struct Step {
        int step;
        const char *program;
        Words words;
    } steps[] = {
        {kd::svc::kStepDupMountRead,
         "kdexec",
         {"kdexec", "-a", "mountvolume", "-j", "alice/12", "-y", "read", "-v", "VOL001", "-d",
          in_text, "-c", "1"}},
        {kd::svc::kStepDupMountWrite,
         "kdexec",
         {"kdexec", "-a", "mountvolume", "-j", "alice/12", "-y", "overwrite", "-f", "copies", "-d",
          out_text, "-c", "2"}},
        {kd::svc::kStepDuplicate, "kddupvol", {"kddupvol", "-p", "-j", "alice/12"}},
    };
    // Each step comes from step_after_mount() and must match the table, so a skipped or repeated
    // step stops the test. After the copy there is nothing left, which is kStepNull.
    int step = kd::svc::kStepDupMountRead;
    for (const Step &s : steps) {
        ASSERT_EQ(step, s.step);
        EXPECT_EQ(run(d, step, s.program), s.words) << s.step;
        step = kd::svc::step_after_mount(d, step);
    }
    EXPECT_EQ(step, kd::svc::kStepNull);
}

// The line as logged: an empty policy text adds no blank.
TEST_F(KdservicedJobDispatch, AnEmptyRecoveryPolicyAddsNoBlank)
{
    rj_job *r = restore({"/a", "", "", ""});
    std::string line;
    int err = 0;
    // Builds the text without starting a program, so the quotes are still visible; in the recorded
    // argument vectors they are gone.
    ASSERT_TRUE(kd::svc::kdtar_command_line(r, kd::svc::kStepRestore, &line, &err)) << log_of(r);
    EXPECT_EQ(line.rfind("\"" + kdtar() + "\" -Xjob:alice/12 -Xkd:10.4 -xOz \"-Xbga:alice/12\" "
                         "-Xverifyarchive -y \"" + job_file(".kdstat") + "\" \"-Xrdf:alice/12\"",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find("  "), std::string::npos) << line;
    EXPECT_NE(line.back(), ' ');
}

// What a step lacks fails its dispatch: an "Info:" line without an error
// for a job without what it describes, an "Error:" line otherwise.
TEST_F(KdservicedJobDispatch, AStepWithoutWhatItNeedsFails)
{
    struct Case {
        const char *what;
        std::function<rj_job *()> make;
        int step;
        int err;
        std::string says;
    } cases[] = {
        {"a backup without its specification", [&] { return job(RJ_TYPE_BACKUP); },
         kd::svc::kStepBackup, 0, "Info: no backup specification is attached to the job.\n"},
        {"a restore of nothing", [&] { return restore({"/a", "/b"}); }, kd::svc::kStepRestore, 0,
         "Info: no data are indicated in this restore request.\n"},
        {"a backup without a drive", [&] { return backup(0, nullptr); }, kd::svc::kStepBackup,
         RJ_ERR_NO_DEVICE, "Error: can't read mount data - no device reserved"},
        {"a catalog backup off the administrative server",
         [&] {
             rj_job *j = backup(0, nullptr);
             j->flags |= RJ_FLAG_CATALOG_BACKUP;
             reserve(j, 1);
             return j;
         },
         kd::svc::kStepBackup, RJ_ERR_INTERNAL,
         "Error: internal error - catalog backup job not running on administrative server\n"},
        {"a Tervane restore without its specification", [&] { return job(RJ_TYPE_DB_RESTORE); },
         kd::svc::kStepTvRestore, 0, "Info: no restore specification is attached to the job.\n"},
    };
    for (const Case &c : cases) {
        rj_job *j = c.make();
        static_cast<kd::svc::JobRunData *>(j->run_data)->step = c.step;
        // Starts at -1 so that the cases expecting 0 prove that the dispatch itself sets the
        // error, even when it refuses the job with a mere Info line.
        int err = -1;
        EXPECT_FALSE(kd::svc::dispatch_job(j, &err)) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_NE(log_of(j).find(c.says), std::string::npos) << c.what << "\n" << log_of(j);
        // Nothing in this test runs kdtar successfully, so an .args file could come only from a
        // refused step that started its program anyway.
        EXPECT_FALSE(kd_test::exists(dir / "kdtar.args")) << c.what;
    }
}

// A kdtar that may not be run is named in the job's log.
TEST_F(KdservicedJobDispatch, AKdtarThatIsNotExecutableFails)
{
    std::filesystem::remove(kdtar());
    kd_test::write_file(kdtar(), "#!/bin/sh\n");
    // With no execute bit set for anyone, the start is denied with EACCES even when the test runs
    // as root.
    ASSERT_EQ(chmod(kdtar().c_str(), 0644), 0);
    rj_job *r = restore({"/a", "", "", ""});
    static_cast<kd::svc::JobRunData *>(r->run_data)->step = kd::svc::kStepRestore;
    int err = 0;
    EXPECT_FALSE(kd::svc::dispatch_job(r, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EACCES);
    EXPECT_NE(log_of(r).find("Error: " + kdtar() + " - "), std::string::npos) << log_of(r);
}

// The real kdtar takes a restore's line whole: it reaches its service
// daemon for the job's transcript, reads the restore description file and
// writes the status file the line names.
TEST_F(KdservicedJobDispatch, TheRealKdtarTakesARestoresLine)
{
    // kdtar reaches the administrative server, this host, the root of its
    // domain, at the loopback address.
    std::string error;
    ASSERT_TRUE(kd_test::make_domain_root(inst.root + "/registry", &error)) << error;
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    // Adding to a text list appends, so the old addresses are released first; otherwise kdtar
    // could still be given one of them.
    tx__free_text_list(&id.admin_ips);
    ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    char me[UU_STRING_SIZE] = "";
    uu__to_string(&id.host, me);
    cvu__free_host_id_contents(&id);
    const int roles = QHO_ROLE_ADMIN | QHO_ROLE_MEDIASERVER | QHO_ROLE_CLIENT;
    // Uses the host id just read, so the object, the registry and the stored identity all describe
    // the same host. All of this is in place before the daemon starts below.
    ASSERT_TRUE(kd_test::make_host_object(me, "thishost", "127.0.0.1", roles, true, &err))
        << std::hex << err;
    start({"-n", "-P", "-A"});
    daemon.map_service_port();
    std::filesystem::remove(kdtar());
    ASSERT_EQ(symlink(KDTAR_PROGRAM, kdtar().c_str()), 0);
    rj_job *r = restore({"/data/a", "/restored/a", "", ""});
    reserve(r, 5);
    static_cast<kd::svc::JobRunData *>(r->run_data)->step = kd::svc::kStepRestore;
    ASSERT_TRUE(kd::svc::dispatch_job(r, &err)) << std::hex << err << log_of(r);
    std::string status;
    // The file may be seen while it is being written. A newline shows that at least the status
    // line is complete.
    ASSERT_TRUE(wait_for([&] {
        status = kd_test::read_file(job_file(".kdstat"));
        return status.find('\n') != std::string::npos;
    })) << log();
    // Past its command line (a usage error is status 1), with the drive,
    // the host and the restore description's path of the line; it stops
    // where the job's owner, unknown here, must log in (36).
    EXPECT_EQ(status.rfind("status 36\n", 0), 0u) << status;
    for (const char *line :
         {"\ndevices tape1\n", "\nhost client1\n", "\npath /data/a not started\n"})
        EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
}

// Restarts off: a backup's restart context is dropped before its mount.
class KdservicedJobRestartsOff : public KdservicedJobDispatch
{
  protected:
    std::string operations_policy() const override { return "restartable backups:        no\n"; }
};

// The job carries a restart context, yet the mount line ends without -r. The log must not blame
// the restart limit, which is a different reason for starting over.
TEST_F(KdservicedJobRestartsOff, ABackupMountsWithoutItsRestartContext)
{
    rj_job *b = backup(0, nullptr, true);
    EXPECT_EQ(run(b, kd::svc::kStepMount, "kdexec"),
              (Words{"kdexec", "-a", "mountvolume", "-j", "alice/12", "-y", "append"}));
    EXPECT_EQ(log_of(b).find("restart limit"), std::string::npos);
}

// Restarts used up: the backup starts over, its count back at 0.
class KdservicedJobRestartLimit : public KdservicedJobDispatch
{
  protected:
    std::string operations_policy() const override { return "max checkpoint restarts:    2\n"; }
};

// With a limit of 2, a count of 1 still resumes and keeps its value. A count of 2 has reached the
// limit: -r is left out, the log says so and the count returns to 0.
TEST_F(KdservicedJobRestartLimit, ABackupRestartedTooOftenStartsOver)
{
    struct Case {
        int restarts;
        bool resumed;
    } cases[] = {{1, true}, {2, false}};
    for (const Case &c : cases) {
        rj_job *b = backup(0, nullptr, true);
        static_cast<rj_bu_data *>(b->type_data)->n_restarts = static_cast<int16_t>(c.restarts);
        Words got = run(b, kd::svc::kStepMount, "kdexec");
        // -r is the last word only because no drive is reserved here; a reservation would add its
        // own words after it.
        EXPECT_EQ(got.back() == "-r", c.resumed) << c.restarts;
        EXPECT_EQ(log_of(b).find("Info: this job has reached the maximum restart limit; starting "
                                 "over.\n") != std::string::npos,
                  !c.resumed)
            << c.restarts;
        EXPECT_EQ(static_cast<rj_bu_data *>(b->type_data)->n_restarts, c.resumed ? c.restarts : 0);
    }
}

} // namespace
