/*
 * Runs one engine backup in a helper process and gathers what it leaves for the test.
 * BackupRun::backup starts engine_backup, which turns the items into a tree and settings and hands
 * them to run_backup; create_archive then sends blocks through write_block and index records
 * through index_sink into two files. Results come back as those files, lines on standard output,
 * log posts and the exit code. The callbacks share the g_ variables, which live in the helper and
 * are set before the engine runs.
 */
#include "programs/kdndmpd/engine/tests/support/backup_run.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/security/encryption_manager.h"
#include "platform/text/text.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "testsupport/helper_process.h"

namespace
{

// 20 records of 512 bytes, 10240 in all. The block size given to the service, its buffer and the
// final flush all have to use this one value.
constexpr int kBlock = kd_test::kBackupRecordsPerBlock * 512;

int g_image = -1;
FILE *g_index = nullptr;
int g_blocks_left = -1; // the "blocks:" item; -1 no limit

// Returns 1 for a block passed on and 0 for a failure, a short write included. With "blocks:2" two
// blocks are written and the third call returns 0 without touching the file.
int write_block(unsigned char *block, uint32_t size)
{
    if (g_blocks_left == 0) return 0;
    if (g_blocks_left > 0) g_blocks_left--;
    return write(g_image, block, size) == static_cast<ssize_t>(size) ? 1 : 0;
}

int read_block(unsigned char *, uint32_t)
{
    return 0;
}

// Adds no newline of its own, while backup() splits the file into lines, so the records have to
// bring theirs.
int index_sink(const char *records)
{
    std::fputs(records, g_index);
    return 1;
}

// The faulty vector: the file-system source but for its read.
std::string g_fault;
// Bytes handed out by faulty_read over the helper's whole run. Zero means that no data has been
// read yet, which ties a fault to the start of the file.
int64_t g_delivered = 0;

// Stands in for ntfs_read on the announced path. It either fails, cuts the request short, or
// disturbs the files on disk, and then lets the real read go on.
int faulty_read(nt_entry *e, void *buffer, int count)
{
    if (g_fault == "readerr") {
        // The errno value is placed above ER_SYSTEM_BASE in the entry, and -1 tells the caller to
        // look there.
        e->error = ER_SYSTEM_BASE + EIO;
        return -1;
    }
    if (g_fault == "shrink") {
        // For a file of 1000 bytes the first read gets at most 900; once these are delivered room
        // is 0 and the return of 0 reads as the end of the file. A file of 100 bytes or fewer ends
        // at once.
        const int64_t room = e->size - 100 - g_delivered;
        if (room <= 0) return 0;
        if (count > room) count = static_cast<int>(room);
    }
    if (g_fault == "vanish" && g_delivered == 0) unlink((std::string(e->path) + "2").c_str());
    if (g_fault.rfind("to", 0) == 0 && g_delivered == 0) {
        const std::string other = std::string(e->path) + "2";
        // The name has to be free first, since mkfifo, symlink and mkdir all fail on one that
        // exists.
        unlink(other.c_str());
        // A replacement not made leaves the name missing, which the test sees.
        const int made = g_fault == "tofifo"   ? mkfifo(other.c_str(), 0644)
                         : g_fault == "tolink" ? symlink("elsewhere", other.c_str())
                                               : mkdir(other.c_str(), 0755);
        (void)made;
    }
    if (g_fault == "touch" && g_delivered == 0) {
        // The access time stays as it is; the modification time goes one hour past the one
        // recorded in the entry, so the change shows even in whole seconds.
        struct timespec ts[2] = {{0, UTIME_OMIT}, {e->mtime + 3600, 0}};
        utimensat(AT_FDCWD, e->path, ts, 0);
    }
    const int n = ntfs_read(e, buffer, count);
    // Only real data counts; an end of file or an error is passed on and leaves the total alone.
    if (n > 0) g_delivered += n;
    return n;
}

nt_ops g_faulty;

// Setting bit 0x20 turns upper case into lower, so 'F' and 'f' both give 15. The character must be
// a hex digit; nothing is checked here.
int hex_value(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Gives false at the first step that fails, which the helper turns into exit code 4. The steps
// need the right to mount, and at must be an existing directory.
bool mount_tmpfs(const std::string &at)
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace can still share its mounts with the old one. Making them all private first
    // keeps the tmpfs from appearing outside the helper.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    FILE *f = std::fopen((at + "/inside").c_str(), "w");
    if (f == nullptr) return false;
    std::fputs("in the mount\n", f);
    std::fclose(f);
    return true;
}

// The tree bound at the fixed path at, in the helper's own mount
// namespace: an image then names the same paths in every run.
bool bind_tree(const std::string &tree, const std::string &at)
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // MS_REC brings along whatever is mounted below the tree, which a plain bind would leave out.
    return mount(tree.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// The backup with the data service's exit armed: 0, or the status the
// engine left with through cvexit.
int run_backup(bt_tree *tree)
{
    qtar_engine_settings *s = qtar__engine_settings();
    kd::ndmpd::DataGlobals &g = kd::ndmpd::data_globals();
    g.exit_status = 0;
    // Armed only around the engine's work; both ways out of this function disarm it again.
    g.exit_armed = true;
    qtar__mark_start_time();
    qtar__index_reset(index_sink, s->index);
    qtar__get_block_buffer(0);
    const auto started = std::chrono::steady_clock::now();
    qtar__init_dir_sort();
    const int result = create_archive(tree, -1);
    // A last block that is only partly filled is still held here. Its rest is cleared and it goes
    // out at the full 10240 bytes, so the image stays a whole number of blocks. After an engine
    // exit this is left undone.
    if (g.exit_status == 0 && qtar__records_used() > 0) {
        qtar__clear_block_rest();
        qtar__next_block(kBlock);
    }
    // Asked after the flush, so that an exit raised while writing the last block is caught too.
    // Nothing is printed on this way, and backup() then leaves status at -2.
    if (const int exit_status = g.exit_status) {
        g.exit_armed = false;
        return exit_status;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g.exit_armed = false;
    // The words at the start of these lines are what backup() looks for; a change here has to be
    // made there too. The counter values follow on the line of their word.
    std::printf("seconds %.6f\nstatus %d\ncounters", seconds, result);
    const uint64_t *c = qtar__backup_counters();
    for (int i = 0; i < QTAR_CTR_COUNT; i++)
        std::printf(" %llu", static_cast<unsigned long long>(c[i]));
    uint64_t stats[NDMPD_BACKUP_COUNTERS];
    qtar__backup_statistics(stats);
    std::printf("\nstatistics");
    for (uint64_t v : stats)
        std::printf(" %llu", static_cast<unsigned long long>(v));
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

// The data service: argv: area, image, index, tree, items.
KD_TEST_HELPER(engine_backup)
{
    // The modules come up before the context and go down after it, at the end of the helper.
    kd_test::init_service_modules();
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(argv[0], NDMPD_SHM_MODE_DATA, nullptr);
    if (cxt == nullptr) return 2;
    g_image = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    g_index = std::fopen(argv[2], "w");
    ndmpd_engine engine{};
    qtar__fill_engine(&engine);
    ndmpdSetEngine(&engine);
    ndmpdDataServiceInit(cxt);
    cxt->data->records_per_block = kd_test::kBackupRecordsPerBlock;
    cxt->data->block_size = kBlock;
    // The buffer has to hold one full block, and both callbacks must be in place before
    // create_archive runs.
    cxt->data->data_buffer = static_cast<unsigned char *>(mm__malloc("CVndmpd/svcdata", kBlock));
    cxt->data->block_write = write_block;
    cxt->data->block_read = read_block;
    ndmpdSvcSetProgressInterval(0);

    std::string name = argv[3];
    // A pass of its own, because the bind changes the tree's name and the storage below is sized
    // by it. The main loop has no branch for this kind and passes over it.
    for (int i = 4; i < argc; i++) {
        const std::string item = argv[i];
        if (item.rfind("bindat:", 0) != 0) continue;
        if (!bind_tree(name, item.substr(7))) return 4;
        name = item.substr(7);
    }
    // The name lies at the end of bt_tree, so the storage has room for the structure, the name and
    // its NUL. The vector owns that memory and must live until the tree has been used for the last
    // time.
    std::vector<char> storage(sizeof(bt_tree) + name.size() + 1);
    auto *tree = new (storage.data()) bt_tree{};
    std::memcpy(tree->name, name.c_str(), name.size() + 1);
    std::vector<bt_exclusion> exclusions;
    exclusions.reserve(16);
    std::vector<std::string> patterns;
    // Each exclusion points at the characters of a string in this vector. Short strings keep them
    // inside the object, so a reallocation would leave the pointers dangling; the reserve holds
    // for up to 16 exclusions.
    patterns.reserve(16);
    np_env *env = nullptr;
    np__add_env(&env, "KD_CREATE", "");
    qtar_engine_settings *s = qtar__engine_settings();
    std::string key_hex;
    for (int i = 4; i < argc; i++) {
        const std::string item = argv[i];
        const size_t colon = item.find(':');
        // The split is at the first colon, so "fault:vanish:/x" gives fault and "vanish:/x". For
        // an item without a colon, such as "nodac", npos + 1 wraps to 0 and value is the whole
        // item again.
        const std::string kind = item.substr(0, colon), value = item.substr(colon + 1);
        if (kind == "env") {
            const size_t eq = value.find('=');
            // An option without '=' is added with an empty value.
            np__add_env_dupok(&env, value.substr(0, eq).c_str(),
                              eq == std::string::npos ? "" : value.substr(eq + 1).c_str());
        } else if (kind == "exc" || kind == "excany" || kind == "excdb") {
            patterns.push_back(value);
            bt_exclusion x{};
            x.pattern = patterns.back().data();
            x.length = static_cast<uint16_t>(value.size());
            x.any = kind == "excany";
            x.trv = kind == "excdb";
            exclusions.push_back(x);
        } else if (kind == "att") {
            int err = 0;
            tx__add_to_text_list(&tree->att, value.c_str(), 0, &err);
        } else if (kind == "app") {
            // The application flag the request's tree carries.
            const struct {
                const char *name;
                uint8_t bt_tree::*word;
                uint8_t bit;
            } flags[] = {{"IS_MSEX", &bt_tree::flags1, BT_IS_MSEX},
                         {"IS_EX2K", &bt_tree::flags3, BT_IS_EX2K},
                         {"IS_ACTDIR", &bt_tree::flags2, BT_IS_ACTDIR},
                         {"IS_CERTSRV", &bt_tree::flags2, BT_IS_CERTSRV},
                         {"IS_CLUSCFG", &bt_tree::flags2, BT_IS_CLUSCFG},
                         {"IS_RSM", &bt_tree::flags3, BT_IS_RSM},
                         {"IS_SQL", &bt_tree::flags2, BT_IS_SQL}};
            // The name picks both the flag word and the bit in it; a name not in the table sets
            // nothing.
            for (const auto &f : flags)
                if (value == f.name) tree->*f.word |= f.bit;
        } else if (kind == "cross") {
            tree->cross = static_cast<uint8_t>(std::atoi(value.c_str()));
        } else if (kind == "key") {
            key_hex = value;
        } else if (kind == "fault") {
            const size_t at = value.find(':');
            g_fault = value.substr(0, at);
            // Starts as a copy of the file-system source, so every operation but the read stays
            // the real one. It is a global because its address is handed over.
            g_faulty = ntfs_ops;
            g_faulty.read = faulty_read;
            ntops__announce(value.substr(at + 1).c_str(), nullptr, NT_TYPE_PLAIN, &g_faulty);
        } else if (kind == "mount") {
            if (!mount_tmpfs(value)) return 4;
        } else if (kind == "nodac") {
            // Root reads every file; without these it meets modes as anyone.
            __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2]{};
            if (syscall(SYS_capget, &head, caps) != 0) return 4;
            // CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2, so the bits cleared are 2 and 4
            // of word 0. The sets were read first, which keeps all other capabilities as they
            // were.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                caps[cap / 32].effective &= ~(1u << (cap % 32));
            if (syscall(SYS_capset, &head, caps) != 0) return 4;
        } else if (kind == "blocks") {
            g_blocks_left = std::atoi(value.c_str());
        }
    }
    // Chained only once the vector has stopped growing, since growth could move the elements. The
    // last one keeps the null next it was made with; writing i + 1 < size() also holds for an
    // empty vector, where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < exclusions.size(); i++)
        exclusions[i].next = &exclusions[i + 1];
    tree->exclusions = exclusions.empty() ? nullptr : exclusions.data();
    int err = 0;
    if (!qtar__env_options(env, &err)) return 5;
    np__free_env_list(&env);
    // Two digits make one byte, so "1f" gives 1 * 16 + 15 = 31. The bytes begin with the state
    // word that engine_key_item() puts before the key.
    if (!key_hex.empty()) {
        s->encrypt = 1;
        s->key_length = static_cast<int>(key_hex.size() / 2);
        for (int i = 0; i < s->key_length; i++)
            s->key[i] = static_cast<unsigned char>(hex_value(key_hex[2 * i]) * 16 +
                                                   hex_value(key_hex[2 * i + 1]));
    }

    const int rc = run_backup(tree);
    // Closing writes out what stdio still holds, so the index is complete before the test reads
    // it.
    std::fclose(g_index);
    close(g_image);
    tx__free_text_list(&tree->att);
    SvcTermCxt(&cxt);
    kd_test::term_service_modules();
    return rc;
}

namespace kd_test
{

// Reads the headers on its own, without the engine's reader, so a test can check what was really
// written. It stops at the first zero record or when less than a full record is left.
std::vector<ImageEntry> parse_image(const std::string &image)
{
    std::vector<ImageEntry> out;
    std::string long_name;
    size_t at = 0;
    // Reads relative to at, so it has to be called before at moves on. The field "00000001750"
    // gives 1000.
    auto octal = [&](size_t off, size_t width) {
        return static_cast<int64_t>(
            std::strtoll(image.substr(at + off, width).c_str(), nullptr, 8));
    };
    while (at + 512 <= image.size()) {
        if (image.compare(at, 512, std::string(512, '\0')) == 0) break;
        ImageEntry e;
        const char *r = image.data() + at;
        // A name that fills all 100 bytes has no NUL after it, so the length is bounded by the
        // field.
        std::string name(r, strnlen(r, 100));
        std::string prefix(r + 345, strnlen(r + 345, 155));
        e.name = prefix.empty() ? name : prefix + "/" + name;
        e.type = r[156];
        e.size = octal(124, 12);
        e.link.assign(r + 157, strnlen(r + 157, 100));
        e.data_offset = at + 512;
        // Data is padded to full records: a size of 1000 takes 1024 bytes and moves at by 1536, a
        // size of 0 moves it by the header alone.
        at += 512 + static_cast<size_t>((e.size + 511) / 512 * 512);
        // This entry's data is the path of the one after it. It is kept back, put in place of the
        // next header's name, then cleared so that later entries keep theirs.
        if (e.type == 'C') {
            long_name = image.substr(e.data_offset, static_cast<size_t>(e.size));
            continue;
        }
        if (!long_name.empty()) {
            e.name = long_name;
            long_name.clear();
        }
        out.push_back(e);
    }
    return out;
}

int BackupRun::backup(const std::string &tree, const std::vector<std::string> &items)
{
    // The order is the one engine_backup reads from argv: area, image, index, tree, then the
    // items.
    std::vector<std::string> args = {name, image_path, index_path, tree};
    args.insert(args.end(), items.begin(), items.end());
    EXPECT_TRUE(service.start("engine_backup", args));
    std::string logs;
    int wait_status = 0;
    // The engine's output comes as LOG posts; the ring is drained as it
    // fills, and once more after the helper ended.
    for (bool ended = false;;) {
        if (service.wait_exit(&wait_status, std::chrono::milliseconds(10))) ended = true;
        logs += kd_test::take_log_posts(area, &pw);
        if (ended) break;
    }
    // What the helper printed comes first and the log posts after it, not mixed by time.
    output = service.output() + logs;
    // When the image is left unread, image and entries are not touched, so names() and entry()
    // show what an earlier call left.
    if (!keep_image_unread) {
        image = read_file(image_path);
        entries = parse_image(image);
    }
    index.clear();
    std::istringstream lines(exists(index_path) ? read_file(index_path) : "");
    for (std::string line; std::getline(lines, line);)
        index.push_back(line);
    // -2 says that no status line came, as when the engine left through its exit. The lists are
    // emptied too, so nothing of an earlier run can be taken for this one.
    status = -2;
    counters.clear();
    statistics.clear();
    // Only the helper's own output is searched, not the log posts, so an engine message beginning
    // with one of these words is not taken for a result.
    std::istringstream said_lines(service.output());
    for (std::string line; std::getline(said_lines, line);) {
        if (line.rfind("status ", 0) == 0) status = std::atoi(line.c_str() + 7);
        if (line.rfind("seconds ", 0) == 0) seconds = std::atof(line.c_str() + 8);
        if (line.rfind("counters", 0) == 0) {
            std::istringstream nums(line.substr(8));
            for (unsigned long long v; nums >> v;)
                counters.push_back(v);
        }
        if (line.rfind("statistics", 0) == 0) {
            std::istringstream nums(line.substr(10));
            for (unsigned long long v; nums >> v;)
                statistics.push_back(v);
        }
    }
    // A helper ended by a signal has no exit code and gives -1.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::vector<std::string> BackupRun::names() const
{
    std::vector<std::string> out;
    for (const ImageEntry &e : entries)
        out.push_back(e.name);
    return out;
}

// Gives the first entry of that name, or null. The pointer is into entries, so the next backup()
// can make it invalid.
const ImageEntry *BackupRun::entry(const std::string &name) const
{
    for (const ImageEntry &e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

std::vector<std::string> BackupRun::index_of(char type) const
{
    std::vector<std::string> out;
    // The type character is taken off, so callers compare the rest of the record alone.
    for (const std::string &line : index)
        if (!line.empty() && line[0] == type) out.push_back(line.substr(1));
    return out;
}

} // namespace kd_test
