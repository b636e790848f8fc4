// The label and unlabel drivers: open the volume for writing, settle who
// owns the label and which tag it carries, and write a label and nothing
// else, or erase the label with a file mark at BOT. A backup goes to the
// backup driver.
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_backup_driver.h"
#include "programs/kdtar/kdtar_create_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"

namespace
{

using kd::qtar::archive_state;
using kd::qtar::check_volume_id;
using kd::qtar::session;

constexpr int kOwnerMax = 31;
constexpr int kDevicePathMax = 255;
constexpr int kStatusLabeled = 38;

// Looks up the real uid, not the effective one. The strings found by getpwuid_r live in buf, so
// the name has to be copied into the returned string before buf goes out of scope. No matching
// entry gives an empty name.
std::string real_user()
{
    struct passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) {
        cvdebugnt("    GETI: real_user failed - %s\n", std::strerror(errno));
        return "";
    }
    return found->pw_name;
}

// Cuts text that is too long instead of failing: with size 32, a 40-character string keeps its
// first 31 characters. strncpy leaves no terminator when it fills the space, hence the explicit
// zero. The size must be at least 1.
void copy(char *to, size_t size, const std::string &from)
{
    std::strncpy(to, from.c_str(), size - 1);
    to[size - 1] = 0;
}

// The record every label of this session is made from.
void fill_history(const std::string &owner, const char *tag)
{
    qtar_label_source *h = qtar__label_source();
    const kd::qtar::Session &s = session();
    // Checked before the copy, because copy() would silently shorten an id that is too long and
    // the label would carry a different one.
    check_volume_id(qtar__volume_id());
    copy(h->volume_id, sizeof h->volume_id, qtar__volume_id());
    copy(h->owner, sizeof h->owner, owner);
    std::string device = archive_state().entries.empty() ? ""
                                                         : archive_state().entry().display;
    if (device.size() > size_t(kDevicePathMax))
        qtar__fatal(QTAR_STATUS_CLI, "the device filename \"%s\" must be %d characters or fewer\n",
                    device.c_str(), kDevicePathMax);
    copy(h->client, sizeof h->client, s.client.empty() ? s.this_host : s.client);
    // Both drivers reset the sequence to 0 before opening the volume, so 1 is used unless a
    // positive number has been stored since.
    if (h->sequence <= 0) h->sequence = 1;
    h->create_time = int32_t(std::time(nullptr));
    h->level = s.opts ? s.opts->level : 0;
    if (tag && tag[0])
        cvdebugnt("    CREA: setting history tag to \"%s\" from LM temp tag\n", tag);
    else
        cvdebugnt("    CREA: history has null volume tag because none found on volume or label\n");
}

} // namespace

namespace kd::qtar
{

constexpr int kVolumeIdMax = 31;
constexpr int kVolumeIdDigits = 6;

// Volume ids end in a number that the next id counts on from; a longer
// stem leaves too few characters for it.
void check_volume_id(const char *id)
{
    size_t n = std::strlen(id);
    if (n > size_t(kVolumeIdMax))
        qtar__fatal(QTAR_STATUS_CLI, "volume IDs must be %d characters or fewer\n", kVolumeIdMax);
    // Counts back over the trailing digits, so stem is the length of what comes before them. At
    // most 31 - 6 = 25 characters may precede the number: "backup-000001" has a stem of 7 and
    // passes, while 26 letters and 5 digits fit in 31 characters but are refused. A short id with
    // no digits at all also passes.
    size_t stem = n;
    while (stem > 0 && id[stem - 1] >= '0' && id[stem - 1] <= '9')
        --stem;
    if (stem > size_t(kVolumeIdMax - kVolumeIdDigits))
        qtar__fatal(QTAR_STATUS_CLI, "last %d characters of volume ID '%s' must be numeric\n",
                    kVolumeIdDigits, id);
}

} // namespace kd::qtar

