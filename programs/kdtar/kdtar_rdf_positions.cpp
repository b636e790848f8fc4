// Restoring by positions: the name list's entries are visited in the order
// of their position bytes, the tape located at each.
#include <cstdio>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_rdf.h"

extern "C" int qtar__next_position(qtar_name **entry)
{
    *entry = nullptr;
    const qtar_options *o = kd::qtar::session().opts;
    for (qtar_name *n = o ? o->names : nullptr; n; n = n->next) {
        if (n->position_len == 0 || n->positioned) continue;
        std::string text;
        char hex[3];
        for (int i = 0; i < n->position_len && text.size() + 2 <= 42; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", n->position[i]);
            text += hex;
        }
        if (o->debug) cvdebug("    PTNI: positioning to \"%s\" at %s\n", n->name, text.c_str());
        qtar__goto_position(text.c_str(), 0);
        n->positioned = 1;
        *entry = n;
        return 1;
    }
    return 0;
}
