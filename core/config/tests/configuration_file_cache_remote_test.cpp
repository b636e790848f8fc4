// Cached files of another host: the real service daemon serves the
// configuration requests of its installation; this process, one of the
// programs of the daemon's host proven by its certificate, reaches it as
// the administrative server, which it does not take for itself.
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/object_store.h"
#include "platform/streams/network_streams.h"
#include "programs/testsupport/proven_serviced.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace
{

class RemoteFiles : public kd_test::ProvenServiced
{
  protected:
    std::string root, admin, temp;
    const cvd_cdesc &host = cvd__admin_cdesc;

    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        root = dir.path();
        admin = inst.admin;
        temp = inst.temp;
        // The daemon's device tree and the driver's device map, made by the
        // tests that need devices.
        start_daemon({"-M"}, {"KDSYSFS=" + root + "/sys", "KDRUNDIR=" + root + "/run"});
    }

    std::string class_file(const std::string &name) const
    {
        return admin + "/config/default/" + name;
    }
    static int mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    // The configuration requests the daemon logged: name and length.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        const std::string log = kd_test::serviced_log(inst);
        for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = log.substr(at, nl - at);
            const size_t name = line.find("-> CVCF__"), length = line.rfind("length");
            if (name == std::string::npos || length == std::string::npos) continue;
            const size_t comma = line.find(',', name);
            lines.push_back(line.substr(name + 3, comma - name - 3) + " " +
                            std::to_string(std::atoi(line.c_str() + length + 6)));
        }
        return lines;
    }

    // Sends one raw request on a fresh connection and returns the STATUS
    // code of the reply (0 for a reply of another type).
    int raw_status(const std::vector<unsigned char> &body, int message, int length = -1)
    {
        cvd_bhandle *h = nullptr;
        int err = 0;
        EXPECT_TRUE(cvd__connect_buffered(&host, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, &err))
            << std::hex << err;
        if (h == nullptr) return -1;
        ns_header hd{CVD_MODULE_CVCF,
                     static_cast<uint8_t>(message),
                     0,
                     static_cast<uint32_t>(length >= 0 ? length : NS_HEADER_SIZE + body.size()),
                     0,
                     {}};
        int code = 0;
        if (cvd__sar(h->conn, &hd, body.data(), &err)) cvd__error_response(h->conn, &code);
        cvd__disconnect_buffered(h, &err);
        return code;
    }
};

mode_t current_umask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(i % 61 == 60 ? '\n' : 'a' + i % 26);
    return s;
}

TEST_F(RemoteFiles, FetchReadsInChunksAndSharesTheEntry)
{
    const std::string body = pattern(5000);
    kd_test::write_file(class_file("media"), body);
    cvcf_cached_file *a = nullptr, *b = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "media", &a, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    EXPECT_EQ(std::string(a->data, static_cast<size_t>(a->length)), body);
    EXPECT_EQ(a->local, 0);
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "media", &b, &err));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs, 2);
    // The server's replies: 2140, 2140 and 720 bytes, then a close.
    std::vector<std::string> expected = {"CVCF__FIND_FILE_REQ_MT 26", "CVCF__READ_FILE_REQ_MT 28",
                                         "CVCF__READ_FILE_REQ_MT 28", "CVCF__READ_FILE_REQ_MT 28",
                                         "CVCF__READ_FILE_REQ_MT 28"};
    EXPECT_EQ(requests(), expected);

    // An empty file: FIND_FILE and the closing READ_FILE only.
    kd_test::write_file(class_file("empty"), "");
    cvcf_cached_file *e = nullptr;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "empty", &e, &err));
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(requests().size(), expected.size() + 2);
    EXPECT_EQ(requests().back(), "CVCF__READ_FILE_REQ_MT 28");

    // A missing file comes back as the server's system error.
    EXPECT_FALSE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "absent", &e, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

