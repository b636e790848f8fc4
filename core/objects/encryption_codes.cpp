/* The seven encryption code tables and the two look-ups over them. */
#include "core/objects/encryption_codes.h"

#include <cstring>

namespace
{

// One row of a table. Encoding searches by code and decoding by text; since -1 marks the last row,
// it can never be a real code.
struct Entry {
    int code;
    const char *text;
};

// Each table ends with code -1 and the empty text, which is what an unknown
// code encodes to.
const Entry kAlgorithm[] = {
    {QSE_ALG_AES128, "aes128"}, {QSE_ALG_AES192, "aes192"}, {QSE_ALG_AES256, "aes256"}, {-1, ""}};
// The long words come before the short ones, so code 1 is written as "passphrase" although "p" is
// read as well. Swapping rows would change what gets written.
const Entry kKeyType[] = {{QSE_KEY_TRANSPARENT, "transparent"},
                          {QSE_KEY_PASSPHRASE, "passphrase"},
                          {QSE_KEY_TRANSPARENT, "t"},
                          {QSE_KEY_PASSPHRASE, "p"},
                          {-1, ""}};
const Entry kPolicy[] = {{QSE_POLICY_ALLOWED, "allowed"},
                         {QSE_POLICY_REQUIRED, "required"},
                         {QSE_POLICY_ALLOWED, "a"},
                         {QSE_POLICY_REQUIRED, "r"},
                         {-1, ""}};
// Codes 0 and 1 are written "off" and "on", while "no" and "yes" are only read. "t" means
// transient here, not tape.
const Entry kState[] = {{QSE_STATE_OFF, "off"},
                        {QSE_STATE_ON, "on"},
                        {QSE_STATE_TRANSIENT, "transient"},
                        {QSE_STATE_FORCED_OFF, "forcedoff"},
                        {QSE_STATE_TAPE, "tape"},
                        {QSE_STATE_HARDWARE, "hardware"},
                        {QSE_STATE_TRANSIENT_HARDWARE, "transient_hardware"},
                        {QSE_STATE_ON, "yes"},
                        {QSE_STATE_OFF, "no"},
                        {QSE_STATE_TRANSIENT, "t"},
                        {QSE_STATE_FORCED_OFF, "f"},
                        {QSE_STATE_SOFTWARE_TAPE, "QUIL"},
                        {-1, ""}};
const Entry kAlgorithmUpper[] = {
    {QSE_ALG_AES128, "AES128"}, {QSE_ALG_AES192, "AES192"}, {QSE_ALG_AES256, "AES256"}, {-1, ""}};
const Entry kKeyTypeLong[] = {
    {QSE_KEY_TRANSPARENT, "transparent"}, {QSE_KEY_PASSPHRASE, "passphrase"}, {-1, ""}};
// Letter case carries meaning: "F" is off and "f" forced off, "H" is hardware and "h" transient
// hardware.
const Entry kStateLetter[] = {{QSE_STATE_OFF, "F"},           {QSE_STATE_ON, "Y"},
                              {QSE_STATE_TRANSIENT, "T"},     {QSE_STATE_FORCED_OFF, "f"},
                              {QSE_STATE_HARDWARE, "H"},      {QSE_STATE_TRANSIENT_HARDWARE, "h"},
                              {QSE_STATE_SOFTWARE_TAPE, "S"}, {-1, ""}};

// Gives null for an unknown table number, which both look-ups test for.
const Entry *table_of(int table)
{
    switch (table) {
    case QSE_IDMAP_ALGORITHM:
        return kAlgorithm;
    case QSE_IDMAP_KEY_TYPE:
        return kKeyType;
    case QSE_IDMAP_POLICY:
        return kPolicy;
    case QSE_IDMAP_STATE:
        return kState;
    case QSE_IDMAP_ALGORITHM_UPPER:
        return kAlgorithmUpper;
    case QSE_IDMAP_KEY_TYPE_LONG:
        return kKeyTypeLong;
    case QSE_IDMAP_STATE_LETTER:
        return kStateLetter;
    default:
        return nullptr;
    }
}

} // namespace

const char *qse__encode_idmap(int table, int code)
{
    const Entry *e = table_of(table);
    if (e == nullptr) return "";
    // Stops at the first row with the code or at the last row, whose empty text then serves as the
    // answer for an unknown code.
    while (e->code != -1 && e->code != code)
        e++;
    return e->text;
}

int qse__decode_idmap(int table, const char *text, int *code, int *err)
{
    *code = 0;
    *err = 0;
    const Entry *e = table_of(table);
    // The last row is never compared, so an empty text is refused like an unknown word. On failure
    // *code is 0, which is also a real code in these tables, so callers must go by the return
    // value.
    for (; e != nullptr && e->code != -1; e++)
        if (text != nullptr && std::strcmp(e->text, text) == 0) {
            *code = e->code;
            return 1;
        }
    *err = QSE_ERR_BAD_IDMAP_TOKEN;
    return 0;
}
