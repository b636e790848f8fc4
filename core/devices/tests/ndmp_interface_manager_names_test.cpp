// Device names resolved into host, device and attachment objects, and opens
// of referenced devices across their hosts.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include "core/util/utilities.h"

namespace
{

using kd_test::Owned;

// Resolves device names against stored host and device objects and checks which host, device and
// attachment come back, or which error. SetUp makes three hosts: self, which carries this
// machine's host id, hostA, and hostB, which is out of service. The tests attach devices to them
// under raw names, then pass names to the resolver and the filled references to the open. A filled
// reference owns its objects; qnp__free_device_ref gives them back and leaves the device pointer
// null, so a reference can be filled again.
class QnpNames : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        int err = 0;
        const cvu_host_id *id = nullptr;
        ASSERT_TRUE(cvu__get_host_id(&id, &err));
        // The uuid is this machine's own host id, so attachments to this record count as local.
        // EveryFormResolves relies on that when it expects "/dev/nst3" without a host in front.
        self = create_object<qho_host>(
            QOB_TYPE_HOST, "self",
            [&](qho_host *h) {
                h->header.uuid = id->host;
                h->in_service = 1;
                h->preferred_index = QHO_PNI_NONE;
            },
            nullptr);
        a = ndmp_host("hostA");
        b = ndmp_host("hostB", [](qho_host *h) { h->in_service = 0; });
    }
    void TearDown() override
    {
        qob__free(&a->header);
        qob__free(&b->header);
        NdmpInterface::TearDown();
    }
    qho_host *self = nullptr, *a = nullptr, *b = nullptr;
};

// Two tables go through two entry points, which do not agree on the error. ":x" is a missing
// delimiter to qnp__fetch_host_and_device but a bad host name to qnp__resolve_device, while "h:"
// is a bad device name to both.
TEST_F(QnpNames, BadNamesAreNamed)
{
    // 128 characters are already too many for a host name, and the same length is used for the
    // device part below.
    std::string long_host(128, 'h');
    struct Case {
        std::string name;
        int err;
    } phantom[] = {
        {":x", QNP_ERR_NO_HOST_DELIMITER},
        {"nocolon", QNP_ERR_NO_HOST_DELIMITER},
        {"h:", QNP_ERR_BAD_DEVICE_NAME},
        {long_host + ":x", QNP_ERR_BAD_HOST_NAME},
        {"h:" + std::string(128, 'd'), QNP_ERR_BAD_DEVICE_NAME},
        {"hostA:unknown", QNP_ERR_NOT_CONFIGURED},
    };
    for (const Case &c : phantom) {
        qho_host *h = nullptr;
        qde_device *d = nullptr;
        qde_attachment *at = nullptr;
        int err = 0;
        EXPECT_FALSE(qnp__fetch_host_and_device(c.name.c_str(), &h, &d, &at, &err)) << c.name;
        EXPECT_EQ(err, c.err) << c.name << std::hex << " " << err;
        // A refusal leaves the object pointers null, so this path has nothing to free.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(d, nullptr);
    }
    // The @ form puts the device first: "@h" lacks the device, and "d@" is followed by a host that
    // is too long. An empty name counts as a bad device name.
    Case resolve[] = {
        {":x", QNP_ERR_BAD_HOST_NAME},
        {"h:", QNP_ERR_BAD_DEVICE_NAME},
        {long_host + ":x", QNP_ERR_BAD_HOST_NAME},
        {"@h", QNP_ERR_BAD_DEVICE_NAME},
        {"d@" + long_host, QNP_ERR_BAD_HOST_NAME},
        {"", QNP_ERR_BAD_DEVICE_NAME},
    };
    for (const Case &c : resolve) {
        qnp_device_ref ref{};
        int err = 0;
        EXPECT_FALSE(qnp__resolve_device(0, c.name.c_str(), &ref, nullptr, &err)) << c.name;
        EXPECT_EQ(err, c.err) << c.name << std::hex << " " << err;
        EXPECT_EQ(ref.device, nullptr);
    }
    // Without object lookups only a path is taken, as it stands.
    qnp_device_ref ref{};
    char text[QDE_RESOLVED_NAME_SIZE + 128];
    int err = 0;
    EXPECT_FALSE(qnp__resolve_device(QNP_RESOLVE_NO_OBJECTS, "tape1", &ref, text, &err));
    EXPECT_EQ(err, QNP_ERR_NEEDS_OBJECTS);
    ASSERT_TRUE(qnp__resolve_device(QNP_RESOLVE_NO_OBJECTS, "/dev/nst0", &ref, text, &err));
    EXPECT_STREQ(text, "/dev/nst0");
}

