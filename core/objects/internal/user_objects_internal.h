// What the files of the user module share: the record cast, the release of
// preauthorisation lists, and the text-form and packed-form callbacks.
#ifndef KD_CORE_USER_OBJECTS_INTERNAL_H
#define KD_CORE_USER_OBJECTS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/user_objects.h instead"
#endif

#include "core/objects/user_objects.h"

#include <cstdio>

namespace kd::qus
{

inline qus_user *user_of(qob_object *o)
{
    return reinterpret_cast<qus_user *>(o);
}

inline const qus_user *user_of(const qob_object *o)
{
    return reinterpret_cast<const qus_user *>(o);
}

// Frees every entry of a preauthorisation list and empties *head.
void free_preauths(qus_preauth **head);

int parse_line_cb(qob_object *object, const char *line, int *err);
int write_lines_cb(const qob_object *object, FILE *file, int *err);
int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err);
int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err);
int packed_size_cb(const qob_object *object, int *size, int format_version, int *err);

} // namespace kd::qus

#endif
