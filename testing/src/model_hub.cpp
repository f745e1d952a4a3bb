/*
 * Imitates a model hub with two HTTP servers: one answers resolve requests with a redirect, the
 * other serves the file bytes. Both feed the same `answer`, which tries the hook, then that port's
 * queue of scripted replies, then the added files. The files, queues and hook are shared with the
 * server threads under `mu_`, while the hit lists are built from what each server recorded.
 */
#include "quelvo/testing/model_hub.h"

#include <fmt/format.h>

namespace quelvo::testing {

namespace {

// Undoes percent escapes: a%2Fb becomes a/b. An escape cut short at the end, such as %4, is copied
// as it stands, and a plus sign is not turned into a space.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query is cut off before decoding, so an escaped question mark (%3F) stays part of the path.
std::string path_of(const std::string& target) { return decode(target.substr(0, target.find('?'))); }

std::vector<HubHit> hits_of(const HttpServer& server) {
  std::vector<HubHit> out;
  for (const RecordedRequest& r : server.requests()) {
    HubHit h{r.method, path_of(r.target), std::nullopt};
    if (auto range = r.header("range")) h.range = std::string(*range);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ModelHub>, std::string> ModelHub::start() {
  std::unique_ptr<ModelHub> hub(new ModelHub());
  // The handlers keep this raw pointer; the hub lives on the heap, so its address holds when the
  // unique_ptr is moved to the caller.
  ModelHub* self = hub.get();
  auto resolve = HttpServer::start([self](const RecordedRequest& r) { return self->answer(r, true); });
  if (!resolve) return fail(resolve.error());
  auto download = HttpServer::start([self](const RecordedRequest& r) { return self->answer(r, false); });

  if (!download) return fail(download.error());
  hub->resolve_ = std::move(*resolve);
  hub->download_ = std::move(*download);
  return hub;
}

std::string ModelHub::endpoint() const { return resolve_->url(""); }

std::string ModelHub::download_path(const std::string& repo, const std::string& revision,
                                    const std::string& filename) {
  // Also the key in `files_`: repo acme/tiny, revision main and file a.bin give
  // /dl/acme/tiny/main/a.bin.
  return fmt::format("/dl/{}/{}/{}", repo, revision, filename);
}

std::string ModelHub::download_url(const std::string& repo, const std::string& revision,
                                   const std::string& filename) const {
  return download_->url(download_path(repo, revision, filename));
}

void ModelHub::add_file(const std::string& repo, const std::string& revision, const std::string& filename,
                        std::string content) {
  std::lock_guard lock(mu_);
  files_[download_path(repo, revision, filename)] = std::move(content);
}

void ModelHub::enqueue_resolve(Reply reply) {
  std::lock_guard lock(mu_);
  resolve_queue_.push_back(std::move(reply));
}
void ModelHub::enqueue_download(Reply reply) {
  std::lock_guard lock(mu_);
  download_queue_.push_back(std::move(reply));
}
void ModelHub::set_hook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<HubHit> ModelHub::resolve_hits() const { return hits_of(*resolve_); }
std::vector<HubHit> ModelHub::download_hits() const { return hits_of(*download_); }

Reply ModelHub::answer(const RecordedRequest& r, bool resolve_port) {
  const std::string path = path_of(r.target);
  std::lock_guard lock(mu_);
  // The hook sees each request first and may decline by returning nothing. It runs with `mu_`
  // held, so other requests wait for it.
  if (hook_) {
    HubHit hit{r.method, path, std::nullopt};
    if (auto range = r.header("range")) hit.range = std::string(*range);
    if (auto reply = hook_(hit, resolve_port)) return std::move(*reply);
  }
  auto& queue = resolve_port ? resolve_queue_ : download_queue_;
  // A queued reply is used once, for the next request on its port whatever the path.
  if (!queue.empty()) {
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  if (path.starts_with("/dl/")) {
    auto it = files_.find(path);
    if (it == files_.end()) return Reply{404};
    const std::string& body = it->second;
    if (auto range = r.header("range"); range && range->starts_with("bytes=")) {
      // stoull stops at the dash, and the reply runs to the end of the file: `bytes=4-` on 10
      // bytes gives 206 with `bytes 4-9/10`.
      std::uint64_t first = std::stoull(std::string(range->substr(6)));
      // Also catches the empty file, where size() - 1 below would wrap around.
      if (first >= body.size()) return Reply{416};
      Reply rep{206};
      rep.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, body.size() - 1, body.size())});
      rep.body = body.substr(first);
      return rep;
    }
    Reply rep{200};
    rep.body = body;
    return rep;
  }
  if (resolve_port) {
    // /{owner}/{name}/resolve/{revision}/{filename}
    auto at = path.find("/resolve/");
    if (at != std::string::npos) {
      // For /acme/tiny/resolve/main/sub/a.bin, `at` is 10, the repo is acme/tiny and `rest` is
      // main/sub/a.bin. The first slash in `rest` ends the revision, so a filename may have
      // folders but a revision may not.
      std::string repo = path.substr(1, at - 1);
      std::string rest = path.substr(at + 9);
      auto slash = rest.find('/');
      if (slash != std::string::npos) {
        std::string dl = download_path(repo, rest.substr(0, slash), rest.substr(slash + 1));
        auto it = files_.find(dl);
        if (it == files_.end()) return Reply{404};
        Reply rep{302};
        rep.headers.push_back({"Location", download_->url(dl)});
        rep.headers.push_back({"x-linked-size", std::to_string(it->second.size())});
        return rep;
      }
    }
  }
  return Reply{404};
}

}  // namespace quelvo::testing
