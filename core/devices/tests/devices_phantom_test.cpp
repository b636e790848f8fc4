// The phantom path: a device behind a provider that answers with request
// records (status, data in, sense), here the scripted device.
#include "core/devices/tests/devices_fixture.h"
#include "core/devices/tests/phantom_stubs.h"

#include <cstring>
#include <fcntl.h>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// The request gets bare pointers into these vectors, so they must outlive ph_exec. There is just
// one reply, which means a request's data is good only until the next command.
struct Reply {
    Bytes data, sense;
} reply;
int opens = 0, frees = 0;

int ph_open(const char *, int, int, void **data, int *err)
{
    // Any non-null address will do as open data, since the other callbacks ignore it; being
    // static, it stays valid after the return.
    static int token;
    *data = &token;
    ++opens;
    *err = 0;
    return 1;
}
int ph_close(void *, int *err)
{
    *err = 0;
    return 1;
}
int ph_config(const char *, int, char *host, char *attach, char *device, int *target, int *lun,
              int *err)
{
    std::strcpy(host, "ndmphost");
    std::strcpy(attach, "0");
    std::strcpy(device, "tape0");
    *target = 4;
    *lun = 0;
    *err = 0;
    return 1;
}
// Plays the provider: runs the command block against the scripted device, then hands back status,
// data and sense in the request. The return value of 1 says only that the exchange worked; a
// failed command shows in cdb_status.
int ph_exec(void *, wst_phantom_request *q, int *err)
{
    *err = 0;
    reply = Reply{};
    bool out = q->flags == WST_PH_OUT;
    // A negative count is raised to zero first, because converted to size_t it would ask for an
    // enormous buffer.
    reply.data.resize(static_cast<size_t>(std::max(q->datain_wanted, 0)));
    // One call serves both directions: it reads the caller's buffer for output and fills the reply
    // for input. The const is cast away only because the parameter is shared.
    Answer a = kd_test::scripted_answer(q->cdb, q->cdb_len,
                                        out ? const_cast<void *>(q->dataout) : reply.data.data(),
                                        out ? q->dataout_len : q->datain_wanted, out);
    // The SCSI status bytes: 2 is check condition, 8 is busy and 0 is good.
    q->cdb_status = a.kind == Answer::CHECK ? 2 : a.kind == Answer::BUSY ? 8 : 0;
    if (a.kind == Answer::CHECK) {
        // The sense comes with the reply; the data that "arrived" is junk.
        reply.sense = a.sense;
        // The sense has already been delivered with this reply, so the device must not keep it
        // pending for a later command.
        scripted().pending_sense.clear();
        std::fill(reply.data.begin(), reply.data.end(), 0x5A);
    }
    // data() of an empty vector need not be null, so absence is spelled out.
    q->datain = reply.data.empty() ? nullptr : reply.data.data();
    q->datain_len = static_cast<int32_t>(reply.data.size());
    q->sense = reply.sense.empty() ? nullptr : reply.sense.data();
    q->sense_len = static_cast<int32_t>(reply.sense.size());
    return 1;
}
// Nothing to release, as the reply is static; the count shows that the library does hand its
// requests back.
void ph_free(void *, wst_phantom_request *)
{
    ++frees;
}
const wst_phantom_ops kPhantom =
    kd_test::phantom_ops(ph_open, ph_close, ph_config, ph_exec, ph_free);

class Phantom : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        int err = 0;
        // Registered before the test body runs, since the opens there depend on the provider.
        ASSERT_TRUE(wst__set_phantom_devices(&kPhantom, &err));
    }
};

TEST_F(Phantom, NamesOpenAndCommands)
{
    // A colon after a host name makes a phantom device, even with a path behind it. A drive letter
    // before a slash or backslash does not, nor does a colon that comes after a slash.
    struct Case {
        const char *name;
        bool phantom;
    } cases[] = {{"ndmphost:tape0", true},
                 {"c:/tape", false},
                 {"c:\\tape", false},
                 {"/dev/x:y", false},
                 {"host:/dev/nst0", true}};
    for (const Case &c : cases) {
        int out = 9;
        EXPECT_EQ(wst__is_phantom_device(c.name, &out), c.phantom ? 1 : 0) << c.name;
    }
    int err = 0;
    int h = wst__open(nullptr, "ndmphost:tape0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    EXPECT_EQ(opens, 1);
    int type = 0;
    EXPECT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_PHANTOM);
    EXPECT_TRUE(wst__conn_type(h, &type, &err));
    EXPECT_EQ(type, 3);
    EXPECT_EQ(wst__get_fd(h, &err), -1);
    EXPECT_EQ(err, WST_ERR_NOT_FOR_PHANTOM);
    void *data = nullptr;
    EXPECT_TRUE(wst__get_phantom_open_data(h, &data, &err));
    EXPECT_NE(data, nullptr);
    unsigned char info[WST_INFO_SIZE];
    ASSERT_TRUE(wst__info(h, sizeof info, info, &err)) << std::hex << err;
    int dma = 0;
    // Copied out because the field sits at a byte offset in a char array, where an int may not be
    // aligned.
    std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
    EXPECT_EQ(dma, 0x40000); // the server's limit

    // A read answered with blank check: the condition, no data copied.
    scripted().next[0x08].push_back(Answer{Answer::CHECK, {}, sense_data(8, 0, 5)});
    unsigned char buf[32];
    // 0xEE stands for untouched memory; the provider fills its failed reply with 0x5A, so a
    // wrongly copied buffer would show.
    std::memset(buf, 0xEE, sizeof buf);
    wst_status s{};
    wst__exec(h, WST_OP_READ, buf, 32, 0, &s);
    EXPECT_EQ(s.checks & WST_CHK_BLANK_TAPE, WST_CHK_BLANK_TAPE);
    EXPECT_EQ(buf[1], 0xEE);
    // Data that does come back is copied.
    scripted().read_data = Bytes(32, 0x42);
    EXPECT_EQ(wst__exec(h, WST_OP_READ, buf, 32, 0, &s), 0) << std::hex << s.code;
    // The last of the 32 bytes, so a short copy is noticed as well.
    EXPECT_EQ(buf[31], 0x42);
    scripted().next[0x01].push_back(Answer{Answer::BUSY, {}, {}});
    EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_BUSY);
    EXPECT_GT(frees, 0);
    char text[256];
    EXPECT_TRUE(wst__display_conn_info(h, text));
    // Even on failure the text is filled in, so a caller can print it without looking at the
    // result.
    EXPECT_FALSE(wst__display_conn_info(-1, text));
    EXPECT_STREQ(text, "invalid handle");
}

} // namespace