// A peer the daemon does not trust reads a class that holds a secret
// without the secret's lines (whatever their spacing or quotes); classes
// without secrets come whole; it neither changes a file nor reads a whole
// path. The peer: this process on a plain connection
// to a second daemon, of an installation whose connections need no
// certificate.
TEST_F(RemoteFiles, AnUntrustedPeerReadsSecretClassesWithoutTheirSecrets)
{
    kd_test::ScratchDir other_dir;
    kd_test::NdmpdInstallation other_inst;
    ASSERT_TRUE(kd_test::make_serviced_installation(other_dir.path(), &other_inst));
    setenv("KDREGISTRY", (inst.root + "/registry").c_str(), 1); // ours stays this one
    kd_test::write_file(other_inst.admin + "/config/default/security",
                        "securecomms:                 off\ntrusted hosts:               off\n");
    kd_test::ServicedServer strict;
    ASSERT_TRUE(strict.start(KDSERVICED_PROGRAM, other_inst)) << kd_test::serviced_log(other_inst);
    ndaddr a{};
    int err = 0;
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, strict.port(), &err);
    cvd_cdesc other{CVD_CDESC_ADDRESS, &a, nullptr};
    auto other_class = [&](const std::string &name) {
        return other_inst.admin + "/config/default/" + name;
    };
    const std::string kept = "ndmp port:                   10001\n"
                             "# ndmp password: a comment\n"
                             "ndmp user:                   \"two words\"\n";
    const struct {
        const char *name, *text, *expected;
    } cases[] = {
        {"ndmp", "ndmp password:               s3cret\n", ""},
        {"ndmp", "  ndmp password:\t\"s3 cret\"", ""},
        {"media", "ndmp password: s3cret\n", "ndmp password: s3cret\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kd_test::write_file(other_class(c.name), kept + c.text);
        cvcf_cached_file *f = nullptr;
        ASSERT_TRUE(cvcf__cache_file(&other, CVCF_NK_POLICY_CLASS, c.name, &f, &err))
            << std::hex << err << kd_test::serviced_log(other_inst);
        EXPECT_EQ(std::string(f->data, static_cast<size_t>(f->length)), kept + c.expected);
        cvcf__free_cached_file(f, 0, &err);
    }
    // A change from it is refused as before.
    cvcf_cached_file *f = nullptr;
    ASSERT_TRUE(cvcf__cache_file(&other, CVCF_NK_POLICY_CLASS, "ndmp", &f, &err));
    EXPECT_FALSE(cvcf__update(f, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    cvcf__free_cached_file(f, 0, &err);
    // So is a whole path: only the administrative server reads one.
    cvd_bhandle *h = nullptr;
    ASSERT_TRUE(cvd__connect_buffered(&other, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, &err));
    const std::string path = other_class("ndmp");
    std::vector<unsigned char> find(4 + path.size() + 1, 0);
    find[0] = CVCF_NK_PATH;
    std::memcpy(find.data() + 4, path.c_str(), path.size());
    ns_header hd{CVD_MODULE_CVCF,
                 CVCF__FIND_FILE_REQ_MT,
                 0,
                 static_cast<uint32_t>(NS_HEADER_SIZE + find.size()),
                 0,
                 {}};
    int code = 0;
    ASSERT_TRUE(cvd__sar(h->conn, &hd, find.data(), &err)) << std::hex << err;
    EXPECT_TRUE(cvd__error_response(h->conn, &code));
    EXPECT_EQ(code, CVCF_ERR_BAD_PARAM);
    cvd__disconnect_buffered(h, &err);
}

TEST_F(RemoteFiles, UpdateWritesInPiecesOfAtMost2132Bytes)
{
    kd_test::write_file(class_file("media"), "old\n");
    cvcf_cached_file *f = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "media", &f, &err));
    const std::string text = pattern(5000);
    ASSERT_TRUE(cvcf__replace_text(f, text.data(), static_cast<int>(text.size()), &err));
    ASSERT_TRUE(cvcf__update(f, &err)) << std::hex << err << kd_test::serviced_log(inst);
    EXPECT_EQ(kd_test::read_file(class_file("media")), text);
    EXPECT_FALSE(kd_test::exists(class_file("media") + ".upd"));
    EXPECT_EQ(f->cursor, f->length);
    std::vector<std::string> all = requests();
    ASSERT_GE(all.size(), 4u);
    std::vector<std::string> tail(all.end() - 4, all.end());
    // Pieces of 2132, 2132 and 736 bytes.
    std::vector<std::string> expected = {"CVCF__UPD_FILE_REQ_MT 31", "CVCF__WR_FILE_REQ_MT 2160",
                                         "CVCF__WR_FILE_REQ_MT 2160", "CVCF__WR_FILE_REQ_MT 764"};
    EXPECT_EQ(tail, expected);

    // An empty text is written at UPD_FILE, without a piece.
    ASSERT_TRUE(cvcf__replace_text(f, nullptr, 0, &err));
    ASSERT_TRUE(cvcf__update(f, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(class_file("media")), "");
    EXPECT_EQ(requests().size(), all.size() + 1);
}

// A library daemon on a media server reads and writes its databases on the
// administrative server dozens of times a tape: the requests share one
// connection (a refusal the daemon answered leaves it in step) until the
// daemon closes it, and the next request then makes a new one.
TEST_F(RemoteFiles, SuccessiveRequestsShareOneConnectionUntilTheDaemonClosesIt)
{
    for (const char *name : {"media", "tape", "disk"})
        kd_test::write_file(class_file(name), std::string(name) + "\n");
    kd::cvcf::State *s = kd::cvcf::state();
    ASSERT_NE(s, nullptr);
    cvcf_cached_file *media = nullptr, *other = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "media", &media, &err))
        << std::hex << err;
    const cvd_bhandle *first = s->kept;
    ASSERT_NE(first, nullptr);
    const int fd = cvd__socket(first->conn);
    EXPECT_FALSE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "absent", &other, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "tape", &other, &err))
        << std::hex << err;
    ASSERT_TRUE(cvcf__replace_text(media, "new\n", 4, &err));
    ASSERT_TRUE(cvcf__update(media, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(class_file("media")), "new\n");
    EXPECT_EQ(s->kept, first);
    EXPECT_EQ(cvd__socket(s->kept->conn), fd);

    // This end's half-close makes the daemon close the connection; once it
    // has, the next request goes on a new one.
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "disk", &other, &err))
        << std::hex << err;
    EXPECT_EQ(std::string(other->data, static_cast<size_t>(other->length)), "disk\n");
    // Kept in its turn, open and idle.
    ASSERT_NE(s->kept, nullptr);
    pollfd q{cvd__socket(s->kept->conn), POLLIN, 0};
    ASSERT_GE(q.fd, 0);
    EXPECT_EQ(poll(&q, 1, 0), 0);
}

