/* Naming: the link kdtM or kdlM in the run dir, a number kept for a
 * device with an identity by its file in the name store, the device map
 * entry, and the restart that hands a device to kd or takes it back. */
#include "driver/names/names.h"
#include "driver/names/internal/names_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kd::kdn
{

namespace
{

// The longest name, "kdt2147483646", has 13 characters and so fits the 16 bytes callers give for a
// name. The loops up to and including this number end, as an unsigned can still count one past it.
constexpr unsigned kLastNumber = 0x7ffffffe;

// Owns a descriptor and closes it on each way out of a function; -1 stands for none. It cannot be
// copied, since two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// mkdir -p of a folder of ours; the last two levels are made 0755.
int ensure_dir(const std::string &path)
{
    std::string at;
    size_t from = 0;
    // Makes one prefix after the other: "/run/a" gives "", "/run" and "/run/a". The empty one
    // before a leading slash is skipped, and a level that exists already is no error. On failure
    // errno is left for the caller.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        at = path.substr(0, slash);
        if (!at.empty() && ::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        from = slash + 1;
    }
    return drv::open_dir(path);
}

std::string link_target(int run, const char *name)
{
    char t[64];
    // readlinkat does not terminate the text, hence the byte kept free. A target longer than 63
    // bytes is cut and then matches no sg node; a missing name or one that is no link gives "".
    ssize_t n = readlinkat(run, name, t, sizeof t - 1);
    if (n < 0) return "";
    t[n] = '\0';
    return t;
}

// The link of the run dir that already names /dev/<node>, or "".
std::string existing_link(int run, const std::string &node)
{
    std::string found;
    // closedir closes the descriptor given to fdopendir, so a duplicate is given and run stays the
    // caller's. The duplicate shares its read position with run: a second scan through the same
    // descriptor would start where this one ended.
    int fd = ::dup(run);
    if (fd < 0) return found;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return found;
    }
    while (dirent *e = readdir(d))
        if (drv::link_name(e->d_name) && link_target(run, e->d_name) == "/dev/" + node) found = e->d_name;
    closedir(d);
    return found;
}

// The store's names in number order, prefix "kdt" before "kdl".
std::vector<std::pair<std::string, unsigned>> store_names(int names)
{
    std::vector<std::pair<std::string, unsigned>> out;
    int fd = ::dup(names);
    if (fd < 0) return out;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return out;
    }
    while (dirent *e = readdir(d)) {
        unsigned n = 0;
        if (drv::link_name(e->d_name, &n)) out.emplace_back(e->d_name, n);
    }
    closedir(d);
    // Sorted by number and not by text, so kdt2 comes before kdt10. The third letter tells the
    // kinds apart, and 't' is greater than 'l'.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return a.first[2] != b.first[2] ? a.first[2] > b.first[2] : a.second < b.second;
    });
    return out;
}

std::string link_text(bool tape, unsigned n)
{
    return (tape ? "kdt" : "kdl") + std::to_string(n);
}

int make_link(int run, const Present &p, const std::string &name)
{
    // symlinkat does not replace an existing name, so making the link also claims it: of two
    // callers one gets EEXIST. Returns 0 or the errno.
    return symlinkat(("/dev/" + p.node).c_str(), run, name.c_str()) == 0 ? 0 : errno;
}

