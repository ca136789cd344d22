// The error rule of every host's shell: host calls run while the code is
// still success and store their result; check-ins and releases always run,
// but only the first error is kept. Success is the zero code in each host's
// API (asserted where each shell takes this in).
#pragma once

namespace morvalen {

// A step that runs only while no error has occurred.
template <typename Code, typename Step>
inline void Chain(Code &code, Step &&step) {
  if (code == Code{}) code = step();
}

// A check-in or release: it always runs; its error counts only if it is the first.
template <typename Code, typename Step>
inline void Always(Code &code, Step &&step) {
  const Code result = step();
  if (code == Code{}) code = result;
}

}  // namespace morvalen
