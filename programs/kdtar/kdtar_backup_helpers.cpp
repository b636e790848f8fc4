// What the backup driver asks of the session around each entry: who runs
// the before and after programs, which dates an incremental backup counts
// from, the media family an appended volume passes on, and the entry's
// volumes and database kind.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_backup_driver.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"

using kd::qtar::session;

namespace
{

constexpr int kStatusNotAppendable = 59;
constexpr int kFamilyNameMax = 25;

// Copies at most size - 1 bytes and terminates; the rest of the field is
// zero, as the history entry's fixed-width fields are written whole.
void copy(char *to, size_t size, const char *from)
{
    const size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
    if (n != 0) std::memcpy(to, from, n);
    std::memset(to + n, 0, size - n);
}

std::string date_text(int32_t t)
{
    if (t <= 0) return "invalid";
    time_t when = t;
    struct tm tm {
    };
    localtime_r(&when, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

void wipe(char *p)
{
    if (p == nullptr) return;
    volatile char *v = p;
    while (*v)
        *v++ = 0;
}

} // namespace

extern "C" void qtar__user_map_clear(qtar_user_map *map)
{
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(map);
    for (size_t i = 0; i < sizeof *map; ++i)
        p[i] = 0;
}

extern "C" int qtar__user_map_setup(qtar_user_map *map, int *err)
{
    qtar__user_map_clear(map);
    *err = 0;
    const auto *user = reinterpret_cast<const qus_user *>(session().session_user);
    char *domain = nullptr, *account = nullptr, *password = nullptr;
    if (!qtl__get_logon_credentials(user != nullptr ? user->domains : nullptr, nullptr, 0, &domain,
                                    &account, &password, err))
        return 0;
    wipe(password);
    mm__free("KDqtl/password", password);
    const bool fits =
        std::strlen(domain) < sizeof map->domain && std::strlen(account) < sizeof map->user;
    if (fits) {
        copy(map->domain, sizeof map->domain, domain);
        copy(map->user, sizeof map->user, account);
        map->in_use = 1;
        cvdebugnt("    SUMP: user map setup for identity %s/%s\n", map->domain, map->user);
    } else {
        *err = ER_SYSTEM_BASE + ENAMETOOLONG;
    }
    mm__free("KDqtl/domain", domain);
    mm__free("KDqtl/username", account);
    return fits ? 1 : 0;
}

extern "C" int32_t qtar__backup_dates(int ndmp, const char *path, int dates_level, int *entry_level,
                                      int64_t *dates, int *count, char *basis, int basis_size)
{
    const kd::qtar::Session &s = session();
    const qtar_options *o = s.opts;
    static const uu_uuid nil{};
    const uu_uuid *host = s.client_known ? &s.client_uuid : &nil;
    for (int i = 0; i < QTAR_DATES_MAX; ++i)
        dates[i] = 0;
    *count = -1;
    if (basis != nullptr && basis_size > 0) basis[0] = 0;
    if (o == nullptr || !o->level_given || o->level <= 0 || dates_level <= 0) return 0;
    char top_basis[256] = "";
    const int32_t found =
        qtar__backup_dates_lookup(host, path, dates_level, top_basis, sizeof top_basis);
    bool history = found > 0 && (!ndmp || top_basis[0] != 0);
    const int top = dates_level > QTAR_DATES_MAX ? QTAR_DATES_MAX : dates_level;
    if (history) {
        dates[top - 1] = found;
        for (int level = top - 1; level >= 1; --level) {
            char lower[256] = "";
            const int32_t t = qtar__backup_dates_lookup(host, path, level, lower, sizeof lower);
            if (ndmp && lower[0] == 0) {
                history = false;
                break;
            }
            dates[level - 1] = t;
        }
    }
    if (ndmp && !history) {
        cvprintf("Note: No backup history entry found for %s:%s\n", s.client.c_str(), path);
        cvprintf("      Reverting to full (level 0) backup.\n\n");
        *entry_level = 0;
        return 0;
    }
    if (history && basis != nullptr && basis_size > 0) copy(basis, size_t(basis_size), top_basis);
    // *count is the last index the data service is given: above level 9
    // every element of dates, and none past them.
    *count = *entry_level > 9 ? QTAR_DATES_MAX - 1 : *entry_level - 1;
    for (int i = 0; i < QTAR_DATES_MAX && i < top; ++i) {
        std::string line = date_text(int32_t(dates[i]));
        if (i == top - 1 && basis != nullptr && basis[0]) line += std::string(" basis ") + basis;
        cvdebugnt("    CREA: %s:%s prev_dates [%2d] = %s\n", s.client.c_str(), path, i,
                  line.c_str());
    }
    return history ? found : 0;
}

extern "C" void qtar__inherit_media_family(const char *label)
{
    if (label == nullptr || qvl__label_version(label) < 3) return;
    char name[kFamilyNameMax + 1];
    qvl__label_text(label, QVL_LB_FAMILY, kFamilyNameMax, name, sizeof name);
    if (name[0] == 0) return;
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, name, &object, &err)) {
        cvwarn("trouble reading database for inherited media family \"%s\" - %s\n", name,
               er__get_error(err));
        cvwarn("ignoring this error and continuing.\n");
        return;
    }
    auto *f = reinterpret_cast<qmf_family *>(object);
    qtar_label_session *ls = qtar__label_session();
    // The family's append field is its no-append flag.
    if (f->append != 0 && ls->file_number >= 2) {
        qob__free(object);
        qtar__fatal(kStatusNotAppendable,
                    "this volume is a member of media family \"%s\" and is not appendable.\n",
                    name);
    }
    int kind = 0;
    const char *vidf = nullptr;
    static std::string vid_file; // "QTAR/vid file (mf)"
    if (qmf__vidf_name(f, &kind, &vidf, &err)) {
        if (vidf != nullptr && !ls->volume_id_file) {
            vid_file = vidf;
            ls->volume_id_file = vid_file.c_str();
        }
    } else {
        cvwarn("can't construct volume ID file name for media family \"%s\"\n", name);
        cvwarn("the error was %s\n", er__get_error(err));
        cvwarn("ignoring this error and continuing.\n");
    }
    kd::qtar::Session &s = session();
    static std::string family; // "QTAR/media family"
    if (ls->family == nullptr || ls->family[0] == 0) {
        family = name;
        ls->family = family.c_str();
        // A family that retains its volumes for a time is time-managed;
        // session set-up decides the same way for a family it is given.
        s.content_managed = f->retain_unit == 0;
        ls->family_content_managed = s.content_managed ? 1 : 0;
        cvdebugnt("    IMF:  inherited media family %s is %s-managed\n", name,
                  s.content_managed ? "content" : "time");
    }
    qob__free(object);
}

