// restore --go by kdtool's real command line: the queued requests become
// held jobs of the real kdscheduled (started by the real kdserviced), raw
// requests merged, catalog requests folded by backup, released together;
// a refused job leaves every request queued; a passphrase given for an
// enciphered backup must be its key's.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdtool/tests/support/kdtool_restore_fixture.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::ToolRun;

class RestoreSubmit : public kd_test::KdtoolRestore
{
  protected:
    void add_objects() override
    {
        KdtoolRestore::add_objects();
        if (HasFatalFailure()) return;
        // lowu's class may restore only what its users saved: the catalog
        // holds no record of these backups, so the scheduler refuses.
        qob_object *low = make(QOB_TYPE_CLASS, "lows", [](qob_object *o) {
            auto *k = reinterpret_cast<qcl_class *>(o);
            k->rights = QCL_RIGHT_LISTCONFIG | QCL_RIGHT_RESTSELF;
            k->browse = QCL_BROWSE_PRIVILEGED;
            k->file_system = QCL_ACCESS_OWNER;
        });
        make_user("lowu", low, "pw");
        // devu makes and removes drives and restores through them.
        qob_object *devs = make(QOB_TYPE_CLASS, "devs", [](qob_object *o) {
            auto *k = reinterpret_cast<qcl_class *>(o);
            k->rights = QCL_RIGHT_LISTCONFIG | QCL_RIGHT_MODCONFIG | QCL_RIGHT_MANAGEDEVS |
                        QCL_RIGHT_QUERYDEVS | QCL_RIGHT_RESTSELF | QCL_RIGHT_RESTPRIV;
            k->browse = QCL_BROWSE_PRIVILEGED;
            k->file_system = QCL_ACCESS_ALL;
        });
        make_user("devu", devs, "pw");
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (inst.root + "/bin/kdscheduled").c_str()), 0);
        daemon.map_own_port();
    }
    void SetUp() override
    {
        KdtoolRestore::SetUp();
        if (HasFatalFailure()) return;
        // The scheduler is up once it listens for requests.
        ASSERT_TRUE(kd_test::until_files_change(
            {inst.admin + "/log", inst.admin + "/log/scheduler"},
            [&] { return sched_log().find("listening for requests on port") != std::string::npos; },
            std::chrono::seconds(60)))
            << sched_log();
    }
    std::string sched_log() const
    {
        std::ifstream in(inst.admin + "/log/scheduler/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The scheduler's state file of job id, or "".
    std::string job_file(const std::string &id) const
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(inst.root, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file() ||
                it->path().parent_path().string().find("scheduler/job") == std::string::npos)
                continue;
            std::ifstream in(it->path());
            std::stringstream s;
            s << in.rdbuf();
            if (s.str().find(id + "\n") != std::string::npos) return s.str();
        }
        return "";
    }
    static unsigned flags(const std::string &job)
    {
        const size_t at = job.find("flags:");
        return at == std::string::npos ? 0u : std::stoul(job.substr(at + 6), nullptr, 16);
    }
    // The section record of /T's full backup (VT0001, file 1), enciphered
    // under passphrase with algorithm as a backup given that passphrase
    // records it: the key's hash salted, written beside the running
    // scheduler. *hash: the salted hash in hexadecimal.
    void write_enciphered_full(const char *passphrase, int algorithm, std::string *hash)
    {
        static constexpr unsigned char salt[QSE_SALT_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2,
                                                              1, 2, 3, 4, 5, 6, 7, 8};
        constexpr int kKeyHash = 184, kSalt = 204, kAlgorithm = 220, kEncryption = 224;
        ASSERT_EQ(qse__init(), QSE_VERSION);
        uu_uuid maker{};
        qse_key key{};
        int err = 0;
        const bool made =
            uu__create(&maker, &err) &&
            qse__create_transient_keystore_and_key(&maker, passphrase, algorithm,
                                                   QSE_TRANSIENT_UNSALTED, &err) &&
            qse__get_keyinfo(&maker, algorithm, nullptr, QSE_GET_CURRENT, &key, &err) &&
            qse__update_key(&maker, &key, salt, QSE_UPDATE_SALT_HASH, &err);
        qse__term();
        ASSERT_TRUE(made) << std::hex << err;
        for (unsigned char b : key.hash) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            *hash += two;
        }
        unsigned char a[QDB_ARCHIVE_LEN] = {};
        auto put = [&](int offset, int32_t v) { std::memcpy(a + offset, &v, sizeof v); };
        put(QDB_ARC_VOLUME, volume_oids["VT0001"]);
        put(QDB_ARC_CREATE_TIME, kd_test::kFullTime);
        put(QDB_ARC_FILE_NUMBER, 1);
        put(QDB_ARC_FILE_SECTION, 1);
        std::strcpy(reinterpret_cast<char *>(a + QDB_ARC_CLIENT), "kdhost");
        std::memcpy(a + kKeyHash, key.hash, QSE_HASH_SIZE);
        std::memcpy(a + kSalt, salt, QSE_SALT_SIZE);
        put(kAlgorithm, algorithm);
        put(kEncryption, QSE_STATE_TRANSIENT);
        qdb__hton_obj(QDB_ARCHIVE, a, sizeof a);
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *images = nullptr;
        ASSERT_TRUE(qdb__open(QDB_ARCHIVE, &images, &err)) << std::hex << err;
        EXPECT_TRUE(qdb__local_write_object(images, a, sizeof a, &err)) << std::hex << err;
        qdb__close(images, 0, &err);
        qdb__local_term();
    }
    // The job ids the lines of the output give, in order.
    static std::vector<std::string> ids(const std::string &output)
    {
        std::vector<std::string> out;
        static const std::regex id(R"((?:job id is|merged into) ([^ \n]+)\.\n)");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), id);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
};

