/*
 * Runs the request path against a relay thread joined to the host by two pipes, so no real sidecar
 * is needed. FakeRelay records each line the host sends and answers from a script, which lets a
 * test compare both the operation that went out and the JSON that came back. The tests move from
 * request mapping and refusals through answer frames, ids and concurrency to building bridges and
 * filling the process-wide slot. The slot's test needs a process in which no bridge is installed
 * yet.
 */
#include "quelvo/node_host/inference_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelvo/base/json.h"

namespace quelvo::node_host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A final frame whose value has no `text`, so the answer built from it carries an empty text.
const std::string kResultLine = R"({"type":"result","value":{"done":true}})" "\n";

// The desktop relay's part: a thread that reads each request line from the
// host's request pipe and writes back what `script` answers (nullopt: close
// the answer pipe). The bridge it hands out is the host's end.
class FakeRelay {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request_line)>;

  explicit FakeRelay(Script script = [](const std::string&) { return std::optional<std::string>(kResultLine); }) {
    // Two one-way pipes: the host writes requests to req[1] and reads answers from ans[0], and the
    // thread holds the opposite ends. Each end has one owner, which is what lets closing a side be
    // noticed by the other.
    int req[2], ans[2];
    EXPECT_EQ(::pipe2(req, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ans, O_CLOEXEC), 0);
    bridge_.emplace(llm_bridge_relayed(ans[0], req[1], std::string(RELAYED_TOKEN_PLACEHOLDER)));
    // Started in the constructor body, when mu_ and requests_ already exist although they are
    // declared after thread_.
    thread_ = std::thread([this, in = req[0], out = ans[1], script = std::move(script)] {
      std::string line;
      char c;
      int answer_fd = out;
      // The loop ends when read returns 0, which happens once the last write end of the request
      // pipe is closed.
      while (::read(in, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          // Recorded before the reply is written, so once a caller has its answer the request is
          // sure to be in the list.
          requests_.push_back(line);
        }
        // The script runs without the lock, so a slow one does not hold up requests().
        auto reply = script(line);
        line.clear();
        if (!reply) {
          ::close(answer_fd);
          // Later requests are still read and recorded; -1 keeps the thread from writing to the
          // closed end or closing it again at exit.
          answer_fd = -1;
          continue;
        }
        // An empty reply sends nothing and leaves the pipe open, unlike nullopt.
        if (answer_fd >= 0 && !reply->empty()) {
          EXPECT_EQ(::write(answer_fd, reply->data(), reply->size()), static_cast<ssize_t>(reply->size()));
        }
      }
      ::close(in);
      if (answer_fd >= 0) ::close(answer_fd);
    });
  }
  // Joining first would hang, since the thread waits for the request pipe to close. A copy of the
  // bridge that is still alive elsewhere would hold it open in the same way.
  ~FakeRelay() {
    bridge_.reset();  // closes the host's ends, so the reader sees the end
    thread_.join();
  }

  const llm_bridge::LlmBridge* bridge() const { return &*bridge_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can go through it while the thread appends.
    return requests_;
  }
  // The `op` member of the only request line sent so far.
  json::Value sent_op() {
    auto lines = requests();
    EXPECT_EQ(lines.size(), 1u);
    // The failure is already recorded; returning here avoids calling back() on an empty list.
    if (lines.empty()) return {};
    auto line = json::parse(lines.back());
    EXPECT_TRUE(line) << lines.back();
    if (!line || line->find("op") == nullptr) return {};
    return *line->find("op");
  }

 private:
  std::optional<llm_bridge::LlmBridge> bridge_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The subset of an op's members a row names must match; a null member in
// `expected` matches one that is null or left out.
void expect_members(const json::Value& op, const std::string& expected_text, const std::string& row) {
  auto expected = json::parse(expected_text);
  // ASSERT leaves this helper but not the test that called it, so the remaining rows still run.
  ASSERT_TRUE(expected) << row;
  ASSERT_TRUE(op.is_object()) << row << ": " << json::write(op);
  for (const auto& m : expected->members()) {
    const json::Value* got = op.find(m.key);
    if (m.value.is_null() && (got == nullptr || got->is_null())) continue;
    ASSERT_NE(got, nullptr) << row << ": no member " << m.key << " in " << json::write(op);
    EXPECT_EQ(*got, m.value) << row << ": member " << m.key << " is " << json::write(*got);
  }
}

