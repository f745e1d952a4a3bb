#pragma once
// The store relay's lines: the request a bundle host writes on its store
// channel, and the answer the launcher writes back.

#include <cstdint>
#include <string>
#include <string_view>

#include "quelvo/base/json.h"

namespace quelvo::bundle_spec {

// {"t":"op","v":"<body>"} or {"t":"declaration"} (also "v": null), or the
// two-element array [tag, content].
struct StoreRequest {
  enum class Kind { op, declaration };
  Kind kind = Kind::declaration;
  std::string body;  // the op's body
  friend bool operator==(const StoreRequest&, const StoreRequest&) = default;
};

// White space (Unicode) around the line is dropped; members other than "t"
// and "v" are skipped.
Result<StoreRequest, json::Error> read_store_request(std::string_view line);

struct StoreAnswer {
  std::uint16_t status = 200;
  std::string body;
  friend bool operator==(const StoreAnswer&, const StoreAnswer&) = default;
};

// The largest holder result passed through as it is.
inline constexpr std::size_t kMaxStoreResult = 65536;

// 200 with the body, or 500 "result_too_large" past kMaxStoreResult bytes.
StoreAnswer store_answer_from_body(std::string body);
// `status` with the body {"error":"<code>","ok":false}.
StoreAnswer store_error_answer(std::uint16_t status, std::string_view code);
// {"status":N,"body":"..."}, compact, without a line feed.
std::string write_store_answer(const StoreAnswer& answer);

}  // namespace quelvo::bundle_spec
