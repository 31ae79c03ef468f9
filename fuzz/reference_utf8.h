// A strict UTF-8 check written straight from the bit patterns of the
// encoding, independent of text/utf8.cpp, for the fuzz targets to hold the
// project's code against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

// True when `bytes` is well-formed UTF-8 by definition: the lead byte's high
// bits give the length, every continuation byte is 10xxxxxx, and the value
// must need exactly that length, not be a surrogate and not exceed U+10FFFF.
inline bool reference_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0x80) == 0) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<std::uint8_t>(bytes[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t min_value[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < min_value[length]) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    if (value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace fuzz
