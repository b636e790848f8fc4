// The data service's side of a QMT area against the test client: attach,
// the rings, the block lists, the session checks, and a client that writes
// values that would steer the data service outside the area.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/testsupport/terminal_capture.h"
#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/ndmpd_qmt.h"
#include "programs/testsupport/qmt_test_client.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::QmtClient;
using kd_test::QmtClientLayout;

template <typename T> void poke(unsigned char *a, int offset, T v)
{
    std::memcpy(a + offset, &v, sizeof v);
}
template <typename T> T peek(const unsigned char *a, int offset)
{
    T v;
    std::memcpy(&v, a + offset, sizeof v);
    return v;
}

class NdmpdQmt : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        tio__init();
    }
    void TearDown() override
    {
        int err = 0;
        if (shmem_attached()) {
            // Leave without the handshake: the client below is gone with
            // the test.
            client.set_state(QMT_STATE_CLIENT_ENDED);
            shmem_term(&err);
        }
        tio__term();
        er__term();
    }
    // The client made, ready and in transfer, and the data service on it.
    void attach(const QmtClientLayout &layout = {}) { attach_to(client, layout); }
    void attach_to(QmtClient &c, const QmtClientLayout &layout = {})
    {
        int err = 0;
        name = kd_test::qmt_area_name();
        ASSERT_TRUE(c.create(name, layout, &err)) << err;
        c.set_ready();
        c.set_state(QMT_STATE_TRANSFER);
        ASSERT_TRUE(
            shmem_init(name.c_str(), static_cast<int>(layout.blocking_factor), 0, nullptr, &err))
            << err;
    }
    // The area marked invalid by the data service.
    static void expect_invalid(const QmtClient &c, int err, const char *what)
    {
        EXPECT_EQ(err, QMT_ERR_INVALID_STATE) << what;
        EXPECT_NE(c.area()[QMT_ERROR_FLAGS] & QMT_FLAG_SERVICE_ERROR, 0) << what;
        EXPECT_EQ(c.state(), QMT_STATE_SERVICE_LEFT) << what;
        EXPECT_EQ(peek<int32_t>(c.area(), QMT_ERROR_CODE), QMT_SERVICE_ERROR_CODE) << what;
    }
    std::vector<std::string> drain()
    {
        std::vector<std::string> texts;
        qmt_message m;
        while (client.read_message(&m))
            texts.emplace_back(m.text);
        return texts;
    }

    std::string name;
    QmtClient client;
};

TEST_F(NdmpdQmt, AttachWritesTheServiceValuesForEachFormat)
{
    int err = 0;
    EXPECT_FALSE(shmem_init("kdqmt_no_such_area", 16, 0, nullptr, &err));
    EXPECT_EQ(err, SSM_ERR_NOT_IN_USE);
    EXPECT_FALSE(shmem_attached());

    struct Case {
        uint8_t format;
        uint32_t blocking_factor;
        uint32_t header_bytes;
    } cases[] = {{1, 16, 512}, {2, 16, 0}, {7, 512, 0}};
    for (const Case &c : cases) {
        QmtClient one;
        const std::string n = kd_test::qmt_area_name();
        QmtClientLayout layout;
        layout.format = c.format;
        layout.blocking_factor = c.blocking_factor;
        ASSERT_TRUE(one.create(n, layout, &err)) << err;
        one.set_ready();
        ASSERT_TRUE(shmem_init(n.c_str(), static_cast<int>(c.blocking_factor), 0, nullptr, &err))
            << err;
        const unsigned char *a = one.area();
        EXPECT_EQ(peek<int32_t>(a, QMT_SERVICE_PID), getpid());
        EXPECT_EQ(peek<uint32_t>(a, QMT_BLOCK_SIZE), c.blocking_factor * 512);
        EXPECT_EQ(peek<uint32_t>(a, QMT_HEADER_BYTES), c.header_bytes);
        // Both mappings see block 1 at the same place of the section.
        one.block(1)[7] = 0x5a;
        ASSERT_NE(shmem_block(1), nullptr);
        EXPECT_EQ(shmem_block(1)[7], 0x5a);
        EXPECT_EQ(shmem_block(static_cast<int>(layout.blocks)), nullptr);
        one.set_state(QMT_STATE_CLIENT_ENDED);
        EXPECT_TRUE(shmem_term(&err)) << err;
        EXPECT_EQ(one.state(), QMT_STATE_SERVICE_LEFT);
    }
}

