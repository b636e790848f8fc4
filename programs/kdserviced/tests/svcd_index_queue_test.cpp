// The index-update queue of the administrative server: which requests it
// keeps and in what order, how kdixd's reports change it, the daily
// cleanup window, the last cleanup file and the queue's state file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd::svc::index_queue;
using kd::svc::IndexRequest;

constexpr time_t kNow = 1'800'000'000;

uu_uuid host_of(char letter)
{
    uu_uuid u{};
    std::memset(&u, letter, sizeof u);
    return u;
}

std::string name_of(const uu_uuid *host)
{
    return std::string(1, static_cast<char>(reinterpret_cast<const unsigned char *>(host)[0]));
}

int letter_name(const uu_uuid *host, char *name, int *err)
{
    *err = 0;
    std::snprintf(name, CVCF_OBJECT_NAME_MAX, "host-%s", name_of(host).c_str());
    return 1;
}

time_t fixed_now()
{
    return kNow;
}

// A queue written as words: the host's letter, i (import) or c (cleanup),
// then ^ for priority 1, * in progress, + held back until now + 900 s
// (! the same after a reported failure).
void set_queue(const std::string &text)
{
    index_queue().requests.clear();
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        IndexRequest r;
        r.host = host_of(word[0]);
        r.type = word[1] == 'i' ? kd::svc::kQixImport : kd::svc::kQixCleanup;
        r.priority = word.find('^') != std::string::npos ? 1 : 0;
        r.in_progress = word.find('*') != std::string::npos;
        if (word.find('+') != std::string::npos) r.do_after = kNow + kd::svc::kQixRetrySeconds;
        if (word.find('!') != std::string::npos) {
            r.do_after = kNow + kd::svc::kQixRetrySeconds;
            r.reported_state = kd::svc::kQixFatal;
        }
        index_queue().requests.push_back(r);
    }
}

std::string queue_words()
{
    std::string text;
    for (const IndexRequest &r : index_queue().requests) {
        if (!text.empty()) text += ' ';
        text += name_of(&r.host) + (r.type == kd::svc::kQixImport ? "i" : "c");
        if (r.priority == 1) text += '^';
        if (r.in_progress) text += '*';
        if (r.do_after == kNow + kd::svc::kQixRetrySeconds) text += '+';
        else if (r.do_after != 0) text += '?';
    }
    return text;
}

int position_of(const IndexRequest *r)
{
    int i = 0;
    for (const IndexRequest &q : index_queue().requests) {
        if (&q == r) return i;
        ++i;
    }
    return -1;
}

class KdservicedIndexQueue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved = kd::svc::index_seams();
        kd::svc::index_seams() = {name_of, fixed_now};
        index_queue() = kd::svc::IndexQueue{};
    }
    void TearDown() override
    {
        kd::svc::index_seams() = saved;
        index_queue() = kd::svc::IndexQueue{};
    }
    kd::svc::IndexSeams saved{};
};

TEST_F(KdservicedIndexQueue, RequestsJoinInOrderAndDuplicatesAreDropped)
{
    struct Case {
        const char *before;
        int type;
        char host;
        const char *after;
        int returned; // the position of the request returned; -1 null
    } cases[] = {
        // Nothing in progress: the second import is the first.
        {"", kd::svc::kQixImport, 'A', "Ai^", 0},
        {"Ai^", kd::svc::kQixImport, 'A', "Ai^", 0},
        // The host's import runs: one more goes right behind it, then none.
        {"Ai^* Bi^", kd::svc::kQixImport, 'A', "Ai^* Ai^ Bi^", 1},
        {"Ai^* Ai^ Bi^", kd::svc::kQixImport, 'A', "Ai^* Ai^ Bi^", 0},
        {"Ai* Bc", kd::svc::kQixImport, 'A', "Ai* Ai Bc", 1},
        // A host's first import goes after the first imports of others,
        // before everything else.
        {"Bi^ Bc Ci", kd::svc::kQixImport, 'A', "Bi^ Ai^ Bc Ci", 1},
        // A new import of a host held back after a failed one is due at
        // once; held back for a full disk, it waits.
        {"Ai^! Bi", kd::svc::kQixImport, 'A', "Ai^ Bi", 0},
        {"Ai^+ Bi", kd::svc::kQixImport, 'A', "Ai^+ Bi", 0},
        // One cleanup a host.
        {"Ai^", kd::svc::kQixCleanup, 'A', "Ai^ Ac", 1},
        {"Ac* Bi^", kd::svc::kQixCleanup, 'A', "Ac* Bi^", -1},
    };
    for (const Case &c : cases) {
        set_queue(c.before);
        uu_uuid host = host_of(c.host);
        IndexRequest *r = kd::svc::queue_index_update(c.type, &host);
        EXPECT_EQ(queue_words(), c.after) << c.before << " + " << c.host;
        EXPECT_EQ(r == nullptr ? -1 : position_of(r), c.returned) << c.before << " + " << c.host;
        EXPECT_TRUE(index_queue().launch_due);
    }
}

