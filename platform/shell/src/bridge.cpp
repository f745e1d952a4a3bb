/*
 * Holds the calls' shared parts: header lookup without regard to ASCII case, closing of a spooled
 * body's descriptor, and the one-time answer. Copies of a Responder share one State.
 */
#include "quelvo/shell/bridge.h"

#include <unistd.h>

namespace quelvo::shell {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

SpooledBody::~SpooledBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> RawBody::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_ascii_case_insensitive(k, name)) return v;
  }
  return std::nullopt;
}

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::answer(Answer a) const {
  // The atomic exchange lets just the first answer through, even from racing threads; later ones
  // are dropped.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(std::move(a));
}

bool Responder::answered() const { return !state_ || state_->done.load(); }

Responder::State::~State() {
  // Runs when the last copy goes, so a forgotten call still gets an error.
  if (!done.exchange(true) && deliver) deliver(answer_error_text("the command ended without an answer"));
}

}  // namespace quelvo::shell
