// Values, conversions, texts and the error mapping of the NDMP client.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/client/np.h"

namespace
{

// Tests the parts of the client that need no server: error numbers, lists, address forms, texts
// and small calculations. The library is initialised before each test and shut down after it. The
// lists share one pattern: a null pointer is the empty list, add functions build it through the
// pointer's address, and free functions take that address too and reset it. Conversions to wire
// form and back produce separate objects with their own free functions, so a test releases both
// sides.
class NpValues : public ::testing::Test
{
  protected:
    void SetUp() override { np__init(); }
    void TearDown() override { np__term(); }
};

// Walks the list in its own order, which lets the tests check sorting. Values are appended to the
// given vector without clearing it, so a vector used twice must be emptied in between.
std::vector<std::string> names(const np_env *e, std::vector<std::string> *values = nullptr)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next) {
        out.push_back(e->name);
        if (values != nullptr) values->push_back(e->value);
    }
    return out;
}

// Builds 10.0.0.last with its port in the layout the client expects: four address bytes, then the
// port with its high byte first, hence length 6. Port 1005 is 0x03ED and is stored as 0x03, 0xED.
// The rest stays zero, which the memcmp further down relies on.
ndaddr v4(uint8_t last, uint16_t port)
{
    ndaddr a{};
    a.family = ND_FAMILY_INET;
    a.length = 6;
    a.addr[0] = 10;
    a.addr[3] = last;
    a.addr[4] = static_cast<unsigned char>(port >> 8);
    a.addr[5] = static_cast<unsigned char>(port);
    return a;
}

