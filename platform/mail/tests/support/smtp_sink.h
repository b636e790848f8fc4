// The SMTP sink of the tests that send mail: a helper's body, which each
// test program registers under a helper name of its own. Header only.
#ifndef KD_PLATFORM_MAIL_TESTS_SUPPORT_SMTP_SINK_H
#define KD_PLATFORM_MAIL_TESTS_SUPPORT_SMTP_SINK_H

#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd_test
{

// An SMTP sink on a loopback port, run in a helper process until it is
// ended: mode "ok" accepts every mail, "greet554" refuses service in its
// greeting, "reject-rcpt" refuses every recipient, "held" accepts every mail
// but greets its first client only once a byte has been written to the FIFO
// "gate" in dir (release_smtp_sink): a server slow to answer. dir receives
// "port" (the port it listens on) and "record" (every line a client sends,
// one per line, with "CONNECT" at each new connection).
inline int run_smtp_sink(const std::string &mode, const std::string &dir)
{
    int port = 0;
    const int ls = listen_on_loopback(8, &port);
    if (ls < 0) return 2;
    // Held open for reading and writing: the gate's byte waits in it for
    // the read, however early it comes.
    int gate = -1;
    if (mode == "held") {
        const std::string path = dir + "/gate";
        if (mkfifo(path.c_str(), 0600) != 0) return 2;
        gate = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (gate < 0) return 2;
    }
    std::ofstream(dir + "/port") << port;
    std::ofstream record(dir + "/record");
    kd_test::helper_ready();
    for (;;) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return 3;
        record << "CONNECT\n" << std::flush;
        if (gate >= 0) {
            char byte = 0;
            while (read(gate, &byte, 1) < 0 && errno == EINTR) {
            }
            close(gate);
            gate = -1;
        }
        auto say = [c](const char *text) { return send(c, text, std::strlen(text), MSG_NOSIGNAL); };
        say(mode == "greet554" ? "554 no service here\r\n" : "220-sink\r\n220 ready\r\n");
        std::string pending;
        bool in_data = false;
        char buf[4096];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                record << line << "\n" << std::flush;
                if (in_data) {
                    if (line == ".") {
                        in_data = false;
                        say("250 queued\r\n");
                    }
                } else if (line.rfind("HELO ", 0) == 0) {
                    say("250 hello\r\n");
                } else if (line.rfind("MAIL FROM:", 0) == 0) {
                    say("250-sender\r\n250 ok\r\n");
                } else if (line.rfind("RCPT TO:", 0) == 0) {
                    say(mode == "reject-rcpt" ? "550 no such user\r\n" : "250 ok\r\n");
                } else if (line == "DATA") {
                    in_data = true;
                    say("354 go ahead\r\n");
                } else if (line == "QUIT") {
                    say("221 bye\r\n");
                } else {
                    say("500 what\r\n");
                }
            }
        }
        close(c);
    }
}

// Lets a "held" sink in dir greet its first client.
inline bool release_smtp_sink(const std::string &dir)
{
    const int gate = open((dir + "/gate").c_str(), O_WRONLY | O_CLOEXEC);
    if (gate < 0) return false;
    const bool written = write(gate, "1", 1) == 1;
    close(gate);
    return written;
}

} // namespace kd_test

#endif
