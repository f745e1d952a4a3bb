#include "commands/dispatcher.h"

#include <quelvo/base/log.h>

#include "lib/runtime.h"

#include <cstdlib>
#include <exception>

namespace quelvo::app {

namespace {

constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands";

json::Context cx() { return json::Context::value(); }

// Decides whether a missing key or a JSON null becomes an empty slot. A new optional kind has to
// be listed here, because the default treats it as required.
bool is_optional(ArgKind k) {
  switch (k) {
    case ArgKind::opt_text:
    case ArgKind::opt_boolean:
    case ArgKind::opt_u64:
    case ArgKind::opt_text_list:
    case ArgKind::opt_json:
      return true;
    default:
      return false;
  }
}

// Keeps only the error text and drops the parsed value; the accessors of `Args` parse the stored
// JSON again.
template <class R>
Result<void, std::string> check(R&& r) {
  if (!r) return fail(r.error().text());
  return {};
}

// A bound reader has the whole say over its record. Without one the check is shallow: an object or
// array passes with its members unexamined, while a string for `RegisterDeviceArgs` fails as not
// being "struct RegisterDeviceArgs".
Result<void, std::string> check_record(const ArgSpec& arg, const json::Value& v,
                                       const std::unordered_map<std::string, RecordReader>& readers) {
  auto it = readers.find(std::string(arg.record));
  if (it != readers.end()) return it->second(v);
  if (v.is_object() || v.is_array()) return {};
  return fail(json::invalid_type(v, "struct " + std::string(arg.record), cx()).text());
}

// Checks a present, non-null (or null for required kinds) value against its kind.
Result<void, std::string> check_kind(const ArgSpec& arg, const json::Value& v,
                                     const std::unordered_map<std::string, RecordReader>& readers) {
  // Optional kinds share the case of their required twin because `read_args` has already turned
  // their null into an empty slot.
  switch (arg.kind) {
    case ArgKind::text:
    case ArgKind::opt_text:
      return check(json::read<std::string>(v, cx()));
    case ArgKind::boolean:
    case ArgKind::opt_boolean:
      return check(json::read<bool>(v, cx()));
    case ArgKind::u64:
    case ArgKind::opt_u64:
      return check(json::read_integer<std::uint64_t>(v, cx()));
    case ArgKind::u32:
      return check(json::read_integer<std::uint32_t>(v, cx()));
    case ArgKind::i64:
      return check(json::read_integer<std::int64_t>(v, cx()));
    case ArgKind::text_list:
    case ArgKind::opt_text_list:
      return check(json::read<std::vector<std::string>>(v, cx()));
    case ArgKind::u32_list:
      return check(json::read<std::vector<std::uint32_t>>(v, cx()));
    case ArgKind::opt_json:
      return {};
    case ArgKind::record:
      return check_record(arg, v, readers);
    case ArgKind::file_variant:
      return check(json::read_variant(v, {"hostStatic", "express", "rawHttp", "cronjob", "simpleJob"}, cx()));
  }
  return {};
}

std::string arg_error(const CommandSpec& spec, std::string_view key, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, inner);
}

// Reached when a handler and its table entry disagree, not through bad page input, which
// `read_args` has already answered with an error.
[[noreturn]] void misuse(std::string_view what, std::string_view key) {
  log::error(kTarget, "argument misuse: {} `{}`", what, key);
  std::abort();
}

json::Value tasks_error(std::string code, std::string message) {
  // Keys in ascending order, as the page expects of this object.
  json::Value v = json::Value::object();
  v.set("code", json::Value::from_string(std::move(code)));
  v.set("message", json::Value::from_string(std::move(message)));
  return v;
}

}  // namespace

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "text";
    case ArgKind::boolean: return "boolean";
    case ArgKind::u64: return "u64";
    case ArgKind::u32: return "u32";
    case ArgKind::i64: return "i64";
    case ArgKind::text_list: return "text_list";
    case ArgKind::u32_list: return "u32_list";
    case ArgKind::opt_text: return "opt_text";
    case ArgKind::opt_boolean: return "opt_boolean";
    case ArgKind::opt_u64: return "opt_u64";
    case ArgKind::opt_text_list: return "opt_text_list";
    case ArgKind::opt_json: return "opt_json";
    case ArgKind::record: return "record";
    case ArgKind::file_variant: return "file_variant";
  }
  return "?";
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// The result has one slot per entry of `spec.args`, in the same order; `Args::slot` pairs keys and
// values by that index. The first failure ends the reading, keys the spec does not declare are
// ignored, and a command without arguments succeeds with any payload.
Result<std::vector<std::optional<json::Value>>, std::string> read_args(
    const CommandSpec& spec, const shell::Payload& payload,
    const std::unordered_map<std::string, RecordReader>& record_readers) {
  std::vector<std::optional<json::Value>> out;
  out.reserve(spec.args.size());
  const json::Value* object = std::get_if<json::Value>(&payload);
  for (const ArgSpec& arg : spec.args) {
    if (object == nullptr) {
      return fail(arg_error(spec, arg.key,
                            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        spec.name, arg.key)));
    }
    const json::Value* v = object->find(arg.key);
    // A null for a required kind passes through to `check_kind`, so `{"token":null}` is reported
    // as an invalid type and `{}` as a missing key.
    if (v == nullptr || (v->is_null() && is_optional(arg.kind))) {
      if (is_optional(arg.kind)) {
        out.emplace_back(std::nullopt);
        continue;
      }
      if (v == nullptr)
        return fail(arg_error(spec, arg.key, fmt::format("command {} missing required key {}", spec.name, arg.key)));
    }
    auto ok = check_kind(arg, *v, record_readers);
    if (!ok) return fail(arg_error(spec, arg.key, ok.error()));
    // Stores the JSON value as it came, so the slots do not depend on the payload staying alive.
    out.emplace_back(*v);
  }
  return out;
}