std::string documents(std::size_t n) {
  json::Value docs = json::Value::array();
  // The first document is empty, so the 64-document row also shows that empty entries are let
  // through; documents(3) gives ["","d1","d2"].
  for (std::size_t i = 0; i < n; ++i) docs.push(json::Value::from_string(i == 0 ? "" : "d" + std::to_string(i)));
  return json::write(docs);
}

TEST(InferenceRequest, EachOpIsMappedOntoTheOperationTheSidecarExpects) {
  // `op_members` lists members that must match and `absent` those that must be null or left out;
  // other members of the sent operation are not compared.
  struct Row {
    std::string name, request, op_members;
    std::vector<std::string> absent;
  };
  // The largest u32, 4294967295, must be lowered to the ceiling and not rejected; one more is
  // refused in the malformed table below. In the UTF-8 row the byte FF turns into EF BF BD, the
  // encoding of U+FFFD. The literals there are split before b because a hex escape would otherwise
  // take the b as another digit.
  const Row rows[] = {
      {"default tokens", R"({"op":"generate","modelId":"m","prompt":"p"})",
       R"({"kind":"generate","model_id":"m","prompt":"p","max_tokens":512,"stream":false})", {"grammar", "schema", "seed"}},
      {"zero tokens", R"({"op":"generate","maxTokens":0})", R"({"max_tokens":1,"model_id":"","prompt":""})", {}},
      {"ceiling kept", R"({"op":"generate","maxTokens":4096})", R"({"max_tokens":4096})", {}},
      {"above the ceiling", R"({"op":"generate","maxTokens":5000})", R"({"max_tokens":4096})", {}},
      {"largest u32", R"({"op":"generate","maxTokens":4294967295})", R"({"max_tokens":4096})", {}},
      {"null tokens", R"({"op":"generate","maxTokens":null})", R"({"max_tokens":512})", {}},
      {"structured with schema", R"({"op":"generateStructured","prompt":"p","schema":{"type":"object"},"maxTokens":7})",
       R"({"kind":"generate","schema":{"type":"object"},"max_tokens":7,"stream":false})", {"grammar"}},
      {"plain name with grammar", R"({"op":"generate","grammar":"root ::= \"a\""})", R"({"grammar":"root ::= \"a\""})",
       {"schema"}},
      {"null schema", R"({"op":"generateStructured","schema":null})", R"({"kind":"generate"})", {"schema"}},
      {"empty id kept", R"({"op":"generate","requestId":""})", R"({"request_id":""})", {}},
      {"embed ignores modelId", R"({"op":"embed","text":"a","modelId":"mine","requestId":"r"})",
       R"({"kind":"embed","model_id":"qwen3-embedding-06b","text":"a","request_id":"r"})", {}},
      {"blank text passes", R"({"op":"embed","text":" "})", R"({"text":" "})", {}},
      {"invalid UTF-8 repaired", "{\"op\":\"embed\",\"text\":\"a\xFF" "b\"}", "{\"text\":\"a\xEF\xBF\xBD" "b\"}", {}},
      {"64 documents", R"({"op":"rerank","query":"q","modelId":"x","documents":)" + documents(64) + "}",
       R"({"kind":"rerank","model_id":"reranker","query":"q","documents":)" + documents(64) + "}", {"top_n"}},
      {"topN", R"({"op":"rerank","query":"q","documents":["a"],"topN":2})", R"({"top_n":2,"documents":["a"]})", {}},
      {"load with empty id", R"({"op":"load"})", R"({"kind":"load","model_id":""})", {}},
      {"unload without a model", R"({"op":"unload","modelId":""})", R"({"kind":"unload","model_id":null})", {}},
      {"unload agent", R"({"op":"unload","modelId":"agent"})", R"({"kind":"unload","model_id":"agent"})", {}},
      {"cancel without id", R"({"op":"cancel"})", R"({"kind":"cancel","request_id":""})", {}},
      {"cancel with id", R"({"op":"cancel","requestId":"4242-3"})", R"({"kind":"cancel","request_id":"4242-3"})", {}},
      {"status with an extra key", R"({"op":"status","verbose":[1,{"op":2}]})", R"({"kind":"status"})", {}},
  };
  for (const Row& row : rows) {
    // A fresh relay for each row, since sent_op expects exactly one recorded line.
    FakeRelay relay;
    // The relay's reply is the same for each row, so this shows that the call went through; the
    // mapping itself is checked on the recorded line.
    EXPECT_EQ(llm_answer(row.request, relay.bridge()), R"({"ok":true,"text":"","value":{"done":true}})") << row.name;
    json::Value op = relay.sent_op();
    expect_members(op, row.op_members, row.name);
    for (const auto& key : row.absent) {
      const json::Value* got = op.find(key);
      EXPECT_TRUE(got == nullptr || got->is_null()) << row.name << ": " << key << " was sent";
    }
  }
}

