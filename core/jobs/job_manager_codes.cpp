/* The code tables of jobs and their converters. */
#include "core/jobs/job_manager.h"

#include <cstdio>
#include <cstring>

namespace
{

// Translates the numeric codes of jobs into words, phrases and log lines, and turns the words for
// states, types and fail actions back into numbers. Tables of Row are searched, by number in find
// and by word in decode, and end at the row whose word is null; the defer and resource texts are
// indexed directly by code. Encoders given a buffer fill it and return a pointer into it, so a
// call can stand inside a print statement; the buffer should have RJ_CODE_BUF bytes. The others
// return strings of the tables, which the caller must not free.
struct Row {
    int number;
    const char *word;
    const char *text; // phrase, letter or log line
};

// The numbers have gaps, so the table is searched and not indexed. The words are also what
// rj__decode_job_state matches, so text holding a word that is later changed here would no longer
// decode. The phrases continue a sentence about the job.
const Row kStates[] = {
    {0, "null", "is null"},
    {1, "pending_exam", "is pending scheduler examination"},
    {2, "pending_auth", "is pending operator authorization"},
    {3, "pending_enable", "is pending operator enable"},
    {4, "pending_time", "is awaiting run-time"},
    {5, "pending_pred", "is awaiting completion of a preceding job"},
    {6, "pending_restoredelay", "will start after specified restore delay"},
    {20, "pending_rsrc", "is awaiting resource availability"},
    {21, "pending_vol_recall", "is awaiting volume recall completion"},
    {40, "ready", "is ready to run"},
    {41, "running", "is running"},
    {42, "waiting_for_usr_input", "is awaiting user input"},
    {60, "dependent", "is awaiting completion of subordinate jobs"},
    {80, "cancelled", "was cancelled"},
    {81, "expired", "has expired"},
    {90, "succeeded", "has succeeded"},
    {91, "succeeded_partly", "has partially succeeded"},
    {92, "failed", "has failed"},
    {93, "superseded", "was superseded by another job"},
    {94, "mixed", "has mixed (succeeded/failed) results"},
    {95, "killed", "was killed"},
    {96, "unsucc_pred", "was not run because preceding job didn't succeed"},
    {97, "succeeded_warnings", "has succeeded but with warnings"},
    {-1, nullptr, nullptr},
};

// The third column is the one-letter code, different for each type.
const Row kTypes[] = {
    {0, "null", "n"},           {1, "dataset", "d"},        {2, "backup", "b"},
    {3, "restore", "r"},        {4, "Tervane-backup", "y"}, {5, "Tervane-restore", "z"},
    {6, "Tervane-parent", "x"}, {7, "scan-control", "s"},   {8, "media-movement", "m"},
    {9, "duplication", "p"},    {-1, nullptr, nullptr},
};

// The third column is a printf format that takes exactly one string, put before the newline. A
// null there means that the action has no line of its own.
const Row kFailActions[] = {
    {0, "null", "Error%s\n"},
    {1, "insuff_data", "No job data are present%s\n"},
    {2, "reading_ds", "Error reading dataset description file%s\n"},
    {3, "parsing_ds", "Error parsing dataset description file%s\n"},
    {4, "writing_dsx", "Error writing extended dataset description%s\n"},
    {5, "resolve_host", "Error resolving host%s\n"},
    {6, "connect", "Error connecting to host%s\n"},
    {7, "send_job", "Error dispatching job%s\n"},
    {8, "reserve", "Error reserving resource%s\n"},
    {9, "exec", "Error invoking kdexec%s\n"},
    {10, "readjob", "Error reading job data file%s\n"},
    {11, "mount", "Error mounting volume%s\n"},
    {12, "kdtar", nullptr},
    {13, "wait_for_resource", "Error waiting for resources%s\n"},
    {14, "mediamgr", nullptr},
    {15, "dupvol", nullptr},
    {-1, nullptr, nullptr},
};

// The position is the code: 1 is the closed backup window, 9 the closed duplication window.
// Inserting a text in the middle would shift the codes after it.
const char *const kDeferTexts[] = {
    "",
    "backup window is closed",
    "a required resource is not available",
    "a required volume is in use by another job",
    "a required host is not available",
    "a required device is not available",
    "a file required for reading is not available",
    "a volume required for reading is not available",
    "a volume required for writing is not available",
    "duplication window is closed",
};

// Indexed by resource type. The bound used in rj__encode_rsrc_type is RJ_RSRC_WRITABLE_VOL and not
// the array size, so the two have to change together.
const char *const kRsrcTypes[] = {"null",          "host",         "device",
                                  "readable_file", "readable_vol", "writable_vol"};

// The order here is the order of the words in the result. The leading spaces serve as separators.
const struct {
    int bit;
    const char *word;
} kScoreWords[] = {
    {0x100000, " contains-vol"}, {0x10000, " same-library"}, {0x4000, " local-to-data"},
    {0x1000, " dev-restrict"},   {0x400, " mounted-usable"}, {0x100, " automount"},
    {0x40, " in-library"},       {0x1, " remote-from-data"},
};

// Stops on the null word before looking at the number, so asking for -1 does not return the end
// row.
const Row *find(const Row *rows, int number)
{
    for (const Row *r = rows; r->word != nullptr; r++)
        if (r->number == number) return r;
    return nullptr;
}

// The match is exact, so "Running" is not found. A failure leaves 0 in *number, which is also the
// number of "null"; only the return value tells them apart.
int decode(const Row *rows, const char *text, int *number)
{
    *number = 0;
    if (text == nullptr) return 0;
    for (const Row *r = rows; r->word != nullptr; r++)
        if (std::strcmp(r->word, text) == 0) {
            *number = r->number;
            return 1;
        }
    return 0;
}

// Longer text is cut to fit and still terminated. A percent sign in the text is copied as it is.
char *put(char *buffer, const char *text)
{
    std::snprintf(buffer, RJ_CODE_BUF, "%s", text);
    return buffer;
}

} // namespace

