// catxcr: shows job transcripts, filtered by level and message number, cut
// to their first or last lines, and follows running jobs as their
// transcripts grow. An input request at the current end of a transcript is
// answered with a line typed at the terminal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/background_io.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/jobs/internal/kdtool_transcripts_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::XcrReader;

constexpr int kBlock = 4096;
constexpr int kTailBlock = 128;
constexpr int kDelays[] = {250, 250, 250, 250, 1000, 1000, 1000, 1000, 4000};
constexpr int kLastBackoff = 8;
constexpr int kAnswerMax = 1024;
constexpr int kSeparatorWidth = 79;

std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();
std::string g_last_job;

// A line as the header describes it: a line without a valid header is a
// level 9 message, number 0, with its line end.
struct Parsed {
    bool prompt = false;
    int level = 9;
    unsigned number = 0;
    bool end = true;
    const char *text = nullptr;
};

Parsed parse(const char *line)
{
    Parsed p;
    p.text = line;
    qbio_line_header h{};
    if (qbio__parse_line_header(line, &h) != QBIO_HEADER_LEN) return p;
    p.text = line + QBIO_HEADER_LEN;
    p.prompt = h.kind == QBIO_LINE_PROMPT;
    p.level = h.kind_char == '@' ? 0 : h.level;
    p.number = h.number;
    p.end = h.end != 0;
    return p;
}

// Whether the reader has used every byte of its transcript: the next block
// is read ahead to tell.
bool fill(XcrReader *r);
bool at_end(XcrReader *r)
{
    return r->pos >= r->have && !fill(r);
}

void out(const char *format, const char *text)
{
    tio__printf(CVT_LEVEL_GUI_MARKER, format, text);
}

void print_prefix(XcrReader *r, unsigned number)
{
    const cvt_xcr_options *o = r->options;
    if (r->partial) return;
    if (o->jobs_shown > 1) tio__printf(CVT_LEVEL_GUI_MARKER, "%s: ", r->job_id.c_str());
    if (o->msgno) tio__printf(CVT_LEVEL_GUI_MARKER, "%4d: ", static_cast<int>(number));
}

void separate(XcrReader *r)
{
    if (r->options->jobs_shown > 1 && !g_last_job.empty() && g_last_job != r->job_id)
        out("%s\n", std::string(kSeparatorWidth, '_').c_str());
    g_last_job = r->job_id;
}

// Whether a message line passes the filters.
bool wanted(XcrReader *r, const Parsed &p)
{
    const cvt_xcr_options *o = r->options;
    if (p.level < o->level) return false;
    if (o->start_given && p.number < static_cast<unsigned>(o->count)) return false;
    if (o->head_given && r->shown >= o->count && !r->partial) return false;
    return true;
}

int show_line(XcrReader *r, const char *line)
{
    const Parsed p = parse(line);
    cvt_xcr_options *o = r->options;
    if (p.prompt) {
        if (o->input_allowed && at_end(r)) {
            r->reply_pending = true;
            return CVT_XCR_INPUT;
        }
        return CVT_XCR_GO_ON;
    }
    if (r->reply_pending) {
        // The answer the job echoed.
        r->reply_pending = false;
        r->partial = false;
        return CVT_XCR_GO_ON;
    }
    if (!wanted(r, p)) return CVT_XCR_GO_ON;
    separate(r);
    print_prefix(r, p.number);
    out(p.end ? "%s\n" : "%s", p.text);
    r->partial = !p.end;
    // A message written in parts counts once, when it ends.
    if (!p.end) return CVT_XCR_GO_ON;
    ++r->shown;
    if (o->head_given && r->shown >= o->count) return CVT_XCR_ENOUGH;
    return CVT_XCR_GO_ON;
}

// A piece of a line longer than the line buffer: the first piece decides
// for the whole line and goes out without its line end.
void show_piece(XcrReader *r, const std::string &piece, bool last)
{
    if (!r->in_piece) {
        const Parsed p = parse(piece.c_str());
        r->in_piece = true;
        r->piece_end = p.end;
        r->piece_shown = !p.prompt && !r->reply_pending && wanted(r, p);
        if (r->reply_pending && !p.prompt) r->reply_pending = r->partial = false;
        if (r->piece_shown) {
            separate(r);
            print_prefix(r, p.number);
            out("%s", p.text);
            r->partial = true;
        }
    } else if (r->piece_shown) {
        out("%s", piece.c_str());
    }
    if (!last) return;
    if (r->piece_shown && r->piece_end) {
        out("%s", "\n");
        r->partial = false;
        ++r->shown;
    }
    r->in_piece = false;
}

