/* Init and term of the text module, and its error table. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"

namespace
{

// TX_ERRORS supplies the rows, so codes and messages stay in step with the header; the zero row
// closes the table.
const er_table_row tx_error_table[] = {TX_ERRORS(ER_TABLE_ROW){0, nullptr}};

} // namespace

int tx__init(void)
{
    return kd::tx::Module::init([](kd::tx::State &) {
        mm__init();
        er__init();
        er__register("ZID.tx", "ZID text functions", tx_error_table);
    });
}

void tx__term(void)
{
    // Undoes init in reverse: the quoting buffer is released while the memory module is still up.
    kd::tx::Module::term([](kd::tx::State &s) {
        s.quoted.release();
        er__term();
        mm__term();
    });
}
