// A scratch installation for a benchmark, this host its own administrative
// server: what the benchmarks that run the configuration, object and job
// modules in their own process share. Not for tests (they have ScratchDir
// and the installations of core/testsupport); a benchmark has no GoogleTest
// to report to, so a failed step is a false return.
//
//   kd_test::BenchDomain domain;
//   if (!kd_test::make_bench_domain("/tmp", "kd-job-bench", {}, &domain)) return false;
//   ... rj__init(), qde__local_setup(), ... below domain.root ...
//   kd_test::remove_bench_domain(domain);
#ifndef KD_PROGRAMS_TESTSUPPORT_BENCH_DOMAIN_H
#define KD_PROGRAMS_TESTSUPPORT_BENCH_DOMAIN_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/objects/device_objects.h"
#include "platform/text/uuid.h"

namespace kd_test
{

struct BenchDomain {
    std::string root; // the installation's folder; admin/, db/, temp/ below it
    uu_uuid host{};   // this host, and the domain's administrative server
};

// Makes <parent>/<stem>-XXXXXX with the folders admin/config/default, db and
// temp and those named in more (paths below the root, "/lib"), its registry
// stand-in and configuration file; points KDREGISTRY at it, starts the
// configuration module (cvcf__init) and registers this host's identity.
// False when a step fails; what was made is in out->root.
bool make_bench_domain(const std::string &parent, const char *stem,
                       std::initializer_list<const char *> more, BenchDomain *out);

// Writes device/kd_drives with one drive type, "canned", that virtual
// drives answer to; the folder is the caller's (more = {"/device"}).
bool write_bench_drive_types(const BenchDomain &domain);

// Makes the device object name of the given kind and flags (QDE_KIND_*,
// RVD_FLAG_*), attached to this host at raw; with lib, as drive dte of
// that library. A failure ends the process: no run is worth its figures
// without its devices.
qde_device *make_bench_device(const BenchDomain &domain, const char *name, uint32_t flags,
                              const std::string &raw, const qde_device *lib = nullptr, int dte = 1);

// Removes the installation's folder; false, said on stderr, when it could not.
bool remove_bench_domain(const BenchDomain &domain);

} // namespace kd_test

#endif
