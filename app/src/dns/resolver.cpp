#include "dns/resolver.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.h"
#include "dns/config.h"
#include "os/http.h"

namespace durvo {

namespace {

using Clock = std::chrono::steady_clock;
using Records = std::vector<ResourceRecord>;

constexpr std::size_t kCacheEntries = 32;
constexpr std::uint32_t kMaxCacheSeconds = 86'400;
// A negative answer without an SOA record says nothing about how long it holds.
constexpr std::uint32_t kDefaultNegativeSeconds = 60;
constexpr std::uint32_t kLocalSeconds = 3'600;
constexpr int kAttempts = 2;
constexpr std::size_t kServersAtOnce = 2;
constexpr double kNewSampleWeight = 0.3;
constexpr std::uint16_t kTypeAny = 255;
constexpr char kMediaType[] = "application/dns-message";

// DNS names compare case-insensitively in ASCII only (RFC 4343). Length bytes (at most 63) are
// below 'A', so the whole wire form can be mapped byte by byte.
using text::ascii_lower;

// A complete uncompressed label sequence, ending with the root label and nothing after it.
bool is_wire_name(std::string_view s) {
  if (s.size() > dns::kMaxNameLength) return false;
  std::size_t at = 0;
  while (at < s.size()) {
    const auto len = static_cast<unsigned char>(s[at]);
    if (len == 0) return at + 1 == s.size();
    if (len > dns::kMaxLabelLength) return false;
    at += 1 + len;
  }
  return false;
}

// Skips one uncompressed name; none when it runs past the end.
std::optional<std::size_t> skip_name(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    const auto len = static_cast<unsigned char>(s[at]);
    if (len == 0) return at + 1;
    if (len > dns::kMaxLabelLength) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

std::uint32_t read32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// RFC 2308: a negative answer holds for the smaller of the SOA record's TTL and its MINIMUM.
std::uint32_t negative_seconds(const Records& authority) {
  for (const ResourceRecord& r : authority) {
    if (r.type != dns::kTypeSOA) continue;
    std::optional<std::size_t> at = skip_name(r.rdata, 0);
    if (at) at = skip_name(r.rdata, *at);
    if (!at || *at + 20 != r.rdata.size()) continue;
    return std::min({r.ttl, read32(r.rdata, *at + 16), kMaxCacheSeconds});
  }
  return kDefaultNegativeSeconds;
}

struct Outcome {
  enum Kind { kPositive, kNegative, kFailure } kind = kFailure;
  Records records;            // positive
  std::uint32_t seconds = 0;  // negative: how long it may be cached
  std::string text;           // negative and failure
};

Outcome failure(std::string text) { return Outcome{Outcome::kFailure, {}, 0, std::move(text)}; }

Outcome negative(std::string text, std::uint32_t seconds) {
  return Outcome{Outcome::kNegative, {}, seconds, std::move(text)};
}

const char* rcode_name(std::uint8_t rcode) {
  switch (rcode) {
    case dns::kFormErr: return "FORMERR";
    case dns::kServFail: return "SERVFAIL";
    case dns::kNotImp: return "NOTIMP";
    case dns::kRefused: return "REFUSED";
    default: return nullptr;
  }
}

// What one server's reply means for the question asked.
Outcome evaluate(const os::HttpResponse& response, const Question& question) {
  if (response.status != 200) return failure("the server answered HTTP " + std::to_string(response.status));
  Result<DnsMessage> decoded = decode_message(response.body);
  if (!decoded) return failure("the server's answer could not be read: " + decoded.error());
  const DnsMessage& m = decoded.value();
  if (!m.header.qr || m.header.opcode != dns::kOpQuery) return failure("the server's answer is not a response");
  if (m.questions.size() != 1 || ascii_lower(m.questions[0].name) != question.name ||
      m.questions[0].type != question.type || m.questions[0].klass != question.klass)
    return failure("the server answered another question");
  if (m.header.tc) return failure("the server's answer was truncated");
  if (m.header.rcode == dns::kNxDomain) return negative("the name does not exist", negative_seconds(m.authority));
  if (m.header.rcode != dns::kNoError) {
    const char* name = rcode_name(m.header.rcode);
    return failure(std::string("the server answered ") +
                   (name ? name : "with response code " + std::to_string(m.header.rcode)));
  }
  const bool has_type = std::any_of(m.answers.begin(), m.answers.end(), [&](const ResourceRecord& r) {
    return r.type == question.type || (question.type == kTypeAny);
  });
  if (!has_type) return negative("the name has no records of the type asked for", negative_seconds(m.authority));
  return Outcome{Outcome::kPositive, m.answers, 0, {}};
}

// The label just above the root; empty for the root itself.
std::string_view top_label(std::string_view wire) {
  std::string_view last;
  std::size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const auto len = static_cast<unsigned char>(wire[at]);
    last = wire.substr(at + 1, len);
    at += 1 + len;
  }
  return last;
}

// RFC 6761: localhost and the names under it are the loopback host, and no name under "invalid"
// exists; neither goes out to the servers. q.name is lower case.
std::optional<Outcome> special_use(const Question& q) {
  const std::string_view top = top_label(q.name);
  if (top == "invalid") return negative("the name does not exist", kLocalSeconds);
  if (top != "localhost") return std::nullopt;
  if (q.type == dns::kTypeA || q.type == dns::kTypeAAAA) {
    ResourceRecord r;
    r.name = q.name;
    r.type = q.type;
    r.ttl = kLocalSeconds;
    r.rdata = q.type == dns::kTypeA ? std::string("\x7f\0\0\x01", 4) : std::string(15, '\0') + '\x01';
    return Outcome{Outcome::kPositive, {r}, 0, {}};
  }
  return negative("the name has no records of the type asked for", kLocalSeconds);
}

}  // namespace

ResolverConfig resolver_config(const DnsConfig& dns) {
  ResolverConfig c;
  c.addresses = dns.upstream_addresses;
  c.port = dns.upstream_port;
  c.tls_name = dns.tls_name;
  c.extra_ca_file = dns.extra_ca_file;
  return c;
}

struct UpstreamResolver::State {
  State(Runtime& rt, ResolverConfig c)
      : runtime(rt), config(std::move(c)), client(os::make_pooled_https_client(rt)), rtt(config.addresses.size()) {
    if (!config.clock) config.clock = [] { return Clock::now(); };
  }

