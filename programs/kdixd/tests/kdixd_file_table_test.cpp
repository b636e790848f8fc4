// The file table at start: which database becomes current, what a left
// update copy, FREEZE, NOUPDATE, a broken or a locked database do, each
// case with the real kdixd over a client directory laid out for it.
#include <unistd.h>

#include <functional>

#include "programs/kdixd/tests/support_kdixd.h"

namespace
{

using kd_test::RawMessage;
using kd_test::RawPeer;

// 2013/06/07 00:00:00 UTC and later.
constexpr uint32_t kJune7 = 1370563200;

class KdixdFileTable : public kd_test::KdixdTest
{
  public:
    // The database's last update time, as its header records it.
    void set_update_time(const std::string &leaf, uint32_t when)
    {
        // The header is patched in place, so the database must have been made first.
        kd_test::patch_file(in_client(leaf), QIX_HDR_UPDATE_TIME, kd_test::be32(when));
    }
    // Greets the daemon on a new connection and returns the status of an open request: 0 when the
    // database opens, a QIX error code when it is refused, or -1 when the greeting itself fails.
    int open_code()
    {
        RawPeer p;
        if (!greet(&p)) return -1;
        return p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1);
    }
};

// One start-up case: lay prepares the directory before the daemon runs, and the remaining fields
// say what the log, an open request and the directory must show afterwards.
struct Layout {
    const char *name;
    std::function<void(KdixdFileTable *)> lay;
    std::vector<std::string> log_lines;
    int open;
    std::vector<std::string> present, absent;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

// Deriving from the plain fixture lets each lay function take a KdixdFileTable pointer and use its
// helpers.
class KdixdLayouts : public KdixdFileTable, public ::testing::WithParamInterface<Layout>
{
};

TEST_P(KdixdLayouts, StartupChoosesAndKeepsAsTheDirectorySays)
{
    const Layout &l = GetParam();
    // An ASSERT that fails inside lay returns from that function only, hence the check before the
    // daemon is started.
    l.lay(this);
    ASSERT_FALSE(HasFatalFailure());
    start();
    ASSERT_FALSE(HasFatalFailure());
    // The log is looked at before the open request, so that the request meets a daemon that has
    // already reported its choice.
    for (const std::string &line : l.log_lines)
        EXPECT_TRUE(log_shows(line)) << line << "\n" << log();
    EXPECT_EQ(open_code(), l.open) << std::hex << l.open << "\n" << log();
    for (const std::string &f : l.present)
        EXPECT_TRUE(exists(f)) << f;
    for (const std::string &f : l.absent)
        EXPECT_FALSE(exists(f)) << f;
}

const Layout kLayouts[] = {
    {"EmptyDirectory",
     [](KdixdFileTable *) {},
     {"note: created new index database"},
     0,
     {"indices.cur"},
     {}},
    {"TwoNumbered",
     [](KdixdFileTable *t) {
         // The lower number gets the later time, by 100 seconds, which shows that the update time
         // decides and not the number. indices.3 becomes indices.cur and indices.7 is deleted, so
         // neither old name remains.
         t->make_db("indices.3");
         t->make_db("indices.7");
         t->set_update_time("indices.3", kJune7 + 100);
         t->set_update_time("indices.7", kJune7);
     },
     {"indices.3 will be made current; it is most recent", "deleting"},
     0,
     {"indices.cur"},
     {"indices.3", "indices.7"}},
    {"UpdateCopyBesideCurrent",
     [](KdixdFileTable *t) {
         // With a current database present the update copy is dropped; in the next case, where it
         // stands alone, it is checked and becomes current.
         t->make_db("indices.cur");
         t->make_db("indices.upd");
     },
     {"deleting incomplete indices.upd file"},
     0,
     {"indices.cur"},
     {"indices.upd"}},
    {"UpdateCopyAlone",
     [](KdixdFileTable *t) { t->make_db("indices.upd"); },
     {"indices.upd structure and contents ok"},
     0,
     {"indices.cur"},
     {"indices.upd"}},
    {"NoClientDirectory",
     [](KdixdFileTable *t) { ASSERT_EQ(rmdir(t->client_dir.c_str()), 0); },
     {"can't access directory"},
     QIX_ERR_NO_HOST_INDICES,
     {},
     {"indices.cur"}},
    {"Frozen",
     [](KdixdFileTable *t) {
         t->make_db("indices.cur");
         // Opening the stream creates an empty file; its presence alone holds the start-up back,
         // and the database stays where it is.
         std::ofstream(t->in_client("FREEZE"));
     },
     {"is in maintenance mode"},
     QIX_ERR_STARTING,
     {"indices.cur"},
     {}},
    {"CurrentCannotBeOpened",
     [](KdixdFileTable *t) { std::ofstream(t->in_client("indices.cur")) << std::string(512, 'x'); },
     {"current index database is unusable; RPC services are"},
     QIX_ERR_STARTING,
     {"indices.cur", "NOUPDATE", ".mailtemp"},
     {}},
    {"NoUpdateOlderThanCurrent",
     [](KdixdFileTable *t) {
         // The database is stamped midnight of June 7 and NOUPDATE reads 20:00 the evening before.
         // The database is therefore the newer one, so updates are enabled again and NOUPDATE is
         // removed.
         t->make_db("indices.cur");
         t->set_update_time("indices.cur", kJune7);
         std::ofstream(t->in_client("NOUPDATE")) << "2013/06/06.20:00:00\n";
     },
     {std::string("updates for ") + kd_test::kClient + " are now enabled"},
     0,
     {"indices.cur"},
     {"NOUPDATE"}},
    {"EmptyNoUpdate",
     [](KdixdFileTable *t) {
         // An empty NOUPDATE holds no time to compare with the database, so it stays and updates
         // remain off, while opening still succeeds.
         t->make_db("indices.cur");
         std::ofstream(t->in_client("NOUPDATE"));
     },
     {"warning: updates are disabled for"},
     0,
     {"NOUPDATE"},
     {}},
    {"NoUpdateInTheRoot",
     [](KdixdFileTable *t) {
         t->make_db("indices.cur");
         // This is the directory above the client's own; a NOUPDATE there disables updates for the
         // client too.
         std::ofstream(t->client_dir + "/../NOUPDATE");
     },
     {"warning: updates are disabled for"},
     0,
     {"indices.cur"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, KdixdLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KdixdFileTable, RemovingFreezeLetsTheNextTickCompleteTheStartup)
{
    make_db("indices.cur");
    std::ofstream(in_client("FREEZE"));
    // A watchdog interval of 100 ms makes the tick that looks for FREEZE again come soon.
    start(kd_test::FrameDaemon::kPipe, {}, {"KDIXD_WATCHDOG_MS=100"});
    ASSERT_FALSE(HasFatalFailure());
    // Maintenance mode must be seen in the log before FREEZE is removed, or the daemon might start
    // without ever having met the file.
    ASSERT_TRUE(log_shows("is in maintenance mode")) << log();
    EXPECT_EQ(open_code(), QIX_ERR_STARTING);
    ASSERT_EQ(unlink(in_client("FREEZE").c_str()), 0);
    ASSERT_TRUE(log_shows("has returned to service")) << log();
    EXPECT_EQ(open_code(), 0) << log();
}

TEST_F(KdixdFileTable, ADatabaseHeldByAnotherProcessWaitsForItsRelease)
{
    make_db("indices.cur");
    qix__fh *held = nullptr;
    int err = 0;
    // This process opens the database for writing before the daemon starts and keeps the handle,
    // so the daemon finds it locked.
    ASSERT_TRUE(qix__open(in_client("indices.cur").c_str(), QIX_O_READWRITE, 0, &held, &err))
        << std::hex << err;
    start(kd_test::FrameDaemon::kPipe, {}, {"KDIXD_WATCHDOG_MS=100"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(log_shows("is locked by another process")) << log();
    EXPECT_TRUE(log_shows("index file services are not available yet")) << log();
    EXPECT_EQ(open_code(), QIX_ERR_STARTING);
    ASSERT_TRUE(qix__close(held, &err)) << std::hex << err;
    // Closing the handle does not by itself make the daemon ready: it has to notice the release,
    // so the test waits for the log line before asking again.
    ASSERT_TRUE(log_shows("index file services are now available")) << log();
    EXPECT_EQ(open_code(), 0) << log();
}

} // namespace
