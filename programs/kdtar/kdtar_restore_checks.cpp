// What the restore driver checks of an image's label before any data move:
// where an index may start, who may read the image, and whether the job's
// key is the one the image was written with.
#include <strings.h>

#include <cstring>

#include "core/messaging/message_output.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

// The label's uuid field at, false when it holds none.
bool label_uuid(const char *label, int at, uu_uuid *out)
{
    char text[QVL_LW_UUID + 1];
    qvl__label_text(label, at, QVL_LW_UUID, text, sizeof text);
    int err = 0;
    // A blank field, text that does not parse and the nil uuid all count as no uuid, so a zeroed
    // id can't match another zeroed id.
    return text[0] != 0 && uu__from_string(out, text, &err) && uu__compare(out, &uu__nil) != 0;
}

// A usable owner uuid decides alone: if it differs from the user's, the answer is no, even when
// the names agree. The name is compared only when the label yields no uuid.
bool is_owner(const qob_object *user, const char *label)
{
    uu_uuid owner{};
    if (label_uuid(label, QVL_LB_OWNER_UUID, &owner)) return uu__compare(&owner, &user->uuid) == 0;
    // Labels written before owners had uuids name them only.
    char name[QVL_LW_TEXT + 1];
    qvl__label_text(label, QVL_LB_OWNER, QVL_LW_TEXT, name, sizeof name);
    return user->name != nullptr && name[0] != 0 && std::strcmp(name, user->name) == 0;
}

} // namespace

extern "C" int qtar__restore_label_check(const char *label, int z_count, int index, int given)
{
    if (label != nullptr) {
        // Only an index is held to the first section here: section 2 with index set is refused,
        // while the same label without it returns 0.
        if (index && qvl__label_number(label, QVL_LB_SECTION, QVL_LW_NUMBER) > 1) {
            cverror("index creation must start with first section of backup image\n");
            return QTAR_STATUS_NOT_FIRST_SECTION;
        }
        return 0;
    }
    if (z_count >= 2) cvprintf("\nno label in backup image\n");
    // With no label, nothing shows which volume this is, so the image passes only if the caller
    // named none.
    return given ? QTAR_STATUS_NOT_FIRST_SECTION : 0;
}

extern "C" int qtar__image_access_allowed(int level, const qob_object *user,
                                          const uu_uuid *user_class, const char *label)
{
    switch (level) {
    case QCL_ACCESS_ALL:
        return 1;
    case QCL_ACCESS_OWNER:
        return is_owner(user, label);
    case QCL_ACCESS_CLASS: {
        uu_uuid owner_class{};
        // There is no fallback to names at this level: a label without a class uuid is refused,
        // even to the image's owner.
        return label_uuid(label, QVL_LB_CLASS_UUID, &owner_class) &&
               uu__compare(&owner_class, user_class) == 0;
    }
    }
    // A level that matches no case is refused.
    return 0;
}

extern "C" int qtar__check_image_access(const char *label, const qob_object *user)
{
    // The type test must come before the cast to qus_user below, which reads class_uuid.
    if (user == nullptr || user->type != QOB_TYPE_USER) {
        cverror("backup image owner is not available, can't check backup image access rights\n");
        return QTAR_STATUS_INTERNAL;
    }
    const auto *u = reinterpret_cast<const qus_user *>(user);
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &u->class_uuid, &object, &err)) {
        cverror("can't read class object object for user %s\n", user->name ? user->name : "?");
        return QTAR_STATUS_INTERNAL;
    }
    const auto *c = reinterpret_cast<const qcl_class *>(object);
    char piece[QVL_LW_TEXT + 1];
    qvl__label_text(label, QVL_LB_DB_PIECE, QVL_LW_TEXT, piece, sizeof piece);
    // A label that names a database piece is judged by the class's tervane level, any other by
    // file_system, so one user may read one kind and not the other.
    const int level = piece[0] != 0 ? c->tervane : c->file_system;
    const int allowed = qtar__image_access_allowed(level, user, &u->class_uuid, label);
    // c points into object, so the level is taken from it before this call.
    qob__free(object);
    if (allowed) return 0;
    cverror("user %s has insufficient privileges to access this backup image.\n",
            user->name ? user->name : "?");
    return QTAR_STATUS_IMAGE_ACCESS;
}

extern "C" int qtar__check_key_match(const char *job_algorithm, const char *job_hash,
                                     const char *label_algorithm, const char *label_hash,
                                     int ignore)
{
    const char *what = nullptr;
    // The algorithm is compared first and exactly; the hash is hexadecimal text, so "AB" and "ab"
    // agree. Only the first difference found is reported.
    if (std::strcmp(job_algorithm, label_algorithm) != 0)
        what = "algorithm";
    else if (strcasecmp(job_hash, label_hash) != 0)
        what = "keyhash";
    if (what == nullptr) return 0;
    // Returning 0 here lets qtar__restore_key go on to install the job's key despite the mismatch.
    if (ignore) {
        cvwarn("user supplied %s does not match tape %s.  \nAttempting restore with supplied %s\n",
               what, what, what);
        return 0;
    }
    cverror("user supplied %s does not match tape %s.  \n"
            "If tape information is valid, use --ignoremismatch option.\n",
            what, what);
    return QTAR_STATUS_ENCRYPTION;
}