TEST_F(NdmpdQmt, EncryptionFlagFromModeThreeAtOnceElseFromTheFirstBlock)
{
    struct Case {
        uint8_t mode, quil;
        bool offer;
    } cases[] = {{3, 1, false}, {3, 0, false}, {1, 1, true}, {2, 0, true}};
    for (const Case &c : cases) {
        QmtClient one;
        const std::string n = kd_test::qmt_area_name();
        QmtClientLayout layout;
        layout.mode = c.mode;
        layout.quil = c.quil;
        int err = 0;
        ASSERT_TRUE(one.create(n, layout, &err)) << err;
        one.set_ready();
        one.set_state(QMT_STATE_TRANSFER);
        if (c.offer) one.offer(0);
        ASSERT_TRUE(shmem_init(n.c_str(), 16, 0, nullptr, &err)) << err;
        int flag = -1, again = -1;
        EXPECT_TRUE(shmem_check_encryption(&flag, &again, &err)) << err;
        EXPECT_EQ(flag, c.quil) << int(c.mode);
        EXPECT_EQ(again, 0);
        one.set_state(QMT_STATE_CLIENT_ENDED);
        shmem_term(&err);
    }
}

TEST_F(NdmpdQmt, MessagesOfAnotherSizeFailBothWays)
{
    attach();
    poke<uint32_t>(client.area(), QMT_TO_MSG_SIZE, 512);
    poke<uint32_t>(client.area(), QMT_FROM_MSG_SIZE, 528);
    ASSERT_TRUE(client.send_message(QMT_LEVEL_INFO, 0, "hello"));
    qmt_message m{};
    int err = 0;
    EXPECT_EQ(shmem_send_msg(0, &m, &err), 0);
    EXPECT_EQ(recv_msg(QMT_MSG_NO_WAIT, &m, &err), 0);
    poke<uint32_t>(client.area(), QMT_TO_MSG_SIZE, QMT_MSG_SIZE);
    poke<uint32_t>(client.area(), QMT_FROM_MSG_SIZE, QMT_MSG_SIZE);
    EXPECT_EQ(recv_msg(QMT_MSG_NO_WAIT, &m, &err), 1) << err;
    EXPECT_STREQ(m.text, "hello");
    EXPECT_EQ(recv_msg(QMT_MSG_NO_WAIT, &m, &err), QMT_RING_BUSY);
}

TEST_F(NdmpdQmt, FullRingWaitsForTheClientOrDropsTheOldest)
{
    QmtClientLayout layout;
    layout.to_slots = 4;
    attach(layout);
    int err = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(shmem_message(0, QMT_LEVEL_INFO, 0, &err, "m%d", i), 1) << err;
    // Three messages fill four slots.
    EXPECT_EQ(shmem_message(QMT_MSG_NO_WAIT, QMT_LEVEL_INFO, 0, &err, "m3"), QMT_RING_BUSY);
    EXPECT_EQ(shmem_message(QMT_MSG_DROP_OLDEST, QMT_LEVEL_INFO, 0, &err, "m3"), 1) << err;
    EXPECT_EQ(drain(), (std::vector<std::string>{"m1", "m2", "m3"}));

    // A blocked sender goes on once the client reads.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(shmem_message(0, QMT_LEVEL_INFO, 0, &err, "n%d", i), 1);
    std::thread reader([this] {
        qmt_message m;
        while (!client.read_message(&m))
            std::this_thread::yield();
    });
    EXPECT_EQ(shmem_message(0, QMT_LEVEL_INFO, 0, &err, "n3"), 1) << err;
    reader.join();
    EXPECT_EQ(drain(), (std::vector<std::string>{"n1", "n2", "n3"}));

    // Levels below the client's lowest are not sent.
    poke<int32_t>(client.area(), QMT_LOWEST_LEVEL, QMT_LEVEL_INFO);
    EXPECT_EQ(shmem_message(0, QMT_LEVEL_TRACE, 0, &err, "quiet"), 1);
    EXPECT_EQ(shmem_message(0, QMT_LEVEL_WARNING, QMT_ERR_ERROR_FLAG, &err, "loud"), 1);
    qmt_message m;
    ASSERT_TRUE(client.read_message(&m));
    EXPECT_STREQ(m.text, "loud");
    EXPECT_EQ(m.level, uint32_t{QMT_LEVEL_WARNING});
    EXPECT_EQ(m.code, uint32_t{QMT_ERR_ERROR_FLAG});
    EXPECT_FALSE(client.read_message(&m));
}

