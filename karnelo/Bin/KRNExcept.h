// The exception of the algorithm, object and signing code: a result code with its message and the place
// that threw it. Derives from LGN::CLgnException, so code-only handlers catch it too.
#pragma once

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/LGN30/lgnstr.h"

namespace Tokra {

class CKRNException : public LGN::CLgnException {
 public:
  CKRNException(u32 code, const char* message, const char* file, const char* function, u32 line)
      : LGN::CLgnException(code), m_message(message), m_file(file), m_function(function), m_line(line) {}

  const char* GetMessage() const { return m_message; }
  const char* GetFile() const { return m_file; }
  const char* GetFunction() const { return m_function; }
  const char* GetExtra() const { return m_extra; }
  u32 GetLine() const { return m_line; }

 private:
  LGN::CStringT m_message;
  LGN::CStringT m_file;
  LGN::CStringT m_function;
  LGN::CStringT m_extra;  // always empty
  u32 m_line;
};

}  // namespace Tokra

// Throws a CKRNException that names this source unit (`unit`, e.g. "TokraSocket") and function.
#define KRN_THROW(code, message, unit) throw ::Tokra::CKRNException((code), (message), (unit), __func__, __LINE__)
