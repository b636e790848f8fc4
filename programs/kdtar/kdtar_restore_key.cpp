// The decryption key of an extract: what the image's label says of its
// encryption, the key fetched from the tape's client keystore or named by
// the job, and the check that the job's key is the one the image was
// written with.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/hex.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_restore.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

using kd::qtar::session;

constexpr int kDecryptFromVolume = 4;
constexpr int kTransientKey = 16;

// Hexadecimal text of exactly count bytes into out; false when it is not
// that.
bool from_hex(const char *text, unsigned char *out, size_t count)
{
    int size = static_cast<int>(count);
    return util__hex_to_bin(text, out, &size) && size == static_cast<int>(count);
}

// What the label says of the image's key.
struct LabelKey {
    bool present = false;
    int algorithm = 0;
    std::string algorithm_text, hash_text;
    uu_uuid client{};
    unsigned char hash[QSE_HASH_SIZE] = {}, salt[QSE_SALT_SIZE] = {};
};

LabelKey label_key(const char *label)
{
    LabelKey k;
    char text[48];
    qvl__label_text(label, QVL_LB_ENC_ALGORITHM, 11, text, sizeof text);
    k.algorithm_text = text;
    int err = 0;
    if (!qse__decode_idmap(QSE_IDMAP_ALGORITHM_UPPER, text, &k.algorithm, &err)) return k;
    qvl__label_text(label, QVL_LB_CLIENT_UUID, QVL_LW_UUID, text, sizeof text);
    if (!uu__from_string(&k.client, text, &err)) k.client = uu__nil;
    qvl__label_text(label, QVL_LB_ENC_HASH, 41, text, sizeof text);
    k.hash_text = text;
    if (!from_hex(text, k.hash, sizeof k.hash)) return k;
    qvl__label_text(label, QVL_LB_ENC_SALT, 33, text, sizeof text);
    from_hex(text, k.salt, sizeof k.salt);
    k.present = true;
    return k;
}

int fetch_failed(int err)
{
    const kd::qtar::Session &s = session();
    cverror("Encryption retrieve error for job %s - %s.\n",
            s.job_id.empty() ? "(none)" : s.job_id.c_str(), er__get_error(err));
    return QTAR_STATUS_ENCRYPTION;
}

// The key the image was written with, fetched as the tape or the job
// names it into *key, and checked against what the label says of it.
int fetch_and_check(const char *label, int state, int ignore_mismatch, bool from_tape, qse_key *key)
{
    const kd::qtar::Session &s = session();
    const LabelKey tape = label_key(label);
    const int transient = state == QSE_STATE_HARDWARE ? kTransientKey : 0;
    int err = 0;
    if (from_tape)
        return qse__get_key(&tape.client, tape.algorithm, tape.hash, transient, key, &err)
                   ? 0
                   : fetch_failed(err);
    const rj_job *job = s.job;
    const int job_transient =
        job->encryption == QSE_STATE_HARDWARE || job->encryption == QSE_STATE_TRANSIENT_HARDWARE
            ? kTransientKey
            : 0;
    // A key given for the job (a passphrase) is in the job's own one-time
    // keystore, which the request that made it named (its parent job when
    // it has one), never in the client's.
    const uu_uuid *owner = &s.client_uuid;
    if (job->encryption == QSE_STATE_TRANSIENT)
        owner = uu__compare(&job->parent_job_uuid, &uu__nil) == 0 ? &job->job_uuid
                                                                  : &job->parent_job_uuid;
    if (!qse__get_key(owner, job->algorithm, job->keyhash, job_transient, key, &err))
        return fetch_failed(err);
    if (tape.present) {
        if ((key->flags & QSE_KEY_UNSALTED) != 0 &&
            !qse__update_key(owner, key, tape.salt, QSE_UPDATE_SALT_HASH, &err)) {
            cverror("Unable to recompute hash of %s.\n",
                    qse__encode_idmap(QSE_IDMAP_ALGORITHM_UPPER, job->algorithm));
            return QTAR_STATUS_ENCRYPTION;
        }
        char hash_text[2 * QSE_HASH_SIZE + 1];
        util__bin_to_hex(key->hash, QSE_HASH_SIZE, hash_text, sizeof hash_text);
        return qtar__check_key_match(qse__encode_idmap(QSE_IDMAP_ALGORITHM_UPPER, job->algorithm),
                                     hash_text, tape.algorithm_text.c_str(), tape.hash_text.c_str(),
                                     ignore_mismatch);
    }
    if ((key->flags & QSE_KEY_UNSALTED) == 0) return 0;
    if (ignore_mismatch) {
        cvwarn("salt information not available.  Cannot verify encryption key.\n");
        return 0;
    }
    cverror("salt information not available.  Cannot verify encryption key.  Use "
            "--ignoremismatch option.\n");
    return QTAR_STATUS_ENCRYPTION;
}

} // namespace

extern "C" int qtar__restore_key(const char *label, int ignore_mismatch)
{
    kd::qtar::Session &s = session();
    const bool from_tape = s.encryption_state == kDecryptFromVolume || s.job == nullptr;
    if (label == nullptr) {
        if (!from_tape) return 0;
        cverror("Expected to see backup image header for restore of %s.\n",
                s.client.empty() ? "this image" : s.client.c_str());
        return QTAR_STATUS_ENCRYPTION;
    }
    const char letter[2] = {label[QVL_LB_ENC_STATE], 0};
    int state = QSE_STATE_OFF, err = 0;
    if (!qse__decode_idmap(QSE_IDMAP_STATE_LETTER, letter, &state, &err)) state = QSE_STATE_OFF;
    if (state == QSE_STATE_OFF || state == QSE_STATE_FORCED_OFF) {
        if (!from_tape) {
            cvprintf("User specfied a decryption key, but tape specifies no encryption.\n");
            cvprintf("Ignoring user specified decryption information.\n");
        }
        s.encrypt = false;
        return 0;
    }
    if (state == QSE_STATE_SOFTWARE_TAPE) return 0;
    qse_key key{};
    const int status = fetch_and_check(label, state, ignore_mismatch, from_tape, &key);
    // The system's own data service deciphers a software-encrypted image's
    // blocks with the key; a drive deciphers a hardware-encrypted one.
    if (status == 0 && (state == QSE_STATE_ON || state == QSE_STATE_TRANSIENT))
        qtarndmp__set_key(&key, state);
    if (status == 0 && (state == QSE_STATE_HARDWARE || state == QSE_STATE_TRANSIENT_HARDWARE)) {
        // The drive gets the key each time the mover takes the tape over
        // and loses it when kdtar takes the tape back; the session wipes
        // its copy after the transfer.
        qtarndmp__set_drive_key(&key);
        kd::qtar::archive_state().encryption_kind = kd::qtar::kEncryptHardware;
    }
    explicit_bzero(&key, sizeof key);
    return status;
}
