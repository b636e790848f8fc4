// Host certificates as the domain's certification makes them, for tests
// whose peers must prove their host: a domain root made with the openssl
// command line, and per host a certificate of subject
// "CN=<host uuid>,O=Tervane,C=US" signed by it, in an identity wallet
// directory (wallet.auto under the empty password, with the root as its
// trusted certificate) that the SSL layer reads. Header only.
#ifndef KD_CORE_TESTSUPPORT_HOST_CERTIFICATES_H
#define KD_CORE_TESTSUPPORT_HOST_CERTIFICATES_H

#include <string>

#include "platform/ssl/tests/support/test_certificates.h"

namespace kd_test
{

class HostCertificates
{
  public:
    // Makes the root below dir; false when a command failed.
    bool make(const std::string &dir)
    {
        set_.start(dir);
        return set_.authority("root", "/O=Tervane/CN=domain root");
    }

    // Makes the certificate and wallet of the host with uuid text uuid;
    // false when a command failed.
    bool host(const std::string &uuid)
    {
        return set_.host(uuid, "root", "/C=US/O=Tervane/CN=" + uuid) && set_.wallet(uuid, "root");
    }

    // The identity wallet directory of a host.
    std::string wallet_dir(const std::string &uuid) const { return set_.wallet_dir(uuid); }

  private:
    TestCertificates set_;
};

} // namespace kd_test

#endif
