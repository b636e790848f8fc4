/* The host identity file, the host and device description files and the
 * certificate files, all read and written through the file cache. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/memory/memory.h"

namespace
{

// Reads and writes small files of labelled text lines, and whole certificate files, as entries of
// the file cache. Readers hold the cached file in an Entry, walk its lines token by token and fill
// a struct; a missing file is an error to them. Writers build their lines first, then take or
// create the file and replace its whole content. Certificate data skips the line format and goes
// in as one block. Functions returning int give 1 for success and 0 for failure, with the reason
// in *err.
const char kHostInfoTag[] = "CVcvcf/host info";
const char kDeviceInfoTag[] = "CVcvcf/device info";

// Where a description value starts (the label padded to this width).
constexpr int kLabelWidth = 20;
// Where an identity value starts, less its separating blank.
constexpr int kIdTagWidth = 27;
// This bounds lines read as well as lines built. When reading descriptions, each_labelled skips
// longer lines; when writing, snprintf cuts them at 1023 characters.
constexpr int kLineMax = 1024;

// The order is the index order of cvcf_host_info::text and of the values given to
// cvcf__write_host_info, so moving a label changes which field it fills. The colon is part of the
// label because readers compare the whole token.
const char *const kHostLabels[CVCF_HOST_INFO_COUNT] = {
    "host name:", "os name:",       "os release:",     "os version:",     "machine:",
    "serial:",    "server vendor:", "server product:", "server revision:"};

const char kVendorLabel[] = "vendor:";
const char kProductLabel[] = "product:";
const char kPromLabel[] = "prom:";
const char kVendorUniqueLabel[] = "vendor unique:";
const char kSerialLabel[] = "serial:";

// Owns one reference to a cached file and gives it back on every return path. Pass it by
// reference, since a copy would give the same file back twice.
struct Entry {
    cvcf_cached_file *file = nullptr;
    ~Entry()
    {
        // A local error variable keeps the release from overwriting the error the caller is about
        // to report.
        int err = 0;
        if (file != nullptr) cvcf__free_cached_file(file, 0, &err);
    }
};

// Takes the cached file of (kind, name) on host, creating it when absent.
int take_or_create(const cvd_cdesc *host, int kind, const char *name, Entry &e, int *err)
{
    if (cvcf__cache_file(host, kind, name, &e.file, err)) return 1;
    // Only "no such file" leads to creation; any other failure is returned with *err as the cache
    // set it.
    if (*err != ER_SYSTEM_BASE + ENOENT) return 0;
    return cvcf__new_file(host, kind, name, nullptr, &e.file, err);
}

// Empties the file, inserts lines and writes it back.
int write_lines(Entry &e, const std::string *lines, size_t count, int *err)
{
    // The write is a full replacement, so a line that is not among the given ones disappears from
    // the file. A failed insert returns before cvcf__update is reached.
    cvcf__inv_file_data(e.file);
    for (size_t i = 0; i < count; ++i)
        if (!cvcf__insert_line(e.file, lines[i].c_str(), err)) return 0;
    return cvcf__update(e.file, err);
}

// The format adds a blank after the padded tag, so a tag longer than the width still stays apart
// from its value. A tag of 10 characters becomes 11 with its colon, is padded to 27, and the value
// starts at offset 28.
std::string id_line(int param, const char *value)
{
    char line[kLineMax];
    std::snprintf(line, sizeof line, "%-*s %s", kIdTagWidth,
                  (std::string(cvcf__param_to_tag(param)) + ":").c_str(), value);
    return line;
}

// "vendor:" has 7 characters and gets 13 blanks, so its value starts at offset 20. No separating
// blank is added, so a label must be shorter than kLabelWidth; the longest here, "server
// revision:", has 16 characters.
std::string labelled(const char *label, const char *value)
{
    char line[kLineMax];
    std::snprintf(line, sizeof line, "%-*s%s", kLabelWidth, label, tx__tokenize(value));
    return line;
}

// Calls take(label, value) for each line of file with two tokens.
template <typename Take> int each_labelled(cvcf_cached_file *file, Take take, int *err)
{
    cvcf__rewind(file);
    // The tokenizer is given no buffer length, so each token buffer is as large as the line it is
    // cut from.
    char line[kLineMax], label[kLineMax], value[kLineMax];
    int rerr = 0;
    for (;;) {
        if (!cvcf__next_line(file, line, sizeof line, &rerr)) {
            // End of file is the normal way out of the loop and counts as success; the error stays
            // in rerr and does not reach the caller.
            if (rerr == CVCF_ERR_EOF) return 1;
            if (rerr == CVCF_ERR_LINE_TOO_LONG) continue;
            return kd::cvcf::fail(err, rerr);
        }
        tx_token_state st{};
        st.cursor = line;
        // Labels such as "host name:" contain a blank, and callers compare them whole, so the
        // first token has to run up to the colon under these flags.
        st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
        int terr = 0;
        // A blank line, or a label without a value, is passed over and does not fail the read;
        // terr is dropped for that reason.
        if (!tx__next_token_int(&st, label, &terr) || !tx__next_token_int(&st, value, &terr))
            continue;
        take(label, value);
    }
}

// Turns a UUID into the name under which the cache keeps that object's file. The callers provide
// CVCF_OBJ_REL_LEAF_AT + 1 bytes.
void object_name(const uu_uuid *uuid, char *buf)
{
    cvcf__make_obj_rel_path(uuid, nullptr, buf);
}

int write_whole(const cvd_cdesc *host, int kind, const char *name, const void *data, int length,
                int *err)
{
    // Files created under this mask get no group or other permissions: a requested mode of 0666
    // becomes 0600. The mask belongs to the whole process, so no return may be added before it is
    // put back.
    mode_t old = umask(077);
    Entry e;
    int ok = take_or_create(host, kind, name, e, err) &&
             cvcf__replace_text(e.file, static_cast<const char *>(data), length, err) &&
             cvcf__update(e.file, err);
    umask(old);
    return ok;
}

} // namespace

// The struct is reset without freeing what it held, so pass one that owns nothing. The identity
// file is not created here; if it is missing the call fails and the struct stays empty.
int cvcf__local_read_host_id(cvu_host_id *id, int *err)
{
    *err = 0;
    *id = cvu_host_id{};
    Entry e;
    if (!cvcf__cache_file(nullptr, CVCF_NK_HOST_ID_FILE, nullptr, &e.file, err)) return 0;
    auto values = [&](int param, tx_text_list **list) {
        return cvcf__read_cp_lines(e.file, param, list, 0, err);
    };
    // A parameter counts only when it has exactly one line. With none or with duplicates the field
    // keeps its reset value, and the read still succeeds.
    auto one = [](const tx_text_list *l) {
        return l != nullptr && l->count == 1 ? l->entries[0] : nullptr;
    };
    tx_text_list *mine = nullptr, *admin = nullptr, *ips = nullptr, *keys = nullptr,
                 *names = nullptr;
    int ok = values(CVCF_P_MY_HOST_UUID, &mine) && values(CVCF_P_ADMIN_HOST_UUID, &admin) &&
             values(CVCF_P_ADMIN_HOST_IP, &ips) && values(CVCF_P_CERT_KEY_SIZE, &keys) &&
             values(CVCF_P_DISTINGUISHED_NAME, &names);
    // A UUID that is present but malformed fails the whole read, unlike one that is absent.
    if (ok && one(mine) != nullptr) ok = uu__from_string(&id->host, one(mine), err);
    if (ok && one(admin) != nullptr) {
        ok = uu__from_string(&id->admin, one(admin), err);
        // The swap hands the address list to id and leaves the old pointer in ips for the cleanup
        // loop. Without a single administrative host UUID the addresses are not handed over and
        // are freed with the other lists.
        if (ok) std::swap(id->admin_ips, ips);
    }
    if (ok && one(keys) != nullptr) {
        char *end = nullptr;
        const char *k = one(keys);
        unsigned long v = std::strtoul(k, &end, 10);
        // Testing the first character rejects the signs and blanks strtoul would accept. "2048"
        // gives 2048, while "-1", "2048x" and 2147483648, which does not fit an int, all give 0.
        id->cert_key_size =
            *k >= '0' && *k <= '9' && *end == '\0' && v <= 0x7fffffff ? static_cast<int>(v) : 0;
    }
    if (ok && one(names) != nullptr) {
        std::strncpy(id->dist_name, one(names), sizeof id->dist_name - 1);
        // strncpy writes no terminator when the name fills the space, so a long name is cut and
        // ended here.
        id->dist_name[sizeof id->dist_name - 1] = '\0';
    }
    for (tx_text_list **l : {&mine, &admin, &ips, &keys, &names})
        tx__free_text_list(l);
    // A late failure may find the address list already handed over, so the contents of id are
    // released too.
    if (!ok) cvu__free_host_id_contents(id);
    return ok;
}

int cvcf__local_write_host_id(const cvu_host_id *id, int *err)
{
    *err = 0;
    // The address loop stops once 60 lines are in use and at most two more follow, so 62 of the 64
    // slots can be filled. With both UUIDs present that leaves room for 58 addresses.
    std::string lines[64];
    size_t n = 0;
    char text[UU_STRING_SIZE];
    // A nil UUID is written as no line at all, which the reader turns back into the reset value.
    if (uu__compare(&id->host, &uu__nil) != 0) {
        uu__to_string(&id->host, text);
        lines[n++] = id_line(CVCF_P_MY_HOST_UUID, text);
    }
    if (uu__compare(&id->admin, &uu__nil) != 0) {
        uu__to_string(&id->admin, text);
        lines[n++] = id_line(CVCF_P_ADMIN_HOST_UUID, text);
    }
    std::string all;
    for (int i = 0; id->admin_ips != nullptr && i < id->admin_ips->count && n < 60; ++i)
        lines[n++] = id_line(CVCF_P_ADMIN_HOST_IP, id->admin_ips->entries[i]);
    if (id->cert_key_size != 0)
        lines[n++] = id_line(CVCF_P_CERT_KEY_SIZE, std::to_string(id->cert_key_size).c_str());
    if (id->dist_name[0] != '\0') lines[n++] = id_line(CVCF_P_DISTINGUISHED_NAME, id->dist_name);
    Entry e;
    if (!take_or_create(nullptr, CVCF_NK_HOST_ID_FILE, nullptr, e, err)) return 0;
    return write_lines(e, lines, n, err);
}

// Builds the result as one allocation, the struct followed by its strings. This takes two steps:
// collect the values, then size the block and copy them in.
int cvcf__read_host_info(const cvd_cdesc *host, const uu_uuid *host_uuid, cvcf_host_info **info,
                         int *err)
{
    *err = 0;
    *info = nullptr;
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(host_uuid, name);
    Entry e;
    if (!cvcf__cache_file(host, CVCF_NK_HOST_DESCRIPTION, name, &e.file, err)) return 0;
    std::string values[CVCF_HOST_INFO_COUNT];
    bool seen[CVCF_HOST_INFO_COUNT] = {};
    if (!each_labelled(
            e.file,
            [&](const char *label, const char *value) {
                for (int i = 0; i < CVCF_HOST_INFO_COUNT; ++i)
                    if (!seen[i] && std::strcmp(label, kHostLabels[i]) == 0) {
                        // The first line with a given label wins; later duplicates are ignored.
                        seen[i] = true;
                        values[i] = value;
                    }
            },
            err))
        return 0;
    size_t bytes = sizeof(cvcf_host_info);
    // Each value found adds its length and a terminator: "linux" and "x86_64" add 6 + 7 = 13 bytes
    // to the struct size. The copy loop below must select the same values, or it would run past
    // the block.
    for (int i = 0; i < CVCF_HOST_INFO_COUNT; ++i)
        if (seen[i]) bytes += values[i].size() + 1;
    auto *block = static_cast<cvcf_host_info *>(mm__calloc(kHostInfoTag, 1, bytes));
    if (block == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    char *at = reinterpret_cast<char *>(block + 1);
    for (int i = 0; i < CVCF_HOST_INFO_COUNT; ++i) {
        // A label that was not in the file keeps the null pointer from mm__calloc, which tells it
        // apart from an empty value.
        if (!seen[i]) continue;
        std::memcpy(at, values[i].c_str(), values[i].size() + 1);
        block->text[i] = at;
        at += values[i].size() + 1;
    }
    *info = block;
    return 1;
}

// The strings lie in the same block as the struct, so one free releases them and any text pointer
// kept elsewhere becomes invalid. Clearing *info makes a second call harmless.
void cvcf__free_host_info(cvcf_host_info **info)
{
    if (*info != nullptr) mm__free(kHostInfoTag, *info);
    *info = nullptr;
}

int cvcf__write_host_info(const cvd_cdesc *host, const uu_uuid *host_uuid,
                          const char *const values[CVCF_HOST_INFO_COUNT], int *err)
{
    *err = 0;
    std::string lines[CVCF_HOST_INFO_COUNT];
    size_t n = 0;
    // Null and empty values get no line, and since the file is replaced, an earlier line for them
    // goes away.
    for (int i = 0; i < CVCF_HOST_INFO_COUNT; ++i)
        if (values[i] != nullptr && values[i][0] != '\0')
            lines[n++] = labelled(kHostLabels[i], values[i]);
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(host_uuid, name);
    Entry e;
    if (!take_or_create(host, CVCF_NK_HOST_DESCRIPTION, name, e, err)) return 0;
    return write_lines(e, lines, n, err);
}

// Reads the file twice: once for the fields with a single value, once for the vendor-unique bytes.
// Fields without a line stay empty because the struct starts zeroed.
int cvcf__read_device_info(const cvd_cdesc *host, const uu_uuid *device_uuid,
                           cvcf_device_info **info, int *err)
{
    *err = 0;
    *info = nullptr;
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(device_uuid, name);
    Entry e;
    if (!cvcf__cache_file(host, CVCF_NK_DEVICE_DESCRIPTION, name, &e.file, err)) return 0;
    auto *d =
        static_cast<cvcf_device_info *>(mm__calloc(kDeviceInfoTag, 1, sizeof(cvcf_device_info)));
    if (d == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    // Cuts the value to the field size less one and always terminates it.
    auto copy = [](char *field, size_t size, const char *value) {
        size_t n = strnlen(value, size - 1);
        std::memcpy(field, value, n);
        field[n] = '\0';
    };
    int ok = each_labelled(
        e.file,
        [&](const char *label, const char *value) {
            // A repeated label overwrites the field, so here the last line wins, unlike in
            // cvcf__read_host_info.
            if (std::strcmp(label, kVendorLabel) == 0) copy(d->vendor, sizeof d->vendor, value);
            if (std::strcmp(label, kProductLabel) == 0) copy(d->product, sizeof d->product, value);
            if (std::strcmp(label, kPromLabel) == 0) copy(d->prom, sizeof d->prom, value);
            if (std::strcmp(label, kSerialLabel) == 0) copy(d->serial, sizeof d->serial, value);
        },
        err);
    // The vendor-unique bytes are several tokens: read that line apart.
    if (ok) {
        cvcf__rewind(e.file);
        char line[kLineMax], token[kLineMax];
        int rerr = 0;
        while (cvcf__next_line(e.file, line, sizeof line, &rerr)) {
            tx_token_state st{};
            st.cursor = line;
            st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
            int terr = 0;
            if (!tx__next_token_int(&st, token, &terr) ||
                std::strcmp(token, kVendorUniqueLabel) != 0)
                continue;
            // Each token is one hexadecimal byte, and the first bad one ends the list with the
            // remaining bytes left at zero. "0A FF 100" stores 0x0A and 0xFF and stops, as 0x100
            // exceeds a byte. The size test comes first, so no token is read beyond the array.
            for (size_t i = 0; i < sizeof d->vendor_unique && tx__next_token_int(&st, token, &terr);
                 ++i) {
                char *end = nullptr;
                unsigned long v = std::strtoul(token, &end, 16);
                if (token[0] == '\0' || *end != '\0' || v > 0xff) break;
                d->vendor_unique[i] = static_cast<unsigned char>(v);
            }
            break;
        }
    }
    // The struct has not been handed out yet, so it must be freed here; *info is still null.
    if (!ok) {
        mm__free(kDeviceInfoTag, d);
        return 0;
    }
    *info = d;
    return 1;
}

void cvcf__free_device_info(cvcf_device_info **info)
{
    if (*info != nullptr) mm__free(kDeviceInfoTag, *info);
    *info = nullptr;
}

int cvcf__write_device_info(const cvd_cdesc *host, const uu_uuid *device_uuid,
                            const cvcf_device_info *info, int *err)
{
    *err = 0;
    // One slot for each possible line: vendor, product, prom, vendor unique and serial.
    std::string lines[5];
    size_t n = 0;
    auto text = [&](const char *label, const char *value, size_t width) {
        // The length is bounded by the field, so a field without a terminator is not read past its
        // end.
        std::string v(value, strnlen(value, width));
        if (!v.empty()) lines[n++] = labelled(label, v.c_str());
    };
    text(kVendorLabel, info->vendor, sizeof info->vendor - 1);
    text(kProductLabel, info->product, sizeof info->product - 1);
    text(kPromLabel, info->prom, sizeof info->prom - 1);
    bool any = false;
    std::string hex;
    for (unsigned char b : info->vendor_unique) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", b);
        if (!hex.empty()) hex += ' ';
        hex += two;
        any = any || b != 0;
    }
    // All-zero bytes are left out, since the reader starts from zeroes anyway. Otherwise the whole
    // array is written: bytes 0A, 00 and FF appear as "0A 00 FF".
    if (any) {
        char line[kLineMax];
        // Formatted here and not by labelled, because the value must stay several tokens and not
        // pass through tx__tokenize as one.
        std::snprintf(line, sizeof line, "%-*s%s", kLabelWidth, kVendorUniqueLabel, hex.c_str());
        lines[n++] = line;
    }
    text(kSerialLabel, info->serial, sizeof info->serial - 1);
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(device_uuid, name);
    Entry e;
    if (!take_or_create(host, CVCF_NK_DEVICE_DESCRIPTION, name, e, err)) return 0;
    return write_lines(e, lines, n, err);
}

// Requests and chains are stored under the UUID of the host they concern, so one host can hold
// files for several.
int cvcf__write_cert_req(const cvd_cdesc *host, const uu_uuid *host_uuid, const void *data,
                         int length, int *err)
{
    *err = 0;
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(host_uuid, name);
    return write_whole(host, CVCF_NK_HOST_CERT_REQ, name, data, length, err);
}

int cvcf__write_cert_chain(const cvd_cdesc *host, const uu_uuid *host_uuid, const void *data,
                           int length, int *err)
{
    *err = 0;
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    object_name(host_uuid, name);
    return write_whole(host, CVCF_NK_HOST_CERT_CHAIN, name, data, length, err);
}

// No object name is given for the wallet files, so the kind alone selects the file and a new write
// replaces the previous content.
int cvcf__write_cert(const cvd_cdesc *host, const void *data, int length, int *err)
{
    *err = 0;
    return write_whole(host, CVCF_NK_WALLET_CERT, nullptr, data, length, err);
}

int cvcf__write_ca_cert(const cvd_cdesc *host, const void *data, int length, int *err)
{
    *err = 0;
    return write_whole(host, CVCF_NK_WALLET_CA_CERT, nullptr, data, length, err);
}

int cvcf__write_crl(const cvd_cdesc *host, const void *data, int length, int *err)
{
    *err = 0;
    return write_whole(host, CVCF_NK_WALLET_CRL, nullptr, data, length, err);
}
