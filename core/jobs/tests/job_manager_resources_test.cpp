// Resource requirements in their text and wire forms, their evaluation, and
// the release of reservations against the real service daemon, run over the
// test's installation as its administrative server, this process one of its
// host's programs proven by the host's certificate.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/testsupport/raw_peer.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The outcome of the conversion is not checked, so the text must be a well-formed uuid.
uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

const uu_uuid kA = uuid("11111111-1111-1111-1111-111111111111");
const uu_uuid kX = uuid("33333333-3333-3333-3333-333333333333");
const uu_uuid kY = uuid("44444444-4444-4444-4444-444444444444");

// Holds one requirement list that the tests fill through add(), and helpers that turn a list into
// its readable, state-file and wire forms. Most comparisons go through the state-file text, since
// two lists that print the same lines agree in the fields that are written there.
class Resources : public kd_test::Jobs
{
  protected:
    rj_rsrc *list = nullptr;

    void TearDown() override
    {
        rj__free_rsrc_list(&list);
        Jobs::TearDown();
    }

    // Appends one entry to the list. What first and second mean depends on the type: a host's
    // uuid, a device and its host, a host and a path, or texts for the volume types. The returned
    // entry still belongs to the list.
    rj_rsrc *add(int level, int type, const void *first, const void *second = nullptr,
                 int flags = 0)
    {
        rj_rsrc *r = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__add_rsrc(&list, level, type, flags, first, second, &r, &err))
            << std::hex << err;
        return r;
    }

    static std::string name(int type, const uu_uuid &u)
    {
        char buf[QOB_TEXT_NAME_SIZE];
        return qob__text_name(type, &u, buf);
    }

    static std::string readable(const rj_rsrc *l)
    {
        cvu_str s{};
        // The text is copied into a string of its own before the buffer behind it is freed.
        std::string out = rj__fmt_rsrc_list(l, &s);
        cvu__free_str(&s);
        return out;
    }

    static std::string file_lines(const rj_rsrc *l)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int err = 0;
        EXPECT_TRUE(rj__write_rsrc_bs(l, f, &err));
        // open_memstream sets buf and size for good when the stream is closed, so both are read
        // after fclose. The buffer comes from the C library and goes back through free().
        fclose(f);
        std::string out(buf, size);
        free(buf);
        return out;
    }

    // Feeds the text line by line, without the newlines. The context carries values such as the
    // level from their own lines to the resource line that completes an entry. The text must end
    // with a newline: otherwise npos + 1 wraps to 0 and the reading starts again.
    static rj_rsrc *read_lines(const std::string &text, int *err)
    {
        rj_rsrc *l = nullptr;
        void *cxt = nullptr;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (!rj__read_rsrc_bs(&l, &cxt, text.substr(at, nl - at).c_str(), err)) break;
            at = nl + 1;
        }
        rj__free_rsrc_cxt(&cxt);
        return l;
    }

    // The length is computed first and passed on to the writer, so both calls must be given the
    // same version.
    static std::vector<unsigned char> wire(const rj_rsrc *l)
    {
        int err = 0;
        int n = rj__rsrc_spec_len(l, 1, &err);
        std::vector<unsigned char> out(n);
        unsigned char *c = out.data();
        EXPECT_TRUE(rj__hton_rsrc_spec(n, l, &c, 1, &err)) << std::hex << err;
        return out;
    }
};

TEST_F(Resources, ReadableListJoinsGroupsWithOr)
{
    // Entries of level 1 stand alone and are joined with "and". Neighbours of level 2 are
    // alternatives, joined with "or" inside parentheses. The formatter can start at any entry, as
    // list->next shows.
    add(1, RJ_RSRC_HOST, &kA);
    add(2, RJ_RSRC_DEVICE, &kX, &uu__nil);
    add(2, RJ_RSRC_DEVICE, &kY, &uu__nil);
    add(1, RJ_RSRC_WRITABLE_VOL, "F");
    const std::string a = name(QOB_TYPE_HOST, kA), x = name(QOB_TYPE_DEVICE, kX),
                      y = name(QOB_TYPE_DEVICE, kY);
    EXPECT_EQ(readable(list),
              "host " + a + " and (device " + x + " or device " + y + ") and family F");
    EXPECT_EQ(readable(list->next), "(device " + x + " or device " + y + ") and family F");
    rj_rsrc *two = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__add_rsrc(&two, 2, RJ_RSRC_DEVICE, 0, &kX, nullptr, nullptr, &err));
    ASSERT_TRUE(rj__add_rsrc(&two, 2, RJ_RSRC_DEVICE, 0, &kY, nullptr, nullptr, &err));
    EXPECT_EQ(readable(two), "(device " + x + " or device " + y + ")");
    rj__free_rsrc_list(&two);
    // Types 6 and -1 lie just outside the known ones at either end and are refused.
    EXPECT_FALSE(rj__add_rsrc(&two, 1, 6, 0, nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, RJ_ERR_BAD_RSRC_TYPE);
    EXPECT_FALSE(rj__add_rsrc(&two, 1, -1, 0, nullptr, nullptr, nullptr, &err));
}

