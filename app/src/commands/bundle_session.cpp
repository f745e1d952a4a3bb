/*
 * Keeps the session text in memory and on disk, lays the host's own fields over it when it is
 * read, and refuses texts that belong to tombstoned workers. rehydrate_bundle_session has to run
 * first: until it fills the app's slot, readers answer as if nothing were held and set and the
 * tombstone commands fail. A set checks the text, drops host keys, tests the tombstones, notes the
 * old worker and expiry, stores to memory and file under one lock, announces the merged text and
 * only then decides on a restart. A clear runs the same store and announce steps with nothing in
 * the blob.
 */
#include "commands/bundle_session.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/base/utf8.h>
#include <quelvo/records/identity.h>

#include <algorithm>
#include <limits>

#include "commands/dispatcher.h"
#include "lib/app.h"
#include "lib/paths.h"

namespace quelvo::app::commands {

namespace {

constexpr std::string_view kTarget = kBundleSessionTarget;

// ---------------------------------------------------------------- blob readers

std::optional<json::Value> parse_object(std::string_view text) {
  // Broken JSON and valid JSON of another kind, such as an array, both end as nullopt, so the
  // readers built on this need no case for either.
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A member of another type, such as a number or null, counts as missing. The text is returned as a
// copy because the parsed value ends with this call.
std::optional<std::string> string_member(std::string_view blob, std::string_view key) {
  auto v = parse_object(blob);
  if (!v) return std::nullopt;
  const json::Value* m = v->find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A member of nothing but white space counts as missing too. The trimmed view points into the
// local string, hence the copy on return.
std::optional<std::string> trimmed_member(std::string_view blob, std::string_view key) {
  auto s = string_member(blob, key);
  if (!s) return std::nullopt;
  std::string_view t = utf8::trim_unicode_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::int64_t clamp_signed(std::uint64_t a, std::uint64_t b) {
  // a - b as a signed number, held within 64 bits.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The smaller value is taken from the larger, so the unsigned subtraction cannot wrap. With a =
  // 5 and b = 8 the second branch computes 3 and answers -3; a difference beyond the signed range
  // becomes the nearest limit.
  if (a >= b) return a - b > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(a - b);
  return b - a > max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(b - a);
}

// ---------------------------------------------------------------- cleared-bearer slot

struct ClearedSlot {
  // Covers the bearer and its time together, so a reader cannot pair one clear's bearer with
  // another's time.
  std::mutex mu;
  std::optional<std::string> bearer;  // guarded by mu
  Clock::MonoTime at{};               // guarded by mu
};
ClearedSlot& cleared_slot() {
  static ClearedSlot* slot = new ClearedSlot();  // outlives detached readers at exit
  return *slot;
}

// ---------------------------------------------------------------- events

void emit_updated(App& app, const std::string& effective, std::string_view failure_line) {
  // The payload is a JSON string that holds the blob's text, not the object itself; a clear
  // therefore sends the text "null".
  auto ok = app.emit(std::string(kSessionUpdatedEvent), json::Value::from_string(effective));
  if (!ok) {
    // The tag only picks the wording of the warning. A failed emit is not passed on, because the
    // callers have changed the state by then and do not roll it back.
    if (failure_line == "set")
      log::warn(kTarget, "bundle_session: emit {} failed: {}; session still persisted", kSessionUpdatedEvent, ok.error());
    else if (failure_line == "clear")
      log::warn(kTarget, "bundle_session: emit {} (clear) failed: {}", kSessionUpdatedEvent, ok.error());
    else
      log::warn(kTarget, "bundle_session: emit {} after host fields failed: {}", kSessionUpdatedEvent, ok.error());
  }
}

std::string tombstone_file_text(const std::vector<std::string>& list) {
  return json::write(json::Value::from_strings(list));
}

// Used for log lines: ids appear in shortened form, joined by commas.
std::string joined_short_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += short_worker_id(id);
  }
  return out;
}

// The restart decision, after every lock is released.
void restart_after_store(App& app, const std::optional<std::string>& old_id, std::optional<std::uint64_t> old_exp,
                         const std::optional<std::string>& new_id, std::optional<std::uint64_t> new_exp,
                         const std::optional<std::string>& stored_blob) {
  // Both ids must be known. A first sign-in, or a blob without a worker, is no worker change and
  // goes on to the expiry test below.
  if (old_id && new_id && *old_id != *new_id) {
    app.seams().note_worker_change(app, old_id, new_id);
    return;
  }
  // An expiry that cannot be read on either side rules the rescue out.
  if (!old_exp || !new_exp) return;
  const auto now = static_cast<std::uint64_t>(app.clock->unix_seconds());
  constexpr std::uint64_t kRescueWindow = 1800;
  // The sum stops at the largest 64-bit value; a wrapped horizon would be tiny and turn the
  // comparison below around.
  const std::uint64_t horizon =
      now > std::numeric_limits<std::uint64_t>::max() - kRescueWindow ? std::numeric_limits<std::uint64_t>::max()
                                                                      : now + kRescueWindow;
  // The old bearer must end within the window and the new one must outlast it. With now = 1000 the
  // horizon is 2800: old 2800 and new 2801 restart, while old 2801 or new 2800 does not.
  if (!(*old_exp <= horizon && horizon < *new_exp)) return;
  // The differences are signed because the old bearer may have run out already: an expiry five
  // seconds ago is logged as -5s.
  log::info(kTarget,
            "bundle_session: token rescue — current exp in {}s, next exp in {}s; restarting node-manager for worker {}",
            clamp_signed(*old_exp, now), clamp_signed(*new_exp, now), worker_id_or_none(stored_blob));
  // The same hook as for a worker change, though here the two ids can be equal or absent.
  app.seams().note_worker_change(app, old_id, new_id);
}

}  // namespace

// ---------------------------------------------------------------- state

std::optional<std::string> BundleSessionState::blob() const {
  // Readers share the lock and leave with a copy, so they parse and merge without holding it.
  std::shared_lock lock(blob_mu_);
  return blob_;
}
void BundleSessionState::set_blob(std::optional<std::string> blob) {
  std::unique_lock lock(blob_mu_);
  blob_ = std::move(blob);
}
std::vector<std::string> BundleSessionState::tombstones() const {
  std::shared_lock lock(tombstones_mu_);
  return tombstones_;
}
// Takes the list as it comes, with no limit and no duplicate check; a longer list from disk stays
// whole until add_tombstones next runs.
void BundleSessionState::set_tombstones(std::vector<std::string> list) {
  std::unique_lock lock(tombstones_mu_);
  tombstones_ = std::move(list);
}
json::Value BundleSessionState::extras() const {
  std::shared_lock lock(extras_mu_);
  return extras_;
}

std::vector<std::string> BundleSessionState::add_tombstones(const std::vector<std::string>& ids) {
  std::unique_lock lock(tombstones_mu_);
  std::vector<std::string> added;
  for (const auto& id : ids) {
    // The search covers ids appended earlier in this same loop, so an id given twice is added and
    // reported once.
    if (id.empty() || std::find(tombstones_.begin(), tombstones_.end(), id) != tombstones_.end()) continue;
    tombstones_.push_back(id);
    added.push_back(id);
  }
  // New ids go to the back, so the front holds the oldest. The trim runs even when nothing was
  // added: a list of 40 loses its first 8 here.
  if (tombstones_.size() > kMaxTombstones)
    tombstones_.erase(tombstones_.begin(), tombstones_.end() - static_cast<std::ptrdiff_t>(kMaxTombstones));
  return added;
}

std::vector<std::string> BundleSessionState::remove_tombstones(const std::vector<std::string>& ids) {
  std::unique_lock lock(tombstones_mu_);
  std::vector<std::string> removed;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    // The size before and after tells whether the erase hit anything. An id listed twice in the
    // tombstones loses both entries and is reported once.
    const auto before = tombstones_.size();
    std::erase(tombstones_, id);
    if (tombstones_.size() < before) removed.push_back(id);
  }
  return removed;
}

void BundleSessionState::merge_extras(const json::Value& fields) {
  // Anything but an object is ignored, which keeps extras_ an object for the readers that look up
  // keys in it.
  if (!fields.is_object()) return;
  std::unique_lock lock(extras_mu_);
  // Replacement is per top-level key: a new "device" object takes the place of the old one whole.
  // A null value is stored like any other and does not remove its key.
  for (const auto& m : fields.members()) extras_.set(m.key, m.value);
}

// ---------------------------------------------------------------- files

std::filesystem::path bundle_session_path() { return paths::data_dir() / "bundle_session.json"; }
std::filesystem::path bundle_session_tombstones_path() { return paths::data_dir() / "bundle_session_tombstones.json"; }

Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  // The folder comes first, since the temporary file is created inside it.
  if (auto dir = fs::ensure_directory(path.parent_path(), 0700); !dir) return fail(dir.error().message);
  fs::AtomicWriteOptions options;
  // bundle_session.json is written through bundle_session.tmp and the tombstones through
  // bundle_session_tombstones.tmp, so the two files never share a temporary. Two writers of the
  // same file would, which is one more reason for the locks the commands hold around this call.
  options.temp_path = std::filesystem::path(path).replace_extension("tmp");
  options.mode = 0600;
  if (auto ok = fs::write_atomic(path, text, options); !ok) return fail(ok.error().message);
  return {};
}

