/*
 * Works out where a Redis command goes and writes its bytes. redis_routing_key picks the key that
 * redis_key_slot hashes, while redis_command_size lets a caller reserve exactly what
 * append_redis_command will add.
 */
#include "stores/redis_commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace rookwatchd {
namespace {

std::uint16_t crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

void append_count(std::string& out, char kind, std::size_t n) {
  // One kind byte, up to 20 digits of a 64-bit count and the line end take 23 bytes.
  char text[24];
  text[0] = kind;
  char* end = std::to_chars(text + 1, text + sizeof text - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(text, end);
}

}  // namespace

int redis_key_slot(std::string_view key) {
  // "{a}x" and "{a}y" both hash "a" and share a slot; "{}x" is hashed whole.
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals modulo 16384, a power of two.
  return crc16(key) & 16383;
}

const std::string_view* redis_routing_key(std::span<const std::string_view> argv) {
  if (argv.size() < 2) return nullptr;
  const auto is = [&](std::string_view name) {
    return argv[0].size() == name.size() &&
           std::equal(name.begin(), name.end(), argv[0].begin(), [](char a, char b) {
             // Only the command's letter is raised, so `name` must be given in capitals.
             return a == std::toupper(static_cast<unsigned char>(b));
           });
  };
  if (is("EVAL") || is("EVALSHA")) {
    return argv.size() > 3 && argv[2] != "0" ? &argv[3] : nullptr;
  }
  return &argv[1];
}

std::size_t redis_command_size(std::span<const std::string_view> argv) {
  std::size_t size = 3 + decimal_digits(argv.size());
  // Five covers "$" and two line ends. GET k takes 4 + 9 + 7 = 20 bytes.
  for (const std::string_view arg : argv) size += 5 + decimal_digits(arg.size()) + arg.size();
  return size;
}

void append_redis_command(std::string& out, std::span<const std::string_view> argv) {
  append_count(out, '*', argv.size());
  for (const std::string_view arg : argv) {
    append_count(out, '$', arg.size());
    out += arg;
    out += "\r\n";
  }
}

}  // namespace rookwatchd
