/* Runs a command line (the openssl command line, for the most part) for
 * tests that check what the security library writes with it. Header only,
 * so that the tests of the libraries built on the security library can
 * include it. */
#ifndef KD_COMPAT_SECLIB_TESTS_OPENSSL_COMMAND_H
#define KD_COMPAT_SECLIB_TESTS_OPENSSL_COMMAND_H

#include <cstdio>
#include <string>

namespace kd_test
{

// What the command writes to its standard output and error; prefixed with
// "FAILED: " when it exits with other than 0 (just "FAILED" when it cannot
// be started).
inline std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return "FAILED";
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    return pclose(p) == 0 ? out : "FAILED: " + out;
}

} // namespace kd_test

#endif
