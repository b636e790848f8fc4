// The terminal of kdtool's commands run in the test process, kept in
// strings while kTerminalKeep is the terminal's callback table: all output
// in *output, the error level's lines in *errors, each text handed to
// *on_output; a null member takes nothing. Reads get an empty line.
// A fixture holds a TerminalKeepScope, declared after the strings it
// names: a member left by an earlier test would point into that test's
// freed object.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_TERMINAL_KEEP_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_TERMINAL_KEEP_H

#include <cstring>
#include <functional>
#include <string>

#include "platform/logs/terminal_output.h"
#include "programs/kdtool/shell/kdtool_common.h"

namespace kd_test
{

struct TerminalKeep {
    std::string *output = nullptr;
    std::string *errors = nullptr;
    std::function<void(const std::string &)> *on_output = nullptr;
};

inline TerminalKeep terminal_keep;

// terminal_keep set whole for a scope and put back at its end, so that
// no fixture can leave it pointing into its own members.
class TerminalKeepScope
{
  public:
    explicit TerminalKeepScope(const TerminalKeep &keep) : old_(terminal_keep)
    {
        terminal_keep = keep;
    }
    ~TerminalKeepScope() { terminal_keep = old_; }
    TerminalKeepScope(const TerminalKeepScope &) = delete;
    TerminalKeepScope &operator=(const TerminalKeepScope &) = delete;

  private:
    TerminalKeep old_;
};

inline int terminal_keep_write(int level, const char *, const char *text)
{
    const TerminalKeep &k = terminal_keep;
    if (k.output != nullptr) *k.output += text;
    if (level == CVT_LEVEL_ERROR && k.errors != nullptr) *k.errors += text;
    if (k.on_output != nullptr && *k.on_output) (*k.on_output)(text);
    return static_cast<int>(std::strlen(text));
}

inline int terminal_no_read(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}

inline const tio__callbacks kTerminalKeep = {terminal_keep_write, terminal_no_read};

} // namespace kd_test

#endif