// An unlisted state such as 50 gives "unknown(50)" and a newline, which the table words do not
// have; decoding does not accept that text.
char *rj__encode_job_state(int state, char *buffer)
{
    const Row *r = find(kStates, state);
    if (r != nullptr) return put(buffer, r->word);
    std::snprintf(buffer, RJ_CODE_BUF, "unknown(%d)\n", state);
    return buffer;
}

char *rj__encode_job_state_phrase(int state, char *buffer)
{
    const Row *r = find(kStates, state);
    if (r != nullptr) return put(buffer, r->text);
    std::snprintf(buffer, RJ_CODE_BUF, "is unknown(%d)\n", state);
    return buffer;
}

int rj__decode_job_state(const char *text, int *state)
{
    return decode(kStates, text, state);
}

char *rj__encode_job_type(int type, char *buffer)
{
    const Row *r = find(kTypes, type);
    if (r != nullptr) return put(buffer, r->word);
    std::snprintf(buffer, RJ_CODE_BUF, "unknown(%d)\n", type);
    return buffer;
}

// An unlisted type gives an empty string, never null.
const char *rj__encode_job_type_char(int type)
{
    const Row *r = find(kTypes, type);
    return r != nullptr ? r->text : "";
}

int rj__decode_job_type(const char *text, int *type)
{
    return decode(kTypes, text, type);
}

char *rj__encode_fail_action(int action, char *buffer)
{
    const Row *r = find(kFailActions, action);
    if (r != nullptr) return put(buffer, r->word);
    std::snprintf(buffer, RJ_CODE_BUF, "%d (unknown)\n", action);
    return buffer;
}

int rj__decode_fail_action(const char *text, int *action)
{
    return decode(kFailActions, text, action);
}

// Null comes back both for an unlisted action and for one without a line, such as "kdtar", so test
// it before using it as a format.
const char *rj__fail_action_line(int action)
{
    const Row *r = find(kFailActions, action);
    return r != nullptr ? r->text : nullptr;
}

// Code 0 gives an empty text. A negative code fails the range test and is shown as unsigned hex,
// -1 as 0xFFFFFFFF.
char *rj__encode_defer_code(int code, char *buffer)
{
    if (code >= 0 && code < (int)(sizeof kDeferTexts / sizeof kDeferTexts[0]))
        return put(buffer, kDeferTexts[code]);
    std::snprintf(buffer, RJ_CODE_BUF, "unknown(0x%X)\n", (unsigned)code);
    return buffer;
}

// The meaning of code depends on state: for a killed job it is an exit status or signal number,
// otherwise an error number whose text is looked up.
char *rj__encode_fail_code(int state, int code, char *buffer)
{
    if (state != RJ_STATE_KILLED) {
        if (code == 0) return put(buffer, "");
        std::snprintf(buffer, RJ_CODE_BUF, "%s", er__get_error(code));
        return buffer;
    }
    if (code == 0) return put(buffer, "exited due to signal");
    // Shells report death by a signal as 128 plus its number. So 137 becomes signal 9, while 141
    // and a plain 13 both end up as "killed by operator".
    int sig = code > 128 ? code - 128 : code;
    if (sig == 13) return put(buffer, "killed by operator");
    std::snprintf(buffer, RJ_CODE_BUF, "exited due to signal %d", sig);
    return buffer;
}

char *rj__encode_rsrc_type(int type, char *buffer)
{
    if (type >= 0 && type <= RJ_RSRC_WRITABLE_VOL) return put(buffer, kRsrcTypes[type]);
    std::snprintf(buffer, RJ_CODE_BUF, "unknown(%d)\n", type);
    return buffer;
}

// Use the returned pointer and not buffer, as it skips the first separator: 0x4100 gives
// "local-to-data automount". Bits without a word are ignored, and with all eight words set the
// buffer needs 107 bytes.
char *rj__score_to_text(int score, char *buffer)
{
    // strcat appends to what is there, so the buffer has to start out empty.
    buffer[0] = '\0';
    for (const auto &w : kScoreWords)
        if ((score & w.bit) != 0) std::strcat(buffer, w.word);
    return buffer[0] == ' ' ? buffer + 1 : buffer;
}
