// What an extract decides from the encryption state of the image's label
// before it asks for a key.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

// The hook's signature has no context argument, so the captured text has to live at file scope.
std::string g_out_restore_key;

void capture_restore_key(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    // Appending lets a message that arrives in several calls be searched as one string; a single
    // piece is cut at 4095 characters by the buffer above.
    g_out_restore_key += buf;
}

TEST(RestoreKey, TheLabelsEncryptionStateDecidesWhetherAKeyIsNeeded)
{
    rj_job job{};
    const struct {
        const char *what;
        bool labelled;
        int state; // of the label
        bool job_key, encrypt_after;
        int status;
        // A substring that must appear in the output; null demands that nothing is printed at all.
        const char *text;
    } cases[] = {
        {"no label, key from the tape", false, 0, false, true, 89,
         "Expected to see backup image header for restore of"},
        {"no label, key from the job", false, 0, true, true, 0, nullptr},
        {"image not encrypted, key from the tape", true, QSE_STATE_OFF, false, false, 0, nullptr},
        {"image not encrypted, key from the job", true, QSE_STATE_FORCED_OFF, true, false, 0,
         "User specfied a decryption key, but tape specifies no encryption.\n"
         "Ignoring user specified decryption information.\n"},
        {"software encryption read from tape", true, QSE_STATE_SOFTWARE_TAPE, true, true, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd::qtar::Session &s = kd::qtar::session();
        // Every row starts with encryption on, so the false expected for the two unencrypted
        // images can only come from the call clearing it.
        s.encrypt = true;
        // Only whether this pointer is null varies between rows: the job stays zeroed and holds no
        // real key.
        s.job = c.job_key ? &job : nullptr;
        s.encryption_state = c.job_key ? QSE_STATE_ON : QSE_STATE_TAPE;
        char label[QVL_LABEL_SIZE] = {};
        // The label stores the state as a single letter, so the numeric code is mapped and its
        // first character kept.
        label[QVL_LB_ENC_STATE] = qse__encode_idmap(QSE_IDMAP_STATE_LETTER, c.state)[0];
        g_out_restore_key.clear();
        cvtermio_set_vprintf_func(capture_restore_key);
        EXPECT_EQ(qtar__restore_key(c.labelled ? label : nullptr, 0), c.status);
        cvtermio_set_vprintf_func(nullptr);
        const std::string &out = g_out_restore_key;
        EXPECT_EQ(s.encrypt, c.encrypt_after);
        if (c.text != nullptr)
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    // The session outlives this test while the job is a local, so resetting it drops the pointer
    // before that goes stale.
    kd::qtar::session() = kd::qtar::Session{};
}

} // namespace
