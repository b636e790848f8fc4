// The run of the process and its single way out.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/messaging/background_io.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"

namespace kd::dupvol
{
dupvol_run run_state{};
bool exiting = false;
} // namespace kd::dupvol

extern "C" dupvol_run *dupvol__run(void)
{
    return &kd::dupvol::run_state;
}

extern "C" void dupvol__fatal(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cverror("%s", text);
    dupvol__exit(status);
}

extern "C" void dupvol__exit(int status)
{
    using namespace kd::dupvol;
    if (exiting) return;
    exiting = true;
    const int own = status;
    status = dupvol__final_status(status);
    dupvol_run *run = &run_state;
    // Movers left running would hold both drives.
    if (status != 0 && run->ndmp) dupvol__abort_ndmp(run);
    if (run->out.handle >= 0 && run->hw_state != DUPVOL_HW_OFF)
        dupvol__disable_hw_encryption(run, &run->out);
    dupvol__close_device(&run->in);
    dupvol__close_device(&run->out);
    // A duplicate cut short must not pass for a copy of the source volume;
    // one made whole and recorded before a late stop stays.
    if (own != 0 && run->labels > 0 && !run->out.is_file) {
        if (!dupvol__unlabel(run, &run->out)) cverror("failed to unlabel volume\n");
    }
    int err = 0;
    np__free_addr(&run->listen_addr);
    qtl__term_objects(0, &err);
    if (run->job_id != nullptr) qbio__free_bgio(nullptr);
    if (run->memory) mm__dump();
    std::fflush(nullptr);
    std::exit(status);
}
