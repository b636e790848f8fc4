/* A signal's disposition set for a scope and put back at its end. A test
 * that shows a write to a closed peer fails without a signal sets SIGPIPE
 * to its default first: the test runner, or a library under test, may
 * have ignored it for the whole process, and the fault would then pass
 * unseen. Header only.
 *
 *   {
 *       kd_test::SignalDisposition pipe(SIGPIPE, SIG_DFL);
 *       ASSERT_TRUE(pipe.ok());
 *       ... the write ...
 *   }
 */
#ifndef KD_TESTSUPPORT_SIGNAL_DISPOSITION_H
#define KD_TESTSUPPORT_SIGNAL_DISPOSITION_H

#include <signal.h>

namespace kd_test
{

class SignalDisposition
{
  public:
    SignalDisposition(int signo, void (*handler)(int)) : signo_(signo)
    {
        struct sigaction now = {};
        now.sa_handler = handler;
        sigemptyset(&now.sa_mask);
        set_ = sigaction(signo_, &now, &old_) == 0;
    }
    ~SignalDisposition()
    {
        if (set_) sigaction(signo_, &old_, nullptr);
    }
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;

    // Whether the disposition was set (and will be put back).
    bool ok() const { return set_; }

  private:
    int signo_;
    struct sigaction old_ = {};
    bool set_ = false;
};

} // namespace kd_test

#endif
