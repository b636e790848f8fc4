// setuplaunch started in scratch media directories: setup programs are
// small scripts that leave a file naming where they ran, which the test
// waits for (the launcher does not wait for them).
#include "install/setuplaunch/setuplaunch.h"
#include "testsupport/file_watch.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

// Runs the real launcher through env in a scratch media directory and checks its exit status, its
// messages and which program ran where. A test places scripts with program(), calls launch(), then
// asks started() for the directory the script recorded; an empty answer means it did not run in
// time. The machine's name is set through KDMACHINE, so the results do not depend on the host. The
// last test calls the settings reader directly with damaged files.
class SetupLaunch : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    // Built from dir, so it must be declared after it.
    std::string media = dir / "media";

    void SetUp() override
    {
        mkdir(media.c_str(), 0755);
        mkdir((dir / "started").c_str(), 0755);
    }

    // An executable at path that records its name and working directory.
    void program(const std::string &path, const std::string &name)
    {
        // The script writes to a .tmp name and renames it, so the watched name appears only once
        // its text is complete. Otherwise started() could read an empty file.
        write_file(path, "#!/bin/sh\npwd > '" + dir / "started/" + name + ".tmp' && mv '" +
                             dir / "started/" + name + ".tmp' '" + dir / "started/" + name + "'\n");
        chmod(path.c_str(), 0755);
    }

    kd_test::ProgramResult launch(const std::vector<std::string> &args, const std::string &machine)
    {
        // env changes to the media directory and sets KDMACHINE before it runs the launcher,
        // leaving the test's own process unchanged.
        std::vector<std::string> all = {"-C", media, "KDMACHINE=" + machine, SETUPLAUNCH_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return kd_test::run_program("/usr/bin/env", all);
    }

    // The working directory of the program name once it ran; "" when it
    // did not within the time.
    std::string started(const std::string &name)
    {
        const std::string path = dir / "started/" + name;
        if (!kd_test::until_files_change(
                {dir / "started"}, [&] { return exists(path); }, std::chrono::seconds(20)))
            return "";
        std::string cwd = read_file(dir / "started/" + name);
        return cwd.substr(0, cwd.find('\n'));
    }
};

