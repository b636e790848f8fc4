// The NDMP test server as a filer for the file system and snapshot
// commands (see ndmp_test_server_filer.h).
#include "ndmp/testsupport/ndmp_test_server_filer.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

namespace kd_test
{

namespace
{

using Clock = std::chrono::steady_clock;

// An end post still to be sent. One is added for an accepted snapshot request, sets the loop's
// wait while it is at the front, and leaves the list when it is sent.
struct PendingEnd {
    uint32_t code; // the post's code
    Clock::time_point due;
};
// In the order scheduled, and only the front is ever examined. That relies on due times not
// decreasing, which holds while "snap-end" keeps one value.
std::vector<PendingEnd> g_pending;

// An empty word between commas is kept and a trailing comma adds none: "a,,b" gives "a", "", "b",
// while "a," gives just "a".
std::vector<std::string> words(const std::string &list)
{
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string w; std::getline(in, w, ',');)
        out.push_back(w);
    return out;
}

void say(const char *format, unsigned value)
{
    std::printf(format, value);
    // Stdout into a pipe is buffered in blocks; without the flush a reader waiting for this line
    // would see it late.
    std::fflush(stdout);
}

// One record written as it stands: header words, then body words.
void raw_reply(ndmp_connection *c, uint32_t code, const std::vector<uint32_t> &body)
{
    // The request's own sequence goes in as the reply sequence, so that the client matches this
    // reply to its request.
    std::vector<uint32_t> w = {990, 0, NDMP_MESSAGE_REPLY, code, ndmpGetCurrentHeader(c)->sequence,
                               0};
    w.insert(w.end(), body.begin(), body.end());
    // The record mark: top bit for the last fragment, the rest the length in bytes. Two body words
    // make 8 words, so 0x80000020. The length is true to what is sent; the false claims sit in the
    // body.
    std::vector<uint32_t> out{htonl(0x80000000u | static_cast<uint32_t>(w.size() * 4))};
    for (uint32_t x : w)
        out.push_back(htonl(x));
    ssize_t n = write(ndmpGetFd(c), out.data(), out.size() * 4);
    (void)n;
}

bool mutated(ndmp_connection *c, uint32_t code)
{
    const uint32_t only =
        static_cast<uint32_t>(std::strtoul(ndmp_test_server_value("mutate-at", "0"), nullptr, 0));
    // "mutate-replies" covers all the codes below; otherwise "mutate-at" must equal this code, and
    // its default 0 selects none.
    if (!ndmp_test_server_option("mutate-replies") && (only == 0 || only != code)) return false;
    switch (code) {
    case 0x105: // file systems: 2^30 announced
        // A count of 2^30 times an element size that is a multiple of 4 wraps to 0 in 32 bits.
        raw_reply(c, code, {0, 0x40000000u});
        return true;
    case 0x20500105u: // names: one name claiming almost 4 GiB
        raw_reply(c, code, {0, 1, 0xFFFFFFF0u});
        return true;
    case 0x20500106u: // state: the error word and the invalid bits alone
        raw_reply(c, code, {0, 0});
        return true;
    case 0x20500108u: // path: a directory claiming 1 GiB
        raw_reply(c, code, {0, 255, 1, 0x40000000u});
        return true;
    case 0x2050010Au: // reserve: the error word alone
        raw_reply(c, code, {0});
        return true;
    default:
        return false;
    }
}

void fs_info(ndmp_connection *c)
{
    std::vector<std::string> entries = words(ndmp_test_server_value("fs", ""));
    if (entries.size() == 1 && entries[0] == "none") entries.clear();
    // Names kept alive until the reply is sent.
    std::vector<std::string> names;
    // The entries below keep pointers into these strings, and a reallocation would move short
    // ones. Two names per entry are reserved up front, so push_back leaves them in place.
    names.reserve(entries.size() * 2);
    char wafl[] = "WAFL", online[] = "online", a[] = "A", b[] = "B", one[] = "1", two[] = "2";
    ndmp_pval env[] = {{a, one}, {b, two}};
    std::vector<ndmp_fs_info> list;
    for (const std::string &e : entries) {
        // Split at the first colon: "v:/a:b" gives "v" and "/a:b". With no colon the whole word is
        // the logical name and the physical one is empty.
        const size_t colon = e.find(':');
        names.push_back(e.substr(0, colon));
        names.push_back(colon == std::string::npos ? "" : e.substr(colon + 1));
        ndmp_fs_info f{};
        f.fs_type = wafl;
        f.fs_status = online;
        f.fs_logical_device = names[names.size() - 2].data();
        f.fs_physical_device = names.back().data();
        // Sizes are high word, then low word. Used 256 MiB and available 768 MiB add up to the
        // total of 1 GiB.
        f.total_size = {0, 1u << 30};
        f.used_size = {0, 1u << 28};
        f.avail_size = {0, 3u << 28};
        f.total_inodes = {0, 1000000};
        f.used_inodes = {0, 1234};
        f.fs_env_len = 2;
        f.fs_env_val = env;
        list.push_back(f);
    }
    ndmp_config_get_fs_info_reply r{0, static_cast<uint32_t>(list.size()), list.data()};
    ndmpSendReply(c, 0, &r);
}

void snapshot_names(ndmp_connection *c)
{
    std::vector<std::string> names = words(ndmp_test_server_value("snaps", ""));
    if (names.size() == 1 && names[0] == "none") names.clear();
    std::vector<char *> list;
    // By reference, since the list points into the strings of names; a copy would be gone after
    // its turn.
    for (std::string &n : names)
        list.push_back(n.data());
    ndmp_snap_get_snapshot_names_reply r{0, static_cast<uint32_t>(list.size()), list.data()};
    ndmpSendReply(c, 0, &r);
}

void snapshot_state(ndmp_connection *c)
{
    char of[] = "/vol/vol0";
    const uint32_t t =
        static_cast<uint32_t>(std::strtoul(ndmp_test_server_value("snap-time", "0"), nullptr, 0));
    ndmp_snap_get_snapshot_state_reply r{0, 0, of, 10, 20, t, {}, 1, 0};
    ndmpSendReply(c, 0, &r);
}

} // namespace

