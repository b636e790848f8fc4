// What the files of the summary manager share: its per-thread state (the
// type's set-ups and the scheduler's loaded list) and the loaded list's
// release at the last term.
#ifndef KD_CORE_JOBS_SUMMARY_MANAGER_INTERNAL_H
#define KD_CORE_JOBS_SUMMARY_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/jobs/summary_manager.h instead"
#endif

#include "core/jobs/summary_manager.h"
#include "core/objects/internal/type_module_internal.h"
#include "platform/internal/module_init.h"

namespace kd::qsm
{

struct State {
    kd::qob::TypeSetups setups;
    qsm_summary *loaded = nullptr;
};

using QsmModule = kd::Module<State, TLS_CONSUMER_QSM, QSM_VERSION>;

// The set-ups inside the module's state, as the type registration reads
// them.
struct Setups {
    static kd::qob::TypeSetups *state()
    {
        State *s = QsmModule::state();
        return s != nullptr ? &s->setups : nullptr;
    }
};

// Frees every loaded summary and empties the list.
void free_loaded(State &s);

} // namespace kd::qsm

#endif
