// An installation in a scratch directory for the catalog's tests, with
// this host as its administrative server: the registry stand-in names it
// and its db/kdconfig.txt names the administrative directory below it.
#ifndef KD_CORE_TESTSUPPORT_CATALOG_INSTALLATION_H
#define KD_CORE_TESTSUPPORT_CATALOG_INSTALLATION_H

#include <string>

namespace kd_test
{

// Lays out the installation below root (once per test) and points
// KDREGISTRY at it; returns the administrative directory.
std::string make_catalog_installation(const std::string &root);

// On the calling thread (each thread and helper process that uses the
// catalog): initialises the configuration manager, registers this host as
// the administrative server and names hosts by their uuid text.
void enter_admin_thread();
void leave_admin_thread();

} // namespace kd_test

#endif
