// The bounded builder of a job step's command line, shared by the steps'
// line makers.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_JOB_LINE_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_JOB_LINE_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <string>

#include "core/jobs/job_manager.h"

namespace kd::svc
{

// A line that refuses to grow past kCommandLineMax: an overlong line fails
// the dispatch rather than starting a program with a cut argument. A piece
// is formatted in 1,024 characters at most.
struct JobLine {
    std::string text;
    bool full = false;
    // Appends the formatted piece as it is.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Appends a blank, then the formatted option.
    void option(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

// The kdtar line of steps 2 to 5 with the files the step hands kdtar: the
// backup description file and the expanded dataset written back (step 2),
// the restore description file (step 3). false with *err, the reason in the
// job's log; *err 0 when the job lacks what the step needs (an "Info:"
// line).
bool kdtar_command_line(rj_job *job, int step, std::string *line, int *err);

} // namespace kd::svc

#endif
