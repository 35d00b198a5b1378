// Record codec throughput on a state-like document of about 20 MB: decoding
// into records and encoding them again, beside simdjson's raw parse of the
// same bytes. Prints MB/s and the ratios. Decoding reuses parsers, as every
// caller's Unmarshal does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "json/record.h"
#include "smoke.h"

namespace json = vellumar::json;
using vellumar::base::Time;

namespace {

// Generates a repeatable document of records, encodes it once, and uses that text as the input of
// each decoding and parsing measurement. The field lists in the two record types drive both
// directions, so one table decides the names, their order and what is left out when empty. Each
// phase is timed as the best of several rounds, and its result is added to a running sum so that
// the work cannot be dropped. A final round trip must reproduce the text byte for byte before any
// rate is printed.
struct Item {
  std::string ID;
  std::string Name;
  std::string BundleID;
  std::string Platform;
  std::string State;
  int64_t Version = 0;
  double Score = 0;
  bool Active = false;
  bool Locked = false;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<bool> Beta;
  std::optional<Time> ReviewedAt;
  std::vector<std::string> Tags;
  std::string Note;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Item::ID),
                      json::Field("name", &Item::Name),
                      json::Field("bundle_id", &Item::BundleID),
                      json::Field("platform", &Item::Platform),
                      json::Field("state", &Item::State, json::OmitEmpty),
                      json::Field("version", &Item::Version),
                      json::Field("score", &Item::Score, json::OmitEmpty),
                      json::Field("active", &Item::Active),
                      json::Field("locked", &Item::Locked, json::OmitEmpty),
                      json::Field("created_at", &Item::CreatedAt),
                      json::Field("updated_at", &Item::UpdatedAt),
                      json::Field("beta", &Item::Beta, json::OmitEmpty),
                      json::Field("reviewed_at", &Item::ReviewedAt, json::OmitEmpty),
                      json::Field("tags", &Item::Tags, json::OmitEmpty),
                      json::Field("note", &Item::Note, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Item);
VELLUMAR_JSON_DEFINE(Item)

struct Doc {
  std::vector<Item> Items;
  std::string ActiveID;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("items", &Doc::Items), json::Field("active_id", &Doc::ActiveID)};
  }
};
VELLUMAR_JSON_DECLARE(Doc);
VELLUMAR_JSON_DEFINE(Doc)

Doc makeDoc(size_t targetBytes) {
  Doc d;
  d.ActiveID = "acct_demo";
  size_t approx = 0;
  // The fixed seed makes each run build the same document, so results can be compared.
  uint64_t seed = 42;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 31 bits are used because the low bits of such a generator repeat after short
    // periods.
    return seed >> 33;
  };
  const char* states[] = {"READY_FOR_SALE", "PREPARE_FOR_SUBMISSION", "", "WAITING_FOR_REVIEW"};
  while (approx < targetBytes) {
    Item it;
    size_t i = d.Items.size();
    it.ID = "app_" + std::to_string(100000 + i);
    // Every seventh name carries angle brackets and an ampersand, so string encoding meets more
    // than plain letters.
    it.Name = "Sample App " + std::to_string(rnd() % 100000) + (i % 7 == 0 ? " <beta> & co" : "");
    it.BundleID = "com.example.app" + std::to_string(i);
    it.Platform = i % 3 ? "IOS" : "MAC_OS";
    // One record in four gets an empty state, which the field list marks to be left out.
    it.State = states[i % 4];
    it.Version = static_cast<int64_t>(rnd() % 1000);
    it.Score = static_cast<double>(rnd() % 10000) / 100.0;
    it.Active = i % 2;
    it.Locked = i % 5 == 0;
    it.CreatedAt = Time::Unix(1600000000 + static_cast<int64_t>(rnd() % 100000000), 0);
    // Unlike CreatedAt, this time has nanoseconds and an offset of eight hours, so both forms of
    // timestamp are covered.
    it.UpdatedAt = Time::Unix(1700000000 + static_cast<int64_t>(rnd() % 10000000),
                              static_cast<int64_t>(rnd() % 1000000000))
                       .In(8 * 3600);
    // All three conditions of the optional occur: record 0 holds true, record 3 holds false and
    // record 1 holds nothing.
    if (i % 3 == 0) it.Beta = i % 2 == 0;
    if (i % 4 == 0) it.ReviewedAt = Time::Unix(1710000000 + static_cast<int64_t>(i));
    for (size_t t = 0; t < i % 4; ++t) it.Tags.push_back("tag" + std::to_string(t));
    // The note mixes multi-byte UTF-8 with a newline, which JSON requires to be escaped.
    if (i % 6 == 0) it.Note = "\xe5\xa4\x87\xe6\xb3\xa8: line one\nline two";
    // The size is estimated at 330 bytes per record rather than measured. A target of 20 MiB,
    // 20971520 bytes, gives 63551 records, and the real size is printed later from the encoded
    // text.
    approx += 330;
    d.Items.push_back(std::move(it));
  }
  return d;
}

