// The service side of the exchange over a real area: this process plays
// the session (it makes the area and reads its rings), a helper process
// is the service, built with ndmpdInitSvcCxt on the area's name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/services/tests/support/ndmpd_service_area.h"
#include "testsupport/helper_process.h"

namespace
{

using kd::ndmpd::field;

// Runs service routines in a helper process and checks what comes out of them on the session's
// side. Each test starts exchange_service with the area's name and a scenario word; the helper
// prints return values, while run() keeps calling drain() to move ring slots into posts and
// blocks. The tests then compare those two vectors and the printed text. The serve scenario goes
// the other way: the test sends a request, reads the answer and ends the service's loop through
// the terminate byte in the shared area.
void init_modules()
{
    kd_test::init_service_modules();
}

void term_modules()
{
    kd_test::term_service_modules();
}

// Prints the status and returns, so a scenario goes on after a fatal error and the helper can
// still end with status 0. The tests look for "exit 93" in its output.
void on_exit_93(ndmpd_svc_context *, int status)
{
    std::printf("exit %d\n", status);
    std::fflush(stdout);
}

std::vector<std::string> g_names, g_values;

// Reports success without looking at the block, so the block exchange runs with no data connection
// behind it.
int stub_write(unsigned char *, uint32_t)
{
    return 1;
}

// The service: attaches the area (argv[0]) and runs the scenario argv[1].
KD_TEST_HELPER(exchange_service)
{
    init_modules();
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(argv[0], NDMPD_SHM_MODE_DATA, nullptr);
    // Status 2 makes run() fail, since it expects 0.
    if (cxt == nullptr) return 2;
    ndmpdSvcSetExitHook(on_exit_93);
    const std::string what = argv[1];
    if (what == "log") {
        const std::string a(2500, 'a'), b(2500, 'b');
        SvcndmpdLog(cxt, NDMPD_LOG_ERROR | NDMPD_LOG_VERBATIM, 1, "%s", a.c_str());
        SvcndmpdLog(cxt, NDMPD_LOG_NORMAL, 0, "%s", b.c_str());
    } else if (what == "path") {
        std::vector<const char *> n, v;
        for (int i = 0; i < 60; ++i) {
            g_names.push_back("name-" + std::to_string(i) + std::string(40, 'n'));
            g_values.push_back("value-" + std::to_string(i) + std::string(60, 'v'));
        }
        // The pointers are taken in a second loop, once the vectors have stopped growing, because
        // growth can move the strings they point into.
        for (int i = 0; i < 60; ++i) {
            n.push_back(g_names[i].c_str());
            v.push_back(g_values[i].c_str());
        }
        SvcndmpdNotifyPath(n.data(), v.data(), 60);
    } else if (what == "index") {
        ndmpd_ring r = field<ndmpd_ring>(cxt->area, NDMPD_SA_HISTORY_RING);
        // The first 4 bytes of a history slot hold the used length. Each record takes about 60% of
        // the rest, so two can't share a block: with room 1000 they need 601 + 601 = 1202 bytes.
        // The sink must therefore split between them.
        const size_t room = r.slot_size - 4;
        const std::string one = std::string(room * 6 / 10, 'x') + "\n";
        const std::string two = std::string(room * 6 / 10, 'y') + "\n";
        SvcndmpdIndexSink((one + two).c_str());
        SvcndmpdIndexSink(nullptr); // closes the second block
        SvcndmpdIndexSink(nullptr); // nothing open: nothing more
        // Ten bytes more than a whole block can hold, so splitting can't help and the exit hook is
        // called.
        SvcndmpdIndexSink(std::string(room + 10, 'z').c_str());
    } else if (what == "posts") {
        unsigned char stats[NDMPD_STATS_V2_SIZE] = {1};
        std::vector<unsigned char> big(2041, 7);
        // Both calls are arguments of one printf, so their order is unspecified. That does no harm
        // here: the 2041-byte post is refused and leaves nothing in the ring, so one post is found
        // either way.
        std::printf("stats %d big %d\n", SvcndmpdPostStats(stats),
                    SvcndmpdPost(cxt, NDMPD_POST_DATA_READ, big.data(), big.size()));
    } else if (what == "blocks") {
        cxt->data->records_per_block = 2;
        cxt->data->block_size = 1024;
        cxt->data->data_buffer = static_cast<unsigned char *>(mm__malloc("CVndmpd/svcdata", 1024));
        cxt->data->block_write = stub_write;
        ndmpdSvcSetProgressInterval(0);
        unsigned char *cur = SvcndmpdGetBuf(0), *start = nullptr, *end = nullptr;
        std::printf("next %d\n", SvcndmpdNextBlock(&cur, 1024, &start, &end));
        // 1000 differs from the 1024-byte block size, so this returns 0 and calls the exit hook;
        // the scenario then carries on.
        std::printf("odd %d\n", SvcndmpdNextBlock(&cur, 1000, &start, &end));
        // Counted in its own statement, because inside the printf the byte count could be read
        // first. One record is 1024 / 2 = 512 bytes, and the total printed is exactly that.
        const int counted = SvcndmpdCountRecords(1);
        std::printf("count %d bytes %llu\n", counted,
                    static_cast<unsigned long long>(SvcndmpdGetByteCount()));
        // The next path's stream (a new data connection) counts anew. The
        // connection's close frees its buffer before the reset, as here.
        mm__free("CVndmpd/svcdata", cxt->data->data_buffer);
        // Cleared so that neither the reset nor SvcTermCxt finds a pointer to freed memory.
        cxt->data->data_buffer = nullptr;
        svc_datareset(cxt);
        std::printf("after reset %llu\n",
                    static_cast<unsigned long long>(SvcndmpdGetByteCount()));
    } else if (what == "find") {
        // The message number stays the same in every run; the version stored in the area decides
        // which row is found.
        const ndmpd_svc_row *row = ndmpdSvcFindHandler(cxt, 0x302);
        std::printf("found %s\n", row == nullptr                       ? "none"
                                  : row->handler == svc_tapegetstateV2 ? "svc_tapegetstateV2"
                                  : row->handler == svc_tapegetstateV3 ? "svc_tapegetstateV3"
                                  : row->handler == svc_tapegetstate   ? "svc_tapegetstate"
                                                                       : "other");
    } else if (what == "serve") {
        while (*kd::ndmpd::byte_at(cxt->area, NDMPD_SA_TERMINATE) == 0)
            ndmpdsvc_run(cxt, nullptr);
    }
    std::fflush(stdout);
    SvcTermCxt(&cxt);
    term_modules();
    return 0;
}

struct Post {
    uint32_t code;
    std::vector<unsigned char> payload;
};

class ServiceExchange : public kd_test::ServiceArea
{
  protected:
    // Runs the scenario to its end, taking posts and history blocks as
    // they come (a full ring would hold the service).
    void run(const std::string &what) { run(service, what); }
    // Waits in steps of 10 ms and drains between them, so a service held up by a full ring gets
    // free slots and can reach its end.
    void run(kd_test::HelperProcess &helper, const std::string &what)
    {
        ASSERT_TRUE(helper.start("exchange_service", {name, what}));
        int status = 0;
        for (;;) {
            drain();
            if (helper.wait_exit(&status, std::chrono::milliseconds(10))) break;
        }
        // Takes what was posted between the last drain and the exit.
        drain();
        ASSERT_TRUE(kd_test::exited_with(status, 0)) << helper.output();
    }