// The text is built from the attachment that was found and not from the input: "tape1@hostA" comes
// back as "hostA:nrst0a". On this host the raw path stands alone, so "local1" comes back as
// "/dev/nst3".
TEST_F(QnpNames, EveryFormResolves)
{
    Owned<qde_device> tape{attached_device("tape1", QDE_KIND_TAPE, {{a, "nrst0a"}})};
    Owned<qde_device> local{attached_device("local1", QDE_KIND_TAPE, {{self, "/dev/nst3"}})};
    struct Case {
        const char *name;
        const char *device;
        const char *host;
        const char *text;
    } cases[] = {
        {"hostA:nrst0a", "tape1", "hostA", "hostA:nrst0a"},
        {"tape1@hostA", "tape1", "hostA", "hostA:nrst0a"},
        {"tape1", "tape1", "hostA", "hostA:nrst0a"},
        {"/dev/nst3", "local1", "self", "/dev/nst3"},
        {"local1", "local1", "self", "/dev/nst3"},
    };
    for (const Case &c : cases) {
        qnp_device_ref ref{};
        char text[QDE_RESOLVED_NAME_SIZE + 128];
        int err = 0;
        ASSERT_TRUE(qnp__resolve_device(0, c.name, &ref, text, &err))
            << c.name << std::hex << " " << err;
        EXPECT_STREQ(ref.device->header.name, c.device) << c.name;
        ASSERT_NE(ref.host, nullptr) << c.name;
        EXPECT_STREQ(ref.host->header.name, c.host) << c.name;
        ASSERT_NE(ref.attachment, nullptr) << c.name;
        EXPECT_STREQ(text, c.text) << c.name;
        qnp__free_device_ref(&ref);
        EXPECT_EQ(ref.device, nullptr);
    }
    // This host's name goes in front on request.
    qnp_device_ref ref{};
    char text[QDE_RESOLVED_NAME_SIZE + 128];
    int err = 0;
    ASSERT_TRUE(qnp__resolve_device(QNP_RESOLVE_PREFIX_HOST, "local1", &ref, text, &err));
    EXPECT_STREQ(text, "self:/dev/nst3");
    qnp__free_device_ref(&ref);
}

