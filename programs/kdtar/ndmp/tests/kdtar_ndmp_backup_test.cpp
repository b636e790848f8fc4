// The NDMP backup of an entry through the test NDMP server on loopback:
// its data service streams GNU tar's output of a real tree to its mover,
// which writes the virtual tape; what is sent first, in which order, and
// what the tape and the EDCF hold afterwards. Also the environment and
// checkpoint frequency rules on their own.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

#include "core/messaging/message_output.h"
#include "core/security/network_security.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_backup_entries.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Everything printed through the hook that SetUp installs lands here, across calls, until it is
// cleared. SetUp clears it for each test, and the tests that loop over cases clear it again per
// case, so that said() cannot match a message of an earlier case.
std::string g_out;

// Formats one message and appends it. A single message is cut at 8191 characters by the buffer, so
// a longer text has to be looked for by its beginning.
void capture(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

// Appends what the command prints to out, which keeps its earlier contents. The result is the wait
// status of pclose, not a plain exit code: 0 means that the shell exited with 0, and -1 means that
// the pipe could not be opened or closed.
int shell(const std::string &cmd, std::string *out)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p);
}

// A variable that is absent and one whose value is null both give "(none)", so a test can tell
// either from a variable that is present but empty.
std::string env_value(const np_env *env, const char *name)
{
    const char *v = nullptr;
    return np__find_env(env, name, &v) && v != nullptr ? v : "(none)";
}

// The session, the backup state and the print hook belong to the process, not to the fixture, so
// each test starts and ends by resetting them. Tests of plain rules set the session's fields
// directly and need no server; the others call session() first, then change what their case needs,
// then run the backup.
class NdmpBackup : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        // The session's set-up starts an image's data at block 1.
        qtarndmp__backup()->current_block = 1;
        cvtermio_set_vprintf_func(capture);
        g_out.clear();
    }
    void TearDown() override
    {
        // The job's restart context outlives an entry, so the reset keeps it;
        // left bound, the next test's exit would delete its files.
        qtarndmp__backup()->job_context = rre_context{};
        // Cleared together with the context, before the reset below, because the restart test sets
        // both by hand.
        qtarndmp__backup()->has_restart_uuid = 0;
        qtarndmp__reset_backup();
        qtarndmp__reset_session();
        // The test of the root path turns this off, and the resets above are not relied on to turn
        // it on again.
        kd::qtar::session().native = true;
        cvtermio_set_vprintf_func(nullptr);
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        // Both stay null in a test that did not call session(). The device goes before the host,
        // as its attachment was made with that host.
        if (device_ != nullptr) qob__free(&device_->header);
        if (host_ != nullptr) qob__free(&host_->header);
        // The base comes last, after the connection to its server is closed and the objects are
        // freed.
        NdmpInterface::TearDown();
    }
    bool said(const std::string &text) const { return g_out.find(text) != std::string::npos; }

    // A session on a server started with words: one connection for the
    // mover and the data service, the tape device attached to it.
    qtarndmp_session *session(const std::vector<std::string> &words)
    {
        // The words choose the test server's behaviour, such as the file that stands for the tape,
        // an early warning after so many bytes, or late notifications. The server has to run
        // before the host record is made and connected to.
        start(words);
        // The counter gives the host and the tape of one call the same fresh number: the first
        // call makes filer-1 and tape-1.
        host_ = ndmp_host("filer-" + std::to_string(++made_));
        int err = 0;
        EXPECT_TRUE(qnp__connect(host_, 0, &conn, &err)) << std::hex << err;
        // The session's set-up gives the mover its record size.
        EXPECT_TRUE(np__mover_set_record_size(conn->np, 65536, &err)) << std::hex << err;
        device_ =
            attached_device("tape-" + std::to_string(made_), QDE_KIND_TAPE, {{host_, "nrst0a"}});
        qtarndmp_session *s = qtarndmp__session();
        // One connection plays both parts, so the mover and the data service share one server, one
        // log and one identity. That is why the tests can compare the order of mover and data
        // requests in a single output.
        s->mover = s->data = conn;
        s->conn_type = NP_ADDR_TCP;
        // This has to equal the record size given to the mover above. The byte and record counts
        // the tests expect are built on it: 262144 bytes are 4 records.
        s->block_size = 65536;
        s->device = device_;
        // A device that could not be made leaves the attachment null here instead of being
        // dereferenced.
        s->attachment = device_ != nullptr ? device_->attachments : nullptr;
        s->data_id = conn->id;
        std::snprintf(s->butype, sizeof s->butype, "dump");
        return s;
    }
    // The session's set-up selects the restartable-backup extension.
    void select_restartable_backup()
    {
        // A failed ASSERT leaves this helper but not its caller, so callers check
        // HasFatalFailure() before they go on.
        int err = 0;
        np_class_versions *sel = nullptr;
        ASSERT_TRUE(np__add_class_version(&sel, 0x2050, 2, &err));
        ASSERT_TRUE(np__config_set_ext_list(conn->np, sel, &err)) << std::hex << err;
        np__free_class_versions(&sel);
    }
    // A restartable backup of tree as job job, with a window of two
    // records (a checkpoint asked for every 128 KB); its status.
    int backup_with_small_windows(const std::string &tree, const char *job)
    {
        void *rec = nullptr;
        int err = 0;
        if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &rec, &err)) {
            ADD_FAILURE() << std::hex << err;
            return -1;
        }
        auto *ops = static_cast<cvcf_operations_record *>(rec);
        // The field takes a writable char pointer, hence the array. 128 KB are 131072 bytes, which
        // is two records of 65536.
        char small[] = "128 KB";
        char *was = ops->full_checkpoint_frequency;
        // The record is changed in place for the length of the backup. It then points at a local
        // array, so every path from here on has to reach the line that puts the old pointer back.
        ops->full_checkpoint_frequency = small;
        kd::qtar::session().job_id = job;
        select_restartable_backup();
        int status = -1;
        // The backup is skipped when selecting the extension failed, but the function still runs
        // on to restore the record and the job's name.
        if (!HasFatalFailure()) {
            qtarndmp_backup_entry e{};
            e.path = tree.c_str();
            status = qtarndmp__backup_path(&e, nullptr, nullptr, -1);
        }
        ops->full_checkpoint_frequency = was;
        kd::qtar::session().job_id.clear();
        return status;
    }
    qho_host *host_ = nullptr;
    qde_device *device_ = nullptr;
    int made_ = 0;
};

