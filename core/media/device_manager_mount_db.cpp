// The mount database: the drive's "mountdata" file on the administrative
// server, its reader and writer, and the catalog's media information bits.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using kd::qdv::etext;

/* Where the volume record keeps its media information. */
constexpr int kVolMediaInfo = kd::qdb::volume_record::kMediaInfoAt;

/* The tags in the order the writer appends them. */
enum Tag {
    kRwMode,
    kFormat,
    kVolumeId,
    kVolumeOid,
    kVolsetId,
    kAdjVolumeId,
    kFamily,
    kSticky,
    kVsCreate,
    kVsClose,
    kVsExpire,
    kArchCreate,
    kArchExpire,
    kScratchPool,
    kFileNumber,
    kFileSection,
    kVolumeSeq,
    kContentMgd,
    kMixedMedia,
    kFlagsWord,
    kTagCount
};

// Indexed by Tag, so the two lists must change together: the parser turns a matching string into
// its enumerator and the writer goes the other way. An enumerator without a string here would
// leave a null pointer for strcmp in parse_line to read. Each string includes its colon, since the
// match is exact.
const char *const kTags[kTagCount] = {
    "mnt rw mode:",         "mnt volume format:",  "mnt volume id:",      "mnt volume oid:",
    "mnt volset id:",       "mnt adj volume id:",  "mnt volume family:",  "mnt family sticky:",
    "mnt volset create:",   "mnt volset close:",   "mnt volset expire:",  "mnt archive create:",
    "mnt archive expire:",  "mnt scratch pool id:", "mnt file number:",   "mnt file section:",
    "mnt volume seq:",      "mnt volume content_mgd:", "mnt mixed media type:", "mnt flags:"};

// The position in the array is the mode number, from 0 up to QDV_MODE_OVER_HERE. Both parse_line
// and value_of depend on that.
const char *const kModeWords[] = {"unknown", "read", "write", "overwrite", "over_here"};

/* Older spellings the reader still takes. */
struct FormatWord {
    const char *word;
    int32_t lformat;
};
// Several words lead to one code: "qtaru", "dvtaru" and "kdtaru" all read as QDV_LFMT_TAR. A word
// that isn't listed leaves lformat as it was, which is zero on a freshly cleared record.
const FormatWord kFormatWords[] = {
    {"dummy", QDV_LFMT_DUMMY},          {"blank", QDV_LFMT_BLANK},
    {"tar", QDV_LFMT_TAR},              {"qtaru", QDV_LFMT_TAR},
    {"dvtaru", QDV_LFMT_TAR},           {"kdtaru", QDV_LFMT_TAR},
    {"kdtar", QDV_LFMT_KDTAR},          {"qtar", QDV_LFMT_KDTAR},
    {"dvtar", QDV_LFMT_KDTAR},          {"unreadable", QDV_LFMT_UNREADABLE},
    {"incompatible", QDV_LFMT_INCOMPATIBLE}, {"foreign", QDV_LFMT_FOREIGN},
    {"unknown", QDV_LFMT_FOREIGN},      {"unlabeled", QDV_LFMT_UNLABELED}};

/* Lines of the file are at most this long. */
constexpr int kLineMax = 512;

// Leaves *field untouched when the token can't be decoded. For the plain number fields parse_line
// ignores the result, so a bad value reads like a missing line; for the file number it uses the
// failure to tell a number from a position word.
bool decimal(const char *token, int32_t *field)
{
    int v = 0;
    if (!cvu__decode_dec(token, &v)) return false;
    *field = v;
    return true;
}

bool hexadecimal(const char *token, uint32_t *field)
{
    const char *p = token;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (*p == '\0') return false;
    // The digits are checked beforehand because strtoul would also take leading blanks, a sign, or
    // a number followed by other text.
    for (const char *q = p; *q != '\0'; ++q)
        if (std::strchr("0123456789abcdefABCDEF", *q) == nullptr) return false;
    errno = 0;
    unsigned long v = std::strtoul(p, nullptr, 16);
    // Where unsigned long has 64 bits, strtoul takes more than the field can hold: "1ffffffff"
    // sets no errno and is refused by the comparison. Where it has 32 bits, errno reports the
    // overflow.
    if (errno != 0 || v > 0xffffffffUL) return false;
    *field = uint32_t(v);
    return true;
}

