/*
 * Checks how the library's cached configuration files behave: editing text through a cursor,
 * sharing one entry among several users, replacing files on disk, and copying to and from plain
 * text files. An entry comes from a create, cache or new call, is used through its pointer, and
 * gives one reference back in cvcf__free_cached_file. Failures are judged twice, by the return
 * value and by the code left in err. The tests share no state of their own beyond what the
 * Installation fixture supplies.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

using FileCache = kd_test::Installation;

std::string text(const cvcf_cached_file *f)
{
    // The length decides how much is copied, so a NUL byte inside the text is kept. A null data
    // pointer is replaced by "", which fits only a length of 0.
    return std::string(f->data != nullptr ? f->data : "", static_cast<size_t>(f->length));
}

// The names in a directory, without "." and "..".
std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened yields an empty list, so a comparison with an expected
    // name still fails. readdir promises no order; a check for more than one name would have to
    // sort first.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The steps build on one another: each relies on the text and the cursor left by the one before,
// so moving one changes what the later ones see.
TEST_F(FileCache, LinesThroughTheCursor)
{
    cvcf_cached_file *f = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__create_inmem_file(&f, &err));
    for (const char *line : {"one", "two", "three"})
        ASSERT_TRUE(cvcf__insert_line(f, line, &err));
    // An insert leaves the cursor behind the new line. That keeps the three lines in order, and it
    // is why reading has to start with a rewind.
    cvcf__rewind(f);
    char buf[8];
    for (const char *line : {"one", "two", "three"}) {
        ASSERT_TRUE(cvcf__next_line(f, buf, sizeof buf, &err));
        EXPECT_STREQ(buf, line);
    }
    EXPECT_FALSE(cvcf__next_line(f, buf, sizeof buf, &err));
    EXPECT_EQ(err, CVCF_ERR_EOF);
    // The _cb form also returns false at the end, but it sets err to 0 where cvcf__next_line
    // reports CVCF_ERR_EOF.
    EXPECT_FALSE(cvcf__next_line_cb(f, buf, sizeof buf, &err));
    EXPECT_EQ(err, 0);

    // The text is 14 bytes long and its lines start at 0, 4 and 8. So 4 is accepted, while 1 falls
    // inside "one" and 15 lies past the end. CVCF_SEEK_END must stay last, because the insert
    // after the loop relies on the cursor being at the end.
    struct Seek {
        int position, ok;
    } seeks[] = {{1, 0}, {4, 1}, {-1, 1}, {15, 0}, {CVCF_SEEK_END, 1}};
    for (const Seek &s : seeks) {
        SCOPED_TRACE(s.position);
        EXPECT_EQ(cvcf__seek(f, s.position, &err), s.ok);
        EXPECT_EQ(err, s.ok ? 0 : CVCF_ERR_BAD_CURSOR);
    }
    ASSERT_TRUE(cvcf__insert_line(f, "four", &err)); // at the end: appends
    // The append changed nothing before it, so offset 4 is still the start of "two".
    ASSERT_TRUE(cvcf__seek(f, 4, &err));
    ASSERT_TRUE(cvcf__delete_line(f, &err));
    EXPECT_EQ(text(f), "one\nthree\nfour\n");
    // A seek to -1 succeeds, but an insert from there is refused and must leave the text as it
    // was.
    ASSERT_TRUE(cvcf__seek(f, -1, &err));
    EXPECT_FALSE(cvcf__insert_line(f, "x", &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_CURSOR);
    EXPECT_EQ(text(f), "one\nthree\nfour\n");

    // A line as long as the buffer is consumed and refused.
    ASSERT_TRUE(cvcf__replace_text(f, "12345678\nnext\n", 14, &err));
    // Eight characters and their NUL need 9 bytes, and buf has 8. The following read gets "next",
    // so a caller can carry on after an overlong line.
    cvcf__rewind(f);
    EXPECT_FALSE(cvcf__next_line(f, buf, sizeof buf, &err));
    EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG);
    ASSERT_TRUE(cvcf__next_line(f, buf, sizeof buf, &err));
    EXPECT_STREQ(buf, "next");
    ASSERT_TRUE(cvcf__free_cached_file(f, 0, &err));
    EXPECT_FALSE(cvcf__free_cached_file(f, 0, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_HANDLE);
}

TEST_F(FileCache, SharedEntriesAndLingering)
{
    kd_test::write_file(class_file("media"), "blocking factor: 64\n");
    cvcf_cached_file *a = nullptr, *b = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(nullptr, CVCF_NK_POLICY_CLASS, "media", &a, &err));
    ASSERT_TRUE(cvcf__cache_file(nullptr, CVCF_NK_POLICY_CLASS, "media", &b, &err));
    // Equal pointers mean one entry with two references, so it takes two releases to let go of it.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(text(a), "blocking factor: 64\n");
    ASSERT_TRUE(cvcf__free_cached_file(a, 0, &err));
    ASSERT_TRUE(cvcf__free_cached_file(a, 60, &err)); // the last reference lingers
    // The deadline can be read after the last release only because the entry lingers. Just before
    // that deadline the timer must leave it in place, so that caching the name again finds the
    // same entry and clears the deadline to 0.
    ASSERT_TRUE(cvcf__process_timer(a->linger_deadline - 1, &err));
    ASSERT_TRUE(cvcf__cache_file(nullptr, CVCF_NK_POLICY_CLASS, "media", &b, &err));
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->linger_deadline, 0);
    EXPECT_FALSE(cvcf__cache_file(nullptr, CVCF_NK_POLICY_CLASS, "absent", &b, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

TEST_F(FileCache, AtomicWriteReplacesTheFile)
{
    kd_test::write_file(class_file("media"), "old\n");
    kd_test::write_file(class_file("media") + ".upd", "stale"); // left by a crash
    // The leftover is given 0666 so that the 0644 check below would notice if its permissions
    // carried over to the new file.
    ASSERT_EQ(chmod((class_file("media") + ".upd").c_str(), 0666), 0);
    int err = 0;
    ASSERT_TRUE(cvcf__local_update_int(CVCF_NK_POLICY_CLASS, "media", "new\nlines\n", 10, &err));
    EXPECT_EQ(kd_test::read_file(class_file("media")), "new\nlines\n");
    EXPECT_EQ(mode_of(class_file("media")), 0644);
    EXPECT_FALSE(kd_test::exists(class_file("media") + ".upd"));

    // The full path comes to CVCF_UPDATE_PATH_MAX - 3 characters. The four of ".upd" bring it to
    // one past the maximum, so the name is refused although the target path alone is shorter than
    // that.
    std::string long_name(CVCF_UPDATE_PATH_MAX - class_file("").size() - 3, 'n');
    EXPECT_FALSE(cvcf__local_update_int(CVCF_NK_POLICY_CLASS, long_name.c_str(), "x", 1, &err));
    EXPECT_EQ(err, CVCF_ERR_PATH_TOO_LONG);

    cvcf_cached_file *f = nullptr;
    ASSERT_TRUE(cvcf__new_file(nullptr, CVCF_NK_POLICY_CLASS, "fresh", "media", &f, &err));
    EXPECT_EQ(text(f), "new\nlines\n");
    // The first call filled "fresh" with the text of "media"; a second must not overwrite a file
    // that exists.
    EXPECT_FALSE(cvcf__new_file(nullptr, CVCF_NK_POLICY_CLASS, "fresh", nullptr, &f, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EEXIST);
}

TEST_F(FileCache, WritersTakeTurnsAndKeepTheFilesMode)
{
    // Two threads rewrite one file with texts of different lengths while a
    // third reads it: each write succeeds and every read is one text whole.
    const std::string texts[] = {std::string(3000, 'a') + "\n", std::string(70, 'b') + "\n"};
    kd_test::write_file(class_file("media"), texts[0]);
    ASSERT_EQ(chmod(class_file("media").c_str(), 0640), 0);
    // The writers only count their failures; the checks run in the test's own thread once both are
    // joined.
    std::atomic<int> failures{0}, writing{2};
    auto writer = [&](const std::string &t) {
        cvcf__init();
        register_host(true); // the host's identity is kept per thread
        int err = 0;
        for (int i = 0; i < 300; ++i)
            if (!cvcf__local_update_int(CVCF_NK_POLICY_CLASS, "media", t.data(),
                                        static_cast<int>(t.size()), &err))
                ++failures;
        cvcf__term();
        // Counted down after the last update, so the reading loop goes on while either writer may
        // still replace the file.
        --writing;
    };
    std::thread a(writer, texts[0]), b(writer, texts[1]);
    int torn = 0;
    while (writing > 0) {
        std::string now = kd_test::read_file(class_file("media"));
        // The texts are 3001 and 71 bytes long and use different letters, so a cut, mixed or empty
        // read equals neither.
        if (now != texts[0] && now != texts[1]) ++torn;
    }
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    // 0640 was set on the file before the updates, so each replacement has to take over the mode
    // of the file it replaces. The listing then shows that no work file stays behind.
    EXPECT_EQ(mode_of(class_file("media")), 0640);
    EXPECT_EQ(entries_of(admin + "/config/default"), std::vector<std::string>{"media"});
}

TEST_F(FileCache, AnotherThreadsEntryIsNoHandle)
{
    cvcf_cached_file *mine = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__create_inmem_file(&mine, &err));
    // -1 is neither result of the call, so a value of 0 proves that the other thread made it. The
    // join must come before the checks, because both variables are plain ints.
    int code = 0, ok = -1;
    std::thread other([&] {
        cvcf__init();
        ok = cvcf__free_cached_file(mine, 0, &code);
        cvcf__term();
    });
    other.join();
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(code, CVCF_ERR_BAD_HANDLE);
    EXPECT_TRUE(cvcf__free_cached_file(mine, 0, &err)); // still this thread's
}

TEST_F(FileCache, CopiesToAndFromLocalTextFiles)
{
    cvcf_cached_file *f = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__create_inmem_file(&f, &err));
    ASSERT_TRUE(cvcf__replace_text(f, "one\ntwo", 7, &err)); // the last line lacks its newline
    std::string out = temp + "/copy.txt";
    ASSERT_TRUE(cvcf__copy_from_cached_file(f, out.c_str(), &err));
    EXPECT_EQ(kd_test::read_file(out), "one\ntwo\n");

    kd_test::write_file(out, "a\n" + std::string(2050, 'x') + "\nb\n");
    ASSERT_TRUE(cvcf__copy_to_cached_file(out.c_str(), f, &err));
    // A local line is cut after 2047 characters and the rest becomes a line of its own: 2050 gives
    // 2047 and 3. The copy replaces the earlier text of the entry instead of adding to it.
    EXPECT_EQ(text(f), "a\n" + std::string(2047, 'x') + "\nxxx\nb\n");
    EXPECT_FALSE(cvcf__copy_to_cached_file((temp + "/absent").c_str(), f, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    ASSERT_TRUE(cvcf__free_cached_file(f, 0, &err));
}

} // namespace