// The environment is built from the session's fields alone, so no server is started. The level is
// held to one digit, 12 becoming 9, and that case also turns REPLICATE to Y. The block size is
// given in KB and held to 64: 65536 gives 64, and 131072 gives 64 as well, not 128.
TEST_F(NdmpBackup, EnvironmentOfAnotherMakersDataService)
{
    struct Case {
        int level, block, server_type;
        const char *level_text, *replicate, *block_text;
    } cases[] = {
        {12, 65536, QNP_SERVER_NETAPP, "9", "Y", "64"},
        {3, 65536, QNP_SERVER_NETAPP, "3", "N", "64"},
        {0, 131072, QNP_SERVER_NETAPP, "0", "N", "64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        qtarndmp__reset_session();
        qtarndmp_session *s = qtarndmp__session();
        s->block_size = c.block;
        s->data_id.server_type = c.server_type;
        std::snprintf(s->butype, sizeof s->butype, "dump");
        qtarndmp_backup_entry e{};
        e.path = "/vol/vol0";
        e.level = c.level;
        np_env *env = nullptr;
        ASSERT_EQ(qtarndmp__backup_env(&e, &env), 1);
        EXPECT_EQ(env_value(env, "TYPE"), "dump");
        EXPECT_EQ(env_value(env, "FILESYSTEM"), "/vol/vol0");
        EXPECT_EQ(env_value(env, "LEVEL"), c.level_text);
        EXPECT_EQ(env_value(env, "REPLICATE"), c.replicate);
        EXPECT_EQ(env_value(env, "DATA_BLOCK_SIZE"), c.block_text);
        // Sent in each of these cases, yet it must not reach the EDCF, which the test of a whole
        // backup checks.
        EXPECT_EQ(env_value(env, "DEBUG"), "Y");
        np__free_env_list(&env);
    }
}

// In contrast to the other maker's service, 131072 bytes are passed on as 128, without the limit
// of 64, and the dates take the place of LEVEL.
TEST_F(NdmpBackup, AnOwnDataServiceTakesTheWholeBlockSizeAndEachDate)
{
    qtarndmp_session *s = qtarndmp__session();
    s->block_size = 131072;
    const int64_t dates[] = {1700000000, 1700086400, 1700172800};
    np_env *env = nullptr;
    // The number after the dates is the index of the last one to send, not their count. With 1,
    // the dates at 0 and 1 go out and 1700172800 stays behind; the encryption test passes -1 to
    // send none.
    ASSERT_EQ(qtarndmp__kdn_env(nullptr, dates, 1, &env), 1);
    EXPECT_EQ(env_value(env, "DATA_BLOCK_SIZE"), "128");
    std::vector<std::string> pdates;
    // DATA_PDATE occurs once per date, so the list is walked; env_value would give a single value.
    // The comparison below also fixes the order.
    for (const np_env *e = env; e != nullptr; e = e->next)
        if (std::strcmp(e->name, "DATA_PDATE") == 0) pdates.push_back(e->value);
    EXPECT_EQ(pdates, (std::vector<std::string>{"1700000000", "1700086400"}));
    EXPECT_EQ(env_value(env, "LEVEL"), "(none)");
    np__free_env_list(&env);
}

// The data service enciphers the stream itself only with software
// encryption; with a drive that encrypts it is told so, and without
// encryption nothing is said.
TEST_F(NdmpBackup, AnOwnDataServiceLearnsWhoEnciphers)
{
    // The value sent is the archive's encryption kind as text, 1 or 2. The last row, with no
    // encryption, must leave the variable out altogether, not send a 0.
    const struct {
        int software;
        bool encrypt;
        int kind;
        const char *value;
    } cases[] = {{1, true, 1, "1"}, {0, true, 2, "2"}, {0, false, 0, "(none)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        qtarndmp__session()->software_encryption = c.software;
        kd::qtar::session().encrypt = c.encrypt;
        kd::qtar::archive_state().encryption_kind = c.kind;
        np_env *env = nullptr;
        ASSERT_EQ(qtarndmp__kdn_env(nullptr, nullptr, -1, &env), 1);
        EXPECT_EQ(env_value(env, "DATA_ENCRYPT"), c.value);
        np__free_env_list(&env);
    }
    // TearDown does not set these fields of the kdtar session and the archive state itself, so the
    // test puts them back for those that follow.
    qtarndmp__session()->software_encryption = 0;
    kd::qtar::session().encrypt = false;
    kd::qtar::archive_state().encryption_kind = 0;
}

// A frequency below one record is raised to a whole one: 1 KB gives 65536. 8 GB is already a
// multiple, 131072 records, and stays. A number without a unit switches checkpoints off, with a
// message unless the session is native, and an own data service gets none even for a valid text.
TEST_F(NdmpBackup, CheckpointFrequencyIsWholeRecords)
{
    struct Case {
        const char *text;
        int own, native;
        uint64_t frequency;
        const char *said;
    } cases[] = {
        {"1 KB", 0, 0, 65536, ""},
        {"8 GB", 0, 0, 8ull << 30, ""},
        {"4096", 0, 0, QTARNDMP_NO_CHECKPOINTS, "value for full backup checkpoint frequency"},
        {"4096", 0, 1, QTARNDMP_NO_CHECKPOINTS, ""},
        {"1 KB", 1, 1, QTARNDMP_NO_CHECKPOINTS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        g_out.clear();
        EXPECT_EQ(qtarndmp__checkpoint_frequency(c.text, 1, 65536, c.own, c.native), c.frequency);
        EXPECT_TRUE(said(c.said)) << g_out;
        // An empty expected text is found in any output, so the check above proves nothing for
        // such a case. Here silence is tested instead.
        if (c.said[0] == 0) {
            EXPECT_FALSE(said("invalid")) << g_out;
        }
    }
}

// No session is opened, so the path has to be refused before a connection is needed. The status is
// both returned and left in the entry, where the code that runs a list of entries can read it.
TEST_F(NdmpBackup, TheRootOfAnNdmpHostIsNotBackedUp)
{
    kd::qtar::session().native = false;
    qtarndmp_backup_entry e{};
    e.path = "/";
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 115);
    EXPECT_EQ(e.status, 115);
    EXPECT_TRUE(said("Warning: NDMP backup of path \"/\" is not allowed\n")) << g_out;
}

TEST_F(NdmpBackup, ATreeGoesToTapeAndItsEnvironmentToTheEdcf)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    {
        std::ofstream(tree + "/a.txt") << "alpha\n";
        // With 65536-byte records, 200000 bytes spread over more than three, so the comparison
        // with the tree also covers data that crosses record boundaries.
        std::ofstream(tree + "/sub/b.bin") << std::string(200000, 'b');
    }
    qtarndmp_session *s = session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    // The backup writes its group into this file, and the finish further down takes the file and
    // leaves the pointer null.
    s->edcf = std::tmpfile();
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    e.level = 0;
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 0) << g_out;
    EXPECT_EQ(e.status, 0);

    // A version 4 mover gets its window before it listens, the data
    // service connects and then starts.
    const std::string out = active->output();
    const size_t window = out.find("mover window 0 "), listen = out.find("mover listen");
    const size_t connect = out.find("data connect"), backup = out.find("data backup dump of");
    ASSERT_NE(window, std::string::npos) << out;
    EXPECT_LT(window, listen);
    EXPECT_LT(listen, connect);
    EXPECT_LT(connect, backup);

    // The tape holds GNU tar's stream of the tree.
    const std::string x = dir.path() + "/x";
    std::string said_by_tar;
    // The tree is unpacked into an empty directory and compared with the original. diff exits with
    // a non-zero status for a missing, extra or changed file, which fails the assertion.
    ASSERT_EQ(
        shell("mkdir " + x + " && tar -xf " + tape + " -C " + x + " && diff -r " + tree + " " + x,
              &said_by_tar),
        0)
        << said_by_tar;

    // The EDCF's group names the path and the mover's totals.
    std::rewind(s->edcf);
    // The text is read before the finish, since the session no longer has the file afterwards. It
    // is kept for the last check, which compares it with what the tape holds.
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, s->edcf) != nullptr)
        text += line;
    EXPECT_NE(text.find("i" + tree + "\n"), std::string::npos) << text;
    // Block 1 comes from the current_block that SetUp set, as the session's real set-up is not run
    // here.
    EXPECT_NE(text.find("vQTAR_FIRST_BLOCK=0x1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_EOV_BYTES0=0x"), std::string::npos) << text;
    EXPECT_NE(text.find("vA=1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("vDEBUG="), std::string::npos) << text;
    // The variables that the data service returned must keep their order in the group.
    EXPECT_LT(text.find("vA=1"), text.find("vB=2"));

    // The finish puts the EDCF after the data: GNU tar, reading past the
    // stream's end, finds its entry with the text.
    std::snprintf(s->edcf_name, sizeof s->edcf_name, "0b8c3f4e-1111-4222-8333-944455556666");
    int err = 0;
    // The archive buffer needs an open handle before the finish, but the EDCF does not go to this
    // file: the checks below find it on the mover's tape.
    const int dummy = wst__open(nullptr, (dir.path() + "/unused").c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_GE(dummy, 0);
    qtar_buffer_setup setup{};
    setup.handle = dummy;
    setup.display = "unused";
    setup.factor = setup.write_factor = 128;
    qtar__buffer_open(&setup);
    EXPECT_EQ(qtarndmp__finish(1), 0) << g_out;
    qtar__buffer_close();
    wst__close(dummy, &err);
    EXPECT_EQ(s->edcf, nullptr);
    std::string listing;
    // With -i GNU tar reads on past the zero blocks that end an archive. Without it the listing
    // would stop after the tree and miss the EDCF behind it.
    EXPECT_EQ(shell("tar -t -i -f " + tape, &listing), 0) << listing;
    EXPECT_NE(listing.find("./sub/b.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("###EDCF-0b8c3f4e-1111-4222-8333-944455556666"), std::string::npos)
        << listing;
    std::string extracted;
    // The quotes keep the shell from taking the # signs for a comment, and -O prints the member
    // instead of creating a file. The output includes tar's own messages, so a warning would also
    // break the comparison below.
    EXPECT_EQ(shell("tar -x -i -O -f " + tape + " '###EDCF-0b8c3f4e-1111-4222-8333-944455556666'",
                    &extracted),
              0);
    EXPECT_EQ(extracted, text);
}

} // namespace

namespace
{

// The section being written, shared by the two callbacks: next_volume raises it, and two_volumes
// makes the label from it.
int g_section = 1;

// Stands for reading the label of the mounted volume. Section 2 gives VOL002 and TAG2, so the EDCF
// shows which volume each section was taken from.
void two_volumes(qtarndmp_label_info *out)
{
    *out = qtarndmp_label_info{};
    out->current = 1;
    out->section = g_section;
    std::snprintf(out->volume_id, sizeof out->volume_id, "VOL%03d", g_section);
    std::snprintf(out->volume_tag, sizeof out->volume_tag, "TAG%d", g_section);
}

// Changes the volume by raising the number, so that the next label read names a new one. The 0
// lets the backup continue.
int next_volume()
{
    g_section++;
    return 0;
}

int at_position(char *text, int size)
{
    std::snprintf(text, static_cast<size_t>(size), "0000000A0001");
    return 0;
}

// The backup of session s from its first section, whose volumes are
// labelled by two_volumes and whose EDCF goes to a temporary file.
qtarndmp_backup *two_volume_backup(qtarndmp_session *s)
{
    s->edcf = std::tmpfile();
    // The number outlives a test, so it is set back before a backup reads its first label.
    g_section = 1;
    qtarndmp_backup *b = qtarndmp__backup();
    b->volume.label = two_volumes;
    return b;
}

// Starts from the beginning wherever the last write or read stopped. Lines longer than the buffer
// arrive in pieces and are joined again, so the text is complete.
std::string edcf_text(FILE *f)
{
    std::rewind(f);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr)
        text += line;
    return text;
}

// One file of 600000 bytes, which with tar's headers and padding fills ten records of 65536. That
// is enough to pass the 262144-byte early warning and several ends of a 131072-byte window.
void make_tree(const std::string &tree)
{
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    std::ofstream(tree + "/big") << std::string(600000, 'z');
}

TEST_F(NdmpBackup, AnEndOfMediumContinuesOnTheNextVolume)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    // The early warning comes after 262144 bytes, which is 0x40000 or 4 records. The message and
    // the values of section 0 below are that amount.
    qtarndmp_session *s = session({"tape-mover=" + tape, "ew=262144", "os=NetApp Release 8.1"});
    qtarndmp_backup *b = two_volume_backup(s);
    b->volume.end_of_volume = next_volume;
    b->volume.position = at_position;
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 0) << g_out;
    EXPECT_TRUE(said("    MNPO: end of volume; bytes written thus far 0x40000\n")) << g_out;
    // The section's size counts from the session's bytes before the entry.
    ASSERT_FALSE(kd::qtar::session().section_kb.empty());
    // The entry moved ten records, 655360 bytes. Taking them from the running total gives the
    // bytes before the entry, and 262144 more is the point of the volume change. With nothing
    // written before, this is 256 KB.
    EXPECT_EQ(kd::qtar::session().section_kb.back(),
              (kd::qtar::session().running_bytes - 655360 + 262144) / 1024);
    EXPECT_TRUE(printed("mover continue"));
    const std::string text = edcf_text(s->edcf);
    EXPECT_NE(text.find("vQTAR_FIRST_SECTION=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_LAST_SECTION=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_VOLUME_ID0=VOL001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_VOLUME_ID1=VOL002\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_EOV_BYTES0=0x000040000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_EOV_RECS0=0x4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vQTAR_EOV_BYTES1=0x"), std::string::npos) << text;
    // The callbacks are taken out again so that no later backup calls this test's functions.
    b->volume = qtarndmp_volume_ops{};
}

TEST_F(NdmpBackup, AVolumeIdMissingForASectionLeavesAllOut)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    qtarndmp_session *s = session({"tape-mover=" + tape, "ew=262144", "os=NetApp Release 8.1"});
    qtarndmp_backup *b = two_volume_backup(s);
    // The next volume skips a section number: two sections named, three
    // counted.
    b->volume.end_of_volume = [] {
        g_section += 2;
        return 0;
    };
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    // The backup still succeeds. Sections 1 to 3 count three while just volumes 1 and 3 were
    // named, and the mismatch costs the volume ids in the EDCF, not the data.
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 0) << g_out;
    EXPECT_TRUE(said("section info skewed, volume ids not written to EDCF\n")) << g_out;
    EXPECT_TRUE(said("         s_first_section 1, s_last_section 3, s_vids -> n_ents 2\n"));
    EXPECT_EQ(edcf_text(s->edcf).find("QTAR_VOLUME_ID"), std::string::npos);
    b->volume = qtarndmp_volume_ops{};
}