  Runtime& runtime;
  ResolverConfig config;
  std::unique_ptr<os::PooledHttpsClient> client;

  // The cache, most recently used first.
  struct Entry {
    std::string key;  // lower-cased wire name, then the type's two bytes
    Clock::time_point stored, expires;
    bool negative = false;
    std::string text;  // negative
    Records records;   // positive; TTLs as received, capped
  };
  std::mutex cache_mu;
  std::list<Entry> entries;
  std::unordered_map<std::string, std::list<Entry>::iterator> index;

  // The smoothed response time of each server in milliseconds; none while never measured.
  std::mutex rtt_mu;
  std::vector<std::optional<double>> rtt;

  std::optional<Result<Records>> cached(const std::string& key) {
    const Clock::time_point now = config.clock();
    std::lock_guard lock(cache_mu);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    auto entry = it->second;
    if (now >= entry->expires) {
      entries.erase(entry);
      index.erase(it);
      return std::nullopt;
    }
    entries.splice(entries.begin(), entries, entry);
    if (entry->negative) return Result<Records>(make_error(entry->text));
    const auto elapsed =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - entry->stored).count());
    Records out = entry->records;
    for (ResourceRecord& r : out) r.ttl -= std::min(r.ttl, elapsed);
    return Result<Records>(std::move(out));
  }

  void store(const std::string& key, const Outcome& o) {
    Entry e;
    e.key = key;
    e.stored = config.clock();
    std::uint32_t seconds = kMaxCacheSeconds;
    if (o.kind == Outcome::kNegative) {
      e.negative = true;
      e.text = o.text;
      seconds = std::min(o.seconds, kMaxCacheSeconds);
    } else {
      e.records = o.records;
      for (ResourceRecord& r : e.records) {
        r.ttl = std::min(r.ttl, kMaxCacheSeconds);
        seconds = std::min(seconds, r.ttl);
      }
    }
    if (seconds == 0) return;
    e.expires = e.stored + std::chrono::seconds(seconds);
    std::lock_guard lock(cache_mu);
    auto old = index.find(key);
    if (old != index.end()) {
      entries.erase(old->second);
      index.erase(old);
    }
    entries.push_front(std::move(e));
    index[key] = entries.begin();
    while (entries.size() > kCacheEntries) {
      index.erase(entries.back().key);
      entries.pop_back();
    }
  }

  // The servers to ask: never measured ones first, in their configured order, then the fastest.
  std::vector<std::size_t> pick_servers() {
    std::vector<std::size_t> order(config.addresses.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    {
      std::lock_guard lock(rtt_mu);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (!rtt[a] || !rtt[b]) return !rtt[a] && rtt[b];
        return *rtt[a] < *rtt[b];
      });
    }
    order.resize(std::min(order.size(), kServersAtOnce));
    return order;
  }

  void observe(std::size_t server, double ms) {
    std::lock_guard lock(rtt_mu);
    std::optional<double>& r = rtt[server];
    r = r ? (1 - kNewSampleWeight) * *r + kNewSampleWeight * ms : ms;
  }
};

namespace {

// The requests of one attempt report here, on the strand of the lookup that waits.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) { wake.expires_at(Clock::time_point::max()); }
  asio::steady_timer wake;  // never expires; the end of the race cancels it
  std::size_t running = 0;
  bool settled = false;
  Outcome result;                     // the first answer, positive or negative
  std::vector<std::string> failures;  // "address: text"
};

