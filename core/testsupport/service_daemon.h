// The core tests' service daemon: one helper, started by name, that listens
// through a listen handle on the wildcard address of both families (one
// port), prints "port N" and its ready line, and serves every connection at
// once through the event loop with the library's handshake. Each request
// goes to the serving routine of its group: the connection manager's
// requests (CVD) to cvd__local_dispatch, the configuration file requests
// (CVCF) to cvcf__local_dispatch (ENUM_DEV answered through the
// connection's text list), the remote log requests (QTL) to
// qtl__local_log_dispatch, CTL as the scheduler does (its suspended state;
// after a DYN, which gets no answer, two progress updates first), the
// device and mount inquiries (INQ_DEV of value v: results v + 1 and v + 2,
// devices "dev v" and "tape 0"; INQ_MNT: mounts "vol-1"); the others are
// answered CVD_ERR_UNKNOWN_MESSAGE. Peers of versions the tools module does
// not accept are refused.
// One daemon record serves every connection (each keeps its own text list);
// the programs INV starts are reaped. Test requests of module 200: (200, 5) closes the
// connection, (200, 11) makes it hold the text list "a", "bb", "ccc"; with
// "login", (200, 13) is answered 0 when the connection's logged-in user
// holds modconfig, else QOB_ERR_NO_RIGHTS (the check a revocation makes).
//
//   kd_test::HelperProcess daemon;
//   ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"admin", "print"}));
//   ASSERT_TRUE(daemon.wait_ready());
//   int port = kd_test::service_daemon_port(daemon);
//
// The handshake of every connection runs a step at a time from the loop
// (cvd__serve_handshake_step), so a silent peer keeps nobody waiting; it is
// dropped after "handshake-ms=N" (default CVD_HANDSHAKE_DEADLINE_MS) with
// the line "handshake dropped 0x<error>".
//
// Its arguments are the option words below, and
// "component[:qualifier]=port[:pid]" for each daemon its port registry holds;
// the test request (200, 17) enters one more, its body that text.
//
// It serves through the tools' calls, so its sources are in
// core/tools/testsupport/; this header, which tests of every floor include,
// names none of the tools' headers.
#ifndef KD_CORE_TESTSUPPORT_SERVICE_DAEMON_H
#define KD_CORE_TESTSUPPORT_SERVICE_DAEMON_H

#include "testsupport/helper_process.h"

#include <string>
#include <vector>

