#pragma once
// The wire form of a submission: the signed manifest with the recognised
// texts beside it, unsigned.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelvo::tasks {

struct SubmittedText {
  std::string sha256;
  std::string engine;
  std::string text;
  std::uint64_t ms = 0;
  std::vector<std::string> langs;
  std::string os;
  std::optional<bool> corrected;  // left out when unknown
  bool truncated = false;         // written only when true
};

struct SubmitBody {
  std::string device_id;
  std::string device_pubkey_b64;
  std::string manifest;
  std::string signature_b64;
  std::optional<std::vector<SubmittedText>> texts;  // no "texts" key when absent
};

// Compact JSON, keys in declaration order.
std::string write_submitted_texts(const std::vector<SubmittedText>& texts);
std::string write_submit_body(const SubmitBody& body);

}  // namespace quelvo::tasks