TEST_F(RemoteFiles, RewrittenFilesKeepTheirModeAndNewSecretClassesAreOwnerOnly)
{
    // ndmp holds the NDMP password; media holds no secret.
    const struct {
        const char *name;
        int mode;
    } cases[] = {{"ndmp", 0600}, {"media", 0640}, {"devices", 0644}};
    int err = 0;
    for (const auto &c : cases) {
        kd_test::write_file(class_file(c.name), "old\n");
        ASSERT_EQ(chmod(class_file(c.name).c_str(), static_cast<mode_t>(c.mode)), 0);
        cvcf_cached_file *f = nullptr;
        ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, c.name, &f, &err)) << c.name;
        ASSERT_TRUE(cvcf__replace_text(f, "new\n", 4, &err));
        ASSERT_TRUE(cvcf__update(f, &err)) << c.name << std::hex << err;
        cvcf__free_cached_file(f, 0, &err);
        EXPECT_EQ(kd_test::read_file(class_file(c.name)), "new\n") << c.name;
        EXPECT_EQ(mode_of(class_file(c.name)), c.mode) << c.name;
    }

    // Made anew on the other host: owner-only when the class holds a secret.
    for (const auto &c : cases)
        ASSERT_EQ(unlink(class_file(c.name).c_str()), 0);
    for (const char *name : {"ndmp", "media"}) {
        cvcf_cached_file *f = nullptr;
        ASSERT_TRUE(cvcf__new_file(&host, CVCF_NK_POLICY_CLASS, name, nullptr, &f, &err))
            << name << std::hex << err;
        ASSERT_TRUE(cvcf__replace_text(f, "x\n", 2, &err));
        ASSERT_TRUE(cvcf__update(f, &err)) << name;
        cvcf__free_cached_file(f, 0, &err);
    }
    EXPECT_EQ(mode_of(class_file("ndmp")), 0600);
    EXPECT_EQ(mode_of(class_file("media")) & 0600, 0600);
    EXPECT_EQ(mode_of(class_file("media")) & 044, 044 & ~current_umask());
}