// ---------------------------------------------------------------- readers

std::string merge_session_extras(const std::string& raw, const json::Value& extras) {
  // With nothing to lay over, the text goes back byte for byte, including its own spacing and key
  // order.
  if (!extras.is_object() || extras.members().empty()) return raw;
  auto object = parse_object(raw);
  if (!object) return raw;
  // An extra wins over a member of the same name in the blob.
  for (const auto& m : extras.members()) object->set(m.key, m.value);
  return json::write_sorted(*object);
}

std::optional<std::string> session_worker_id(std::string_view blob) { return trimmed_member(blob, "workerId"); }
std::optional<std::string> session_access_token(std::string_view blob) { return trimmed_member(blob, "accessToken"); }
std::string session_source(std::string_view blob) { return string_member(blob, "source").value_or("unknown"); }

std::string short_worker_id(std::string_view id) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
    // Tested at the first byte of a character, before it is counted, so the loop stops at the
    // start of the ninth with the eighth complete. "held-worker-id" gives "held-wor"; an id of
    // eight characters or fewer comes back whole.
    if (chars == 8) break;
    ++chars;
  }
  return std::string(id.substr(0, i));
}

std::string worker_id_or_none(const std::optional<std::string>& blob) {
  if (!blob) return "none";
  auto id = session_worker_id(*blob);
  // A blob that is held but names no worker reads the same as no blob at all.
  return id ? short_worker_id(*id) : "none";
}

