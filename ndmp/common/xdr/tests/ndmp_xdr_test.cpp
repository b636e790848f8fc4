// The filters against hand-written wire bytes: each case is decoded into a
// zero-filled body, encoded again and compared byte for byte, then freed;
// every shorter cut of a good record must fail and free cleanly.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/common/xdr/ndmp_xdr.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Builds wire bytes from words and raw runs.
struct Wire {
    Bytes b;
    // Shifts of 24, 16, 8 and 0 put the high byte first, so 10000 becomes 00 00 27 10. Returning
    // *this lets a record be written as one chain.
    Wire &w(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // Adds neither length nor padding, which suits fixed-size fields. A run that is not a multiple
    // of four needs zeros() after it to keep the next word aligned.
    Wire &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire &str(const std::string &s)
    {
        w(static_cast<uint32_t>(s.size())).raw(s);
        // The padding is measured on the whole buffer, not on this string, so it is right only
        // when the bytes before the string already fill whole words. For example, "hi" gives 00 00
        // 00 02, 'h', 'i', 00 00.
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    Wire &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

// One wire record and what its filter should make of it. The body is handled as raw bytes, so size
// and filter are all that tie it to a type.
struct Case {
    const char *name;
    xdrproc_t filter;
    size_t size; // in-memory size of the body
    Bytes wire;
    bool decodes;
};

// T cannot be deduced and is not checked against the filter: it must be the very type the filter
// works on, because sizeof(T) sizes the buffer the filter writes into. The cast erases the
// filter's parameter type so that cases of different types fit in one list.
template <typename T, typename F> Case make(const char *name, F f, Bytes wire, bool decodes = true)
{
    return Case{name, reinterpret_cast<xdrproc_t>(f), sizeof(T), std::move(wire), decodes};
}

// Decodes wire into a fresh zeroed body; *consumed receives the bytes taken.
bool decode(const Case &c, std::vector<char> &body, const Bytes &wire, unsigned *consumed = nullptr)
{
    // The zero fill is what makes release possible after a failed decode: members the filter never
    // reached stay null or zero instead of holding stale pointers.
    body.assign(c.size, 0);
    XDR x;
    // The cast only satisfies the signature of xdrmem_create, which takes a mutable buffer for
    // both directions; a decoding stream reads from it.
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(wire.data())),
                  static_cast<u_int>(wire.size()), XDR_DECODE);
    bool ok = c.filter(&x, body.data());
    if (consumed) *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

Bytes encode(const Case &c, std::vector<char> &body, bool *ok)
{
    // 64 KiB must hold the largest encoded case. The string of NDMP_MAX_TEXT characters is encoded
    // too, so raising that maximum beyond this buffer would make its round trip fail.
    Bytes out(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(out.data()), static_cast<u_int>(out.size()),
                  XDR_ENCODE);
    *ok = c.filter(&x, body.data());
    // Trims the buffer to the bytes actually written, so that callers can compare it directly with
    // a wire record.
    out.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

void release(const Case &c, std::vector<char> &body)
{
    XDR x;
    // Only the operation is set, because freeing walks the body and has no stream behind it. A
    // filter that touched the stream during XDR_FREE would use uninitialised members.
    x.x_op = XDR_FREE;
    c.filter(&x, body.data());
}

std::vector<Case> cases()
{
    // Exactly sixteen characters, matching the fixed token, digest and IPv6 address fields, which
    // carry no length.
    std::string token16 = "0123456789abcdef";
    std::vector<Case> v;
    v.push_back(make<ndmp_header>("header", xdr_ndmp_header,
                                  Wire().w(1).w(0x5F000000).w(0).w(0x900).w(0).w(0).b));
    // A 16-bit port still fills a whole word on the wire: 0x2710 is 10000.
    v.push_back(make<ndmp_connect_open_request>("u_short 10000", xdr_ndmp_connect_open_request,
                                                Bytes{0, 0, 0x27, 0x10}));
    v.push_back(make<ndmp_string_body>("empty string", xdr_ndmp_string_body, Bytes{0, 0, 0, 0}));
    v.push_back(make<ndmp_string_body>("five characters", xdr_ndmp_string_body,
                                       Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    // The first word is the high half, so these bytes stand for 4294967298, or 2^32 + 2.
    v.push_back(
        make<ndmp_u_quad>("u_quad high first", xdr_ndmp_u_quad, Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    v.push_back(make<ndmp_connect_client_auth_request>("auth token: 16 bytes",
                                                       xdr_ndmp_connect_client_auth_request,
                                                       Wire().w(NDMP_AUTH_TOKEN).raw(token16).b));
    // A lone discriminant is a complete record for the arms that carry no data.
    v.push_back(make<ndmp_connect_client_auth_request>(
        "auth type 3: nothing", xdr_ndmp_connect_client_auth_request, Wire().w(3).b));
    v.push_back(make<ndmp_connect_client_auth_request>(
        "auth type 5 fails", xdr_ndmp_connect_client_auth_request, Wire().w(5).b, false));
    v.push_back(make<ndmp_connect_client_auth_request>(
        "auth text", xdr_ndmp_connect_client_auth_request,
        Wire().w(NDMP_AUTH_TEXT).str("ndmp").str("secret").b));
    v.push_back(
        make<ndmp_connect_client_auth_request>("auth md5", xdr_ndmp_connect_client_auth_request,
                                               Wire().w(NDMP_AUTH_MD5).str("ndmp").raw(token16).b));
    v.push_back(make<ndmp_config_get_auth_attr_reply>("md5 challenge",
                                                      xdr_ndmp_config_get_auth_attr_reply,
                                                      Wire().w(0).w(NDMP_AUTH_MD5).zeros(64).b));
    // The same two words are refused here and accepted by the version 3 case that follows, which
    // pins the difference between the two address filters.
    v.push_back(make<ndmp_data_connect_request>("v4 address type 2 fails",
                                                xdr_ndmp_data_connect_request,
                                                Wire().w(NDMP_ADDR_FC).w(7).b, false));
    v.push_back(make<ndmp_data_connect_request_v3>(
        "v3 address type 2", xdr_ndmp_data_connect_request_v3, Wire().w(NDMP_ADDR_FC).w(7).b));
    // The first entry has one environment pair and the second has none, so a filter that misjudged
    // the inner list would read the second address from the wrong place. The record is 72 bytes
    // long.
    v.push_back(make<ndmp_data_connect_request>("tcp6 address of two entries",
                                                xdr_ndmp_data_connect_request,
                                                Wire()
                                                    .w(NDMP_ADDR_TCP6)
                                                    .w(2)
                                                    .raw(token16)
                                                    .w(10000)
                                                    .w(1)
                                                    .str("k")
                                                    .str("v")
                                                    .raw(token16)
                                                    .w(10001)
                                                    .w(0)
                                                    .b));
    // After the error word and the type comes a count of 1, then the address, the port and an
    // empty environment list.
    v.push_back(make<ndmp_mover_listen_reply>(
        "v4 tcp address", xdr_ndmp_mover_listen_reply,
        Wire().w(0).w(NDMP_ADDR_TCP).w(1).w(0x7F000001).w(10000).w(0).b));
    // The text "ab" is spelled out by hand: length 2, two characters, two padding bytes. The
    // record then runs up to a discriminant that the filter must refuse.
    v.push_back(make<ndmp_bre_restart_backup_request>(
        "restart position type 2 fails", xdr_ndmp_bre_restart_backup_request,
        Wire().w(2).raw("ab").zeros(2).w(0).w(9).w(2).b, false));
    v.push_back(make<ndmp_bre_restart_backup_request>(
        "restart position of a node", xdr_ndmp_bre_restart_backup_request,
        Wire().w(2).raw("ab").zeros(2).w(0).w(9).w(NDMP_BRE_FH_NODE).w(0).w(0).w(5).w(0).w(6).b));
    // Mostly zeros, so this case fixes the total length, 108 + 4 = 112, rather than the order of
    // the fields.
    v.push_back(make<ndmp_kdn_notify_stat_data_post>(
        "stat data: 112 bytes", xdr_ndmp_kdn_notify_stat_data_post, Wire().zeros(108).w(3).b));
    v.push_back(make<ndmp_kdn_notify_stat_data_v2_post>("stat data v2: 128 bytes",
                                                        xdr_ndmp_kdn_notify_stat_data_v2_post,
                                                        Wire().zeros(124).w(3).b));
    v.push_back(make<ndmp_test_echo_request_v1>("echo v1", xdr_ndmp_test_echo_request_v1,
                                                Wire().str("hi").b));
    v.push_back(make<ndmp_test_echo_request_v2>("echo v2", xdr_ndmp_test_echo_request_v2,
                                                Wire().str("hi").w(7).b));
    // Two names of different file systems share a single stat, which exercises the independent
    // counts. The closing words are size 8, links 1, node 11 and fh_info 12, each quad with its
    // high half first.
    v.push_back(make<ndmp_fh_add_file_post>("file history of versions 3-4",
                                            xdr_ndmp_fh_add_file_post,
                                            Wire()
                                                .w(1)
                                                .w(2)
                                                .w(NDMP_FS_UNIX)
                                                .str("etc")
                                                .w(NDMP_FS_NT)
                                                .str("C:\\x")
                                                .str("X")
                                                .w(1)
                                                .w(0)
                                                .w(0)
                                                .w(1)
                                                .w(2)
                                                .w(3)
                                                .w(4)
                                                .w(5)
                                                .w(6)
                                                .w(7)
                                                .w(0)
                                                .w(8)
                                                .w(1)
                                                .w(0)
                                                .w(11)
                                                .w(0)
                                                .w(12)
                                                .b));
    // Version 3 has no mode word; version 4 puts it first.
    v.push_back(make<ndmp_mover_get_state_reply_v3>(
        "mover state v3, local address", xdr_ndmp_mover_get_state_reply_v3,
        Wire().w(0).w(1).w(0).w(0).w(65536).w(7).zeros(40).w(NDMP_ADDR_LOCAL).b));
    // In version 3 the address follows its type directly, with no count before it and no
    // environment list after it.
    v.push_back(make<ndmp_mover_get_state_reply_v3>("mover state v3, tcp address",
                                                    xdr_ndmp_mover_get_state_reply_v3,
                                                    Wire()
                                                        .w(0)
                                                        .w(2)
                                                        .w(0)
                                                        .w(0)
                                                        .w(65536)
                                                        .w(7)
                                                        .zeros(40)
                                                        .w(NDMP_ADDR_TCP)
                                                        .w(0x7F000001)
                                                        .w(10000)
                                                        .b));
    // With the extra mode word this record is 72 bytes, against 68 for the version 3 case with a
    // local address.
    v.push_back(make<ndmp_mover_get_state_reply>(
        "mover state v4, local address", xdr_ndmp_mover_get_state_reply,
        Wire().w(0).w(2).w(1).w(0).w(0).w(65536).w(7).zeros(40).w(NDMP_ADDR_LOCAL).b));
    v.push_back(make<ndmp_tape_get_state_reply_v3>(
        "tape state v3", xdr_ndmp_tape_get_state_reply_v3, Wire().zeros(44).w(1).b));
    // The two byte runs need different padding: "abc" takes one byte and "sense!" takes two.
    v.push_back(make<ndmp_execute_cdb_reply>("execute cdb reply", xdr_ndmp_execute_cdb_reply,
                                             Wire().w(0).w(2).w(0).str("abc").str("sense!").b));
    v.push_back(make<ndmp_config_get_server_info_reply>(
        "server info", xdr_ndmp_config_get_server_info_reply,
        Wire().w(0).str("PublicDomain").str("NDMJOB").str("1").w(2).w(1).w(2).b));
    v.push_back(make<ndmp_config_get_ext_list_reply>("extension list",
                                                     xdr_ndmp_config_get_ext_list_reply,
                                                     Wire().w(0).w(1).w(0x2050).w(2).w(1).w(2).b));
    v.push_back(make<ndmp_snap_get_snapshot_state_reply>(
        "snapshot state", xdr_ndmp_snap_get_snapshot_state_reply,
        Wire().w(0).w(1).str("/vol").w(3).w(4).w(5).zeros(64).w(1).w(0).b));
    v.push_back(make<ndmp_sv_get_info_reply>(
        "SnapVault info", xdr_ndmp_sv_get_info_reply,
        Wire().w(0).w(9).w(1).w(2).w(3).w(4).w(1).w(5).w(0).w(0).w(1).w(1).w(2).str("h").w(0).b));
    v.push_back(make<ndmp_log_message_post>("log message v4", xdr_ndmp_log_message_post,
                                            Wire().w(1).w(2).str("line").w(1).w(5).b));
    v.push_back(make<ndmp_snap_get_schedule_info_reply>(
        "schedule info", xdr_ndmp_snap_get_schedule_info_reply,
        Wire().w(0).w(1).w(2).w(3).w(2).w(8).w(20).w(7).w(1).str("x").b));
    // Bounds.
    v.push_back(make<ndmp_string_body>("string over its maximum", xdr_ndmp_string_body,
                                       Wire().str(std::string(NDMP_MAX_TEXT + 1, 'x')).b, false));
    // Together with the case before it this fixes the limit as inclusive: NDMP_MAX_TEXT characters
    // pass and one more fails. The longer record carries all its characters, so its failure cannot
    // come from missing input.
    v.push_back(make<ndmp_string_body>("string at its maximum", xdr_ndmp_string_body,
                                       Wire().str(std::string(NDMP_MAX_TEXT, 'x')).b));
    // A count of 268435456 with no elements behind it must end in a failed decode.
    v.push_back(make<ndmp_data_get_env_reply>("array over its maximum", xdr_ndmp_data_get_env_reply,
                                              Wire().w(0).w(0x10000000).b, false));
    v.push_back(make<ndmp_tape_write_request>("tape data over its maximum",
                                              xdr_ndmp_tape_write_request,
                                              Wire().w(NDMP_MAX_DATA + 1).b, false));
    return v;
}

TEST(NdmpXdr, DecodesAndReencodesByteExact)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<char> body;
        unsigned used = 0;
        bool ok = decode(c, body, c.wire, &used);
        EXPECT_EQ(ok, c.decodes);
        if (ok) {
            // Checked apart from the byte comparison, because a filter that stopped early could
            // still report success.
            EXPECT_EQ(used, c.wire.size()) << "the whole record is the body";
            bool encoded = false;
            Bytes again = encode(c, body, &encoded);
            EXPECT_TRUE(encoded);
            // Since padding is part of the wire record, this also verifies that the encoder pads
            // with zeros.
            EXPECT_EQ(again, c.wire);
        }
        // Runs for refused records too, since a decode may have allocated some members before it
        // failed.
        release(c, body);
    }
}

TEST(NdmpXdr, EveryShortRecordFailsAndFreesCleanly)
{
    for (const Case &c : cases()) {
        // Cases that are meant to fail have no good prefix to cut, and the size limit keeps this
        // to at most 256 cuts per case.
        if (!c.decodes || c.wire.size() > 1024) continue;
        SCOPED_TRACE(c.name);
        // Steps of four follow the XDR unit, and cut 0 is the empty record. The full length is
        // left out because it must decode.
        for (size_t cut = 0; cut < c.wire.size(); cut += 4) {
            std::vector<char> body;
            // The prefix gets a buffer of its own, so a read beyond the cut leaves the allocation
            // instead of finding the rest of the good record.
            Bytes shorter(c.wire.begin(), c.wire.begin() + static_cast<long>(cut));
            EXPECT_FALSE(decode(c, body, shorter)) << "cut at " << cut;
            release(c, body);
        }
    }
}

TEST(NdmpXdr, MutatedRecordsDecodeOrFailWithoutHarm)
{
    // Every word of every good record replaced by values that make lengths,
    // counts and discriminants absurd; under the sanitizers a decode that
    // overruns or leaks fails the test.
    for (const Case &c : cases()) {
        if (!c.decodes || c.wire.size() > 1024) continue;
        SCOPED_TRACE(c.name);
        for (size_t at = 0; at + 4 <= c.wire.size(); at += 4)
            for (uint32_t v : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x00010000u, 3u, 0u}) {
                // Starting from the good wire each time means that just one word is wrong per
                // attempt, and the filter gets as far as that word before meeting it.
                Bytes mutated = c.wire;
                for (int k = 0; k < 4; ++k)
                    mutated[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
                std::vector<char> body;
                // The result is ignored because both outcomes are legitimate: a changed header
                // sequence still decodes, while a huge length does not.
                decode(c, body, mutated);
                release(c, body);
            }
    }
}

TEST(NdmpXdr, EncodesInMemoryValues)
{
    // The in-memory forms: a port keeps 16 bits, a quad its two halves, an
    // absent string cannot be sent.
    ndmp_mover_listen_reply_v2_3 r{};
    r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
    r.data_connection_addr.u.tcp.ip_addr = 0x7F000001;
    r.data_connection_addr.u.tcp.port = 10000;
    // The name and wire stay empty because encode uses only the filter.
    Case c = make<ndmp_mover_listen_reply_v2_3>("", xdr_ndmp_mover_listen_reply_v2_3, {});
    std::vector<char> body(sizeof r);
    std::memcpy(body.data(), &r, sizeof r);
    bool ok = false;
    // The expected words are literals, so the test also pins NDMP_ADDR_TCP to 1. The leading 0 is
    // the reply's error, left zero by the initialiser.
    EXPECT_EQ(encode(c, body, &ok), Wire().w(0).w(1).w(0x7F000001).w(10000).b);
    EXPECT_TRUE(ok);

    ndmp_notify_connection_status_post post{};
    post.protocol_version = 4;
    Case cp =
        make<ndmp_notify_connection_status_post>("", xdr_ndmp_notify_connection_status_post, {});
    body.assign(sizeof post, 0);
    std::memcpy(body.data(), &post, sizeof post);
    // The returned bytes may hold the part written before the failure, so only ok is examined.
    encode(cp, body, &ok);
    EXPECT_FALSE(ok) << "an absent text cannot be encoded";
}

TEST(NdmpXdr, FreeReleasesAndClearsPointers)
{
    Case c = make<ndmp_config_get_host_info_reply_v2>(
        "", xdr_ndmp_config_get_host_info_reply_v2,
        Wire().w(0).str("h").str("Linux").str("6").str("id").w(2).w(1).w(2).b);
    std::vector<char> body;
    // An assertion rather than an expectation, because the lines below follow pointers that exist
    // only after a successful decode.
    ASSERT_TRUE(decode(c, body, c.wire));
    // This points into the body itself, not at a copy, so the checks after release see what the
    // filter cleared. The vector must not be resized while r is in use.
    auto *r = reinterpret_cast<ndmp_config_get_host_info_reply_v2 *>(body.data());
    EXPECT_STREQ(r->os_type, "Linux");
    ASSERT_EQ(r->auth_type_len, 2u);
    EXPECT_EQ(r->auth_type_val[1], NDMP_AUTH_MD5);
    // Freeing has to null the pointers as well as return the memory; otherwise the body would keep
    // addresses of freed blocks.
    release(c, body);
    EXPECT_EQ(r->hostname, nullptr);
    EXPECT_EQ(r->auth_type_val, nullptr);
}

TEST(NdmpXdr, AFileNameCutAtANulIsMarked)
{
    // The text a C string shows of "ab\0c" is "ab", another file's name.
    struct NameCase {
        Bytes wire;
        // For an NT record this is the nt_path alone, while cut covers both names. In the third
        // case the NUL sits in the dos_path, so "x" is intact and yet the mark is 1.
        const char *seen;
        uint32_t cut;
    } cases[] = {
        {Wire().w(NDMP_FS_UNIX).str(std::string("ab\0c", 4)).b, "ab", 1},
        {Wire().w(NDMP_FS_UNIX).str("abc").b, "abc", 0},
        {Wire().w(NDMP_FS_NT).str("x").str(std::string("d\0", 2)).b, "x", 1},
        {Wire().w(NDMP_FS_NT).str("x").str("D").b, "x", 0},
    };
    // The strings with a NUL are built with an explicit length, since a plain literal would end at
    // the NUL and the wire would never contain it.
    for (const NameCase &k : cases) {
        SCOPED_TRACE(k.seen);
        Case c = make<ndmp_file_name>("", xdr_ndmp_file_name, k.wire);
        std::vector<char> body;
        ASSERT_TRUE(decode(c, body, k.wire));
        ndmp_file_name n;
        // A shallow copy: n shares its name pointers with the body, so it must be examined before
        // release frees them.
        std::memcpy(&n, body.data(), sizeof n);
        EXPECT_STREQ(n.fs_type == NDMP_FS_UNIX ? n.u.unix_name : n.u.nt_name.nt_path, k.seen);
        EXPECT_EQ(n.cut_at_nul, k.cut);
        release(c, body);
    }
}

} // namespace