TEST_F(RemoteFiles, PathsBuiltByTheOtherHost)
{
    char path[CVCF_PATH_MAX];
    int err = 0;
    ASSERT_TRUE(
        cvcf__remote_build_name(&host, CVCF_NK_POLICY_CLASS, "media", path, sizeof path, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    EXPECT_EQ(path, class_file("media"));
    EXPECT_FALSE(kd_test::exists(class_file("media"))); // only named, not made
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests().back().rfind("CVCF__FIND_FILE_REQ_MT", 0), 0u);
    size_t asked = requests().size();

    // This host's own paths come without a request.
    ASSERT_TRUE(
        cvcf__remote_build_name(nullptr, CVCF_NK_POLICY_CLASS, "media", path, sizeof path, &err));
    EXPECT_EQ(path, class_file("media"));
    EXPECT_EQ(requests().size(), asked);

    const struct {
        const char *name;
        int size;
        int code;
    } refused[] = {{"media", 8, CVCF_ERR_PATH_TOO_LONG},
                   {"../media", CVCF_PATH_MAX, CVCF_ERR_BAD_PARAM}};
    for (const auto &c : refused) {
        EXPECT_FALSE(
            cvcf__remote_build_name(&host, CVCF_NK_POLICY_CLASS, c.name, path, c.size, &err))
            << c.name;
        EXPECT_EQ(err, c.code) << c.name;
    }
}

TEST_F(RemoteFiles, TheServingSideRefusesBadRequests)
{
    kd_test::write_file(class_file("media"), "x\n");
    auto find = [](int kind, const std::string &name) {
        std::vector<unsigned char> b(4 + name.size() + 1, 0);
        b[0] = static_cast<unsigned char>(kind);
        std::memcpy(b.data() + 4, name.data(), name.size());
        return b;
    };
    std::vector<unsigned char> path_named = find(CVCF_NK_PATH, class_file("media"));
    path_named[CVCF_FIND_NAME_ONLY_AT] = 1;
    struct Case {
        const char *what;
        std::vector<unsigned char> body;
        int message;
        int length;
        int code;
    } cases[] = {
        {"FIND_FILE of 20 bytes",
         {CVCF_NK_POLICY_CLASS, 0, 0, 0},
         CVCF__FIND_FILE_REQ_MT,
         -1,
         CVD_ERR_MALFORMED},
        {"unterminated name",
         {CVCF_NK_POLICY_CLASS, 0, 0, 0, 'm', 'e'},
         CVCF__FIND_FILE_REQ_MT,
         -1,
         CVD_ERR_MALFORMED},
        {"name with a separator", find(CVCF_NK_POLICY_CLASS, "../media"), CVCF__FIND_FILE_REQ_MT,
         -1, CVCF_ERR_BAD_PARAM},
        {"dot-dot", find(CVCF_NK_POLICY_CLASS, ".."), CVCF__FIND_FILE_REQ_MT, -1,
         CVCF_ERR_BAD_PARAM},
        // Served to this process: its certificate proves the daemon's own
        // administrative server.
        {"whole-path kind of the administrative server", find(CVCF_NK_PATH, class_file("media")),
         CVCF__FIND_FILE_REQ_MT, -1, 0},
        {"whole-path kind only to be named", path_named, CVCF__FIND_FILE_REQ_MT, -1,
         CVCF_ERR_BAD_PARAM},
        {"READ_FILE without an open file", std::vector<unsigned char>(12, 0),
         CVCF__READ_FILE_REQ_MT, -1, CVCF_ERR_BAD_COOKIE},
        {"WR_FILE without UPD_FILE",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'x'},
         CVCF__WR_FILE_REQ_MT,
         -1,
         CVCF_ERR_BAD_COOKIE},
        {"WR_FILE length disagrees with its count",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'x'},
         CVCF__WR_FILE_REQ_MT,
         -1,
         CVD_ERR_MALFORMED},
        {"UPD_FILE above the cap",
         {CVCF_NK_POLICY_CLASS, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 'm', 0, 0},
         CVCF__UPD_FILE_REQ_MT,
         -1,
         CVCF_ERR_NO_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw_status(c.body, c.message, c.length), c.code);
    }

    // A READ_FILE with the right handle but another cookie.
    cvd_bhandle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(cvd__connect_buffered(&host, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, &err));
    std::vector<unsigned char> f = find(CVCF_NK_POLICY_CLASS, "media");
    ns_header hd{CVD_MODULE_CVCF,
                 CVCF__FIND_FILE_REQ_MT,
                 0,
                 static_cast<uint32_t>(NS_HEADER_SIZE + f.size()),
                 0,
                 {}};
    ASSERT_TRUE(cvd__sar(h->conn, &hd, f.data(), &err));
    ASSERT_TRUE(cvd__right_type(h->conn, CVD_MODULE_CVCF, CVCF__FIND_FILE_RES_MT, &err));
    unsigned char rd[12];
    std::memcpy(rd, cvd__reply_body(h->conn) + 4, 4);
    kd::cvd::put32(rd + 4, kd::cvd::get32(cvd__reply_body(h->conn) + 8) + 1);
    kd::cvd::put32(rd + 8, CVCF_READ_CHUNK);
    ns_header rh{CVD_MODULE_CVCF, CVCF__READ_FILE_REQ_MT, 0, CVCF_READ_FILE_REQ_LEN, 0, {}};
    ASSERT_TRUE(cvd__sar(h->conn, &rh, rd, &err));
    int code = 0;
    EXPECT_TRUE(cvd__error_response(h->conn, &code));
    EXPECT_EQ(code, CVCF_ERR_BAD_COOKIE);
    cvd__disconnect_buffered(h, &err);
}

