/*
 * Accepts a byte string as signed content only when its lengths account for the whole input, and
 * hands back views of two of its three elements. ParseSignedContent runs Parse once per layout;
 * Parse walks the container and its elements with ReadElement, which does the bounds checks.
 * Nothing is copied, so the result must not outlive the input.
 */
#include "karnelo/Bin/SignedContentLayout.h"

#include <array>

namespace Tokra {

namespace {

struct Element {
  u32 tag;
  ByteView value;
};

constexpr size_t kBinaryHeader = 9;
constexpr size_t kTextHeader = 12;
constexpr size_t kTextMinimum = 48;

// One element header at `at`: the tag and the value that follows; nothing when it does not fit.
std::optional<Element> ReadElement(ByteView data, size_t at, ContentLayout layout) {
  const size_t header = layout == ContentLayout::Binary ? kBinaryHeader : kTextHeader;
  if (at > data.size() || data.size() - at < header) return std::nullopt;
  const u8* h = data.data() + at;
  u32 tag = 0;
  u64 length = 0;
  if (layout == ContentLayout::Binary) {
    tag = h[0];
    for (size_t i = 5; i < 9; ++i) length = (length << 8) | h[i];
  } else {
    for (size_t i = 0; i < 2; ++i) tag = (tag << 8) | h[i];
    for (size_t i = 2; i < 12; ++i) {
      if (h[i] < '0' || h[i] > '9') return std::nullopt;
      length = length * 10 + static_cast<u64>(h[i] - '0');
    }
  }
  // The header check above keeps this subtraction from going below zero.
  if (length > data.size() - at - header) return std::nullopt;
  return Element{tag, data.subspan(at + header, static_cast<size_t>(length))};
}

std::optional<SignedContent> Parse(ByteView data, ContentLayout layout) {
  const bool binary = layout == ContentLayout::Binary;
  const size_t header = binary ? kBinaryHeader : kTextHeader;
  const u32 containerTag = binary ? 0x11 : ('1' << 8 | '1');
  // The element tags in their order, and which one holds the second value.
  const std::array<u32, 3> tags = binary ? std::array<u32, 3>{0x21, 0x23, 0x22}
                                         : std::array<u32, 3>{'2' << 8 | '1', '2' << 8 | '2', '2' << 8 | '3'};
  // Binary data carries 0x22 last, text carries "22" in the middle.
  const size_t secondIndex = binary ? 2 : 1;
  if (!binary && data.size() < kTextMinimum) return std::nullopt;

  const std::optional<Element> container = ReadElement(data, 0, layout);
  if (!container || container->tag != containerTag || container->value.size() + header != data.size())
    return std::nullopt;
  std::array<ByteView, 3> values;
  size_t at = header;
  for (size_t i = 0; i < tags.size(); ++i) {
    const std::optional<Element> element = ReadElement(data, at, layout);
    if (!element || element->tag != tags[i]) return std::nullopt;
    values[i] = element->value;
    at += header + element->value.size();
  }
  // With binary values of 5, 0 and 4 bytes, `at` goes 9, 23, 32, 45, and 45 must be the full size;
  // a fourth element would leave bytes over and is refused.
  if (at != data.size()) return std::nullopt;
  return SignedContent{layout, values[0], values[secondIndex]};
}

}  // namespace

std::optional<SignedContent> ParseSignedContent(ByteView data) {
  // The first byte tells the forms apart, 0x11 against '1' (0x31), so no input fits both.
  if (std::optional<SignedContent> binary = Parse(data, ContentLayout::Binary)) return binary;
  return Parse(data, ContentLayout::Text);
}

}  // namespace Tokra
