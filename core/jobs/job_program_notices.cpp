// The service daemon's notice of a job's end, read back from its log by
// whoever waits for a job run through it.
#include "core/jobs/job_program.h"

#include <cstring>
#include <sstream>
#include <string>

namespace
{

constexpr const char *kNotice = "kdnotify -j ";

// Copies word into a field of size bytes; false when it does not fit.
bool put(char *field, size_t size, const std::string &word)
{
    if (word.size() >= size) return false;
    std::memcpy(field, word.c_str(), word.size() + 1);
    return true;
}

// The notice of line when it ends job id (or one made of it).
bool notice_of(const std::string &line, const std::string &id, dvx_end_notice *out)
{
    const std::string want = kNotice + id;
    const size_t at = line.find(want);
    if (at == std::string::npos) return false;
    // "admin/1" must not take the notices of "admin/12"; "admin/1.2" is
    // one the scheduler made of it.
    const size_t after = at + want.size();
    if (after >= line.size() || (line[after] != ' ' && line[after] != '.')) return false;
    std::istringstream words(line.substr(at + std::strlen(kNotice)));
    std::string ran, w, op, state, code;
    words >> ran;
    while (words >> w) {
        if (w == "-o") words >> op;
        if (w == "-s") words >> state;
        if (w == "-e") words >> code;
    }
    if (op == "kill" || op == "retry" || op == "remove" || op == "cancel")
        state = op;
    else if (op != "complete" && op != "dvxfail")
        return false;
    return put(out->ran, sizeof out->ran, ran) && put(out->state, sizeof out->state, state) &&
           put(out->code, sizeof out->code, code);
}

} // namespace

extern "C" int dvx__end_notice_nth(const char *log, const char *id, size_t nth,
                                   dvx_end_notice *notice)
{
    if (log == nullptr || id == nullptr || notice == nullptr) return 0;
    std::istringstream in(log);
    size_t ends = 0;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        dvx_end_notice n{};
        if (!notice_of(line, id, &n)) continue;
        *notice = n;
        found = true;
        if (++ends == nth) return 1;
    }
    return found && nth == 0 ? 1 : 0;
}

extern "C" int dvx__end_notice(const char *log, const char *id, dvx_end_notice *notice)
{
    return dvx__end_notice_nth(log, id, 0, notice);
}