TEST_F(RemoteFiles, FileOperationsListingsAndOpenFiles)
{
    std::string list = admin + "/list";
    ASSERT_EQ(mkdir(list.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((list + "/a").c_str(), 0755), 0);
    kd_test::write_file(list + "/c", "");
    kd_test::write_file(list + "/b", "");
    cvcf_cached_file *dir = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_ADMIN_FILE, "list", &dir, &err)) << std::hex << err;
    EXPECT_EQ(dir->directory, 1);
    EXPECT_EQ(std::string(dir->data, static_cast<size_t>(dir->length)),
              "../ (up one level)\na/\nb\nc\n");
    EXPECT_FALSE(cvcf__replace_text(dir, "x", 1, &err));
    EXPECT_EQ(err, CVCF_ERR_DIR_NOT_ALLOWED);

    EXPECT_FALSE(cvcf__fileop(&host, CVCF_FILEOP_RMDIR, CVCF_NK_ADMIN_FILE, "list", 0, &err));
    EXPECT_EQ(err, CVCF_ERR_DIR_NOT_EMPTY);
    EXPECT_FALSE(cvcf__fileop(&host, CVCF_FILEOP_IS_FILE, CVCF_NK_ADMIN_FILE, "list", 0, &err));
    EXPECT_EQ(err, CVCF_ERR_NOT_A_FILE);
    ASSERT_TRUE(cvcf__fileop(&host, CVCF_FILEOP_CREATE, CVCF_NK_ADMIN_FILE, "made", 0, &err));
    EXPECT_TRUE(kd_test::exists(admin + "/made"));
    ASSERT_TRUE(cvcf__rename(&host, CVCF_NK_ADMIN_FILE, "made", "moved", &err)) << std::hex << err;
    EXPECT_TRUE(kd_test::exists(admin + "/moved"));

    char path[CVCF_PATH_MAX];
    ASSERT_TRUE(cvcf__inq_dir(&host, CVCF_DIR_TEMP, path, sizeof path, &err)) << std::hex << err;
    EXPECT_EQ(std::string(path), temp);
    char tiny[4];
    EXPECT_FALSE(cvcf__inq_dir(&host, CVCF_DIR_TEMP, tiny, sizeof tiny, &err));
    EXPECT_EQ(err, CVCF_ERR_PATH_TOO_LONG);
    EXPECT_FALSE(cvcf__convert_device(&host, "//./kdt0", "", &err));
    EXPECT_EQ(err, CVCF_ERR_NOT_FOR_NT);

    // An open file read over the connection: at most 2124 bytes per read.
    kd_test::write_file(admin + "/readme", pattern(5000));
    cvcf_open_file of{};
    ASSERT_TRUE(cvcf__open_file(&host, CVCF_NK_ADMIN_FILE, "readme", &of, &err)) << std::hex << err;
    EXPECT_EQ(of.stream, nullptr);
    std::vector<char> buf(10000);
    int count = 0, total = 0;
    while (cvcf__read_file(&of, buf.data(), static_cast<int>(buf.size()), &count, &err)) {
        EXPECT_LE(count, CVCF_OFILE_CHUNK);
        total += count;
    }
    EXPECT_EQ(err, CVCF_ERR_EOF);
    EXPECT_EQ(total, 5000);
    // A file that grew after its end was reached is read on (a followed
    // transcript), over the connection and opened here alike.
    cvcf_open_file here{};
    ASSERT_TRUE(cvcf__open_file(nullptr, CVCF_NK_ADMIN_FILE, "readme", &here, &err))
        << std::hex << err;
    ASSERT_NE(here.stream, nullptr);
    while (cvcf__read_file(&here, buf.data(), static_cast<int>(buf.size()), &count, &err)) {
    }
    EXPECT_EQ(err, CVCF_ERR_EOF);
    {
        FILE *grow = std::fopen((admin + "/readme").c_str(), "a");
        ASSERT_NE(grow, nullptr);
        std::fputs("more", grow);
        std::fclose(grow);
    }
    for (cvcf_open_file *f : {&of, &here}) {
        ASSERT_TRUE(cvcf__read_file(f, buf.data(), 100, &count, &err)) << std::hex << err;
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(count)), "more");
    }
    ASSERT_TRUE(cvcf__close_file(&here, &err));
    ASSERT_TRUE(cvcf__read_file2(&of, SEEK_SET, 4990, buf.data(), 100, &count, &err));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(count)),
              pattern(5000).substr(4990) + "more");
    ASSERT_TRUE(cvcf__close_file(&of, &err));
    EXPECT_FALSE(cvcf__close_file(&of, &err));
    EXPECT_EQ(err, CVCF_ERR_FILE_NOT_OPEN);
}

