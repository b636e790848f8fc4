/* Init and term of the text module, and its error table. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"

namespace
{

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

using TxModule = kd::Module<tx_context, TLS_CONSUMER_TX, TX_VERSION>;

} // namespace

tx_context *tx_internal::context()
{
    return TxModule::state();
}

int tx__init(void)
{
    return TxModule::init([](tx_context &) {
        mm__init();
        er__init();
        er__register("ZID.tx", "ZID text functions", tx_error_table);
    });
}

void tx__term(void)
{
    TxModule::term([](tx_context &ctx) {
        if (ctx.temp_token != nullptr) {
            mm__free(TX_TAG_TEMP_TOKEN, ctx.temp_token);
            ctx.temp_token = nullptr;
            ctx.temp_size = 0;
        }
        er__term();
        mm__term();
    });
}
