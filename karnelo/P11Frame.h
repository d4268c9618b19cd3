// The frame every provider entry shares: runs the inner operation, traces its code and turns every exception
// into its 32-bit code, so no exception leaves an entry.
#pragma once

#include <cxxabi.h>

#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"

namespace Tokra {

struct FrameTrace {
  const char* text;  // "P11_TOKEN_<name> Error=%08X\n"
  u32 level = 3;
  bool onSuccess = false;
  const char* unknownLine = nullptr;
};

inline void TraceResult(const FrameTrace& how, u32 code, int line) {
  LGN::CTraceFileAndLineInfo(__FILE__, line)(LGN::g_TokenTrace, how.level, how.text, code);
}

template <class Inner>
u32 Frame(const FrameTrace& how, Inner inner, int line = __builtin_LINE()) {
  try {
    u32 result = inner();
    if (how.onSuccess) TraceResult(how, result, line);
    return result;
  } catch (const CKRNException& e) {
    TraceResult(how, e.GetCode(), line);
    return e.GetCode();
  } catch (const LGN::CLgnException& e) {
    TraceResult(how, e.GetCode(), line);
    return e.GetCode();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    if (how.unknownLine != nullptr)
      LGN::CTraceFileAndLineInfo(__FILE__, line)(LGN::g_TokenTrace, how.level, "%s", how.unknownLine);
    return TOKRA_ERR_GENERAL;
  }
}

}  // namespace Tokra