std::optional<std::uint64_t> session_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Takes the text between the first two dots: in "h.p.s" they stand at 1 and 3, so substr(2, 1)
  // is "p". A token with one dot, such as "a.b", has already answered none.
  auto bytes = base64::decode_lenient(token.substr(first + 1, second - first - 1), base64::Alphabet::url_safe);
  if (!bytes) return std::nullopt;
  // The view borrows the decoded bytes, which live until the function returns.
  auto payload = parse_object(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload) return std::nullopt;
  const json::Value* exp = payload->find("exp");
  if (exp == nullptr) return std::nullopt;
  // A fraction, a negative number or a string is refused rather than rounded, and the expiry then
  // counts as unknown.
  auto n = json::read_integer<std::uint64_t>(*exp, json::Context::value());
  if (!n) return std::nullopt;
  return *n;
}

// ---------------------------------------------------------------- operations

std::optional<std::string> current_session_blob(App& app) {
  auto state = app.bundle_session.get();
  if (!state) return std::nullopt;
  auto raw = state->blob();
  if (!raw) return std::nullopt;
  // The merge is made anew on each call and not stored; the state keeps blob and extras apart.
  return merge_session_extras(*raw, state->extras());
}

std::optional<std::string> raw_session_blob(App& app) {
  auto state = app.bundle_session.get();
  return state ? state->blob() : std::nullopt;
}

void store_session_blob(App& app, std::optional<std::string> blob) {
  // Changes memory alone: no file write, tombstone test, event or restart decision, all of which
  // belong to bundle_session_set.
  if (auto state = app.bundle_session.get()) state->set_blob(std::move(blob));
}

json::Value session_extras(App& app) {
  auto state = app.bundle_session.get();
  return state ? state->extras() : json::Value::object();
}