TEST_F(Resources, StateFileLinesReadBack)
{
    // A nil uuid means any device or any host; in the text it becomes "*" and reading it back sets
    // any_device and any_host.
    add(1, RJ_RSRC_DEVICE, &uu__nil, &uu__nil, RJ_RSRC_OPTIONAL);
    add(2, RJ_RSRC_DEVICE, &kX, &kA);
    add(1, RJ_RSRC_HOST, &uu__nil);
    add(1, RJ_RSRC_READABLE_FILE, &kA, "/with blank");
    add(1, RJ_RSRC_READABLE_VOL, nullptr, "T1");
    add(1, RJ_RSRC_WRITABLE_VOL, "fam");
    add(1, RJ_RSRC_NULL, nullptr);
    list->available = 3;
    const std::string text = file_lines(list);
    // The flags line is written for the optional first entry and left out for the second, whose
    // flags are 0: its level line follows directly.
    const std::string head = "    flags:          1\n"
                             "    level:          1\n"
                             "    available:      yes\n"
                             "    resource:       device * (opt)\n"
                             "    level:          2\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    int err = 0;
    rj_rsrc *back = read_lines(text, &err);
    EXPECT_EQ(err, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->any_device && back->any_host);
    EXPECT_EQ(back->flags, RJ_RSRC_OPTIONAL);
    // The first entry's flags must not carry over through the reading context to an entry without
    // a flags line.
    EXPECT_EQ(back->next->flags, 0);
    EXPECT_EQ(back->available, 0); // the scheduler sets it anew
    // Everything else comes back as it was written.
    std::string again = text;
    again.replace(again.find("yes"), 3, "unknown");
    EXPECT_EQ(file_lines(back), again);
    rj__free_rsrc_list(&back);

    // A line that cannot be parsed sets the error and adds no entry.
    back = read_lines("    resource:       host not-a-uuid\n", &err);
    EXPECT_NE(err, 0);
    EXPECT_EQ(back, nullptr);
}

TEST_F(Resources, WireBlockRoundTripsAndRefusesSkew)
{
    add(1, RJ_RSRC_HOST, &kA);
    add(2, RJ_RSRC_DEVICE, &kX, &uu__nil, RJ_RSRC_OPTIONAL);
    add(1, RJ_RSRC_READABLE_FILE, &kA, "/p");
    add(1, RJ_RSRC_READABLE_VOL, "V1", nullptr);
    add(1, RJ_RSRC_WRITABLE_VOL, nullptr);
    add(1, RJ_RSRC_NULL, nullptr);
    list->available = 2;
    std::vector<unsigned char> w = wire(list);
    // 4 bytes for the total, then 8 fixed bytes for each entry plus its contents: 16 for the host,
    // 32 for device and host, 16 + 3 for host and "/p" with its NUL, 3 for "V1", and nothing for
    // the last two. A null text takes no space.
    EXPECT_EQ(w.size(), 4u + 24 + 40 + 27 + 11 + 8 + 8);
    const unsigned char *c = w.data();
    int remaining = (int)w.size(), err = 0;
    rj_rsrc *back = nullptr;
    ASSERT_TRUE(rj__ntoh_rsrc_spec(&c, &remaining, &back, 1, &err)) << std::hex << err;
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(file_lines(back), file_lines(list));
    rj__free_rsrc_list(&back);

    // A total 3 bytes past the entries; a text without its NUL; a version 2.
    std::vector<unsigned char> longer = w;
    longer.insert(longer.end(), 3, 0);
    // Byte 3 is the low byte of the total, which counts its own 4 bytes as well. The sum grows
    // from 122 to 125 and still fits into one byte.
    longer[3] += 3;
    // The file entry takes 27 bytes, so keeping 26 cuts off the NUL of its path. The total is set
    // to match, which leaves the missing NUL as the one thing wrong.
    std::vector<unsigned char> cut(w.begin(), w.begin() + 4 + 24 + 40 + 26);
    cut[3] = (unsigned char)cut.size();
    for (const auto &bad : {longer, cut}) {
        c = bad.data();
        remaining = (int)bad.size();
        EXPECT_FALSE(rj__ntoh_rsrc_spec(&c, &remaining, &back, 1, &err));
        EXPECT_EQ(err, RJ_ERR_RSRC_SKEWED);
        EXPECT_EQ(back, nullptr);
        // A refused block leaves the caller's read position where it was and gives back no partial
        // list.
        EXPECT_EQ(c, bad.data());
    }
    c = w.data();
    EXPECT_FALSE(rj__ntoh_rsrc_spec(&c, &remaining, &back, 2, &err));
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);
}

