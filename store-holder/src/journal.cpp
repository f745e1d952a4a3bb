/*
 * Converts one journal record, a `Linia` holding a snapshot, an event or an operation, to a single
 * JSON object and back. The member "t" selects the shape: the encoder writes it first, while the
 * decoder accepts it at any position and then reads the remaining members with the `json::Record`
 * for that shape. Decoding gives either a complete record or no value, without telling which
 * member was wrong. A separate conversion turns a bare event into a `json::Value` for use outside
 * the journal.
 */
#include "quelvo/store_holder/journal.h"

namespace quelvo::store_holder {
namespace {

Result<Temperature, json::Error> read_temperature(const json::Value& v, const json::Context& cx) {
  // `read_variant` yields the position of the matched name, so the list order and the comparison
  // with 0 below have to change together.
  auto i = QUELVO_TRY(json::read_variant(v, {"hot", "cold"}, cx));
  return i == 0 ? Temperature::hot : Temperature::cold;
}

Result<ReplicaEvent, json::Error> read_event(const json::Value& v, const json::Context& cx) {
  ReplicaEvent e;
  QUELVO_TRY_VOID(json::Record("ReplicaEvent", cx)
                      .required("seq", e.seq)
                      .required("kind", e.kind)
                      .required("cid", e.cid)
                      .required("bytes", e.bytes)
                      .required("at", e.at)
                      .read(v));
  return e;
}

// An item without `wrapped` or `corrupt` still reads, with both false. If another of these members
// is absent, the item fails and takes the whole snapshot with it.
Result<Wpis, json::Error> read_wpis(const json::Value& v, const json::Context& cx) {
  Wpis w;
  QUELVO_TRY_VOID(json::Record("Wpis", cx)
                      .required("cid", w.cid)
                      .required("bytes", w.bytes)
                      .required("temperature", w.temperature, read_temperature)
                      .defaulted("wrapped", w.wrapped)
                      .required("seq", w.seq)
                      .required("at", w.at)
                      .defaulted("corrupt", w.corrupt)
                      .read(v));
  return w;
}

void write_event(json::Writer& w, const ReplicaEvent& e) {
  w.begin_object().field("seq", e.seq).field("kind", e.kind).field("cid", e.cid).field("bytes", e.bytes).field("at", e.at).end_object();
}

}  // namespace

std::string_view temperature_name(Temperature t) { return t == Temperature::hot ? "hot" : "cold"; }

std::string encode_linia(const Linia& line) {
  json::Writer w;
  w.begin_object();
  if (const auto* s = std::get_if<linia::Snap>(&line)) {
    w.field("t", "snap").field("version", s->version).field("floor", s->floor).key("items").begin_array();
    for (const Wpis& i : s->items) {
      w.begin_object()
          .field("cid", i.cid)
          .field("bytes", i.bytes)
          .field("temperature", temperature_name(i.temperature))
          .field("wrapped", i.wrapped)
          .field("seq", i.seq)
          .field("at", i.at)
          .field("corrupt", i.corrupt)
          .end_object();
    }
    w.end_array();
  } else if (const auto* e = std::get_if<linia::Ev>(&line)) {
    w.field("t", "ev").key("e");
    write_event(w, e->e);
    w.field("w", e->w);
    // Both members are written on presence, not on value: an engaged `wr` holding false still
    // gives "wr":false, while an empty one leaves the member out. The decoder turns absence back
    // into an empty optional, so the round trip is exact.
    if (e->tp) w.field("tp", temperature_name(*e->tp));
    if (e->wr) w.field("wr", *e->wr);
  } else {
    // `std::get` throws if the variant holds something else, so a further alternative needs its
    // own branch above.
    const auto& o = std::get<linia::Op>(line);
    w.field("t", "op").field("id", o.id).field("h", o.h).field("n", o.n);
  }
  w.end_object();
  return std::move(w).take();
}

std::optional<Linia> decode_linia(std::string_view text) {
  // Repeated members are kept by the parser so that the reads below can refuse them. A line with
  // "t" given twice yields no value instead of quietly using one of the two.
  auto parsed = json::parse(text, json::ReadOptions{json::kDefaultMaxDepth, json::Duplicates::keep_all});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  const auto cx = json::Context::text();
  // The result is an index into this list: 0 for "snap", 1 for "ev", and 2 falls through to the
  // operation at the end. Matching is case-sensitive, so "Snap" is refused.
  auto tag = json::read_tag(v, "t", {"snap", "ev", "op"}, cx);
  if (!tag) return std::nullopt;
  if (*tag == 0) {
    linia::Snap s;
    auto ok = json::Record("Snap", cx)
                  .required("version", s.version)
                  .required("floor", s.floor)
                  .required("items", s.items, json::array_of(read_wpis))
                  .read(v);
    if (!ok) return std::nullopt;
    return s;
  }
  if (*tag == 1) {
    linia::Ev e;
    auto ok = json::Record("Ev", cx)
                  .required("e", e.e, read_event)
                  .defaulted("w", e.w)
                  .optional("tp", e.tp, read_temperature)
                  .optional("wr", e.wr)
                  .read(v);
    if (!ok) return std::nullopt;
    return e;
  }
  linia::Op o;
  // Receives a member that `linia::Op` has no field for. The value is dropped, so encoding the
  // decoded operation does not bring it back.
  std::optional<std::string> r;
  auto ok = json::Record("Op", cx).required("id", o.id).defaulted("h", o.h).defaulted("n", o.n).optional("r", r).read(v);
  if (!ok) return std::nullopt;
  return o;
}

// Members are set in alphabetical order, "at" first and "seq" last, unlike `write_event`, which
// starts with "seq".
json::Value replica_event_to_value(const ReplicaEvent& e) {
  return json::Value::object()
      .set("at", json::Value::from_i64(e.at))
      .set("bytes", json::Value::from_u64(e.bytes))
      .set("cid", json::Value::from_string(e.cid))
      .set("kind", json::Value::from_string(e.kind))
      .set("seq", json::Value::from_u64(e.seq));
}

}  // namespace quelvo::store_holder
