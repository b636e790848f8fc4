// The operator's part of a move: the prompts (with the job shown waiting
// for user input at the scheduler meanwhile), the mail to a location's
// recipients and the waits for a full port or a volume still present.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core/media/library_manager.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/user_objects.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"
#include "programs/utilities/kdmediamgr/internal/kdmediamgr_internal.h"

using namespace kd::mmgr;

namespace
{

// Each row is a command's full name, its code and the fewest letters accepted as an abbreviation.
// The empty last row has a null name, which ends the loops in mmgr__match_keyword.
const mmgr_keyword kProceed[] = {{"go", MMGR_CMD_GO, 1}, {"quit", MMGR_CMD_QUIT, 1}, {}};
const mmgr_keyword kManual[] = {
    {"go", MMGR_CMD_GO, 1}, {"goall", MMGR_CMD_GOALL, 3}, {"quit", MMGR_CMD_QUIT, 1}, {}};
// Row order matters here: "go" and "goforce" both accept one letter, and "g" means go because that
// row comes first, while "gof" can be goforce alone.
const mmgr_keyword kRemoved[] = {
    {"go", MMGR_CMD_GO, 1}, {"goforce", MMGR_CMD_GOFORCE, 1}, {"skip", MMGR_CMD_SKIP, 1}, {}};

const mmgr_keyword *table_of(int mode)
{
    switch (mode) {
    case MMGR_PROMPT_PROCEED:
        return kProceed;
    case MMGR_PROMPT_MANUAL:
        return kManual;
    case MMGR_PROMPT_REMOVED:
        return kRemoved;
    default:
        return nullptr;
    }
}

// mmgr__prompt indexes this array by the mode itself, so the rows have to stay in the order of the
// MMGR_PROMPT_ values. A null line is skipped when the menu is printed.
const char *const kMenus[][3] = {
    {"       go           .. proceed with the media movement\n",
     "       quit         .. give up and abort this media movement\n", nullptr},
    {"       go           .. volume movement completed, continue\n",
     "       goall        .. all volume movement completed for this job\n",
     "       quit         .. give up and abort this media movement\n"},
    {"       go           .. volume movement completed, continue\n",
     "       goforce      .. volume movement completed, skip inventory check for this volume\n",
     "       skip         .. skip movement of this volume\n"},
};

// Sets the job's state at the scheduler (waiting for user input, or
// running again).
int set_state(cvd_bhandle *h, const char *job_id, int state, int *err)
{
    return rj__manage_job(h, job_id, RJ_MJ_USER_INPUT, &state, nullptr, nullptr, nullptr, err);
}

// Reads answers until one names a command of the table; MMGR_CMD_NONE
// after too many failed reads.
int ask(const mmgr_keyword *table)
{
    // Counts failed reads over the whole prompt; an unrecognized word in between neither adds to
    // it nor resets it.
    int failures = 0;
    for (;;) {
        cvprintf(": ");
        char line[MMGR_ANSWER_MAX + 1] = "";
        int n = cvread(CV_LEVEL_OUTPUT, line, sizeof line);
        if (n < 0) {
            int code = qbio__get_last_code(nullptr);
            if (n == QBIO_READ_TIMED_OUT)
                cvprintf("input read timeout\n");
            else if (n == QBIO_READ_FAILED)
                cvprintf("input read error - %s\n", er__get_error(code));
            else
                cvprintf("unknown input error - %d\n", n);
            if (++failures >= MMGR_PROMPT_READS) return MMGR_CMD_NONE;
            continue;
        }
        // Cuts the answer at the first CR or LF; without one this rewrites the terminator already
        // there.
        line[strcspn(line, "\r\n")] = '\0';
        char word[MMGR_ANSWER_MAX + 1] = "";
        // Takes the first word, so "go now" is read as "go" and a blank line leaves word empty.
        // The width is a literal that has to change together with MMGR_ANSWER_MAX, which sizes the
        // buffer.
        std::sscanf(line, "%128s", word);
        int code = 0, err = 0;
        // The table is one of the three above: a word either names a row
        // or none.
        int mode = table == kProceed  ? MMGR_PROMPT_PROCEED
                   : table == kManual ? MMGR_PROMPT_MANUAL
                                      : MMGR_PROMPT_REMOVED;
        if (!mmgr__match_keyword(word, mode, &code, &err)) {
            cvprintf("unrecognized command: %s\n", word);
            continue;
        }
        // A blank answer repeats the prompt without a message and without counting as a failed
        // read.
        if (code == MMGR_CMD_AGAIN) continue;
        return code;
    }
}

} // namespace

extern "C" int mmgr__match_keyword(const char *word, int mode, int *code, int *err)
{
    *err = 0;
    *code = MMGR_CMD_NONE;
    const mmgr_keyword *table = table_of(mode);
    if (table == nullptr) {
        *err = LM_ERR_BAD_COMMAND;
        return 0;
    }
    // An empty word counts as matched, with its own code, so that ask can tell it from a wrong
    // command.
    if (word == nullptr || *word == '\0') {
        *code = MMGR_CMD_AGAIN;
        return 1;
    }
    // Full names are tried over the whole table first. With the abbreviation rule alone, "go" in
    // kRemoved would be taken for the start of goforce.
    for (const mmgr_keyword *k = table; k->name != nullptr; ++k)
        if (std::strcmp(word, k->name) == 0) {
            *code = k->code;
            return 1;
        }
    const size_t n = std::strlen(word);
    // The first row that fits wins. In kManual "goa" gives goall, which needs three letters, and
    // "g" gives go.
    for (const mmgr_keyword *k = table; k->name != nullptr; ++k)
        if (n >= static_cast<size_t>(k->min) && n < std::strlen(k->name) &&
            std::strncmp(word, k->name, n) == 0) {
            *code = k->code;
            return 1;
        }
    *err = LM_ERR_BAD_COMMAND;
    return 0;
}