namespace kd_test
{

// The helper's name for HelperProcess::start.
inline constexpr const char kServiceDaemon[] = "service_daemon";

// Option words, each one setting the bit of the same name.
//   "admin"        registers host 2222... as its own administrative server
//   "print"        prints "<message name> <total length> <third body word>"
//                  for every request (the word 0 below 28 bytes)
//   "ports"        prints "INQ_PORT <length> <body bytes 0-3> <qualifier>"
//                  for every port inquiry
//   "refuse"       answers UPDATE_CHANGED_CLASS as a daemon that does not
//                  know it
//   "trace"        turns the connection manager's trace on
//   "flags"        prints "flags 0x.." for every SET_FLAGS before answering
//   "connections"  prints "connection" for every connection through its
//                  handshake
//   "admin-server" starts and verifies components 15 and 22 as the
//                  administrative server does
//   "qsd"          serves QSD through qsd__serve, as host 1111... whose
//                  administrative addresses are "admin.example" and
//                  "192.0.2.7", with a policy change mask of 0x24; every
//                  peer has the QSD_PEER_* rights of "rights=N", its IDENT
//                  host counting as proven with QSD_PEER_PROVEN_HOST; the
//                  backup-dates files of the hosts are in "bd=DIR"
//   "trusted-hosts" with qsd: the "trusted hosts" setting is on
//   "sec"          serves the security requests (module 170) through
//                  qzn__serve as the administrative server of the
//                  installation its environment names (made the root of
//                  its domain by the test), with the identity of that
//                  installation's .hostid and its host objects, as the
//                  broken peers: "sec-crl=short" answers a list
//                  request with a transfer 100 bytes short,
//                  "sec-pair=root" a certificate request with the root
//                  certificate as both halves of the pair, "sec-cipher=short"
//                  answers messages 6 and 8 with one block less than was sent
//   "objects"      with qsd: serves the installation's class and host
//                  objects locally as the administrative server does, a
//                  peer's certificate proving its host (trusted as its
//                  host object says). "wallet=DIR" is the daemon's
//                  identity wallet; a failed handshake prints
//                  "handshake 0x<error>"
//   "qbio"         serves the background I/O requests through
//                  qbio__local_dispatch (SOLICITs waiting for their ANSWER
//                  or time-out) and prints "SEND <piece length>" for every
//                  SEND
//   "trust-all"    trusts every peer: with INV (else the library's default
//                  refuses it to all) and with changes to files and reads
//                  of the class files that hold a password (else only a
//                  certificate-proven trusted host, with "objects", or a
//                  login holding modconfig, with "login")
//   "login"        serves LOGIN, UPD_PASS and the object requests (QOB)
//                  as the administrative server of the test's installation
//                  (service_daemon_login.h); its SSL handshakes use the
//                  identity wallet "wallet=DIR"
//   "rre"          serves the restart-context requests (module 131) as the
//                  administrative server (service_daemon_restart.h), to
//                  peers proven by their certificates; "rre-any" to every
//                  peer
//   "index"        serves the index streaming requests (module 157) as
//                  the index daemon of "index-client=UUID", taking bodies
//                  of QIX_STREAM_MAX_BODY, and answers browse requests
//                  with the replies the test leaves in "index-replies=DIR"
//                  (service_daemon_index.h); index files are made and
//                  opened only for the client host proven by its
//                  certificate or a trusted host (every peer with
//                  "trust-all")
//   "jobs"         answers the job protocol (module 185) as a scripted
//                  scheduler (service_daemon_jobs.h)
//   "map-self"     the programs INV starts reach this daemon as their
//                  host's service daemon: the loopback addresses' service
//                  daemon port is mapped to its own (TBR_MAP_ variables in
//                  its environment, which they inherit); with qsd, their
//                  REGISTER is answered as for programs it started, in the
//                  operator group
//   "component"    runs as a daemon a service daemon starts (installed in
//                  a component's place by install_component_daemon): in place
//                  of "port N" it writes its interface list, then closes
//                  its standard output and error ("component-out=FILE":
//                  appends them to FILE instead)
inline constexpr unsigned KD_TSD_ADMIN_HOST = 0x1;
inline constexpr unsigned KD_TSD_PRINT_REQUESTS = 0x2;
inline constexpr unsigned KD_TSD_PRINT_PORT_INQUIRIES = 0x4;
inline constexpr unsigned KD_TSD_REFUSE_CLASSES = 0x10;
inline constexpr unsigned KD_TSD_TRACE = 0x20;
inline constexpr unsigned KD_TSD_PRINT_FLAGS = 0x80;
inline constexpr unsigned KD_TSD_PRINT_CONNECTIONS = 0x8;
inline constexpr unsigned KD_TSD_ADMIN_SERVER = 0x100;
inline constexpr unsigned KD_TSD_QSD = 0x200;
inline constexpr unsigned KD_TSD_TRUSTED_HOSTS = 0x1000;
inline constexpr unsigned KD_TSD_QBIO = 0x2000;
inline constexpr unsigned KD_TSD_SECURITY = 0x4000;
inline constexpr unsigned KD_TSD_LOGIN = 0x40000;
inline constexpr unsigned KD_TSD_OBJECTS = 0x400000;
inline constexpr unsigned KD_TSD_RRE = 0x2000000;
inline constexpr unsigned KD_TSD_RRE_ANY = 0x4000000;
inline constexpr unsigned KD_TSD_JOBS = 0x80000;
inline constexpr unsigned KD_TSD_MAP_SELF = 0x100000;
inline constexpr unsigned KD_TSD_TRUST_ALL = 0x800000;
inline constexpr unsigned KD_TSD_INDEX = 0x40000000;
inline constexpr unsigned KD_TSD_COMPONENT = 0x400;

// The test request that enters a daemon into the port registry.
inline constexpr int kServiceDaemonTestModule = 200;
inline constexpr int kServiceDaemonRegisterMessage = 17;

// The port the daemon printed on its first line, 0 when there is none.
int service_daemon_port(const HelperProcess &daemon);

// In a daemon of the test domain: every host of the domain reaches it from
// this machine's loopback address, where the handshake's peer check would
// take each for an impostor of this host, so peers are known by their
// certificates alone (the check itself is tested with the service-daemon
// requests).
void know_peers_by_certificate();

// Installs this test program's service daemon with the option words and
// "component" as the program at path (a shell script), for a service daemon
// to start as a component's daemon: the scheduler's, say, in
// <installation>/bin/kdscheduled. False when the file cannot be written.
bool install_component_daemon(const std::string &path, const std::vector<std::string> &words);

} // namespace kd_test

#endif
