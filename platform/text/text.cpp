/* Init and term of the text module, and its error table. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"

namespace
{

const er_table_row tx_error_table[] = {TX_ERRORS(ER_TABLE_ROW){0, nullptr}};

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
