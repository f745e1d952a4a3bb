/*
 * Checks the channel's rules as plain calls with fixed inputs, with no network and no waiting. The
 * stateless rules are tried as tables of input and expected answer. The parser and the back-off
 * carry state between calls, so their checks feed a sequence and depend on its order: a fresh
 * parser or a reset state starts a new scenario. Random spread enters the back-off as an argument,
 * which lets each delay be pinned to a number.
 */
#include "core/fenrow/policy.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>

namespace quelvo::app::core::fenrow {
namespace {

using namespace std::chrono_literals;

TEST(SignalPolicy, Switch) {
  // White space around the word and letter case do not count, but the whole word must match:
  // "offf" and "disabled" leave the channel on, as do an empty value and an unset variable.
  for (const char* off : {"0", "no", " Off ", "NIE", "false", "\tFalse\n"}) EXPECT_TRUE(signal_env_switch(off)) << off;
  for (const char* on : {"", "1", "disabled", "offf", "\xff"}) EXPECT_FALSE(signal_env_switch(on)) << on;
  EXPECT_FALSE(signal_env_switch(nullptr));
}

TEST(SignalPolicy, TicketChecks) {
  // The fields are spliced between braces and the parsed value is dereferenced at once, so each
  // row must stay valid JSON; only its content may be wrong.
  auto ticket = [](const std::string& fields) {
    return parse_signal_ticket(200, *json::parse("{" + fields + "}"), "quelvo.example");
  };
  const std::string good_url = R"("url":"https://sig.quelvo.example/s")";
  // An expiry may be written as a JSON number in any form and is cut to whole units: 1.9e12 is
  // taken exactly, and 17.9 below becomes 17.
  EXPECT_EQ(ticket(R"("ticket":"a-b.c_D9",)" + good_url + R"(,"exp":1.9e12)"),
            TicketAnswer(SignalTicket{"a-b.c_D9", "https://sig.quelvo.example/s", 1'900'000'000'000}));
  EXPECT_EQ(ticket(R"("ticket":"t","url":"https://quelvo.example/s","exp":17.9)"),
            TicketAnswer(SignalTicket{"t", "https://quelvo.example/s", 17}));
  // Each row spoils one thing in an otherwise good answer. 1e13 is out of range while 1.9e12 above
  // is not. The host must be the service domain itself or lie below it after a dot:
  // "evilquelvo.example" ends in the same letters and is still refused.
  for (const std::string& bad : std::vector<std::string>{
           R"("ticket":"t",)" + good_url + R"(,"exp":1e13)",
           R"("ticket":"t",)" + good_url + R"(,"exp":0)",
           R"("ticket":"t",)" + good_url + R"(,"exp":-5)",
           R"("ticket":"t",)" + good_url + R"(,"exp":"5")",
           R"("ticket":"a+b",)" + good_url + R"(,"exp":5)",
           R"("ticket":"a/b",)" + good_url + R"(,"exp":5)",
           R"("ticket":"",)" + good_url + R"(,"exp":5)",
           R"("ticket":"t","url":"http://sig.quelvo.example/s","exp":5)",
           R"("ticket":"t","url":"https://u:p@sig.quelvo.example/s","exp":5)",
           R"("ticket":"t","url":"https://sig.other.example/s","exp":5)",
           R"("ticket":"t","url":"https://evilquelvo.example/s","exp":5)",
           R"("url":"https://sig.quelvo.example/s","exp":5)",
       })
    EXPECT_EQ(ticket(bad), TicketAnswer(Invalid{})) << bad;
  // A 404 is an answer of its own and needs no body; another failing status, or a 200 without a
  // body, is Invalid.
  EXPECT_EQ(parse_signal_ticket(404, std::nullopt, "quelvo.example"), TicketAnswer(NotFound{}));
  EXPECT_EQ(parse_signal_ticket(500, *json::parse("{}"), "quelvo.example"), TicketAnswer(Invalid{}));
  EXPECT_EQ(parse_signal_ticket(200, std::nullopt, "quelvo.example"), TicketAnswer(Invalid{}));
}

// An event copied out of the reader: its views hold only until the next feed.
struct Event {
  std::string type, data;
  friend bool operator==(const Event&, const Event&) = default;
  // Lets the test library print an event's type and data when a comparison fails.
  friend std::ostream& operator<<(std::ostream& o, const Event& e) { return o << e.type << ": " << e.data; }
};

// Copies each chunk's events before feeding the next one, since that feed ends the views. A failed
// feed is reported as a test failure and adds no events.
std::vector<Event> feed_all(EventStreamParser& p, const std::vector<std::string>& chunks) {
  std::vector<Event> out;
  for (const auto& c : chunks) {
    auto r = p.feed(c);
    EXPECT_TRUE(r) << c;
    if (r)
      for (const StreamEvent& ev : *r) out.push_back({std::string(ev.type), std::string(ev.data)});
  }
  return out;
}

TEST(SignalPolicy, Parser) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Event> events;
  };
  // An event with a type and no data still comes out, with empty data, while a block with neither
  // gives nothing. An empty event value falls back to "message". A bare "data" line adds an empty
  // line, so "12" followed by it gives "12" and a line feed. The byte 0xFF becomes the three-byte
  // replacement character.
  for (const Case& c : std::vector<Case>{
           {{"\xEF\xBB\xBF" "event: hello\n\n"}, {{"hello", ""}}},
           {{"data: a\ndata: b\n\n"}, {{"message", "a\nb"}}},
           {{": comment\n\n", "\n"}, {}},
           {{"event:resync\r", "\n\r\n"}, {{"resync", ""}}},
           {{"data:x\r\r"}, {{"message", "x"}}},
           {{"da", "ta: 1", "2\r\ndata\n", "\n"}, {{"message", "12\n"}}},
           {{"id: 5\nretry: 10\nevent:\ndata: z\n\n"}, {{"message", "z"}}},
           {{"data: \xff\n\n"}, {{"message", "\xEF\xBF\xBD"}}},
           {{"event: a\n\nevent: b\n\n"}, {{"a", ""}, {"b", ""}}},
           {{"data: a\ndata: b\n\ndata\ndata: x\n\n"}, {{"message", "a\nb"}, {"message", "\nx"}}},
           {{"datax: 1\nevents: 2\n:data: 3\n\n"}, {}},
       }) {
    EventStreamParser p;
    EXPECT_EQ(feed_all(p, c.chunks), c.events) << c.chunks[0];
  }
  // Every chunking of one stream gives its events alike: lines read in place
  // or gathered across chunks, CR LF split or not.
  const std::string stream = "event: hello\r\n\r\n: c\ndata: {\"w\":\"w-1\"}\r\r"
                             "data: a\xff\ndata:b\n\nevent: resync\r\n\n";
  const std::vector<Event> whole{{"hello", ""}, {"message", R"({"w":"w-1"})"}, {"message", "a\xEF\xBF\xBD\nb"},
                                       {"resync", ""}};
  // Size 1 splits every CR LF pair and gathers each line byte by byte; the last size feeds the
  // stream whole. The sizes between move the cuts through field names, values and line ends.
  for (std::size_t size = 1; size <= stream.size(); ++size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += size) chunks.push_back(stream.substr(at, size));
    EventStreamParser p;
    EXPECT_EQ(feed_all(p, chunks), whole) << size;
  }
  // A byte-order mark counts only at the very start.
  EventStreamParser later;
  // In the second chunk the mark becomes part of the field name, so that line is an unknown field
  // and is dropped, leaving only "a".
  EXPECT_EQ(feed_all(later, {"data: a\n", "\xEF\xBB\xBF" "data: b\n\n"}),
            (std::vector<Event>{{"message", "a"}}));