    void drain()
    {
        for (int offset : {NDMPD_SA_POST_RING, NDMPD_SA_HISTORY_RING}) {
            for (;;) {
                ndmpd_ring r{};
                int err = 0;
                ASSERT_TRUE(ndmpdRingCheck(area, offset, &r, &err));
                // Equal indexes mean an empty ring. r is a fresh copy on each pass, so posts added
                // meanwhile are seen too.
                if (r.put == r.get) break;
                const unsigned char *slot = kd::ndmpd::slot(area, r, r.get);
                if (offset == NDMPD_SA_POST_RING) {
                    Post p;
                    std::memcpy(&p.code, slot, 4);
                    // Copies the slot to its end, whatever the length of the message, so the tests
                    // must find the real end from counts or terminators inside the payload.
                    p.payload.assign(slot + r.slot_header, slot + r.slot_size);
                    posts.push_back(p);
                } else {
                    uint32_t used;
                    std::memcpy(&used, slot, 4);
                    // The used length includes one byte after the text; leaving it out makes the
                    // record's newline the last character.
                    blocks.emplace_back(reinterpret_cast<const char *>(slot + 4), used - 1);
                }
                // The slot's contents must be copied before get moves on, since from then on the
                // service may overwrite them. The index wraps: with 8 slots, 7 is followed by 0.
                kd::ndmpd::fence();
                area[offset + offsetof(ndmpd_ring, get)] =
                    static_cast<uint8_t>((r.get + 1) % r.count);
                // Wakes a service that may be waiting for a free slot.
                ndmpdpwpost(&pw, area, NDMPD_AREA_SERVICE);
            }
        }
    }

    std::vector<Post> posts;
    std::vector<std::string> blocks;
};

TEST_F(ServiceExchange, LogTextsAreCutTo1999CharactersVerbatimOrFormatted)
{
    run("log");
    ASSERT_EQ(posts.size(), 2u);
    const uint32_t types[] = {NDMPD_LOG_ERROR, NDMPD_LOG_NORMAL};
    const uint32_t assoc[] = {1, 0};
    const char fill[] = {'a', 'b'};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posts[i].code, NDMPD_POST_LOG);
        uint32_t type, associated;
        std::memcpy(&type, posts[i].payload.data(), 4);
        std::memcpy(&associated, posts[i].payload.data() + 4, 4);
        EXPECT_EQ(type, types[i]);
        EXPECT_EQ(associated, assoc[i]);
        // The text follows two 4-byte fields and is read up to its terminator, so the 2500
        // characters sent must come back as 1999.
        std::string text(reinterpret_cast<const char *>(posts[i].payload.data() + 8));
        EXPECT_EQ(text, std::string(1999, fill[i]));
    }
}

