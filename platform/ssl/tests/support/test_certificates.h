/* Test certificates made with the openssl command line: two authorities,
 * host certificates signed by them, an expired one, and a wallet directory
 * per host (its certificate, key and the authority it trusts), or a set of
 * one's own made with the same calls. Header only, so that tests of other
 * libraries can include it. */
#ifndef KD_PLATFORM_SSL_TEST_CERTIFICATES_H
#define KD_PLATFORM_SSL_TEST_CERTIFICATES_H

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "testsupport/scratch_dir.h"

namespace kd_test
{

class TestCertificates
{
  public:
    // Makes everything below dir; false when a command failed.
    bool make(const std::string &dir)
    {
        start(dir);
        return authority("ca1") && authority("ca2") && host("host-a", "ca1") &&
               host("host-b", "ca1") && host("rogue", "ca2") && expired("stale", "ca1") &&
               wallet("host-a", "ca1") && wallet("host-b", "ca1") && wallet("rogue", "ca2") &&
               wallet("stale", "ca1") && crl("ca1");
    }

    // Starts an empty set below dir, for a set of one's own made with the
    // calls below.
    void start(const std::string &dir)
    {
        dir_ = dir;
        write_file(dir_ + "/ca.cnf", kCaConfig);
        write_file(dir_ + "/index.txt", "");
        write_file(dir_ + "/serial", "1000\n");
    }

    // An authority: name.pem and name.key, its subject given or
    // "/O=Keldrin test/CN=<name>".
    bool authority(const std::string &name, const std::string &subject = "")
    {
        return run("openssl req -x509 " + std::string(kKey) + " -keyout " + name + ".key -out " +
                   name + ".pem -days 3650 -subj '" +
                   (subject.empty() ? "/O=Keldrin test/CN=" + name : subject) + "'");
    }
    // A key and certificate signed by the authority ca: name.key and
    // name.pem, its subject given or "/O=Keldrin/CN=<name>".
    bool host(const std::string &name, const std::string &ca, const std::string &subject = "")
    {
        return request(name, subject) &&
               run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -set_serial 0x" + std::to_string(++serial_) + " -days 365 -out " + name +
                   ".pem");
    }
    // The wallet directory of name: its key and certificate, and ca as the
    // certificate it trusts.
    bool wallet(const std::string &name, const std::string &ca)
    {
        std::string d = "wallet-" + name;
        return run("mkdir -p " + d + " && chmod 700 " + d + " && openssl pkcs12 -export -in " +
                   name + ".pem -inkey " + name + ".key -certfile " + ca +
                   ".pem -passout pass: -out " + d + "/wallet.auto && chmod 600 " + d +
                   "/wallet.auto");
    }

    // The wallet directory of a host, and its certificate and key files.
    std::string wallet_dir(const std::string &host) const { return dir_ + "/wallet-" + host; }
    std::string cert(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }
    std::string crl_file() const { return dir_ + "/ca1.crl"; }

    // Runs a shell command line quietly in the directory; true on success.
    bool run(const std::string &command) const
    {
        std::string line = "cd '" + dir_ + "' && " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

  private:
    static constexpr const char *kKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    static constexpr const char *kCaConfig =
        "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = index.txt\nnew_certs_dir = .\n"
        "serial = serial\ndefault_md = sha256\npolicy = any\ncrlnumber = serial\n"
        "default_crl_days = 30\n[ any ]\ncommonName = supplied\norganizationName = optional\n";

    bool request(const std::string &name, const std::string &subject = "")
    {
        return run("openssl req " + std::string(kKey) + " -keyout " + name + ".key -out " + name +
                   ".csr -subj '" + (subject.empty() ? "/O=Keldrin/CN=" + name : subject) + "'");
    }
    bool expired(const std::string &name, const std::string &ca)
    {
        return request(name) &&
               run("openssl ca -batch -config ca.cnf -cert " + ca + ".pem -keyfile " + ca +
                   ".key -in " + name + ".csr -out " + name +
                   ".pem -notext -startdate 20200101000000Z -enddate 20210101000000Z");
    }
    bool crl(const std::string &ca)
    {
        return run("openssl ca -config ca.cnf -gencrl -cert " + ca + ".pem -keyfile " + ca +
                   ".key -out " + ca + ".crl");
    }

    std::string dir_;
    int serial_ = 100;
};

} // namespace kd_test

#endif