bool ndmp_test_server_filer_request(ndmp_connection *c, uint32_t code, void *body)
{
    (void)body;
    // Tested before the mutations, so it wins over them for this class. 0x105 masks to 0 and is
    // still answered below.
    if ((code & 0xFFFF0000u) == 0x20500000u && ndmp_test_server_option("filer-unsupported")) {
        ndmpSendReply(c, NDMP_NOT_SUPPORTED_ERR, nullptr);
        return true;
    }
    if (mutated(c, code)) return true;
    switch (code) {
    case 0x105:
        // The null default tells an absent option from a given one; absent, the request is left to
        // the server's other answers.
        if (ndmp_test_server_value("fs", nullptr) == nullptr) return false;
        fs_info(c);
        return true;
    case 0x20500105u:
        if (ndmp_test_server_value("snaps", nullptr) == nullptr) return false;
        snapshot_names(c);
        return true;
    case 0x20500106u:
        if (ndmp_test_server_value("snap-time", nullptr) == nullptr) return false;
        snapshot_state(c);
        return true;
    default:
        return false;
    }
}

void ndmp_test_server_snap_started(uint32_t code)
{
    const char *end = ndmp_test_server_value("snap-end", "never");
    if (std::strcmp(end, "never") == 0) return;
    // Any code other than SNAP_CREATE's is taken as a delete.
    const uint32_t post = code == 0x20500100u ? 0x20500180u : 0x20500181u;
    g_pending.push_back({post, Clock::now() + std::chrono::milliseconds(std::atoi(end))});
}

int ndmp_test_server_snap_wait_ms()
{
    if (g_pending.empty()) return -1;
    // The cast drops part milliseconds: 0.6 ms left gives 0, so the loop may come round early. The
    // pump compares exact times and sends nothing before it is due.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(g_pending.front().due - Clock::now())
            .count();
    // An overdue post gives 0, because a negative result would read as none scheduled.
    return left < 0 ? 0 : static_cast<int>(left);
}

void ndmp_test_server_snap_pump(ndmp_connection *c)
{
    while (!g_pending.empty() && g_pending.front().due <= Clock::now()) {
        // Copied out before the erase, which ends the front entry's life.
        const uint32_t code = g_pending.front().code;
        g_pending.erase(g_pending.begin());
        // Read when the post is sent, not when it was scheduled. Any non-zero error turns the
        // status from 1 to 3.
        const uint32_t error =
            static_cast<uint32_t>(std::atoi(ndmp_test_server_value("snap-error", "0")));
        const uint32_t status = error != 0 ? 3 : 1;
        say("snap end 0x%X\n", code);
        if (code == 0x20500180u) {
            // The create post has an info text that the delete post lacks, hence two types; "made"
            // is sent even with an error.
            ndmp_snap_notify_create_end_post p{status, error, {}};
            std::strcpy(p.info, "made");
            ndmpSendRequest(c, code, 0, &p, nullptr);
        } else {
            ndmp_snap_notify_end_post p{status, error};
            ndmpSendRequest(c, code, 0, &p, nullptr);
        }
    }
}

} // namespace kd_test
