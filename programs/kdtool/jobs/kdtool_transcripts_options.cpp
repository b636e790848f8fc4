// The options of catxcr and rpyjob, read into one record.
#include <cstdio>
#include <cstring>

#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/jobs/internal/kdtool_transcripts_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Marks a table entry whose option takes a value. It shares the code word with the option number,
// so parse_one masks with GO_CODE_MASK before its switch.
constexpr unsigned kValue = GO_TAKES_VALUE;

// Numbering starts at 1, so no option has the code 0 that fills the entry closing each table. Both
// commands draw on this one list.
enum : unsigned { kLevel = 1, kNoinput, kStart, kHead, kTail, kFollow, kMsgno, kReply };

// The position of a word is its level: "debug2" is 0, "warning" is 6 and "fatal" is 9. Reordering
// the words changes what --level selects.
constexpr const char *kLevelWords[] = {"debug2",  "debug1",  "verbose", "info",  "request",
                                       "summary", "warning", "error",   "abort", "fatal"};

// The three options --start, --head and --tail store their number in the same o->count, and the
// given flags tell which of them it belongs to.
bool parse_count(cvt_xcr_options *o, const char *name, uint8_t *given, const char *v)
{
    if (o->start_given + o->head_given + o->tail_given > 0 && !*given) {
        // Another of the three holds the shared count: the checks after the
        // loop name the pair.
        uint8_t seen = 0;
        // With --head 5 --tail 3, the 3 is range-checked into scratch, tail_given is set and count
        // stays 5; cross_checks then refuses the pair. A bad second number fails here first.
        int32_t scratch = 0;
        if (!cvt__parse_int_option(name, &seen, &scratch, 1, 99999, v)) return false;
        *given = 1;
        return true;
    }
    return cvt__parse_int_option(name, given, &o->count, 1, 99999, v) != 0;
}

bool parse_one(cvt_xcr_options *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    if (it.code == GO_NAME) {
        if (std::strlen(v) > CVT_JOBID_MAX) {
            cvt__error(0, "Error: job id %s too long.\n", v);
            return false;
        }
        int err = 0;
        if (!tx__add_to_text_list(&o->job_ids, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text \"%s\" to list.\n", v);
            return false;
        }
        return true;
    }
    switch (it.code & GO_CODE_MASK) {
    case kLevel:
        // Words must match exactly, in lower case. Text that matches none goes to the number
        // parser below, so --level warning and --level 6 both store 6.
        for (int i = 0; i < 10; ++i)
            if (std::strcmp(v, kLevelWords[i]) == 0) {
                // The number path passes level_given to its parser; the word path has to test and
                // set the flag itself.
                if (o->level_given) {
                    cvt__error(0, "Error: multiple --level specifications are not permitted.\n");
                    return false;
                }
                o->level_given = 1;
                o->level = i;
                return true;
            }
        return cvt__parse_int_option("level", &o->level_given, &o->level, 0, 9, v) != 0;
    case kNoinput: o->input_allowed = 0; return true;
    case kStart: return parse_count(o, "start", &o->start_given, v);
    case kHead: return parse_count(o, "head", &o->head_given, v);
    case kTail: return parse_count(o, "tail", &o->tail_given, v);
    case kFollow: o->follow = 1; return true;
    case kMsgno: o->msgno = 1; return true;
    case kReply:
        // A longer reply would be cut where the job reads it.
        if (std::strlen(v) > CVT_XCR_REPLY_MAX) {
            cvt__error(0, "Error: --reply may be at most %d characters long.\n", CVT_XCR_REPLY_MAX);
            return false;
        }
        // The line end becomes part of the stored reply, so the limit tested above counts the text
        // without it.
        std::snprintf(o->reply, sizeof o->reply, "%s\n", v);
        o->reply_given = 1;
        return true;
    default: cvt__error(0, "Internal error: missing xcr case %X\n", it.code); return false;
    }
}

// Runs once all options are read, so the order on the command line does not matter. With all three
// given, only the --head and --tail message appears.
bool cross_checks(const cvt_xcr_options *o)
{
    const char *m = nullptr;
    if (o->head_given && o->tail_given)
        m = "Error: specify only one of --head, --tail.\n";
    else if (o->head_given && o->start_given)
        m = "Error: specify only one of --head, --start.\n";
    else if (o->tail_given && o->start_given)
        m = "Error: specify only one of --tail, --start.\n";
    if (m != nullptr) cvt__error(0, "%s", m);
    return m == nullptr;
}

} // namespace

extern "C" {

const go__option cvt__catxcr_options[] = {
    {'l', "level", 2, kLevel | kValue},   {'N', "noinput", 2, kNoinput},
    {'s', "start", 2, kStart | kValue},   {'h', "head", 2, kHead | kValue},
    {'t', "tail", 2, kTail | kValue},     {'f', "follow", 2, kFollow},
    {'m', "msgno", 2, kMsgno},            {0, nullptr, 0, 0},
};
const go__option cvt__rpyjob_options[] = {
    {'r', "reply", 2, kReply | kValue},
    {0, nullptr, 0, 0},
};

// Clearing the record also drops the pointer to the freed list and puts every option back to zero.
void cvt__free_transcript_options(cvt_xcr_options *o)
{
    if (o == nullptr) return;
    tx__free_text_list(&o->job_ids);
    std::memset(o, 0, sizeof *o);
}

// On 1 the caller owns the job id list in the record and must free it with
// cvt__free_transcript_options; on 0 nothing is left to free.
int cvt__parse_transcript_options(int argc, char **argv, int flags, const go__option *table,
                                  cvt_xcr_options *out)
{
    std::memset(out, 0, sizeof *out);
    // Answering prompts is on unless --noinput turns it off, so this must follow the memset.
    out->input_allowed = 1;
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    bool ok = true;
    go__item it{};
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt leaves the loop with ok still true; without this line a half-read command would
    // be run.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok) ok = cross_checks(out);
    if (!ok) {
        cvt__free_transcript_options(out);
        return 0;
    }
    // Level 0 is a valid choice, so the flag and not the value decides whether the default
    // applies.
    if (!out->level_given) out->level = CVT_XCR_DEFAULT_LEVEL;
    return 1;
}

} // extern "C"
