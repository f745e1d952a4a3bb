/*
 * Keeps an in-memory index of stored units, recent events and remembered operation results in step
 * with a line-based journal on disk. Loading replays the journal line by line through the same
 * event rule that live recording uses, so both reach the same state. Live changes go to memory
 * first and then to the journal, and a successful append may trigger a compaction that rewrites
 * the journal from memory. Result texts live in files of their own; the journal holds their id,
 * hash and size. Sequence numbers, the floor and the acknowledgement watermark tie events, paging
 * and pending counts together.
 */
#include "quelvo/store_holder/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "quelvo/base/beneath.h"
#include "quelvo/base/utf8.h"
#include "quelvo/store_holder/cid.h"
#include "sha256.h"

namespace quelvo::store_holder {
namespace fsys = std::filesystem;

namespace {

// Unsigned addition wraps, so a sum smaller than an operand means overflow: UINT64_MAX + 5 wraps
// to 4 and gives UINT64_MAX instead.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The error code is dropped on purpose of the signature: a file that is already gone or cannot be
// removed does not stop the caller.
void delete_result_file(const Registry& r, const std::string& id) {
  std::error_code ec;
  fsys::remove(r.ops_dir / op_result_file_name(id), ec);
}

}  // namespace

// Hashing the id gives a name of fixed length with only hex digits before the suffix, so no
// character of the id reaches the path.
std::string op_result_file_name(std::string_view op_id) {
  auto d = detail::sha256(as_bytes(op_id));
  return detail::to_hex(d) + ".json";
}

// Shared by replay and live recording, so a change here also changes how existing journals load. A
// kind not named here, such as "verified", leaves the units as they are.
void registry_apply_event(Registry& r, const ReplicaEvent& e, std::optional<Temperature> tp, bool wrapped) {
  if (e.kind == "stored") {
    // The last field is the corrupt flag: storing a unit again clears an earlier corrupt mark.
    Wpis w{e.cid, e.bytes, Temperature::hot, false, e.seq, e.at, false};
    if (tp) {
      w.temperature = *tp;
      w.wrapped = wrapped;
    } else if (auto it = r.units.find(e.cid); it != r.units.end()) {
      // Without a given temperature, a known unit keeps its temperature and wrapped flag; an
      // unknown one stays hot and not wrapped.
      w.temperature = it->second.temperature;
      w.wrapped = it->second.wrapped;
    }
    r.units[e.cid] = std::move(w);
  } else if (e.kind == "evicted" || e.kind == "missing") {
    r.units.erase(e.cid);
  } else if (e.kind == "corrupt") {
    if (auto it = r.units.find(e.cid); it != r.units.end()) it->second.corrupt = true;
  }
}

namespace {

// While replaying, dropped entries' files are deleted only after the whole
// journal is read: a later line may remember the same op_id again, and its
// result file has the same name.
void remember(Registry& r, RememberedOp op, std::vector<std::string>* deferred) {
  r.ops_total_bytes = add_sat(r.ops_total_bytes, op.n);
  r.ops.push_back(std::move(op));
  // The newest entry stays even when it alone exceeds the budget. A total exactly equal to the
  // budget drops nothing.
  while (r.ops_total_bytes > kOpResultBudget && r.ops.size() >= 2) {
    RememberedOp old = std::move(r.ops.front());
    r.ops.pop_front();
    // Clamped at zero, because a saturated total can be smaller than the true sum and the
    // subtraction would otherwise wrap.
    r.ops_total_bytes = old.n > r.ops_total_bytes ? 0 : r.ops_total_bytes - old.n;
    if (deferred != nullptr) {
      deferred->push_back(std::move(old.id));
    } else if (!has_remembered_op(r, old.id)) {
      delete_result_file(r, old.id);
    }
  }
}

}  // namespace

void remember_op(Registry& r, RememberedOp op) { remember(r, std::move(op), nullptr); }

// If the folder or index cannot be read, or the text is not valid UTF-8, the result is an empty
// registry with its paths set, and the caller gets no error.
Registry registry_load(const fsys::path& index_path, const fsys::path& dir, const fsys::path& ops_dir) {
  Registry r;
  r.index_path = index_path;
  r.dir = dir;
  r.ops_dir = ops_dir;
  // Read beneath its folder: a link or FIFO at the index's name is not followed.
  auto folder = quelvo::fs::Dir::open(index_path.has_parent_path() ? index_path.parent_path() : fsys::path("."));
  if (!folder) return r;
  auto read = folder->read(index_path.filename().string(), SIZE_MAX);
  if (!read) return r;
  std::string text = std::move(*read);
  if (!utf8::is_valid(text)) return r;
  // A last line without its line feed makes the next append begin with one, so the two lines do
  // not merge.
  r.partial_tail = !text.empty() && text.back() != '\n';
  std::vector<std::string> dropped;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    // Counted before decoding, so undecodable lines also bring the next compaction nearer.
    ++r.line_count;
    auto parsed = decode_linia(line);
    if (!parsed) continue;
    if (auto* s = std::get_if<linia::Snap>(&*parsed)) {
      // A snapshot replaces the units and events gathered so far, but remembered operations and
      // the watermark carry over.
      r.units.clear();
      for (auto& w : s->items) {
        std::string key = w.cid;
        r.units[key] = std::move(w);
      }
      r.version = s->version;
      r.floor = s->floor;
      r.events.clear();
    } else if (auto* e = std::get_if<linia::Ev>(&*parsed)) {
      r.version = std::max(r.version, e->e.seq);
      // A floor of 0 means not set yet; the first event then supplies it.
      if (r.floor == 0) r.floor = e->e.seq;
      registry_apply_event(r, e->e, e->tp, e->wr.value_or(false));
      if (e->w) r.ack_watermark = std::max(r.ack_watermark, e->e.seq);
      r.events.push_back(QueuedEvent{std::move(e->e), e->w});
      while (r.events.size() > kMaxEventsOnLoad) {
        // The floor follows the oldest event still held: dropping 952 moves it to 953.
        r.floor = r.events.front().event.seq + 1;
        r.events.pop_front();
      }
    } else {
      auto& o = std::get<linia::Op>(*parsed);
      if (o.h.empty()) continue;
      remember(r, RememberedOp{std::move(o.id), std::move(o.h), o.n}, &dropped);
    }
  }
  for (const auto& id : dropped) {
    if (!has_remembered_op(r, id)) delete_result_file(r, id);
  }
  return r;
}

