// kdndmpd with a test engine in its engine table, for the data service's
// tests. The first tree's name says what it does: "blocks=N seed=K
// exit=S" writes (backup) or reads and checks (recover) N blocks of a
// pattern made from K, then leaves through the engine exit with S when S
// is given. A recover tells the DMA what it read in a LOG:
// "test engine: read N blocks, M as written".
// With KDNDMPDTESTINTERFACES=N the host has N interfaces of its own, all
// up, at 10.1.0.1 onward (as many as the mover's listen answers, beyond
// what one message slot holds).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace
{

unsigned char *g_start = nullptr, *g_current = nullptr, *g_end = nullptr;
// The buffers of this backup that hold the pattern.
std::vector<unsigned char *> g_patterned;
unsigned g_blocks = 0, g_seed = 0;
int g_exit = 0;

uint32_t block_size()
{
    ndmpd_svc_context *cxt = ndmpdSvcGetCxt(0);
    return cxt->data->records_per_block * 512;
}

// One pattern of the block size made once, each block stamped with its
// number: the engine costs little beside the transfer it feeds. A backup's
// buffers keep what the engine put there (the data service's own buffer,
// the slots of the local path), so a buffer that holds the pattern already
// gets only its new stamp.
void fill(unsigned char *b, uint32_t size, unsigned block, bool reuse)
{
    static std::vector<unsigned char> base;
    static unsigned base_seed = ~0u;
    if (base.size() != size || base_seed != g_seed) {
        base.resize(size);
        for (uint32_t i = 0; i < size; ++i)
            base[i] = static_cast<unsigned char>((i * 131 + g_seed + i / 977) % 251);
        base_seed = g_seed;
        g_patterned.clear();
    }
    bool known = false;
    for (unsigned char *p : g_patterned)
        known = known || p == b;
    if (!reuse || !known) {
        std::memcpy(b, base.data(), size);
        if (reuse && g_patterned.size() < 256) g_patterned.push_back(b);
    }
    std::memcpy(b, &block, size < sizeof block ? size : sizeof block);
}

void parse(const char *name)
{
    g_blocks = 0;
    g_seed = 0;
    g_exit = 0;
    std::sscanf(name, "blocks=%u seed=%u exit=%d", &g_blocks, &g_seed, &g_exit);
}

int get_block_buffer(int restore)
{
    g_start = g_current = SvcndmpdGetBuf(0);
    if (g_start == nullptr) return 0;
    g_end = restore ? g_start : g_start + block_size();
    return 1;
}

// The exchange takes the block's start and gives the next block.
int next_block(int size)
{
    unsigned char *block = g_start, *start = nullptr, *end = nullptr;
    if (!SvcndmpdNextBlock(&block, static_cast<uint32_t>(size), &start, &end)) return 0;
    g_start = g_current = block;
    g_end = end;
    return 1;
}

int records_used()
{
    return static_cast<int>((g_current - g_start) / 512);
}

void clear_block_rest()
{
    std::memset(g_current, 0, static_cast<size_t>(g_end - g_current));
    g_current = g_end;
}

// The header codec over this engine's block.
char *start_header(qtar_entry *entry, const char *name, char *record)
{
    if (record == nullptr) {
        if (g_current >= g_end) return nullptr;
        record = reinterpret_cast<char *>(g_current);
    }
    return qtar__start_header(entry, name, record);
}

void finish_header(qtar_entry *, char *record)
{
    qtar__set_checksum(record);
    g_current = reinterpret_cast<unsigned char *>(record) + QTAR_RECORD;
}

void init_dir_sort() {}

int create_archive(bt_tree *tree, int)
{
    parse(tree->name);
    // The key record KDN SET_ENCRYPTKEY left, for the tests that check it
    // arrived byte for byte.
    const qtar_engine_settings *s = qtar__engine_settings();
    if (s->key_length > 0) {
        std::string hex;
        for (int i = 0; i < s->key_length; ++i) {
            char h[3];
            std::snprintf(h, sizeof h, "%02X", s->key[i]);
            hex += h;
        }
        SvcndmpdLog(ndmpdSvcGetCxt(0), 0, 0, "test engine: key %s\n", hex.c_str());
    }
    g_patterned.clear();
    const uint32_t size = block_size();
    for (unsigned i = 0; i < g_blocks; ++i) {
        fill(g_start, size, i, true);
        g_current = g_end;
        if (!next_block(static_cast<int>(size))) return 93;
    }
    if (g_exit != 0) ndmpdDataEngineExit(g_exit);
    return 0;
}

int list_entry(void *, int *)
{
    return 0;
}

int dsread_and(ndmpd_entry_routine, int *exit_value)
{
    const bt_tree *trees = ndmpdDataTrees();
    parse(trees != nullptr ? trees->name : "");
    const uint32_t size = block_size();
    unsigned read = 0, same = 0;
    std::vector<unsigned char> expected(size);
    for (unsigned i = 0; i < g_blocks; ++i) {
        if (!next_block(static_cast<int>(size))) break;
        ++read;
        fill(expected.data(), size, i, false);
        if (std::memcmp(g_start, expected.data(), size) == 0) ++same;
    }
    SvcndmpdLog(ndmpdSvcGetCxt(0), 0, 0, "test engine: read %u blocks, %u as written\n", read,
                same);
    if (g_exit != 0) ndmpdDataEngineExit(g_exit);
    *exit_value = read == g_blocks ? 0 : 52;
    return 0;
}

int kd_extr()
{
    return 0;
}

int g_interfaces = 0;

int interfaces(int, nd_iface_list **out, int, int *err)
{
    std::string text;
    for (int i = 0; i < g_interfaces; ++i) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "%s02-00-00-00-%02X-%02X,10.1.%d.%d", i != 0 ? "," : "",
                      (i >> 8) & 0xFF, i & 0xFF, (i + 1) / 256, (i + 1) % 256);
        text += entry;
    }
    return nd__decode_iface_list(text.c_str(), out, err);
}

// The interface list of KDNDMPDTESTIFACELIST, in its text form.
int listed_interfaces(int, nd_iface_list **out, int, int *err)
{
    const char *text = std::getenv("KDNDMPDTESTIFACELIST");
    return nd__decode_iface_list(text != nullptr ? text : "", out, err);
}

} // namespace

int main(int argc, char **argv)
{
    ndmpd_engine e{};
    e.qtar__init_dir_sort = init_dir_sort;
    e.create_archive = create_archive;
    e.dsread_and = dsread_and;
    e.qtar__list_archive_entry = list_entry;
    // A recover without this system's options (another maker's DMA) extracts.
    e.extract_archive = list_entry;
    e.qtar__get_block_buffer = get_block_buffer;
    e.qtar__records_used = records_used;
    e.qtar__clear_block_rest = clear_block_rest;
    e.qtar__next_block = next_block;
    e.qtar__start_header = start_header;
    e.qtar__finish_header = finish_header;
    e.kd_extr = kd_extr;
    ndmpdSetEngine(&e);
    if (const char *n = std::getenv("KDNDMPDTESTINTERFACES")) {
        g_interfaces = std::atoi(n);
        if (g_interfaces > 0) kd::ndmpd::set_interface_source(interfaces);
    }
    if (std::getenv("KDNDMPDTESTIFACELIST") != nullptr)
        kd::ndmpd::set_interface_source(listed_interfaces);
    return ndmpdMain(argc, argv);
}
