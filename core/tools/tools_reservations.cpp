/* Reservations of named resources with readable refusals, and the words
 * that describe a resource. */
#include "core/tools/tools_reservations.h"

#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

#include <cstdio>
#include <string>

namespace
{

constexpr int kLevel = 7;

std::string text_name(int type, const uu_uuid *uuid)
{
    char name[QOB_TEXT_NAME_SIZE];
    // The name is copied into the returned string before the local buffer goes away.
    return qob__text_name(type, uuid, name);
}

std::string volume_words(const uu_uuid *resource)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(resource, uuid);
    return std::string("the volume ") + uuid + " for writing";
}

// The description a refusal prints, which differs from the friendly one
// for kinds 0 and 3.
std::string refusal_words(int kind, const uu_uuid *resource)
{
    switch (kind) {
    case QSD_RES_DEVICE:
    case QSD_RES_AUTOMOUNT:
        return text_name(QOB_TYPE_DEVICE, resource);
    case QSD_RES_BACKUP_DATES:
        return "the backup dates file for " + text_name(QOB_TYPE_HOST, resource);
    case QSD_RES_VOLUME_IDS:
        // A nil uuid names no device, so no name is looked up for it.
        if (uu__compare(resource, &uu__nil) == 0) return "the next-volume-ID file";
        return "the next-volume-ID file " + text_name(QOB_TYPE_DEVICE, resource);
    case QSD_RES_VOLUME:
        return volume_words(resource);
    default:
        return "";
    }
}

} // namespace

int qtl__reserve(int kind, const uu_uuid *resource, uint32_t *cookie, qsd_res **holders, int *err)
{
    *err = 0;
    if (holders != nullptr) *holders = nullptr;
    qsd_res *held = nullptr;
    // When the reservation is granted, whatever came back in held is freed and *holders stays
    // null.
    if (qsd__reserve(kind, resource, cookie, &held, err)) {
        qsd__free_res(&held);
        return 1;
    }
    std::string words = refusal_words(kind, resource);
    // For drive1 held by process 412 on host h2 this prints "Error: drive1 is in use by host h2,
    // process 412", then the program in parentheses. Just the entry held points at is named.
    if (*err == QSD_ERR_IN_USE && held != nullptr) {
        tio__printf(kLevel, "Error: %s is in use by host %s, process %d (%s).\n", words.c_str(),
                    text_name(QOB_TYPE_HOST, &held->host).c_str(), held->pid,
                    cvu__component_name(held->component));
    } else if (*err == QSD_ERR_IN_USE) {
        tio__printf(kLevel, "Error: %s is in use.\n", words.c_str());
    } else {
        tio__printf(kLevel, "Error: Can't reserve %s - %s\n", words.c_str(), er__get_error(*err));
    }
    // A caller that asked for the holders now owns them, whatever the error was; otherwise they
    // are freed here.
    if (holders != nullptr)
        *holders = held;
    else
        qsd__free_res(&held);
    return 0;
}

// Leaves out the device name that a refusal adds for the next-volume-ID file, whatever the uuid.
char *qtl__friendly_resource_name(int kind, const uu_uuid *resource, char *buf)
{
    std::string words;
    if (kind == QSD_RES_NONE)
        words = "(the null resource?)";
    else if (kind == QSD_RES_VOLUME_IDS)
        words = "the next-volume-ID file";
    else
        words = refusal_words(kind, resource);
    // A longer text is cut to 511 characters and still ends with a NUL.
    std::snprintf(buf, QTL_RESOURCE_NAME_SIZE, "%s", words.c_str());
    return buf;
}