template <class F>
double bestSeconds(int rounds, F&& f) {
  // The smallest time is kept because interruptions by other processes only ever add time.
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // "json_bench encode" or "json_bench nodes" repeats one phase, for profiling.
  std::string only = argc > 1 ? argv[1] : "";
  Doc doc = makeDoc(vellumar::bench::sized(20u, 1u) << 20);
  auto text = json::Marshal(doc);
  if (!text) {
    std::fprintf(stderr, "marshal: %s\n", text.error().message().c_str());
    return 1;
  }
  // The target was in units of 1048576 bytes, but rates are in units of 1000000.
  const double mb = static_cast<double>(text->size()) / 1e6;
  std::printf("document: %.1f MB, %zu records\n", mb, doc.Items.size());

  if (!only.empty()) {
    auto parsedOnce = json::Document::Parse(*text);
    // Nothing is timed here; the repetition only gives a profiler enough samples of one phase.
    for (int r = 0; r < 20; ++r) {
      if (only == "encode") {
        auto out = json::Marshal(doc);
        if (!out) std::abort();
      } else if (only == "nodes") {
        Doc out;
        // ReadFrom answers an error, so true means failure, the reverse of the results of Marshal
        // and Unmarshal.
        if (json::ReadFrom(parsedOnce->root(), out)) std::abort();
      } else if (only == "decode") {
        auto back = json::Unmarshal<Doc>(*text);
        if (!back) std::abort();
      } else if (only == "parse") {
        auto d = json::Document::Parse(*text);
        if (!d) std::abort();
      }
    }
    return 0;
  }

  const int rounds = vellumar::bench::sized(7, 1);
  simdjson::dom::parser reused;
  // Collects something from each result so that the compiler must keep the work, and decides the
  // exit status at the end.
  size_t sink = 0;
  // The parser lives outside the rounds and keeps its buffers, so only the first round pays for
  // allocating them.
  double rawReused = bestSeconds(rounds, [&] {
    simdjson::dom::element e;
    if (reused.parse(text->data(), text->size()).get(e)) std::abort();
    sink += e.type() == simdjson::dom::element_type::OBJECT;
  });
  // Here the parser is created inside the round, so each one includes its allocations.
  double rawFresh = bestSeconds(rounds, [&] {
    simdjson::dom::parser p;
    simdjson::dom::element e;
    if (p.parse(text->data(), text->size()).get(e)) std::abort();
    sink += e.type() == simdjson::dom::element_type::OBJECT;
  });
  double decode = bestSeconds(rounds, [&] {
    auto back = json::Unmarshal<Doc>(*text);
    if (!back) std::abort();
    sink += back->Items.size();
  });
  double docParse = bestSeconds(rounds, [&] {
    auto d = json::Document::Parse(*text);
    if (!d) std::abort();
    sink += d->root().size();
  });
  // Parsed once outside the timing, so that the next phase measures only the reading of nodes into
  // records.
  auto parsed = json::Document::Parse(*text);
  double fromNodes = bestSeconds(rounds, [&] {
    Doc out;
    if (json::ReadFrom(parsed->root(), out)) std::abort();
    sink += out.Items.size();
  });
  double encode = bestSeconds(rounds, [&] {
    auto out = json::Marshal(doc);
    if (!out) std::abort();
    sink += out->size();
  });
  // The same encoding into a buffer kept from round to round: the codec's own
  // cost, without the first touch of fresh pages that a new output string pays.
  std::string buf;
  // The spare 1 MiB leaves room beyond the known output size, so the string need not grow during a
  // round.
  buf.reserve(text->size() + (1u << 20));
  double encodeReused = bestSeconds(rounds, [&] {
    // clear drops the text, while the reserved memory stays in use for the next round.
    buf.clear();
    json::Writer w(buf);
    json::WriteTo(w, doc);
    if (w.error()) std::abort();
    sink += buf.size();
  });
  double value = bestSeconds(rounds, [&] {
    auto v = json::Parse(*text);
    if (!v) std::abort();
    sink += v->isObject();
  });

  auto back = json::Unmarshal<Doc>(*text);
  // Comparing text rather than records also catches a change in field order, number format or
  // omitted fields.
  if (!back || *json::Marshal(*back) != *text) {
    std::fprintf(stderr, "round trip changed the document\n");
    return 1;
  }

  std::printf("raw parse (simdjson, parser reused): %8.1f MB/s\n", mb / rawReused);
  std::printf("raw parse (simdjson, new parser):    %8.1f MB/s\n", mb / rawFresh);
  // The factors are quotients of times: 0.08 s against 0.02 s prints 4.00x, meaning decoding takes
  // four times as long as the raw parse.
  std::printf("decode into records:                 %8.1f MB/s  (%.2fx the reused raw parse, %.2fx the new-parser one)\n",
              mb / decode, decode / rawReused, decode / rawFresh);
  std::printf("  of which Document::Parse:          %8.1f MB/s\n", mb / docParse);
  std::printf("  of which reading parsed nodes:     %8.1f MB/s\n", mb / fromNodes);
  std::printf("parse into free-form values:         %8.1f MB/s\n", mb / value);
  std::printf("encode records:                      %8.1f MB/s\n", mb / encode);
  std::printf("encode records into a reused buffer: %8.1f MB/s\n", mb / encodeReused);
  // Decoding reuses its parser, so the reused raw parse is the reference.
  std::printf("goal decode >= 250 MB/s: %s (%.1f MB/s, %.2fx the reused raw parse)\n",
              mb / decode >= 250 ? "met" : "missed", mb / decode, decode / rawReused);
  // The goals are only reported; missing one does not change the exit status.
  std::printf("goal encode >= 300 MB/s: %s\n", mb / encode >= 300 ? "met" : "missed");
  // Gives 0, success, when the sum is nonzero.
  return sink == 0;
}