int exit_code(const kd_test::ProgramResult &r)
{
    // -1 stands for a launcher that did not finish or was ended by a signal; it can match neither
    // expected status, 0 or 1.
    return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST_F(SetupLaunch, SettingsFileNamesTheProgram)
{
    mkdir((media + "/setup").c_str(), 0755);
    mkdir((media + "/setup/x64").c_str(), 0755);
    program(media + "/setup/x64/go", "relative64");
    program(dir / "abs86", "absolute86");
    // The key under [Other] is a decoy that would win if sections were ignored. The blanks and
    // changed case in the real section and its keys check the loose matching.
    write_file(media + "/kdnsetup.ini", "; media\n[Other]\nwinsetupx64=wrong\n[ winsetupapps ]\n"
                                        "WinSetupX64 = setup/x64/go\nwinsetupx86=" +
                                            dir / "abs86" + "\n");
    // The argument beats the machine in the first and last case. "x6" prints the usage, yet the
    // machine's x64 program still starts.
    struct Case {
        std::vector<std::string> args;
        const char *machine, *program;
        bool usage;
    } cases[] = {
        {{"X64"}, "i686", "relative64", false},
        {{"x6"}, "x86_64", "relative64", true},
        {{}, "i586", "absolute86", false},
        {{"x86"}, "x86_64", "absolute86", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        // Each program is expected twice, so a marker left from an earlier case would pass for a
        // new start.
        unlink((dir / "started/" + c.program).c_str());
        kd_test::ProgramResult r = launch(c.args, c.machine);
        EXPECT_EQ(exit_code(r), 1) << r.output;
        EXPECT_EQ(r.output.find("Usage: setuplaunch [x86|x64|ia64]\n") != std::string::npos,
                  c.usage)
            << r.output;
        // The absolute program lies outside media but must run there too.
        EXPECT_EQ(started(c.program), media);
    }
}

TEST_F(SetupLaunch, WithoutSettingsTheMediaDirectoryThenTheFallback)
{
    mkdir((media + "/winx86").c_str(), 0755);
    program(media + "/winx86/setup", "media86");
    program(media + "/wsetupx86", "fallback86");
    kd_test::ProgramResult r = launch({}, "i686");
    EXPECT_EQ(exit_code(r), 1) << r.output;
    EXPECT_EQ(started("media86"), media + "/winx86");
    // With the media program gone its start fails, which is the only way to reach the fallback
    // when no settings file exists.
    unlink((media + "/winx86/setup").c_str());
    r = launch({}, "i686");
    EXPECT_EQ(exit_code(r), 1) << r.output;
    EXPECT_EQ(started("fallback86"), media);
}

TEST_F(SetupLaunch, NothingToStartIsReported)
{
    // The fallback is not searched for on PATH.
    mkdir((dir / "bin").c_str(), 0755);
    program(dir / "bin/wsetupx64", "onpath");
    // The cases are an architecture with no program in media, a machine that maps to SLN_NONE, and
    // a named architecture with no program.
    struct Case {
        std::vector<std::string> args;
        const char *machine;
    } cases[] = {{{}, "x86_64"}, {{}, "sparc64"}, {{"ia64"}, "x86_64"}};
    for (const Case &c : cases) {
        std::vector<std::string> all = {"-C", media, "PATH=" + dir / "bin",
                                        "KDMACHINE=" + std::string(c.machine), SETUPLAUNCH_PROGRAM};
        all.insert(all.end(), c.args.begin(), c.args.end());
        kd_test::ProgramResult r = kd_test::run_program("/usr/bin/env", all);
        EXPECT_EQ(exit_code(r), 0) << r.output;
        EXPECT_NE(r.output.find("Unable to find setup program\n"), std::string::npos) << r.output;
    }
    EXPECT_FALSE(exists(dir / "started/onpath"));
    // A working directory that is gone: both messages.
    std::string script = "mkdir '" + dir / "gone" + "' && cd '" + dir / "gone" + "' && rmdir '" +
                         dir / "gone" + "' && exec '" SETUPLAUNCH_PROGRAM "' x64";
    kd_test::ProgramResult r = kd_test::run_program("/bin/sh", {"-c", script});
    EXPECT_EQ(exit_code(r), 0) << r.output;
    // The shell removed the directory it stands in, so getcwd fails with an error other than
    // ERANGE. That message ends in a blank before the line end.
    EXPECT_NE(r.output.find("GetCurrentDirectory failed \nUnable to find setup program\n"),
              std::string::npos)
        << r.output;
}

TEST(SetupLaunchSettings, MutatedFilesReadCleanly)
{
    kd_test::ScratchDir dir;
    // The fixed seed gives the same damaged files on each run, so a failure can be repeated.
    std::mt19937 rng(129);
    const std::string seed =
        "[WinSetupApps]\nwinsetupx86=a/b\nwinsetupx64=\"/abs/x\"\nwinsetupia64=c\n";
    for (int i = 0; i < 200; ++i) {
        std::string t = seed;
        for (int e = 1 + static_cast<int>(rng() % 8); e > 0; --e) {
            // at may equal the size, which is a valid place to insert but not to erase or
            // overwrite; hence the checks in those cases.
            size_t at = rng() % (t.size() + 1);
            switch (rng() % 4) {
            case 0:
                t.insert(at, 1, static_cast<char>(rng() % 256));
                break;
            case 1:
                if (at < t.size()) t.erase(at, 1);
                break;
            case 2:
                // Up to 5999 characters, enough to pass both the reader's 4096-byte line buffer
                // and the 260 characters that fit buf.
                t.insert(at, std::string(rng() % 6000, static_cast<char>('a' + rng() % 3)));
                break;
            default:
                if (at < t.size()) t[at] = static_cast<char>(rng() % 256);
            }
        }
        write_file(dir / "kdnsetup.ini", t);
        // Runs from 0 to 4, one step outside the valid range at each end; those two must succeed
        // with an empty value.
        for (int arch = SLN_NONE; arch <= SLN_IA64 + 1; ++arch) {
            char buf[SLN_PATH_MAX + 1];
            int err = 0;
            int ok = sln__read_setting((dir / "kdnsetup.ini").c_str(), arch, buf, sizeof buf, &err);
            if (ok) {
                EXPECT_LT(std::string(buf).size(), sizeof buf);
            } else {
                // A damaged file may fail only through a value that is too long; bad syntax counts
                // as a missing setting.
                EXPECT_EQ(err, ERANGE);
            }
        }
    }
    EXPECT_EQ(sln__architecture_from_words("IA64"), SLN_IA64);
    EXPECT_EQ(sln__architecture_from_words(""), SLN_NONE);
}

} // namespace
