// The Fat family builds its commands with the builder both card families share.
#pragma once

#include "token/common/apdu_builder.h"

namespace qe::fat {
using qe::cos::ApduBuilder;
using qe::cos::Be16At;
using qe::cos::Be32At;
}  // namespace qe::fat