TEST_F(NdmpBackup, AWindowEndWithoutRestartDataTakesNoCheckpoint)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    qtarndmp_session *s = session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    const int status = backup_with_small_windows(tree, "job-65");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status, 0) << g_out;
    EXPECT_TRUE(printed("mover window 0 131072")) << active->output();
    // The window is two records long, so the mover pauses at 131072. The backup must open the next
    // window and go on even though no checkpoint could be taken.
    EXPECT_TRUE(printed("mover paused eow at 131072"));
    EXPECT_TRUE(said("    MNPO: no checkpoint because restart is not available now\n")) << g_out;
    EXPECT_EQ(qtarndmp__backup()->checkpoints, 0);
    (void)s;
}

// The data service has stopped (its stream, read ahead by the mover, ended
// long before the tape took it) and the mover answers a state query with a
// window's pause before it sends the pause's notification: the backup
// waits for the notification, answers each pause once and ends whole.
TEST_F(NdmpBackup, APauseAnsweredBeforeItsNotificationIsAnsweredOnce)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    qtarndmp_session *s =
        session({"tape-mover=" + tape, "os=NetApp Release 8.1", "pause-told-late"});
    const int status = backup_with_small_windows(tree, "job-66");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status, 0) << g_out;
    const std::string out = active->output();
    EXPECT_TRUE(printed("mover pause told after its state")) << out;
    size_t pauses = 0;
    // Each search starts one character behind the last match, so every pause line is counted once.
    for (size_t at = out.find("mover paused eow"); at != std::string::npos;
         at = out.find("mover paused eow", at + 1))
        ++pauses;
    // 600000 bytes pass the end of a 131072-byte window more than once, so a backup that answered
    // the first pause and then stalled would fall short here.
    EXPECT_GE(pauses, 2u) << out;
    struct stat st {
    };
    ASSERT_EQ(stat(tape.c_str(), &st), 0);
    // The tape must hold at least the file's own bytes, which shows that the stream was not cut
    // off when the data service stopped early.
    EXPECT_GE(st.st_size, 600000) << out;
    (void)s;
}

} // namespace

