// The exception of the utility library, the transport and the command layers: one 32-bit result code.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace LGN {

class CLgnException {
 public:
  explicit CLgnException(Tokra::u32 code) : m_code(code) {}
  Tokra::u32 GetCode() const { return m_code; }

 private:
  Tokra::u32 m_code;
};

[[noreturn]] inline void ThrowLgnException(Tokra::u32 code) { throw CLgnException(code); }

}  // namespace LGN
