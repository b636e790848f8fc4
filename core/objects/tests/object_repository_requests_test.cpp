/*
 * Exercises data-object storage on the administrative server, both through the client calls that
 * save, fetch, test and delete an object and through single messages built by hand. A test puts
 * any files it needs into the administrative directory, starts the daemon, sends its requests and
 * then checks the replies and the files left behind. The hand-built messages share one connection,
 * and the daemon remembers the open object on it, so their order matters: an open has to precede
 * reads, writes and the close.
 */
#include "core/objects/tests/support/remote_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd_test::Remote;

const char kUuid[] = "0a0b0c0d-1111-2222-3333-444455556666";

// Stores v with its highest byte first, so 5 becomes the bytes 0, 0, 0, 5. The write requests
// begin with a count in this form.
void repo_put32(unsigned char *at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

class DataObjects : public Remote
{
  protected:
    uu_uuid uuid{};
    cvd_bhandle *h = nullptr;

    void SetUp() override
    {
        Remote::SetUp();
        int err = 0;
        ASSERT_TRUE(uu__from_string(&uuid, kUuid, &err));
        // The fetches below go to the daemon, not to the files of this host.
        cvd__force_nonlocal_ref(1);
    }
    void TearDown() override
    {
        int err = 0;
        // h is null when the test never called raw. Otherwise it is closed before the base class
        // takes down what lies under it.
        if (h != nullptr) qsd__disconnect(h, &err);
        Remote::TearDown();
    }

    // A QOR request on a connection of its own; the STATUS code of the
    // reply (0 for any other reply).
    int raw(int message, const std::vector<unsigned char> &body, int length = -1)
    {
        int err = 0;
        // Connected at the first request and kept afterwards, so an object opened by one call is
        // still open for the next.
        if (h == nullptr) {
            EXPECT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &h, &err)) << err;
        }
        // A length of zero or more replaces the computed one in the header only. The body is still
        // copied whole.
        h->request_header = ns_header{
            CVD_MODULE_QOR, static_cast<uint8_t>(message), 0,
            static_cast<uint32_t>(length >= 0 ? length : NS_HEADER_SIZE + body.size()), 0, {}};
        if (!body.empty()) std::memcpy(h->request_body, body.data(), body.size());
        EXPECT_TRUE(cvd__sar(h->conn, &h->request_header, h->request_body, &err)) << err;
        // Stays 0 when the reply is not a STATUS, which is how the tests recognise success.
        int code = 0;
        cvd__error_response(h->conn, &code);
        return code;
    }

    std::vector<unsigned char> open_body(int type, int mode) const
    {
        // QOR_OPEN_REQ_LEN counts the header, which raw adds, so it is taken off here. The offsets
        // below are relative to the body.
        std::vector<unsigned char> b(QOR_OPEN_REQ_LEN - NS_HEADER_SIZE, 0);
        b[QOR_OPEN_TYPE_AT] = static_cast<unsigned char>(type);
        b[QOR_OPEN_MODE_AT] = static_cast<unsigned char>(mode);
        uu_uuid net;
        uu__to_network(&uuid, &net);
        std::memcpy(b.data() + QOR_OPEN_UUID_AT, &net, sizeof net);
        return b;
    }

    static std::string contents(FILE *f)
    {
        // Reads from the current position to the end and does not rewind, so a caller that has
        // just written must rewind first.
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        return text;
    }
};

TEST_F(DataObjects, SaveThenFetchGivesTheSameBytes)
{
    start();
    // Steps of 13 run through all 256 byte values in each block of 256, zero and newline included.
    // The added i >> 8 makes each block differ from the one before, so a block that is lost or
    // swapped would show.
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += static_cast<char>(i * 13 + (i >> 8));
    int err = 0;
    FILE *in = nullptr;
    ASSERT_TRUE(qor__make_stdio(QOB_TYPE_EDCF, &uuid, &in, &err)) << err;
    // The stream is handed to qor__save at its end, without a rewind, and the stored file must
    // still hold everything.
    std::fwrite(data.data(), 1, data.size(), in);
    ASSERT_TRUE(qor__save(QOB_TYPE_EDCF, &uuid, in, QOR_MODE_CREATE, &err)) << std::hex << err;
    std::fclose(in);
    EXPECT_EQ(kd_test::read_file(admin + "/history/edcf/" + kUuid), data);

    FILE *out = nullptr;
    ASSERT_TRUE(qor__fetch(QOB_TYPE_EDCF, &uuid, &out, QOR_MODE_READ, &err)) << std::hex << err;
    EXPECT_EQ(contents(out), data);
    std::fclose(out);

    EXPECT_TRUE(qor__exists(QOB_TYPE_EDCF, &uuid, &err)) << std::hex << err;
    EXPECT_TRUE(qor__delete(QOB_TYPE_EDCF, &uuid, &err)) << std::hex << err;
    EXPECT_FALSE(qor__exists(QOB_TYPE_EDCF, &uuid, &err));
    EXPECT_EQ(err, QOR_ERR_NOT_FOUND);
}