namespace
{

TEST_F(NdmpBackup, ARestartResumesAtTheCheckpointsNode)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    qtarndmp_session *s = session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    select_restartable_backup();
    ASSERT_FALSE(HasFatalFailure());
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    // A complete run comes first; its backup state is then changed by hand to look like that of a
    // job interrupted at byte 5000.
    ASSERT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 0) << g_out;

    // The checkpoint read back: the context handle, the bytes moved and the
    // NODE file of the history.
    const std::string node = dir.path() + "/anf";
    {
        FILE *f = std::fopen(node.c_str(), "wb");
        uint64_t inode = 100;
        // Four records of nine 64-bit numbers, 72 bytes each, for the nodes 100 to 103 at the
        // positions 512, 4096, 4096 and 9000. Two share a position on purpose, to show which one
        // the restart picks.
        for (uint64_t p : {512, 4096, 4096, 9000}) {
            uint64_t rec[9] = {inode++, p};
            std::fwrite(rec, sizeof rec, 1, f);
        }
        std::fclose(f);
    }
    qtarndmp_backup *b = qtarndmp__backup();
    unsigned char *slot = b->slots[QTARNDMP_FILE_NODE];
    const uint32_t flag = 1;
    // The saved position is the end of the file, 288 bytes. The slot is filled as raw bytes: the
    // flag at 0, this position at 16 and the file's path with its terminating zero at 24, so these
    // offsets have to follow the slot's layout.
    const uint64_t cursor = 4 * 72;
    std::memcpy(slot, &flag, 4);
    std::memcpy(slot + 16, &cursor, 8);
    std::memcpy(slot + 24, node.c_str(), node.size() + 1);
    std::memcpy(b->job_context.current_handle, "ctx-1", 5);
    b->job_context.current_length = 5;
    b->restart_offset = 5000;
    b->has_restart_uuid = 1;
    s->restart = 1;
    const int status = qtarndmp__backup_path(&e, nullptr, nullptr, -1);
    s->restart = 0;
    EXPECT_EQ(status, 0) << g_out;
    EXPECT_TRUE(printed("bre preset 5000 0")) << active->output();
    // Of the positions up to 5000 the highest is 4096, held by the nodes 101 and 102. The restart
    // names the first of them, so the history of both can be sent again.
    EXPECT_TRUE(printed("bre restart ctx-1 5000 type 0 node 101 fh 4096")) << active->output();
    struct stat st {
    };
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    // The file is cut behind the record of node 101, to 144 bytes. The records of 102 and 103 must
    // go, or the resumed history would add them a second time.
    EXPECT_EQ(st.st_size, 2 * 72);
}

} // namespace

