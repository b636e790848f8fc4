// What dbload's files share.
#ifndef KD_PROGRAMS_DBLOAD_INTERNAL_H
#define KD_PROGRAMS_DBLOAD_INTERNAL_H

#ifndef DBLOAD_BUILDING
#error "private header of dbload"
#endif

#include "programs/utilities/dbload/dbload.h"

namespace kd::dbload
{

// The next word of the line (at most DBLOAD_LINE_MAX - 1 characters) into
// word; false when there is none or the tokenizer fails.
bool next_word(tx_token_state *tokens, char word[DBLOAD_LINE_MAX]);

} // namespace kd::dbload

#endif