TEST_F(RemoteFiles, DeviceAddressOfAnotherHost)
{
    std::string unit = root + "/sys/bus/scsi/devices/3:0:1:0";
    std::string p = root;
    for (const char *part : {"/sys", "/bus", "/scsi", "/devices", "/3:0:1:0"})
        ASSERT_EQ(mkdir((p += part).c_str(), 0755), 0);
    kd_test::write_file(unit + "/type", "1\n");
    ASSERT_EQ(mkdir((root + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/run/map").c_str(), 0755), 0);
    kd_test::write_file(root + "/run/map/3:0:1:0", "DeviceName=kdt0\nType=TapePeripheral\n");
    cvcf_phys_config cfg{};
    int err = 0;
    ASSERT_TRUE(cvcf__get_phys_dev_config(&host, "//./kdt0", &cfg, &err)) << std::hex << err;
    EXPECT_EQ(cfg.bus, 0);
    EXPECT_EQ(cfg.target, 1);
    EXPECT_EQ(cfg.port, 3);
    EXPECT_EQ(cfg.flags, CVCF_PHYS_ADDRESS_VALID);
    EXPECT_STREQ(cfg.bus_name, "0");
    EXPECT_FALSE(cvcf__get_phys_dev_config(&host, "//./kdl0", &cfg, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_DEVICE_NAME);
}

TEST_F(RemoteFiles, DeviceEventsTravelOnTheSharedConnection)
{
    uu_uuid dev{};
    int err = 0;
    uu__from_string(&dev, "99999999-9999-9999-9999-999999999999", &err);
    EXPECT_FALSE(cvcf__log_wst_event(&dev, "x", 0, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_PARAM);
    // The record arrives whole on the shared connection; the daemon knows
    // no such device, so it has no log to append it to (the device layer's
    // tests append to one).
    const size_t before = requests().size();
    EXPECT_FALSE(cvcf__log_wst_event(&dev, "event", 5, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND) << std::hex << err;
    ASSERT_EQ(requests().size(), before + 1);
    EXPECT_EQ(requests().back(), "CVCF__WSTLOG_REQ_MT 37");
    // A request without a record, or too short for the uuid.
    EXPECT_EQ(raw_status(std::vector<unsigned char>(16, 0x99), CVCF__WSTLOG_REQ_MT),
              CVCF_ERR_BAD_PARAM);
    EXPECT_EQ(raw_status(std::vector<unsigned char>(10, 0x99), CVCF__WSTLOG_REQ_MT),
              CVD_ERR_MALFORMED);
}

} // namespace