TEST(InferenceRequest, TheRequestLineCarriesThePlaceholderAndAZeroTemperature) {
  EXPECT_EQ(RELAYED_TOKEN_PLACEHOLDER.size(), 19u);
  FakeRelay relay;
  llm_answer(R"({"op":"generate","prompt":"p"})", relay.bridge());
  auto lines = relay.requests();
  ASSERT_EQ(lines.size(), 1u);
  auto line = json::parse(lines[0]);
  ASSERT_TRUE(line);
  ASSERT_NE(line->find("token"), nullptr);
  EXPECT_EQ(line->find("token")->as_string(), RELAYED_TOKEN_PLACEHOLDER);
  // Read back into the typed operation, so the temperature is compared as a number however zero
  // was written.
  auto op = llm_bridge::op_from_json(*line->find("op"));
  ASSERT_TRUE(op);
  const auto* g = std::get_if<llm_bridge::GenerateRequest>(&*op);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->temperature, 0.0f);
  EXPECT_FALSE(g->stream);
  EXPECT_FALSE(g->seed);
}

TEST(InferenceRequest, MalformedAndRefusedRequestsSendNothing) {
  struct Row {
    std::string request, answer_part;
  };
  const std::string malformed = "[__quelvo.llm] malformed request: ";
  // The rows go from broken JSON through missing, repeated and wrongly typed members to the
  // refusals of build_op. 4294967296 is 2^32, one too many for maxTokens, so it fails in reading
  // and is not clamped. Rows that give just the prefix leave the rest of the reason open.
  const Row rows[] = {
      {"", malformed},
      {R"({"op":"status")", malformed},
      {R"({"prompt":"p"})", malformed + "missing field `op`"},
      {R"({"op":"status","op":"status"})", malformed + "duplicate field `op`"},
      {R"({"op":"generate","prompt":"a","prompt":"b"})", malformed + "duplicate field `prompt`"},
      {R"({"op":null})", malformed + "invalid type: null"},
      {R"({"op":"generate","prompt":null})", malformed + "invalid type: null"},
      {R"({"op":"embed","text":null})", malformed + "invalid type: null"},
      {R"({"op":"rerank","query":"q","documents":null})", malformed},
      {R"({"op":"generate","prompt":5})", malformed + "invalid type: integer `5`"},
      {R"({"op":"generate","maxTokens":-1})", malformed},
      {R"({"op":"generate","maxTokens":1.5})", malformed},
      {R"({"op":"generate","maxTokens":4294967296})", malformed},
      {R"({"op":"generate","maxTokens":"5"})", malformed},
      {R"({"op":"rerank","query":"q","documents":["a",1]})", malformed},
      {R"(["status"])", malformed},
      {R"("status")", malformed},
      {R"({"op":"Generate"})", "[__quelvo.llm] unknown op Generate"},
      {R"({"op":""})", "[__quelvo.llm] unknown op "},
      {R"({"op":"embed"})", "[__quelvo.llm] embed: text must be a non-empty string"},
      {R"({"op":"embed","text":""})", "[__quelvo.llm] embed: text must be a non-empty string"},
      {R"({"op":"rerank","documents":["a"]})", "[__quelvo.llm] rerank: query must be a non-empty string"},
      {R"({"op":"rerank","query":"q"})", "[__quelvo.llm] rerank: documents must be a non-empty array"},
      {R"({"op":"rerank","query":"q","documents":[]})", "[__quelvo.llm] rerank: documents must be a non-empty array"},
      {R"({"op":"rerank","query":"q","documents":)" + documents(65) + "}",
       "[__quelvo.llm] rerank: 65 documents exceeds the ceiling of 64"},
  };
  for (const Row& row : rows) {
    // The relay would answer with success, so a request that slipped through would show in the
    // answer as well as in the list.
    FakeRelay relay;
    auto answer = json::parse(llm_answer(row.request, relay.bridge()));
    ASSERT_TRUE(answer) << row.request;
    ASSERT_NE(answer->find("error"), nullptr) << row.request;
    ASSERT_NE(answer->find("ok"), nullptr) << row.request;
    EXPECT_EQ(*answer->find("ok"), json::Value::from_bool(false)) << row.request;
    EXPECT_THAT(answer->find("error")->as_string(), StartsWith(row.answer_part)) << row.request;
    // No wait is needed: had a line been sent, llm_answer would have returned after the relay had
    // recorded and answered it.
    EXPECT_TRUE(relay.requests().empty()) << row.request;
  }
}

