/* Variables of this process' environment as they were when it was made,
 * put back (set again, or removed when they were unset) when it goes. A
 * fixture that points a variable at its own installation holds one, so that
 * the tests after it start from the environment they were given. Header
 * only. */
#ifndef KD_TESTSUPPORT_SAVED_ENVIRONMENT_H
#define KD_TESTSUPPORT_SAVED_ENVIRONMENT_H

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kd_test
{

class SavedEnvironment
{
  public:
    SavedEnvironment(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                       : std::nullopt);
        }
    }
    ~SavedEnvironment()
    {
        for (const auto &[name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    SavedEnvironment(const SavedEnvironment &) = delete;
    SavedEnvironment &operator=(const SavedEnvironment &) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kd_test

#endif
