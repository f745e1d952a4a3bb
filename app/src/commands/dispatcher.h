#pragma once
// The one door from the page to the application's own commands: a table of
// every command name with its argument keys and kinds, and the dispatch that
// reads those arguments, runs the bound handler inline, on the runtime or on
// its blocking pool, and answers exactly once.

#include <quelvo/shell/bridge.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelvo::app {

class App;
class Runtime;

enum class ArgKind {
  text,
  boolean,
  u64,
  u32,
  i64,
  text_list,
  u32_list,
  opt_text,
  opt_boolean,
  opt_u64,
  opt_text_list,
  opt_json,
  record,
  file_variant,
};

std::string_view arg_kind_name(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};  // the record's name, for ArgKind::record
};

// How a command's handler errors reach the page.
enum class ErrorForm { text, tasks_error };

struct CommandSpec {
  std::string_view name;
  bool sync = false;          // runs inline on the delivering thread
  ErrorForm errors = ErrorForm::text;
  bool raw_body = false;      // takes the raw payload and its headers instead of keys
  std::vector<ArgSpec> args;  // in the handler's parameter order
  // Waits on the credential store, files, SQLite or the network: read and
  // run on the runtime's blocking pool, never on a worker.
  bool blocking = false;
  // Also served by the shell's raw channel, where the answer may carry headers.
  bool raw_channel = false;
  // On the raw channel a raw body stands in for the JSON arguments (its
  // handler reads the headers); every other command reads its keys from a
  // JSON body there too, and a raw body is an argument error.
  bool raw_channel_body = false;
};

// Every command of the application, in the order of its families.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);  // exact, case-sensitive

// The arguments of one call, already read and checked against their kinds.
class Args {
 public:
  Args(const CommandSpec& spec, std::vector<std::optional<json::Value>> values, const shell::RawBody* raw);

  // Typed views; asking for a key the command does not declare, or with the
  // wrong kind, is a programming error and ends the process.
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  // The value as read: records, optional JSON, lists of numbers.
  const json::Value* value(std::string_view key) const;
  // The raw body of a raw-body command (nullptr when the call carried JSON).
  const shell::RawBody* raw() const { return raw_; }

 private:
  const std::optional<json::Value>& slot(std::string_view key) const;
  const CommandSpec* spec_;
  std::vector<std::optional<json::Value>> values_;
  const shell::RawBody* raw_;
};

struct CommandContext {
  const CommandSpec& spec;
  App* app;  // the running application; nullptr in tests that need none
  bool raw_channel = false;  // the call came by the shell's raw channel
};

using Handler = std::function<shell::Answer(const CommandContext&, const Args&)>;

// Reads a record argument; answers the JSON reader's error text on failure.
using RecordReader = std::function<Result<void, std::string>(const json::Value&)>;

// Reads the value of `key` of `spec` from `payload` by the kind's rules;
// answers the full argument-error text on failure.
Result<std::vector<std::optional<json::Value>>, std::string> read_args(
    const CommandSpec& spec, const shell::Payload& payload,
    const std::unordered_map<std::string, RecordReader>& record_readers = {});

// The answer of a command whose subsystem is not part of this build.
shell::Answer not_available(const CommandSpec& spec);

// Success with the JSON text a record's writer made, its member order kept.
shell::Answer answer_written(const std::string& json_text);
// Success with a text, or null without one.
shell::Answer answer_opt_text(const std::optional<std::string>& text);

class Dispatcher {
 public:
  // `runtime` runs the asynchronous commands; `app` is handed to handlers.
  Dispatcher(Runtime& runtime, App* app);

  // Binds the handler of a table command, replacing what was bound. Fails for
  // a name the table does not hold.
  Result<void, std::string> bind(std::string_view name, Handler handler);
  // The reader of a named record argument (for instance "RegisterDeviceArgs").
  void bind_record_reader(std::string name, RecordReader reader);

  // Takes the call if the table holds its name (then answers it exactly once
  // through `responder`); answers false for any other name and does nothing.
  bool invoke(shell::Invocation call, shell::Responder responder);

 private:
  void run(const CommandSpec& spec, const shell::Invocation& call, const shell::Responder& responder) const;

  Runtime& runtime_;
  App* app_;
  std::unordered_map<std::string_view, Handler> handlers_;
  std::unordered_map<std::string, RecordReader> record_readers_;
};

// The text the shell answers for a name nobody takes.
std::string command_not_found(std::string_view name);

}  // namespace quelvo::app
