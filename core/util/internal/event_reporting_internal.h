// Private to event reporting: the per-thread state that the rule reader and
// the variable expansion share.
#ifndef KD_CORE_EVENT_REPORTING_INTERNAL_H
#define KD_CORE_EVENT_REPORTING_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/util/event_reporting.h instead"
#endif

#include "platform/internal/module_init.h"
#include "core/util/event_reporting.h"
#include "platform/memory/module_context.h"

namespace kd::qer
{

constexpr const char *kTagItem = "CVqer/item";
constexpr const char *kTagVariableData = "CVqer/variable data";

struct State {
    char *value = nullptr; // the text qer__expand_var returns
    int capacity = 0;
};

using Module = kd::Module<State, TLS_CONSUMER_QER, QER_VERSION>;

} // namespace kd::qer

#endif