  // The pending event outlives the chunk that began it; many joined events in
  // one chunk keep their own bytes while the reader's buffer grows.
  EventStreamParser carried;
  std::string first = "event: lease\ndata: 12";
  ASSERT_TRUE(carried.feed(first));
  // Overwrites the same bytes with the length unchanged, so a view still pointing into the first
  // chunk would show z's instead of "lease" and "12".
  first.assign(first.size(), 'z');
  EXPECT_EQ(feed_all(carried, {"3\n\n"}), (std::vector<Event>{{"lease", "123"}}));
  std::string many;
  std::vector<Event> joined;
  for (int i = 0; i < 200; ++i) {
    // The two-line event must be joined in the reader's buffer, while the one-line event after it
    // can stay in the chunk. Over 200 rounds the joined data exceeds 8,600 bytes, so a view taken
    // before the buffer's last growth could dangle.
    const std::string a(40, static_cast<char>('a' + i % 26)), b = std::to_string(i);
    many += "event: e" + b + "\ndata: " + a + "\ndata: " + b + "\n\ndata: " + b + "\n\n";
    joined.push_back({"e" + b, a + "\n" + b});
    joined.push_back({"message", b});
  }
  EventStreamParser whole_chunk;
  EXPECT_EQ(feed_all(whole_chunk, {many}), joined);
  EventStreamParser split;
  joined.insert(joined.begin(), {"message", "x"});
  // The first seven bytes of the text are "event: ", so the second chunk finishes a gathered line,
  // completes an event and ends just before the next event's value.
  EXPECT_EQ(feed_all(split, {"da", "ta: x\n\n" + many.substr(0, 7), many.substr(7)}), joined);

