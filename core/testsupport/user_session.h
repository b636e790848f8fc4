// A test process that works as a program of the domain and logs users in:
// the whole core started on its thread for the session's life, and users
// logged in to the administrative server's service daemon that the test
// started (the core tests' daemon with "login", or the real one). Its calls
// are the tools' (core/tools/testsupport/user_session.cpp), so a test of an
// area below the tools logs in for its fixture through this header alone.
//
//   kd_test::UserSession session;   // a fixture member
//   ASSERT_TRUE(session.start());   // before the connections are made
//   ...
//   ASSERT_TRUE(session.log_in("boss", "bosspw", &err)) << std::hex << err;
//   EXPECT_TRUE(session.holds(2));
//   session.end();                  // or at the end of the fixture
#ifndef KD_CORE_TESTSUPPORT_USER_SESSION_H
#define KD_CORE_TESTSUPPORT_USER_SESSION_H

namespace kd_test
{

class UserSession
{
  public:
    UserSession() = default;
    UserSession(const UserSession &) = delete;
    UserSession &operator=(const UserSession &) = delete;
    ~UserSession() { end(); }

    // Starts the whole core on this thread: every module up to the library
    // manager, and the handshake's version and peer checks. False when the
    // tools answer with a version not their own (the session still ends
    // them). A second start while started does nothing.
    bool start();
    // Logs in as user with password over an SSL connection to the
    // administrative server's service daemon (the shared connection when it
    // is secure), caching the rights of the user's class; a later login
    // replaces the user. False with *err set (the tools' login errors).
    bool log_in(const char *user, const char *password, int *err);
    // Whether the logged-in user's class holds right (a bit number of the
    // class's rights mask).
    bool holds(int right) const;
    // Forgets the user here and at the daemon; false with *err set.
    bool log_out(int *err);
    // Ends what start started, and the login with it.
    void end();

  private:
    bool started = false;
};

} // namespace kd_test

#endif