namespace
{

TEST_F(NdmpBackup, ATapeWriteFailureLoggedByTheMoverFailsTheBackup)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    qtarndmp_session *s = session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    int err = 0;
    // The pattern leaves out the first letter, so a message that begins with either case of it
    // matches.
    ASSERT_TRUE(np__add_log_message_callback(conn->np, "ape write failed",
                                             qtarndmp__tape_write_error_cb, &err));
    std::string text = "posts lm:0:tape_write_failed";
    ndmp_test_echo_request_v1 q{text.data()};
    void *reply = nullptr;
    // This request belongs to the test server, not to NDMP. It makes the server post a log message
    // as a mover would when its drive fails, so no real write error is needed.
    ASSERT_EQ(ndmpSendRequest(conn->np->conn, 0x7FF00000, 0, &q, &reply), 0);
    ndmpFreeMessage(conn->np->conn);
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    // The callback marks the session, and that mark turns the result into 43.
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 43) << g_out;
    EXPECT_EQ(s->tape_write_error, 1);
}

} // namespace

namespace
{

// Version 2 gets no window, version 4 gets one even when it is infinite, and version 3 gets one
// only when checkpoints make it finite. An infinite window that is held back for version 3 is
// reported, while version 2 is passed over without a message.
TEST_F(NdmpBackup, AVersion3MoverGetsAWindowOnlyWhenItIsFinite)
{
    struct Case {
        int version, restartable;
        bool sent;
        const char *said;
    } cases[] = {
        {3, 0, false, "    SMWB: suppressed setting infinite NDMP v3 backup window\n"},
        {3, 1, true, ""},
        {4, 0, true, ""},
        {2, 1, false, ""},
    };
    start({});
    qho_host *h = ndmp_host("window-host");
    int err = 0;
    ASSERT_TRUE(qnp__connect(h, 0, &conn, &err)) << std::hex << err;
    qtarndmp_session *s = qtarndmp__session();
    s->mover = s->data = conn;
    s->debug = 1;
    // The cases overwrite the version in this process alone, while the server keeps to what was
    // agreed. The real value has to be back before TearDown disconnects.
    const int version = conn->version;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version * 10 + c.restartable);
        g_out.clear();
        // The mark window_set_once would otherwise stay from the case before and make a case that
        // sends nothing look as if it had. The frequency is set after the reset for the same
        // reason of order.
        qtarndmp__reset_backup();
        qtarndmp__backup()->checkpoint_frequency = 131072;
        conn->version = c.version;
        // The server's log grows over all the cases, so each one compares with the counts taken
        // before its own call.
        const int before = count("request 0xA05"), states = count("request 0xA00");
        EXPECT_EQ(qtarndmp__set_backup_window(c.restartable), 0) << g_out;
        // A state query after it marks where the server's log has got to.
        np_mover_state st{};
        ASSERT_EQ(qtarndmp__mover_state(&st), 0);
        np__free_addr(&st.address);
        // Waits until the state query is in the log. Requests on one connection are taken in
        // order, so a window request sent before it would be there by now, and its absence is
        // proof.
        ASSERT_EQ(count_reaching("request 0xA00", states + 1), states + 1);
        EXPECT_EQ(count("request 0xA05"), before + (c.sent ? 1 : 0));
        EXPECT_TRUE(said(c.said)) << g_out;
        EXPECT_EQ(qtarndmp__backup()->window_set_once, c.sent ? 1 : 0);
    }
    conn->version = version;
    qob__free(&h->header);
}

} // namespace

