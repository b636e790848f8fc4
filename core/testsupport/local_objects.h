// The object types a helper program of the core tests (the test robot
// daemon, the media tests' library client) reads from the installation's
// local store, as the test process wrote them.
#ifndef KD_CORE_TESTSUPPORT_LOCAL_OBJECTS_H
#define KD_CORE_TESTSUPPORT_LOCAL_OBJECTS_H

namespace kd_test
{

// Sets up the class, host and device objects from the local store and loads
// the host and device caches; 0 with *err set when a type cannot be set up.
int load_local_objects(int *err);

} // namespace kd_test

#endif
