/* Mail manager (ma__): plain-text mail through an SMTP server. A call hands
 * over sender, subject, recipients and body and returns at once; every mail
 * is sent by a worker thread of its own. State is per thread; call ma__init
 * first. The process's exit (exit or the return from main) reaps the mail
 * jobs that no thread reaped, as ma__check_mailer does: a program that ends
 * without the last term of every thread that mailed loses no mail to a
 * slow server, nor ends under a worker that is still sending. */
#ifndef KD_PLATFORM_MAIL_MANAGER_H
#define KD_PLATFORM_MAIL_MANAGER_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by ma__init. */
#define MA_VERSION 10000

/* The module's error codes (module 12, "map.ma"). MA_ERR_BAD_PTR,
 * MA_ERR_PIPE, MA_ERR_FORK, MA_ERR_NO_SENDMAIL, MA_ERR_NO_AUTH and
 * MA_ERR_SENDMAIL_WRITE have texts but no operation of this system returns
 * them. MA_ERR_BAD_HEADER_TEXT refuses a subject, display name or address
 * that holds a control character (a line break would start a header or an
 * SMTP command of its own). */
#define MA_ERRORS(X)                                                                               \
    X(MA_ERR_BAD_PTR, 0x20000c01, "Invalid ptr to message text")                                   \
    X(MA_ERR_BAD_BODY_TYPE, 0x20000c02, "Invalid body type")                                       \
    X(MA_ERR_OPEN_BODY, 0x20000c03, "Can not open message text file")                              \
    X(MA_ERR_PIPE, 0x20000c04, "Create pipe failed")                                               \
    X(MA_ERR_FORK, 0x20000c05, "Call to fork() failed")                                            \
    X(MA_ERR_NO_MEMORY, 0x20000c06, "Can't get memory")                                            \
    X(MA_ERR_NO_SENDMAIL, 0x20000c07, "sendmail not found")                                        \
    X(MA_ERR_CHILD_TIMEOUT, 0x20000c08, "timed out waiting for child")                             \
    X(MA_ERR_BAD_RESPONSE, 0x20000c09, "wrong SMTP response error")                                \
    X(MA_ERR_SERVER_ERROR, 0x20000c0a, "SMTP server error response")                               \
    X(MA_ERR_BAD_SERVER, 0x20000c0b, "bad SMTP server address")                                    \
    X(MA_ERR_BAD_VERSION, 0x20000c0c, "wrong MSD version")                                         \
    X(MA_ERR_NO_SOCKETS, 0x20000c0d, "socket support not found")                                   \
    X(MA_ERR_NO_AUTH, 0x20000c0e, "authentication info not supplied")                              \
    X(MA_ERR_NO_BODY, 0x20000c0f, "body file not specified")                                       \
    X(MA_ERR_NO_SUBJECT, 0x20000c10, "subject not specified")                                      \
    X(MA_ERR_NO_FROM, 0x20000c11, "from not specified")                                            \
    X(MA_ERR_NO_RECIPIENT, 0x20000c12, "no recipient specified")                                   \
    X(MA_ERR_BAD_HEADER_TEXT, 0x20000c13, "control character in a mail header or address")         \
    X(MA_ERR_SENDMAIL_WRITE, 0x20000c15, "write to sendmail failed")
enum { MA_ERRORS(ER_CODE_CONSTANT) };

/* Body kinds of ma__unix_mailer. */
#define MA_BODY_TEXT 'B'      /* the body argument is the text of the body */
#define MA_BODY_FILE 'F'      /* it names a file that holds the body; kept */
#define MA_BODY_TEMP_FILE 'T' /* it names a file that holds the body; removed after sending */

/* Longest SMTP server name ma__set_server keeps. */
#define MA_SERVER_NAME_MAX 127

FSP_BEGIN_DECLS

/* Module init, counted per thread. The first init sets the server to
 * "localhost" and the port to 25, initialises the memory, network database,
 * error, time, text and terminal modules and registers the error table.
 * Returns MA_VERSION. */
FSP_API int ma__init(void);
/* Reaps the thread's mail jobs (ma__check_mailer) on every call; the last
 * term of the thread ends the modules ma__init started. */
FSP_API void ma__term(void);
/* Sets the SMTP server name (cut at MA_SERVER_NAME_MAX characters) and port
 * of the calling thread's later mails. Returns 1. */
FSP_API int ma__set_server(const char *server, int port, int *err);
/* Queues one mail and starts the worker thread that sends it.
 *   display_name  the sender's display name in the From header; a name with a
 *                 blank is quoted
 *   sender        the sender address, or null or empty for the logged-on
 *                 user at this host's canonical name
 *   subject       the Subject header
 *   to, cc        recipient addresses separated by blanks, commas or line
 *                 ends (cc may be null)
 *   body_kind     MA_BODY_TEXT, MA_BODY_FILE or MA_BODY_TEMP_FILE
 *   body          the body text, or the path of the body file
 * Returns 1 when the worker was started (which says nothing about delivery:
 * a mail the worker cannot deliver is reported to the system log), 0 on
 * failure. Errors: MA_ERR_BAD_BODY_TYPE, MA_ERR_OPEN_BODY (the body text
 * cannot be written to a temporary file), MA_ERR_BAD_HEADER_TEXT (a control
 * character in the display name, sender, subject or an address),
 * MA_ERR_NO_MEMORY, a system code (no temporary file, no thread). The worker
 * itself refuses a mail without subject (MA_ERR_NO_SUBJECT) or recipient
 * (MA_ERR_NO_RECIPIENT). */
FSP_API int ma__unix_mailer(const char *display_name, const char *sender, const char *subject,
                            const char *to, const char *cc, int body_kind, const char *body,
                            int *err);
/* Reaps every mail job of the calling thread, newest first: waits at most
 * 10 seconds for each worker. A worker still running then is told to give up
 * at its next wait and left to end on its own (it is never killed, so it
 * cannot leave a lock held). */
FSP_API void ma__check_mailer(void);

FSP_END_DECLS

#endif