// Returns the chosen command, or MMGR_CMD_NONE when the scheduler can't be reached, the mode has
// no table or reading keeps failing. One scheduler connection stays open while the operator
// answers.
extern "C" int mmgr__prompt(mmgr_run *run, int mode)
{
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        cverror("can't connect to scheduler - %s\n", er__get_error(err));
        return MMGR_CMD_NONE;
    }
    const char *id = run->job_id != nullptr ? run->job_id : "0";
    // A failed state change is reported, but the operator is still asked.
    if (!set_state(h, id, RJ_STATE_WAITING_FOR_USR_INPUT, &err))
        cverror("can't change state of job %s - %s\n", id, er__get_error(err));
    int code = MMGR_CMD_NONE;
    const mmgr_keyword *table = table_of(mode);
    if (table == nullptr) {
        cvprintf("unrecognized operation mode: %d\n", mode);
    } else {
        for (const char *line : kMenus[mode])
            if (line != nullptr) cvprintf("%s", line);
        code = ask(table);
    }
    // Reached on every path after the connection, an unknown mode included, so the job isn't left
    // shown as waiting.
    if (!set_state(h, id, RJ_STATE_RUNNING, &err))
        cverror("can't reset state of job %s - %s\n", id, er__get_error(err));
    cvd__disconnect_buffered(h, &err);
    return code;
}

extern "C" int mmgr__mail_users(mmgr_run *run, const qlo_location *location, const char *text,
                                int *err)
{
    *err = 0;
    std::string to;
    const tx_text_list *r = location->recipients;
    for (int i = 0; r != nullptr && i < r->count; ++i) {
        const char *entry = r->entries[i];
        if (entry == nullptr || *entry == '\0') continue;
        std::string address = entry;
        uu_uuid user{};
        int e = 0;
        // An entry that parses as a uuid names a user object, whose email is used; anything else
        // is taken as the address itself. A user who can't be fetched or has no email is left out.
        if (uu__from_string(&user, entry, &e)) {
            Object u = fetch(QOB_TYPE_USER, user, &e);
            const char *mail = u ? as<qus_user>(u)->email : nullptr;
            if (mail == nullptr || *mail == '\0') continue;
            address = mail;
        }
        const size_t need = address.size() + (to.empty() ? 0 : 1);
        // An address that doesn't fit is dropped whole, and later shorter ones may still go in.
        // With 1000 characters held, one of 30 needs 31 and is skipped, while one of 20 makes 1021
        // and fits.
        if (to.size() + need > 1023) continue;
        if (!to.empty()) to += ' ';
        to += address;
    }
    // Having nobody to mail counts as success, so mmgr__wait_retry goes on to the prompt.
    if (to.empty()) return 1;
    char subject[256];
    std::snprintf(subject, sizeof subject, "Media movement job %s requires user input",
                  run->job_id != nullptr ? run->job_id : "0");
    if (!rma__mail("Keldrin", subject, to.c_str(), nullptr, text, 0, err)) {
        cverror("can't send email - %s\n", er__get_error(*err));
        return 0;
    }
    return 1;
}

// Returns 1 when the caller may try again, 0 with err set when the move should stop. Until the
// deadline it just sleeps; after it, the recipients are mailed and the operator decides.
extern "C" int mmgr__wait_retry(mmgr_run *run, const qlo_location *location, const char *cap,
                                int kind, int *err)
{
    *err = 0;
    const int32_t now = ti__utc_to_local(static_cast<int>(std::time(nullptr)));
    // The first call starts the period, and later calls share it through run. With a retry_time of
    // 600, calls in the next 599 seconds sleep and one at 600 asks; with 0 the first call asks at
    // once.
    if (run->deadline == 0) run->deadline = now + run->retry_time;
    const char *admin = nullptr;
    int e = 0;
    std::string text = "Keldrin";
    if (cvu__get_admin_name(&admin, &e) && admin != nullptr && *admin != '\0')
        text += std::string(" (") + admin + ")";
    const char *id = run->job_id != nullptr ? run->job_id : "0";
    char tail[512];
    if (kind == MMGR_WAIT_EXPORT && cap != nullptr)
        std::snprintf(tail, sizeof tail, " job %s - volume export pending for zantu cap %s", id,
                      cap);
    else if (kind == MMGR_WAIT_EXPORT)
        std::snprintf(tail, sizeof tail, " job %s - volume export pending", id);
    else
        std::snprintf(tail, sizeof tail, " job %s - volume extract pending", id);
    text += tail;
    if (now < run->deadline) {
        if (run->retry_delay > 0) sleep(static_cast<unsigned>(run->retry_delay));
        return 1;
    }
    if (!mmgr__mail_users(run, location, text.c_str(), err)) return 0;
    int code = mmgr__prompt(run, MMGR_PROMPT_PROCEED);
    // Anything but go ends the wait, including the MMGR_CMD_NONE of a prompt that could not be
    // held.
    if (code != MMGR_CMD_GO) {
        *err = LM_ERR_QUIT;
        return 0;
    }
    // Clearing the deadline makes the next call start a full new retry period.
    run->deadline = 0;
    return 1;
}