// A normal end: the client closes the piece, sees the data service's end
// and ends the session, reading no more messages. The data service's last
// messages find the ring full and are dropped without an error line.
TEST_F(NdmpdQmt, ANormalEndLogsNoErrorWhenTheClientReadsNoMore)
{
    QmtClientLayout layout;
    layout.to_slots = 4;
    attach(layout);
    int err = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(shmem_message(0, QMT_LEVEL_INFO, 0, &err, "m%d", i), 1);
    client.set_state(QMT_STATE_FILE_CLOSE);
    std::thread ender([this] {
        while (client.state() != QMT_STATE_SERVICE_DONE)
            std::this_thread::yield();
        client.set_state(QMT_STATE_CLIENT_ENDED);
    });
    kd_test::start_terminal_capture();
    EXPECT_TRUE(shmem_term(&err)) << err;
    kd_test::stop_terminal_capture();
    ender.join();
    EXPECT_EQ(client.state(), QMT_STATE_SERVICE_LEFT);
    const std::string log = "\n" + kd_test::captured_terminal();
    EXPECT_EQ(log.find("\n7:"), std::string::npos) << log;
    EXPECT_NE(log.find("shmem_term:    QMT area left"), std::string::npos) << log;
}

TEST_F(NdmpdQmt, ClientMessagesAreLoggedByLevel)
{
    const struct {
        uint32_t level;
        int handled;
    } cases[] = {{QMT_LEVEL_ERROR, 0}, {QMT_LEVEL_WARNING, 1}, {QMT_LEVEL_INFO, 1}};
    for (const auto &c : cases) {
        qmt_message m{};
        m.level = c.level;
        std::strcpy(m.text, "from the client");
        EXPECT_EQ(handle_msg(&m), c.handled) << c.level;
    }
}