void set_session_extras(App& app, const json::Value& fields) {
  auto state = app.bundle_session.get();
  if (!state) {
    log::warn(kTarget, "bundle_session: set_session_extras before init — the fields are dropped");
    return;
  }
  std::vector<std::string> keys;
  if (fields.is_object())
    for (const auto& m : fields.members()) keys.push_back(m.key);
  // std::unique only drops neighbours that are equal, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  // Only the key names are logged; the values can include a token.
  log::info(kTarget, "bundle_session: host fields added to the blob: {}", joined);
  // Merged before the announcement, so the event already carries the new fields. Without a blob
  // the extras are kept silently and show up once one is set.
  state->merge_extras(fields);
  if (auto raw = state->blob()) emit_updated(app, merge_session_extras(*raw, state->extras()), "extras");
}

bool set_extra_if_changed(App& app, const std::string& key, const json::Value& value) {
  auto state = app.bundle_session.get();
  if (!state) {
    log::warn(kTarget, "bundle_session: set_extra_if_changed('{}') before init — dropped", key);
    return false;
  }
  json::Value extras = state->extras();
  // A key not held yet counts as changed even when the new value is null. An equal value returns
  // here, which spares the page an event that would tell it nothing new.
  if (const json::Value* held = extras.find(key); held != nullptr && *held == value) return false;
  set_session_extras(app, json::Value::object().set(key, value));
  return true;
}

std::optional<store_holder::SessionTokens> session_tokens(App& app) {
  auto blob = current_session_blob(app);
  if (!blob) return std::nullopt;
  auto bearer = session_access_token(*blob);
  if (!bearer) return std::nullopt;
  // A missing worker becomes an empty text instead of refusing the tokens; only a missing bearer
  // does that.
  return store_holder::SessionTokens{*bearer, string_member(*blob, "workerId").value_or("")};
}

std::optional<std::string> effective_session_access_token(App& app) {
  auto blob = current_session_blob(app);
  if (!blob) return std::nullopt;
  // Reads the merged text, so an accessToken among the extras would take precedence over the one
  // in the blob.
  return session_access_token(*blob);
}

void remember_cleared_session(const Clock& clock, std::string bearer) {
  auto& slot = cleared_slot();
  std::lock_guard lock(slot.mu);
  // There is one slot: a later clear overwrites the bearer and starts its time again.
  slot.bearer = std::move(bearer);
  slot.at = clock.monotonic();
}

std::optional<std::string> recently_cleared_session(const Clock& clock) {
  auto& slot = cleared_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.bearer) return std::nullopt;
  // The cast cuts off the fraction: 59.999 seconds count as 59 and still pass, 60.000 do not.
  // Monotonic time keeps a change of the wall clock out of the age.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - slot.at).count();
  if (age > 59) return std::nullopt;
  return slot.bearer;
}

void rehydrate_bundle_session(App& app) {
  if (app.bundle_session.filled()) return;
  // Built aside and handed over only at the end, so no reader meets a state whose files are half
  // loaded.
  auto state = std::make_shared<BundleSessionState>();
  const auto tombstones_path = bundle_session_tombstones_path();
  // A file that is missing, unreadable or not a list of strings leaves the tombstones empty, and
  // the boot goes on.
  if (auto text = fs::read_file(tombstones_path)) {
    if (auto list = records::parse_string_list(*text)) {
      log::info(kTarget, "bundle_session: {} tombstoned worker(s) loaded from {}", list->size(),
                tombstones_path.string());
      state->set_tombstones(std::move(*list));
    }
  }
  const auto path = bundle_session_path();
  if (auto text = fs::read_file(path)) {
    std::string_view trimmed = utf8::trim_unicode_space(*text);
    // A blank file counts as no session. Other text is held without being parsed; if it is no
    // object, the readers simply find no worker and no bearer in it.
    if (!trimmed.empty()) {
      log::info(kTarget, "bundle_session: rehydrated from {} ({} bytes)", path.string(), trimmed.size());
      state->set_blob(std::string(trimmed));
    }
  }
  app.bundle_session.fill(std::move(state));
}

std::optional<std::string> reject_tombstoned_blob(const std::vector<std::string>& tombstones, std::string_view blob,
                                                  std::string_view source, std::string_view held_worker) {
  auto id = session_worker_id(blob);
  // A blob without a worker cannot match a tombstone, so it is let through.
  if (!id) return std::nullopt;
  // The blob's id is trimmed and the listed ids are compared as they stand, so "  new  " in a blob
  // matches the entry "new".
  if (std::find(tombstones.begin(), tombstones.end(), *id) == tombstones.end()) return std::nullopt;
  const std::string shown = short_worker_id(*id);
  log::warn(kTarget, "bundle_session: REJECTED blob for tombstoned worker {} (source={}); current blob kept (worker={})",
            shown, source, held_worker);
  return "bundle_session: refused blob for tombstoned worker " + shown;
}