TEST_F(Resources, EvaluationNamesTheFailingType)
{
    // Within a group of level 2 the best entry counts: availabilities 1 and 3 give 3, while 2 and
    // 1 give 2. Across groups the worst counts: 1, 1 and then 3 at level 1 give 1. An availability
    // of 0 does not block. A result of 1 leaves a code for the failing type in defer_code (4, 5 or
    // 8 here), replacing a 0 or a 2 but not a 1.
    struct Case {
        std::vector<int> levels, avail;
        int type;
        int defer_in, result, defer_out;
    };
    const Case cases[] = {
        {{1}, {1}, RJ_RSRC_HOST, 0, 1, 4},
        {{1}, {1}, RJ_RSRC_HOST, 2, 1, 4},
        {{1}, {1}, RJ_RSRC_HOST, 1, 1, 1},
        {{1}, {2}, RJ_RSRC_HOST, 0, 2, 0},
        {{1}, {0}, RJ_RSRC_HOST, 0, 3, 0},
        {{2, 2}, {2, 1}, RJ_RSRC_DEVICE, 0, 2, 0},
        {{2, 2}, {1, 1}, RJ_RSRC_DEVICE, 0, 1, 5},
        {{2, 2}, {1, 3}, RJ_RSRC_DEVICE, 0, 3, 0},
        {{2, 2, 1}, {1, 1, 3}, RJ_RSRC_WRITABLE_VOL, 0, 1, 8},
    };
    for (const Case &c : cases) {
        rj_job *j = make(RJ_TYPE_BACKUP);
        int err = 0;
        for (size_t i = 0; i < c.levels.size(); i++) {
            rj_rsrc *r = nullptr;
            const void *first = c.type == RJ_RSRC_WRITABLE_VOL ? (const void *)"F" : &kA;
            ASSERT_TRUE(
                rj__add_rsrc(&j->resources, c.levels[i], c.type, 0, first, nullptr, &r, &err));
            r->available = (uint8_t)c.avail[i];
        }
        j->defer_code = (uint8_t)c.defer_in;
        // The difference of the two addresses is the index of the case, printed if the check
        // fails.
        EXPECT_EQ(rj__rsrc_satisfied(j), c.result) << &c - cases;
        EXPECT_EQ(j->defer_code, c.defer_out) << &c - cases;
    }
    // An optional requirement never blocks.
    rj_job *j = make(RJ_TYPE_BACKUP);
    rj_rsrc *r = nullptr;
    int err = 0;
    rj__add_rsrc(&j->resources, 1, RJ_RSRC_HOST, RJ_RSRC_OPTIONAL, &kA, nullptr, &r, &err);
    r->available = 1;
    EXPECT_EQ(rj__rsrc_satisfied(j), 3);
}