TEST_F(QnpNames, HostChoiceAcrossAttachments)
{
    // Attached to hostB (out of service), hostA and this host, in that order.
    Owned<qde_device> shared{
        attached_device("shared", QDE_KIND_TAPE, {{b, "nst1"}, {a, "nst2"}, {self, "/dev/nst4"}})};
    // Attachment order decides unless a flag overrides it. Without flags the first host, hostB,
    // wins although it is out of service. Preferring this host reaches the third attachment, and
    // asking for a host in service passes over hostB and stops at hostA.
    struct Case {
        int flags;
        const char *host;
    } cases[] = {
        {0, "hostB"},
        {QNP_RESOLVE_PREFER_THIS_HOST, "self"},
        {QNP_RESOLVE_HOST_IN_SERVICE, "hostA"},
    };
    for (const Case &c : cases) {
        qnp_device_ref ref{};
        int err = 0;
        ASSERT_TRUE(qnp__resolve_device(c.flags, "shared", &ref, nullptr, &err))
            << c.flags << std::hex << " " << err;
        EXPECT_STREQ(ref.host->header.name, c.host) << c.flags;
        qnp__free_device_ref(&ref);
    }
    // One host, out of service, with two attachments: that host, refused.
    Owned<qde_device> stranded{
        attached_device("stranded", QDE_KIND_TAPE, {{b, "nst5"}, {b, "nst6"}})};
    qnp_device_ref ref{};
    int err = 0;
    // Both attachments lead to hostB, so there is no other host to turn to and the error is the
    // one for a single host. Two different hosts out of service give another error, as
    // AllHostsOutOfService shows.
    EXPECT_FALSE(qnp__resolve_device(QNP_RESOLVE_HOST_IN_SERVICE, "stranded", &ref, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_HOST_OUT_OF_SERVICE) << std::hex << err;
    // Named with it, a host out of service is refused too.
    Owned<qde_device> only_b{attached_device("only-b", QDE_KIND_TAPE, {{b, "nst10"}, {self, "x"}})};
    // The device also has an attachment on this host, which is in service. It is not taken
    // instead, because the name asks for hostB.
    EXPECT_FALSE(
        qnp__resolve_device(QNP_RESOLVE_HOST_IN_SERVICE, "only-b@hostB", &ref, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_HOST_OUT_OF_SERVICE) << std::hex << err;
    // Several attachments on the chosen host: the first, or none on request.
    Owned<qde_device> two{attached_device("two", QDE_KIND_TAPE, {{a, "first"}, {a, "second"}})};
    ASSERT_TRUE(qnp__resolve_device(0, "two", &ref, nullptr, &err));
    EXPECT_STREQ(ref.attachment->raw_name, "first");
    qnp__free_device_ref(&ref);
    // With this flag the call still succeeds, so a caller that passes it must expect a null
    // attachment in the reference.
    ASSERT_TRUE(qnp__resolve_device(QNP_RESOLVE_LEAVE_ATTACHMENT, "two", &ref, nullptr, &err));
    EXPECT_EQ(ref.attachment, nullptr);
    qnp__free_device_ref(&ref);
}

TEST_F(QnpNames, AllHostsOutOfService)
{
    qho_host *c = ndmp_host("hostC", [](qho_host *h) { h->in_service = 0; });
    Owned<qde_device> dead{attached_device("dead", QDE_KIND_TAPE, {{b, "n1"}, {c, "n2"}})};
    qnp_device_ref ref{};
    int err = 0;
    // The attachments lead to two different hosts, hostB and hostC, which gives the error for all
    // hosts in place of the one for a single host.
    EXPECT_FALSE(qnp__resolve_device(QNP_RESOLVE_HOST_IN_SERVICE, "dead", &ref, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_ALL_HOSTS_OUT_OF_SERVICE) << std::hex << err;
    qob__free(&c->header);

    Owned<qde_device> off{attached_device("off", QDE_KIND_TAPE, {{a, "n3"}},
                                          [](qde_device *d) { d->in_service = 0; })};
    // hostA is in service, so the refusal comes from the device's own flag. That flag counts in
    // the resolver only on request: OpenChecksTheReference resolves such a device with no flags.
    EXPECT_FALSE(qnp__resolve_device(QNP_RESOLVE_DEVICE_IN_SERVICE, "off", &ref, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_DEVICE_OUT_OF_SERVICE);
    Owned<qde_device> bare{attached_device("bare", QDE_KIND_TAPE, {})};
    // An existing host is not enough. Without an attachment the device has no raw name to be
    // opened by there.
    EXPECT_FALSE(qnp__resolve_device(0, "bare@hostA", &ref, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_NO_ATTACHMENT);
}

// One reference is spoiled step by step and opened after each step. The order matters, since an
// open must pass the earlier checks to reach the next: QNP_OPEN_ANY_SERVICE lets the device that
// is out of service through, so that first the wrong host and then the lacking host can show.
TEST_F(QnpNames, OpenChecksTheReference)
{
    int err = 0;
    qnp_device_ref empty{};
    EXPECT_EQ(qnp__open(&empty, 0, &err), -1);
    EXPECT_EQ(err, QNP_ERR_REF_NO_DEVICE);

    qnp_device_ref ref{};
    Owned<qde_device> off{attached_device("off", QDE_KIND_TAPE, {{a, "n3"}},
                                          [](qde_device *d) { d->in_service = 0; })};
    ASSERT_TRUE(qnp__resolve_device(0, "off", &ref, nullptr, &err));
    EXPECT_EQ(qnp__open(&ref, 0, &err), -1);
    EXPECT_EQ(err, QNP_ERR_DEVICE_OUT_OF_SERVICE);
    qob_object *other = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "hostB", &other, &err));
    // The reference owns its host, so the old one is freed before hostB takes its place. The
    // attachment still belongs to hostA, which makes the mismatch.
    qob__free(&ref.host->header);
    ref.host = reinterpret_cast<qho_host *>(other);
    EXPECT_EQ(qnp__open(&ref, QNP_OPEN_ANY_SERVICE, &err), -1);
    EXPECT_EQ(err, QNP_ERR_REF_HOST_MISMATCH);
    qob__free(&ref.host->header);
    // The pointer is cleared after the free, or qnp__free_device_ref below would free the host a
    // second time.
    ref.host = nullptr;
    EXPECT_EQ(qnp__open(&ref, QNP_OPEN_ANY_SERVICE, &err), -1);
    EXPECT_EQ(err, QNP_ERR_REF_NO_HOST);
    qnp__free_device_ref(&ref);

    // Neither host nor attachment, and only hosts out of service.
    Owned<qde_device> stranded{attached_device("stranded", QDE_KIND_TAPE, {{b, "n1"}})};
    qnp_device_ref bare{};
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "stranded", &o, &err));
    // With only the device set, the open looks for a host among the device's attachments. It finds
    // hostB and reports its state, not a lacking host as above. The fetched object now belongs to
    // the reference, which gives it back at the end.
    bare.device = reinterpret_cast<qde_device *>(o);
    EXPECT_EQ(qnp__open(&bare, 0, &err), -1);
    EXPECT_EQ(err, QNP_ERR_HOST_OUT_OF_SERVICE);
    qnp__free_device_ref(&bare);
}

} // namespace
