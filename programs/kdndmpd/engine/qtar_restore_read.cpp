// The read loop of a recover: headers taken record by record, damaged ones
// stepped over, pseudo entries kept for what follows, unwanted entries
// skipped (cataloged with index output), and every wanted one handed to
// the entry routine.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"
#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using kd::qtar::restore_state;
using kd::qtar::RestoreState;

constexpr int kQmtZeroBytes = 48;
constexpr const char *kSectionEnds[QTAR_SKIP_COUNT] = {"###MSEXEND", "###EX2KEND", "###MSADEND",
                                                       "###MSCCEND", "###MSCSEND", "###MSSMEND"};

enum class Mode { Extract, List, Index };

// Skips the entry's data; false when the archive ended inside it.
bool skip_entry(const qtar_read_entry &e)
{
    if (e.typeflag == LF_TRVQMT_V2) return skip_qmt_file() != 0;
    return skip_file(kd::qtar::data_bytes(e)) != 0;
}

// A section of the pending multi-section file: its name, '/', a number.
bool continues_multipart(const RestoreState &s, const char *name)
{
    if (!s.multipart) return false;
    const size_t n = s.multipart_name.size();
    if (std::strncmp(name, s.multipart_name.c_str(), n) != 0 || name[n] != '/' || name[n + 1] == 0)
        return false;
    for (const char *p = name + n + 1; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void end_multipart(Mode mode)
{
    RestoreState &s = restore_state();
    if (!s.multipart) return;
    s.multipart = false;
    if (mode == Mode::Extract) kd::qtar::close_multipart();
}

bool is_pseudo(char type)
{
    return type == LF_VERSION || type == LF_PATH || type == LF_ALEVEL || type == LF_PREVDATE ||
           type == LF_NAMETYPE || type == LF_CWD;
}

// What the selection is asked about: not the image's own control entries.
bool names_a_file(char type)
{
    return !is_pseudo(type) && type != LF_EOP && type != LF_PAD && type != LF_LABEL &&
           type != LF_ATTRIBUTES && type != LF_NTSTREAM;
}

// A pseudo entry: its text kept, listed, cataloged.
bool take_pseudo(qtar_read_entry &e)
{
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    std::string text;
    if (e.q.size > 0) {
        if (e.q.size > QTAR_ENTRY_PATH_MAX) return skip_file(e.q.size) != 0;
        char buf[QTAR_ENTRY_PATH_MAX + 1];
        if (read_from_archive(e.q.size, buf) == nullptr) return false;
        text = buf;
    }
    qtar_codec_settings *codec = qtar__codec_settings();
    if (e.typeflag == LF_VERSION) s.version = text;
    if (e.typeflag == LF_CWD) s.cwd = text;
    if (e.typeflag == LF_PATH) s.path = text;
    codec->version_text = s.version.c_str();
    codec->cwd_text = s.cwd.c_str();
    codec->path_text = s.path.c_str();
    int is_ustar = 0;
    qtar__decode_header(e.header, &e.q, &is_ustar, 0);
    if (st->verbose > 1)
        qtar__list_entry(e.header, 1, &e.q, e.q.size, text.empty() ? nullptr : text.c_str());
    if (qtar__index_active()) write_path(&e.q, 0, e.typeflag);
    return true;
}

// A PAD entry in an extraction: when it is the names listing of the
// directory just made and the restore brings back a latest state (images
// restored one after another, the later over the earlier), the names that
// directory no longer held when the image was made go; otherwise it is
// padding. false when the archive ended inside it.
bool take_names_listing(const qtar_read_entry &e)
{
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    const std::string dir = std::move(s.listable);
    s.listable.clear();
    if (dir.empty() || !st->incr_restore || st->keep_existing_files ||
        std::strcmp(e.q.path, kd::qtar::kNamesListingName) != 0 || e.q.size <= 0 ||
        static_cast<uint64_t>(e.q.size) > kd::qtar::kNamesListingMax)
        return skip_entry(e);
    std::vector<char> data(static_cast<size_t>(e.q.size) + 1);
    if (read_from_archive(static_cast<int>(e.q.size), data.data()) == nullptr) return false;
    int64_t basis = 0;
    std::set<std::string> held;
    if (kd::qtar::read_names_listing(data.data(), static_cast<size_t>(e.q.size), &basis, &held))
        kd::qtar::drop_unlisted_names(dir, s.listable_dest, basis, held);
    else if (st->debug)
        cvdebug("    EXAR: the names listing after %s does not read\n", dir.c_str());
    return true;
}

struct Loop {
    int (*routine)(void *, int *);
    int *exit_value;
    Mode mode;
    std::vector<unsigned char> attributes;
    bool multipart_wanted = false; // the pending multi-section file's sections go to the routine
};

// A catalog read takes the whole image; extraction and listing take what
// the selection names, even when they catalog too.
bool wanted(const Loop &loop, const char *name)
{
    return loop.mode == Mode::Index || qtar__match_selection(name) != 0;
}

// An entry the selection leaves out: skipped, and with index output
// cataloged as a catalog read does, so that the catalog of the image is
// whole whatever was restored. false when the archive ended inside it.
bool pass_over(qtar_read_entry &e)
{
    if (!qtar__engine_settings()->index || e.typeflag == LF_NTSTREAM) return skip_entry(e);
    int result = 0;
    qtar__index_archive_entry(&e, &result);
    return !restore_state().eof;
}

} // namespace

namespace kd::qtar
{

int64_t data_bytes(const qtar_read_entry &e)
{
    switch (e.typeflag) {
    case LF_LINK:
    case LF_DIR:
    case LF_FIFO:
        return 0;
    default:
        return e.q.size;
    }
}

RestoreState &restore_state()
{
    static RestoreState s;
    return s;
}

void reset_restore_state()
{
    RestoreState &s = restore_state();
    close_decipher();
    if (s.multipart_file != nullptr) close_multipart();
    forget_entry_parent();
    reset_sources();
    s = RestoreState{};
}

bool decipher(unsigned char *data, int n)
{
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    if (s.cipher == nullptr) {
        qse_key key{};
        const unsigned char *record = settings_key(st, sizeof key);
        if (record == nullptr) return false;
        std::memcpy(&key, record, sizeof key);
        int err = 0;
        const bool opened = qse__open_cipher(key, 1, &s.cipher, &err) != 0;
        explicit_bzero(&key, sizeof key);
        if (!opened) return false;
    }
    int err = 0;
    return qse__run_cipher(s.cipher, n, data, data, &err) != 0;
}

void close_decipher()
{
    qse__close_cipher(&restore_state().cipher);
}

} // namespace kd::qtar

extern "C" char *read_from_archive(int n, char *buffer)
{
    const char *tag = "CVth/read_from_archive/name";
    if (n < 0) n = 0;
    char *out = buffer != nullptr
                    ? buffer
                    : static_cast<char *>(qtar__malloc(static_cast<size_t>(n) + 1, tag));
    if (out == nullptr) return nullptr;
    int got = 0;
    while (got < n) {
        char *r = qtar__current_record();
        if (r == nullptr) {
            restore_state().eof = true;
            if (buffer == nullptr) qtar__free(out, tag);
            return nullptr;
        }
        const int chunk = static_cast<int>(std::min<int64_t>(n - got, qtar__block_end() - r));
        std::memcpy(out + got, r, static_cast<size_t>(chunk));
        got += chunk;
        qtar__use_records(r + chunk - 1);
    }
    out[n] = 0;
    return out;
}

extern "C" int skip_file(int64_t bytes)
{
    while (bytes > 0) {
        char *r = qtar__current_record();
        if (r == nullptr) {
            cverror("skip_file:    unexpected EOF on backup image file\n");
            restore_state().eof = true;
            return 0;
        }
        const int64_t n = std::min<int64_t>(bytes, qtar__block_end() - r);
        qtar__use_records(r + n - 1);
        bytes -= n;
    }
    return 1;
}

extern "C" int skip_qmt_file(void)
{
    static const char zeros[kQmtZeroBytes] = {};
    for (;;) {
        char *r = qtar__current_record();
        if (r == nullptr) {
            cverror("skip_qmt_file:    unexpected EOF on backup image file\n");
            restore_state().eof = true;
            return 0;
        }
        const bool last = std::memcmp(r, zeros, kQmtZeroBytes) == 0;
        qtar__use_records(r + QTAR_RECORD - 1);
        if (last) return 1;
    }
}

extern "C" void qtar__set_section_skip(int source, int on)
{
    if (source >= 0 && source < QTAR_SKIP_COUNT) restore_state().skip[source] = on != 0;
}

extern "C" int dsread_and(int (*routine)(void *entry, int *result), int *exit_value)
{
    using kd::qtar::reset_restore_state;
    reset_restore_state();
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    const bt_settings *request = ndmpdDataSettings();
    Loop loop{routine,
              exit_value,
              routine == extract_archive             ? Mode::Extract
              : routine == qtar__index_archive_entry ? Mode::Index
                                                     : Mode::List,
              {}};
    *exit_value = -1;
    s.started = true;
    if (loop.mode == Mode::Extract) ntdb__init_managers();
    kd::qtar::load_selection();
    s.decrypt =
        st->encrypt || (request != nullptr && request->encrypt && request->encrypt_kind == 1);
    const bool position_marks = st->position_quantum_on && st->index;
    bool ignore_zeros = st->ignore_zero_recs || (request != nullptr && request->label_version > 9);
    if (request != nullptr && request->skip_records > 0)
        skip_file(static_cast<int64_t>(request->skip_records) * QTAR_RECORD);

    bool at_start = true, bad_run = false, after_zeros = false;
    qtar_read_entry e;
    for (;;) {
        if (position_marks &&
            st->bytes_since_position >= static_cast<uint32_t>(st->position_quantum)) {
            qtar__index_position(SvcndmpdGetByteCount());
            qtar__engine_settings()->bytes_since_position = 0;
        }
        std::memset(&e, 0, sizeof e);
        char *r = nullptr;
        const int got = qtar__read_header(&r, &e.q);
        if (got == QTAR_HEADER_NONE) break;
        if (got == QTAR_HEADER_BAD) {
            qtar__use_records(r + QTAR_RECORD - 1);
            if (at_start) {
                cvinfo("Info: hmm, this doesn't look like a tar archive.\n");
            } else if (!bad_run) {
                if (!(after_zeros && ignore_zeros))
                    cverror(after_zeros ? "error after reading record of zeros.\n"
                                        : "error after reading header record.\n");
                cverror("checksum error -- skipping to next file header...\n");
            }
            at_start = false;
            bad_run = true;
            continue;
        }
        if (got == QTAR_HEADER_EOF) {
            qtar__use_records(r + QTAR_RECORD - 1);
            if (!ignore_zeros && !bad_run) break;
            after_zeros = true;
            bad_run = false;
            at_start = false;
            continue;
        }
        at_start = bad_run = after_zeros = false;
        std::memcpy(e.header, r, QTAR_RECORD);
        e.typeflag = r[QTAR_OFF_TYPEFLAG];
        qtar__use_records(r + QTAR_RECORD - 1);
        if (st->debug) cvdebug("dsread_and: pathname read %s\n", e.q.path);

        // A declined section: everything up to its end marker goes.
        int skipping = -1;
        for (int i = 0; i < QTAR_SKIP_COUNT && skipping < 0; i++)
            if (s.skip[i]) skipping = i;
        if (skipping >= 0) {
            if (std::strcmp(e.q.path, kSectionEnds[skipping]) == 0) s.skip[skipping] = false;
            if (!skip_entry(e)) break;
            continue;
        }

        if (loop.mode == Mode::List && st->verbose >= 3 && !st->index) {
            if (e.typeflag == LF_EOB) break;
            // Every header is listed, yet the trees asked for are still
            // looked for: a tree the image holds is not "not found".
            if (names_a_file(e.typeflag)) qtar__match_selection(e.q.path);
            int result = 0;
            routine(&e, &result);
            qtar__merge_status(exit_value, result);
            continue;
        }
        if (e.typeflag == LF_EOB) break;
        if (e.typeflag == LF_EOP) continue;
        if (e.typeflag == LF_PAD && loop.mode == Mode::Extract) {
            if (!take_names_listing(e)) break;
            continue;
        }
        // Only the entry right after a directory may be its listing.
        s.listable.clear();
        if (e.typeflag == LF_PAD || (e.typeflag == LF_LABEL && st->index) ||
            (e.typeflag == LF_NTSTREAM && loop.mode != Mode::Extract)) {
            if (!skip_entry(e)) break;
            continue;
        }
        if (e.typeflag == LF_ATTRIBUTES) {
            if (e.q.size < 0 || e.q.size > NTFS_RECORD_MAX) {
                if (!skip_file(e.q.size)) break;
                continue;
            }
            loop.attributes.resize(static_cast<size_t>(e.q.size) + 1);
            if (read_from_archive(e.q.size, reinterpret_cast<char *>(loop.attributes.data())) ==
                nullptr)
                break;
            loop.attributes.pop_back();
            continue;
        }
        if (is_pseudo(e.typeflag)) {
            if (!take_pseudo(e)) break;
            continue;
        }

        // A section goes where its file went: the selection is asked once,
        // for the MULTIPART entry.
        const bool section = continues_multipart(s, e.q.path);
        if (!section) end_multipart(loop.mode);
        const bool want = section ? loop.multipart_wanted : wanted(loop, e.q.path);
        if (e.typeflag == LF_MULTIPART) {
            s.multipart = true;
            s.multipart_name = e.q.path;
            while (s.multipart_name.size() > 1 && s.multipart_name.back() == '/')
                s.multipart_name.pop_back();
            s.section_offset = 0;
            loop.multipart_wanted = want;
        }
        if (section) {
            e.section = 1;
            e.offset = s.section_offset;
            s.section_offset += e.q.size;
        }
        if (!want) {
            loop.attributes.clear();
            // A catalog covers the whole image, so indexing reads to its end.
            if (st->extract_once && !st->index && !s.trees.empty() &&
                s.found == static_cast<int>(s.trees.size())) {
                if (st->debug) cvdebug("RAND: all paths found, ending early\n");
                break;
            }
            if (!pass_over(e)) break;
            continue;
        }
        e.attributes = loop.attributes.empty() ? nullptr : loop.attributes.data();
        e.attributes_length = static_cast<int>(loop.attributes.size());
        int result = 0;
        routine(&e, &result);
        qtar__merge_status(exit_value, result);
        loop.attributes.clear();
        if (s.eof || qtar__exit_status() != 0) break;
    }
    if (qtar__exit_status() != 0) {
        // Left from inside the read: nothing more is written, and neither
        // an unfinished file in sections nor the directories get their
        // attributes.
        if (nt_entry *ne = s.multipart_file; ne != nullptr) {
            s.multipart_file = nullptr;
            ntops__clear(ne);
            delete ne;
        }
        kd::qtar::close_decipher();
        s.started = false;
        return 0;
    }
    end_multipart(loop.mode);
    if (loop.mode == Mode::Extract) {
        finish_dirs();
        if (s.dirs_failed) qtar__merge_status(exit_value, QTAR_ENTRY_DIR_ATTRS);
    }
    kd::qtar::close_decipher();
    s.started = false;
    if (s.eof) *exit_value = QTAR_EXIT_CORRUPT;
    if (*exit_value == -1) *exit_value = 0;
    return loop.mode == Mode::Index ? 0 : qtar__report_not_found();
}
