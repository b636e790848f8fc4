/*
 * Tests the local side of the object repository, where typed objects are files under the
 * administrative directory, without a daemon. Opening takes a type, a uuid or a name, and a mode,
 * and yields a stream or an error code, while existence checks and deletes need no stream. Host
 * objects also have entries in the log, history and state directories, and a rename or delete has
 * to treat all of them as one. Messages printed on the way are captured so that a test can compare
 * them.
 */
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

class Repository : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        // The captured output is shared between tests, so lines from an earlier one are dropped
        // before capturing starts.
        kd_test::output().clear();
        cvtermio_set_vprintf_func(kd_test::capture_output);
        int err = 0;
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << err;
        ASSERT_EQ(qor__init(), QOR_VERSION);
        ASSERT_TRUE(uu__from_string(&uuid, "0a0b0c0d-1111-2222-3333-444455556666", &err));
    }
    void TearDown() override
    {
        qor__term();
        cvtermio_set_vprintf_func(nullptr);
        Installation::TearDown();
    }
    uu_uuid uuid{};
};

TEST_F(Repository, OpenModes)
{
    int err = 0;
    FILE *f = nullptr;
    // Creates the one object that the table relies on: creating it again must fail, while the
    // POSITION object of the same uuid does not exist.
    ASSERT_TRUE(qor__local_open(QOB_TYPE_EDCF, &uuid, nullptr, QOR_MODE_CREATE, QOR_CHECK_NAME, &f,
                                nullptr, 0, &err))
        << err;
    std::fclose(f);
    // nil swaps the uuid for the nil one, and name matters only for the types that are stored by
    // name. A slash, a backslash, a leading dot or a space makes a name bad, and an empty name has
    // an error of its own.
    struct Case {
        int type, mode;
        bool nil;
        const char *name;
        int err;
    } cases[] = {
        {QOB_TYPE_EDCF, QOR_MODE_CREATE, false, nullptr, QOR_ERR_EXISTS},
        {QOB_TYPE_POSITION, QOR_MODE_READ, false, nullptr, QOR_ERR_NOT_FOUND},
        {QOB_TYPE_POSITION, QOR_MODE_DELETE, false, nullptr, QOR_ERR_NOT_FOUND},
        {QOB_TYPE_POSITION, QOR_MODE_EXISTS, false, nullptr, QOR_ERR_NOT_FOUND},
        {QOB_TYPE_EDCF, 3, false, nullptr, QOR_ERR_BAD_MODE},
        {QOB_TYPE_EDCF, QOR_MODE_READ, true, nullptr, QOR_ERR_NIL_UUID},
        {QOB_TYPE_TEMPORARY, QOR_MODE_READ, false, nullptr, QOR_ERR_BAD_TYPE},
        {QOB_TYPE_CLASS, QOR_MODE_WRITE, false, "a/b", QOR_ERR_BAD_NAME},
        {QOB_TYPE_CLASS, QOR_MODE_WRITE, false, "a\\b", QOR_ERR_BAD_NAME},
        {QOB_TYPE_CLASS, QOR_MODE_WRITE, false, ".x", QOR_ERR_BAD_NAME},
        {QOB_TYPE_CLASS, QOR_MODE_WRITE, false, "a b", QOR_ERR_BAD_NAME},
        {QOB_TYPE_CLASS, QOR_MODE_WRITE, false, "", QOR_ERR_NIL_NAME},
    };
    for (const Case &c : cases) {
        err = 0;
        EXPECT_FALSE(qor__local_open(c.type, c.nil ? &uu__nil : &uuid, c.name, c.mode,
                                     QOR_CHECK_NAME, &f, nullptr, 0, &err))
            << c.type << " " << c.mode;
        EXPECT_EQ(err, c.err) << c.type << " " << c.mode;
    }
    // These modes return no stream, so the place for one may be null.
    EXPECT_TRUE(qor__local_open(QOB_TYPE_EDCF, &uuid, nullptr, QOR_MODE_EXISTS, QOR_CHECK_NAME,
                                nullptr, nullptr, 0, &err));
    EXPECT_TRUE(qor__local_open(QOB_TYPE_EDCF, &uuid, nullptr, QOR_MODE_DELETE, QOR_CHECK_NAME,
                                nullptr, nullptr, 0, &err));
    EXPECT_FALSE(kd_test::exists(admin + "/history/edcf/0a0b0c0d-1111-2222-3333-444455556666"));

    char buf[32];
    // SSEL and TEMPORARY have no text of their own and are shown by number in hexadecimal.
    EXPECT_STREQ(qor__otype_to_text(QOB_TYPE_SSEL, buf), "unknown (0xB)");
    EXPECT_STREQ(qor__otype_to_text(QOB_TYPE_TEMPORARY, buf), "unknown (0x12)");
    EXPECT_STREQ(qor__otype_to_text(QOB_TYPE_CLASS, buf), "class");
}

