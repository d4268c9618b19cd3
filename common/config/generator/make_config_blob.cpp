// Build-time tool: turns the readable configuration source (config_talv.txt) into the C++ source of the
// exported blob g_pu1ConfigProjTALV. Blob: u32 big-endian length of the records, then the records
// (u32 id, u32 value length, value; little-endian). Texts: language byte, u32 length with the NUL, text.
//
//   make_config_blob <source.txt> <output.cpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting the value, not copying its memory, keeps the byte order the same on any build host:
// 0x00000102 becomes 02 01 00 00.
void PutLe32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Exits at once with status 1. main opens the output only after the last source line has parsed,
// so a rejected source leaves an existing output file untouched.
[[noreturn]] void Fail(int line, const std::string &why) {
  std::cerr << "config source line " << line << ": " << why << "\n";
  std::exit(1);
}

// Reads one quoted text with \" and \\ escapes.
bool ReadQuoted(std::istream &in, std::string *out) {
  char c;
  // The >> skips blanks before the opening quote; the get() calls below do not, so spaces inside
  // the quotes are kept.
  if (!(in >> c) || c != '"') return false;
  out->clear();
  while (in.get(c)) {
    if (c == '"') return true;
    // The character after a backslash is taken literally, whatever it is: \n yields the letter n,
    // not a newline. A backslash that ends the line fails the read.
    if (c == '\\' && !in.get(c)) return false;
    out->push_back(c);
  }
  return false;
}

uint64_t ReadNumber(std::istream &in, int line) {
  std::string word;
  if (!(in >> word)) Fail(line, "number expected");
  char *end = nullptr;
  // Base 0 lets the prefix choose the radix: 0x10 is 16, 10 is ten and 010 is 8.
  uint64_t v = std::strtoull(word.c_str(), &end, 0);
  if (*end != '\0') Fail(line, "bad number " + word);
  return v;
}

Bytes Value(const std::string &type, std::istream &in, int line) {
  Bytes value;
  if (type == "u1" || type == "u2" || type == "u4") {
    int width = type == "u1" ? 1 : type == "u2" ? 2 : 4;
    uint64_t v = ReadNumber(in, line);
    // The 64-bit v keeps the shift by 32 for u4 defined. For u1, 255 >> 8 is 0 and passes, while
    // 256 >> 8 is 1 and is refused.
    if (v >> (8 * width) != 0) Fail(line, "number too large for " + type);
    for (int i = 0; i < width; ++i) value.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else if (type == "raw") {
    std::string form;
    in >> form;
    if (form == "ascii") {
      std::string text;
      if (!ReadQuoted(in, &text)) Fail(line, "quoted text expected");
      // No NUL and no inner length are added, unlike the text type; the length in the record
      // header is what bounds the value.
      value.assign(text.begin(), text.end());
    } else if (form == "hex") {
      std::string byte;
      while (in >> byte) value.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    } else {
      Fail(line, "raw value must be ascii or hex");
    }
  } else if (type == "text") {
    // Written as simplified Chinese, English, traditional Chinese: language slots 1, 0, 2.
    const uint8_t languages[3] = {1, 0, 2};
    for (uint8_t language : languages) {
      std::string text;
      if (!ReadQuoted(in, &text)) Fail(line, "three quoted texts expected");
      value.push_back(language);
      // The length counts the NUL appended below: "OK" is stored with length 3 and takes 1 + 4 + 3
      // = 8 bytes.
      PutLe32(value, static_cast<uint32_t>(text.size() + 1));
      value.insert(value.end(), text.begin(), text.end());
      value.push_back(0);
    }
  } else {
    Fail(line, "unknown type " + type);
  }
  std::string rest;
  // Anything left after the value stops the build, a trailing # remark included; comments need a
  // line of their own.
  if (in >> rest) Fail(line, "unexpected " + rest);
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: make_config_blob <source.txt> <output.cpp>\n";
    return 2;
  }
  std::ifstream source(argv[1]);
  if (!source) Fail(0, std::string("cannot read ") + argv[1]);
  Bytes records;
  std::string text;
  for (int line = 1; std::getline(source, text); ++line) {
    std::istringstream in(text);
    std::string idText, type;
    // Blank lines and comment lines are skipped, yet the loop header still counts them, so
    // reported line numbers match the source.
    if (!(in >> idText) || idText[0] == '#') continue;
    // Ids are read as hexadecimal with or without a 0x prefix: 10 means 16.
    uint32_t id = static_cast<uint32_t>(std::strtoul(idText.c_str(), nullptr, 16));
    if (!(in >> type)) Fail(line, "type expected");
    Bytes value = Value(type, in, line);
    PutLe32(records, id);
    PutLe32(records, static_cast<uint32_t>(value.size()));
    records.insert(records.end(), value.begin(), value.end());
  }
  Bytes blob;
  const uint32_t length = static_cast<uint32_t>(records.size());
  // The length covers the records alone, so the array declared below is four bytes longer than the
  // value stored here.
  for (int i = 3; i >= 0; --i) blob.push_back(static_cast<uint8_t>(length >> (8 * i)));
  blob.insert(blob.end(), records.begin(), records.end());

  std::ofstream out(argv[2]);
  out << "// Generated from common/config/config_talv.txt by make_config_blob; edit the source, not this file.\n"
      << "#include \"common/config/config_data.h\"\n\n"
      << "QE_API const u8 g_pu1ConfigProjTALV[" << blob.size() << "] = {";
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    // Each entry, such as " 0x0A,", is six characters plus the NUL, which fits in eight.
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X,", blob[i]);
    out << hex;
  }
  out << "\n};\n";
  return out ? 0 : 1;
}