TEST_F(DataObjects, TextArrivesInWholeLines)
{
    // With their newlines these lines take 2047, 11, 2001 and 701 bytes, 4760 together. The
    // 5000-byte line that follows is too long to arrive whole.
    std::string text;
    for (int len : {2046, 10, 2000, 700})
        text += std::string(static_cast<size_t>(len), 'a') + "\n";
    text += std::string(5000, 'b') + "\nend\n";
    kd_test::Objects::write_admin(admin + "/state/temp/" + kUuid, text);
    start();
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_BRLOG, QOR_MODE_READ)), 0);
    std::string back;
    // Stops at the end-of-file mark, or after 20 replies if that mark never comes.
    for (int i = 0, eof = 0; !eof && i < 20; i++) {
        EXPECT_EQ(raw(QOR__RPC_READ_REQ_MT, {}), 0);
        int err = 0;
        ASSERT_TRUE(cvd__right_type(h->conn, CVD_MODULE_QOR, QOR__RPC_READ_RES_MT, &err));
        const unsigned char *b = h->reply_body;
        // The count comes first in the reply, highest byte first, and tells how many data bytes
        // follow.
        uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        eof = b[QOR_READ_EOF_AT];
        std::string chunk(reinterpret_cast<const char *>(b + QOR_READ_DATA_AT), n);
        // Every reply before the long line ends with a whole line.
        if (back.size() + chunk.size() <= 4760 && n > 0) {
            EXPECT_EQ(chunk.back(), '\n') << i;
        }
        back += chunk;
    }
    EXPECT_EQ(back, text);
    // The brlog is processed and gone once it is closed.
    EXPECT_EQ(raw(QOR__RPC_CLOSE_REQ_MT, {}), 0);
    EXPECT_FALSE(kd_test::Objects::admin_exists(admin + "/state/temp/" + kUuid));

    // Closing the object removed the file, so it is written again for the client call.
    kd_test::Objects::write_admin(admin + "/state/temp/" + kUuid, text);
    FILE *out = nullptr;
    int err = 0;
    ASSERT_TRUE(qor__fetch(QOB_TYPE_BRLOG, &uuid, &out, QOR_MODE_READ, &err)) << std::hex << err;
    EXPECT_EQ(contents(out), text);
    std::fclose(out);
}

TEST_F(DataObjects, RequestsOutOfOrder)
{
    start();
    // Four bytes of count followed by four bytes of data, so 4 is the only count that matches this
    // body.
    std::vector<unsigned char> write(8, 'x');
    repo_put32(write.data(), 4);
    EXPECT_EQ(raw(QOR__RPC_WRITE_REQ_MT, write), QOR_ERR_NOT_OPEN);
    EXPECT_EQ(raw(QOR__RPC_READ_REQ_MT, {}), QOR_ERR_NOT_OPEN);
    EXPECT_EQ(raw(QOR__RPC_CLOSE_REQ_MT, {}), QOR_ERR_NOT_OPEN);
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_EDCF, QOR_MODE_CREATE)), 0);
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_EDCF, QOR_MODE_CREATE)),
              QOR_ERR_ALREADY_OPEN);
    // A count of 5 claims more data than the four bytes present. A count of zero is refused too.
    // Neither closes the object nor stores anything, as the final "xxxx" shows.
    repo_put32(write.data(), 5);
    EXPECT_EQ(raw(QOR__RPC_WRITE_REQ_MT, write), CVD_ERR_MALFORMED);
    EXPECT_EQ(raw(QOR__RPC_WRITE_REQ_MT, {0, 0, 0, 0}), CVD_ERR_MALFORMED);
    repo_put32(write.data(), 4);
    EXPECT_EQ(raw(QOR__RPC_WRITE_REQ_MT, write), 0);
    EXPECT_EQ(raw(QOR__RPC_CLOSE_REQ_MT, {}), 0);
    EXPECT_EQ(kd_test::read_file(admin + "/history/edcf/" + kUuid), "xxxx");
    // A refused open leaves nothing open. Otherwise the next ones would get QOR_ERR_ALREADY_OPEN
    // instead of their own errors.
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_EDCF, QOR_MODE_CREATE)), QOR_ERR_EXISTS);
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_POSITION, QOR_MODE_READ)),
              QOR_ERR_NOT_FOUND);
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_EDCF, 3)), QOR_ERR_BAD_MODE);
    EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_TEMPORARY, QOR_MODE_READ)),
              QOR_ERR_BAD_TYPE);
}

TEST_F(DataObjects, UntrustedPeersMayOnlyRead)
{
    kd_test::Objects::write_admin(admin + "/history/edcf/" + std::string(kUuid), "data");
    start("admin", "0");
    // Each changing mode is refused at the open itself, so no write is needed to find out.
    for (int mode : {QOR_MODE_CREATE, QOR_MODE_DELETE, QOR_MODE_WRITE})
        EXPECT_EQ(raw(QOR__RPC_OPEN_REQ_MT, open_body(QOB_TYPE_EDCF, mode)), CVD_ERR_UNTRUSTED_HOST)
            << mode;
    int err = 0;
    EXPECT_TRUE(qor__exists(QOB_TYPE_EDCF, &uuid, &err)) << std::hex << err;
    FILE *out = nullptr;
    ASSERT_TRUE(qor__fetch(QOB_TYPE_EDCF, &uuid, &out, QOR_MODE_READ, &err)) << std::hex << err;
    EXPECT_EQ(contents(out), "data");
    std::fclose(out);
}

TEST_F(DataObjects, TemporaryFilesLeaveNothingBehind)
{
    int err = 0;
    FILE *f = nullptr;
    ASSERT_TRUE(qor__make_stdio(QOB_TYPE_EDCF, &uuid, &f, &err)) << err;
    std::fputs("scratch", f);
    std::rewind(f);
    EXPECT_EQ(contents(f), "scratch");
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No directory entry is left even while the stream is open, so the file goes away when it is
    // closed.
    EXPECT_EQ(st.st_nlink, 0u);
    std::fclose(f);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + temp + "')\"").c_str()), 0);
}

} // namespace