  EventStreamParser long_line;
  // The limit is inclusive and holds for a line that has not ended yet: 16384 bytes pass and one
  // more ends the stream.
  EXPECT_TRUE(long_line.feed(std::string(kLineLimit, 'x')));
  EXPECT_FALSE(long_line.feed("y"));
  EventStreamParser big_data;
  // Each line is well under the line limit, but 8000 and 8400 bytes together pass the data limit
  // of 16384. The error comes with the second line, before any blank line closes the event.
  EXPECT_TRUE(big_data.feed("data: " + std::string(8000, 'a') + "\n"));
  EXPECT_FALSE(big_data.feed("data: " + std::string(8400, 'a') + "\n"));
}

TEST(SignalPolicy, Classification) {
  const std::string filler(60, 'x');
  // The 60 filler bytes push "n" past the first 64 bytes, so a look that stopped there would miss
  // both a matching and a malformed value.
  const std::string long_n = R"({"x":")" + filler + R"(","n":"w-1"})";
  const std::string long_bad_n = R"({"x":")" + filler + R"(","n":"bad n","w":"w-1"})";
  struct Case {
    StreamEvent ev;
    EventClass cls;
  };
  // A message counts when either "w" or "n" names this worker, unless "e" is "posture". A null "w"
  // is treated as absent, but a "w" of another type or a malformed "n" such as "bad n" rejects the
  // message even if the other key matches. For a repeated key the last value holds: "posture"
  // followed by "lease" is read.
  for (const Case& c : std::vector<Case>{
           {{"hello", ""}, EventClass::Hello},
           {{"wyparty", ""}, EventClass::Displaced},
           {{"resync", ""}, EventClass::ReadNow},
           {{"other", R"({"w":"w-1"})"}, EventClass::Ignore},
           {{"message", R"({"w":"w-1"})"}, EventClass::ReadNow},
           {{"message", R"({"w":"w-1","e":"posture"})"}, EventClass::Ignore},
           {{"message", R"({"w":"w-2","n":"w-1"})"}, EventClass::ReadNow},
           {{"message", R"({"w":5,"n":"w-1"})"}, EventClass::Ignore},
           {{"message", R"({"w":"w-2"})"}, EventClass::Ignore},
           {{"message", R"({"w":"w-1","n":"bad n"})"}, EventClass::Ignore},
           {{"message", R"({"w":null,"n":"w-1"})"}, EventClass::ReadNow},
           {{"message", "not json"}, EventClass::Ignore},
           {{"message", "[]"}, EventClass::Ignore},
           // Beyond the plain flat form: read whole, to the same rules.
           {{"message", R"({"w":"w\u002d1"})"}, EventClass::ReadNow},
           {{"message", R"({"w":"w-1","x":{"y":[1]},"t":1.5})"}, EventClass::ReadNow},
           {{"message", R"({"e":"posture","w":"w-1","e":"lease"})"}, EventClass::ReadNow},
           {{"message", R"({"w":"w-2","w":"w-1"})"}, EventClass::ReadNow},
           {{"message", R"({"w":"w-1","n":"cafÃ©"})"}, EventClass::Ignore},
           {{"message", R"({"w":"w-1",})"}, EventClass::Ignore},
           {{"message", R"({"w":true,"n":"w-1"})"}, EventClass::Ignore},
           // Strings only but past the inline look's reach (white space, over 64 bytes): the same rules.
           {{"message", R"({"w": "w-1", "e": "posture"})"}, EventClass::Ignore},
           {{"message", long_n}, EventClass::ReadNow},
           {{"message", long_bad_n}, EventClass::Ignore},
       })
    EXPECT_EQ(classify_signal_event(c.ev, "w-1"), c.cls) << c.ev.type << " " << c.ev.data;
  // Equality alone would match here, so an empty worker id must be refused on its own account.
  EXPECT_EQ(classify_signal_event({"message", R"({"w":""})"}, ""), EventClass::Ignore);
}

