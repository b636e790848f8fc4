// What the NDMP host commands share: the session's connection and the
// checks of the hosts and names they are given.
#ifndef KD_PROGRAMS_KDTOOL_HOSTS_INTERNAL_KDTOOL_NDMP_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_HOSTS_INTERNAL_KDTOOL_NDMP_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/hosts/kdtool_hosts.h"
#endif

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/host_objects.h"

namespace kd::cvt
{

// The session's connection (null when none).
qnp_connection *ndmp_connection();

// Appends the words of value (commas or blanks between them) to *list,
// each once: what names at most 128 characters and is known as a host
// object, else false after "Error: hostname ..." or "Error: can't lookup
// host ...". kind is "hostname" or "file system name"; file system names
// are not looked up.
bool ndmp_parse_names(const char *kind, const char *value, tx_text_list **list);

// The host object of name, usable for NDMP commands: NDMP-accessed and in
// service. Null after the message (free with qob__free).
qho_host *ndmp_fetch_host(const char *name);

// "Error:" under --gui, else the empty text: the start of the second line
// of a two-line error.
const char *ndmp_second_label();

} // namespace kd::cvt

#endif
