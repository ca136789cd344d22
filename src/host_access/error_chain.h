// The error rule every handler follows: host calls run while the code is 0
// and store their result; check-ins and releases always run, but only the
// first error is kept.
#pragma once

#include "ae_effect.h"

namespace morvalen {

// A step that runs only while no error has occurred.
template <typename Step>
inline void Chain(PF_Err &err, Step &&step) {
  if (err == PF_Err_NONE) err = step();
}

// A check-in or release: it always runs; its error counts only if it is the first.
template <typename Step>
inline void Always(PF_Err &err, Step &&step) {
  const PF_Err result = step();
  if (err == PF_Err_NONE) err = result;
}

// A failure deep inside a handler: the dispatcher catches the code and
// returns it as the command's result.
[[noreturn]] inline void RaiseError(PF_Err err) { throw err; }

}  // namespace morvalen
