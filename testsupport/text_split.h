/* A text cut at each separator into its parts, empty ones kept (tshark's
 * fields, a test server's lists). Header only. */
#ifndef KD_PLATFORM_TESTS_TEXT_SPLIT_H
#define KD_PLATFORM_TESTS_TEXT_SPLIT_H

#include <string>
#include <vector>

namespace kd_test
{

inline std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t i; (i = text.find(at, from)) != std::string::npos; from = i + 1)
        parts.push_back(text.substr(from, i - from));
    parts.push_back(text.substr(from));
    return parts;
}

} // namespace kd_test

#endif
