/* Tools: the mail addresses of the users whose class holds given rights. */
#include "core/objects/class_objects_mail.h"

#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/internal/error_return.h"

#include <string>

namespace
{

// Turns a mask of mail rights into a class selection, lists the classes that match, and gathers
// the addresses of each class's users into one text list. The listing by class UUID and the fetch
// of each user happen in add_class_users, and the first failure stops both loops. The words must
// be ones the selection compiler of the class type accepts.
struct MailRight {
    int bit;
    const char *word;
};
// In the order the selection names them.
const MailRight kMailRights[] = {{QCL_RIGHT_MAILINPUT, "mail_inp_req"},
                                 {QCL_RIGHT_MAILERRORS, "mail_int_err"},
                                 {QCL_RIGHT_MAILREKEY, "mail_exp_key"}};

// Adds the addresses of the users of one class; false with *err on a
// failed listing or fetch.
bool add_class_users(const uu_uuid &class_uuid, tx_text_list **addresses, int *err)
{
    char text[UU_STRING_SIZE];
    uu__to_string(&class_uuid, text);
    std::string selection = std::string("classuuid ") + text;
    qob_object_list *users = nullptr;
    if (!qob__enum(QOB_TYPE_USER, selection.c_str(), 0, &users, err)) return false;
    bool ok = true;
    for (int i = 0; ok && users != nullptr && i < users->count; i++) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &users->entries[i].uuid, &o, err)) {
            ok = false;
            break;
        }
        const char *email = reinterpret_cast<const qus_user *>(o)->email;
        int aerr = 0;
        // Several users may share an address, so a refused duplicate is not a failure; other
        // errors end the loop.
        if (email != nullptr && *email != '\0' &&
            !tx__add_to_text_list(addresses, email, TX_ADD_NO_DUPLICATE, &aerr) &&
            aerr != TX_ERR_DUPLICATE) {
            *err = aerr;
            ok = false;
        }
        // email points into this record, so the object is freed only after the address has been
        // used.
        qob__free(o);
    }
    qob__free_object_list(users);
    return ok;
}

} // namespace

int qtl__email_addrs_via_class(int rights, tx_text_list **addresses, int *err)
{
    *err = 0;
    *addresses = nullptr;
    std::string selection;
    int known = 0;
    for (const MailRight &r : kMailRights)
        if ((rights & r.bit) != 0) {
            // Pairs add up: rights 0xC00 gives " right mail_inp_req right mail_int_err", which
            // only classes holding both match.
            selection.append(" right ").append(r.word);
            known |= r.bit;
        }
    if ((rights & ~known) != 0) return kd::fail(err, QTL_ERR_UNSUPPORTED_RIGHT);
    // Returns before the listing, because a selection without a right would not narrow the
    // classes.
    if (rights == 0) return 1;
    qob_object_list *classes = nullptr;
    if (!qob__enum(QOB_TYPE_CLASS, selection.c_str(), 0, &classes, err)) return 0;
    bool ok = true;
    for (int i = 0; ok && classes != nullptr && i < classes->count; i++)
        ok = add_class_users(classes->entries[i].uuid, addresses, err);
    qob__free_object_list(classes);
    // Drops the addresses gathered before the failure, so the caller gets no partial list.
    if (!ok) tx__free_text_list(addresses);
    return ok ? 1 : 0;
}
