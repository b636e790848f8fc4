// Several writers of one object file: processes updating the same class at
// once, and what a writer that died left behind.
#include "core/objects/tests/objects_fixture.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using kd_test::Objects;

constexpr int kUpdatesPerWriter = 400;

// Opens the installation the test made (its environment names it) as the
// fixture does.
struct Setup : Objects {
    using Installation::register_host;
};

// Updates class Tape argv[0] times through this process's own cache and
// prints "failures <n>" and, for each failure code, "code <hex> <count>".
KD_TEST_HELPER(tape_updater)
{
    int n = std::atoi(argv[0]);
    int err = 0;
    auto stop = [&](const char *step) {
        std::printf("%s failed: %x\n", step, err);
        return 2;
    };
    if (cvcf__init() != CVCF_VERSION) return stop("init");
    Setup::register_host(true);
    if (!cvcf__local_admin_dir(nullptr, 0, &err) || qcl__init() != QCL_VERSION)
        return stop("admin dir");
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qcl__local_setup(&err)) return stop("setup");
    if (!qob__local_load_cache(QOB_TYPE_CLASS, &err)) return stop("load");
    qob_object *tape = qob__local_find_name(QOB_TYPE_CLASS, "Tape");
    if (tape == nullptr) return stop("find");
    kd_test::helper_ready();
    std::map<int, int> failures;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        reinterpret_cast<qcl_class *>(tape)->rights = static_cast<uint32_t>(i);
        if (!qob__local_update(QOB_TYPE_CLASS, tape, nullptr, &err)) {
            ++failed;
            ++failures[err];
        }
    }
    std::printf("failures %d\n", failed);
    for (const auto &[code, count] : failures)
        std::printf("code %x %d\n", code, count);
    qcl__local_teardown(&err);
    qcl__term();
    cvcf__term();
    return 0;
}

std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    char mapped[CS_PATH_MAX];
    if (cs__map(mapped, dir.c_str()) != 0) return names;
    DIR *d = opendir(mapped);
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The name a file of the class directory has on the disk.
std::string stored_leaf(const std::string &path)
{
    char mapped[CS_PATH_MAX];
    if (cs__map(mapped, path.c_str()) != 0) return "";
    std::string m(mapped);
    return m.substr(m.rfind('/') + 1);
}

// A file holding one whole class object named Tape.
bool whole_tape(const std::string &text)
{
    std::vector<std::string> lines = Objects::lines_of(text);
    return !lines.empty() && lines[0].rfind("name:", 0) == 0 &&
           lines[0].find("Tape") != std::string::npos && text.back() == '\n' &&
           text.find("uuid:") != std::string::npos && text.find("rights:") != std::string::npos;
}

TEST_F(Objects, TwoProcessesUpdatingOneClassEachSucceedAndTheFileStaysWhole)
{
    create_class("Tape");
    const std::string path = class_path("Tape");
    kd_test::HelperProcess a, b;
    ASSERT_TRUE(a.start("tape_updater", {std::to_string(kUpdatesPerWriter)}));
    ASSERT_TRUE(b.start("tape_updater", {std::to_string(kUpdatesPerWriter)}));
    ASSERT_TRUE(a.wait_ready()) << a.output();
    ASSERT_TRUE(b.wait_ready()) << b.output();

    // A reader meanwhile finds the old object or the new, never a part.
    auto done = [](const kd_test::HelperProcess &h) {
        return h.output().find("failures") != std::string::npos;
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int reads = 0; !(done(a) && done(b)); ++reads) {
        std::string text = read_admin(path);
        ASSERT_TRUE(whole_tape(text)) << "read " << reads << ":\n" << text;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << a.output() << b.output();
    }
    int status = 0;
    for (kd_test::HelperProcess *h : {&a, &b}) {
        ASSERT_TRUE(h->wait_exit(&status)) << h->output();
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << h->output();
        EXPECT_EQ(h->output(), "failures 0\n");
    }
    EXPECT_TRUE(whole_tape(read_admin(path)));
    EXPECT_EQ(entries_of(admin + "/config/class"),
              std::vector<std::string>{stored_leaf(class_path("Tape"))});
}

TEST_F(Objects, TemporaryFilesOfDeadWritersAreNeitherLoadedNorKept)
{
    qob_object *tape = create_class("Tape");
    const std::string text = read_admin(class_path("Tape"));
    // What writers that died left: the name earlier versions used, and
    // today's hidden names of two threads.
    const std::vector<std::string> leftovers = {"Tape.upd", ".Tape.upd.4242", ".Tape.upd.77"};
    for (const std::string &name : leftovers)
        write_admin(class_path(name), text);
    int err = 0;
    kd_test::output().clear();
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    EXPECT_EQ(cached_names(QOB_TYPE_CLASS), std::vector<std::string>{"Tape"});
    EXPECT_TRUE(kd_test::output().empty()) << kd_test::output()[0].text;

    tape = qob__local_find_name(QOB_TYPE_CLASS, "Tape");
    ASSERT_NE(tape, nullptr);
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, tape, nullptr, &err)) << err;
    EXPECT_EQ(entries_of(admin + "/config/class"),
              std::vector<std::string>{stored_leaf(class_path("Tape"))});
}

} // namespace
