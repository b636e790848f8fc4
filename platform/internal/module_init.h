// Internal helper for the counted per-thread init/term of a module. C++ only,
// header-only, never exported.
//
// A module keeps its per-thread state in an ordinary C++ struct (members with
// constructors and destructors are fine). The helper stores it in the
// module's context block behind the init count, constructs it at the first
// init on a thread and destroys it at the final term:
//
//   #include "platform/internal/module_init.h"
//
//   namespace {
//   struct TxState { std::vector<int> things; bool quoted = false; };
//   using TxModule = kd::Module<TxState, TLS_CONSUMER_TX, 20100>;
//   }
//
//   int tx__init(void) {
//     return TxModule::init([](TxState &s) {
//       er__init();                         // the modules this one uses
//       er__register("ZID.tx", "ZID text functions", kTxErrors);
//       s.quoted = true;                    // then its own set-up
//     });
//   }
//
//   void tx__term(void) {
//     TxModule::term([](TxState &) { er__term(); });   // release, then terms
//   }
//
//   // in the module's operations (null when the thread never called init):
//   TxState *s = TxModule::state();
//   // the same without the "tls:" message, for operations that work with
//   // defaults on a thread that never called init:
//   TxState *s = TxModule::peek();
//
// init raises the count before the first-init callback runs, so an init that
// is re-entered through a cycle of modules returns at once. term at a count of
// 0 does nothing; at the final term the callback runs first (while the state
// is still alive), then the state is destroyed and the block released with
// tls__free_module_context (which refuses when the thread runs on a borrowed
// array; the block then stays, with its count at 0, and the next init on the
// owner constructs the state afresh).
//
// state() goes through tls__get_module_context, so a thread without the block
// gets its "tls:" message and a null state. A thread that ends with the module still initialised
// loses the block without the destructor running.
#ifndef KD_PLATFORM_MODULE_INIT_H
#define KD_PLATFORM_MODULE_INIT_H

// Shared by the libraries of Keldrin (each defines KD_LIBRARY_BUILDING); only
// trvfsp's own modules get peek(), which reads its internals.
#ifndef KD_LIBRARY_BUILDING
#error "private header of Keldrin's libraries: include the module's public header instead"
#endif

#include <new>
#include <utility>

#include "platform/memory/module_context.h"
#ifdef TRVFSP_BUILDING
#include "platform/internal/module_context_internal.h"
#endif

namespace kd
{

template <typename State, int Consumer, int Version> struct Module {
    struct Block {
        int count; // the init count is the first field of every block
        alignas(State) unsigned char storage[sizeof(State)];
    };

    static State *state() { return live(static_cast<Block *>(tls__get_module_context(Consumer))); }

#ifdef TRVFSP_BUILDING
    static State *peek()
    {
        return live(static_cast<Block *>(kd::tls::peek_module_context(Consumer)));
    }
#endif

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

    static int init()
    {
        return init([](State &) {});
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

    static void term()
    {
        term([](State &) {});
    }

  private:
    static State *live(Block *block)
    {
        if (block == nullptr || block->count <= 0) return nullptr;
        return std::launder(reinterpret_cast<State *>(block->storage));
    }
};

} // namespace kd

#endif