TEST(InferenceRequest, RefusalsWithoutABridgeComeAfterReading) {
  // The x delimiters are needed because the text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  const std::string none =
      R"x({"error":"[__quelvo.llm] no inference sidecar is configured for this host (the application starts one and )x"
      R"x(passes its endpoint on launch)","ok":false})x";
  // All four parse, so they reach the bridge test, which comes before build_op. That is why the
  // unknown op and the empty inputs get this reason and not their own.
  for (const char* request : {R"({"op":"status"})", R"({"op":"fly"})", R"({"op":"embed","text":""})",
                              R"({"op":"rerank","query":"q","documents":[]})"}) {
    EXPECT_EQ(llm_answer(request, nullptr), none) << request;
  }
  // A repeated key fails in reading, before the missing bridge is noticed.
  EXPECT_THAT(llm_answer(R"({"op":"status","op":"status"})", nullptr), HasSubstr("malformed request: duplicate field"));
}

TEST(InferenceRequest, TerminalFramesBecomeTheAnswer) {
  struct Row {
    std::string name;
    std::optional<std::string> lines;  // nullopt: the relay goes away
    std::string answer;
  };
  // The generation row sends text before generated_tokens and gets them back sorted. The delta row
  // also mixes in blank lines and a CRLF ending, and its answer takes "hi" from the result, not
  // "h" from the delta.
  const Row rows[] = {
      {"generation", R"({"type":"result","value":{"text":"hi","generated_tokens":2}})" "\n",
       R"({"ok":true,"text":"hi","value":{"generated_tokens":2,"text":"hi"}})"},
      {"status", R"({"value":{"llama":false,"resident":[]},"type":"result"})" "\n",
       R"({"ok":true,"text":"","value":{"llama":false,"resident":[]}})"},
      {"text that is no string", R"({"type":"result","value":{"text":5}})" "\n", R"({"ok":true,"text":"","value":{"text":5}})"},
      {"array value", R"({"type":"result","value":[0.5,1]})" "\n", R"({"ok":true,"text":"","value":[0.5,1]})"},
      {"after blank lines and deltas", "\n  \r\n" R"({"type":"delta","text":"h"})" "\n" R"({"type":"result","value":{"text":"hi"}})" "\r\n",
       R"({"ok":true,"text":"hi","value":{"text":"hi"}})"},
      {"error frame", R"({"type":"error","error":"EMODEL model 'x' is not loaded"})" "\n",
       R"({"error":"[__quelvo.llm] EMODEL model 'x' is not loaded","ok":false})"},
      {"relay gone", std::nullopt,
       R"({"error":"[__quelvo.llm] inference sidecar protocol error: the sidecar closed the connection without a terminal frame","ok":false})"},
  };
  for (const Row& row : rows) {
    // Capturing `row` by reference is sound because the relay joins its thread at the end of each
    // pass, while the row still exists.
    FakeRelay relay([&row](const std::string&) { return row.lines; });
    EXPECT_EQ(llm_answer(R"({"op":"status"})", relay.bridge()), row.answer) << row.name;
  }
  // The line is not JSON, so the call fails as a protocol error; the reason after the prefix is
  // left open.
  FakeRelay garbage([](const std::string&) { return std::optional<std::string>("not a frame\n"); });
  EXPECT_THAT(llm_answer(R"({"op":"status"})", garbage.bridge()),
              StartsWith(R"({"error":"[__quelvo.llm] inference sidecar protocol error: )"));
}

TEST(InferenceRequest, GeneratedIdsCountOnlyRequestsThatAreSent) {
  FakeRelay relay;
  // Needs at least one recorded request whose op has a request_id, so it is called after generate,
  // embed and rerank but not after cancel or status.
  auto id_of_last = [&relay] {
    auto lines = relay.requests();
    auto line = json::parse(lines.back());
    return line->find("op")->find("request_id")->as_string();
  };
  const std::string prefix = std::to_string(::getpid()) + "-";
  llm_answer(R"({"op":"generate"})", relay.bridge());
  const std::string first = id_of_last();
  ASSERT_THAT(first, StartsWith(prefix));
  // The counter belongs to the process and other tests draw from it too, so later ids are compared
  // with the first one seen here and not with fixed numbers.
  const long n = std::stol(first.substr(prefix.size()));
  // Neither a refusal, a given id, a cancel nor a status draws an id.
  llm_answer(R"({"op":"embed","text":""})", relay.bridge());
  // A given id goes out as it is and leaves the counter alone.
  llm_answer(R"({"op":"generate","requestId":"mine"})", relay.bridge());
  EXPECT_EQ(id_of_last(), "mine");
  llm_answer(R"({"op":"cancel"})", relay.bridge());
  llm_answer(R"({"op":"status"})", relay.bridge());
  llm_answer(R"({"op":"embed","text":"t"})", relay.bridge());
  // Five calls have followed the first, yet the number rose by one: of these, the embed with text
  // alone drew an id.
  EXPECT_EQ(id_of_last(), prefix + std::to_string(n + 1));
  llm_answer(R"({"op":"rerank","query":"q","documents":["a"]})", relay.bridge());
  EXPECT_EQ(id_of_last(), prefix + std::to_string(n + 2));
  // Calling next_request_id directly draws from the same counter, so it continues the row at n +
  // 3.
  EXPECT_EQ(next_request_id(), prefix + std::to_string(n + 3));
}

TEST(InferenceRequest, ConcurrentCallsEachGetTheirOwnAnswerAndADistinctId) {
  // The relay answers each request with its own id as the text.
  FakeRelay relay([](const std::string& line) {
    auto v = json::parse(line);
    // Echoing the id as the text lets a caller tell whether the answer it got belongs to its own
    // request.
    json::Value answer = json::Value::object()
                             .set("type", json::Value::from_string("result"))
                             .set("value", json::Value::object().set("text", *v->find("op")->find("request_id")));
    return std::optional<std::string>(json::write(answer) + "\n");
  });
  // All 80 calls share one bridge.
  constexpr int kThreads = 8, kCalls = 10;
  std::vector<std::vector<std::string>> texts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Even calls bring an id such as "t3-4", which can be compared exactly. Odd calls draw
        // theirs from the counter, so they can be checked for being distinct but not for a known
        // value.
        const bool own_id = i % 2 == 0;
        std::string request = own_id ? R"({"op":"embed","text":"x","requestId":"t)" + std::to_string(t) + "-" +
                                           std::to_string(i) + "\"}"
                                     : std::string(R"({"op":"generate"})");
        auto answer = json::parse(llm_answer(request, relay.bridge()));
        std::string text = answer && answer->find("text") ? answer->find("text")->as_string() : "<no answer>";
        if (own_id) {
          EXPECT_EQ(text, "t" + std::to_string(t) + "-" + std::to_string(i));
        }
        // Each thread appends to its own inner vector, and the outer one was sized beforehand, so
        // no lock is needed. The main thread reads them after the joins.
        texts[static_cast<std::size_t>(t)].push_back(text);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (const auto& v : texts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal texts are neighbours, so this finds a repeated id. Two calls without an
  // answer would show up too, as a repeated "<no answer>".
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(relay.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST(InferenceBridge, ChannelValuesAreTwoHandlesUsedAsGiven) {
  struct Row {
    std::string value;
    std::optional<std::pair<int, int>> handles;  // accepted: the descriptors the bridge owns
    std::string reason;
  };
  // The accepted rows use high numbers because the test puts descriptors at exactly those places
  // and must not hit ones already in use. A space after the comma and a leading plus are allowed.
  // "12,34,56" is refused for its write part, since the split is at the first comma.
  const Row rows[] = {
      {"1234,5678", std::pair{1234, 5678}, ""},
      {"1012, 1034", std::pair{1012, 1034}, ""},
      {"+1012,1034", std::pair{1012, 1034}, ""},
      {"1234", std::nullopt, "1234 is not <read>,<write>"},
      {"12,34,56", std::nullopt, "write handle 34,56: invalid digit found in string"},
      {"-12,34", std::nullopt, "read handle -12: invalid digit found in string"},
      {"0,5678", std::nullopt, "read handle 0 is not a real handle"},
      {"12,18446744073709551615", std::nullopt, "write handle 18446744073709551615 is not a real handle"},
      {",34", std::nullopt, "read handle : cannot parse integer from empty string"},
      {"12,99999999999999999999", std::nullopt, "write handle 99999999999999999999: number too large to fit in target type"},
  };
  // F_GETFD changes nothing and fails on a number that is not open, so it serves as a test for
  // that.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  for (const Row& row : rows) {
    if (row.handles) {
      // Stand-ins for the inherited descriptors, so their closing shows.
      int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      // Checked first because dup2 closes whatever is already open at the target number without
      // saying so.
      ASSERT_FALSE(is_open(row.handles->first) || is_open(row.handles->second)) << row.value;
      // Inherited as a launcher hands them over: without close-on-exec.
      ASSERT_GE(::dup2(null_fd, row.handles->first), 0);
      // The copies made by dup2 do not take over close-on-exec from null_fd, so the flag seen
      // further down was set by llm_relay_pipes. The target number must be below the process's
      // limit on open files, or dup2 fails.
      ASSERT_GE(::dup2(null_fd, row.handles->second), 0);
      ::close(null_fd);
    }
    {
      // The bridge lives in this inner block so that it is gone before the last two checks, which
      // expect both descriptors closed with it. Refused rows leave through `continue`, as they
      // have no handles to check.
      auto bridge = llm_relay_pipes(row.value);
      if (!row.handles) {
        ASSERT_FALSE(bridge) << row.value;
        EXPECT_EQ(bridge.error(), row.reason);
        continue;
      }
      ASSERT_TRUE(bridge) << row.value << ": " << bridge.error();
      EXPECT_EQ(bridge->token(), RELAYED_TOKEN_PLACEHOLDER);
      // No child the bundle starts may inherit the relay's pair.
      EXPECT_EQ(::fcntl(row.handles->first, F_GETFD), FD_CLOEXEC) << row.value;
      EXPECT_EQ(::fcntl(row.handles->second, F_GETFD), FD_CLOEXEC) << row.value;
    }
    EXPECT_FALSE(is_open(row.handles->first)) << row.value;
    EXPECT_FALSE(is_open(row.handles->second)) << row.value;
  }
}

TEST(InferenceBridge, EndpointsAreLoopbackAddresses) {
  auto ok = llm_endpoint_bridge("127.0.0.2:5000", "tok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token(), "tok");
  // An address outside loopback, a host name, a missing port and an empty text. The name is
  // refused even though it commonly stands for loopback.
  for (const char* endpoint : {"10.0.0.1:5000", "localhost:5000", "127.0.0.1", ""}) {
    auto refused = llm_endpoint_bridge(endpoint, "tok");
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_THAT(refused.error().text(), StartsWith("bad sidecar endpoint: ")) << endpoint;
  }
}

TEST(InferenceBridge, TheSlotTakesTheFirstBridgeAndTheRuntimeEntryUsesIt) {
  if (installed_llm_bridge() != nullptr) GTEST_SKIP() << "the slot fills once per process; run this test on its own";
  // The runtime's entry reads the slot, empty so far; null is an empty text.
  char* answer = llm_engine_call(nullptr);
  ASSERT_NE(answer, nullptr);
  EXPECT_THAT(answer, StartsWith(R"({"error":"[__quelvo.llm] malformed request: )"));
  std::free(answer);
  // This request parses, so the reason changes from malformed to the missing sidecar.
  answer = llm_engine_call(R"({"op":"status"})");
  EXPECT_THAT(answer, HasSubstr("no inference sidecar is configured for this host"));
  std::free(answer);

  auto relay = std::make_unique<FakeRelay>([](const std::string&) {
    return std::optional<std::string>(R"({"type":"result","value":{"text":"from the slot"}})" "\n");
  });
  // The bridge is passed by value, so the slot gets a copy while the relay keeps its own.
  ASSERT_TRUE(install_llm_bridge(*relay->bridge()));
  FakeRelay second;
  // The refused copy is dropped at once, so `second` can close its pipe and join its thread as
  // usual.
  EXPECT_FALSE(install_llm_bridge(*second.bridge()));
  answer = llm_engine_call(R"({"op":"generate","prompt":"p"})");
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, R"({"ok":true,"text":"from the slot","value":{"text":"from the slot"}})");
  std::free(answer);
  // The count is 1 because the two earlier calls were answered while the slot was still empty.
  EXPECT_EQ(relay->requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
  // The slot keeps its copy for the life of the process, so the relay's
  // reader never sees the end; let it go with the process.
  relay.release();
}

}  // namespace
}  // namespace quelvo::node_host
