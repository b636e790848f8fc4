// Replies cut short or claiming more than they carry: each request fails
// with a code, nothing is held, nothing leaks.
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Has the server damage its replies and runs five different calls against it, each of which must
// return 0 with a decode or transport code and leave no reply held in the handle. The calls share
// one session, so a case can end the connection for those after it. The class version is selected
// first, while requests still go through.
TEST_F(NpSession, MutatedRepliesFailCleanly)
{
    start({"once", "mutate-replies"});
    open_session(4);
    int err = 0;
    np_class_versions *sel = nullptr;
    ASSERT_EQ(np__add_class_version(&sel, 0x2050, 2, &err), 1);
    ASSERT_EQ(np__config_set_ext_list(h_, sel, &err), 1) << err;
    np__free_class_versions(&sel);
    struct Case {
        const char *what;
        int (*call)(np_handle *, int *);
    };
    // Lists start null and are freed whatever the call returned, so a partly built result would
    // not leak.
    const Case cases[] = {
        {"mover state",
         [](np_handle *h, int *e) {
             np_mover_state s;
             int ok = np__mover_get_state(h, &s, e);
             np__free_addr(&s.address);
             return ok;
         }},
        {"tape read",
         [](np_handle *h, int *e) {
             np_tape_buffer b{};
             return np__tape_read(h, 100, &b, e);
         }},
        {"dir list",
         [](np_handle *h, int *e) { return np__snap_dir_list(h, "/", 0, 1, nullptr, nullptr, e); }},
        {"interfaces",
         [](np_handle *h, int *e) {
             np_iface_list *l = nullptr;
             int ok = np__kdn_get_interface_list(h, &l, e);
             np__free_interface_list(&l);
             return ok;
         }},
        {"contexts",
         [](np_handle *h, int *e) {
             np_bre_context *l = nullptr;
             int ok = np__bre_get_context_list(h, &l, e);
             np__bre_free_context_list(&l);
             return ok;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        err = 0;
        EXPECT_EQ(c.call(h_, &err), 0);
        EXPECT_TRUE(err == NP_ERR_XDR_DECODE || err == 18) << std::hex << err;
        EXPECT_EQ(h_->reply_held, 0);
        // Once the connection is gone, a further call could not meet a damaged reply, so the
        // remaining cases are skipped.
        if (h_->connection_lost != 0 || ndmpIsClosed(h_->conn) != 0) break;
    }
}

} // namespace