shell::Answer not_available(const CommandSpec& spec) {
  std::string text = fmt::format("not available in this build: {}", spec.name);
  if (spec.errors == ErrorForm::tasks_error) return fail(tasks_error("INTERNAL", std::move(text)));
  return shell::answer_error_text(std::move(text));
}

shell::Answer answer_written(const std::string& json_text) {
  auto v = json::parse(json_text);
  if (!v) return shell::answer_error_text("answer not written: " + v.error().text());
  return shell::answer_json(std::move(*v));
}

shell::Answer answer_opt_text(const std::optional<std::string>& text) {
  return text ? shell::answer_json(json::Value::from_string(*text)) : shell::answer_null();
}

// ---------------------------------------------------------------- Args

Args::Args(const CommandSpec& spec, std::vector<std::optional<json::Value>> values, const shell::RawBody* raw)
    : spec_(&spec), values_(std::move(values)), raw_(raw) {}

// The second bound matters when a raw body skipped the reading: `values_` is then empty and even a
// declared key ends in `misuse`, so such a handler has to test `raw()` first.
const std::optional<json::Value>& Args::slot(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->args.size() && i < values_.size(); ++i) {
    if (spec_->args[i].key == key) return values_[i];
  }
  misuse("undeclared key", key);
}

std::string Args::text(std::string_view key) const {
  const auto& s = slot(key);
  if (!s || !s->is_string()) misuse("not a text", key);
  return s->as_string();
}
bool Args::boolean(std::string_view key) const {
  const auto& s = slot(key);
  if (!s || !s->is_bool()) misuse("not a boolean", key);
  return s->as_bool();
}
// Also serves u32 arguments, which have no accessor of their own. `check_kind` has already limited
// those to 4294967295, so a handler may narrow the result.
std::uint64_t Args::u64(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) misuse("absent", key);
  auto r = json::read_integer<std::uint64_t>(*s, cx());
  if (!r) misuse("not an unsigned integer", key);
  return *r;
}
std::int64_t Args::i64(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) misuse("absent", key);
  auto r = json::read_integer<std::int64_t>(*s, cx());
  if (!r) misuse("not a signed integer", key);
  return *r;
}
std::vector<std::string> Args::text_list(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) misuse("absent", key);
  auto r = json::read<std::vector<std::string>>(*s, cx());
  if (!r) misuse("not a list of texts", key);
  return *r;
}
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return text(key);
}
std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return boolean(key);
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return u64(key);
}
std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return text_list(key);
}
// The pointer leads into this object's own values and must not be kept after the handler returns.
const json::Value* Args::value(std::string_view key) const {
  const auto& s = slot(key);
  return s ? &*s : nullptr;
}

// ---------------------------------------------------------------- Dispatcher

Dispatcher::Dispatcher(Runtime& runtime, App* app) : runtime_(runtime), app_(app) {}

Result<void, std::string> Dispatcher::bind(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return fail(fmt::format("no command named {}", name));
  // The map's key is a string_view, so it must view the table's name, which lasts as long as the
  // program, and not the caller's `name`, which may be a temporary.
  handlers_[spec->name] = std::move(handler);
  return {};
}

void Dispatcher::bind_record_reader(std::string name, RecordReader reader) {
  // The name is not compared with the table. It has to match `ArgSpec::record` exactly, or
  // `check_record` falls back to its shape check.
  record_readers_[std::move(name)] = std::move(reader);
}

bool Dispatcher::invoke(shell::Invocation call, shell::Responder responder) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->sync) {
    run(*spec, call, responder);
  } else if (spec->blocking) {
    // The call and responder are moved into the task because `invoke` returns before it runs.
    // `this` is captured bare, so the dispatcher must outlive its pending tasks; `spec` points
    // into the static table.
    runtime_.spawn_blocking([this, spec, call = std::move(call), responder = std::move(responder)] {
      run(*spec, call, responder);
    });
  } else {
    runtime_.spawn([this, spec, call = std::move(call), responder = std::move(responder)] {
      run(*spec, call, responder);
    });
  }
  return true;
}

void Dispatcher::run(const CommandSpec& spec, const shell::Invocation& call, const shell::Responder& responder) const {
  const shell::RawBody* raw = std::get_if<shell::RawBody>(&call.payload);
  if (call.raw_channel && !spec.raw_channel) {
    responder.answer(shell::answer_error_text(fmt::format("Command {} is not served on the raw channel", spec.name)));
    return;
  }
  // Only a command that takes the raw body goes without its keys read: any
  // other handler finds every required value present and of its kind.
  std::vector<std::optional<json::Value>> values;
  if (!spec.raw_body && !(call.raw_channel && raw != nullptr && spec.raw_channel_body)) {
    auto read = read_args(spec, call.payload, record_readers_);
    if (!read) {
      responder.answer(shell::answer_error_text(std::move(read).error()));
      return;
    }
    values = std::move(*read);
  }
  Args args(spec, std::move(values), raw);
  CommandContext context{spec, app_, call.raw_channel};
  auto it = handlers_.find(spec.name);
  try {
    responder.answer(it == handlers_.end() ? not_available(spec) : it->second(context, args));
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed: {}", spec.name, e.what());
    responder.answer(shell::answer_error_text(fmt::format("command {} failed: {}", spec.name, e.what())));
  } catch (...) {
    log::error(kTarget, "command {} failed", spec.name);
    responder.answer(shell::answer_error_text(fmt::format("command {} failed", spec.name)));
  }
}

}  // namespace quelvo::app
