// kddupvol run as the service daemon runs it for a duplication job: the
// real kdserviced of an installation of the test's own, which starts the
// real robot daemon of the virtual library "vlib" (four slots, drives
// "vdrive1" and "vdrive2"), runs the job's two mounts (a stand-in that
// ends 0: the test mounts the tapes itself) and then the real kddupvol,
// and reports the end through kdnotify (a stand-in that notes its words).
// The job's kddupvol notes its pid in kddupvol.pid and takes the variables
// of kddupvol.env and the words of kddupvol.words of the notes' directory.
// VT0001 in vdrive1 holds two backup images and an end-of-data label of
// volume SRC001 (family "G", whose duplication policy asks one copy in
// family "F"); vdrive2 holds the blank VT0002 (8 MiB). F has a retention of 30
// days and its own volume-id sequence.
#ifndef KD_PROGRAMS_UTILITIES_KDDUPVOL_TESTS_KDDUPVOL_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDDUPVOL_TESTS_KDDUPVOL_FIXTURE_H

#include <cstring>
#include <filesystem>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/media/device_manager.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/media_family_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "platform/text/hex.h"
#include "core/testsupport/volume_labels.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"
#include "programs/utilities/kddupvol/kddupvol.h"

namespace kd_test
{

class KddupvolJob : public RobotFixture
{
  public:
    static constexpr int kBlock = 65536;
    static constexpr int kDataBlocks = 4;
    static constexpr const char *kSourceVid = "SRC001";
    static constexpr const char *kSourceUuid = "22222222-3333-4444-5555-666666666666";

