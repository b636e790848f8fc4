// systemctl for kdcfg's tests. Calls with --root go to the real systemctl
// (unit files under a scratch root); the others keep unit states in the
// file KDSYSTEMCTL_STATE, lines "unit=state[,state...]": show answers the
// first state and drops it while more follow, start makes it "active",
// stop "inactive". Every call is appended to KDSYSTEMCTL_LOG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::map<std::string, std::string> load(const char *file)
{
    std::map<std::string, std::string> states;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) states[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return states;
}

void store(const char *file, const std::map<std::string, std::string> &states)
{
    std::ofstream out(file, std::ios::trunc);
    for (const auto &[unit, s] : states)
        out << unit << "=" << s << "\n";
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string &a : args)
        if (a.compare(0, 6, "--root") == 0) {
            argv[0] = const_cast<char *>("/usr/bin/systemctl");
            execv(argv[0], argv);
            return 127;
        }
    if (const char *log = std::getenv("KDSYSTEMCTL_LOG")) {
        std::ofstream out(log, std::ios::app);
        for (size_t i = 0; i < args.size(); ++i)
            out << (i ? " " : "") << args[i];
        out << "\n";
    }
    const char *file = std::getenv("KDSYSTEMCTL_STATE");
    if (file == nullptr || args.empty()) return 1;
    std::map<std::string, std::string> states = load(file);
    const std::string &verb = args[0];
    const std::string unit = args.back();
    if (verb == "daemon-reload") return 0;
    if (verb == "show") {
        std::string s = states.count(unit) != 0 ? states[unit] : "inactive";
        size_t comma = s.find(',');
        std::printf("%s\n", s.substr(0, comma).c_str());
        if (comma != std::string::npos) {
            states[unit] = s.substr(comma + 1);
            store(file, states);
        }
        return 0;
    }
    if (verb == "start" || verb == "stop") {
        states[unit] = verb == "start" ? "active" : "inactive";
        store(file, states);
        return 0;
    }
    return 1;
}