TEST_F(Repository, OpensDoNotFollowLinks)
{
    const std::string outside = dir / "outside";
    kd_test::write_file(outside, "secret\n");
    ASSERT_EQ(mkdir((admin + "/config/class").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (admin + "/config/class/link").c_str()), 0);
    // Writing is tried as well as reading, since following the link would let it change a file
    // outside the repository.
    for (int mode : {QOR_MODE_READ, QOR_MODE_WRITE}) {
        FILE *f = nullptr;
        int err = 0;
        EXPECT_FALSE(qor__local_open(QOB_TYPE_CLASS, nullptr, "link", mode, QOR_CHECK_NAME, &f,
                                     nullptr, 0, &err));
        // System errors are reported as errno added to a base. ELOOP is what the system gives when
        // the last part of a path is a link that must not be followed.
        EXPECT_EQ(err, ER_SYSTEM_BASE + ELOOP);
    }
    EXPECT_EQ(kd_test::read_file(outside), "secret\n");
}

TEST_F(Repository, TextComesBackInWholeLines)
{
    std::string text;
    // With newlines these are 11, 2047, 4, 2001 and 1501 bytes. The last two cannot share a buffer
    // of 2120, so the first three chunks can all end at a newline before the long line begins.
    for (int len : {10, 2046, 3, 2000, 1500})
        text += std::string(static_cast<size_t>(len), 'a') + "\n";
    text += std::string(5000, 'b') + "\n" + "tail\n";
    int err = 0;
    FILE *f = nullptr;
    ASSERT_TRUE(qor__local_open(QOB_TYPE_BRLOG, &uuid, nullptr, QOR_MODE_CREATE, QOR_CHECK_NAME, &f,
                                nullptr, 0, &err));
    ASSERT_TRUE(qor__local_write(QOB_TYPE_BRLOG, f, text.data(), static_cast<int>(text.size()), &err));
    std::fclose(f);
    ASSERT_TRUE(qor__local_open(QOB_TYPE_BRLOG, &uuid, nullptr, QOR_MODE_READ, QOR_CHECK_NAME, &f,
                                nullptr, 0, &err));
    std::string back;
    std::vector<std::string> chunks;
    // The limit on rounds ends the loop should end of file never be reported.
    for (int eof = 0, rounds = 0; !eof && rounds < 20; rounds++) {
        char buf[2120];
        int count = 0;
        ASSERT_TRUE(qor__local_read(QOB_TYPE_BRLOG, f, buf, sizeof buf, &count, &eof, &err));
        // A read may bring nothing but the end-of-file mark. An empty chunk is not kept, as the
        // check below takes each chunk's last character.
        if (count > 0) chunks.emplace_back(buf, static_cast<size_t>(count));
        back.append(buf, static_cast<size_t>(count));
    }
    std::fclose(f);
    EXPECT_EQ(back, text);
    // Lines of up to 2047 bytes with their newline are never split.
    ASSERT_GE(chunks.size(), 4u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(chunks[i].back(), '\n') << i;
}

// Adds a host with all four of its entries, and a way to see which of them exist, so that a
// half-done rename or delete shows.
class HostFiles : public Repository
{
  protected:
    // A host's object file and its entries in the other directories.
    void make_host(const std::string &name)
    {
        kd_test::Objects::write_admin(admin + "/config/host/" + name, "name: " + name + "\n");
        for (const char *d : {"/log/host/", "/history/host/", "/state/host/"})
            kd_test::Objects::write_admin(admin + d + name + "/file", "x\n");
    }
    std::vector<std::string> present(const std::string &name)
    {
        // The directories are listed in a fixed order, which lets a test compare the result with a
        // literal list.
        std::vector<std::string> found;
        for (const char *d : {"/config/host/", "/log/host/", "/history/host/", "/state/host/"})
            if (kd_test::Objects::admin_exists(admin + d + name)) found.push_back(d);
        return found;
    }
};

TEST_F(HostFiles, RenameRefusesAnEntryInTheWay)
{
    make_host("Old");
    // Only the state entry is in the way, so a rename that did not look ahead would have moved
    // other entries before meeting it.
    kd_test::Objects::write_admin(admin + "/state/host/New", "in the way\n");
    char at[QOR_PATH_MAX] = "";
    int err = 0;
    // Checking alone and really moving must give the same error and name the same path.
    for (int move : {QOR_CHECK_ONLY, QOR_MOVE}) {
        EXPECT_FALSE(qor__local_rename(QOB_TYPE_HOST, "Old", "New", move, at, &err));
        EXPECT_EQ(err, ER_SYSTEM_BASE + EEXIST);
        EXPECT_EQ(std::string(at), admin + "/state/host/New");
    }
    // All four old entries are still in place, so the refusal came before anything moved.
    EXPECT_EQ(present("Old").size(), 4u);
    EXPECT_EQ(present("New"), std::vector<std::string>{"/state/host/"});

    // Deleting the host removes its file and every entry of its name.
    ASSERT_TRUE(qor__local_open(QOB_TYPE_HOST, nullptr, "Old", QOR_MODE_DELETE, QOR_CHECK_NAME,
                                nullptr, nullptr, 0, &err))
        << err;
    EXPECT_TRUE(present("Old").empty());
    // The entry called New has another name, so the delete leaves it alone.
    EXPECT_EQ(present("New"), std::vector<std::string>{"/state/host/"});
}

TEST_F(HostFiles, AFailureMidwayIsUndone)
{
    make_host("Old");
    // history/host is log/host under another name: its rename finds the
    // entry gone once log/host's has moved.
    char mapped[CS_PATH_MAX];
    // The shell command and symlink need the real path, which cs__map supplies for the
    // administrative one.
    ASSERT_EQ(cs__map(mapped, (admin + "/history/host").c_str()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + std::string(mapped) + "'").c_str()), 0);
    // The host's own history entry went with the directory. Through the link its log entry shows
    // up in its place, so present still counts four.
    ASSERT_EQ(symlink("../log/host", mapped), 0);
    char at[QOR_PATH_MAX] = "";
    int err = 0;
    EXPECT_FALSE(qor__local_rename(QOB_TYPE_HOST, "Old", "New", QOR_MOVE, at, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(std::string(at), admin + "/history/host/Old");
    // The entries already moved were moved back, so the host is whole under its old name.
    EXPECT_EQ(present("Old").size(), 4u);
    EXPECT_TRUE(present("New").empty());
    std::vector<std::string> texts;
    for (const auto &line : kd_test::output())
        texts.push_back(line.text);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Error: can't rename " + admin + "/history/host/Old to " + admin +
                            "/history/host/New -\n");
    // The config and log entries had been renamed before the history one failed, which makes two
    // to revert.
    EXPECT_EQ(texts[2], "       reverting 2 renamed fs objects\n");
    EXPECT_EQ(texts.size(), 3u);
}

TEST_F(Repository, DirectoryWalk)
{
    int err = 0;
    // Only the first leaf is a plain uuid. The second is not one at all, and the third is one
    // behind a leading dot.
    for (const char *leaf : {"0a0b0c0d-1111-2222-3333-444455556666", "not-a-uuid",
                             ".0a0b0c0d-1111-2222-3333-444455556667"}) {
        FILE *f = cs__fopen((admin + "/state/temp/" + leaf).c_str(), "w");
        // The first open fails if the directory does not exist yet. It is then made under its real
        // path and the open is tried again.
        if (f == nullptr) {
            char mapped[CS_PATH_MAX];
            cs__map(mapped, (admin + "/state/temp").c_str());
            ASSERT_EQ(std::system(("mkdir -p '" + std::string(mapped) + "'").c_str()), 0);
            f = cs__fopen((admin + "/state/temp/" + leaf).c_str(), "w");
        }
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::vector<std::string> seen;
    // The callback captures nothing, so it can be passed as a plain function pointer, and it gets
    // the vector through data. Returning 1 lets the walk go on.
    auto cb = [](void *data, int, const char *leaf, const uu_uuid *u, int *e) {
        *e = 0;
        static_cast<std::vector<std::string> *>(data)->push_back(std::string(leaf) +
                                                                 (u != nullptr ? " uuid" : ""));
        return 1;
    };
    ASSERT_TRUE(qor__local_enum_dir(QOB_TYPE_TEMPDF, cb, &seen, &err));
    EXPECT_EQ(seen, std::vector<std::string>{"0a0b0c0d-1111-2222-3333-444455556666 uuid"});
    seen.clear();
    // A missing directory counts as an empty one: the walk succeeds and calls nothing.
    EXPECT_TRUE(qor__local_enum_dir(QOB_TYPE_LOCATION, cb, &seen, &err)); // no directory
    EXPECT_TRUE(seen.empty());
}

} // namespace