// The field needs room for keep + 1 bytes, as the terminator goes behind the kept text. With a
// keep of 31, a token of 40 characters is cut to its first 31 and fills 32 bytes.
void cut_text(const char *token, char *field, size_t keep)
{
    size_t n = strnlen(token, keep);
    std::memcpy(field, token, n);
    field[n] = '\0';
}

/* Applies one line of the file to info. */
void parse_line(const char *line, qdv_mount_info *info)
{
    tx_token_state st{};
    st.cursor = line;
    st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
    char tag[kLineMax], value[kLineMax];
    int err = 0;
    if (!tx__next_token_int(&st, tag, &err)) return;
    int t = 0;
    while (t < kTagCount && std::strcmp(tag, kTags[t]) != 0)
        ++t;
    // Lines with a foreign tag are passed over, and the writer names only the tags in kTags when
    // it replaces lines, so other content can share the file.
    if (t == kTagCount) return;
    bool have = tx__next_token_int(&st, value, &err) != 0;
    if (t == kFileNumber) {
        if (!have) return;
        // The number is optional because value_of leaves out a zero file number. For "3 BOT" the 3
        // is stored and the next token fetched; for "BOT" alone decimal fails, the token stays in
        // value and the loop below takes it as a position word. Unknown words are skipped.
        if (decimal(value, &info->file_no)) have = tx__next_token_int(&st, value, &err) != 0;
        for (; have; have = tx__next_token_int(&st, value, &err) != 0) {
            if (std::strcmp(value, "BOT") == 0) info->mount_flags |= QDV_MF_BOT;
            else if (std::strcmp(value, "EOD") == 0) info->mount_flags |= QDV_MF_EOD;
            else if (std::strcmp(value, "EOV") == 0) info->mount_flags |= QDV_MF_EOV;
            else if (std::strcmp(value, "BLANK") == 0) info->mount_flags |= QDV_MF_BLANK;
        }
        return;
    }
    if (!have) return;
    switch (t) {
    case kRwMode:
        for (int m = 0; m <= QDV_MODE_OVER_HERE; ++m)
            if (std::strcmp(value, kModeWords[m]) == 0) info->rw_mode = m;
        break;
    case kFormat:
        for (const FormatWord &w : kFormatWords)
            if (std::strcmp(value, w.word) == 0) info->lformat = w.lformat;
        break;
    case kVolumeId: cut_text(value, info->volume_id, 31); break;
    case kVolsetId: cut_text(value, info->volset_id, 31); break;
    case kAdjVolumeId: cut_text(value, info->adj_volume_id, 31); break;
    case kFamily: cut_text(value, info->media_family, 24); break;
    case kVolumeOid: decimal(value, &info->vol_oid); break;
    case kSticky: decimal(value, &info->family_sticky); break;
    case kVsCreate: decimal(value, &info->vs_create_time); break;
    case kVsClose: decimal(value, &info->vs_close_time); break;
    case kVsExpire: decimal(value, &info->vs_expire_time); break;
    case kArchCreate: decimal(value, &info->arch_create_time); break;
    case kArchExpire: decimal(value, &info->arch_expire_time); break;
    case kScratchPool: decimal(value, &info->scratch_pool_id); break;
    case kFileSection: decimal(value, &info->file_section); break;
    case kVolumeSeq: decimal(value, &info->volume_seq); break;
    case kContentMgd: decimal(value, &info->content_managed); break;
    case kMixedMedia:
        if (std::strcmp(value, "notencryptable") == 0) info->mixed_media_type |= QDV_MMT_NOT_ENCRYPTABLE;
        else if (std::strcmp(value, "isencryptable") == 0) info->mixed_media_type |= QDV_MMT_ENCRYPTABLE;
        else if (std::strcmp(value, "normal") == 0) info->mixed_media_type |= QDV_MMT_NORMAL;
        break;
    case kFlagsWord: {
        uint32_t w = 0;
        if (hexadecimal(value, &w)) info->flags_word |= w;
        break;
    }
    default: break;
    }
}

/* The cached copy of the drive's file, created empty when it is missing. */
bool cache_mount_db(const uu_uuid *device, cvcf_cached_file **file, int *err)
{
    char name[UU_STRING_SIZE];
    uu__to_string(device, name);
    // Any failure here leads to the create, so the error a caller sees may be that of the create.
    // On success the caller holds a reference and has to give it back with cvcf__free_cached_file.
    if (cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_MOUNTDATA, name, file, err)) return true;
    if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_MOUNTDATA, name, 0, err))
        return false;
    return cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_MOUNTDATA, name, file, err) != 0;
}