TEST_F(NdmpdQmt, BlocksComeInOfferedOrderAndGoBackInReturnedOrder)
{
    attach();
    for (unsigned i : {2u, 0u, 3u})
        client.offer(i);
    int index = -1, timed_out = -1, err = 0;
    std::vector<int> taken;
    while (client.area()[QMT_OFF_HEAD] != QMT_NO_BLOCK) {
        ASSERT_TRUE(shmem_take_block(&index, &timed_out, &err)) << err;
        EXPECT_EQ(client.area()[QMT_BLOCK_STATES + index], QMT_BLOCK_HELD);
        taken.push_back(index);
    }
    EXPECT_EQ(taken, (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(client.area()[QMT_OFF_TAIL], QMT_NO_BLOCK);
    EXPECT_FALSE(shmem_no_block_ready()) << "no piece header written yet";
    for (int i : {3, 2, 0}) {
        ASSERT_TRUE(shmem_give_block(i, &err)) << err;
        EXPECT_EQ(client.area()[QMT_BLOCK_STATES + i], QMT_BLOCK_RETURNED);
    }
    std::vector<int> back;
    for (int i; (i = client.take_returned()) >= 0;)
        back.push_back(i);
    EXPECT_EQ(back, (std::vector<int>{3, 2, 0}));
}

// While the client waits (posted a returned block, not yet run) the data
// service waits a short pause only, and a block the client offers ends it.
TEST_F(NdmpdQmt, AWaitWhileTheClientWaitsEndsOnAnOfferedBlock)
{
    attach();
    poke<uint8_t>(client.area(), QMT_CLIENT_WAIT, QMT_WAITING);
    int err = 0;
    EXPECT_FALSE(shmem_wait(&err));
    EXPECT_EQ(err, PW_ERR_TIMED_OUT) << "nothing offered";
    client.offer(1);
    EXPECT_TRUE(shmem_wait(&err)) << err;
    int index = -1, timed_out = -1;
    ASSERT_TRUE(shmem_take_block(&index, &timed_out, &err)) << err;
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(client.area()[QMT_SERVICE_WAIT] & QMT_WAITING, 0);
}

// The client's end of the piece with no block offered: taking a block
// returns at once as a time-out, whether or not the client waits (the
// wait's own answer for the state would otherwise send it round for ever).
TEST_F(NdmpdQmt, TakingABlockAfterTheEndOfThePieceReturnsAsATimeOut)
{
    attach();
    client.set_state(QMT_STATE_FILE_CLOSE);
    for (uint8_t client_waits : {uint8_t{0}, uint8_t{QMT_WAITING}}) {
        SCOPED_TRACE(static_cast<int>(client_waits));
        poke<uint8_t>(client.area(), QMT_CLIENT_WAIT, client_waits);
        int index = -1, timed_out = 0, err = 0;
        ASSERT_TRUE(shmem_take_block(&index, &timed_out, &err)) << err;
        EXPECT_EQ(timed_out, 1);
        EXPECT_EQ(index, QMT_NO_BLOCK);
    }
}

TEST_F(NdmpdQmt, SessionChecksByField)
{
    attach();
    unsigned char *a = client.area();
    struct Case {
        int offset;
        int32_t value;
        size_t width;
        int code;
    } cases[] = {
        {QMT_STATE, 0, 1, QMT_ERR_INVALID_STATE},    {QMT_STATE, 7, 1, QMT_ERR_INVALID_STATE},
        {QMT_MODE, 0, 1, QMT_ERR_INVALID_MODE},      {QMT_MODE, 4, 1, QMT_ERR_INVALID_MODE},
        {QMT_CLIENT_PID, 0, 4, QMT_ERR_CLIENT_DIED}, {QMT_ERROR_FLAGS, 2, 1, QMT_ERR_ERROR_FLAG},
    };
    int err = 0;
    ASSERT_TRUE(shmem_check_state(1, &err));
    poke<uint8_t>(a, QMT_ERROR_FLAGS, QMT_FLAG_END_OF_DATA);
    EXPECT_TRUE(shmem_check_state(1, &err)) << "the end of data is no error";
    for (const Case &c : cases) {
        unsigned char saved[4];
        std::memcpy(saved, a + c.offset, c.width);
        std::memcpy(a + c.offset, &c.value, c.width);
        EXPECT_FALSE(shmem_check_state(0, &err));
        EXPECT_EQ(err, c.code) << c.offset << "=" << c.value;
        std::memcpy(a + c.offset, saved, c.width);
    }
    // The warnings reach the client with their codes.
    qmt_message m;
    int warnings = 0;
    while (client.read_message(&m))
        warnings += m.level == QMT_LEVEL_WARNING;
    EXPECT_EQ(warnings, 6);
}

TEST_F(NdmpdQmt, ClientValuesOutsideTheTablesMarkTheAreaInvalid)
{
    // Values the client writes that would steer a list or ring access.
    struct Case {
        const char *what;
        int offset;
        uint8_t value;
        int op; // 0 take, 1 give, 2 send, 3 receive
    } cases[] = {
        {"offered head past the blocks", QMT_OFF_HEAD, 4, 0},
        {"offered head 254", QMT_OFF_HEAD, 254, 0},
        {"offered link past the blocks", QMT_OFF_NEXT + 1, 200, 0},
        {"returned tail past the blocks", QMT_RET_TAIL, 9, 1},
        {"returned head past the blocks", QMT_RET_HEAD, 77, 1},
        {"to-client write index", QMT_TO_WRITE, 8, 2},
        {"to-client read index", QMT_TO_READ, 250, 2},
        {"from-client read index", QMT_FROM_READ, 8, 3},
        {"from-client write index", QMT_FROM_WRITE, 100, 3},
    };
    for (const Case &c : cases) {
        QmtClient one;
        attach_to(one);
        unsigned char *a = one.area();
        if (c.op == 0) one.offer(1);
        if (c.op == 1) {
            a[QMT_RET_HEAD] = 0;
            a[QMT_RET_TAIL] = 0;
        }
        a[c.offset] = c.value;
        int err = 0, index = -1, timed_out = 0;
        qmt_message m{};
        const int r = c.op == 0   ? shmem_take_block(&index, &timed_out, &err)
                      : c.op == 1 ? shmem_give_block(2, &err)
                      : c.op == 2 ? shmem_send_msg(0, &m, &err)
                                  : recv_msg(QMT_MSG_NO_WAIT, &m, &err);
        EXPECT_EQ(r, 0) << c.what;
        expect_invalid(one, err, c.what);
        one.set_state(QMT_STATE_CLIENT_ENDED);
        shmem_term(&err);
    }
    int err = 0;
    EXPECT_FALSE(shmem_give_block(QMT_MAX_BLOCKS, &err)) << "nothing attached";
}

TEST_F(NdmpdQmt, GeometryOutsideTheAreaIsRefusedAtAttach)
{
    struct Case {
        const char *what;
        int offset;
        uint32_t value;
        size_t width;
    } cases[] = {
        {"block area past the end", QMT_BLOCK_AREA_SIZE, 1u << 30, 4},
        {"block area offset wraps", QMT_BLOCK_AREA_OFFSET, 0xfffff000u, 4},
        {"block area over the fields", QMT_BLOCK_AREA_OFFSET, 0x100, 4},
        {"ring storage past the end", QMT_TO_STORAGE, 1u << 20, 4},
        {"ring storage too small", QMT_TO_STORAGE, 100, 4},
        {"from ring past the end", QMT_FROM_SLOTS, 255, 1},
        {"one slot", QMT_TO_SLOTS, 1, 1},
        {"no block", QMT_BLOCK_AREA_SIZE, 100, 4},
    };
    for (const Case &c : cases) {
        QmtClient one;
        const std::string n = kd_test::qmt_area_name();
        int err = 0;
        ASSERT_TRUE(one.create(n, {}, &err)) << err;
        one.set_ready();
        std::memcpy(one.area() + c.offset, &c.value, c.width);
        EXPECT_FALSE(shmem_init(n.c_str(), 16, 0, nullptr, &err)) << c.what;
        EXPECT_EQ(err, QMT_ERR_INVALID_STATE) << c.what;
        EXPECT_EQ(one.state(), QMT_STATE_SERVICE_LEFT) << c.what;
        EXPECT_FALSE(shmem_attached());
    }
}

// What the backup loop handed the archive side.
struct Archive {
    int headers = 0, block_headers = 0, ciphered = 0;
    char type = 0;
    std::vector<std::string> blocks;
};

qmt_archive_io archive_io(Archive *a, bool cipher)
{
    qmt_archive_io io{};
    io.cookie = a;
    io.piece_header = [](void *c, const char *, int32_t, char type) {
        static_cast<Archive *>(c)->headers++;
        static_cast<Archive *>(c)->type = type;
        return 1;
    };
    io.block_header = [](void *c, unsigned char *record, const char *, int32_t) {
        static_cast<Archive *>(c)->block_headers++;
        std::memset(record, 'H', 512);
        return 1;
    };
    io.pass = [](void *c, unsigned char *block, uint32_t size) {
        static_cast<Archive *>(c)->blocks.emplace_back(reinterpret_cast<char *>(block), size);
        return 1;
    };
    if (cipher)
        io.cipher = [](void *c, const unsigned char *in, unsigned char *out, uint32_t size, int *) {
            static_cast<Archive *>(c)->ciphered++;
            for (uint32_t i = 0; i < size; ++i)
                out[i] = static_cast<unsigned char>(in[i] ^ 0xff);
            return 1;
        };
    return io;
}

TEST_F(NdmpdQmt, BackupLoopTakesEveryOfferedBlockAndCiphersOnlyWhenTheClientDidNot)
{
    struct Case {
        uint8_t quil, format;
        bool cipher;
        int ciphered, block_headers;
        char type;
    } cases[] = {
        {0, 2, true, 3, 0, '['},
        {1, 2, true, 0, 0, '['},
        {0, 1, true, 0, 3, 'Y'},
        {0, 2, false, 0, 0, '['},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.quil) * 10 + c.format);
        QmtClient one;
        QmtClientLayout layout;
        layout.quil = c.quil;
        layout.format = c.format;
        layout.blocks = 3;
        attach_to(one, layout);
        for (unsigned i = 0; i < 3; ++i) {
            std::memset(one.block(i), 'a' + static_cast<int>(i), one.block_size());
            one.offer(i);
        }
        // The end of the piece with blocks still offered.
        one.set_state(QMT_STATE_FILE_CLOSE);
        Archive archive;
        const qmt_archive_io io = archive_io(&archive, c.cipher);
        int status = -1;
        ASSERT_TRUE(shmem_backup_loop(&io, &status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(archive.headers, 1);
        EXPECT_EQ(archive.type, c.type);
        EXPECT_EQ(archive.ciphered, c.ciphered);
        EXPECT_EQ(archive.block_headers, c.block_headers);
        ASSERT_EQ(archive.blocks.size(), 3u);
        for (unsigned i = 0; i < 3; ++i) {
            std::string want(one.block_size(), static_cast<char>('a' + i));
            if (c.format == 1) want.replace(0, 512, std::string(512, 'H'));
            if (c.ciphered != 0)
                for (char &ch : want)
                    ch = static_cast<char>(ch ^ 0xff);
            EXPECT_EQ(archive.blocks[i], want) << i;
        }
        std::vector<int> back;
        for (int i; (i = one.take_returned()) >= 0;)
            back.push_back(i);
        EXPECT_EQ(back, (std::vector<int>{0, 1, 2}));
        int err = 0;
        // The end of the session: 6 seen, then the client's 2.
        std::thread ender([&one] {
            while (one.state() != QMT_STATE_SERVICE_DONE)
                std::this_thread::yield();
            one.set_state(QMT_STATE_CLIENT_ENDED);
        });
        EXPECT_TRUE(shmem_term(&err)) << err;
        ender.join();
        EXPECT_EQ(one.state(), QMT_STATE_SERVICE_LEFT);
        EXPECT_EQ(one.area()[QMT_ERROR_FLAGS], 0);
    }
}

TEST_F(NdmpdQmt, BackupLoopEndsOnTheStatesThatLeaveTheSession)
{
    struct Case {
        int state;
        uint8_t flags;
        const char *text; // in the area
    } cases[] = {
        {QMT_STATE_CLIENT_ENDED, 0, ""},
        {QMT_STATE_SERVICE_DONE, QMT_FLAG_SERVICE_ERROR, "Error: illegal QMT state (6)"},
        {QMT_STATE_SERVICE_LEFT, QMT_FLAG_SERVICE_ERROR, "Error: illegal QMT state (3)"},
    };
    for (const Case &c : cases) {
        QmtClient one;
        attach_to(one);
        one.set_state(c.state);
        Archive archive;
        const qmt_archive_io io = archive_io(&archive, false);
        int status = 0;
        EXPECT_FALSE(shmem_backup_loop(&io, &status)) << c.state;
        EXPECT_EQ(status, QMT_STATUS_FAILED);
        EXPECT_EQ(archive.headers, 0);
        EXPECT_EQ(one.state(), QMT_STATE_SERVICE_LEFT) << c.state;
        EXPECT_EQ(one.area()[QMT_ERROR_FLAGS], c.flags) << c.state;
        EXPECT_STREQ(reinterpret_cast<const char *>(one.area() + QMT_ERROR_TEXT), c.text);
        int err = 0;
        shmem_term(&err);
    }
}

// A hostile client: the fields it writes mutated at random (fixed seed),
// then every operation that does not wait. Each answers or refuses; none
// reaches outside the area (the sanitizer build watches the maps' ends:
// the area is mapped to its size).
TEST_F(NdmpdQmt, MutatedAreasAreAnsweredWithoutLeavingTheArea)
{
    // The fields the client writes, with their widths.
    const struct {
        int offset, width;
    } fields[] = {
        {QMT_ERROR_FLAGS, 1},
        {QMT_STATE, 1},
        {QMT_MODE, 1},
        {QMT_QUIL, 1},
        {QMT_FORMAT, 1},
        {QMT_OPERATION, 4},
        {QMT_LOWEST_LEVEL, 4},
        {QMT_OFF_HEAD, 1},
        {QMT_OFF_TAIL, 1},
        {QMT_OFF_NEXT, 1},
        {QMT_OFF_NEXT + 1, 1},
        {QMT_RET_HEAD, 1},
        {QMT_RET_TAIL, 1},
        {QMT_RET_NEXT, 1},
        {QMT_TO_READ, 1},
        {QMT_TO_WRITE, 1},
        {QMT_TO_SLOTS, 1},
        {QMT_TO_MSG_SIZE, 4},
        {QMT_TO_STORAGE, 4},
        {QMT_FROM_WRITE, 1},
        {QMT_FROM_READ, 1},
        {QMT_FROM_SLOTS, 1},
        {QMT_FROM_MSG_SIZE, 4},
        {QMT_BLOCK_AREA_SIZE, 4},
        {QMT_BLOCK_AREA_OFFSET, 4},
        {QMT_CLIENT_WAIT, 1},
        {QMT_LOCK_TURN, 1},
    };
    uint32_t seed = 20261214;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        QmtClient one;
        attach_to(one);
        one.offer(1);
        one.offer(3);
        unsigned char *a = one.area();
        for (int k = 0; k < 3; ++k) {
            const auto &f = fields[next() % (sizeof fields / sizeof fields[0])];
            // Small values, the ends of the tables and anything.
            const uint32_t choice = next() % 4;
            const uint32_t v = choice == 0   ? next() % 8
                               : choice == 1 ? 254 + next() % 2
                               : choice == 2 ? 0xffffffffu
                                             : next();
            std::memcpy(a + f.offset, &v, static_cast<size_t>(f.width));
        }
        int err = 0, index = -1, timed_out = 0;
        shmem_check_state(1, &err);
        qmt_message m{};
        std::strcpy(m.text, "hostile");
        shmem_send_msg(QMT_MSG_NO_WAIT, &m, &err);
        recv_msg(QMT_MSG_NO_WAIT, &m, &err);
        if (a[QMT_OFF_HEAD] != QMT_NO_BLOCK && shmem_attached() &&
            shmem_take_block(&index, &timed_out, &err) && index != QMT_NO_BLOCK) {
            EXPECT_LT(index, 4) << "round " << round;
        }
        if (shmem_attached()) shmem_give_block(3, &err);
        one.set_state(QMT_STATE_CLIENT_ENDED);
        shmem_term(&err);
        EXPECT_FALSE(shmem_attached());
    }
}

// A client in a process of its own: makes the area, is ready and offers
// nothing; the test kills it.
KD_TEST_HELPER(qmt_idle_client)
{
    er__init();
    tio__init();
    QmtClient c;
    int err = 0;
    if (!c.create(argv[0], {}, &err)) return 1;
    c.set_ready();
    c.set_state(QMT_STATE_TRANSFER);
    kd_test::helper_ready();
    pause();
    return 0;
}

TEST_F(NdmpdQmt, KilledClientIsFoundAtTheNextWaitTimeOut)
{
    name = kd_test::qmt_area_name();
    kd_test::HelperProcess helper;
    ASSERT_TRUE(helper.start("qmt_idle_client", {name}));
    ASSERT_TRUE(helper.wait_ready());
    int err = 0;
    ASSERT_TRUE(shmem_init(name.c_str(), 16, 0, nullptr, &err)) << err;
    helper.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(helper.wait_exit(&status));
    int index = -1, timed_out = 0;
    ASSERT_TRUE(shmem_take_block(&index, &timed_out, &err)) << err;
    EXPECT_EQ(timed_out, 1);
    EXPECT_FALSE(shmem_check_state(1, &err));
    EXPECT_EQ(err, QMT_ERR_CLIENT_DIED);
    EXPECT_TRUE(shmem_term(&err)) << err;
    EXPECT_FALSE(shmem_attached());
}

} // namespace
