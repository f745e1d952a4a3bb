#pragma once
// The store channel: a privileged bundle's storage operations, carried to the
// launcher over two inherited pipe pairs (one for ops, one for the
// declaration). Each call writes one request line and reads one answer line
// on its half; a half that fails once stays broken for the rest of the run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quelvo/base/result.h"

namespace quelvo::node_host {

inline constexpr std::size_t kStoreOpMaxBytes = 65536;

// "<name> handle <text>: <reason>", or "<name> handle <value> is not a real handle".
Result<int, std::string> parse_pipe_handle(std::string_view name, std::string_view text);
// The range check of every channel option: "<name> handle <value> is not a
// real handle" for 0 and anything past the descriptor range.
Result<int, std::string> pipe_handle_value(std::string_view name, std::uint64_t value);
// Marks a channel descriptor close-on-exec once this host took it: the
// launcher made it inheritable for us, and a child the bundle starts would
// otherwise get a line that skips every check of this host.
void keep_from_children(int fd);

// Reads "<opRead>,<opWrite>,<declRead>,<declWrite>" and installs the process's
// channel; at most once (a second call closes its handles and fails).
Result<void, std::string> configure_store_channel(std::string_view option);
bool store_channel_installed();

// The answer frames `{"status":<n>,"body":"<text>"}` for the binding. Never fail:
// a failure decided here is a frame whose body names the reason.
std::string store_channel_op(std::string_view body);
std::string store_channel_declaration();

// An answer line as the launcher writes it: a StoreAnswer, re-encoded
// compactly; other members are ignored. None when it is no such answer.
std::optional<std::string> read_store_answer(std::string_view line);

// The request line (without its line feed), e.g. {"t":"op","v":"<body>"}.
std::string store_request_line(const std::string* op_body);

}  // namespace quelvo::node_host