/* The value text of each tag the record carries, in writing order. */
std::string value_of(int t, const qdv_mount_info *m)
{
    // Zero becomes an empty text, for which append_lines writes no line. Nothing is lost by that,
    // because the reader clears the whole record before it applies the lines, so an absent line
    // reads as zero.
    auto dec = [](int32_t v) { return v != 0 ? std::to_string(v) : std::string(); };
    switch (t) {
    case kRwMode:
        return m->rw_mode >= 0 && m->rw_mode <= QDV_MODE_OVER_HERE ? kModeWords[m->rw_mode] : "??";
    case kFormat: {
        if (m->lformat == 0) return "";
        char buf[QDV_LFMT_TEXT_MAX];
        // The text may lie in buf, but the returned string is built from it before buf goes out of
        // scope.
        return qdv__lfmt_to_text(m->lformat, buf);
    }
    case kVolumeId: return std::string(m->volume_id, strnlen(m->volume_id, 31));
    case kVolumeOid: return dec(m->vol_oid);
    case kVolsetId: return std::string(m->volset_id, strnlen(m->volset_id, 31));
    case kAdjVolumeId: return std::string(m->adj_volume_id, strnlen(m->adj_volume_id, 31));
    case kFamily: {
        std::string f(m->media_family, strnlen(m->media_family, 24));
        // An empty family is returned as it is, so its line is left out whatever tx__tokenize
        // makes of an empty text.
        return f.empty() ? f : std::string(tx__tokenize(f.c_str()));
    }
    case kSticky: return dec(m->family_sticky);
    case kVsCreate: return dec(m->vs_create_time);
    case kVsClose: return dec(m->vs_close_time);
    case kVsExpire: return dec(m->vs_expire_time);
    case kArchCreate: return dec(m->arch_create_time);
    case kArchExpire: return dec(m->arch_expire_time);
    case kScratchPool: return dec(m->scratch_pool_id);
    case kFileNumber: {
        // With file number 0 and the BOT flag the value becomes " BOT". It isn't empty, so the
        // line is still written, and parse_line copes with the missing number.
        std::string v = dec(m->file_no);
        if (m->mount_flags & QDV_MF_BOT) v += " BOT";
        if (m->mount_flags & QDV_MF_EOD) v += " EOD";
        if (m->mount_flags & QDV_MF_EOV) v += " EOV";
        if (m->mount_flags & QDV_MF_BLANK) v += " BLANK";
        return v;
    }
    case kFileSection: return dec(m->file_section);
    case kVolumeSeq: return dec(m->volume_seq);
    case kContentMgd: return dec(m->content_managed);
    case kMixedMedia:
        // The line has room for one word, so the order of these tests decides which bit is kept
        // when several are set.
        if (m->mixed_media_type & QDV_MMT_NORMAL) return "normal";
        if (m->mixed_media_type & QDV_MMT_ENCRYPTABLE) return "isencryptable";
        if (m->mixed_media_type & QDV_MMT_NOT_ENCRYPTABLE) return "notencryptable";
        return "";
    case kFlagsWord: {
        if (m->flags_word == 0) return "";
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", m->flags_word);
        return buf;
    }
    default: return "";
    }
}

bool append_lines(cvcf_cached_file *file, const qdv_mount_info *info, int *err)
{
    if (!cvcf__seek(file, CVCF_SEEK_END, err)) return false;
    for (int t = 0; t < kTagCount; ++t) {
        std::string v = value_of(t, info);
        if (v.empty()) continue;
        std::string tag = kTags[t];
        // Pads short tags to 20 characters so that the values line up: "mnt rw mode:" has 12 and
        // gets 8 blanks. A tag of 20 or more, such as "mnt volume content_mgd:" with 23, gets a
        // single blank to keep it apart from its value.
        std::string line = tag.size() < 20 ? tag + std::string(20 - tag.size(), ' ') + v
                                           : tag + " " + v;
        if (!cvcf__insert_line(file, line.c_str(), err)) return false;
    }
    return true;
}

} // namespace

