// The library's manual mode: the drive is lent to the operator, whose
// library commands run until "go" (with a tape in the drive when one is
// required) or until the quit prompt ends the session.
#include <cstdio>

#include "core/devices/element_state.h"
#include "core/jobs/job_manager.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"

using namespace kd::qtar;

namespace
{

constexpr int kStatusQuit = 82;
constexpr int kJobRunning = 41;
constexpr int kJobWaitingForOperator = 42;

// Tells the scheduler whether the job waits for the operator.
void job_state(int state, const char *failure)
{
    Session &s = session();
    if (s.job_id.empty()) return;
    int err = 0;
    if (!rj__manage_job(s.scheduler, s.job_id.c_str(), RJ_MJ_USER_INPUT, &state, nullptr, nullptr,
                        nullptr, &err))
        cverror(failure, s.job_id.c_str(), er__get_error(err));
}

// 1 when the library reports a tape in the session's drive; -1 when it
// cannot say.
int tape_in_drive(int index)
{
    lm_info_block info{};
    lm_element_state state{};
    int err = 0;
    if (!qlm__info(index, &info, &err) ||
        !qlm__read_and_rsv(index, LM_DTE, info.dte, &state, LM_DTE, info.dte, &err)) {
        cverror("Unable to check tape - %s\n", er__get_error(err));
        return -1;
    }
    return (state.flags & LM_ES_VALID) && (state.flags & LM_ES_VACANT) ? 0 : 1;
}

} // namespace

extern "C" int qtar__manual_mode(int tape_required, int *err)
{
    *err = 0;
    int index = session().library_index;
    const uu_uuid *drive = &archive_state().entry().uuid;
    int e = 0;
    if (!qlm__borrow(index, drive, LM_BORROW_SET, nullptr, &e))
        cverror("unable to allow device to be borrowed - %s\n", er__get_error(e));
    // The operator's commands may need the elements this session holds.
    e = 0;
    if (!qlm__read_and_rsv(index, LM_NO_TYPE, 0, nullptr, LM_NO_TYPE, LM_ANY, &e))
        cverror("unable to release element reservations - %s\n", er__get_error(e));
    int first = 1;
    int ok = 0;
    char line[RLM_LINE_MAX + 1];
    for (;;) {
        job_state(kJobWaitingForOperator, "Can't change state of job %s - %s\n");
        *err = 0;
        int command = rlm__manual_mode(&first, 1, line, sizeof line, err);
        job_state(kJobRunning, "Can't reset state of job %s - %s\n");
        if (command) {
            e = 0;
            if (!rlm__command(index, line, &e)) cverror("%s\n", er__get_error(e));
            continue;
        }
        if (*err == LM_ERR_GO_IN_MANUAL) {
            *err = 0;
            if (tape_required) {
                int loaded = tape_in_drive(index);
                if (loaded < 0) continue;
                if (!loaded) {
                    cvprintf("There is no tape loaded.  Please load a tape or\n");
                    cvprintf("enter \"quit\" to give up.\n");
                    continue;
                }
            }
            ok = 1;
            break;
        }
        if (*err == LM_ERR_QUIT) {
            qtar__ask_quit(kStatusQuit, !archive_state().reading);
            continue;
        }
        break;
    }
    e = 0;
    qlm__borrow(index, drive, LM_BORROW_CLEAR, nullptr, &e);
    return ok;
}
