// Traps for the slots of the host's tables that the module has no business
// calling. Every slot of every table the sim hands out is filled, so that a
// call through a wrong slot is logged under the function's name and fails
// the command's accounting instead of passing silently or crashing on null.
#pragma once

#include <type_traits>

#include "host_impl.h"

namespace sim {

// What a trapped call returns: a refusal where the slot returns a code,
// otherwise nothing or a zero value.
template <typename R>
R TrapResult() {
  if constexpr (std::is_void<R>::value) {
    return;
  } else if constexpr (std::is_same<R, A_long>::value) {
    return PF_Err_INVALID_CALLBACK;
  } else {
    return R{};
  }
}

template <typename R, typename... A, typename Tag>
struct Host::Impl::Trap<R (*)(A...), Tag> {
  static R Call(A...) {
    Trapped(Tag::Name(), Tag::Where());
    return TrapResult<R>();
  }
};

// Slots of a C-style variadic signature (sprintf, app).
template <typename R, typename... A, typename Tag>
struct Host::Impl::Trap<R (*)(A..., ...), Tag> {
  static R Call(A..., ...) {
    Trapped(Tag::Name(), Tag::Where());
    return TrapResult<R>();
  }
};

}  // namespace sim

// Points table.slot at a trap of the slot's own signature, named after the
// slot; `where` says which table ("PF World Suite,2", "utils", …).
#define SIM_TRAP(where, table, slot)                                                  \
  do {                                                                                \
    struct Tag {                                                                      \
      static const char *Name() { return #slot; }                                     \
      static const char *Where() { return where; }                                    \
    };                                                                                \
    (table).slot = &Trap<std::remove_reference_t<decltype((table).slot)>, Tag>::Call; \
  } while (0)

// A reserved pointer slot holds a trap too, so that a call through it is caught.
#define SIM_TRAP_POINTER(where, name, pointer)                          \
  do {                                                                  \
    struct Tag {                                                        \
      static const char *Name() { return name; }                        \
      static const char *Where() { return where; }                      \
    };                                                                  \
    (pointer) = reinterpret_cast<void *>(&Trap<void (*)(), Tag>::Call); \
  } while (0)
