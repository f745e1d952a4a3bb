#include "quelvo/testing/storage_gateway.h"

#include <charconv>

#include <fmt/format.h>

namespace quelvo::testing {
namespace {

// Accepts a string that is wholly digits: 12 parses, while 12x, -1, an empty string and a value
// past 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Reply status_only(int status, std::string body = {}) { return Reply{.status = status, .body = std::move(body)}; }

}  // namespace

StorageGateway::StorageGateway(std::string token) : token_(std::move(token)) {}

// The server goes first, since its handler reaches token_, mu_ and the maps through a raw pointer.
StorageGateway::~StorageGateway() { server_.reset(); }

Result<std::unique_ptr<StorageGateway>, std::string> StorageGateway::start(std::string token) {
  std::unique_ptr<StorageGateway> gw(new StorageGateway(std::move(token)));
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved out to
  // the caller.
  StorageGateway* self = gw.get();
  auto server = HttpServer::start([self](const RecordedRequest& r) { return self->handle(r); });
  if (!server) return fail(server.error());
  gw->server_ = std::move(*server);
  return gw;
}

std::string StorageGateway::base_url() const { return server_->url(""); }

void StorageGateway::put_unit(const std::string& cid, GatewayUnit unit) {
  std::lock_guard lock(mu_);
  units_[cid] = std::move(unit);
}

// A new call replaces the cuts still left. A download answered with 400, 404 or 416 returns early
// and does not use one up.
void StorageGateway::cut_downloads(std::size_t after_bytes, std::size_t times) {
  std::lock_guard lock(mu_);
  cut_bytes_ = after_bytes;
  cuts_left_ = times;
}

std::optional<std::string> StorageGateway::sink_bytes(const std::string& cid) const {
  std::lock_guard lock(mu_);
  auto it = sink_.find(cid);
  if (it == sink_.end()) return std::nullopt;
  return it->second.bytes;
}

bool StorageGateway::sink_complete(const std::string& cid) const {
  std::lock_guard lock(mu_);
  auto it = sink_.find(cid);
  return it != sink_.end() && it->second.bytes.size() == it->second.total;
}

// Stages a half-done upload: a 4-byte prefix with total 10 makes the next piece start at offset 4.
void StorageGateway::hold_in_sink(const std::string& cid, std::string prefix, std::uint64_t total) {
  std::lock_guard lock(mu_);
  sink_[cid] = Sink{std::move(prefix), total};
}

void StorageGateway::break_uploads(std::size_t keep, std::size_t times) {
  std::lock_guard lock(mu_);
  break_keep_ = keep;
  breaks_left_ = times;
}

void StorageGateway::enqueue(Reply reply) { server_->enqueue(std::move(reply)); }

std::vector<RecordedRequest> StorageGateway::requests() const { return server_->requests(); }

Reply StorageGateway::handle(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  auto auth = request.header("Authorization");
  // Checked before routing, so an unknown path without the token gets 401, not 404.
  if (!auth || *auth != "Bearer " + token_) return status_only(401, "unauthorized");
  if (path.starts_with("/i/units/") && request.method == "GET") return download(request, path.substr(9));
  if (path.starts_with("/i/sink/") && request.method == "PUT") return upload(request, path.substr(8));
  if (path == "/i/holders/events" && request.method == "POST") return status_only(200, R"({"ok":true})");
  return status_only(404, "no such endpoint");
}

Reply StorageGateway::download(const RecordedRequest& request, const std::string& cid) {
  std::lock_guard lock(mu_);
  auto it = units_.find(cid);
  if (it == units_.end()) return status_only(404, "no such unit");
  const GatewayUnit& unit = it->second;
  Reply reply;
  reply.chunked = unit.chunked;
  reply.piece_size = unit.piece_size;
  reply.delay_between_pieces = unit.delay_between_pieces;
  if (unit.send_etag) reply.headers.push_back({"ETag", unit.etag.value_or("\"" + cid + "\"")});
  if (unit.digest) reply.headers.push_back({"X-Quelvo-Digest", *unit.digest});

  std::uint64_t first = 0;
  if (auto range = request.header("Range"); range && unit.honour_range) {
    std::string_view r = *range;
    if (!r.starts_with("bytes=") || !r.ends_with("-")) return status_only(400, "unsupported range");
    auto n = number(r.substr(6, r.size() - 7));
    if (!n) return status_only(400, "unsupported range");
    if (*n >= unit.bytes.size()) {
      return Reply{.status = 416, .headers = {{"Content-Range", fmt::format("bytes */{}", unit.bytes.size())}}};
    }
    first = *n;
    reply.status = 206;
    reply.headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", first, unit.bytes.size() - 1, unit.bytes.size())});
  }
  reply.body = unit.bytes.substr(static_cast<std::size_t>(first));
  if (cuts_left_ > 0) {
    --cuts_left_;
    reply.cut_after = cut_bytes_;
  }
  return reply;
}

Reply StorageGateway::upload(const RecordedRequest& request, const std::string& cid) {
  std::lock_guard lock(mu_);
  // Creates an empty entry for a new cid, so sink_bytes then answers an empty string rather than
  // nullopt.
  Sink& held = sink_[cid];
  // With 4 of 10 bytes held this gives 308 and bytes=0-3; with none held Range is left out, as 0-0
  // would claim one byte.
  auto holds = [&](int done_status) {
    if (held.bytes.size() == held.total) return status_only(done_status);
    Reply r{.status = 308};
    if (!held.bytes.empty()) r.headers.push_back({"Range", fmt::format("bytes=0-{}", held.bytes.size() - 1)});
    return r;
  };

  std::uint64_t offset = 0;
  std::uint64_t total = request.body.size();
  if (auto range = request.header("Content-Range")) {
    std::string_view r = *range;
    if (r.starts_with("bytes */")) {  // the probe
      auto t = number(r.substr(8));
      if (!t) return status_only(400, "bad probe");
      held.total = *t;
      return holds(200);
    }
    auto dash = r.find('-');
    auto slash = r.find('/');
    if (!r.starts_with("bytes ") || dash == std::string_view::npos || slash == std::string_view::npos) {
      return status_only(400, "bad content-range");
    }
    // For bytes 4-9/10 the offset is 4 and the total 10; the end position 9 is not read, as the
    // body's length decides.
    auto o = number(r.substr(6, dash - 6));
    auto t = number(r.substr(slash + 1));
    if (!o || !t) return status_only(400, "bad content-range");
    offset = *o;
    total = *t;
    // Pieces are appended, so a gap or an overlap is refused.
    if (offset != held.bytes.size()) return status_only(416, "offset does not follow what is held");
  } else {
    // Without Content-Range the body is the whole unit and replaces what was held.
    held.bytes.clear();
  }
  held.total = total;
  std::string_view body = request.body;
  bool broken = false;
  // With break_keep_ 4, a fresh 10-byte upload keeps 4 bytes and gets 503; a later probe reports
  // them, so the client can resume.
  if (breaks_left_ > 0) {
    --breaks_left_;
    body = body.substr(0, std::min(break_keep_, body.size()));
    broken = true;
  }
  held.bytes.append(body);
  if (broken) return status_only(503, "broken upload");
  return holds(201);
}

}  // namespace quelvo::testing