bool fill(XcrReader *r)
{
    if (r->at_eof) return false;
    if (r->pos > 0) {
        r->buf.erase(r->buf.begin(), r->buf.begin() + static_cast<long>(r->pos));
        r->have -= r->pos;
        r->pos = 0;
    }
    r->buf.resize(r->have + kBlock);
    int count = 0, err = 0;
    bool read = false;
    if (r->seek_whence != -1) {
        read = cvcf__read_file2(&r->file, r->seek_whence, r->seek_offset, r->buf.data() + r->have,
                                kBlock, &count, &err) != 0;
        r->seek_whence = -1;
    } else {
        read = cvcf__read_file(&r->file, r->buf.data() + r->have, kBlock, &count, &err) != 0;
    }
    if (!read || count <= 0) {
        if (err != CVCF_ERR_EOF && err != 0)
            cvt__error(err, "Error: reading from %s\n", r->job_id.c_str());
        r->buf.resize(r->have);
        r->at_eof = true;
        return false;
    }
    r->have += static_cast<size_t>(count);
    r->buf.resize(r->have);
    return true;
}

int cvt__transcript_getc(XcrReader *r)
{
    if (r->pos >= r->have && !fill(r)) return EOF;
    return static_cast<unsigned char>(r->buf[r->pos++]);
}

// The qualifying lines counted back from the end; reading starts at the
// N-th, or at the start of the file when there are fewer. false when
// nothing is to be read.
bool seek_tail(XcrReader *r)
{
    cvt_xcr_options *o = r->options;
    const int wanted_lines = o->count;
    r->tail_done = true;
    std::string acc;
    char block[kTailBlock];
    // The start of the N-th qualifying line from the end of acc, or -1;
    // acc's first byte starts a line only when acc is the whole file.
    auto scan = [&](bool whole) -> long {
        int found = 0;
        for (size_t i = acc.size(); i-- > 0;) {
            if (i > 0 ? acc[i - 1] != '\n' : !whole) continue;
            qbio_line_header h{};
            if (qbio__parse_line_header(acc.c_str() + i, &h) != QBIO_HEADER_LEN || !h.end) continue;
            if (h.kind != QBIO_LINE_OUTPUT) continue;
            const int level = h.kind_char == '@' ? 0 : h.level;
            if (level >= o->level && ++found == wanted_lines) return static_cast<long>(i);
        }
        return -1;
    };
    auto start_at = [&](long i) {
        r->seek_whence = i < 0 ? SEEK_SET : SEEK_END;
        r->seek_offset = i < 0 ? 0 : -static_cast<int>(acc.size() - static_cast<size_t>(i));
        return true;
    };
    for (long dist = kTailBlock;; dist += kTailBlock) {
        int count = 0, err = 0;
        if (cvcf__read_file2(&r->file, SEEK_END, static_cast<int>(-dist), block, kTailBlock, &count,
                             &err)) {
            acc.insert(0, block, static_cast<size_t>(count));
            const long at = scan(false);
            if (at >= 0) return start_at(at);
            continue;
        }
        if (err != CVCF_ERR_EOF && err != EINVAL && err != ER_SYSTEM_BASE + EINVAL) {
            cvt__error(0, "Warning: unable to catxcr -t.  Seek failed \n");
            return false;
        }
        // Less than a block is left before what was read: the whole file.
        acc.clear();
        bool more = cvcf__read_file2(&r->file, SEEK_SET, 0, block, kTailBlock, &count, &err) != 0;
        while (more && count > 0) {
            acc.append(block, static_cast<size_t>(count));
            more = cvcf__read_file(&r->file, block, kTailBlock, &count, &err) != 0;
        }
        return start_at(scan(true));
    }
}

void answer_from_terminal(XcrReader *r)
{
    const auto &s = kd::cvt::session();
    if (s.gui)
        cvt__print_gui_marker();
    else
        std::fflush(stdout);
    if (kd::cvt::interrupted) return;
    char answer[kAnswerMax + 2] = {};
    const int n = tio__read(answer, kAnswerMax);
    if (n < 0) {
        cvt__error(ER_SYSTEM_BASE + errno, "Error: reading input\n");
        return;
    }
    answer[n] = '\0';
    if (n == 0 || answer[n - 1] != '\n') std::strcat(answer, "\n");
    kd::cvt::cvt__answer_job_prompt(r, answer);
}

void cvt__read_transcript(XcrReader *r)
{
    cvt_xcr_options *o = r->options;
    // Each transcript is cut once: with several jobs every one shows its
    // last lines, and a followed one goes on from there.
    if (o->tail_given && o->count > 0 && !r->tail_done && !seek_tail(r)) return;
    bool handed = false;
    for (int c = cvt__transcript_getc(r); c != EOF; c = cvt__transcript_getc(r)) {
        if (c == '\r') continue;
        if (c != '\n') {
            if (r->line.size() >= CVT_XCR_LINE_SIZE - 1) {
                show_piece(r, r->line, false);
                r->line.clear();
            }
            r->line.push_back(static_cast<char>(c));
            continue;
        }
        handed = true;
        int result = CVT_XCR_GO_ON;
        if (r->in_piece)
            show_piece(r, r->line, true);
        else
            result = show_line(r, r->line.c_str());
        r->line.clear();
        if (result == CVT_XCR_INPUT) answer_from_terminal(r);
        if (result == CVT_XCR_ENOUGH || kd::cvt::interrupted) break;
    }
    // A line without its end stays for the next read.
    r->at_eof = false;
    if (!r->follow) return;
    r->backoff = handed ? 0 : std::min(r->backoff + 1, kLastBackoff);
    r->next_poll = cvt__elapsed_ms() + kDelays[r->backoff];
}