// For a label the order matters: the label session is set up, the volume is opened and any label
// at BOT examined, then the tag is settled and the label source filled, and only then is the label
// made and written. The backup mode leaves before any of this state is touched.
extern "C" int create_archive(int mode)
{
    kd::qtar::Session &s = session();
    qtar_options *o = s.opts;
    if (mode == QTAR_CREATE_BACKUP) return qtar__backup_driver();
    if (mode != QTAR_CREATE_LABEL) qtar__fatal(QTAR_STATUS_INTERNAL, "bad create mode %d\n", mode);
    std::string owner = o && o->owner_id ? o->owner_id : real_user();
    // An owner that is too long is refused here, since copy() in fill_history would otherwise
    // truncate it without a word.
    if (owner.size() > size_t(kOwnerMax))
        qtar__fatal(QTAR_STATUS_CLI, "owner IDs must be %d characters or fewer\n", kOwnerMax);

    qtar_label_session *ls = qtar__label_session();
    ls->label_session = 1;
    ls->reuse = s.mode == QTAR_MODE_REUSE;
    ls->overwrite = o && o->overwrite;
    // A family named for the volume goes into its label, which then keeps
    // the volume in that family.
    ls->family = o ? o->family : nullptr;
    ls->family_content_managed = s.content_managed ? 1 : 0;
    ls->file_number = 1;
    ls->volume_expiry = ls->window_close = 0;
    ls->window_count = 0;
    qtar__label_source()->sequence = 0;
    kd::qtar::ArchiveState &a = archive_state();
    a.label_mode = true;
    a.labeled = true;

    open_archive(1, 1);
    char *found = qtar__bot_label();
    if (found) qtar__reserve_label_volume(found, 1);
    char position[64] = "";
    cvdebugnt("    CREA: tape position after open_archive() is %s\n",
              qtar__position_string(position));
    // Only the plain label mode stops at an existing label. Reuse mode, or the overwrite option,
    // goes on to replace it.
    if (found && s.mode == QTAR_MODE_LABEL && !ls->overwrite)
        qtar__fatal(kStatusLabeled, "this volume is already labeled.\n");

    // The tag: the one given, else the library's barcode.
    char tag[QVL_LW_TEXT + 1] = "";
    // A tag given in the options wins and the library is not asked. If the library check succeeds
    // but leaves the tag empty, labeling goes on without a tag.
    if (o && o->tag && o->tag[0]) {
        copy(tag, sizeof tag, o->tag);
    } else if (!qtar__check_library_tag(tag, sizeof tag)) {
        qtar__fatal(QTAR_STATUS_BARCODE, "barcode required to be present on volume\n");
    }
    if (tag[0]) qtar__set_given_tag(tag);
    fill_history(owner, tag);

    int err = 0;
    // The event is recorded before anything is written by volume_label_write, so a failure to
    // record it ends the session with the new label still unwritten.
    if (!record_label_event(QDB_LEV_OVERWRITE, nullptr, nullptr, nullptr, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                    er__get_error(err));
    char *label = volume_label_make(QTAR_LABEL_MAKE_LABEL);
    volume_label_write(label);
    if (o && (o->count['v'] || o->count['z'])) volume_label_show(label, 0);
    qtar__reserve_label_volume(label, 1);
    qtar__close_archive();
    return 0;
}

// The unlabel flags are raised before the volume is opened and lowered after it is closed, so they
// cover the whole operation.
extern "C" int qtar__unlabel_archive(int)
{
    kd::qtar::Session &s = session();
    if (s.opts) s.opts->label = 1;
    kd::qtar::ArchiveState &a = archive_state();
    a.labeled = true;
    a.unlabel = true;
    qtar__label_session()->unlabel = 1;
    qtar__label_source()->sequence = 0;
    open_archive(1, 1);
    char old[QVL_LABEL_SIZE];
    char *found = qtar__bot_label();
    if (found) {
        // Keeps a copy of the label for the calls that follow, so they do not depend on the buffer
        // found points into. old is filled only when a label was found, which is why the later use
        // tests found first.
        std::memcpy(old, found, sizeof old);
        qtar__reserve_label_volume(old, 1);
    }
    // Null unless there is a current entry and it is a device. The empty test must come first, as
    // entry() needs an entry to return.
    const uu_uuid *device = a.entries.empty() || !a.entry().is_device ? nullptr : &a.entry().uuid;
    qtar__unlabel_done(found ? old : nullptr, device);
    qtar__close_archive();
    a.unlabel = false;
    qtar__label_session()->unlabel = 0;
    if (s.opts) s.opts->label = 0;
    return 0;
}