// Returns success only once the line is written and synced. A failure leaves line_count alone and
// sets partial_tail if bytes may have reached the file.
IoResult registry_append_line(Registry& r, const Linia& line) {
  if (r.index_path.has_parent_path()) QUELVO_TRY_VOID(create_folders(r.index_path.parent_path()));
  std::string buf;
  if (r.partial_tail) buf.push_back('\n');
  buf += encode_linia(line);
  buf.push_back('\n');
  // The index is kept whole: a link, FIFO or second link at its name is refused, not written through.
  auto folder = quelvo::fs::Dir::open(r.index_path.has_parent_path() ? r.index_path.parent_path() : fsys::path("."));
  if (!folder) return fail(IoError::from_errno(folder.error().os_error, "open " + r.index_path.string()));
  auto opened = folder->open_append(r.index_path.filename().string(), 0644, quelvo::fs::Dir::Planted::refuse);
  if (!opened) {
    const int e = opened.error().os_error;
    if (e == ELOOP || e == ENXIO || e == EPERM || e == EISDIR) return fail(IoError{e, opened.error().message});
    return fail(IoError::from_errno(e, "open " + r.index_path.string()));
  }
  // From here the descriptor belongs to this function, so each way out below has to close it.
  int fd = opened->release();
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError e = n < 0 ? IoError::from_errno(errno, "write " + r.index_path.string())
                        : IoError::own("failed to write whole buffer");
      ::close(fd);
      // Part of the line may be in the file (a disk that filled mid-line):
      // the next append starts on a line of its own, so only this fragment
      // is dropped at load. An extra line feed is a blank line, skipped.
      r.partial_tail = true;
      return fail(std::move(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    r.partial_tail = true;
    return fail(IoError::from_errno(e, "fsync " + r.index_path.string()));
  }
  ::close(fd);
  r.partial_tail = false;
  ++r.line_count;
  if (r.line_count > kCompactAfterLines) {
    // The line is already durable, so a failed compaction is only noted in compact_error. The
    // count stays over the limit, and the next successful append tries again.
    auto c = registry_compact(r);
    if (!c) r.compact_error = c.error();
  }
  return {};
}

// Rewrites the journal as one snapshot, the newest events and the remembered operations. Memory is
// trimmed only after the file is written, so a failed rewrite loses nothing held here.
IoResult registry_compact(Registry& r) {
  std::size_t keep = std::min(kKeptEventsOnCompact, r.events.size());
  auto first = r.events.end() - static_cast<std::ptrdiff_t>(keep);
  // With no event kept, the floor lies one past the version, where the next event will be.
  std::uint64_t new_floor = keep > 0 ? first->event.seq : r.version + 1;
  linia::Snap snap{r.version, new_floor, {}};
  snap.items.reserve(r.units.size());
  for (const auto& [cid, w] : r.units) snap.items.push_back(w);
  std::string text = encode_linia(snap);
  text.push_back('\n');
  snap.items.clear();
  for (auto it = first; it != r.events.end(); ++it) {
    linia::Ev ev{it->event, it->acknowledged, std::nullopt, std::nullopt};
    // Replay runs these events over the snapshot again. After an eviction in the kept range, a
    // later stored event without a temperature would bring a cold unit back as hot.
    if (it->event.kind == "stored") {
      if (auto u = r.units.find(it->event.cid); u != r.units.end()) {
        ev.tp = u->second.temperature;
        ev.wr = u->second.wrapped;
      }
    }
    text += encode_linia(ev);
    text.push_back('\n');
  }
  for (const auto& o : r.ops) {
    text += encode_linia(linia::Op{o.id, o.h, o.n});
    text.push_back('\n');
  }
  QUELVO_TRY_VOID(write_atomic(r.index_path, r.dir, "index", text));
  r.events.erase(r.events.begin(), first);
  r.floor = new_floor;
  // The kept events, the operations and the one snapshot line.
  r.line_count = keep + r.ops.size() + 1;
  r.partial_tail = false;
  r.compact_error.reset();
  return {};
}

RegistryUsage registry_usage(const Registry& r) {
  RegistryUsage u;
  for (const auto& [cid, w] : r.units) {
    if (w.temperature == Temperature::cold) {
      u.cold_used_bytes = add_sat(u.cold_used_bytes, w.bytes);
    } else {
      u.hot_used_bytes = add_sat(u.hot_used_bytes, w.bytes);
    }
  }
  u.stored_units = r.units.size();
  return u;
}

// The cursor is the last cid already given out. The search starts strictly after it, so paging
// goes on even if that unit has since been erased.
ManifestPage registry_manifest_page(const Registry& r, const std::optional<std::string>& cursor,
                                    std::size_t page_size) {
  ManifestPage page;
  // Without this, the check below would find a "full" page of zero items and call back() on an
  // empty list.
  if (page_size == 0) return page;
  auto it = cursor ? r.units.upper_bound(*cursor) : r.units.begin();
  for (; it != r.units.end() && page.items.size() < page_size; ++it) page.items.push_back(it->second);
  if (page.items.size() == page_size && it != r.units.end()) page.next = page.items.back().cid;
  return page;
}

// Hashes each parsed cid's bytes followed by its size, in the map's key order, so equal contents
// give equal digests. Cids that do not parse are counted in skipped and left out of the hash.
ManifestDigest registry_manifest_digest(const Registry& r) {
  detail::Sha256Stream sha;
  ManifestDigest out;
  for (const auto& [text, w] : r.units) {
    auto cid = cid_parse(text);
    if (!cid) {
      out.skipped = add_sat(out.skipped, 1);
      continue;
    }
    auto b = cid->bytes();
    sha.update(b);
    std::uint8_t be[8];
    // Most significant byte first, whatever the host's byte order: a size of 258 ends in the bytes
    // 1, 2.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(w.bytes >> (56 - 8 * i));
    sha.update(be);
  }
  out.digest = detail::to_hex(sha.finish());
  return out;
}

// An acknowledgement covers all older events too: with a watermark of 5, event 4 is not pending
// even if its own flag is false.
bool is_pending(const Registry& r, const QueuedEvent& e) { return !e.acknowledged && e.event.seq > r.ack_watermark; }

std::uint64_t pending_event_count(const Registry& r) {
  std::uint64_t n = 0;
  for (const auto& e : r.events) n += is_pending(r, e) ? 1 : 0;
  return n;
}

// When the append fails the caller gets the error, but the number stays used and the change stays
// in memory.
Result<ReplicaEvent, IoError> record_replica_event(Registry& r, const Clock& clock, std::string_view kind,
                                                   std::string_view cid, std::uint64_t bytes, bool acknowledged,
                                                   std::optional<Temperature> temperature, bool wrapped) {
  ReplicaEvent e;
  e.seq = r.version + 1;
  r.version = e.seq;
  e.kind = std::string(kind);
  e.cid = std::string(cid);
  e.bytes = bytes;
  e.at = std::max<std::int64_t>(0, clock.unix_seconds());
  if (r.floor == 0) r.floor = e.seq;
  registry_apply_event(r, e, temperature, wrapped);
  if (acknowledged) r.ack_watermark = std::max(r.ack_watermark, e.seq);
  // Must come before the append, which may compact: the rewrite takes its events from this queue,
  // so one missing here would vanish from the file.
  r.events.push_back(QueuedEvent{e, acknowledged});
  linia::Ev line{e, acknowledged, temperature, std::nullopt};
  if (temperature) line.wr = wrapped;
  QUELVO_TRY_VOID(registry_append_line(r, line));
  return e;
}

// The first result for an id wins; a repeat succeeds and writes nothing.
IoResult record_op_result(Registry& r, std::string_view op_id, std::string_view result) {
  if (has_remembered_op(r, op_id)) return {};
  QUELVO_TRY_VOID(create_folders(r.ops_dir));
  std::string h = detail::to_hex(detail::sha256(as_bytes(result)));
  // The file is written before the journal line, so a stop in between leaves a file without a
  // line, not a line naming a file that was never written.
  QUELVO_TRY_VOID(write_atomic(r.ops_dir / op_result_file_name(op_id), r.dir, "op-result", result));
  // Remembered before the append for the same reason as events: compaction writes only what r.ops
  // holds.
  remember_op(r, RememberedOp{std::string(op_id), h, result.size()});
  return registry_append_line(r, linia::Op{std::string(op_id), h, result.size()});
}

bool has_remembered_op(const Registry& r, std::string_view op_id) {
  for (const auto& o : r.ops) {
    if (o.id == op_id) return true;
  }
  return false;
}

// Gives nothing if the id is unknown, the file cannot be read, or its text no longer matches the
// remembered hash.
std::optional<std::string> recall_op_result(const Registry& r, std::string_view op_id) {
  // The newest entry: after a replay that saw the id twice, the file is its.
  const RememberedOp* found = nullptr;
  for (auto it = r.ops.rbegin(); it != r.ops.rend() && found == nullptr; ++it) {
    if (it->id == op_id) found = &*it;
  }
  if (found == nullptr) return std::nullopt;
  std::ifstream in(r.ops_dir / op_result_file_name(op_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!utf8::is_valid(text)) return std::nullopt;
  if (detail::to_hex(detail::sha256(as_bytes(text))) != found->h) return std::nullopt;
  return text;
}

}  // namespace quelvo::store_holder