TEST_F(RestoreSubmit, RawRequestsMergeWhenOnlyTheirNamesDiffer)
{
    ToolRun r = as("ru", "restore --go\n"
                         "restore -R -v VT0001,VT0002 -F 3 a -a /R/a\n"
                         "restore -R -v VT0001,VT0002 -F 3 b\n"
                         "restore -R -v VT0002,VT0001 -F 3 c\n"
                         "restore --goraw\n"
                         "lsrestore\n");
    EXPECT_EQ(answer(r.output, "restore --go"), "Error: no restores have been requested.\n")
        << r.output;
    const std::string go = answer(r.output, "restore --goraw");
    const std::vector<std::string> got = ids(go);
    ASSERT_EQ(got.size(), 3u) << r.output << sched_log();
    EXPECT_EQ(go, "Info: raw restore request 1 submitted; job id is " + got[0] +
                      ".\nInfo: also, raw restore request 2 merged into " + got[0] +
                      ".\nInfo: raw restore request 3 submitted; job id is " + got[2] + ".\n")
        << r.output;
    EXPECT_NE(got[0], got[2]);
    EXPECT_EQ(answer(r.output, "lsrestore"), "") << r.output;
    // The merged job restores both names, each to its own place.
    const std::string job = job_file(got[0]);
    ASSERT_FALSE(job.empty()) << got[0];
    EXPECT_NE(job.find("/R/a"), std::string::npos) << job;
    EXPECT_NE(job.find(" b"), std::string::npos) << job;
}

TEST_F(RestoreSubmit, CatalogRequestsBecomeOneJobPerBackup)
{
    ToolRun r = as("ru", "cd -h kdhost /T\n"
                         "restore -s =1 f g\n"
                         "restore --gocatalog\n"
                         "restore -s a f --go\n"
                         "cd -h kdhost -f /U /\n"
                         "restore big --go\n");
    const std::string one = answer(r.output, "restore --gocatalog");
    std::vector<std::string> got = ids(one);
    ASSERT_EQ(got.size(), 1u) << r.output << sched_log();
    EXPECT_EQ(one, "Info: 2 catalog restore request items submitted; job id is " + got[0] + ".\n");
    // The full backup's job goes first; the incremental's waits on it.
    const std::string chain = answer(r.output, "restore -s a f --go");
    got = ids(chain);
    ASSERT_EQ(got.size(), 2u) << r.output << sched_log();
    const std::string full = job_file(got[0]), incr = job_file(got[1]);
    EXPECT_NE(full.find("archive_create:     1700000000"), std::string::npos) << full;
    EXPECT_NE(incr.find("archive_create:     1700086400"), std::string::npos) << incr;
    EXPECT_EQ(flags(full) & RJ_FLAG_UNSAT_DEP, 0u) << full;
    EXPECT_EQ(flags(incr) & RJ_FLAG_UNSAT_DEP, RJ_FLAG_UNSAT_DEP) << incr;
    // The three sections of one backup: one job reading the three tapes in
    // section order.
    got = ids(answer(r.output, "restore big --go"));
    ASSERT_EQ(got.size(), 1u) << r.output;
    const std::string span = job_file(got[0]);
    EXPECT_NE(span.find("00000001VT0002 00000002VT0003 00000003VT0004"), std::string::npos) << span;
}

// A job the scheduler refuses fails the whole submission: nothing is
// released and every request stays queued as it was.
TEST_F(RestoreSubmit, ARefusedJobLeavesEveryRequestQueued)
{
    ToolRun r = as("lowu", "restore -R -v VT0001 -F 3 a -l aes256 -P secret\n"
                           "cd -h kdhost /T\n"
                           "restore f\n"
                           "restore --go\n"
                           "lsrestore -s\n"
                           "rmrestore 2\n"
                           "restore --goraw\n"
                           "lsrestore\n");
    const std::string go = answer(r.output, "restore --go");
    EXPECT_EQ(go.rfind("Error: can't queue jobs", 0), 0u) << r.output;
    EXPECT_EQ(ids(go).size(), 0u) << go;
    EXPECT_EQ(answer(r.output, "lsrestore -s"), "1  2\n") << r.output;
    // The raw request kept its passphrase: its job's one-time key is made
    // from it and the job is taken.
    const std::string again = answer(r.output, "restore --goraw");
    EXPECT_EQ(again.rfind("Info: raw restore request 1 submitted; job id is ", 0), 0u) << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore"), "") << r.output;
}

