// Command-line helpers shared by the sim programs: strict number parsing and the one way they refuse a bad
// argument (a message that names it on standard error and exit status 2), so a typo in a test script or the
// demo stops at once with a reason instead of running with a value nobody asked for.
#pragma once

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace talv::sim::cli {

// The whole text as a number within [min, max]: decimal, or hexadecimal after "0x" when hexAllowed. No sign,
// no spaces, nothing left over; nullopt otherwise.
inline std::optional<unsigned long long> parseNumber(std::string_view text, unsigned long long min,
                                                     unsigned long long max, bool hexAllowed = false) {
  int base = 10;
  if (hexAllowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

// -h or --help: the option that asks a program for its usage.
inline bool isHelp(std::string_view option) { return option == "-h" || option == "--help"; }

// Prints "<program>: <message>" and a pointer to --help on standard error; answers the exit status 2.
inline int refuse(const char *program, const std::string &message) {
  std::fprintf(stderr, "%s: %s\n(%s --help describes the options)\n", program, message.c_str(), program);
  return 2;
}

}  // namespace talv::sim::cli
