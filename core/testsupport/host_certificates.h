// Host certificates as the domain's certification makes them, for tests
// whose peers must prove their host: a domain root made with the openssl
// command line, and per host a certificate of subject
// "CN=<host uuid>,O=Tervane,C=US" signed by it, in an identity wallet
// directory (wallet.auto under the empty password, with the root as its
// trusted certificate) that the SSL layer reads. Header only.
#ifndef KD_CORE_TESTSUPPORT_HOST_CERTIFICATES_H
#define KD_CORE_TESTSUPPORT_HOST_CERTIFICATES_H

#include <cstdlib>
#include <string>

namespace kd_test
{

class HostCertificates
{
  public:
    // Makes the root below dir; false when a command failed.
    bool make(const std::string &dir)
    {
        dir_ = dir;
        return run("openssl req -x509 " + std::string(kKey) +
                   " -keyout root.key -out root.pem -days 3650 -subj '/O=Tervane/CN=domain root'");
    }

    // Makes the certificate and wallet of the host with uuid text uuid;
    // false when a command failed.
    bool host(const std::string &uuid)
    {
        std::string d = wallet_dir(uuid);
        return run("openssl req " + std::string(kKey) + " -keyout " + uuid + ".key -out " + uuid +
                   ".csr -subj '/C=US/O=Tervane/CN=" + uuid + "'") &&
               run("openssl x509 -req -in " + uuid +
                   ".csr -CA root.pem -CAkey root.key -set_serial 0x" + std::to_string(++serial_) +
                   " -days 365 -out " + uuid + ".pem") &&
               run("mkdir -p " + d + " && chmod 700 " + d + " && openssl pkcs12 -export -in " +
                   uuid + ".pem -inkey " + uuid + ".key -certfile root.pem -passout pass: -out " +
                   d + "/wallet.auto && chmod 600 " + d + "/wallet.auto");
    }

    // The identity wallet directory of a host.
    std::string wallet_dir(const std::string &uuid) const { return dir_ + "/wallet-" + uuid; }

  private:
    static constexpr const char *kKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

    bool run(const std::string &command) const
    {
        std::string line = "cd '" + dir_ + "' && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

    std::string dir_;
    int serial_ = 100;
};

} // namespace kd_test

#endif
