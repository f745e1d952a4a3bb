// The jobs-server stand-in as a program, for the shell-driven rig tests: TLS
// for one host name, the bearer it accepts, and the task lists a scenario
// moves through. It writes the certificate to <dir>/ca.pem and prints
// "jobs stand-in at <url>"; then, until SIGTERM, keeps <dir>/requests.jsonl
// (method, target and body of every request) and <dir>/submissions.jsonl
// (each submission with whether its signature was valid) up to date.
//   quelvo_jobs_stand_in <dir> <host name> <bearer>
// Files read from <dir>: list.json (the task list at first), accepted.json
// (the answer to every accept, optional) with after-accept.json (the list
// once an accept came, optional), after-submit.json (the list once a valid
// submission came, optional).
#include <quelvo/base/atomic_file.h>
#include <quelvo/base/json.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "quelvo/testing/jobs_server.h"

namespace {

namespace fs = std::filesystem;
volatile std::sig_atomic_t g_stop = 0;

std::optional<quelvo::json::Value> read_json(const fs::path& p) {
  auto text = quelvo::fs::read_file(p);
  if (!text) return std::nullopt;
  auto v = quelvo::json::parse(*text);
  if (!v) {
    std::fprintf(stderr, "%s: not JSON\n", p.c_str());
    std::exit(2);
  }
  return *v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quelvo_jobs_stand_in <dir> <host name> <bearer>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  auto started = quelvo::testing::JobsServer::start_tls({argv[2]}, argv[3]);
  if (!started) {
    std::fprintf(stderr, "jobs stand-in: %s\n", started.error().c_str());
    return 1;
  }
  auto& jobs = **started;
  auto list = read_json(dir / "list.json");
  if (list) jobs.set_task_list(*list);
  const auto accepted = read_json(dir / "accepted.json");
  const auto after_accept = read_json(dir / "after-accept.json");
  const auto after_submit = read_json(dir / "after-submit.json");
  if (!quelvo::fs::write_atomic(dir / "ca.pem", jobs.certificate_pem())) return 1;

  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::printf("jobs stand-in at %s\n", jobs.base_url().c_str());
  std::fflush(stdout);

  std::size_t seen_requests = 0, seen_submissions = 0;
  bool moved_on_accept = false, moved_on_submit = false;
  long scripted = 0;
  while (!g_stop) {
    auto reqs = jobs.requests();
    if (reqs.size() != seen_requests) {
      std::string out;
      for (const auto& r : reqs) {
        out += quelvo::json::write(quelvo::json::Value::object()
                                       .set("method", quelvo::json::Value::from_string(r.method))
                                       .set("target", quelvo::json::Value::from_string(r.target))
                                       .set("body", quelvo::json::Value::from_string(r.body)));
        out += '\n';
      }
      (void)quelvo::fs::write_atomic(dir / "requests.jsonl", out);
      for (std::size_t i = seen_requests; i < reqs.size(); ++i) {
        // Every accept gets the taken assignment; the list follows once.
        const auto& r = reqs[i];
        bool accept = r.method == "POST" && r.target.starts_with("/v1/tasks/") && r.target.ends_with("/accept");
        if (accept && !moved_on_accept && after_accept) {
          jobs.set_task_list(*after_accept);
          moved_on_accept = true;
        }
      }
      seen_requests = reqs.size();
    }
    if (accepted) {
      // Kept one ahead: a scripted reply is used once.
      auto pending = std::count_if(reqs.begin(), reqs.end(), [](const auto& r) {
        return r.method == "POST" && r.target.ends_with("/accept");
      });
      while (scripted <= pending) {
        quelvo::testing::Reply reply;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = quelvo::json::write(*accepted);
        // Held back a little, so that the list has moved on before the
        // application reads it again after the answer.
        reply.delay_before_head = std::chrono::milliseconds(400);
        const std::string* id = nullptr;
        if (const auto* v = accepted->find("assignment_id"); v && v->is_string()) id = &v->as_string();
        if (id) jobs.script("POST", "/v1/tasks/" + *id + "/accept", reply);
        ++scripted;
      }
    }
    auto subs = jobs.submissions();
    if (subs.size() != seen_submissions) {
      std::string out;
      for (const auto& s : subs) {
        out += quelvo::json::write(quelvo::json::Value::object()
                                       .set("assignment_id", quelvo::json::Value::from_string(s.assignment_id))
                                       .set("device_id", quelvo::json::Value::from_string(s.device_id))
                                       .set("manifest", quelvo::json::Value::from_string(s.manifest))
                                       .set("signature_valid", quelvo::json::Value::from_bool(s.signature_valid)));
        out += '\n';
        if (s.signature_valid && !moved_on_submit && after_submit) {
          jobs.set_task_list(*after_submit);
          moved_on_submit = true;
        }
      }
      (void)quelvo::fs::write_atomic(dir / "submissions.jsonl", out);
      seen_submissions = subs.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
