// The counted per-thread init and term of a trvcv module, kept in the
// thread's module context block (module_context.h) behind the init count.
// The first init on a thread constructs State and runs the first-init
// callback; the last term runs the final-term callback, destroys State and
// releases the block. An init re-entered through a cycle of modules returns
// at once. Header only, never exported.
#ifndef KD_CORE_MODULE_INIT_H
#define KD_CORE_MODULE_INIT_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <new>
#include <utility>

#include "platform/memory/module_context.h"

namespace kd
{

template <typename State, int Consumer, int Version> struct CoreModule {
    struct Block {
        int count; // the init count is the first field of every block
        alignas(State) unsigned char storage[sizeof(State)];
    };

    static State *state()
    {
        auto *block = static_cast<Block *>(tls__get_module_context(Consumer));
        if (block == nullptr || block->count <= 0) return nullptr;
        return std::launder(reinterpret_cast<State *>(block->storage));
    }

    template <typename FirstInit> static int init(FirstInit &&first_init)
    {
        auto *block = static_cast<Block *>(
            tls__alloc_module_context(Consumer, static_cast<int>(sizeof(Block))));
        if (block == nullptr) return Version;
        int before = block->count;
        block->count = before + 1;
        if (before != 0) return Version;
        State *s = new (block->storage) State();
        std::forward<FirstInit>(first_init)(*s);
        return Version;
    }

    template <typename FinalTerm> static void term(FinalTerm &&final_term)
    {
        auto *block = static_cast<Block *>(tls__get_module_context(Consumer));
        if (block == nullptr || block->count <= 0) return;
        if (--block->count > 0) return;
        State *s = std::launder(reinterpret_cast<State *>(block->storage));
        std::forward<FinalTerm>(final_term)(*s);
        s->~State();
        tls__free_module_context(Consumer);
    }
};

} // namespace kd

#endif
