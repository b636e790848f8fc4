/* Notification mail: the recipients of the rights bits, the settings of the
 * operations class and the hand-over to the mail manager. */
#include "core/util/remote_mail.h"

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/class_objects_mail.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/mail/mail_manager.h"
#include "platform/memory/memory.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace
{

// The rows come from the same RMA_ERRORS list as the header's enum, so a code added there gets its
// text here as well; the null row closes the table.
const er_table_row rma_error_table[] = {RMA_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct State {
};
using RmaModule = kd::Module<State, TLS_CONSUMER_RMA, RMA_VERSION>;

using kd::fail;

// The rights bits of the To field (shifted up by 4 for Cc), and the class
// right each stands for.
struct RightBit {
    int bit;
    int right;
};
const RightBit kRightBits[] = {{RMA_TO_INPUT_REQUEST, QCL_RIGHT_MAILINPUT},
                               {RMA_TO_INTERNAL_ERROR, QCL_RIGHT_MAILERRORS},
                               {RMA_TO_EXPIRED_KEY, QCL_RIGHT_MAILREKEY}};

// The recipient text of one field: text itself without rights bits, else the
// addresses of the users whose class holds all of them, one blank apart.
bool recipients(const char *text, int bits, std::string &out, int *err)
{
    // Collects one mask of class rights: bits 0x3 ask for QCL_RIGHT_MAILINPUT and
    // QCL_RIGHT_MAILERRORS together. Bit 0x8 has no row in kRightBits, so on its own it leaves the
    // mask 0 and the text is used.
    int rights = 0;
    for (const RightBit &b : kRightBits)
        if ((bits & b.bit) != 0) rights |= b.right;
    if (rights == 0) {
        out = text != nullptr ? text : "";
        return true;
    }
    tx_text_list *addresses = nullptr;
    if (!qtl__email_addrs_via_class(rights, &addresses, err)) return false;
    out.clear();
    // A null or empty list leaves out empty. For To the caller turns that into
    // RMA_ERR_NO_RECIPIENTS; for Cc it just drops the field.
    for (int i = 0; addresses != nullptr && i < addresses->count; i++)
        out.append(i > 0 ? " " : "").append(addresses->entries[i]);
    tx__free_text_list(&addresses);
    return true;
}

// Null and "" count alike as not given; a text of blanks does not.
bool blank(const char *text)
{
    return text == nullptr || *text == '\0';
}

} // namespace

int rma__init(void)
{
    return RmaModule::init([](State &) {
        mm__init();
        ma__init();
        er__init();
        qob__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qsd__init();
        // Needs er__init above to have run.
        er__register("DV.rma", "KD mail sender", rma_error_table);
    });
}

void rma__term(void)
{
    // Ends the modules in the exact reverse of the order in rma__init, so a module goes before
    // those started ahead of it.
    RmaModule::term([](State &) {
        qsd__term();
        cvu__term();
        cvd__term();
        cvcf__term();
        qob__term();
        er__term();
        ma__term();
        mm__term();
    });
}

int rma__mail(const char *sender, const char *subject, const char *to, const char *cc,
              const char *body, int flags, int *err)
{
    *err = 0;
    void *record = nullptr;
    // Read before the arguments are checked, so a policy class error is reported ahead of a
    // missing sender.
    if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, err)) return 0;
    const auto *ops = static_cast<const cvcf_operations_record *>(record);
    if (blank(sender)) return fail(err, RMA_ERR_NO_SENDER);
    if (blank(subject)) return fail(err, RMA_ERR_NO_SUBJECT);
    std::string to_text, cc_text;
    if (!recipients(to, flags & 0xF, to_text, err)) return 0;
    if (to_text.empty()) return fail(err, RMA_ERR_NO_RECIPIENTS);
    // Shifts the Cc bits onto the To positions: RMA_CC_EXPIRED_KEY 0x40 becomes 0x4. An empty
    // result is no error here, unlike To.
    if (!recipients(cc, (flags >> 4) & 0xF, cc_text, err)) return 0;
    if (blank(body)) return fail(err, RMA_ERR_NO_BODY);
    int kind = MA_BODY_TEXT;
    if ((flags & (RMA_BODY_FILE | RMA_BODY_TEMP_FILE)) != 0) {
        // With both file flags set RMA_BODY_FILE wins, so the file is kept.
        kind = (flags & RMA_BODY_FILE) != 0 ? MA_BODY_FILE : MA_BODY_TEMP_FILE;
        // Tested before anything is handed over, so the caller learns of a bad path at once. A
        // path leading through a plain file gives ENOTDIR and so the system code, not
        // RMA_ERR_NO_BODY_FILE.
        if (access(body, R_OK) != 0)
            return fail(err, errno == ENOENT ? RMA_ERR_NO_BODY_FILE : ER_SYSTEM_BASE + errno);
    }
    const char *server = blank(ops->mail_server) ? "localhost" : ops->mail_server;
    // ma__unix_mailer takes no server argument, so server and port must be set first.
    if (!ma__set_server(server, ops->mail_port, err)) return 0;
    const char *originator = blank(ops->mail_originator) ? nullptr : ops->mail_originator;
    return ma__unix_mailer(sender, originator, subject, to_text.c_str(),
                           cc_text.empty() ? nullptr : cc_text.c_str(), kind, body, err);
}
