/*
 * Builds a throwaway installation on disk, points the process at it and fills it with virtual
 * devices for a benchmark. make_bench_domain comes first: it makes the folders and files, then
 * sets the environment, then starts the configuration module and registers the host. The drive
 * type and device functions work from the root and host it left in BenchDomain.
 * remove_bench_domain deletes the tree at the end, also after a setup that stopped halfway.
 */
#include "programs/testsupport/bench_domain.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "core/config/configuration.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"

namespace kd_test
{
namespace
{

// The flush comes before the result is taken, so an error in writing the buffered text counts as
// well as a failed open.
bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

} // namespace

bool make_bench_domain(const std::string &parent, const char *stem,
                       std::initializer_list<const char *> more, BenchDomain *out)
{
    std::string pattern = parent + "/" + stem + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror(pattern.c_str());
        return false;
    }
    const std::string root = buf.data();
    // Stored before the remaining steps, so that the caller can remove what a failed setup leaves.
    out->root = root;
    const std::string admin = root + "/admin", db = root + "/db", temp = root + "/temp";
    // mkdir makes one level at a time: parents stand before their children here, and the caller's
    // list must keep the same order.
    for (const std::string &d : {admin, admin + "/config", admin + "/config/default", db, temp})
        if (mkdir(d.c_str(), 0700) != 0) return false;
    for (const char *d : more)
        if (mkdir((root + d).c_str(), 0700) != 0) return false;
    if (!write_text(root + "/registry", "RootDir=" + root + "\nInstallType=server\n") ||
        !write_text(db + "/kdconfig.txt", "admin dir: " + admin + "\nkd dir: " + root +
                                              "\nlocal db dir: " + db + "\ntemp dir: " + temp +
                                              "\n"))
        return false;
    // The environment is set before cvcf__init runs, and a KDCONFIG inherited from the shell is
    // dropped.
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    unsetenv("KDCONFIG");
    if (cvcf__init() != CVCF_VERSION) return false;
    cvu_host_id id{};
    int err = 0;
    if (!uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err)) return false;
    id.admin = id.host;
    out->host = id.host;
    return cvu__register_host_id(&id, &err) != 0;
}

bool write_bench_drive_types(const BenchDomain &domain)
{
    std::string zeros;
    for (int i = 0; i < 33; ++i)
        zeros += " 0";
    return write_text(domain.root + "/device/kd_drives",
                      "version 8\n\"canned\" \"\" \"canned\" 99" + zeros + "\n");
}

qde_device *make_bench_device(const BenchDomain &domain, const char *name, uint32_t flags,
                              const std::string &raw, const qde_device *lib, int dte)
{
    qob_object *shell = nullptr;
    int err = 0;
    qob__make_shell(QOB_TYPE_DEVICE, name, &shell, &err);
    auto *d = reinterpret_cast<qde_device *>(shell);
    d->zantu_port = d->zan_id = -1;
    d->flags = flags;
    d->n_ses = 4;
    if (lib != nullptr) {
        d->library = lib->header.uuid;
        d->dte = uint32_t(dte);
    }
    qde__add_attachment(d, &domain.host, raw.c_str(), nullptr, &err);
    qob_object *made = nullptr;
    qob__local_create(shell, &made, &err);
    // The shell is only the input of the create. It is freed here, and the caller gets the object
    // that the create handed back.
    qob__free(shell);
    if (err != 0) {
        std::fprintf(stderr, "device %s: 0x%x\n", name, err);
        std::exit(1);
    }
    return reinterpret_cast<qde_device *>(made);
}

bool remove_bench_domain(const BenchDomain &domain)
{
    // An empty root means that no folder was made, which counts as success.
    if (domain.root.empty()) return true;
    std::error_code ec;
    std::filesystem::remove_all(domain.root, ec);
    if (ec) std::fprintf(stderr, "left %s\n", domain.root.c_str());
    return !ec;
}

} // namespace kd_test