namespace
{

// A database backup writes the piece its Tervane-backup job was made for:
// the database's module named the piece, its database and copy when it
// asked the proxy for the job, and the job carries them to this session.
// The labels name the piece, so that indexing the image can enter it in
// the piece catalog.
void piece_from_job(qtar_label_source *src)
{
    const kd::qtar::Session &s = session();
    if (!s.shm || s.job == nullptr || s.job->job_type != RJ_TYPE_DB_BACKUP ||
        s.job->type_data == nullptr)
        return;
    const auto *tb = static_cast<const rj_tb_data *>(s.job->type_data);
    src->database = 1;
    copy(src->db_piece, sizeof src->db_piece, tb->file_name);
    copy(src->db_name, sizeof src->db_name, tb->db_name);
    src->db_id = static_cast<int32_t>(tb->db_id);
    // One byte each on the label; 0 there means "not applicable".
    src->db_copy = static_cast<unsigned char>(std::min<uint32_t>(tb->copy_number, 255));
    src->db_content =
        tb->file_type > 0 && tb->file_type <= 255 ? static_cast<unsigned char>(tb->file_type) : 0;
}

} // namespace

extern "C" void qtar__history_db_fields(qtar_history_entry *h)
{
    qtar_label_source *src = qtar__label_source();
    piece_from_job(src);
    if (!src->database) return;
    copy(h->db_piece, sizeof h->db_piece, src->db_piece);
    copy(h->db_name, sizeof h->db_name, src->db_name);
    h->db_copy = src->db_copy;
    h->db_content = src->db_content;
    char octal[16] = "";
    std::snprintf(octal, sizeof octal, "%o", unsigned(src->db_id));
    copy(h->db_id, sizeof h->db_id, octal);
}

extern "C" void qtar__history_enc_fields(qtar_history_entry *h)
{
    const qtar_label_source *src = qtar__label_source();
    h->enc_state[0] = src->enc_state ? src->enc_state : 'F';
    h->enc_state[1] = 0;
    copy(h->enc_algorithm, sizeof h->enc_algorithm, src->enc_algorithm);
    copy(h->enc_hash, sizeof h->enc_hash, src->enc_hash);
    copy(h->enc_salt, sizeof h->enc_salt, src->enc_salt);
}

extern "C" void qtar__entry_volume_list(qtar_bdf_entry *entry, const char *label)
{
    if (label == nullptr) return;
    char id[33] = "", tag[33] = "";
    qvl__label_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, id, sizeof id);
    qvl__label_text(label, QVL_LB_TAG, QVL_LW_TEXT, tag, sizeof tag);
    int err = 0;
    if (!tx__add_to_text_list(&entry->volumes, id, 0, &err) ||
        !tx__add_to_text_list(&entry->volumes, tag, 0, &err))
        qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add to text list - %s\n", er__get_error(err));
}

extern "C" void qtar__entry_db_kind(const qtar_bdf_entry *entry, int *kind, char *name,
                                    const char **rest)
{
    char found[QDBS_NAME_SIZE] = "";
    const char *after = nullptr;
    *kind = QTAR_DB_KIND_NONE;
    if (entry != nullptr && entry->path != nullptr &&
        (entry->flags1 & (QTAR_NAME_DB_OTHER | QTAR_NAME_DB_EXCHANGE)) != 0 &&
        qdbs__parse_db_id(entry->path, found, &after))
        *kind = qdbs__is_intrinsic(found);
    if (name != nullptr) std::memcpy(name, found, sizeof found);
    if (rest != nullptr) *rest = after;
}
