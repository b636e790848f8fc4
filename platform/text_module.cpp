/* Init and term of the text module, and its error table. */
#include "platform/text.h"
#include "platform/text_internal.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/module_context.h"

namespace
{

// Starts and ends the text module by a reference count kept in its thread context. The first
// tx__init brings up the memory and error modules and registers this table; the last tx__term
// frees the token buffer and undoes the rest.
const er_table_row tx_error_table[] = {
    {0x20002C01, "out of memory"},
    {0x20002C02, "text list entry not found"},
    {0x20002C03, "duplicate text list entry"},
    {0x20002C04, "bad text list index"},
    {0x20002C05, "argument too long"},
    {0x20002C06, "token longer than permitted"},
    {0x20002C07, "variable syntax error"},
    {0x20002C08, "variable name not found"},
    {0x20002C09, "quote mismatch"},
    {0x20002C0A, "bad modifier(s)"},
    {0x20002C0B, "token buffer is of zero length"},
    {0, nullptr},
};

} // namespace

tx_context *tx_internal::context()
{
    return static_cast<tx_context *>(tls__get_module_context(TLS_CONSUMER_TX));
}

int tx__init(void)
{
    // Requested on each init; the count below works because later calls get the same context back.
    auto *ctx = static_cast<tx_context *>(
        tls__alloc_module_context(TLS_CONSUMER_TX, static_cast<int>(sizeof(tx_context))));
    if (ctx == nullptr) return 0;
    if (ctx->refcount++ != 0) return TX_VERSION;
    mm__init();
    er__init();
    er__register("ZID.tx", "ZID text functions", tx_error_table);
    return TX_VERSION;
}

void tx__term(void)
{
    tx_context *ctx = tx_internal::context();
    // A term without a matching init changes nothing.
    if (ctx == nullptr || ctx->refcount <= 0) return;
    if (--ctx->refcount > 0) return;
    // The buffer must go while the memory module is still up.
    if (ctx->temp_token != nullptr) {
        mm__free(TX_TAG_TEMP_TOKEN, ctx->temp_token);
        ctx->temp_token = nullptr;
        ctx->temp_size = 0;
    }
    er__term();
    mm__term();
    // Comes last, since ctx is read and written until here.
    tls__free_module_context(TLS_CONSUMER_TX);
}