// The map entry and the key's values of a named device.
void publish(int run, const Present &p, const std::string &key, const std::string &name)
{
    const char *type = p.tape ? "TapePeripheral" : "MediumChangerPeripheral";
    // Errors end here and are not passed on: the link exists by now, and the device keeps it even
    // when the key or the map cannot be written.
    int e = 0;
    char ignored[KDN_VALUE_MAX];
    // The key only when the device has one: naming makes no keys.
    if (kdn__key_get(key.c_str(), "Service", ignored, &e)) {
        kdn__key_set(key.c_str(), "DeviceName", name.c_str(), &e);
        kdn__key_set(key.c_str(), "Type", type, &e);
    }
    if (::mkdirat(run, "map", 0755) != 0 && errno != EEXIST) return;
    // With O_NOFOLLOW a symbolic link in place of the map folder is refused.
    int map = ::openat(run, "map", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (map < 0) return;
    drv::write_values(map, p.address.text().c_str(), {{"DeviceName", name}, {"Type", type}}, &e);
    ::close(map);
}

// Names p; *name gets the link name, "" when it got none.
int name_device(const Present &p, std::string *name, int *err)
{
    name->clear();
    Fd run(ensure_dir(drv::run_dir()));
    if (run.fd < 0) return *err = kSystemBase + errno, 0;
    std::string id = identity(p);
    std::string key = key_name(p, id);
    // Looked up before any number is chosen, so naming the same node again yields the same link
    // and not a second one.
    std::string have = existing_link(run.fd, p.node);
    if (!have.empty()) {
        // Named already in this boot (an add after a bind).
        *name = have;
        publish(run.fd, p, key, have);
        return 1;
    }
    std::string state = drv::state_dir();
    // The store must exist already; unlike the run dir it is not made here.
    Fd names(state.empty() ? -1 : drv::open_dir(state + "/names"));
    if (names.fd < 0) return *err = kSystemBase + (state.empty() ? ENOENT : errno), 0;
    if (id.empty()) {
        // Anonymous: the first number with neither a store file nor a link.
        for (unsigned b = 0; b <= kLastNumber; ++b) {
            std::string n = link_text(p.tape, b);
            struct stat st;
            // A number is passed over when its file exists and also when stat fails for another
            // reason than ENOENT, as it might then be taken. No store file is written for an
            // anonymous device, so its number lasts no longer than its link.
            if (fstatat(names.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
            int e = make_link(run.fd, p, n);
            if (e == EEXIST) continue;
            if (e != 0) return *err = kSystemBase + e, 0;
            *name = n;
            publish(run.fd, p, key, n);
            return 1;
        }
        return *err = KD_STATUS_UNSUCCESSFUL, 0;
    }
    // The terminating NUL is part of the identity: "VNDRT1S9" becomes 564e44525431533900.
    std::string unique = drv::hex(id);
    int remembered = 0;
    for (const auto &[n, number] : store_names(names.fd)) {
        drv::Values v;
        int e = 0;
        if (!drv::read_values(names.fd, n.c_str(), &v, &e)) {
            // The unreadable file may be the one of this device. The search goes on, but if no
            // other file matches, the error is returned below, as a new number could give the
            // device two.
            remembered = kSystemBase + e;
            continue;
        }
        if (v["UIDType"] != "1" || v["UniqueId"] != unique) continue;
        e = make_link(run.fd, p, n);
        // Taken in this boot by another device of the same identity.
        if (e != 0) return *err = kSystemBase + e, 0;
        *name = n;
        publish(run.fd, p, key, n);
        return 1;
    }
    if (remembered != 0) return *err = remembered, 0;
    for (unsigned b = 0; b <= kLastNumber; ++b) {
        std::string n = link_text(p.tape, b);
        int e = 0;
        // The store file is claimed first and the link second. If kdt0 has a file and an anonymous
        // device holds the link kdt1, then 0 fails here, 1 gets a file that is taken back when its
        // link fails, and the device becomes kdt2.
        if (!drv::create_values(names.fd, n.c_str(), {{"UIDType", "1"}, {"UniqueId", unique}}, &e)) {
            if (e == EEXIST) continue;
            return *err = kSystemBase + e, 0;
        }
        e = make_link(run.fd, p, n);
        if (e == EEXIST) {
            ::unlinkat(names.fd, n.c_str(), 0);
            continue;
        }
        // The file is removed again, so no number stays reserved for a device that did not get it.
        if (e != 0) {
            ::unlinkat(names.fd, n.c_str(), 0);
            return *err = kSystemBase + e, 0;
        }
        *name = n;
        publish(run.fd, p, key, n);
        return 1;
    }
    return *err = KD_STATUS_UNSUCCESSFUL, 0;
}

} // namespace

// Collects names first and unlinks afterwards, so neither folder changes while it is being read.
// With an address, the map entry of that address goes too, whatever name it holds; without one,
// entries are found through the links alone. Failures are silent.
void remove_links(const std::string &node, const drv::Address *address)
{
    Fd run(drv::open_dir(drv::run_dir()));
    if (run.fd < 0) return;
    std::vector<std::string> gone;
    if (int fd = ::dup(run.fd); fd >= 0) {
        if (DIR *d = fdopendir(fd)) {
            while (dirent *e = readdir(d))
                if (drv::link_name(e->d_name) && link_target(run.fd, e->d_name) == "/dev/" + node)
                    gone.push_back(e->d_name);
            closedir(d);
        } else {
            ::close(fd);
        }
    }
    for (const std::string &n : gone)
        ::unlinkat(run.fd, n.c_str(), 0);
    // The links must be gathered before this, as the map entries are matched against their names.
    Fd map(::openat(run.fd, "map", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (map.fd < 0) return;
    std::vector<std::string> entries;
    if (int fd = ::dup(map.fd); fd >= 0) {
        if (DIR *d = fdopendir(fd)) {
            while (dirent *e = readdir(d)) {
                drv::Address a;
                if (!drv::parse_address(e->d_name, &a)) continue;
                drv::Values v;
                int err = 0;
                // An entry that cannot be read counts as not named, and is then removed only if
                // its address matches.
                bool named = drv::read_values(map.fd, e->d_name, &v, &err) &&
                             std::find(gone.begin(), gone.end(), v["DeviceName"]) != gone.end();
                if (named || (address != nullptr && a.text() == address->text())) entries.push_back(e->d_name);
            }
            closedir(d);
        } else {
            ::close(fd);
        }
    }
    for (const std::string &n : entries)
        ::unlinkat(map.fd, n.c_str(), 0);
}

} // namespace kd::kdn

using namespace kd::kdn;

int kdn__name(const char *address, char name[16], int *err)
{
    *err = 0;
    name[0] = '\0';
    Present p;
    if (!present(address, &p, err)) return 0;
    std::string key = key_name(p, identity(p));
    // A device of another service loses its link, its map entry and the two values naming gave its
    // key. This counts as success, with name left empty.
    if (service_of(p, key) != "kd") {
        remove_links(p.node, &p.address);
        int e = 0;
        kdn__key_delete(key.c_str(), "DeviceName", &e);
        kdn__key_delete(key.c_str(), "Type", &e);
        return 1;
    }
    std::string n;
    if (!name_device(p, &n, err)) return 0;
    std::snprintf(name, 16, "%s", n.c_str());
    return 1;
}

int kdn__restart(const char *address, int *err)
{
    *err = 0;
    Present p;
    if (!present(address, &p, err)) return 0;
    std::string key = key_name(p, identity(p));
    std::string driver = kd::drv::kernel_driver(p.address);
    if (service_of(p, key) == "kd" && !driver.empty()) {
        // The kernel's driver lets go of the unit, as a claim would keep it.
        int fd = ::open((kd::drv::sysfs_root() + "/bus/scsi/drivers/" + driver + "/unbind").c_str(),
                        O_WRONLY | O_CLOEXEC);
        std::string text = p.address.text();
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Saved before close, which may change errno.
        int e = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) return *err = kSystemBase + e, 0;
    }
    char name[16];
    int e = 0;
    // Looks the device up anew, after the unbind. For a service other than kd this call is what
    // takes the links away.
    kdn__name(address, name, &e); // a device left without a link is no failure
    return 1;
}

int kdn__remove_node(const char *node, int *err)
{
    *err = 0;
    // Checked before the name becomes part of a path. The address is passed as null, since nothing
    // but the node name is given.
    if (!kd::drv::sg_node_name(node)) return *err = KD_STATUS_INVALID_PARAMETER, 0;
    remove_links(node, nullptr);
    return 1;
}

int kdn__service(const char *address, char service[KDN_VALUE_MAX], int *err)
{
    *err = 0;
    service[0] = '\0';
    Present p;
    if (!present(address, &p, err)) return 0;
    std::string s = service_of(p, key_name(p, identity(p)));
    std::snprintf(service, KDN_VALUE_MAX, "%s", s.c_str());
    return 1;
}

int kdn__device_key(const char *address, char key[KDN_KEY_MAX + 1], int *err)
{
    *err = 0;
    key[0] = '\0';
    Present p;
    if (!present(address, &p, err)) return 0;
    std::snprintf(key, KDN_KEY_MAX + 1, "%s", key_name(p, identity(p)).c_str());
    return 1;
}

int kdn__map_name(const char *address, char name[16], int *err)
{
    *err = 0;
    name[0] = '\0';
    kd::drv::Address a;
    // The entry is read from the map alone, so the device need not be present.
    if (!kd::drv::parse_address(address, &a)) return *err = KD_STATUS_INVALID_PARAMETER, 0;
    int map = kd::drv::open_dir(kd::drv::run_dir() + "/map");
    if (map < 0) return *err = kSystemBase + errno, 0;
    kd::drv::Values v;
    int e = 0;
    bool ok = kd::drv::read_values(map, a.text().c_str(), &v, &e);
    ::close(map);
    if (!ok) return *err = kSystemBase + e, 0;
    const std::string &n = v["DeviceName"];
    // The stored text is checked before it is handed out: an entry with no link name in it counts
    // as not found.
    if (!kd::drv::link_name(n.c_str())) return *err = kSystemBase + ENOENT, 0;
    std::snprintf(name, 16, "%s", n.c_str());
    return 1;
}
