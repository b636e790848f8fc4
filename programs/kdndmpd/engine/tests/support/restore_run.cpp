/*
 * Runs a restore, listing or indexing of an archive image in a helper process and collects what
 * came out of it; it also builds small ustar images by hand. RestoreRun::restore passes the area,
 * image, index path and items as arguments. The helper turns the items into trees, options and a
 * key before run_restore hands the chosen routine to dsread_and. Results return by three ways:
 * printed lines, the index file and the exit status. The block and index callbacks get no context
 * argument, so file-scope variables carry their descriptor, stream and counter.
 */
#include "programs/kdndmpd/engine/tests/support/restore_run.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "testsupport/helper_process.h"

namespace
{

constexpr int kBlock = kd_test::kBackupRecordsPerBlock * 512;

int g_in = -1;
FILE *g_out_index = nullptr;
int g_blocks = 0;

// Loops because read() may deliver less than asked. A short tail, the end of the file or an error
// all give 0 and leave g_blocks alone, so an image of one and a half blocks counts as one.
int read_block(unsigned char *block, uint32_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(g_in, block + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != size) return 0;
    g_blocks++;
    return 1;
}

int write_block(unsigned char *, uint32_t)
{
    return 0;
}

int index_sink(const char *records)
{
    std::fputs(records, g_out_index);
    return 1;
}

// A data source that declines its section: once the entry named
// g_decline_at is handed over, its section-skip flag is set.
int (*g_routine)(void *, int *) = nullptr;
// Empty means that run_restore installs no wrapper.
std::string g_decline_at;
int g_decline_source = -1;

// The real routine runs first, so the named entry is still handled in full before the flag is set.
// The path must match exactly, and the routine's own result is passed on unchanged.
int declining_routine(void *entry, int *result)
{
    const int rc = g_routine(entry, result);
    if (g_decline_at == static_cast<qtar_read_entry *>(entry)->q.path)
        qtar__set_section_skip(g_decline_source, 1);
    return rc;
}

// Digits sort below letters in ASCII, and setting bit 0x20 folds capitals: 'B' becomes 'b', which
// gives 11. The input must be a hex digit, since nothing is checked here.
int hex_value(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The tree list and the request's options must be in place before the call. A mode other than list
// or index extracts.
int run_restore(const std::string &mode)
{
    qtar_engine_settings *s = qtar__engine_settings();
    kd::ndmpd::DataGlobals &g = kd::ndmpd::data_globals();
    g.exit_status = 0;
    g.exit_armed = true;
    qtar__index_reset(index_sink, s->index);
    qtar__get_block_buffer(1);
    qtar__mark_start_time();
    int (*routine)(void *, int *) = mode == "list"    ? qtar__list_archive_entry
                                    : mode == "index" ? qtar__index_archive_entry
                                                      : extract_archive;
    if (!g_decline_at.empty()) {
        g_routine = routine;
        routine = declining_routine;
    }
    int exit_value = -1;
    const int not_found = dsread_and(routine, &exit_value);
    g.exit_armed = false;
    // Left from inside the read (its standard output is closed by now):
    // the status alone.
    if (g.exit_status != 0) return g.exit_status;
    // restore() finds these lines by their first words, so the two must change together.
    std::printf("status %d\nnotfound %d\nblocks %d\n", exit_value, not_found, g_blocks);
    std::fflush(stdout);
    return 0;
}

} // namespace

// The data service reading an image: argv: area, image, index, items.
KD_TEST_HELPER(engine_restore)
{
    kd_test::init_service_modules();
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(argv[0], NDMPD_SHM_MODE_DATA, nullptr);
    // Statuses 2, 4 and 5 come from set-up steps here: the context, the cwd item and the options.
    if (cxt == nullptr) return 2;
    g_in = open(argv[1], O_RDONLY);
    g_out_index = std::fopen(argv[2], "w");
    ndmpd_engine engine{};
    qtar__fill_engine(&engine);
    ndmpdSetEngine(&engine);
    ndmpdDataServiceInit(cxt);
    cxt->data->records_per_block = kd_test::kBackupRecordsPerBlock;
    cxt->data->block_size = kBlock;
    cxt->data->data_buffer = static_cast<unsigned char *>(mm__malloc("CVndmpd/svcdata", kBlock));
    cxt->data->block_write = write_block;
    cxt->data->block_read = read_block;
    cxt->data->restore_mode = 1;
    ndmpdSvcSetProgressInterval(0);

    std::vector<std::vector<char>> storage;
    std::vector<std::string> aliases;
    // A tree's alias pointer leads into a string of this vector. Short strings hold their
    // characters inside the object, so growth would move them; the reserved room keeps up to 16
    // aliases in place.
    storage.reserve(16);
    aliases.reserve(16);
    // link is the pointer to fill next, which chains the trees in argument order.
    bt_tree *first = nullptr, **link = &first;
    np_env *env = nullptr;
    std::string mode = "extract", key_hex;
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 3; i < argc; i++) {
        const std::string item = argv[i];
        // Only the first colon splits, so a value may hold more of them: "env:A=b:c" gives kind
        // "env" and value "A=b:c".
        const size_t colon = item.find(':');
        const std::string kind = item.substr(0, colon), value = item.substr(colon + 1);
        if (kind == "tree") {
            const size_t arrow = value.find("=>");
            const std::string name = value.substr(0, arrow);
            // The name is copied in from the struct's name member onwards, so the buffer has room
            // for its length and terminator beyond the struct.
            storage.emplace_back(sizeof(bt_tree) + name.size() + 1);
            auto *t = new (storage.back().data()) bt_tree{};
            std::memcpy(t->name, name.c_str(), name.size() + 1);
            if (arrow != std::string::npos) {
                aliases.push_back(value.substr(arrow + 2));
                t->as = aliases.back().data();
            }
            *link = t;
            link = &t->next;
        } else if (kind == "env") {
            const size_t eq = value.find('=');
            options.emplace_back(value.substr(0, eq),
                                 eq == std::string::npos ? "" : value.substr(eq + 1));
        } else if (kind == "key") {
            key_hex = value;
        } else if (kind == "mode") {
            mode = value;
        } else if (kind == "decline") {
            // The last '=' splits here, so the entry's name may contain one: "a=b=3" is entry
            // "a=b", source 3.
            const size_t eq = value.rfind('=');
            g_decline_at = value.substr(0, eq);
            g_decline_source = std::atoi(value.c_str() + eq + 1);
        } else if (kind == "cwd") {
            // Image and index are already open, so their relative paths refer to the starting
            // directory.
            if (chdir(value.c_str()) != 0) return 4;
        }
    }
    if (mode == "extract") np__add_env(&env, "KD_EXTR", "");
    for (const auto &[name, value] : options)
        np__add_env_dupok(&env, name.c_str(), value.c_str());
    kd::ndmpd::data_globals().trees = first;
    int err = 0;
    if (!qtar__env_options(env, &err)) return 5;
    np__free_env_list(&env);
    qtar_engine_settings *s = qtar__engine_settings();
    if (!key_hex.empty()) {
        s->encrypt = 1;
        // Two digits make a byte: "0aff" gives length 2 and the bytes 10 and 255.
        s->key_length = static_cast<int>(key_hex.size() / 2);
        for (int i = 0; i < s->key_length; i++)
            s->key[i] = static_cast<unsigned char>(hex_value(key_hex[2 * i]) * 16 +
                                                   hex_value(key_hex[2 * i + 1]));
    }
    const int rc = run_restore(mode);
    // The trees live in storage, a local, so the global pointer is dropped before they go.
    kd::ndmpd::data_globals().trees = nullptr;
    std::fclose(g_out_index);
    close(g_in);
    SvcTermCxt(&cxt);
    kd_test::term_service_modules();
    return rc;
}

