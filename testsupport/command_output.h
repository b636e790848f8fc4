/* A shell command's standard output, for tests that read what a program
 * printed (find, stat, tar -t). Header only. */
#ifndef KD_TESTSUPPORT_COMMAND_OUTPUT_H
#define KD_TESTSUPPORT_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace kd_test
{

// Runs command in a shell, appending its standard output to *out when out
// is not null; pclose's status, or -1 when the shell could not be started.
inline int run_shell(const std::string &command, std::string *out)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out != nullptr) out->append(buf, n);
    return pclose(p);
}

inline std::string command_output(const std::string &command)
{
    std::string out;
    run_shell(command, &out);
    return out;
}

} // namespace kd_test

#endif
