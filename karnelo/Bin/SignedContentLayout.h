// The bank's signed-content layouts: a container (tag 0x11 or "11") of three elements, in a binary form
// (9-byte headers: tag, 4 unread bytes, big-endian length) or a text form (12-byte headers: 2-character tag,
// 10 decimal digits). The first element is the content, one of the others the second value.
#pragma once

#include <optional>

#include "karnelo/Bin/DerBuilder.h"

namespace Tokra {

enum class ContentLayout { Binary, Text };

struct SignedContent {
  ContentLayout layout;
  ByteView content;      // value of element 0x21 / "21"
  ByteView secondValue;  // value of element 0x22 / "22"
};

// Nothing when the data is in neither layout or its lengths do not add up. The views point into `data`.
std::optional<SignedContent> ParseSignedContent(ByteView data);

}  // namespace Tokra
