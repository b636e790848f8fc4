/*
 * Lays out a scratch installation of the NDMP server, runs the real program in it on a loopback
 * port and ends it again. make_ndmpd_installation comes first: it fills the NdmpdInstallation
 * whose paths and environment install_ndmpd and NdmpdServer::start then use. start launches the
 * program and waits in await_listening until that very process holds the listening socket. stop,
 * which the destructor calls too, goes by running_ to tell whether there is a process to signal.
 */
#include "programs/testsupport/kdndmpd_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"
#include "testsupport/tcp_table.h"

namespace kd_test
{

namespace
{

// A port nothing listens on at the moment, from outside the range the
// kernel gives outgoing connections.
int free_port()
{
    TakenPorts ports;
    return ports.take(1);
}

// Whether process pid itself holds the socket listening on port: another
// test's listener may take a probed port first, and a connect alone would
// then call that one ready.
bool listens_on(int pid, int port)
{
    // Goes from the port to socket inodes to the process. State 0A is LISTEN in the kernel's TCP
    // table; more than one socket may listen on a port (IPv4 and IPv6), hence a set.
    std::set<std::string> inodes;
    for (const TcpSocket &t : tcp_sockets())
        if (t.state == "0A" && t.local_port == port) inodes.insert(t.inode);
    if (inodes.empty()) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // When the directory cannot be opened, as after the process has gone, ec leaves the loop empty
    // and the answer is false. A descriptor closed between the listing and read_symlink sets rec
    // and is passed over.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code rec;
        const std::string target = std::filesystem::read_symlink(e.path(), rec).string();
        // A link reads like socket:[48213], 14 characters: from position 8, 14 - 9 = 5 characters
        // give the inode 48213.
        if (!rec && target.rfind("socket:[", 0) == 0 &&
            inodes.count(target.substr(8, target.size() - 9)) != 0)
            return true;
    }
    return false;
}

} // namespace

int await_listening(OutsideProgram &program, int port, std::chrono::seconds limit,
                    const std::function<bool()> &ready)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // ready() is asked before connecting, so the program gets no probe connection until it
        // holds.
        if (!ready || ready()) {
            int s = connect_to_loopback(port);
            if (s >= 0) {
                close(s);
                return 1;
            }
        }
        int status = 0;
        // A zero wait only polls, so a program that fails at its start is reported soon and not
        // after the whole limit.
        if (program.wait_exit(&status, std::chrono::milliseconds(0))) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string NdmpdInstallation::log() const
{
    return exists(temp + "/kdndmpd.log") ? read_file(temp + "/kdndmpd.log") : std::string();
}

bool make_ndmpd_installation(const std::string &root, NdmpdInstallation *out, bool host_id)
{
    out->root = root;
    out->admin = root + "/admin";
    out->db = root + "/db";
    out->temp = root + "/temp";
    // Parents stand before their children, as mkdir makes one level. root itself must exist, and a
    // second call for the same root fails on the directories of the first.
    for (const std::string &d :
         {out->admin, out->admin + "/config", out->admin + "/config/default", out->db, out->temp})
        if (mkdir(d.c_str(), 0700) != 0) return false;
    write_file(root + "/registry", "RootDir=" + root + "\nInstallType=server\n");
    write_file(out->db + "/kdconfig.txt", "admin dir:                   " + out->admin +
                                              "\nkd dir:                      " + root +
                                              "\nlocal db dir:                " + out->db +
                                              "\ntemp dir:                    " + out->temp + "\n");
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    unsetenv("KDCONFIG");
    out->env = {"KDREGISTRY=" + root + "/registry"};
    if (!host_id) return true;
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, kNdmpdHostUuid, &err);
    id.admin = id.host;
    // Kept until cvcf__term has run, so that a failed write is followed by it as well.
    bool written = cvcf__local_write_host_id(&id, &err) != 0;
    cvcf__term();
    return written;
}

bool install_ndmpd(const std::string &program, const NdmpdInstallation &inst)
{
    // The result is not looked at, since bin exists from the second call on; were it missing,
    // symlink would fail below.
    mkdir((inst.root + "/bin").c_str(), 0700);
    const std::string installed = inst.root + "/bin/kdndmpd";
    std::error_code ec;
    const std::filesystem::path now = std::filesystem::read_symlink(installed, ec);
    if (!ec && now == program) return true;
    // Left as it was, a link to another program would have the session
    // start its services from that one.
    const std::string next = installed + ".new";
    // A leftover .new would make symlink fail. rename then replaces the old link in one step, with
    // no moment in which bin/kdndmpd is missing.
    unlink(next.c_str());
    return symlink(program.c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), installed.c_str()) == 0;
}

NdmpdServer::~NdmpdServer()
{
    stop();
}

bool NdmpdServer::start(const std::string &program, const NdmpdInstallation &inst,
                        const std::vector<std::string> &args, const std::vector<std::string> &env,
                        int port)
{
    std::vector<std::string> environment = inst.env;
    environment.insert(environment.end(), env.begin(), env.end());
    if (!install_ndmpd(program, inst)) return false;
    // Another process may take the port between the probe and the listen:
    // then the program ends and the next port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // With a port given, the five attempts share it; otherwise a new one is probed each time.
        port_ = port != 0 ? port : free_port();
        if (port_ == 0) continue;
        std::vector<std::string> argv = args;
        argv.push_back("-p");
        argv.push_back(std::to_string(port_));
        if (!program_.start(program, argv, environment)) return false;
        running_ = true;
        const int pid = program_.pid();
        const int up = await_listening(program_, port_, std::chrono::seconds(20),
                                       [&] { return listens_on(pid, port_); });
        if (up == 1) return true;
        // An ended program needs no signal, so stop() then returns at once. After a timeout
        // running_ is still true, and stop() ends the program before the next attempt.
        if (up == 0) running_ = false;
        stop();
    }
    return false;
}

int NdmpdServer::stop()
{
    if (!running_) return -1;
    // Cleared first, so that a later call, such as the destructor's, returns -1 without signalling
    // a pid that is no longer this program's.
    running_ = false;
    kill(program_.pid(), SIGTERM);
    int status = -1;
    if (!program_.wait_exit(&status, std::chrono::seconds(20))) status = -1;
    return status;
}

} // namespace kd_test