TEST_F(Resources, CopiesAndDeviceMatches)
{
    add(1, RJ_RSRC_DEVICE, &uu__nil, &kA);
    add(2, RJ_RSRC_READABLE_VOL, "V", "T", RJ_RSRC_OPTIONAL);
    rj_rsrc *copy = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__append_rsrc_list(&copy, list, &err));
    EXPECT_EQ(file_lines(copy), file_lines(list));
    rj__free_rsrc_list(&copy);
    EXPECT_EQ(copy, nullptr);

    // A device on the stack with one attachment, at host kA. Nothing here is allocated, so nothing
    // has to be freed.
    qde_device device{};
    device.header.uuid = kX;
    qde_attachment attachment{};
    attachment.host = kA;
    device.attachments = &attachment;
    // A nil uuid in the requirement matches any device or host. A host that is named must be among
    // the device's attachments, so kX at kA fits and kX at kY does not.
    struct Case {
        const uu_uuid *dev, *host;
        int want;
    };
    const Case cases[] = {
        {&uu__nil, &uu__nil, 1}, {&kX, &uu__nil, 1}, {&kY, &uu__nil, 0}, {&kX, &kA, 1},
        {&kX, &kY, 0},           {&uu__nil, &kA, 1}, {&uu__nil, &kY, 0},
    };
    for (const Case &c : cases) {
        rj_rsrc *r = nullptr;
        ASSERT_TRUE(rj__add_rsrc(&copy, 1, RJ_RSRC_DEVICE, 0, c.dev, c.host, &r, &err));
        EXPECT_EQ(rj__rsrc_device_match(r, &device), c.want) << &c - cases;
    }
    rj__free_rsrc_list(&copy);
}

// Adds a running service daemon and a shared connection to it, so that the release functions,
// which are given just a job, can reach the daemon's table of reservations.
class Release : public Resources
{
  protected:
    kd_test::CatalogServiceDaemon daemon;
    std::vector<std::unique_ptr<kd_test::RawPeer>> holders;

    // The administrative server's service daemon, reached over the shared
    // connection.
    void start_daemon(bool certificates_required = true)
    {
        daemon.start(root, true, certificates_required);
        // An ASSERT inside daemon.start leaves just that function, so the failure is looked up
        // here; the tests do the same after calling start_daemon.
        if (HasFatalFailure()) return;
        int err = 0;
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &h, &err))
            << std::hex << err << daemon.log();
        cvu__register_shared_conn(h);
    }
    // n other processes (raw peers without certificate, process ids 1000
    // on) share one reservation of the resource.
    void share_among(int n, const uu_uuid &resource)
    {
        // The request body by hand, without the message header; the uuid has to be in network
        // order.
        kd_test::Bytes b(QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE, 0);
        b[QSD_RESERVE_KIND_AT] = QSD_RES_DEVICE;
        uu_uuid net{};
        uu__to_network(&resource, &net);
        std::memcpy(b.data() + QSD_RESERVE_RESOURCE_AT, &net, sizeof net);
        for (int i = 0; i < n; ++i) {
            // The peers are kept in holders, so their connections stay open until TearDown clears
            // the list.
            holders.push_back(std::make_unique<kd_test::RawPeer>());
            kd_test::RawPeer *p = holders.back().get();
            ASSERT_TRUE(p->connect(daemon.port()) && p->handshake("root", 1000 + i)) << i;
            kd_test::RawMessage m;
            ASSERT_EQ(p->status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, &m), 0) << i;
            ASSERT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 0) << i;
            // The first request goes out with a zero cookie and gets a new one. Putting that into
            // the body lets the later peers join the same reservation instead of being turned
            // away.
            if (i == 0)
                kd_test::put_word(b, QSD_RESERVE_COOKIE_AT,
                                  kd_test::word_at(m.body, QSD_RESERVE_RES_COOKIE_AT));
        }
    }
    void TearDown() override
    {
        // The daemon's log is printed while the daemon object still runs, and just for a failed
        // test.
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        holders.clear();
        // The connection is closed and unregistered before the daemon stops, so no later test
        // finds a dead one. It is null when a test never started the daemon.
        cvd_bhandle *h = cvu__get_shared_conn_int();
        int err = 0;
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        daemon.stop();
        Resources::TearDown();
    }
};