TEST_F(NpValues, ErrorMapping)
{
    // Pairs at the edges of the known ranges: 47 still maps by adding the base while 48 is
    // undefined, and 0x20C00302 is a gap between two known numbers.
    struct Case {
        uint32_t ndmp;
        int code;
    } cases[] = {
        {0, 0},
        {9, NP_ERR_ILLEGAL_ARGS},
        {47, NP_ERR_NDMP_BASE + 47},
        {48, NP_ERR_UNDEFINED},
        {0x20500000, NP_ERR_SV_RPL_SUCCESS},
        {0x20500017, NP_ERR_SV_RPL_SVE_CONFIG},
        {0x20500104, NP_ERR_SNAP_NO_SPACE},
        {0x20500308, NP_ERR_SV_NOT_DONE},
        {0x20500504, NP_ERR_BRE_DISK_SPACE},
        {0x20C00202, NP_ERR_SEC_INTERNAL},
        {0x20C00301, NP_ERR_KDN_CSMA_WRITE},
        {0x20C00302, NP_ERR_UNDEFINED},
        {0x20C00304, NP_ERR_KDN_BAD_TREE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(np__ndmp_to_code(c.ndmp), c.code) << std::hex << c.ndmp;

    // A private number of a product server passes only once the flag is set.
    er__register_ext(0x20C00390, "private error");
    // Registering a text isn't enough while the flag is off.
    EXPECT_EQ(np__ndmp_to_code(0x20C00390), NP_ERR_UNDEFINED);
    np__set_kdn_flag(1);
    EXPECT_EQ(np__ndmp_to_code(0x20C00390), 0x20C00390);
    // The flag isn't enough either: this number has no registered text and stays undefined.
    EXPECT_EQ(np__ndmp_to_code(0x20C00391), NP_ERR_UNDEFINED);
    // The flag belongs to no handle, so it is switched off again before other code can depend on
    // it.
    np__set_kdn_flag(0);

    EXPECT_STREQ(er__text_from_code(NP_ERR_STATUS_TIMEOUT),
                 "timeout waiting for connection status message");
    EXPECT_STREQ(er__text_from_code(NP_ERR_KDN_BAD_TREE), "an invalid tree was sent for backup");
}

TEST_F(NpValues, SendOk)
{
    int err = -1;
    // The code for a -1 result depends on errno: 0 gives the general send error, and any other
    // value, such as 104 below, is passed on as it is.
    errno = 0;
    EXPECT_EQ(np__send_ok(-1, 0, &err), 0);
    EXPECT_EQ(err, NP_ERR_SEND);
    errno = 104;
    EXPECT_EQ(np__send_ok(-1, 0, &err), 0);
    EXPECT_EQ(err, 104);
    errno = 18;
    // For -2 errno plays no part in the code: the 18 is ignored and errno is reset to 0.
    EXPECT_EQ(np__send_ok(-2, 0, &err), 0);
    EXPECT_EQ(err, NP_ERR_XDR_DECODE);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(np__send_ok(1, 0, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    // With a result of 0 the second argument decides. It goes through the same mapping as in the
    // first test, where 9 means illegal arguments.
    EXPECT_EQ(np__send_ok(0, 9, &err), 0);
    EXPECT_EQ(err, NP_ERR_ILLEGAL_ARGS);
    EXPECT_EQ(np__send_ok(0, 0, &err), 1);
    EXPECT_EQ(err, 0);
}

TEST_F(NpValues, EnvironmentLists)
{
    np_env *l = nullptr;
    ASSERT_EQ(np__add_env(&l, "B", "1"), 1);
    ASSERT_EQ(np__add_env(&l, "A", "2"), 1);
    // The second "B" replaces the value of the first, and the list is kept sorted by name, so
    // three adds leave A=2 and B=3.
    ASSERT_EQ(np__add_env(&l, "B", "3"), 1);
    std::vector<std::string> values;
    EXPECT_EQ(names(l, &values), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(values, (std::vector<std::string>{"2", "3"}));

    np_env *d = nullptr;
    // This variant keeps arrival order and duplicates. A lookup then finds the first match, here
    // "1".
    np__add_env_dupok(&d, "B", "1");
    np__add_env_dupok(&d, "A", "2");
    np__add_env_dupok(&d, "B", "3");
    EXPECT_EQ(names(d), (std::vector<std::string>{"B", "A", "B"}));
    const char *v = nullptr;
    EXPECT_EQ(np__find_env(d, "B", &v), 1);
    EXPECT_STREQ(v, "1");
    // Removes just the first "B", so the next lookup reaches the one with "3".
    EXPECT_EQ(np__delete_env(&d, "B"), 1);
    EXPECT_EQ(np__find_env(d, "B", &v), 1);
    EXPECT_STREQ(v, "3");
    EXPECT_EQ(np__delete_env(&d, "C"), 0);
    EXPECT_EQ(np__find_env(d, "C", &v), 0);
    // A failed lookup also clears the output, so the earlier "3" can't be mistaken for a result.
    EXPECT_EQ(v, nullptr);

    // To pvals and back: the pairs keep the list's order; back again they
    // are sorted with duplicates kept in arrival order.
    ndmp_pval *p = nullptr;
    // Preset to a wrong count, so that a count left unwritten would show.
    uint32_t n = 9;
    int err = -1;
    ASSERT_EQ(np__env_to_pval(d, &p, &n, &err), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(p[0].name, "A");
    // The wire pairs hold plain char pointers, hence the casts; the literals behind them must not
    // be written to.
    ndmp_pval pairs[] = {{const_cast<char *>("Z"), const_cast<char *>("1")},
                         {const_cast<char *>("M"), const_cast<char *>("2")},
                         {const_cast<char *>("Z"), const_cast<char *>("3")}};
    np_env *back = nullptr;
    ASSERT_EQ(np__pval_to_env(pairs, 3, &back), 1);
    // names() appends, so the values from the first use have to go.
    values.clear();
    EXPECT_EQ(names(back, &values), (std::vector<std::string>{"M", "Z", "Z"}));
    EXPECT_EQ(values, (std::vector<std::string>{"2", "1", "3"}));
    np__free_pval(&p);
    EXPECT_EQ(p, nullptr);
    // An empty list converts successfully into a null array with count 0.
    ASSERT_EQ(np__env_to_pval(nullptr, &p, &n, &err), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p, nullptr);
    np__free_env_list(&l);
    np__free_env_list(&d);
    np__free_env_list(&back);
    EXPECT_EQ(l, nullptr);
}

TEST_F(NpValues, TcpAddressesGrowAndConvert)
{
    np_addr *a = nullptr;
    int err = -1;
    for (uint8_t i = 1; i <= 5; ++i) {
        ndaddr na = v4(i, static_cast<uint16_t>(1000 + i));
        ASSERT_EQ(np__add_tcp_addr(&na, &a, &err), 1) << err;
    }
    // Capacity runs ahead of the count, so loops over the entries must stop at count.
    EXPECT_EQ(a->u.tcp.capacity, 8);
    ASSERT_EQ(a->u.tcp.count, 5);
    // Growing the list must keep the earlier entries and their order.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a->u.tcp.entries[i].addr.addr[3], i + 1);
    np__add_env(&a->u.tcp.entries[1].env, "k", "v");

    ndmp_addr w;
    ASSERT_EQ(np__np_to_ndmp_addr(a, &w, &err), 1) << err;
    EXPECT_EQ(w.addr_type, NDMP_ADDR_TCP);
    ASSERT_EQ(w.u.tcp.tcp_len, 5u);
    EXPECT_EQ(w.u.tcp.tcp_val[0].ip_addr, 0x0A000001u);
    EXPECT_EQ(w.u.tcp.tcp_val[4].port, 1005);
    EXPECT_EQ(w.u.tcp.tcp_val[1].addr_env_len, 1u);

    np_addr *b = nullptr;
    ASSERT_EQ(np__ndmp_to_np_addr(&w, &b, &err), 1);
    ASSERT_EQ(b->u.tcp.count, 5);
    // Compares the whole structure, unused bytes included; this works because v4() zeroes them and
    // the conversion back must do the same.
    EXPECT_EQ(std::memcmp(&b->u.tcp.entries[4].addr, &a->u.tcp.entries[4].addr, sizeof(ndaddr)), 0);
    const char *v = nullptr;
    EXPECT_EQ(np__find_env(b->u.tcp.entries[1].env, "k", &v), 1);

    // An entry of the wrong family has no wire form.
    a->u.tcp.entries[2].addr.family = ND_FAMILY_INET6;
    ndmp_addr bad;
    EXPECT_EQ(np__np_to_ndmp_addr(a, &bad, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);

    // Adding a tcp entry to an rds address is refused.
    np_addr *r = nullptr;
    ndaddr ra = v4(9, 9);
    ra.family = ND_FAMILY_INET_OTHER;
    ASSERT_EQ(np__make_rds_addr(&ra, &r, &err), 1);
    // The refused add leaves the address in place, and it still has to be freed at the end.
    EXPECT_EQ(np__add_tcp_addr(&ra, &r, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_TCP);

    np__free_ndmp_addr(&w);
    np__free_addr(&a);
    np__free_addr(&b);
    np__free_addr(&r);
    EXPECT_EQ(a, nullptr);
}

TEST_F(NpValues, WireAddressShapes)
{
    int err = 0;
    np_addr *out = nullptr;
    ndmp_tcp_addr two[2] = {};
    ndmp_addr rds{};
    // An rds address must carry exactly one entry, so 0 and 2 are both refused, and the output
    // stays null.
    for (uint32_t n : {0u, 2u}) {
        rds.addr_type = NDMP_ADDR_RDS;
        rds.u.tcp.tcp_len = n;
        rds.u.tcp.tcp_val = two;
        EXPECT_EQ(np__ndmp_to_np_addr(&rds, &out, &err), 0) << n;
        EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);
        EXPECT_EQ(out, nullptr);
    }
    ndmp_addr empty{};
    empty.addr_type = NDMP_ADDR_TCP;
    // A tcp address without entries is valid and converts to null, so success alone doesn't
    // promise an address to read.
    EXPECT_EQ(np__ndmp_to_np_addr(&empty, &out, &err), 1);
    EXPECT_EQ(out, nullptr);
    ndmp_addr fc{};
    fc.addr_type = NDMP_ADDR_FC;
    EXPECT_EQ(np__ndmp_to_np_addr(&fc, &out, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);

    const unsigned char bytes[] = {0x01, 0xFF};
    np_addr *ipc = nullptr;
    ASSERT_EQ(np__make_ipc_addr(bytes, 2, &ipc, &err), 1);
    char text[128];
    // The bytes print as two upper-case hex digits each, with the leading zero kept.
    EXPECT_STREQ(np__addr_to_text(ipc, text, sizeof text), "ipc: 01 FF");
    ndmp_addr_v2_3 w{};
    ASSERT_EQ(np__np_to_ndmp_addr_v2_3(ipc, &w, &err), 1);
    EXPECT_EQ(w.u.ipc.comm_data_len, 2u);
    np__free_ndmp_addr_v2_3(&w);
    np__free_addr(&ipc);

    np_addr *tcp = nullptr;
    ndaddr a1 = v4(1, 80), a2 = v4(2, 81);
    np__make_tcp_addr(&a1, &tcp, &err);
    np__add_tcp_addr(&a2, &tcp, &err);
    EXPECT_STREQ(np__addr_to_text(tcp, text, sizeof text),
                 "tcp: [0]=10.0.0.1 port 80, [1]=10.0.0.2 port 81");
    // With room for 8 characters the text is cut to 7 plus the terminator.
    EXPECT_STREQ(np__addr_to_text(tcp, text, 8), "tcp: [0");
    np__free_addr(&tcp);

    uint32_t t = 0;
    EXPECT_EQ(np__np_to_ndmp_addr_type(NP_ADDR_TCP6, &t, &err), 1);
    EXPECT_EQ(t, NDMP_ADDR_TCP6);
    EXPECT_EQ(np__np_to_ndmp_addr_type(8, &t, &err), 0);
    EXPECT_EQ(err, NP_ERR_BAD_ADDRESS);
}

TEST_F(NpValues, TextsAndKeywords)
{
    char buf[64];
    // Values from 0x1000 are shown relative to that base: 0x1005 gives 5. The next two lines check
    // the last named reason, 18, and the first unknown one.
    EXPECT_STREQ(np__reason_to_text(0x1005, buf), "QEX reason 5");
    EXPECT_STREQ(np__reason_to_text(18, buf), "successful with exceptions");
    EXPECT_STREQ(np__reason_to_text(19, buf), "unknown value 19");
    // Unknown file types are shown in hex, unlike the decimal used for unknown reasons.
    EXPECT_STREQ(np__ftype_to_text(12, buf), "unknown(0xC)");
    EXPECT_STREQ(np__ftype_to_text(8, buf), "other");
    EXPECT_STREQ(np__state_to_text(7, buf), "connected");
    EXPECT_STREQ(np__svnp_to_text(12, buf), "svp_release_relationship");
    EXPECT_STREQ(np__svrstate_to_text(-1, buf), "unknown value -1");

    // "mostsecure" is accepted with 0 bits, so callers must judge by the return value and not by
    // bits being 0.
    struct Case {
        const char *word;
        int ok, bits;
    } cases[] = {
        {"SSLmd5", 1, 40}, {"none", 1, 2}, {"CV_A", 1, 16}, {"mostsecure", 1, 0}, {"x", 0, 0}};
    for (const Case &c : cases) {
        int bits = -1, err = -1;
        EXPECT_EQ(np__text_to_atype(c.word, &bits, &err), c.ok) << c.word;
        if (c.ok)
            EXPECT_EQ(bits, c.bits) << c.word;
        else
            EXPECT_EQ(err, NP_ERR_BAD_AUTH_TYPE);
    }
}

TEST_F(NpValues, MoverWindowAndSelectors)
{
    np_handle h{};
    // The window includes its start and excludes its end: offset 100 and length 50 cover 100 to
    // 149.
    h.window_offset = 100;
    h.window_length = 50;
    EXPECT_EQ(np__in_mover_window(&h, 99), 0);
    EXPECT_EQ(np__in_mover_window(&h, 100), 1);
    EXPECT_EQ(np__in_mover_window(&h, 149), 1);
    EXPECT_EQ(np__in_mover_window(&h, 150), 0);
    // Here offset plus length doesn't fit in 64 bits: it would wrap round to 39. The last position
    // still has to count as inside, so the check can't compare against a plain sum.
    h.window_offset = UINT64_MAX - 10;
    EXPECT_EQ(np__in_mover_window(&h, UINT64_MAX), 1);
    // The largest length means no limit at all: even 0, far below the offset, is inside.
    h.window_length = UINT64_MAX;
    EXPECT_EQ(np__in_mover_window(&h, 0), 1);
    // A length of 0 is an empty window that contains nothing.
    h.window_length = 0;
    EXPECT_EQ(np__in_mover_window(&h, 0), 0);

    EXPECT_EQ(np__quad_to_int64(np__int64_to_quad(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);
    EXPECT_EQ(np__int64_to_quad(0x0123456789ABCDEFull).high, 0x01234567u);

    np_class_versions *l = nullptr;
    int err = -1;
    for (uint16_t i = 0; i < 11; ++i)
        ASSERT_EQ(np__add_class_version(&l, static_cast<uint16_t>(0x2050 + i), 2, &err), 1);
    // Eleven entries sit in room for 20. The last one, 0x2050 + 10, proves that the growth kept it
    // in place.
    EXPECT_EQ(l->capacity, 20);
    EXPECT_EQ(l->count, 11);
    EXPECT_EQ(l->entries[10].cls, 0x205A);
    np__free_class_versions(&l);
}

} // namespace

namespace
{

TEST_F(NpValues, RecoverNamesAndCopies)
{
    np_rname *l = nullptr;
    // The last number is chosen to split into unequal halves, high 1 and low 2, so swapped halves
    // would show in the check below. The new name left null is stored as "", while the list itself
    // keeps the order of the adds.
    ASSERT_EQ(np__add_rname(&l, "/a", "/r", nullptr, "o", 5, 0x100000002ull), 1);
    ASSERT_EQ(np__add_rname(&l, "/b", "/r", "n", nullptr, 6, 7), 1);
    EXPECT_STREQ(l->new_name, "");
    EXPECT_STREQ(l->next->original_path, "/b");
    ndmp_name_v2 *v2 = nullptr;
    ndmp_name *v3 = nullptr;
    uint32_t n = 0;
    int err = -1;
    ASSERT_EQ(np__rname_to_nlist_v2(l, &v2, &n, &err), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(v2[0].fh_info.high, 1u);
    EXPECT_EQ(v2[0].fh_info.low, 2u);
    ASSERT_EQ(np__rname_to_nlist(l, &v3, &n, &err), 1);
    // In this form the entry's name is the new name given to the add call, not the original path.
    EXPECT_STREQ(v3[1].name, "n");
    EXPECT_EQ(v3[1].node.low, 6u);
    np__free_nlist_v2(&v2);
    np__free_nlist(&v3);
    np__free_rname_list(&l);
    // A null list is a valid input and gives count 0.
    ASSERT_EQ(np__rname_to_nlist(nullptr, &v3, &n, &err), 1);
    EXPECT_EQ(n, 0u);

    char host[] = "h", os[] = "Linux", ver[] = "6", id[] = "x";
    np_host_info hi{host, os, ver, id, 12};
    np_host_info *copy = nullptr;
    ASSERT_EQ(np__copy_host_info(&hi, &copy, &err), 1);
    EXPECT_STREQ(copy->os_version, "6");
    // A different pointer proves that the text was copied, so the copy outlives the source and
    // needs its own free.
    EXPECT_NE(copy->host_name, host);
    EXPECT_EQ(copy->auth_types, 12u);
    np__free_host_info(&copy);
    // Copying nothing succeeds and resets the pointer to null.
    ASSERT_EQ(np__copy_host_info(nullptr, &copy, &err), 1);
    EXPECT_EQ(copy, nullptr);

    // The largest 64-bit number has 20 digits, so 32 bytes leave room for the terminator.
    char buf[32];
    EXPECT_STREQ(np__format_int64("%llu", 12345678901ull, buf), "12345678901");
}

TEST_F(NpValues, SnapVaultAddresses)
{
    np_sv_tcp_addr *l = nullptr;
    int err = -1;
    for (uint8_t i = 1; i <= 5; ++i) {
        ndaddr a = v4(i, 99);
        // Just the first entry gets a host name. An empty one is stored as null, as checked below,
        // so readers must test it.
        ASSERT_EQ(np__add_sv_tcp_addr(&a, i == 1 ? "primary" : "", &l, &err), 1);
    }
    EXPECT_EQ(l->capacity, 8);
    EXPECT_STREQ(l->entries[0].host_name, "primary");
    EXPECT_EQ(l->entries[1].host_name, nullptr);
    // The environment hangs on a single entry and must arrive with that same entry in the wire
    // form.
    np__add_env(&l->entries[0].env, "k", "v");
    ndmp_sv_tcp_addr_a w{};
    ASSERT_EQ(np__np_to_ndmp_sv_tcp_addr(l, &w, &err), 1) << err;
    ASSERT_EQ(w.addrs_len, 5u);
    EXPECT_EQ(w.addrs_val[4].ip_addr, 0x0A000005u);
    EXPECT_EQ(w.addrs_val[4].port, 99u);
    EXPECT_EQ(w.addrs_val[0].addr_env_len, 1u);
    // The wire form is released separately from the list it was made from.
    np__free_ndmp_sv_tcp_addr(&w);
    np__free_sv_tcp_addr(&l);
    EXPECT_EQ(l, nullptr);
}

} // namespace
