// Job transcripts (catxcr) and replies to jobs waiting for input (rpyjob):
// the options record, and the reader that follows one job's transcript.
#ifndef KD_PROGRAMS_KDTOOL_JOBS_INTERNAL_KDTOOL_TRANSCRIPTS_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_JOBS_INTERNAL_KDTOOL_TRANSCRIPTS_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/jobs/kdtool_jobs.h"
#endif

#include <stdint.h>

#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_common.h"

/* A reader's line buffer and the reply text (value and line end). */
#define CVT_XCR_LINE_SIZE 1404
/* The longest --reply value: the line end must fit after it. */
#define CVT_XCR_REPLY_MAX (CVT_XCR_LINE_SIZE - 1)
/* The default level shown: request and above. */
#define CVT_XCR_DEFAULT_LEVEL 4

/* One command run's options. */
typedef struct cvt_xcr_options {
    uint8_t level_given, input_allowed, start_given, head_given, tail_given, follow, msgno;
    uint8_t reply_given;
    int32_t level; /* 0-9 */
    int32_t count; /* the line count of --start, --head or --tail */
    int32_t jobs_shown;
    char reply[CVT_XCR_LINE_SIZE + 1];
    tx_text_list *job_ids;
} cvt_xcr_options;

/* Results of cvt__show_transcript_line. */
#define CVT_XCR_GO_ON 0
#define CVT_XCR_INPUT 2
#define CVT_XCR_ENOUGH 3

KDTOOL_BEGIN_DECLS

KDTOOL_API extern const go__option cvt__catxcr_options[];
KDTOOL_API extern const go__option cvt__rpyjob_options[];

/* Parses the words after argv[0] against table into *out (input allowed,
 * level CVT_XCR_DEFAULT_LEVEL); 0 after the first message (or an interrupt)
 * with *out released. */
KDTOOL_API int cvt__parse_transcript_options(int argc, char **argv, int flags,
                                             const go__option *table, cvt_xcr_options *out);
KDTOOL_API void cvt__free_transcript_options(cvt_xcr_options *o);
/* Milliseconds since the command began. */
KDTOOL_API int cvt__elapsed_ms(void);

KDTOOL_API int cvt__catxcr(int argc, char **argv);
KDTOOL_API int cvt__rpyjob(int argc, char **argv);

KDTOOL_END_DECLS

namespace kd::cvt
{

// One selected job's transcript.
struct XcrReader {
    std::string job_id;
    uu_uuid run_host = uu__nil;
    struct qob_object *host = nullptr; // the run host's object when fetched
    cvd_cdesc d{};
    cvcf_open_file file{};
    cvt_xcr_options *options = nullptr;
    bool open = false, failed = false, partial = false, follow = false;
    bool reply_pending = false, at_eof = false;
    bool tail_done = false; // --tail applied to this transcript
    int shown = 0;
    int backoff = 0;
    int next_poll = 0;
    std::vector<char> buf; // the bytes read and not yet used: [pos, have)
    size_t have = 0, pos = 0;
    // Where the next read starts when not where the last one ended
    // (SEEK_SET or SEEK_END; -1 none).
    int seek_whence = -1, seek_offset = 0;
    std::string line;
    // A line longer than the line buffer goes out in pieces.
    bool in_piece = false, piece_shown = false, piece_end = false;
    XcrReader() = default;
    XcrReader(const XcrReader &) = delete;
    XcrReader &operator=(const XcrReader &) = delete;
    ~XcrReader();
};

// The jobs the command may see, one reader each, in job id order; false
// after a message for any job left out (the others are kept).
// follow_marks: mark running jobs for --follow.
bool select_transcripts(cvd_bhandle *h, cvt_xcr_options *o, int level, bool follow_marks,
                        const char *tag, std::vector<XcrReader *> *readers);
void free_readers(std::vector<XcrReader *> *readers);
// The process of the reader's job waiting for input, or 0.
int cvt__find_prompting_process(XcrReader *r, uu_uuid *host);
// 0 when the job took text, 1 after a message.
int cvt__answer_job_prompt(XcrReader *r, const char *text);

} // namespace kd::cvt

#endif
