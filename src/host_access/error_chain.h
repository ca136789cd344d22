// The error rule every handler follows, on the first host's error codes; a
// failure deep inside a handler is raised to the dispatcher.
#pragma once

#include "../status_chain/status_chain.h"
#include "ae_effect.h"

namespace morvalen {

static_assert(PF_Err_NONE == 0, "the chain takes the zero code for success");

// A failure deep inside a handler: the dispatcher catches the code and
// returns it as the command's result.
[[noreturn]] inline void RaiseError(PF_Err err) { throw err; }

}  // namespace morvalen
