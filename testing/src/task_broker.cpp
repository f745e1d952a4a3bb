/*
 * Answers HTTP requests with replies queued per path and gives back what was recorded. A request
 * reaches handle, which takes the oldest queued reply for its path, else the fallback handler,
 * else an empty JSON object. mu_ guards the queues and the fallback.
 */
#include "quelvo/testing/task_broker.h"

namespace quelvo::testing {

namespace {
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }
}  // namespace

Result<std::unique_ptr<TaskBroker>, std::string> TaskBroker::start() {
  std::unique_ptr<TaskBroker> broker(new TaskBroker());
  TaskBroker* self = broker.get();
  auto server = HttpServer::start([self](const RecordedRequest& r) { return self->handle(r); });
  if (!server) return fail(server.error());
  broker->server_ = std::move(*server);
  return broker;
}

std::string TaskBroker::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

// Give the path without a query: handle strips the query before its lookup, so a key with a ? is
// not found.
void TaskBroker::enqueue(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

// An empty path selects all requests; /a?x=1 counts under /a.
std::vector<RecordedRequest> TaskBroker::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests())
    if (path.empty() || path_of(r.target) == path) out.push_back(std::move(r));
  return out;
}

void TaskBroker::answer_otherwise(HttpServer::Handler handler) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(handler);
}

Reply TaskBroker::handle(const RecordedRequest& request) {
  HttpServer::Handler otherwise;
  {
    std::lock_guard lock(mu_);
    auto it = queued_.find(path_of(request.target));
    if (it != queued_.end() && !it->second.empty()) {
      // A reply serves one request; once the queue is empty, later requests fall through.
      Reply r = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return r;
    }
    otherwise = otherwise_;
  }
  // Outside the lock: a stream's answer may hold its request open.
  if (otherwise) return otherwise(request);
  Reply ok;
  ok.headers.push_back({"Content-Type", "application/json"});
  ok.body = "{}";
  return ok;
}

}  // namespace quelvo::testing
