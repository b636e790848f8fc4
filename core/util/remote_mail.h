/* Notification mail (rma__): what daemons call to tell people something by
 * mail (an operator's input is needed, an internal error happened, keys
 * have expired, a report is ready). The recipients are given, or are the
 * users whose class holds given mail rights; the mail server, port and
 * sender address come from the operations policy class; the platform's
 * mail manager sends the mail in the background. State is per thread; call
 * rma__init first, and have the class and user types set up (locally or
 * remotely) for the rights bits. */
#ifndef KD_CORE_REMOTE_MAIL_H
#define KD_CORE_REMOTE_MAIL_H

#include "core/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by rma__init. */
#define RMA_VERSION 10000

/* The module's error codes (module 168, "DV.rma"). */
#define RMA_ERRORS(X)                                                                              \
    X(RMA_ERR_NO_SENDER, 0x2000a801, "mail missing from field")                                    \
    X(RMA_ERR_NO_SUBJECT, 0x2000a802, "mail missing subject field")                                \
    X(RMA_ERR_NO_RECIPIENTS, 0x2000a803, "mail missing recipients")                                \
    X(RMA_ERR_NO_BODY, 0x2000a804, "mail missing body")                                            \
    X(RMA_ERR_NO_BODY_FILE, 0x2000a805, "text body file not found")                                \
    X(RMA_ERR_NO_MEMORY, 0x2000a806, "out of memory")
enum { RMA_ERRORS(ER_CODE_CONSTANT) };

/* Flags of rma__mail. The To (and Cc) recipients are the users whose class
 * holds every right of the bits given; without such bits the To (Cc) text
 * is used as it is. */
#define RMA_TO_INPUT_REQUEST 0x1  /* right "mail_inp_req" */
#define RMA_TO_INTERNAL_ERROR 0x2 /* right "mail_int_err" */
#define RMA_TO_EXPIRED_KEY 0x4    /* right "mail_exp_key" */
#define RMA_CC_INPUT_REQUEST 0x10
#define RMA_CC_INTERNAL_ERROR 0x20
#define RMA_CC_EXPIRED_KEY 0x40
#define RMA_BODY_FILE 0x100      /* the body argument names a file holding the body (kept) */
#define RMA_BODY_TEMP_FILE 0x200 /* ... a temporary file, removed after sending */

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, mail, error, object
 * store, configuration, connection, utility and service-daemon-request
 * modules and registers RMA_ERRORS ("DV.rma", "KD mail sender"). Returns
 * RMA_VERSION. */
CV_API int rma__init(void);
/* Ends one rma__init; the last ends what the first started (the mail
 * manager's term reaps the thread's mail jobs). */
CV_API void rma__term(void);

/* Queues one notification mail.
 *   sender   the sender's display name
 *   subject  the Subject
 *   to, cc   addresses separated by blanks, commas or line ends (either may
 *            be null); replaced by the users' addresses, one blank apart,
 *            when flags hold rights bits of that field
 *   body     the body text, or with RMA_BODY_FILE or RMA_BODY_TEMP_FILE the
 *            path of the file that holds it
 *   flags    RMA_* bits
 * The server and port are the operations class's "mail server" and "mail
 * port", the sender address its "mail originator" (when empty the mail
 * manager forms one). Returns 1 when the mail was handed to the mail
 * manager (its delivery is not reported). Errors: the policy class's,
 * RMA_ERR_NO_SENDER, RMA_ERR_NO_SUBJECT, those of qtl__email_addrs_via_class,
 * RMA_ERR_NO_RECIPIENTS (no To address), RMA_ERR_NO_BODY,
 * RMA_ERR_NO_BODY_FILE (a body file that does not exist),
 * ER_SYSTEM_BASE + errno (a body file that cannot be read), RMA_ERR_NO_MEMORY,
 * those of ma__unix_mailer. Nothing is queued on failure. */
CV_API int rma__mail(const char *sender, const char *subject, const char *to, const char *cc,
                     const char *body, int flags, int *err);

CV_END_DECLS

#endif
