#include "text/utf8.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace text {
namespace {

// What the decoder found at the start of a text: `length` bytes form either
// one complete code point (`complete`) or a maximal ill-formed subpart.
struct Step {
  char32_t code_point;
  std::size_t length;
  bool complete;
};

// The allowed range of the second byte depends on the lead byte: this is
// what rules out overlong forms (E0, F0), surrogates (ED) and code points
// above U+10FFFF (F4). Every later continuation byte is simply 80..BF.
struct LeadInfo {
  std::size_t length;  // 0: cannot start a sequence
  std::uint8_t second_low;
  std::uint8_t second_high;
};

LeadInfo lead_info(std::uint8_t lead) {
  if (lead <= 0x7F) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};  // continuation bytes, overlong C0 and C1
  if (lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // F5..FF never occur in UTF-8
}

Step decode_step(std::string_view bytes) {
  assert(!bytes.empty());
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  const LeadInfo info = lead_info(lead);
  if (info.length == 0) return {0, 1, false};
  if (info.length == 1) return {lead, 1, true};

  // The lead byte's payload bits: 5, 4 or 3 of them for 2-, 3- and 4-byte forms.
  const std::uint8_t lead_mask = info.length == 2 ? 0x1F : info.length == 3 ? 0x0F : 0x07;
  char32_t code_point = lead & lead_mask;
  for (std::size_t i = 1; i < info.length; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    const std::uint8_t low = i == 1 ? info.second_low : 0x80;
    const std::uint8_t high = i == 1 ? info.second_high : 0xBF;
    if (byte < low || byte > high) return {0, i, false};
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  return {code_point, info.length, true};
}

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const Step step = decode_step(bytes);
  if (!step.complete) return std::nullopt;
  return std::pair{step.code_point, step.length};
}

std::size_t maximal_subpart_length(std::string_view bytes) {
  assert(!bytes.empty());
  const Step step = decode_step(bytes);
  assert(!step.complete);
  return step.length;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are by far the most common input; skip them byte by byte
    // without the full decoder.
    if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const Step step = decode_step(bytes);
    if (!step.complete) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

namespace {

// True when `bytes` (1 to 3 of them) start a well-formed sequence without
// finishing it.
bool unfinished_sequence(std::string_view bytes) {
  if (next_code_point(bytes)) return false;
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  return lead >= 0xC2 && lead <= 0xF4 && maximal_subpart_length(bytes) == bytes.size();
}

// Where a sequence begins that a lead in the last three bytes announces as
// longer than what is left of `bytes`; bytes.size() when there is none.
std::size_t unfinished_start(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
    if ((byte & 0xC0u) == 0x80u) continue;
    const std::size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return announced > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

bool Utf8Checker::feed(std::string_view piece) {
  if (unfinished_size_ > 0) {
    // Finish the held sequence with as many of the new bytes as it can take.
    std::string joined(unfinished_, unfinished_size_);
    const std::size_t taken = std::min(piece.size(), 4 - unfinished_size_);
    joined.append(piece.substr(0, taken));
    if (const auto done = next_code_point(joined)) {
      piece.remove_prefix(done->second - unfinished_size_);
      unfinished_size_ = 0;
    } else if (taken == piece.size() && joined.size() < 4 && unfinished_sequence(joined)) {
      std::copy(joined.begin(), joined.end(), unfinished_);
      unfinished_size_ = joined.size();
      return true;
    } else {
      return false;
    }
  }
  const std::size_t start = unfinished_start(piece);
  if (!is_valid_utf8(piece.substr(0, start))) return false;
  const std::string_view rest = piece.substr(start);
  if (rest.empty()) return true;
  if (!unfinished_sequence(rest)) return false;
  std::copy(rest.begin(), rest.end(), unfinished_);
  unfinished_size_ = rest.size();
  return true;
}

std::string decode_lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_step(bytes);
    if (step.complete) {
      out.append(bytes.substr(0, step.length));
    } else {
      append_utf8(out, replacement_character);
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  assert(code_point <= max_code_point && (code_point < 0xD800 || code_point > 0xDFFF));
  const auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace text