TEST(SignalPolicy, Backoff) {
  // Cuts the delay to whole seconds, so the checks ignore any fraction the spread adds.
  auto s = [](std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  BackoffState st;
  StreamOutcome r401;
  r401.status = 401;
  // The four calls share one state, and their order is the test: the count of 401 answers in a row
  // picks the delay. The third also asks for a new ticket, and the fourth waits 300 s.
  EXPECT_EQ(s(signal_backoff(st, r401, 0.5).delay), 15);
  EXPECT_EQ(s(signal_backoff(st, r401, 0.5).delay), 5);
  auto third = signal_backoff(st, r401, 0.5);
  EXPECT_EQ(s(third.delay), 30);
  EXPECT_TRUE(third.renew);
  EXPECT_EQ(s(signal_backoff(st, r401, 0.5).delay), 300);

  st = {};
  StreamOutcome r503;
  r503.status = 503;
  r503.retry_after = 900s;
  // A Retry-After of 900 s is held to 600 s, and one of 10 s is raised to a wait from 30 s to just
  // under 60 s.
  EXPECT_EQ(s(signal_backoff(st, r503, 0.0).delay), 600);
  r503.retry_after = 10s;
  const auto d = s(signal_backoff(st, r503, 0.99).delay);
  EXPECT_GE(d, 30);
  EXPECT_LT(d, 60);

  st = {};
  StreamOutcome lived;
  lived.status = 200;
  lived.hello = true;
  lived.age_s = 75;
  EXPECT_EQ(s(signal_backoff(st, lived, 0.5).delay), 8);
  // Must exist before the next call, which writes the log line as it returns the text. The delay
  // appears only in the log line.
  log::Capture logs;
  EXPECT_EQ(signal_close_reason(lived, 8), "closed after 75 s");
  EXPECT_TRUE(logs.contains("[fenrow] stream closed after 75 s: again in 8 s"));

  st = {};
  StreamOutcome r500;
  r500.status = 500;
  // With no spread added the wait doubles from 30 s up to 480 s; the next doubling would be 960 s
  // and is held at 600 s.
  const std::int64_t lows[] = {30, 60, 120, 240, 480, 600, 600};
  for (auto low : lows) EXPECT_EQ(s(signal_backoff(st, r500, 0.0).delay), low);

  st = {};
  StreamOutcome net;  // no answer at all
  EXPECT_EQ(s(signal_backoff(st, net, 0.0).delay), 2);   // f 1: 2-4 s
  EXPECT_EQ(s(signal_backoff(st, net, 0.0).delay), 30);  // two network failures in a row
  StreamOutcome displaced;
  displaced.displaced = true;
  displaced.status = 200;
  // A spread that is not a number must still give a usable delay. Being displaced waits 1200 s,
  // beyond the 600 s ceiling seen above.
  EXPECT_EQ(s(signal_backoff(st, displaced, std::nan("")).delay), 1200);
  StreamOutcome gone;
  gone.kind = CloseKind::NobodyReacts;
  EXPECT_EQ(s(signal_backoff(st, gone, 0.5).delay), 0);
  // The state has not been reset since the network failures above, so zero shows that they no
  // longer count by this point.
  EXPECT_EQ(st.failures, 0u);
  StreamOutcome renew;
  renew.kind = CloseKind::RenewTicket;
  EXPECT_TRUE(signal_backoff(st, renew, 0.5).renew);
  StreamOutcome r404;
  r404.status = 404;
  EXPECT_GE(s(signal_backoff(st, r404, 0.0).delay), 300);
}

TEST(SignalPolicy, CloseReasons) {
  struct Case {
    StreamOutcome o;
    const char* reason;
  };
  StreamOutcome base;
  // Copies the default outcome and changes one field. Left unchanged it has no status and kind
  // Ended, which reads as a network failure; status 200 without a hello reads as closed too early.
  auto with = [&](auto f) {
    StreamOutcome o = base;
    f(o);
    return o;
  };
  for (const Case& c : std::vector<Case>{
           {with([](auto& o) { o.displaced = true; }),
            "displaced from a full room (over 64 streams on the account; 20 before service 0.2.0)"},
           {with([](auto& o) { o.kind = CloseKind::Silent; }), "silent for 50 s"},
           {with([](auto& o) { o.kind = CloseKind::BrokenData; }), "with broken data"},
           {with([](auto&) {}), "without an answer (network)"},
           {with([](auto& o) { o.status = 429; }), "refused (HTTP 429)"},
           {with([](auto& o) { o.status = 200; }), "closed before the service's hello"},
       })
    EXPECT_EQ(signal_close_reason(c.o, 1), c.reason);
  StreamOutcome renew;
  renew.kind = CloseKind::RenewTicket;
  // A renewal is a planned end, so there is no reason text to return.
  EXPECT_EQ(signal_close_reason(renew, 0), "");
}

TEST(SignalPolicy, StreamHeads) {
  EXPECT_TRUE(accepts_event_stream("text/event-stream; charset=utf-8"));
  // The type may stand anywhere in the value and a tab is allowed, but the match is case-sensitive
  // and a control byte such as 0x01 refuses the whole header.
  EXPECT_TRUE(accepts_event_stream("x\ttext/event-stream"));
  EXPECT_FALSE(accepts_event_stream("application/json"));
  EXPECT_FALSE(accepts_event_stream("Text/Event-Stream"));
  EXPECT_FALSE(accepts_event_stream("text/event-stream\x01"));
  EXPECT_EQ(parse_retry_after(" +120 "), 120s);
  // The date form of Retry-After is not read; like a negative or empty value it counts as no hint
  // at all.
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parse_retry_after("-5"), std::nullopt);
  EXPECT_EQ(parse_retry_after(""), std::nullopt);
}

}  // namespace
}  // namespace quelvo::app::core::fenrow