TEST_F(Release, EveryReservationIsReleasedAndTheFirstFailureReported)
{
    start_daemon();
    if (HasFatalFailure()) return;
    int err = 0;
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
    rj_job *j = make(RJ_TYPE_BACKUP);
    uint32_t cookie = 0;
    for (const uu_uuid *u : {&kY, &kX}) {
        // Reset for each device, so that the second request does not offer the cookie of the
        // first.
        cookie = 0;
        ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, u, &cookie, nullptr, &err)) << std::hex << err;
    }
    // Pushed at the head: the walk meets kX, then the unreserved kA, then kY.
    ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &kY, 0, &err));
    ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &kA, 0, &err));
    ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &kX, 0, &err));
    int expected = 0;
    // A direct release of the unreserved kA gives the error to expect, so the test needs no fixed
    // error code.
    EXPECT_FALSE(qsd__release(QSD_RES_DEVICE, &kA, &expected));
    // The failure in the middle must not end the walk: kY comes after kA and has to be released
    // too. The job's own list is emptied in spite of the error.
    EXPECT_FALSE(rj__release_resv(j, &err));
    EXPECT_EQ(err, expected);
    EXPECT_EQ(j->reservations, nullptr);
    // Both sides are checked, this process's own record and then the daemon's list.
    EXPECT_FALSE(qsd__any_reservations());
    qsd_res *all = nullptr;
    ASSERT_TRUE(qsd__enum_reservations(&all, &err)) << std::hex << err;
    EXPECT_EQ(all, nullptr);
    qsd__free_res(&all);
}

TEST_F(Release, ByHostReleasesWhatTheRunHostHolds)
{
    start_daemon();
    if (HasFatalFailure()) return;
    int err = 0;
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
    rj_job *j = make(RJ_TYPE_BACKUP);
    uint32_t cookie = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &kX, &cookie, nullptr, &err)) << std::hex << err;
    qsd_res *all = nullptr;
    ASSERT_TRUE(qsd__enum_reservations(&all, &err)) << std::hex << err;
    ASSERT_NE(all, nullptr);
    // The host is taken from the daemon's entry, so it is exactly the one the reservation was made
    // under. It is copied before the list is freed.
    j->run_host = all->host;
    qsd__free_res(&all);
    ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &kX, cookie, &err));
    EXPECT_TRUE(rj__release_resv_by_host(j, &err)) << std::hex << err;
    EXPECT_EQ(j->reservations, nullptr);
    ASSERT_TRUE(qsd__enum_reservations(&all, &err));
    EXPECT_EQ(all, nullptr);
    qsd__free_res(&all);
}

TEST_F(Release, ByHostCountsResourcesNoLongerReservedAsReleased)
{
    // A hundred holders of one resource on one host: the first release
    // frees them all, the other ninety-nine find it no longer reserved. The
    // holders come without certificates; this process still proves its host.
    start_daemon(false);
    if (HasFatalFailure()) return;
    // None of these reservations is added to the job, so the release by host has to find them in
    // the daemon's list.
    share_among(100, kX);
    int err = 0;
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
    rj_job *j = make(RJ_TYPE_BACKUP);
    qsd_res *all = nullptr;
    ASSERT_TRUE(qsd__enum_reservations(&all, &err)) << std::hex << err;
    int n = 0;
    // Sharing does not merge the entries: the daemon lists one for each holder.
    for (const qsd_res *r = all; r != nullptr; r = r->next)
        n++;
    ASSERT_NE(all, nullptr);
    j->run_host = all->host;
    qsd__free_res(&all);
    ASSERT_EQ(n, 100);
    EXPECT_TRUE(rj__release_resv_by_host(j, &err)) << std::hex << err;
    // Resources found no longer reserved must leave no error behind either.
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(qsd__enum_reservations(&all, &err));
    EXPECT_EQ(all, nullptr);
    qsd__free_res(&all);
}

TEST_F(Release, TheAdministrativeServiceDaemonReleasesInPlace)
{
    int err = 0;
    // Registered as the service daemon itself, this process works on the reservation table in its
    // own memory. No daemon is started and no connection exists.
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDSERVICED, &err));
    rj_job *j = make(RJ_TYPE_BACKUP);
    uint32_t cookie = 0;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &kX, &kA, 1, CVU_COMPONENT_KDSERVICED, &cookie,
                                   &qsd__pseudo_local_res, &err))
        << std::hex << err;
    ASSERT_NE(qsd__local_find_reserve(QSD_RES_DEVICE, &kX), nullptr);
    ASSERT_TRUE(rj__add_resv(j, QSD_RES_DEVICE, &kX, (int)cookie, &err));
    EXPECT_TRUE(rj__release_resv(j, &err)) << std::hex << err;
    // The entry found before the release is gone from the local table, which shows that the
    // release took effect without any message.
    EXPECT_EQ(qsd__local_find_reserve(QSD_RES_DEVICE, &kX), nullptr);
}

} // namespace