    // Set before SetUp: the source label's version; the extra words the
    // job's kddupvol gets after its own; a short block in the middle of
    // the first image; whether the drives tell their tapes' capacity; the
    // size of the output tape; the testing policy's "skip dup capacity
    // check".
    int label_version = 10;
    std::string extra_words;
    bool short_block = false, capacity_known = true, skip_capacity_check = false;
    uint32_t output_megabytes = 8;
    // Data blocks of each image.
    int data_blocks = kDataBlocks;
    // Changes each label of the source before it is written (file number,
    // the label).
    std::function<void(int, VolumeLabel &)> mutate_label;
    // The archive header name of a label block of the source, by file
    // number (the label's own name where none is given).
    std::map<int, std::string> label_names;
    // Both drives encipher, the tapes take it, and the first image is
    // written enciphered under a key of this host's keystore (hw_key), its
    // label saying so; with hw_key_unknown the label names another key.
    bool hw_encryption = false, hw_key_unknown = false;
    qse_key hw_key{};
    int32_t source_create = 0x5F000000;
    // Runs once the objects and tapes are in place, before the daemon
    // starts (which reads the host objects then).
    std::function<void()> before_start;
    // More words of the service daemon's command line.
    std::vector<std::string> serviced_args;

    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KDTAR_PROGRAM, (inst.root + "/bin/kdtar").c_str()), 0);
        // The drives' type: block positions, BOT from the position query,
        // and the tape's room in the sense data (32 KiB units at byte 23, counted in KiB).
        std::map<int, int> fields = {{0, 99}, {9, 6}, {14, 1}};
        if (hw_encryption) fields[13] = 1;
        if (capacity_known) fields.insert({{25, 23}, {26, 3}, {27, 32}});
        std::string line = "version 8\n\"canned\" \"\" \"canned\"";
        for (int i = 0; i < WST_DRIVE_FIELDS; ++i)
            line += " " + std::to_string(fields.count(i) ? fields[i] : 0);
        write_file(inst.root + "/device/kd_drives", line + "\n");
        write_file(inst.root + "/bin/kddupvol",
                   "#!/bin/sh\necho $$ > \"$KD_STANDIN_DIR/kddupvol.pid\"\n"
                   "[ -f \"$KD_STANDIN_DIR/kddupvol.env\" ] && export $(cat \"$KD_STANDIN_DIR/kddupvol.env\")\n"
                   "exec '" KDDUPVOL_PROGRAM "' \"$@\" $(cat \"$KD_STANDIN_DIR/kddupvol.words\" "
                   "2>/dev/null)\n");
        write_file(dir.path() + "/kddupvol.words", extra_words);
        for (const char *name : {"kdexec", "kdnotify"}) {
            const std::string path = inst.root + "/bin/" + name;
            write_file(path, "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/$(basename \"$0\").args\"\n");
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod((inst.root + "/bin/kddupvol").c_str(), 0755), 0);
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_EQ(qdp__init(), QDP_VERSION);
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        modules = true;
        int err = 0;
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qdp__local_setup(&err)) << std::hex << err;
        qmf_family *f = Objects::create_object<qmf_family>(
            QOB_TYPE_FAMILY, "F",
            [](qmf_family *m) {
                m->retain_unit = CVU_UNIT_DAY;
                m->retain_count = 30;
            },
            nullptr);
        ASSERT_NE(f, nullptr);
        const uu_uuid family_f = f->header.uuid;
        qdp_policy *p = Objects::create_object<qdp_policy>(
            QOB_TYPE_DUPLICATION, "P",
            [&](qdp_policy *d) {
                auto *rule = static_cast<qdp_rule *>(mm__calloc("QDP/duplication rule", 1,
                                                                 sizeof(qdp_rule)));
                rule->family = family_f;
                rule->duplicates = 1;
                d->rules = d->rules_tail = rule;
            },
            nullptr);
        ASSERT_NE(p, nullptr);
        const uu_uuid policy = p->header.uuid;
        ASSERT_NE(Objects::create_object<qmf_family>(QOB_TYPE_FAMILY, "G",
                                            [&](qmf_family *m) { m->duplication = policy; },
                                            nullptr),
                  nullptr);
        if (skip_capacity_check)
            write_file(inst.admin + "/config/default/testing",
                       class_line("skip dup capacity check", "yes"));
        if (hw_encryption) {
            setup_hw_encryption();
            if (HasFatalFailure()) return;
        }
        if (output_megabytes != 8) {
            std::filesystem::remove_all(lib_dir + "/VT0002");
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/VT0002").c_str(), output_megabytes, 0, &err));
        }
        write_source_tape();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 2, "VT0002", &err)) << err;
        write_file(state_file(), "in se2: barcode VT0003\nin se3: barcode VT0004\n"
                                 "in dte0: barcode VT0001\nin dte1: barcode VT0002\n");
        if (before_start) {
            before_start();
            if (HasFatalFailure()) return;
        }
        start_domain({"KD_STANDIN_DIR=" + dir.path()}, serviced_args);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err)) << err;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        for (rj_job *&j : jobs)
            rj__free(&j);
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        explicit_bzero(&hw_key, sizeof hw_key);
        if (hw_modules) qse__term();
        if (modules) {
            dvx__term();
            rj__term();
            qdb__term();
            qdv__term();
            qdp__term();
            qmf__term();
            rvd__term();
        }
        RobotFixture::TearDown();
    }

    std::string state_file() const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 1, &err));
        return path;
    }

    // The label of a tape file of the source: file number, marker.
    VolumeLabel source_label(int file, char marker) const
    {
        VolumeLabel l;
        l.version(label_version)
            .text(0, kSourceVid)
            .octal(160, 12, file)
            .octal(172, 12, 1)
            .octal(184, 12, 1)
            .octal(196, 12, source_create + file)
            .octal(208, 12, long(time(nullptr)) + 60 * 86400)
            .octal(268, 12, source_create)
            .octal(408, 12, long(time(nullptr)) + 60 * 86400)
            .text(376, "VT0001")
            .text(420, "G")
            .octal(452, 12, 0)
            .text(608, kSourceUuid)
            .text(1455, kSourceUuid)
            .byte(226, marker);
        if (hw_encryption && file == 1) {
            char hash[2 * QSE_HASH_SIZE + 1] = "";
            util__bin_to_hex(hw_key.hash, QSE_HASH_SIZE, hash, sizeof hash);
            if (hw_key_unknown) hash[0] = hash[0] == '0' ? '1' : '0';
            char client[UU_STRING_SIZE] = "";
            uu__to_string(&host, client);
            l.byte(QVL_LB_ENC_STATE, 'H')
                .text(QVL_LB_ENC_ALGORITHM,
                      qse__encode_idmap(QSE_IDMAP_ALGORITHM_UPPER, int(hw_key.algorithm)))
                .text(QVL_LB_ENC_HASH, hash)
                .text(QVL_LB_CLIENT_UUID, client);
        }
        if (mutate_label) mutate_label(file, l);
        return l;
    }
    // The bytes of image file's data block i.
    static std::vector<unsigned char> data_block(int file, int i)
    {
        std::vector<unsigned char> b(kBlock);
        for (size_t k = 0; k < b.size(); ++k)
            b[k] = static_cast<unsigned char>(k * 13 + size_t(file) * 7 + size_t(i) * 3);
        return b;
    }
    void write_source_tape()
    {
        int err = 0;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "VT0001", &err)) << err;
        const int h = wst__open(&drives[0]->header.uuid, (inst.root + "/vdrive1").c_str(), O_RDWR,
                                &err);
        ASSERT_GE(h, 0) << std::hex << err;
        wst_status st{};
        auto put = [&](const std::vector<unsigned char> &b) {
            wst__exec(h, WST_OP_WRITE, const_cast<unsigned char *>(b.data()), int(b.size()), 0,
                      &st);
            EXPECT_EQ(st.code, 0) << std::hex << st.code;
        };
        auto label_block = [&](int file, char marker) {
            const auto name = label_names.find(file);
            return label_tape_block(source_label(file, marker), kBlock,
                                    name != label_names.end() ? name->second : QVL_LABEL_NAME);
        };
        for (int file = 1; file <= 2; ++file) {
            put(label_block(file, '\0'));
            const bool enciphered = hw_encryption && file == 1;
            if (enciphered) {
                ASSERT_TRUE(wst__set_hwencryption(h, 1, hw_key.material, &err)) << err;
            }
            for (int i = 0; i < data_blocks; ++i) {
                std::vector<unsigned char> b = data_block(file, i);
                if (short_block && file == 1 && i == 1) b.resize(b.size() / 2);
                put(b);
            }
            if (enciphered) {
                ASSERT_TRUE(wst__set_hwencryption(h, 0, nullptr, &err)) << err;
            }
            wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        }
        put(label_block(3, 'P'));
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        wst__close(h, &err);
    }

    // The drives and tapes that encipher, the key wallet, this host's
    // keystore and its current key.
    void setup_hw_encryption()
    {
        int err = 0;
        for (qde_device *d : drives) {
            d->flags |= RVD_FLAG_HW_ENCRYPT;
            ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &d->header, nullptr, &err))
                << std::hex << err;
        }
        for (const char *tape : {"VT0001", "VT0002"}) {
            std::filesystem::remove_all(lib_dir + "/" + tape);
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + tape).c_str(), 8, 0x4, &err)) << err;
        }
        ASSERT_EQ(qse__init(), QSE_VERSION);
        hw_modules = true;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        ASSERT_TRUE(qse__local_create_keystore(&host, 0, &err)) << std::hex << err;
        ASSERT_TRUE(qse__local_create_key(&host, nullptr, QSE_KEY_TRANSPARENT, 1, nullptr, 0,
                                          &hw_key, &err))
            << std::hex << err;
        ASSERT_TRUE(qse__local_create_key(&host, &hw_key, QSE_KEY_TRANSPARENT, 1, nullptr,
                                          QSE_CREATE_STORE | QSE_CREATE_CURRENT, nullptr, &err))
            << std::hex << err;
    }

    // Mounts both drives as the job's mount steps would: the source for
    // reading, the blank tape for overwriting; the source's oid.
    int32_t mount_both()
    {
        int32_t oid = 0;
        for (int i = 0; i < 2; ++i) {
            qnp_device_ref ref{};
            ref.device = drives[i];
            int handle = -1, unmounted = 0, written = 0, err = 0;
            qdv_mount_info info{};
            EXPECT_TRUE(qdv__mount(&ref, i == 0 ? QDV_MODE_READ : QDV_MODE_OVERWRITE,
                                   QDV_MOUNT_REWIND | QDV_MOUNT_NO_SCHEDULER, &handle, &info,
                                   &unmounted, &written, &err))
                << i << " " << std::hex << err << robot_log();
            if (i == 0) oid = info.vol_oid;
        }
        int err = 0;
        EXPECT_NE(oid, 0);
        EXPECT_TRUE(qtl__set_duplication_policy(oid, "G", &err)) << std::hex << err;
        return oid;
    }

    // Sends duplication job id for the two drives in family; fill changes
    // the job data first.
    void send_job(const std::string &id, const std::function<void(rj_dp_data *)> &fill = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_DUPLICATION, &j, &err)) << std::hex << err;
        jobs.push_back(j);
        j->id = tx__malloc_and_copy("DVrj/job id", id.c_str());
        if (j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data));
        auto *dp = static_cast<rj_dp_data *>(j->type_data);
        std::snprintf(dp->family, sizeof dp->family, "F");
        dp->inp_dev = drives[0]->header.uuid;
        dp->out_dev = drives[1]->header.uuid;
        if (fill) fill(dp);
        ASSERT_TRUE(rj__add_resv(j, 1, &drives[0]->header.uuid, 0, &err)) << std::hex << err;
        ASSERT_TRUE(rj__add_resv(j, 1, &drives[1]->header.uuid, 0, &err)) << std::hex << err;
        int extra = -1;
        ASSERT_TRUE(rj__send_job(shared, j, 0, &extra, &err)) << std::hex << err << log();
    }

    // The exit status of job id's kddupvol as the daemon recorded it in the
    // job's log (-1 when the job did not end within the time).
    int job_status(const std::string &id)
    {
        const std::string mark = "-j " + id + " -x -o ";
        if (!wait_for([&] { return read_file(dir.path() + "/kdnotify.args").find(mark) !=
                                   std::string::npos; },
                      120000))
            return -1;
        rj_job *j = nullptr;
        int err = 0;
        if (!dvx__read_job_bin(id.c_str(), 0, &j, &err)) return -1;
        jobs.push_back(j);
        const std::string log = j->log.buf != nullptr ? std::string(j->log.buf, size_t(j->log.length)) : "";
        job_log = log;
        if (log.find("Duplication completed with no error.") != std::string::npos) return 0;
        const size_t at = log.find("Duplication completed with status");
        if (at == std::string::npos) return -1;
        const size_t slash = log.find('/', log.find("0x", at));
        return slash == std::string::npos ? -1 : std::atoi(log.c_str() + slash + 1);
    }

    // The job's transcript.
    static std::string transcript(const std::string &id)
    {
        char path[1100] = "";
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_TRANSCRIPT, id.c_str(), path, sizeof path, CVCF_NO_CREATE,
                              &err))
            return "";
        return exists(path) ? read_file(path) : "";
    }

    // The attach point of drive (0 or 1).
    std::string drive_path(int drive) const
    {
        return inst.root + "/vdrive" + std::to_string(drive + 1);
    }

    // The output drive's next write at block or past it fails once as a
    // medium error: a bad spot of its tape (the label is block 0).
    void fail_output_write_at(int block)
    {
        mkdir(drive_path(1).c_str(), 0700); // the attach point need not exist before
        write_file(drive_path(1) + "/write-fault", std::to_string(block) + "\n");
        ASSERT_TRUE(exists(drive_path(1) + "/write-fault"));
    }
    // Whether the output drive met its bad spot.
    bool output_write_failed() const { return !exists(drive_path(1) + "/write-fault"); }

    // The files of the tape in drive (0 or 1), each the blocks between
    // filemarks, up to blank tape; with key, read with the drive's
    // decryption on.
    std::vector<std::vector<std::vector<unsigned char>>> tape_files(int drive,
                                                                    const unsigned char *key = nullptr)
    {
        std::vector<std::vector<std::vector<unsigned char>>> files(1);
        int err = 0;
        const int h = wst__open(nullptr, (inst.root + "/vdrive" + std::to_string(drive + 1)).c_str(),
                                O_RDONLY, &err);
        if (h < 0) return {};
        wst_status st{};
        if (key != nullptr) wst__set_hwencryption(h, 1, key, &err);
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
        std::vector<unsigned char> buf(262144);
        for (int n = 0; n < 1000; ++n) {
            st = {};
            wst__exec(h, WST_OP_READ, buf.data(), int(buf.size()), 0, &st);
            if (st.checks & WST_CHK_BLANK_TAPE) break;
            if (st.checks & WST_CHK_FILEMARK) {
                files.emplace_back();
                continue;
            }
            if (st.code != 0 && !(st.checks & WST_CHK_INCORRECT_COUNT)) break;
            files.back().emplace_back(buf.begin(), buf.begin() + (int(buf.size()) - st.resid));
        }
        wst__close(h, &err);
        if (files.back().empty()) files.pop_back();
        return files;
    }

    // A command entry of a drive's hardware error log.
    struct LoggedCommand {
        int op;
        int32_t code, resid, checks;
    };
    // The command entries of the hardware error log of drive (0 or 1),
    // oldest first. The log is looked up by the drive's uuid, as any
    // program does, and is the one the service daemon appended to: the
    // file under the drive's name.
    std::vector<LoggedCommand> logged_commands(int drive)
    {
        char text[UU_STRING_SIZE] = "", path[1100] = "";
        uu__to_string(&drives[drive]->header.uuid, text);
        int err = 0;
        std::vector<LoggedCommand> commands;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_HARDWARE_ERRORS, text, path, sizeof path,
                                     CVCF_NO_CREATE, &err))
            << std::hex << err;
        EXPECT_EQ(std::string(path), inst.admin + "/log/device/" + drives[drive]->header.name +
                                         "/hardware-errors");
        if (!exists(path)) return commands;
        const std::string log = read_file(path);
        auto be32 = [&](size_t at) {
            const auto *b = reinterpret_cast<const unsigned char *>(log.data()) + at;
            return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 |
                           b[3]);
        };
        auto length = [&](size_t at) { return size_t(static_cast<unsigned char>(log[at + 1])); };
        for (size_t at = 28; at + 48 <= log.size() && length(at) >= 12; at += length(at))
            if (log[at + 10] == WST_LOG_COMMAND)
                commands.push_back({static_cast<unsigned char>(log[at + 26]), be32(at + 12),
                                    be32(at + 16), be32(at + 20)});
        return commands;
    }

    std::vector<unsigned char> volume_record(int32_t oid)
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(db, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        return r;
    }
    // A word of a record as the catalog calls hand it over (host order).
    static uint32_t word(const std::vector<unsigned char> &r, int at)
    {
        uint32_t v = 0;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }

    qdb_rhandle *db = nullptr;
    std::vector<rj_job *> jobs;
    std::string job_log;
    bool modules = false, hw_modules = false;
};

} // namespace kd_test

#endif