// A backup enciphered under a passphrase given for it comes back only with
// that passphrase and its algorithm (or with mismatches taken as
// warnings): the scheduler refuses any other, and the request stays queued
// for another try.
TEST_F(RestoreSubmit, ATransientPassphraseMustBeTheBackups)
{
    std::string hash;
    write_enciphered_full("right", QSE_ALG_AES256, &hash);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *options, *refusal; // refusal: nullptr when the job is taken
    } cases[] = {
        {"-l aes256 -P wrong", "mismatched passphrase"},
        {"-l aes128 -P right", "mismatched algorithm"},
        {"-l aes256 -P right", nullptr},
        {"-l aes256 -P wrong -w", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const std::string request = std::string("restore -s =1 f ") + c.options;
        ToolRun r = as("ru", "cd -h kdhost /T\n" + request + "\nrestore --go\nlsrestore -s\n");
        const std::string go = answer(r.output, "restore --go");
        const std::vector<std::string> got = ids(go);
        if (c.refusal != nullptr) {
            EXPECT_EQ(go.rfind("Error: can't queue jobs", 0), 0u) << r.output << sched_log();
            EXPECT_TRUE(has(go, c.refusal)) << go;
            EXPECT_TRUE(got.empty()) << go;
            EXPECT_EQ(answer(r.output, "lsrestore -s"), "1\n") << r.output;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << r.output << sched_log();
        EXPECT_EQ(go,
                  "Info: 1 catalog restore request item submitted; job id is " + got[0] + ".\n");
        EXPECT_EQ(answer(r.output, "lsrestore -s"), "") << r.output;
        // The job reads the backup with the key given for it.
        const std::string job = job_file(got[0]);
        EXPECT_TRUE(has(job, "encryption:         transient\n")) << job;
        if (std::strstr(c.options, "-w") == nullptr) {
            EXPECT_TRUE(has(job, "keyhash:            " + hash + "\n")) << job;
        }
    }
}

// --device is the job's device requirement, with the host a "drive@host"
// name gives (kdtar opens the drive through that host); a drive that can
// no longer be used at submission sends no job and keeps the request.
TEST_F(RestoreSubmit, TheNamedDriveAndItsHostAreTheJobsRequirement)
{
    ToolRun made = as("devu", "chhost --addroles mediaserver filer\n"
                              "chhost --addroles mediaserver filer2\n"
                              "mkdev -t tape -a filer:/dev/nst0,filer2:/dev/nst1 drv\n"
                              "mkdev -t tape -a filer:/dev/nst2 gone\n");
    ASSERT_EQ(made.output.find("Error"), std::string::npos) << made.output;
    ToolRun r = as("devu", "restore -R -v VT0001 -F 3 a -d drv@filer2 --goraw\n"
                           "restore -R -v VT0001 -F 3 b -d drv --goraw\n"
                           "restore -R -v VT0001 -F 3 c -d gone\n"
                           "rmdev --nq gone\n"
                           "restore --goraw\n"
                           "lsrestore -s\n");
    static const std::regex device(R"(resource: +device ([0-9a-f-]{36})(@[0-9a-f-]{36})?)");
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    struct Case {
        const char *command;
        bool names_host;
    } cases[] = {{"restore -R -v VT0001 -F 3 a -d drv@filer2 --goraw", true},
                 {"restore -R -v VT0001 -F 3 b -d drv --goraw", false}};
    std::string drive;
    for (const Case &c : cases) {
        const std::vector<std::string> got = ids(answer(r.output, c.command));
        ASSERT_EQ(got.size(), 1u) << c.command << "\n" << r.output;
        const std::string job = job_file(got[0]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(job, m, device)) << c.command << "\n" << job;
        EXPECT_NE(m[1].str(), nil) << c.command;
        if (drive.empty()) drive = m[1].str();
        EXPECT_EQ(m[1].str(), drive) << c.command;
        EXPECT_EQ(m[2].matched && m[2].str() != "@" + nil, c.names_host) << c.command << "\n"
                                                                         << job;
    }
    const std::string refused = answer(r.output, "restore --goraw");
    EXPECT_NE(refused.find("Error: can't use device gone"), std::string::npos) << r.output;
    EXPECT_EQ(ids(refused).size(), 0u) << refused;
    EXPECT_NE(answer(r.output, "lsrestore -s"), "") << r.output;
}

} // namespace
