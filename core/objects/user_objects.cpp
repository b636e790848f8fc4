/* User objects: the module, the user record's copy, selection and release,
 * and the set-up of the user type with the object store. */
#include "core/objects/user_objects.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/internal/user_objects_internal.h"

#include "core/objects/class_objects.h"
#include "core/objects/object_repository.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/crypto/block_cipher.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

#include <cstring>
#include <string>

namespace
{

// The rows come from the same QUS_ERRORS list as the enum in the header, so a code added there
// reaches both. The {0, nullptr} row closes the table, which is registered without a count.
const er_table_row qus_error_table[] = {QUS_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QusModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QUS, QUS_VERSION>;

const char kNameTag[] = "CVqus/user name";
const char kDefaultName[] = "New-User";
const char kCopiedEmailTag[] = "QUSp/email";

using kd::fail;
using kd::qus::user_of;

// A compiled selection: every bit of mask set in the user's flags, the
// class (unless nil) and a preauthorisation of the host (unless nil).
struct Selection {
    // All three conditions must hold together. A zero mask and two nil uuids set no condition, so
    // such a selection matches every user.
    uint32_t mask;
    uu_uuid class_uuid;
    uu_uuid host;
};
// The compiled selection is kept in a state buffer of the object store, so a new field must still
// fit in QOB_SELECTION_STATE bytes.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);

int name_cb(qob_object *object, char **name, int *allocated, int *err)
{
    *err = 0;
    *allocated = 0;
    // A rename without a new name leaves the name as it is.
    if (object != nullptr && *name == nullptr) return 1;
    // Reached with a name to check, or with neither object nor name, the case kDefaultName is
    // passed for.
    return kd::qob::name_or_default(QOB_TYPE_USER, kDefaultName, kNameTag, QUS_ERR_INVALID_NAME,
                                    name, allocated, err);
}

// Serves both copy and update: the packed form never carries the hash, so
// an update without one keeps the stored hash.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qus_user *d = user_of(destination);
    const qus_user *s = user_of(source);
    // With source and destination the same, the steps below would free the email and lists they
    // are to read from.
    if (d == s) return 1;
    d->flags = s->flags;
    d->class_uuid = s->class_uuid;
    std::memcpy(d->legacy_password, s->legacy_password, sizeof d->legacy_password);
    std::memcpy(d->salt, s->salt, sizeof d->salt);
    std::memcpy(d->unix_name, s->unix_name, sizeof d->unix_name);
    std::memcpy(d->unix_group, s->unix_group, sizeof d->unix_group);
    std::memcpy(d->given_name, s->given_name, sizeof d->given_name);
    if (s->hash[0] != '\0') std::memcpy(d->hash, s->hash, sizeof d->hash);

    // The new email and domain list are both built before the old ones are released, so running
    // out of memory here leaves the destination's own two in place.
    char *email = nullptr;
    if (s->email != nullptr && (email = tx__malloc_and_copy(kCopiedEmailTag, s->email)) == nullptr)
        return fail(err, QUS_ERR_NO_MEMORY);
    tx_text_list *domains = nullptr;
    int lerr = 0;
    if (!tx__copy_text_list(s->domains, &domains, &lerr)) {
        mm__free(kCopiedEmailTag, email);
        return fail(err, QUS_ERR_NO_MEMORY);
    }
    mm__free(QUS_EMAIL_TAG, d->email);
    d->email = email;
    tx__free_text_list(&d->domains);
    d->domains = domains;

    // The old list goes first and the copies are linked one by one. If memory runs out midway,
    // those already made hang from d->preauth, where free_cb finds them.
    kd::qus::free_preauths(&d->preauth);
    for (const qus_preauth *e = s->preauth; e != nullptr; e = e->next) {
        auto *copy = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
        if (copy == nullptr) return fail(err, QUS_ERR_NO_MEMORY);
        *copy = *e;
        // Each copy goes to the front, so a, b, c becomes c, b, a. That is harmless because the
        // order of the entries carries no meaning.
        copy->next = d->preauth;
        d->preauth = copy;
    }
    return 1;
}

// Releases what the record points to and leaves the record itself alone. The email and both lists
// end up null.
void free_cb(qob_object *object)
{
    qus_user *u = user_of(object);
    // Every copy of a user holds its password forms: none outlives it in
    // released memory.
    explicit_bzero(u->hash, sizeof u->hash);
    explicit_bzero(u->legacy_password, sizeof u->legacy_password);
    tx__free_text_list(&u->domains);
    mm__free(QUS_EMAIL_TAG, u->email);
    u->email = nullptr;
    kd::qus::free_preauths(&u->preauth);
}

// The uuid of the word after a keyword into *u; false for a missing or
// malformed one.
bool selection_uuid(const tx_text_list *words, int &i, uu_uuid *u)
{
    // A keyword that is the last word has no value to read.
    if (i + 1 >= words->count) return false;
    int uerr = 0;
    // The index is the caller's own, so stepping it here makes the loop in parse_selection pass
    // over the uuid: with "classuuid" at 1, i becomes 2 and the loop goes on at 3.
    return uu__from_string(u, words->entries[++i], &uerr) != 0;
}

// The words of a selection: "ndmp", "classuuid <uuid>", "preauth_huuid
// <uuid>", "class <name>". 0 or QUS_ERR_BAD_SELECTION.
int parse_selection(const tx_text_list *words, Selection &sel)
{
    int code = 0;
    // Stops at the first error. A null list leaves sel as it was and gives 0, and a repeated
    // keyword replaces the earlier uuid.
    for (int i = 0; words != nullptr && i < words->count && code == 0; i++) {
        const std::string word = words->entries[i];
        if (word == "ndmp") {
            sel.mask |= QUS_FLAG_NDMP;
        } else if (word == "classuuid") {
            if (!selection_uuid(words, i, &sel.class_uuid)) code = QUS_ERR_BAD_SELECTION;
        } else if (word == "preauth_huuid") {
            // "class" without a following word fails this test and falls through to the bad
            // selection below.
            if (!selection_uuid(words, i, &sel.host)) code = QUS_ERR_BAD_SELECTION;
        } else if (word == "class" && i + 1 < words->count) {
            qob_object *cls = nullptr;
            // The fetch reports into code, so its own error ends the loop and is returned as it
            // is.
            if (qob__fetch_by_name(QOB_TYPE_CLASS, words->entries[++i], &cls, &code)) {
                sel.class_uuid = cls->uuid;
                // Only the uuid is kept, so the fetched class is given back at once.
                qob__free(cls);
            }
        } else {
            code = QUS_ERR_BAD_SELECTION;
        }
    }
    return code;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(selection, state, parse_selection, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    const qus_user *u = user_of(object);
    // A nil uuid means the selection names no class, and the test is skipped.
    if (uu__compare(&sel.class_uuid, &uu__nil) != 0 &&
        uu__compare(&sel.class_uuid, &u->class_uuid) != 0)
        return 0;
    if (uu__compare(&sel.host, &uu__nil) != 0) {
        // One entry with exactly this host is enough. An entry whose nil host stands for any host
        // does not count as a match.
        const qus_preauth *e = u->preauth;
        while (e != nullptr && uu__compare(&e->host, &sel.host) != 0)
            e = e->next;
        if (e == nullptr) return 0;
    }
    // Every selected bit must be set, and others may be: mask 4 matches flags 5 (5 & 4 = 4) but
    // not flags 1.
    return (u->flags & sel.mask) == sel.mask ? 1 : 0;
}

// Returns 1 with the class uuid, or 0 for a null object, another type or a user without a class.
// The type is checked before the cast, which relies on the header being the first member of
// qus_user.
int user_class(const qob_object *user, uu_uuid *class_uuid)
{
    if (user == nullptr || user->type != QOB_TYPE_USER) return 0;
    *class_uuid = reinterpret_cast<const qus_user *>(user)->class_uuid;
    return uu__compare(class_uuid, &uu__nil) != 0 ? 1 : 0;
}

// Update shares copy_cb, so a change to it affects both operations.
constexpr qob_callbacks kCallbacks{
    .name = name_cb,
    .copy = copy_cb,
    .parse_line = kd::qus::parse_line_cb,
    .write_lines = kd::qus::write_lines_cb,
    .update = copy_cb,
    .pack = kd::qus::pack_cb,
    .unpack = kd::qus::unpack_cb,
    .compile_selection = compile_selection_cb,
    .match_selection = match_selection_cb,
    .free = free_cb,
    .fetch_supp = nullptr,
    .del = nullptr,
    .packed_size = kd::qus::packed_size_cb,
};

using Registration =
    kd::qob::TypeRegistration<QusModule, qus_user, QOB_TYPE_USER, QUS_FORMAT_VERSION, kCallbacks>;

} // namespace

namespace kd::qus
{

// Reads each successor before freeing its node and leaves *head null, so the caller can build a
// new list on it directly, as copy_cb does, or call again without effect.
void free_preauths(qus_preauth **head)
{
    while (*head != nullptr) {
        qus_preauth *next = (*head)->next;
        mm__free(QUS_PREAUTH_TAG, *head);
        *head = next;
    }
}

} // namespace kd::qus

int qus__init(void)
{
    // The modules start from the lowest up, and the error table is registered once er__init has
    // run. qus__term ends them in exactly the reverse order, so a module added here needs its
    // counterpart at the mirrored place there.
    return QusModule::init([](kd::qob::TypeSetups &) {
        mm__init();
        er__init();
        tx__init();
        uu__init();
        cry__init();
        qcl__init();
        qob__init();
        qor__init();
        qzn__init();
        cvu__init();
        er__register("qus", "KD users manager", qus_error_table);
    });
}

void qus__term(void)
{
    QusModule::term([](kd::qob::TypeSetups &s) {
        // A local setup still in force has left user_class with the object store. It is withdrawn
        // before the registration ends and while the store is still up.
        if (s.local > 0) qob__set_user_class_cb(nullptr);
        Registration::end(s);
        cvu__term();
        qzn__term();
        qor__term();
        qob__term();
        qcl__term();
        cry__term();
        uu__term();
        tx__term();
        er__term();
        mm__term();
    });
}

int qus__local_setup(int *err)
{
    // The store gets user_class only once the type is registered. Nested setups hand over the same
    // function again, which changes nothing.
    if (!Registration::local_setup(err)) return 0;
    qob__set_user_class_cb(user_class);
    return 1;
}

int qus__local_teardown(int *err)
{
    kd::qob::TypeSetups *s = QusModule::state();
    // The count is read before the teardown below lowers it, so 1 means this call ends the last
    // setup. With two in force the first teardown keeps the callback and the second removes it.
    // The state is null when the module is not initialised.
    if (s != nullptr && s->local == 1) qob__set_user_class_cb(nullptr);
    return Registration::local_teardown(err);
}

int qus__rpc_setup(int *err)
{
    // No class callback is set here: the rights check belongs to the local setup alone.
    return Registration::rpc_setup(err);
}

int qus__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}
