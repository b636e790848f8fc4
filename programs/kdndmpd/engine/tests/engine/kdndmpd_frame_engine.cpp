// kdndmpd with the archive engine's frame in its engine table, as the
// program has it, and stand-ins for the archive's creation and reading
// that drive the frame. The first tree's name says what they do:
// "records=N" writes N records (record i filled with 'a' + i % 26) or reads
// and checks them; "exit=S" then leaves through cvexit with S; "short"
// hands the exchange a block one record short. A backup first tells the
// options it was given ("frame engine: options ...") and writes the index
// records "Z" of the tree's name and " " of the name "a\b<newline>c". Any other name is a
// path: each tree is expanded as a backup would, and told in a LOG.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

namespace
{

struct Command {
    int records = -1, exit = -1; // exit: none when below 0
    bool short_block = false;
};

Command parse(const char *name)
{
    Command c;
    if (std::sscanf(name, "records=%d", &c.records) != 1) return c;
    if (const char *e = std::strstr(name, "exit=")) c.exit = std::atoi(e + 5);
    c.short_block = std::strstr(name, "short") != nullptr;
    return c;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SvcndmpdLog(ndmpdSvcGetCxt(0), 0, 0, "frame engine: %s\n", text);
}

void init_dir_sort() {}

int expand(const bt_tree *trees)
{
    for (const bt_tree *t = trees; t != nullptr; t = t->next) {
        qtar_bdf_tree tree{};
        qtar__bdf_tree_of(t, &tree);
        const int expanded = expand_bdf_paths(&tree, 0);
        say("tree %s kind %d expanded %d stemmed %d paths %d status %d", tree.name, tree.kind,
            expanded, tree.wildcard_stemmed, tree.path_count, tree.status);
        qtar__free_bdf_tree(&tree);
    }
    return 0;
}

int create_archive(bt_tree *trees, int)
{
    say("session time set %d", qtar__start_time() != 0);
    const qtar_engine_settings *s = qtar__engine_settings();
    say("options client %s level %d given %d index %d name type %d job %s", s->client, s->level,
        s->level_given, s->index, s->name_type, s->job != nullptr ? s->job : "-");
    // With KD_INDEX the tree and one entry whose name needs escaping.
    index_write('Z', trees->name);
    index_write(' ', "a\\b\nc");
    const Command c = parse(trees->name);
    if (c.records < 0) return expand(trees);
    for (int i = 0; i < c.records; i++) {
        char *r = qtar__current_record();
        if (r == nullptr) return QTAR_EXIT_INTERNAL;
        std::memset(r, 'a' + i % 26, QTAR_RECORD);
        std::memcpy(r, &i, sizeof i);
        qtar__use_records(r + QTAR_RECORD - 1);
    }
    if (c.short_block) qtar__next_block(qtar__records_used() * QTAR_RECORD - QTAR_RECORD);
    if (c.exit >= 0) cvexit(c.exit);
    return 0;
}

int dsread_and(ndmpd_entry_routine, int *exit_value)
{
    const bt_tree *trees = ndmpdDataTrees();
    const Command c = parse(trees->name);
    int same = 0;
    for (int i = 0; i < c.records; i++) {
        char *r = qtar__current_record();
        if (r == nullptr) return 0; // the engine has left: its status goes up
        std::string expected(QTAR_RECORD, static_cast<char>('a' + i % 26));
        std::memcpy(expected.data(), &i, sizeof i);
        same += std::memcmp(r, expected.data(), QTAR_RECORD) == 0 ? 1 : 0;
        qtar__use_records(r + QTAR_RECORD - 1);
    }
    say("read %d records, %d as written", c.records, same);
    if (c.exit >= 0) cvexit(c.exit);
    *exit_value = same == c.records ? 0 : QTAR_EXIT_CORRUPT;
    return 0;
}

int list_entry(void *, int *)
{
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ndmpd_engine e{};
    qtar__fill_engine(&e);
    e.qtar__init_dir_sort = init_dir_sort;
    e.create_archive = create_archive;
    e.dsread_and = dsread_and;
    e.qtar__list_archive_entry = list_entry;
    // A recover without this system's options (another maker's DMA) extracts.
    e.extract_archive = list_entry;
    ndmpdSetEngine(&e);
    return ndmpdMain(argc, argv);
}