TEST_F(KdservicedIndexQueue, ReportsOfKdixd)
{
    struct Case {
        const char *before;
        char host;
        int state;
        const char *after;
        int err;
    } cases[] = {
        // A full disk with only idle requests: the host's first takes it.
        {"Bi^ Ai^ Ac", 'A', kd::svc::kQixDiskFull, "Bi^ Ai^+ Ac", 0},
        // Any other report needs an update in progress.
        {"Ai^ Ac", 'A', kd::svc::kQixFatal, "Ai^ Ac", QSD_ERR_NO_UPDATE},
        {"Bi^*", 'A', kd::svc::kQixSuccess, "Bi^*", QSD_ERR_NO_UPDATE},
        // A failure stands for every other request of its host and kind.
        {"Ac* Bi Ac", 'A', kd::svc::kQixFatal, "Ac+ Bi", 0},
        {"Ai^* Ai^ Ac", 'A', kd::svc::kQixDiskFull, "Ai^+ Ac", 0},
        // Success takes the request off the queue.
        {"Ai^* Ai^ Bi^", 'A', kd::svc::kQixSuccess, "Ai^ Bi^", 0},
    };
    for (const Case &c : cases) {
        set_queue(c.before);
        index_queue().next_launch = 0;
        uu_uuid host = host_of(c.host);
        int err = 0;
        EXPECT_EQ(kd::svc::set_index_update_state(&host, c.state, 0x2a, 7, &err), c.err == 0)
            << c.before;
        EXPECT_EQ(err, c.err) << c.before;
        EXPECT_EQ(queue_words(), c.after) << c.before << " " << c.state;
        bool failed = c.err == 0 && c.state != kd::svc::kQixSuccess;
        EXPECT_EQ(index_queue().next_launch, failed ? kNow + kd::svc::kQixRetrySeconds : 0)
            << c.before;
        for (const IndexRequest &r : index_queue().requests)
            if (r.do_after != 0) {
                EXPECT_EQ(r.reported_state, c.state);
                EXPECT_EQ(r.fail_code, 0x2a);
                EXPECT_EQ(r.fail_value, 7);
            }
    }
}

time_t local_time_index_queue(int d, int h, int mi)
{
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 5;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(KdservicedCleanupWindow, InsideOutsideAndTheNextCheck)
{
    setenv("TZ", "UTC", 1);
    tzset();
    constexpr int h = 3600;
    struct Case {
        int start, end;
        int hour, minute;
        bool inside;
        time_t next; // 0: no window
    } cases[] = {
        // Across midnight: 22:00 to 02:00.
        {22 * h, 2 * h, 23, 30, true, local_time_index_queue(11, 2, 0)},
        {22 * h, 2 * h, 1, 0, true, local_time_index_queue(10, 2, 0)},
        {22 * h, 2 * h, 12, 0, false, local_time_index_queue(10, 22, 0)},
        // Within a day: 01:00 to 05:00.
        {1 * h, 5 * h, 0, 30, false, local_time_index_queue(10, 1, 0)},
        {1 * h, 5 * h, 3, 0, true, local_time_index_queue(10, 5, 0) + 1},
        {1 * h, 5 * h, 6, 0, false, local_time_index_queue(11, 1, 0)},
        // No window.
        {2 * h, 2 * h, 2, 0, false, 0},
        {-1, 2 * h, 1, 0, false, 0},
    };
    for (const Case &c : cases) {
        time_t next = -1;
        EXPECT_EQ(kd::svc::cleanup_window(local_time_index_queue(10, c.hour, c.minute), c.start,
                                          c.end, &next),
                  c.inside)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
        EXPECT_EQ(next, c.next) << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
}

// A successful cleanup leaves the report time in the host's last cleanup
// file, which reads back the same; the queue's state file keeps every
// request but what was running, which is idle again.
TEST_F(KdservicedIndexQueue, TheLastCleanupFileAndTheStateFile)
{
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
    cvu__init();
    cvcf__init();
    int err = 0;
    cvu_host_id id{};
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
    cvu__free_host_id_contents(&id);
    cvcf__set_u2n_cb(letter_name, nullptr);
    set_queue("Ac* Bi^");
    uu_uuid a = host_of('A');
    ASSERT_TRUE(kd::svc::set_index_update_state(&a, kd::svc::kQixSuccess, 0, 0, &err));
    EXPECT_EQ(queue_words(), "Bi^");
    int fd = -1;
    ASSERT_TRUE(kd::svc::open_last_cleanup_file(&a, O_RDONLY, &fd, &err)) << std::hex << err;
    char text[128] = "";
    ASSERT_GT(pread(fd, text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "1800000000 (2027/01/15.08:00:00 UTC)\n");
    time_t when = 0;
    EXPECT_TRUE(kd::svc::read_last_cleanup_time(fd, &when, &err));
    EXPECT_EQ(when, kNow);
    close(fd);
    uu_uuid b = host_of('B');
    EXPECT_FALSE(kd::svc::open_last_cleanup_file(&b, O_RDONLY, &fd, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);

    const std::string path = dir / "queue";
    set_queue("Ai^* Ai^ Bc+");
    index_queue().requests.back().fail_code = QSD_ERR_NO_INDEX_DIR;
    index_queue().requests.back().reported_state = kd::svc::kQixFatal;
    index_queue().state_path = path;
    ASSERT_TRUE(kd::svc::save_index_queue(&err)) << std::hex << err;
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A line that does not read is passed over.
    kd_test::write_file(path, kd_test::read_file(path) + "1 7 0 0 0 0 nonsense\n");
    index_queue() = kd::svc::IndexQueue{};
    ASSERT_TRUE(kd::svc::load_index_queue(path, &err)) << std::hex << err;
    EXPECT_EQ(queue_words(), "Ai^ Ai^ Bc+");
    EXPECT_EQ(index_queue().requests.back().fail_code, QSD_ERR_NO_INDEX_DIR);
    EXPECT_EQ(index_queue().requests.back().reported_state, kd::svc::kQixFatal);
    EXPECT_EQ(index_queue().next_launch, kNow + kd::svc::kQixRetrySeconds);
    EXPECT_TRUE(index_queue().launch_due);
    // No file: an empty queue.
    ASSERT_TRUE(kd::svc::load_index_queue(dir / "none", &err));
    EXPECT_EQ(queue_words(), "");
    cvcf__term();
    cvu__term();
}

} // namespace