// ---------------------------------------------------------------- commands

Result<void, std::string> bundle_session_set(App& app, const std::string& session_json) {
  if (utf8::is_blank(session_json)) return fail(std::string("session_json must be non-empty"));  // 1
  auto parsed = json::parse(session_json);                                                        // 2
  if (!parsed) return fail("session_json is not valid JSON: " + parsed.error().text());
  auto state = app.bundle_session.get();  // 3
  if (!state) return fail(std::string("BundleSessionState not initialised"));

  // 4: host-owned keys never come from the page.
  std::string blob_text = session_json;
  if (parsed->is_object()) {
    const json::Value extras = state->extras();
    // "device" is reserved even before the host has set it; other keys are reserved once they are
    // among the extras. With "models" there, a blob of workerId, models and device keeps only
    // workerId.
    auto host_owned = [&](const std::string& key) { return key == "device" || extras.find(key) != nullptr; };
    auto& members = parsed->members();
    const auto before = members.size();
    std::erase_if(members, [&](const json::Member& m) { return host_owned(m.key); });
    // The text is written again only if a member was dropped; otherwise the page's own bytes are
    // stored unchanged.
    if (members.size() != before) {
      log::warn(kTarget, "bundle_session: host fields dropped from an incoming blob");
      blob_text = json::write_sorted(*parsed);
    }
  }

  // This copy serves the refusal message and, further down, the old worker and expiry, which are
  // lost once the new blob is stored.
  const auto held = state->blob();
  // Comes before the first change, so a refusal leaves memory and file untouched and sends no
  // event.
  if (auto refusal = reject_tombstoned_blob(state->tombstones(), blob_text, session_source(blob_text),  // 5
                                            worker_id_or_none(held)))
    return fail(std::move(*refusal));

  // 6
  auto exp_of = [](const std::optional<std::string>& blob) -> std::optional<std::uint64_t> {
    if (!blob) return std::nullopt;
    auto token = session_access_token(*blob);
    return token ? session_exp(*token) : std::nullopt;
  };
  const auto old_id = held ? session_worker_id(*held) : std::nullopt;
  const auto old_exp = exp_of(held);
  const auto new_id = session_worker_id(blob_text);
  const auto new_exp = exp_of(blob_text);

  {  // 7, 8 as one unit with the clear's store and delete
    // Without the lock, a clear between the two steps could delete the file first and leave this
    // blob on disk with nothing in memory. The block ends before the event and the restart hook,
    // so neither runs under the lock.
    std::lock_guard unit(state->persist_lock());
    state->set_blob(blob_text);
    const auto path = bundle_session_path();
    // A failed write does not fail the command: the session works from memory, but the next start
    // will not find this blob on disk.
    if (auto written = write_file_atomic(path, blob_text); !written)
      log::warn(kTarget, "bundle_session: persist to {} failed: {}; in-memory state still updated", path.string(),
                written.error());
  }
  emit_updated(app, merge_session_extras(blob_text, state->extras()), "set");  // 9
  log::info(kTarget, "bundle_session: stored privileged session blob");       // 10
  // Last, because whoever reacts to the restart should find the new blob both in memory and in the
  // file.
  restart_after_store(app, old_id, old_exp, new_id, new_exp, blob_text);      // 11
  return {};                                                                  // 12
}

void bundle_session_clear(App& app) {
  auto state = app.bundle_session.get();
  if (state) {  // 1
    // Has to happen before the blob is dropped below, as the bearer is read out of it.
    if (auto blob = current_session_blob(app))
      if (auto bearer = session_access_token(*blob)) remember_cleared_session(*app.clock, std::move(*bearer));
  }
  {  // 2, 3
    // Starts without a mutex and takes one only when there is a state. The file is removed in both
    // cases, so a clear before the boot step still deletes an old session.
    std::unique_lock<std::mutex> unit;
    if (state) {
      unit = std::unique_lock(state->persist_lock());
      state->set_blob(std::nullopt);
    }
    std::error_code ignored;
    // The error is dropped on purpose of the signature: a file that is already absent is the
    // wanted result.
    std::filesystem::remove(bundle_session_path(), ignored);
  }
  if (auto removed = app.seams().remove_host_session_files(app); !removed.empty())  // 4
    log::info(kTarget, "bundle_session: removed {} per-host session blob(s)", removed.size());
  emit_updated(app, "null", "clear");                                  // 5
  log::info(kTarget, "bundle_session: cleared privileged session blob");  // 6
}

