// Peers of the catalog that vanish: a tape program that dies with its
// handle open (killed, ended with _exit, or a forked child of a process that
// goes on) must leave nothing behind, in the daemon or in the process it was
// forked from, that turns away the next connection.
#include "core/catalog/tests/support/catalog_daemon.h"
#include "core/testsupport/volume_labels.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

using kd_test::Bytes;

kd_test::VolumeLabel peer_label(const std::string &id)
{
    kd_test::VolumeLabel l;
    l.version(10)
        .text(0, id)
        .text(64, "client")
        .octal(160, 12, 1)
        .octal(172, 12, 1)
        .octal(184, 12, 1)
        .octal(196, 12, 0x10000001)
        .text(236, "owner")
        .octal(268, 12, 0x10000000)
        .text(312, "labeller")
        .octal(408, 12, 0x10001000);
    return l;
}

// Connects to the daemon on port argv[0], notices a label and writes a
// volume on one handle, then vanishes as argv[1] says: "kill" waits to be
// killed, "exit" leaves by _exit, both without a disconnect.
KD_TEST_HELPER(vanishing_tape_program)
{
    // The installation comes with the environment (KDREGISTRY).
    cvcf__init();
    qzn__init();
    qdb__init();
    int err = 0;
    qdb_rhandle *h = nullptr;
    if (!kd_test::join_domain(std::atoi(argv[0]), &err) ||
        !qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
        return 2;
    int32_t volume = 0, image = 0;
    if (!qdb__label_event(h, QDB_LEV_NOTICED, peer_label(argv[2]).data(), &volume, &image, &err))
        return 3;
    Bytes r(QDB_VOLUME_LEN, 0);
    std::strcpy(reinterpret_cast<char *>(r.data()) + QDB_VOL_VOLUME_ID,
                (argv[2] + std::string("w")).c_str());
    if (!qdb__write_object(h, QDB_VOLUME, r.data(), int(r.size()), &err)) return 4;
    kd_test::helper_ready();
    if (std::strcmp(argv[1], "exit") == 0) _exit(0);
    pause();
    return 0;
}

class CatalogPeers : public kd_test::CatalogDaemon
{
  protected:
    int port = 0;

    void start_daemon()
    {
        launch();
        port = daemon.port();
    }
    // Runs the tape program to its end; true when it got as far as it should.
    bool vanish(const std::string &how, const std::string &volume)
    {
        kd_test::HelperProcess program;
        if (!program.start("vanishing_tape_program", {std::to_string(port), how, volume}))
            return false;
        bool ready = program.wait_ready();
        EXPECT_TRUE(ready) << program.output();
        if (how == "kill") program.signal(SIGKILL);
        int status = 0;
        EXPECT_TRUE(program.wait_exit(&status));
        return ready;
    }
    bool found(const std::string &volume_id)
    {
        qdb_item_value v = text_value(volume_id);
        int32_t oid = 0;
        int err = 0;
        return qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, 0, &oid, nullptr, &err);
    }
};

TEST_F(CatalogPeers, APeerThatVanishesLeavesTheCatalogToTheNext)
{
    start_daemon();
    int n = 0;
    for (const char *how : {"kill", "exit", "kill", "exit"}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(vanish(how, "VOL" + std::to_string(++n)));
    }
    // This process, connecting after them, finds what every one of them
    // recorded.
    int err = 0;
    ASSERT_TRUE(kd_test::join_domain(port, &err)) << std::hex << err;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
        << std::hex << err;
    for (int i = 1; i <= n; ++i) {
        std::string id = "VOL" + std::to_string(i);
        EXPECT_TRUE(found(id)) << id;
        EXPECT_TRUE(found(id + "w")) << id;
    }
    int32_t volume = 0, image = 0;
    EXPECT_TRUE(
        qdb__label_event(h, QDB_LEV_NOTICED, peer_label("VOL9").data(), &volume, &image, &err))
        << std::hex << err;
}

// The same through children forked from this process while it uses the
// messaging layer, as a death test forks: each ends with its handle open.
TEST_F(CatalogPeers, AForkedChildThatEndsWithItsHandleOpen)
{
    start_daemon();
    int err = 0;
    ASSERT_TRUE(kd_test::join_domain(port, &err)) << std::hex << err;
    for (int i = 1; i <= 3; ++i) {
        auto child = [i] {
            qdb_rhandle *c = nullptr;
            int e = 0;
            int32_t volume = 0, image = 0;
            if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &c, &e) ||
                !qdb__label_event(c, QDB_LEV_NOTICED, peer_label("F" + std::to_string(i)).data(),
                                  &volume, &image, &e)) {
                std::fprintf(stderr, "failed %x\n", unsigned(e));
                _exit(2);
            }
            _exit(1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
    }
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
        << std::hex << err;
    int32_t volume = 0, image = 0;
    EXPECT_TRUE(
        qdb__label_event(h, QDB_LEV_NOTICED, peer_label("F9").data(), &volume, &image, &err))
        << std::hex << err;
    for (const char *id : {"F1", "F2", "F3"})
        EXPECT_TRUE(found(id)) << id;
}

} // namespace
