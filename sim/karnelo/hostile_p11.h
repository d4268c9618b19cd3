// A PKCS#11 module inside the calling process whose every answer comes from an answer source: each call takes
// the next answer for its function, a result and a number (a length, a count, a handle, a slot id or a
// state), and fills what it writes with the source's bytes. It writes only within the room it is given but
// claims whatever the number says, as a module that answers lengths inconsistently does. Tests script the
// source; the PKCS#11 client's fuzzer feeds it its input. The list is followed by the vendor's two PKCS#7
// functions, and C_GetInfo names the vendor as the maker when its number is odd.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string_view>

namespace talv::sim::p11 {

struct Answer {
  CK_RV rv = CKR_OK;
  CK_ULONG number = 0;
};

class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // The answer to the next call of the function, named as in the standard ("C_Digest"), or "PackageP7" and
  // "ConvertP7" for the vendor's two. C_GetAttributeValue takes one answer per attribute of its template (the
  // call answers the first failing result) and C_GenerateKeyPair one per key.
  virtual Answer Next(std::string_view function) = 0;
  virtual uint8_t Byte() = 0;
};

// The module's function list, answering from the source until the next call.
CK_FUNCTION_LIST* HostileModule(AnswerSource* source);

}  // namespace talv::sim::p11