namespace
{

TEST_F(NdmpBackup, MutatedRepliesGiveAStatus)
{
    kd_test::ScratchDir dir;
    session({"mutate-replies", "os=NetApp Release 8.1"});
    int err = 0;
    select_restartable_backup();
    ASSERT_FALSE(HasFatalFailure());
    // The mover's state cannot be read: the backup stops before it starts.
    qtarndmp_backup_entry e{};
    e.path = dir.path().c_str();
    // The damaged reply must end in a status and a message.
    EXPECT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 23) << g_out;
    EXPECT_TRUE(said("can't get mover state for ")) << g_out;
    // A context list that claims more than it holds binds nothing.
    qtarndmp_backup *b = qtarndmp__backup();
    ASSERT_TRUE(np__bre_create_context(conn->np, &b->context, &err)) << std::hex << err;
    // The 0 shows that an unreadable context is no error of the backup: it goes on, but without
    // the ability to restart.
    EXPECT_EQ(qtarndmp__establish_restart_context(), 0);
    EXPECT_EQ(b->restart_usable, 0);
}

} // namespace

namespace
{

// Passes the first name of a directory entry to the session's history. Entries without a name are
// dropped, as are those that arrive while the session has no history to add them to.
void history_dir(qnp_connection *, const np_dir_entry *e)
{
    qtarndmp_session *s = qtarndmp__session();
    if (s->fh != nullptr && e->name_count > 0)
        qtarndmp__fh_add_dir(s->fh, e->names[0].u.unix_name, e->node, e->parent);
}

void history_node(qnp_connection *, const np_node_entry *e)
{
    qtarndmp_session *s = qtarndmp__session();
    if (s->fh != nullptr) qtarndmp__fh_add_node(s->fh, e);
}

TEST_F(NdmpBackup, TheTreesHistoryArrivesWhileItIsStreamed)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    std::ofstream(tree + "/sub/c") << "c";
    qtarndmp_session *s = session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    // Asks for an index of the files, for which the backup creates the history that the callbacks
    // fill. The callbacks are set before the backup because entries arrive while it is streaming.
    s->index = 1;
    qnp_callbacks cb{};
    cb.dir = history_dir;
    cb.node = history_node;
    qnp__set_cb(conn, &cb);
    qtarndmp_backup_entry e{};
    e.path = tree.c_str();
    ASSERT_EQ(qtarndmp__backup_path(&e, nullptr, nullptr, -1), 0) << g_out;
    ASSERT_NE(s->fh, nullptr);
    const qtarndmp_fh_counts *c = qtarndmp__fh_counts(s->fh);
    // The four entries are the tree itself, big, sub and sub/c: two directories and two files.
    EXPECT_EQ(c->entries, 4u);
    EXPECT_EQ(c->files, 2u);
    EXPECT_EQ(c->directories, 2u);
    EXPECT_EQ(c->first_fh_info, 1u);
    EXPECT_FALSE(said("will not be cataloged")) << g_out;
}

} // namespace

