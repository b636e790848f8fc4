// The backup driver's loop over the backup description's entries: before
// and after programs around each entry's NDMP backup, and the session
// status combined from the entries' outcomes.
#include <cstring>

#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_backup_entries.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

constexpr int kStatusProgram = 11;

bool one_of(int v, std::initializer_list<int> set)
{
    for (int x : set)
        if (v == x) return true;
    return false;
}

// Runs the entry's items of the kinds given; the first failing program's
// text, or null when all went well.
const char *run_items(const qtar_bdf_entry *e, const char *kinds, const char *client, int status)
{
    for (const qtar_attachment *a = e->attachments; a != nullptr; a = a->next) {
        if (a->text == nullptr || a->text[0] == 0) continue;
        const char k = a->text[0];
        const bool program = std::strchr(kinds, k) != nullptr;
        if (!program && k != 'S' && k != 'U') continue;
        if (!qtar__run_attachment(a->text, client, e->path, status) && program) return a->text + 1;
    }
    return nullptr;
}

} // namespace

extern "C" void qtar__combine_status(int *combined, int n)
{
    const int c = *combined;
    int out;
    if (c == -1) {
        out = n;
    } else if (c == 0) {
        out = n == 0 ? 0 : (n == 2 || n == 100) ? 100 : 112;
    } else if (one_of(c, {2, 97, 115})) {
        out = n == 0 ? 112 : one_of(n, {2, 97, 115}) ? c : n == 100 ? 100 : 94;
    } else if (c == 100) {
        out = one_of(n, {0, 2, 97, 115, 100}) ? 100 : 94;
    } else if (c == 94) {
        out = one_of(n, {0, 100, 112}) ? 112 : 94;
    } else if (c == 112) {
        out = 112;
    } else {
        out = n == 0 ? 112 : 94;
    }
    *combined = out;
}

extern "C" int qtar__append_archive(void)
{
    cvprintf("append to backup image not implemented\n");
    return 0;
}

extern "C" int qtar__backup_entries(qtar_bdf_entry *first, int combined, int level)
{
    const kd::qtar::Session &s = kd::qtar::session();
    const char *client = s.client.c_str();
    for (qtar_bdf_entry *e = first; e != nullptr; e = e->next) {
        e->level = level;
        e->completion |= QTAR_PATH_STARTED;
        auto finish = [&](int status) {
            e->status = status;
            e->completion |= QTAR_PATH_COMPLETED;
            const int was = combined;
            qtar__combine_status(&combined, status);
            if (combined != was)
                cvdebugnt(
                    "    CREA: as a result of this backup, exit value changed from %d to %d\n", was,
                    combined);
        };
        if (const char *failed = run_items(e, "Bb", client, 0)) {
            cverror("backup of %s was suppressed due to an error running \"%s\".\n", e->path,
                    failed);
            finish(kStatusProgram);
            break;
        }
        if (s.ndmp_client) qtar__expand_bdf_paths(e, 0);
        qtarndmp_backup_entry be{};
        be.path = e->path;
        be.level = e->level;
        qtarndmp__backup_path(&be, nullptr, nullptr, -1);
        if (const char *failed = run_items(e, "Aa", client, be.status)) {
            cverror("backup of %s is incomplete due to an error running \"%s\".\n", e->path,
                    failed);
            finish(kStatusProgram);
            break;
        }
        finish(be.status);
    }
    return combined;
}
