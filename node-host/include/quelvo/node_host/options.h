#pragma once
// The host's command line: plain words, no "--name=value" form, unknown words
// ignored. A flag is on when any word equals it; a valued option takes the
// word after its first occurrence, and counts as absent when that occurrence
// is the last word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelvo/base/result.h"

namespace quelvo::node_host {

class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}
  bool flag(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;  // without the program name
};

// An optional "+", then digits, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_handle_number(std::string_view text);

// An optional sign, then digits only, within the signed 64-bit range; the
// error says the text was empty, held an invalid digit, or was out of range.
Result<std::int64_t, std::string> parse_epoch_ms(std::string_view text);

// 64 hexadecimal digits, either case, as 32 bytes.
std::optional<std::vector<std::uint8_t>> parse_pubkey_hex(std::string_view text);

}  // namespace quelvo::node_host
