// The restore description file into the session's name list.
#include <cstdio>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_rdf.h"

namespace
{

// Renders the position bytes as hex for the debug line only, so 01 A0 gives "01A0". The text stops
// at 42 digits, which means bytes after the 21st are not shown.
std::string position_text(const rdf_record &r)
{
    if (r.position_len == 0) return "missing";
    std::string s;
    char b[3];
    for (int i = 0; i < r.position_len && s.size() + 2 <= 42; ++i) {
        std::snprintf(b, sizeof b, "%02X", r.position[i]);
        s += b;
    }
    return s;
}

std::string inode_text(uint64_t inode)
{
    char b[40] = "";
    // The low half is padded to eight digits when there is a high half: inode 4294967298 has
    // halves 1 and 2 and prints as 0x100000002. Inode 0 adds nothing to the line.
    auto hi = static_cast<unsigned>(inode >> 32), lo = static_cast<unsigned>(inode);
    if (hi)
        std::snprintf(b, sizeof b, ", inode 0x%X%08X", hi, lo);
    else if (lo)
        std::snprintf(b, sizeof b, ", inode 0x%X", lo);
    return b;
}

// Ties rdf__term to the scope, so that each early return of the reader also ends the library's
// use.
struct RdfInit {
    RdfInit() { rdf__init(); }
    ~RdfInit() { rdf__term(); }
};

} // namespace

extern "C" int qtar__read_rdf_file(const char *path, qtar_options *opts, int mode,
                                   qtar_rdf_summary *summary)
{
    RdfInit init;
    *summary = qtar_rdf_summary{};
    rdf_file *f = nullptr;
    int version = 0, fields = 0, err = 0;
    if (!rdf__open(path, &f, &version, &fields, &err)) {
        cverror("can't open RDF %s - %s\n", path, er__get_error(err));
        return QTAR_STATUS_CLI;
    }
    if (version != RDF_VERSION) {
        rdf__close(f, &err);
        cverror("RDF file version %d, we understand %d\n", version, RDF_VERSION);
        return QTAR_STATUS_RDF_VERSION;
    }
    rdf_record rec;
    while (rdf__read_record(f, &rec, &err)) {
        // An empty restore_as is handed on as null. When a name is refused, the names added before
        // it stay in the options' list.
        if (int st = kd::qtar::add_name(opts, mode, rec.name,
                                        rec.restore_as[0] ? rec.restore_as : nullptr, nullptr,
                                        rec.position, rec.position_len, rec.inode)) {
            rdf__close(f, &err);
            return st;
        }
        ++summary->records;
        if (rec.position_len > 0) ++summary->positioned;
        if (opts->debug)
            cvdebugnt("    RRDF: restore \"%s\" as \"%s\", pos %s%s\n", rec.name, rec.restore_as,
                      position_text(rec).c_str(), inode_text(rec.inode).c_str());
    }
    // The loop ends at end of file and on a failure alike, and only err tells them apart. It is
    // copied first because rdf__close writes to the same variable.
    if (int read_err = err; read_err != RDF_ERR_EOF) {
        rdf__close(f, &err);
        cverror("can't read RDF %s - %s\n", path, er__get_error(read_err));
        return QTAR_STATUS_SYSTEM;
    }
    if (!rdf__close(f, &err)) {
        cverror("can't close RDF %s - %s\n", path, er__get_error(err));
        return QTAR_STATUS_SYSTEM;
    }
    // One record without position bytes is enough to rule this out, because qtar__next_position
    // skips such entries and would never reach it: 2 positioned out of 3 keeps the position
    // string. An empty RDF keeps it too.
    if (summary->records > 0 && summary->positioned == summary->records) {
        summary->by_positions = 1;
        opts->position = nullptr;
    }
    return 0;
}

extern "C" int qtar__read_rdf(qtar_options *opts, int mode)
{
    if (int st = kd::qtar::init_objects_once()) qtar__early_exit(st);
    char path[1025];
    int err = 0;
    if (!cvcf__build_name(CVCF_NK_RDF, opts->rdf, path, sizeof path, 0, &err)) {
        cverror("can't open RDF %s - %s\n", opts->rdf, er__get_error(err));
        qtar__early_exit(QTAR_STATUS_CLI);
    }
    qtar_rdf_summary summary;
    if (int st = qtar__read_rdf_file(path, opts, mode, &summary)) qtar__early_exit(st);
    return summary.by_positions;
}