// Clears info and lets parse_line add to it line by line, so of two valid lines for the same plain
// number the later one wins. The caller must be the sole holder of the file: its own reference
// counts as one, and a second makes the call fail with info all zeros.
int qdv__parse_mount_info(cvcf_cached_file *file, qdv_mount_info *info, int *err)
{
    *err = 0;
    std::memset(info, 0, sizeof *info);
    if (file->refs > 1) {
        *err = QDV_ERR_RPC_USAGE;
        return 0;
    }
    cvcf__rewind(file);
    char line[kLineMax];
    while (cvcf__next_line(file, line, sizeof line, err))
        parse_line(line, info);
    // Running out of lines is the normal end of the loop. Any other code is passed on, and info
    // then holds what was read up to that point.
    if (*err == CVCF_ERR_EOF) *err = 0;
    return *err == 0;
}

int qdv__read_mount_db(const uu_uuid *device, qdv_mount_info *info, int *err)
{
    *err = 0;
    std::memset(info, 0, sizeof *info);
    cvcf_cached_file *file = nullptr;
    if (!cache_mount_db(device, &file, err)) return 0;
    qdv__parse_mount_info(file, info, err);
    // The reference is given back even after a failed parse. An error from the release is reported
    // just when nothing went wrong earlier, so the first cause isn't hidden.
    int release = 0;
    cvcf__free_cached_file(file, 0, &release);
    if (*err == 0) *err = release;
    return *err == 0;
}

// Works on the whole record rather than single fields: the lines of all tags are dealt with first,
// then the current values are appended. Callers therefore pass a complete info, usually one read
// or mounted before and then altered. As in the reader, a file with a second holder is refused.
int qdv__write_mount_db(const uu_uuid *device, const qdv_mount_info *info, int *err)
{
    *err = 0;
    cvcf_cached_file *file = nullptr;
    if (!cache_mount_db(device, &file, err)) return 0;
    if (file->refs > 1) {
        *err = QDV_ERR_RPC_USAGE;
    } else {
        bool ok = true;
        for (int t = 0; ok && t < kTagCount; ++t)
            ok = cvcf__replace_tagged_lines(file, kTags[t], nullptr, err) != 0;
        // Mode 0 means nothing is mounted, so no new lines are appended and cvcf__update sends the
        // file without them.
        if (ok && info->rw_mode != 0) ok = append_lines(file, info, err);
        if (ok) cvcf__update(file, err);
    }
    int release = 0;
    cvcf__free_cached_file(file, 0, &release);
    if (*err == 0) *err = release;
    return *err == 0;
}

int qdv__update_voldb_field(int32_t oid, int kind, uint32_t value, int *err)
{
    *err = 0;
    if (oid == 0) {
        *err = QDV_ERR_NOT_MOUNTED;
        return 0;
    }
    qdb_rhandle *h = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, err)) {
        cverrornt("Error: can't access volumes database - %s\n", etext(*err));
        return 0;
    }
    unsigned char record[QDB_VOLUME_LEN] = {};
    int len = 0;
    if (!qdb__read_object(h, QDB_VOLUME, oid, record, sizeof record, &len, err)) {
        cverrornt("Can't read volume oid %d record - %s\n", oid, etext(*err));
    } else if (kind == QDV_VOLDB_MEDIAINFO && len >= kVolMediaInfo + 4) {
        uint32_t old = 0;
        std::memcpy(&old, record + kVolMediaInfo, 4);
        // Nothing is written when the record already has one of the requested bits. Otherwise both
        // encryptability bits are cleared before value is added, as they exclude each other: a
        // volume marked encryptable that gets QDV_MMT_NOT_ENCRYPTABLE keeps only the new one of
        // the pair, and its other bits stay.
        if ((old & value) == 0) {
            qdb_item_value v{};
            v.words[0] = int32_t((old & ~uint32_t(QDV_MMT_NOT_ENCRYPTABLE | QDV_MMT_ENCRYPTABLE)) |
                                 value);
            if (!qdb__update_object(h, QDB_VOLUME, oid, QDB_ITEM_MEDIAINFO, &v, 0, err))
                cverrornt("Can't update mediainfo %x in volume catalog - %s\n",
                          uint32_t(v.words[0]), etext(*err));
        }
    }
    int disconnect = 0;
    qdb__disconnect_db_host(h, &disconnect);
    if (*err == 0) *err = disconnect;
    return *err == 0;
}