namespace kd_test
{

// Overlapping matches count, as the search resumes one character on: "aa" is found twice in "aaa".
int RestoreResult::count(const std::string &text) const
{
    int n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        n++;
    return n;
}

RestoreResult RestoreRun::restore(const std::string &image_file,
                                  const std::vector<std::string> &items)
{
    RestoreResult out;
    std::vector<std::string> args = {name, image_file, restore_index_path};
    args.insert(args.end(), items.begin(), items.end());
    EXPECT_TRUE(reader.start("engine_restore", args));
    std::string logs;
    int wait_status = 0;
    for (bool ended = false;;) {
        if (reader.wait_exit(&wait_status, std::chrono::milliseconds(10))) ended = true;
        // Taken once more after the exit is seen, so posts queued just before the end are still
        // collected.
        logs += kd_test::take_log_posts(area, &pw);
        if (ended) break;
    }
    out.output = reader.output() + logs;
    std::istringstream lines(exists(restore_index_path) ? read_file(restore_index_path) : "");
    for (std::string line; std::getline(lines, line);)
        out.index.push_back(line);
    // Only the helper's own output is searched for results, not the logs. A helper that left early
    // printed none, and the fields keep their defaults.
    std::istringstream said_lines(reader.output());
    for (std::string line; std::getline(said_lines, line);) {
        if (line.rfind("status ", 0) == 0) out.exit_value = std::atoi(line.c_str() + 7);
        if (line.rfind("notfound ", 0) == 0) out.not_found = std::atoi(line.c_str() + 9);
        if (line.rfind("blocks ", 0) == 0) out.blocks_read = std::atoi(line.c_str() + 7);
    }
    out.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return out;
}

// Names and links longer than 100 bytes are cut to their fields.
std::string ustar_header(const std::string &name, char type, int64_t size, const std::string &link,
                         int mode)
{
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    char size_field[16];
    std::snprintf(size_field, sizeof size_field, "%011llo", static_cast<unsigned long long>(size));
    // Copied as 12 bytes so that a 12-digit size, from 8 GiB on, keeps its last digit; printing
    // straight into the field would lose it to the terminator.
    std::memcpy(h.data() + 124, size_field, 12);
    std::snprintf(h.data() + 136, 12, "%011o", 1700000000);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    // The checksum is defined over a header whose own checksum field holds spaces, so they go in
    // before the sum and after all other fields.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

// Empty data stays empty, 512 bytes stay 512, and 513 become 1024.
std::string records(const std::string &data)
{
    std::string out = data;
    out.resize((data.size() + 511) / 512 * 512, '\0');
    return out;
}

std::string finish_image(std::string image)
{
    image += std::string(1024, '\0');
    const size_t block = static_cast<size_t>(kBackupRecordsPerBlock) * 512;
    // read_block refuses a partial block, so without this padding the tail of the image would
    // never reach the engine.
    image.resize((image.size() + block - 1) / block * block, '\0');
    return image;
}

} // namespace kd_test