bool cvt__job_still_active(cvd_bhandle *h, XcrReader *r)
{
    rj_job_filter f{};
    f.flags = CVT_JSEL_ACTIVE;
    std::strncpy(f.job_id, r->job_id.c_str(), sizeof f.job_id - 1);
    tx_text_list *list = nullptr;
    int err = 0;
    if (!rj__enum_xjobs(h, &f, &list, &err)) {
        cvt__error(err, "Error: unable to tell if job \"%s\" is still active.\n", r->job_id.c_str());
        return false;
    }
    const bool active = list != nullptr && list->count > 0;
    tx__free_text_list(&list);
    return active;
}

// One pass over the readers; false when the passes end.
bool display_pass(cvd_bhandle *h, std::vector<XcrReader *> &readers)
{
    bool following = false;
    for (XcrReader *r : readers) {
        if (r->failed) continue;
        if (!r->open) {
            if (r->follow && cvt__elapsed_ms() < r->next_poll) {
                following = true;
                continue;
            }
            int err = 0;
            if (!cvcf__open_file(&r->d, CVCF_NK_TRANSCRIPT,
                                 kd::cvt::transcript_name(r->job_id).c_str(), &r->file, &err)) {
                const bool missing = err == ENOENT || err == ER_SYSTEM_BASE + ENOENT;
                if (missing && r->options->follow) {
                    // Not written yet: tried again after the next delay.
                    r->backoff = std::min(r->backoff + 1, kLastBackoff);
                    r->next_poll = cvt__elapsed_ms() + kDelays[r->backoff];
                    following = following || r->follow;
                    continue;
                }
                cvt__error(err, "Error: unable to open transcript for %s\n", r->job_id.c_str());
                r->failed = true;
                continue;
            }
            r->open = true;
        }
        int now = 1;
        if (r->follow) {
            now = cvt__elapsed_ms();
            following = true;
        }
        if (now >= r->next_poll) cvt__read_transcript(r);
        if (kd::cvt::interrupted) {
            if (r->partial) out("%s", "\n");
            return false;
        }
    }
    if (!following) return false;
    int wait = -1;
    for (XcrReader *r : readers) {
        if (!r->follow || !cvt__job_still_active(h, r)) continue;
        const int left = r->next_poll - cvt__elapsed_ms();
        if (wait < 0 || left < wait) wait = left < 0 ? 0 : left;
    }
    if (wait < 0) {
        // Every followed job ended: what it wrote last is read once more.
        for (XcrReader *r : readers)
            if (r->open && r->follow && !r->failed && !kd::cvt::interrupted) {
                r->follow = false;
                cvt__read_transcript(r);
            }
        return false;
    }
    if (wait > 0) pr__msleep(wait);
    return true;
}

} // namespace

extern "C" {

int cvt__elapsed_ms(void)
{
    const auto d = std::chrono::steady_clock::now() - g_started;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int cvt__catxcr(int argc, char **argv)
{
    int level = 0, reply_level = 0;
    if (!cvt__job_access_level(CVT_RIGHT_LISTANYJOB, CVT_RIGHT_LISTOWNJOBS, 1, &level)) return 1;
    cvt__job_access_level(CVT_RIGHT_MODANYJOB, CVT_RIGHT_MODOWNJOBS, 0, &reply_level);
    cvt__register_host_data();
    const cvu_host_id *me = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&me, &err)) {
        cvt__error(err, "Error: can't get host id\n");
        return 1;
    }
    cvt_xcr_options o{};
    if (!cvt__parse_transcript_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__catxcr_options, &o))
        return 1;
    if (o.follow) g_started = std::chrono::steady_clock::now();
    g_last_job.clear();
    int status = 0;
    cvd_bhandle *h = nullptr;
    std::vector<XcrReader *> readers;
    if (o.job_ids == nullptr || o.job_ids->count == 0) {
        cvt__error(0, "Error: one more or job ids must be specified.\n");
        status = 1;
    } else if (!cvt__connect_scheduler(&h)) {
        status = 1;
    } else {
        if (o.input_allowed)
            for (int i = 0; i < o.job_ids->count; ++i)
                if (!cvt__may_access_job(reply_level, o.job_ids->entries[i], 0, 0)) {
                    cvt__error(0, "Warning: responding to prompts is disabled due to insufficient "
                                  "rights.\n");
                    o.input_allowed = 0;
                    break;
                }
        if (!kd::cvt::select_transcripts(h, &o, level, true, "catxcr", &readers)) status = 1;
        while (!kd::cvt::interrupted && display_pass(h, readers)) {
        }
        for (XcrReader *r : readers)
            if (r->failed) status = 1;
    }
    kd::cvt::free_readers(&readers);
    if (h != nullptr) cvd__disconnect_buffered(h, &err);
    cvt__free_transcript_options(&o);
    return status;
}

} // extern "C"