TEST_F(ServiceExchange, PathListOverSeveralPostsAddsUp)
{
    run("path");
    ASSERT_GT(posts.size(), 1u);
    uint32_t total = 0;
    for (const Post &p : posts) {
        EXPECT_EQ(p.code, NDMPD_POST_PATH_DATA);
        uint32_t count;
        std::memcpy(&count, p.payload.data(), 4);
        // every entry whole inside its post
        size_t at = 4;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t lengths[2];
            std::memcpy(lengths, p.payload.data() + at, 8);
            // An entry is two 4-byte lengths, then the name and the value. The value's length
            // includes its terminator, which is why the byte before the next entry must be 0.
            at += 8 + lengths[0] + lengths[1];
            ASSERT_LE(at, p.payload.size());
            EXPECT_EQ(p.payload[at - 1], 0);
        }
        total += count;
    }
    EXPECT_EQ(total, 60u);
}

TEST_F(ServiceExchange, IndexRecordsStayWholeAndAnOversizedOneEndsTheWork)
{
    run("index");
    // Two blocks prove both that the second null call added nothing and that the oversized record
    // was not posted.
    ASSERT_EQ(blocks.size(), 2u) << "a flush of an empty block posts nothing";
    EXPECT_EQ(blocks[0].back(), '\n');
    EXPECT_EQ(blocks[0].find('y'), std::string::npos);
    EXPECT_EQ(blocks[1].front(), 'y');
    EXPECT_NE(service.output().find("exit 93"), std::string::npos) << service.output();
}

TEST_F(ServiceExchange, PostSizesAndBlockExchange)
{
    run("posts");
    EXPECT_NE(service.output().find("stats 1 big 0"), std::string::npos) << service.output();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].code, NDMPD_POST_STAT_DATA_V2);
    EXPECT_EQ(posts[0].payload[0], 1);

    posts.clear();
    // A second helper runs on the same area, so the posts of the first are cleared beforehand.
    kd_test::HelperProcess blocks_service;
    run(blocks_service, "blocks");
    const std::string out = blocks_service.output();
    EXPECT_NE(out.find("next 1"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 93"), std::string::npos) << out;
    EXPECT_NE(out.find("odd 0"), std::string::npos) << out;
    EXPECT_NE(out.find("count 1 bytes 512"), std::string::npos) << out;
    EXPECT_NE(out.find("after reset 0\n"), std::string::npos) << out;
    EXPECT_TRUE(posts.empty()) << "progress interval 0: no statistics";
}

TEST_F(ServiceExchange, DispatchByVersionAndARequestWithoutRowIsNotSupported)
{
    ASSERT_TRUE(service.start("exchange_service", {name, "serve"}));
    ndmpd_session session{};
    // The service answers once it runs. A CONFIG request is the session's
    // own: no service row will ever serve it.
    ASSERT_TRUE(kd::ndmpd::send_request(&pw, area, 0x100, nullptr, 0));
    int err = 0;
    ASSERT_TRUE(ndmpdWaitReply(&session, area, &pw, &err)) << std::hex << err;
    std::vector<unsigned char> answer;
    ASSERT_TRUE(kd::ndmpd::take_answer(&pw, area, true, &answer, &err));
    uint32_t error;
    std::memcpy(&error, answer.data(), 4);
    EXPECT_EQ(error, NDMP_NOT_SUPPORTED_ERR);
    *kd::ndmpd::byte_at(area, NDMPD_SA_TERMINATE) = 1;
    ndmpdpwpost(&pw, area, NDMPD_AREA_SERVICE);
    int status = 0;
    ASSERT_TRUE(service.wait_exit(&status));
    const std::string out = service.output();
    EXPECT_NE(out.find("no handler found for message 256\n"), std::string::npos) << out;

    const char *const expected[] = {"svc_tapegetstateV2", "svc_tapegetstateV3", "svc_tapegetstate"};
    // Versions 2, 3 and 4 map to expected[0], [1] and [2]. The terminate byte, still 1 from the
    // serve run, is reset before each new helper attaches.
    for (uint32_t v : {2u, 3u, 4u}) {
        kd::ndmpd::set_field<uint32_t>(area, NDMPD_SA_VERSION, v);
        *kd::ndmpd::byte_at(area, NDMPD_SA_TERMINATE) = 0;
        kd_test::HelperProcess find;
        run(find, "find");
        EXPECT_NE(find.output().find(std::string("found ") + expected[v - 2] + "\n"),
                  std::string::npos)
            << v << find.output();
    }
}

} // namespace