namespace
{

// Folds each pair as a run of entries does. Equal statuses stay as they are, and the order can
// matter: 0 then 2 gives 100, but 2 then 0 gives 112.
TEST_F(NdmpBackup, EntryStatusesCombine)
{
    struct Case {
        std::vector<int> statuses;
        int combined;
    } cases[] = {
        {{0, 2}, 100},     {{2, 2}, 2},   {{0, 11}, 112},   {{11, 0}, 112},  {{94, 100}, 112},
        {{0, 0}, 0},       {{2, 0}, 112}, {{100, 112}, 94}, {{112, 0}, 112}, {{97, 115}, 97},
        {{115, 100}, 100}, {{94, 2}, 94}, {{11, 2}, 94},
    };
    for (const Case &c : cases) {
        // -1 means that nothing has been combined yet, so the first status is taken over
        // unchanged.
        int combined = -1;
        for (int st : c.statuses)
            qtar__combine_status(&combined, st);
        EXPECT_EQ(combined, c.combined) << c.statuses[0] << "," << c.statuses[1];
    }
}

TEST_F(NdmpBackup, AFailingBeforeProgramSuppressesItsEntryAndTheRest)
{
    kd_test::ScratchDir dir;
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    session({"tape-mover=" + tape, "os=NetApp Release 8.1"});
    // The first letter says when the program runs, B before the entry and A after it, and the rest
    // is its path. The arrays are writable because an attachment holds a plain char pointer.
    char ok_before[] = "B/bin/true", ok_after[] = "A/bin/true", fails[] = "B/bin/false";
    qtar_attachment after{ok_after, nullptr}, before{ok_before, &after}, bad{fails, nullptr};
    std::string p1 = tree, p2 = tree, p3 = tree;
    qtar_bdf_entry third{}, second{}, first{};
    first.path = p1.data();
    first.attachments = &before;
    // -1 marks an entry that has not run. The third must still have it at the end.
    first.status = -1;
    first.next = &second;
    second.path = p2.data();
    second.attachments = &bad;
    second.status = -1;
    second.next = &third;
    third.path = p3.data();
    third.status = -1;
    // The first entry gives 0 and the second 11, which combine to 112, as in the table of the test
    // above.
    EXPECT_EQ(qtar__backup_entries(&first, -1, 0), 112) << g_out;
    EXPECT_EQ(first.status, 0);
    EXPECT_NE(first.completion & QTAR_PATH_COMPLETED, 0);
    EXPECT_EQ(second.status, 11);
    EXPECT_TRUE(
        said("backup of " + tree + " was suppressed due to an error running \"/bin/false\".\n"))
        << g_out;
    // No later entry runs.
    EXPECT_EQ(third.status, -1);
    EXPECT_EQ(third.completion, 0);
    // The server saw a single backup start, so the failing program stopped the second entry before
    // its data was asked for.
    EXPECT_EQ(count("data backup dump of"), 1);
    EXPECT_EQ(qtar__append_archive(), 0);
    EXPECT_TRUE(said("append to backup image not implemented\n"));
}

// A local account for the test, removed at the end.
struct LocalAccount {
    std::string name;
    bool made = false;
    explicit LocalAccount(std::string n) : name(std::move(n))
    {
        std::string out;
        // Creating an account needs root, so the test checks for it before making one. made stays
        // false when the command fails, for instance because the name is taken, and the destructor
        // then leaves that account alone.
        made = shell("useradd -M -N -s /usr/sbin/nologin " + name, &out) == 0;
    }
    ~LocalAccount()
    {
        std::string out;
        if (made) shell("userdel " + name, &out);
    }
};

TEST_F(NdmpBackup, ProgramsOfAnNdmpClientRunAsItsLogonUsersLocalAccount)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching a program's user needs root";
    LocalAccount account("kdtprog" + std::to_string(getpid()));
    ASSERT_TRUE(account.made);
    const struct passwd *pw = getpwnam(account.name.c_str());
    ASSERT_NE(pw, nullptr);
    // Copied at once, because getpwnam returns storage that a later lookup may overwrite.
    const uid_t uid = pw->pw_uid;