// Any held text counts, even one without a worker or bearer such as "[1, 2]".
bool bundle_session_has(App& app) {
  auto state = app.bundle_session.get();
  return state && state->blob().has_value();
}

Result<std::vector<std::string>, std::string> bundle_session_tombstone_worker(
    App& app, const std::optional<std::string>& worker_id) {
  auto state = app.bundle_session.get();
  if (!state) return fail(std::string("BundleSessionState not initialised"));
  std::vector<std::string> candidates;
  if (worker_id && !worker_id->empty()) candidates.push_back(*worker_id);
  // The worker now signed in is tombstoned along with the given one; add_tombstones folds the two
  // if they are equal. The held blob itself stays until a clear.
  if (auto held = state->blob())
    if (auto id = session_worker_id(*held)) candidates.push_back(*id);

  std::vector<std::string> added;
  {
    // Keeps change and write together, so a slower writer cannot put an older list over a newer
    // one.
    std::lock_guard serial(state->tombstone_command_lock());
    added = state->add_tombstones(candidates);
    const auto path = bundle_session_tombstones_path();
    // The list is read back after the change, with the limit applied, and written even when
    // nothing was added, because the call may have trimmed it.
    if (auto written = write_file_atomic(path, tombstone_file_text(state->tombstones())); !written)
      log::warn(kTarget, "bundle_session: tombstone persist to {} failed: {}", path.string(), written.error());
  }
  if (!added.empty())
    log::warn(kTarget, "bundle_session: tombstoned {} worker(s): {}", added.size(), joined_short_ids(added));
  return added;
}

Result<std::vector<std::string>, std::string> bundle_session_untombstone_worker(App& app,
                                                                                const std::string& worker_id) {
  auto state = app.bundle_session.get();
  if (!state) return fail(std::string("BundleSessionState not initialised"));
  if (worker_id.empty()) return std::vector<std::string>();
  {
    std::lock_guard serial(state->tombstone_command_lock());
    // Nothing removed means nothing to save, so the file is left alone.
    if (state->remove_tombstones({worker_id}).empty()) return std::vector<std::string>();
    if (auto written = write_file_atomic(bundle_session_tombstones_path(), tombstone_file_text(state->tombstones()));
        !written)
      log::warn(kTarget, "bundle_session: tombstone persist after untombstone failed: {}", written.error());
  }
  log::warn(kTarget, "bundle_session: untombstoned worker {} (proved live by a successful sign-in)",
            short_worker_id(worker_id));
  // The id is answered once, however many copies of it were in the list.
  return std::vector<std::string>{worker_id};
}

void bind_bundle_session(Dispatcher& d) {
  (void)d.bind("bundle_session_set", [](const CommandContext& c, const Args& a) -> shell::Answer {
    // In these handlers a failed result becomes an error text, set and clear answer null, and the
    // tombstone pair answers the ids that really changed.
    auto r = bundle_session_set(*c.app, a.text("sessionJson"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
  (void)d.bind("bundle_session_clear", [](const CommandContext& c, const Args&) -> shell::Answer {
    bundle_session_clear(*c.app);
    return shell::answer_null();
  });
  (void)d.bind("bundle_session_has", [](const CommandContext& c, const Args&) -> shell::Answer {
    return shell::answer_json(json::Value::from_bool(bundle_session_has(*c.app)));
  });
  (void)d.bind("bundle_session_tombstone_worker", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = bundle_session_tombstone_worker(*c.app, a.opt_text("workerId"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_strings(*r));
  });
  (void)d.bind("bundle_session_untombstone_worker", [](const CommandContext& c, const Args& a) -> shell::Answer {
    auto r = bundle_session_untombstone_worker(*c.app, a.text("workerId"));
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_json(json::Value::from_strings(*r));
  });
}

}  // namespace quelvo::app::commands
