/* The key wallet's secret store: entry records, storing, reading and
 * removing secrets. The record layout is in core/security/README.md. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace
{

// The sum is 3 for the head, 3 for the "e" header, 3 + 16 for the digest and 3 + 20 for the time,
// which makes 48.
constexpr int kRecordOverhead = 48; // "*" N, "e" L, "f" 16 digest, "g" 20 time
// Base64 turns 3 bytes into 4 characters, so 3072 bytes become exactly the 4096 of kTextMax.
// Change the two together.
constexpr int kRecordMax = 3072;
constexpr int kTextMax = 4096;
constexpr int kDigestSize = 16;
// A stamp such as 2024/01/02.03:04:05 has 19 characters, and a zero byte fills the twentieth.
constexpr int kTimeTextSize = 20;
constexpr int kTimeTextMax = 128;

// Wipes a byte buffer before it goes.
struct WipedBytes {
    // The size is fixed here. Growing the vector later could move the bytes and release the old
    // block without passing through the destructor.
    explicit WipedBytes(size_t n) : bytes(n) {}
    ~WipedBytes() { memset(bytes.data(), 0, bytes.size()); }
    std::vector<unsigned char> bytes;
};

// Stores the low byte first: 300 becomes 0x2c, 0x01, and get16 reads it back as 44 + 256.
void put16(unsigned char *p, int v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

int get16(const unsigned char *p)
{
    return p[0] | (p[1] << 8);
}

bool days_fit(int year, int month, int day)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // Century years are leap years only when 400 divides them: 2000 has a 29 February, 1900
    // doesn't.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The store time of a "g" item, in seconds; false when it does not parse.
bool parse_time(const unsigned char *text, int length, int64_t *seconds)
{
    // The length must not exceed kTimeTextMax, which read_entry checks first. The copy adds the
    // terminator sscanf needs, since the item need not have one.
    char buf[kTimeTextMax + 1];
    memcpy(buf, text, static_cast<size_t>(length));
    buf[length] = '\0';
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (sscanf(buf, "%d/%d/%d.%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
    // Two-digit years are placed between 1971 and 2070: 70 becomes 2070 and 71 becomes 1971.
    if (y >= 0 && y < 100) y += y < 71 ? 2000 : 1900;
    // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
    if (!days_fit(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return false;
    struct tm tm {
    };
    // struct tm counts years from 1900 and months from 0, so 2024/03 is stored as 124 and 2.
    // timegm reads the fields as UTC, matching the gmtime_r in put_secret.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// Checks a decoded entry and takes its secret. Returns 0, QZN_ERR_OVERFLOW
// or QZN_ERR_SECRET_LOAD.
int read_entry(const unsigned char *rec, int n, void *buf, int *length, int64_t *stored_time)
{
    // Walks the items that follow the 3-byte head. Their order is free, an unknown type is
    // skipped, and a repeated one replaces the earlier.
    const unsigned char *secret = nullptr, *digest = nullptr;
    int secret_length = 0;
    for (int at = 3; at < n;) {
        if (n - at < 3) return QZN_ERR_SECRET_LOAD;
        int type = rec[at], item = get16(rec + at + 1);
        const unsigned char *value = rec + at + 3;
        // The item must end within the record, so value can be read over its whole length.
        if (item > n - at - 3) return QZN_ERR_SECRET_LOAD;
        if (type == 'e') {
            // On entry *length is the size of buf. A secret that doesn't fit ends the read with
            // buf and *length unchanged.
            if (item > *length) return QZN_ERR_OVERFLOW;
            secret = value;
            secret_length = item;
        } else if (type == 'f') {
            if (item != kDigestSize) return QZN_ERR_SECRET_LOAD;
            digest = value;
        } else if (type == 'g') {
            if (item > kTimeTextMax) return QZN_ERR_SECRET_LOAD;
            // The time is parsed only for a caller that asks for it, so a malformed stamp doesn't
            // stop the others from reading the secret.
            if (stored_time != nullptr && !parse_time(value, item, stored_time))
                return QZN_ERR_SECRET_LOAD;
        }
        at += 3 + item;
    }
    if (secret == nullptr || digest == nullptr) return QZN_ERR_SECRET_LOAD;
    unsigned char check[SL_DIGEST_MAX_SIZE];
    int check_length = 0;
    // The digest is recomputed over the secret and compared before anything is copied to buf, so a
    // damaged record yields no data.
    if (sl_digest(SL_DIGEST_MD5, secret, secret_length, check, &check_length) != 0 ||
        check_length != kDigestSize || memcmp(check, digest, kDigestSize) != 0)
        return QZN_ERR_SECRET_LOAD;
    memcpy(buf, secret, static_cast<size_t>(secret_length));
    *length = secret_length;
    return 0;
}

bool open_key_wallet(const char *password, kd::qzn::Wallet &w, std::string &dir, int *err)
{
    return kd::qzn::key_wallet_dir(dir, false, err) && kd::qzn::open_wallet(dir, password, w, err);
}

} // namespace

// Builds the record and sets it in the open wallet; qzn__store_key then saves the wallet with
// store_both_forms. The length must not be negative, which that caller checks.
bool kd::qzn::put_secret(sl_wallet *w, const char *alias, const void *secret, int length,
                         bool overwrite, int *err)
{
    int present = 0;
    if (sl_contains_alias(w, alias, &present) != 0) return kd::qzn::fail(err, QZN_ERR_SECRET_STORE);
    if (present && !overwrite) return kd::qzn::fail(err, QZN_ERR_KEY_EXISTS);
    // The longest secret is 3072 - 48 = 3024 bytes.
    if (length + kRecordOverhead > kRecordMax) return kd::qzn::fail(err, QZN_ERR_OVERFLOW);
    const int n = length + kRecordOverhead;
    // For a secret of 10 bytes n is 58: the head is at 0, "e" at 3 with its data at 6, "f" at 16
    // with the digest at 19, and "g" at 35 with the time at 38, ending at 57.
    WipedBytes rec(static_cast<size_t>(n));
    unsigned char *p = rec.bytes.data();
    p[0] = '*';
    put16(p + 1, n);
    p[3] = 'e';
    put16(p + 4, length);
    memcpy(p + 6, secret, static_cast<size_t>(length));
    p += 6 + length;
    p[0] = 'f';
    put16(p + 1, kDigestSize);
    int digest_length = 0;
    unsigned char digest[SL_DIGEST_MAX_SIZE];
    if (sl_digest(SL_DIGEST_MD5, secret, length, digest, &digest_length) != 0 ||
        digest_length != kDigestSize)
        return kd::qzn::fail(err, QZN_ERR_SECRET_STORE);
    memcpy(p + 3, digest, kDigestSize);
    p += 3 + kDigestSize;
    p[0] = 'g';
    put16(p + 1, kTimeTextSize);
    time_t now = time(nullptr);
    struct tm tm {
    };
    gmtime_r(&now, &tm);
    char stamp[80];
    snprintf(stamp, sizeof stamp, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    memset(p + 3, 0, kTimeTextSize);
    // At most 19 characters are copied over the zeros, so the item ends in a zero byte.
    memcpy(p + 3, stamp, strnlen(stamp, kTimeTextSize - 1));
    WipedBytes text(static_cast<size_t>(kTextMax + 1));
    int text_length = 0;
    if (sl_base64_encode(rec.bytes.data(), n, reinterpret_cast<char *>(text.bytes.data()),
                         kTextMax + 1, &text_length) != 0 ||
        sl_set_secret(w, alias, text.bytes.data(), text_length) != 0)
        return kd::qzn::fail(err, QZN_ERR_SECRET_STORE);
    return true;
}

// A length of 0 is accepted and stores an empty secret.
int qzn__store_key(const char *password, const char *alias, const void *data, int length,
                   int overwrite, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0' || alias == nullptr || *alias == '\0' ||
        data == nullptr || length < 0)
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    kd::qzn::Wallet w;
    std::string dir;
    if (!open_key_wallet(password, w, dir, err)) return 0;
    // QZN_OVERWRITE is the one value that replaces an existing secret; with any other, an alias in
    // use is refused and the wallet isn't saved.
    if (!kd::qzn::put_secret(w.get(), alias, data, length, overwrite == QZN_OVERWRITE, err))
        return 0;
    return kd::qzn::store_both_forms(dir, w.get(), password, err);
}

// *length is the size of buf on entry and the length of the secret on success. Unlike storing and
// deleting, this leaves a null or empty password to open_wallet.
int qzn__retrieve_key(const char *password, const char *alias, void *buf, int *length,
                      int64_t *stored_time, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (alias == nullptr || buf == nullptr || length == nullptr || *length < 0)
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    kd::qzn::Wallet w;
    std::string dir;
    if (!open_key_wallet(password, w, dir, err)) return 0;
    int text_length = 0;
    if (sl_get_secret_length(w.get(), alias, &text_length) != 0)
        return kd::qzn::fail(err, QZN_ERR_NO_KEY);
    // At least 4 characters are needed, because the head is decoded from the first base64 group
    // below.
    if (text_length > kTextMax || text_length < 4) return kd::qzn::fail(err, QZN_ERR_SECRET_LOAD);
    WipedBytes text(static_cast<size_t>(text_length));
    if (sl_get_secret(w.get(), alias, text.bytes.data(), text_length, &text_length) != 0)
        return kd::qzn::fail(err, QZN_ERR_SECRET_LOAD);
    const char *t = reinterpret_cast<const char *>(text.bytes.data());
    unsigned char head[3];
    int n = 0;
    // Four characters decode to three bytes, just the "*" and the record's length, so both are
    // known before the whole text is decoded.
    if (sl_base64_decode(t, 4, head, sizeof head, &n) != 0 || n != 3 || head[0] != '*')
        return kd::qzn::fail(err, QZN_ERR_SECRET_LOAD);
    const int total = get16(head + 1);
    WipedBytes rec(static_cast<size_t>(kTextMax));
    // The decoded size must equal the length in the head, so a cut or extended record is refused
    // before read_entry walks it.
    if (total > kTextMax || sl_base64_decode(t, text_length, rec.bytes.data(), kTextMax, &n) != 0 ||
        n != total)
        return kd::qzn::fail(err, QZN_ERR_SECRET_LOAD);
    int rc = read_entry(rec.bytes.data(), total, buf, length, stored_time);
    return rc == 0 ? 1 : kd::qzn::fail(err, rc);
}

int qzn__delete_key(const char *password, const char *alias, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0' || alias == nullptr || *alias == '\0')
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    kd::qzn::Wallet w;
    std::string dir;
    if (!open_key_wallet(password, w, dir, err)) return 0;
    int rc = sl_delete_secret(w.get(), alias);
    // A missing alias gets its own code, apart from other failures. In both cases the wallet isn't
    // saved again.
    if (rc == SL_ERR_NO_ALIAS) return kd::qzn::fail(err, QZN_ERR_NO_KEY);
    if (rc != 0) return kd::qzn::fail(err, QZN_ERR_SECRET_DELETE);
    // The secret is gone from the open wallet at this point; this step carries the removal over to
    // the stored forms.
    return kd::qzn::store_both_forms(dir, w.get(), password, err);
}