Task<void> ask_one(std::shared_ptr<UpstreamResolver::State> st, std::size_t server_index, std::string query,
                   Question question, std::shared_ptr<Race> race) {
  os::HttpsServer server;
  server.address = st->config.addresses[server_index];
  server.port = st->config.port;
  server.tls_name = st->config.tls_name;
  server.extra_ca_file = st->config.extra_ca_file;
  os::HttpPost post;
  post.path = "/dns-query";
  post.content_type = kMediaType;
  post.accept = kMediaType;
  post.body = std::move(query);
  post.timeout = st->config.request_timeout;

  const Clock::time_point started = Clock::now();
  Result<os::HttpResponse> response = co_await st->client->post(server, std::move(post));
  Outcome outcome = response ? evaluate(response.value(), question) : failure(response.error());
  const double ms = outcome.kind == Outcome::kFailure
                        ? static_cast<double>(st->config.request_timeout.count())
                        : std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  st->observe(server_index, ms);
  if (outcome.kind == Outcome::kFailure) outcome.text = server.address + ": " + outcome.text;

  auto report = [race, outcome = std::move(outcome)]() mutable {
    if (race->settled) return;
    --race->running;
    if (outcome.kind == Outcome::kFailure) {
      race->failures.push_back(std::move(outcome.text));
      if (race->running > 0) return;
    } else {
      race->result = std::move(outcome);
    }
    race->settled = true;
    race->wake.cancel();
  };
  asio::post(race->wake.get_executor(), std::move(report));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

UpstreamResolver::UpstreamResolver(Runtime& runtime, ResolverConfig config)
    : state_(std::make_shared<State>(runtime, std::move(config))) {}

// Requests in flight keep the state, but nothing of theirs reaches the runtime after this.
UpstreamResolver::~UpstreamResolver() { state_->client->close(); }

void UpstreamResolver::clear_cache() {
  std::lock_guard lock(state_->cache_mu);
  state_->entries.clear();
  state_->index.clear();
}

namespace {

// The question lookup asks and its cache key (the lower-cased wire name, then the type).
struct Asked {
  Question question;
  std::string key;
};

std::optional<Asked> asked_for(std::string_view name, std::uint16_t qtype) {
  std::optional<std::string> wire;
  if (is_wire_name(name))
    wire = std::string(name);
  else
    wire = name_from_text(name);
  if (!wire) return std::nullopt;
  Asked a;
  a.question.name = ascii_lower(*wire);
  a.question.type = qtype;
  a.question.klass = dns::kClassIN;
  a.key = a.question.name;
  a.key.push_back(static_cast<char>(qtype >> 8));
  a.key.push_back(static_cast<char>(qtype & 0xff));
  return a;
}

std::optional<Result<Records>> local_answer(UpstreamResolver::State& st, const Asked& a) {
  if (std::optional<Result<Records>> hit = st.cached(a.key)) return hit;
  if (std::optional<Outcome> local = special_use(a.question)) {
    if (local->kind == Outcome::kNegative) return Result<Records>(make_error(local->text));
    return Result<Records>(std::move(local->records));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Result<Records>> UpstreamResolver::answer_now(std::string_view name, std::uint16_t qtype) {
  const std::optional<Asked> a = asked_for(name, qtype);
  if (!a) return Result<Records>(make_error("the name is not a valid DNS name"));
  return local_answer(*state_, *a);
}

Task<Result<Records>> UpstreamResolver::lookup(std::string name, std::uint16_t qtype) {
  std::shared_ptr<State> st = state_;  // the requests below may outlive this object
  std::optional<Asked> asked = asked_for(name, qtype);
  if (!asked) co_return make_error("the name is not a valid DNS name");
  const Question& question = asked->question;
  const std::string& key = asked->key;
  if (std::optional<Result<Records>> local = local_answer(*st, *asked)) co_return std::move(*local);
  if (st->config.addresses.empty()) co_return make_error("no DNS-over-HTTPS server is configured");

  // RFC 8484: ID 0 keeps the HTTP exchange cacheable; recursion desired, no EDNS.
  DnsMessage query;
  query.header.rd = true;
  query.questions.push_back(question);
  Result<std::string> encoded = encode_message(query);
  if (!encoded) co_return make_error("the query could not be encoded: " + encoded.error());

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto race = std::make_shared<Race>(ex);
    std::vector<std::size_t> servers = st->pick_servers();
    race->running = servers.size();
    for (std::size_t server : servers) st->runtime.spawn_task(ask_one(st, server, encoded.value(), question, race));
    // The reports come through this strand, so none can slip in between this test and the wait.
    if (!race->settled) {
      asio::error_code ec;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!race->settled) throw asio::system_error(asio::error::operation_aborted);  // the lookup was aborted
    if (race->result.kind == Outcome::kPositive || race->result.kind == Outcome::kNegative) {
      st->store(key, race->result);
      if (race->result.kind == Outcome::kNegative) co_return make_error(race->result.text);
      // The same TTLs as the cache would hand out at this second.
      Records records = std::move(race->result.records);
      for (ResourceRecord& r : records) r.ttl = std::min(r.ttl, kMaxCacheSeconds);
      co_return records;
    }
    failures.insert(failures.end(), race->failures.begin(), race->failures.end());
  }
  co_return make_error("no DNS-over-HTTPS server answered (" + joined(failures) + ")");
}

}  // namespace durvo
