/*
 * Checks the word tables for encryption settings in both directions. The table number decides what
 * a word means: "t" is transparent among the key types but transient among the states. A code or
 * table number without an entry encodes to an empty string. A word that does not decode gives a
 * zero return, QSE_ERR_BAD_IDMAP_TOKEN and a code of 0, and case matters, so "AES128" is found
 * only in the upper-case algorithm table.
 */
#include "core/objects/encryption_codes.h"

#include <gtest/gtest.h>

namespace
{

TEST(EncryptionCodes, Encode)
{
    struct Case {
        int table, code;
        const char *text;
    } cases[] = {
        {QSE_IDMAP_ALGORITHM, QSE_ALG_AES192, "aes192"},
        {QSE_IDMAP_ALGORITHM_UPPER, QSE_ALG_AES192, "AES192"},
        {QSE_IDMAP_STATE, QSE_STATE_ON, "on"}, // never the later "yes"
        {QSE_IDMAP_STATE, QSE_STATE_SOFTWARE_TAPE, "QUIL"},
        {QSE_IDMAP_STATE_LETTER, QSE_STATE_SOFTWARE_TAPE, "S"},
        {QSE_IDMAP_KEY_TYPE, QSE_KEY_PASSPHRASE, "passphrase"},
        {QSE_IDMAP_ALGORITHM, 3, ""},
        {QSE_IDMAP_ALGORITHM, -1, ""},
        {0, 0, ""},
        {8, 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(qse__encode_idmap(c.table, c.code), c.text) << c.table << " " << c.code;
}

TEST(EncryptionCodes, Decode)
{
    struct Case {
        int table;
        const char *text;
        int code; // -1: fails
    } cases[] = {
        {QSE_IDMAP_KEY_TYPE, "t", QSE_KEY_TRANSPARENT},
        {QSE_IDMAP_STATE, "t", QSE_STATE_TRANSIENT},
        {QSE_IDMAP_KEY_TYPE_LONG, "t", -1},
        {QSE_IDMAP_ALGORITHM, "AES128", -1},
        {QSE_IDMAP_ALGORITHM_UPPER, "AES128", QSE_ALG_AES128},
        {QSE_IDMAP_STATE, "yes", QSE_STATE_ON},
        {QSE_IDMAP_STATE_LETTER, "f", QSE_STATE_FORCED_OFF},
        {QSE_IDMAP_STATE_LETTER, "F", QSE_STATE_OFF},
        {QSE_IDMAP_POLICY, "req", -1}, // no abbreviations
        {QSE_IDMAP_POLICY, "", -1},    // the end entry is no word
        {0, "aes192", -1},
        {8, "aes192", -1},
    };
    for (const Case &c : cases) {
        // Both start at 99, a value no case expects, so the checks below also prove that the call
        // writes the code and the error on success and on failure alike.
        int code = 99, err = 99;
        int ok = qse__decode_idmap(c.table, c.text, &code, &err);
        EXPECT_EQ(ok != 0, c.code >= 0) << c.table << " " << c.text;
        EXPECT_EQ(err, c.code >= 0 ? 0 : int(QSE_ERR_BAD_IDMAP_TOKEN)) << c.table << " " << c.text;
        EXPECT_EQ(code, c.code >= 0 ? c.code : 0) << c.table << " " << c.text;
    }
}

} // namespace