    kd_test::ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // the account reaches its programs
    const std::string tree = dir.path() + "/tree", tape = dir.path() + "/tape";
    make_tree(tree);
    const std::string program = dir.path() + "/show";
    // The program prints its user and arguments and then its whole environment. A password handed
    // over in either would therefore show up in the captured output.
    std::ofstream(program) << "#!/bin/sh\necho \"uid=$(id -u) args=$*\"\nenv\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    session({"tape-mover=" + tape, "os=NetApp Release 8.1"});

    // The client's logon identity: this host's account, with a password
    // that must reach neither the programs nor the output.
    const std::string password = "Pw" + std::to_string(getpid());
    char encoded[QUS_ENCODED_PASSWORD_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
    ASSERT_TRUE(qus__encode_password(password.c_str(), encoded, &err)) << std::hex << err;
    qus_user user{};
    // The list is positional: the domain, the account and then the encoded password.
    for (const char *t : {".", account.name.c_str(), static_cast<const char *>(encoded)})
        ASSERT_TRUE(tx__add_to_text_list(&user.domains, t, 0, &err));
    kd::qtar::Session &ks = kd::qtar::session();
    // The session borrows a user that lives on this test's stack, so the pointer is cleared right
    // after the run, ahead of the checks.
    ks.session_user = &user.header;
    ks.ndmp_client = true;
    ks.client = "filer-1";

    std::string before_item = "B" + program, after_item = "A" + program;
    qtar_attachment after{after_item.data(), nullptr}, before{before_item.data(), &after};
    std::string path = tree;
    qtar_bdf_entry entry{};
    entry.path = path.data();
    entry.attachments = &before;
    entry.status = -1;
    EXPECT_EQ(qtar__backup_entries(&entry, -1, 0), 0) << g_out;
    ks.session_user = nullptr;
    ks.ndmp_client = false;
    ks.client.clear();
    tx__free_text_list(&user.domains);
    // The run left the paths it matched in the entry, and the caller owns them: first each path,
    // then the array.
    for (int i = 0; i < entry.match_count; ++i)
        kd::qtar::qfree(entry.matches[i]);
    kd::qtar::qfree(entry.matches);

    const std::string as_account = "uid=" + std::to_string(uid) + " args=";
    EXPECT_TRUE(said(as_account + "filer-1 " + tree + " before\n")) << g_out;
    // The program after the entry gets one argument more than the one before it, the backup's
    // status.
    EXPECT_TRUE(said(as_account + "filer-1 " + tree + " after 0\n")) << g_out;
    EXPECT_TRUE(said("    EXEC: running " + program + " as local account " + account.name))
        << g_out;
    // This covers kdtar's own messages as well as what both programs printed, their environment
    // included.
    EXPECT_EQ(g_out.find(password), std::string::npos) << g_out;
}

} // namespace
