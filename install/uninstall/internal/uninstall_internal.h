// What the parts of uninstall share.
#ifndef KD_INSTALL_UNINSTALL_INTERNAL_H
#define KD_INSTALL_UNINSTALL_INTERNAL_H

#ifndef UNINSTALL_BUILDING
#error "private header of uninstall"
#endif

#include <string>

namespace kd::un
{

// The system's text of code with its line end.
std::string system_text(int code);

// Stops the unit name and waits (at most 60 s) for it to stop; true when
// it is stopped or not there, else false with *code.
bool stop_service(const std::string &name, int *code);

// Takes every device whose service is kd from the driver (its links go,
// no former driver comes back), and once one went, the driver's rules;
// failures are added to *log.
void remove_driver(std::string *log);

void run(int options);

} // namespace kd::un

#endif
