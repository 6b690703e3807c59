/*
 * Stores DNS replies with an expiry, ages their TTLs, wraps upstream clients and races one query
 * over several of them. A reply enters the cache through putMsgToCache, which strips the OPT
 * record and normally derives the expiry from the smallest TTL; readers get a private copy or the
 * shared entry, and updateMsgTTL can fit a copy to the time left. The warp functions turn string
 * parameters into decorators around a client's exchange. batchExchange runs its clients under one
 * timeout and closes the picker when it leaves.
 */
#include "core/dns/util.h"

#include <charconv>

#include "core/common/arc/arc.h"
#include "core/common/lru/lru.h"
#include "core/common/picker/picker.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;
using dnsmsg::RR;

const Error ErrAllFailed = Error::New("all DNS requests failed");

namespace {

// Adapts a cache template that offers GetWithExpire, SetWithExpire and Clear to the virtual
// dnsCache, so that callers need not know which replacement policy was picked. The constructor
// hands its options straight to the wrapped cache.
template <class Cache>
class CacheOf final : public dnsCache {
 public:
  template <class... Opts>
  explicit CacheOf(Opts&&... opts) : cache_(std::forward<Opts>(opts)...) {}
  std::tuple<CachedMsgPtr, clock::WallTime, bool> GetWithExpire(const std::string& key) override {
    return cache_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, CachedMsgPtr m, clock::WallTime expire) override {
    cache_.SetWithExpire(key, std::move(m), expire);
  }
  void Clear() override { cache_.Clear(); }

 private:
  Cache cache_;
};

bool IsOpt(const RR& rr) { return rr.type == dnsmsg::TypeOPT; }

// The OPT record's TTL field holds EDNS flags, never a time: TTL rules skip it.
void updateTTL(std::vector<RR>& records, uint32_t ttl) {
  std::vector<RR*> timed;
  for (auto& rr : records) {
    if (!IsOpt(rr)) timed.push_back(&rr);
  }
  if (timed.empty()) return;
  uint32_t min = timed.front()->ttl;
  for (const RR* rr : timed) min = std::min(min, rr->ttl);
  // The whole section moves by one amount, which brings its smallest TTL to ttl and keeps the
  // gaps: 300 and 60 with ttl 20 give a delta of 40, so 260 and 20. When ttl is above the minimum
  // the unsigned subtraction wraps: minimum 10 and ttl 50 make next 50, which the cap below turns
  // back into 10.
  uint32_t delta = min - ttl;
  for (RR* rr : timed) {
    uint32_t old = rr->ttl;
    uint32_t next = old - delta;
    // A record that would reach 0 is given out with 1 second instead. The cap has to come after
    // this, so that a record that already had 0 stays at 0.
    if (next == 0) next = 1;
    if (next > old) next = old;
    rr->ttl = next;
  }
}

std::string TrimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::shared_ptr<dnsCache> newCache(int64_t cacheMaxSize, std::string_view cacheAlgorithm) {
  // 0 is the default size; a negative size would leave the cache unbounded, so it
  // gets the default too.
  int64_t size = cacheMaxSize <= 0 ? kDefaultCacheSize : cacheMaxSize;
  if (cacheAlgorithm == "arc") {
    return std::make_shared<CacheOf<arc::ARC<std::string, CachedMsgPtr>>>(arc::WithSize(size));
  }
  return std::make_shared<CacheOf<lru::LruCache<std::string, CachedMsgPtr>>>(lru::WithSize(size), lru::WithStale(true));
}

// The copy lets the caller rewrite TTLs without touching the entry that other readers share.
// Expired entries count as found too, so the caller has to compare expire with the clock.
CacheHit getMsgFromCache(dnsCache& cache, const dnsmsg::Question& q) {
  auto [m, expire, found] = cache.GetWithExpire(q.String());
  CacheHit hit;
  if (!found) return hit;
  if (m) hit.msg = m->msg.Copy();
  hit.expire = expire;
  hit.found = true;
  return hit;
}

// Unlike in getMsgFromCache, a stored null counts as absent here. The key has to be the text that
// Question::String gives, since putMsgToCache stores under it.
CacheEntryHit getEntryFromCache(dnsCache& cache, const std::string& key) {
  auto [m, expire, found] = cache.GetWithExpire(key);
  if (!found || !m) return {};
  return CacheEntryHit{std::move(m), expire};
}

// Takes the smallest TTL over the answer, authority and additional sections together as the
// lifetime. Apart from server failures, a reply without records, or with one record of TTL 0, is
// not stored.
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& q, const Msg& reply) {
  // Challenge records change between validation attempts, so a cached one could hide a token just
  // published.
  if (q.qtype == dnsmsg::TypeTXT && q.name.rfind("_acme-challenge.", 0) == 0) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  Msg copy = reply.Copy();
  // This has to come before minimalTTL, which does not skip OPT records and would take the flags
  // for seconds.
  std::erase_if(copy.extra, IsOpt);
  uint32_t ttl = 0;
  // A server failure gets 5 seconds whatever its records say, which spares a failing upstream
  // repeated queries but lets a recovery show soon.
  if (copy.rcode == dnsmsg::RcodeServerFailure) {
    ttl = 5;
  } else {
    std::vector<RR> all = copy.answer;
    all.insert(all.end(), copy.ns.begin(), copy.ns.end());
    all.insert(all.end(), copy.extra.begin(), copy.extra.end());
    ttl = minimalTTL(all);
  }
  if (ttl == 0) return;
  auto entry = std::make_shared<CachedMsg>();
  // The wire form is built while copy is still whole; the next line moves it away.
  entry->wire = CachedWire::From(copy);
  entry->msg = std::move(copy);
  cache.SetWithExpire(q.String(), std::move(entry), clock::Now() + std::chrono::seconds(ttl));
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  for (auto& rr : m.answer) rr.ttl = ttl;
  for (auto& rr : m.ns) rr.ttl = ttl;
  for (auto& rr : m.extra) {
    if (!IsOpt(rr)) rr.ttl = ttl;
  }
}

void updateMsgTTL(Msg& m, uint32_t ttl) {
  updateTTL(m.answer, ttl);
  updateTTL(m.ns, ttl);
  updateTTL(m.extra, ttl);
}

// Returns 0 for an empty list, which putMsgToCache reads as "do not store". OPT records are not
// skipped here, so they must be stripped beforehand.
uint32_t minimalTTL(const std::vector<RR>& records) {
  if (records.empty()) return 0;
  uint32_t min = records.front().ttl;
  for (const auto& rr : records) min = std::min(min, rr.ttl);
  return min;
}

bool isIPRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::ClassINET &&
         (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA || q.qtype == dnsmsg::TypeCNAME);
}

Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg m;
  m.SetReply(query);
  m.rcode = dnsmsg::RcodeSuccess;
  m.authoritative = true;
  m.recursionAvailable = true;
  return m;
}

std::vector<netip::Addr> msgToIP(const Msg& m) {
  std::vector<netip::Addr> out;
  for (const auto& rr : m.answer) {
    if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
    if (const auto* a = std::get_if<dnsmsg::RdataAddr>(&rr.data)) out.push_back(a->addr.Unmap());
  }
  return out;
}

// Sums up the HTTPS records for the log, for example alpn:h2,h3;ipv4hint. The first usable ALPN
// list and public name are kept across records, while the hints are merely flagged as present; a
// value that does not parse is left out.
std::string msgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::string publicName;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answer) {
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    const auto* s = std::get_if<dnsmsg::RdataSVCB>(&rr.data);
    if (s == nullptr) continue;
    for (const auto& kv : s->params) {
      if (kv.key == dnsmsg::SVCBAlpn && alpn.empty()) {
        if (auto list = dnsmsg::ParseAlpn(kv.value); list.ok()) alpn = *list;
      } else if (kv.key == dnsmsg::SVCBECHConfig && publicName.empty() && !kv.value.empty()) {
        auto list = echparser::ParseECHConfigList(
            std::string_view(reinterpret_cast<const char*>(kv.value.data()), kv.value.size()));
        if (list.ok() && !list->empty()) publicName = list->front().PublicName;
      } else if (kv.key == dnsmsg::SVCBIPv4Hint) {
        v4 = v4 || dnsmsg::ParseIPHint(kv.value, false).ok();
      } else if (kv.key == dnsmsg::SVCBIPv6Hint) {
        v6 = v6 || dnsmsg::ParseIPHint(kv.value, true).ok();
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn.size(); ++i) s += (i ? "," : "") + alpn[i];
    parts.push_back(s);
  }
  if (!publicName.empty()) parts.push_back("pn:" + publicName);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string msgToLogString(const Msg& m) {
  std::string type = m.question.empty() ? "" : dnsmsg::TypeToString(m.question.front().qtype);
  if (!m.question.empty() && m.question.front().qtype == dnsmsg::TypeHTTPS) {
    return Sprintf("[%s] %s", msgToHTTPSRRInfo(m), type);
  }
  std::string ips;
  for (const auto& ip : msgToIP(m)) ips += (ips.empty() ? "" : " ") + ip.String();
  return Sprintf("[%s] %s", ips, type);
}

// Looks for a client-subnet option to reuse and, when there is none, finds or makes an OPT record
// to append to. False also covers a prefix that does not pack; the message is then unchanged.
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override) {
  dnsmsg::EdnsOption* existing = nullptr;
  for (auto& rr : m.extra) {
    auto* opt = std::get_if<dnsmsg::RdataOPT>(&rr.data);
    if (!IsOpt(rr) || opt == nullptr) continue;
    for (auto& o : opt->options) {
      if (o.code == dnsmsg::EDNS0SUBNET) {
        // The pointer goes into m.extra and stays valid, since nothing is appended to that vector
        // or to the options on the path that uses it.
        existing = &o;
        break;
      }
    }
    if (existing) break;
  }
  if (existing && !override) return false;
  dnsmsg::ClientSubnet ecs;
  ecs.family = prefix.GetAddr().Is4() ? 1 : 2;
  ecs.sourcePrefix = static_cast<uint8_t>(prefix.Bits());
  ecs.address = prefix.GetAddr();
  if (existing) {
    auto old = dnsmsg::ClientSubnet::Parse(existing->data);
    // Overriding keeps the scope octet the query carried. If the old option does not parse, the
    // octet is read from its fixed place, after two family octets and the source length.
    if (old.ok()) ecs.sourceScope = old->sourceScope;
    else if (existing->data.size() >= 4) ecs.sourceScope = existing->data[3];
  }
  auto wire = ecs.Pack();
  if (!wire.ok()) return false;
  if (existing) {
    existing->data = std::move(*wire);
    return true;
  }
  RR* opt = nullptr;
  for (auto& rr : m.extra) {
    if (IsOpt(rr) && std::holds_alternative<dnsmsg::RdataOPT>(rr.data)) opt = &rr;
  }
  if (opt == nullptr) {
    for (auto& rr : m.extra) {
      // An OPT record with empty data unpacks as raw: it has no options yet.
      if (IsOpt(rr)) {
        rr.data = dnsmsg::RdataOPT{};
        opt = &rr;
        break;
      }
    }
  }
  if (opt == nullptr) {
    // push_back may move the records, so opt is taken from the vector afterwards.
    m.extra.push_back(dnsmsg::NewOPT(0));
    opt = &m.extra.back();
  }
  std::get<dnsmsg::RdataOPT>(opt->data).options.push_back({dnsmsg::EDNS0SUBNET, std::move(*wire)});
  return true;
}

// ---- wrappers ---------------------------------------------------------------

namespace {

class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(ClientPtr c, std::set<uint16_t> types) : dnsClient_(std::move(c)), disableTypes_(std::move(types)) {}
  std::string Address() const override { return dnsClient_->Address(); }
  void ResetConnection() override { dnsClient_->ResetConnection(); }
  // A question of a disabled type gets an empty success before anything is sent. Upstream replies
  // are filtered in their three record sections too, since such records may come along with a
  // permitted question.
  runtime::awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    for (const auto& q : m.question) {
      if (disableTypes_.count(q.qtype) != 0) co_return handleMsgWithEmptyAnswer(m);
    }
    auto reply = co_await dnsClient_->ExchangeContext(std::move(ctx), std::move(m));
    if (!reply.ok()) co_return reply;
    auto disabled = [this](const RR& rr) { return disableTypes_.count(rr.type) != 0; };
    std::erase_if(reply->answer, disabled);
    std::erase_if(reply->ns, disabled);
    std::erase_if(reply->extra, disabled);
    co_return reply;
  }

 private:
  ClientPtr dnsClient_;
  std::set<uint16_t> disableTypes_;
};

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(ClientPtr c, netip::Prefix prefix, bool override)
      : dnsClient_(std::move(c)), ecsPrefix_(std::move(prefix)), ecsOverride_(override) {}
  std::string Address() const override { return dnsClient_->Address(); }
  void ResetConnection() override { dnsClient_->ResetConnection(); }
  runtime::awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    setEdns0Subnet(m, ecsPrefix_, ecsOverride_);  // m is this call's own copy
    co_return co_await dnsClient_->ExchangeContext(std::move(ctx), std::move(m));
  }

 private:
  ClientPtr dnsClient_;
  netip::Prefix ecsPrefix_;
  bool ecsOverride_;
};

std::string Param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

}  // namespace

// Collects types from parameters whose value is exactly "true". A disable-qtype- suffix has to be
// a whole decimal number that fits 16 bits and is a known type: 65 passes, 70000 overflows, and
// 65x stops short of the end. Other suffixes are skipped without an error.
ClientPtr warpClientWithDisableTypes(ClientPtr c, const Params& params) {
  std::set<uint16_t> types;
  if (Param(params, "disable-ipv4") == "true") types.insert(dnsmsg::TypeA);
  if (Param(params, "disable-ipv6") == "true") types.insert(dnsmsg::TypeAAAA);
  static constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (key.rfind(kPrefix, 0) != 0 || value != "true") continue;
    std::string_view digits = std::string_view(key).substr(kPrefix.size());
    uint16_t type = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) continue;
    if (dnsmsg::IsKnownType(type)) types.insert(type);
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const Params& params) {
  std::string text = Param(params, "ecs");
  if (text.empty()) return c;
  netip::Prefix prefix;
  if (auto p = netip::ParsePrefix(text); p.ok()) {
    prefix = *p;
  } else if (auto a = netip::ParseAddr(text); a.ok()) {
    netip::Addr addr = a->WithZone("");
    prefix = netip::Prefix::From(addr, addr.BitLen());
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), text);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.String());
  bool override = Param(params, "ecs-override") == "true";
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), std::move(prefix), override);
}

// ---- the fixed-answer client ----------------------------------------------------------

runtime::awaitable<Result<Msg>> rcodeClient::ExchangeContext(Context, Msg m) {
  // m is this call's own copy of the query: the caller's message stays as it was.
  m.response = true;
  m.rcode = static_cast<uint8_t>(rcode_);
  co_return m;
}

Result<ClientPtr> newRCodeClient(std::string_view name) {
  static constexpr std::pair<std::string_view, uint16_t> kCodes[] = {
      {"success", 0}, {"format_error", 1}, {"server_failure", 2}, {"name_error", 3}, {"not_implemented", 4}, {"refused", 5},
  };
  for (const auto& [n, code] : kCodes) {
    if (n == name) return ClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + std::string(name)));
  }
  return Errorf("unsupported RCode type: %s", name);
}

// ---- batch exchange -------------------------------------------------------------------

runtime::awaitable<BatchResult> batchExchange(Context ctx, std::vector<ClientPtr> clients, Msg m) {
  if (clients.empty()) co_return BatchResult{ErrAllFailed, true};
  using MsgPtr = std::shared_ptr<Msg>;
  auto [fast, fctx] = picker::Picker<MsgPtr>::WithTimeout(ctx, resolver::DNSTimeout);
  // Closes the picker on each way out of the coroutine, including the early return for a fixed
  // answer, so that clients still running are cancelled.
  struct CloseOnExit {
    std::shared_ptr<picker::Picker<MsgPtr>> p;
    ~CloseOnExit() { p->Close(); }
  } closer{fast};
  auto query = std::make_shared<const Msg>(std::move(m));
  std::string domain = query->question.empty() ? "" : TrimDots(query->question.front().name);
  std::string qtype = query->question.empty() ? "" : dnsmsg::TypeToString(query->question.front().qtype);
  for (const auto& client : clients) {
    if (auto* rc = dynamic_cast<rcodeClient*>(client.get())) {
      auto reply = co_await rc->ExchangeContext(fctx, *query);
      co_return BatchResult{std::move(reply), false};
    }
    // Captures are values, so a task does not refer to locals of this coroutine, which may finish
    // first. The query is shared as const, and passing it by value gives the client its own copy
    // to edit.
    fast->Go([client, query, domain, qtype, fctx = fctx]() -> runtime::awaitable<std::pair<MsgPtr, Error>> {
      log::Debugln("[DNS] resolve %s %s from %s", domain, qtype, client->Address());
      auto reply = co_await client->ExchangeContext(fctx, *query);
      if (!reply.ok()) co_return std::pair<MsgPtr, Error>{nullptr, reply.error()};
      // These codes count as errors so that a quick refusal from one server does not beat a usable
      // answer from another. Other codes, such as a name error, can win.
      if (reply->rcode == dnsmsg::RcodeServerFailure || reply->rcode == dnsmsg::RcodeRefused) {
        co_return std::pair<MsgPtr, Error>{nullptr, Errorf("server failure: %s", dnsmsg::RcodeToString(reply->rcode))};
      }
      if (log::Enabled(log::LogLevel::Debug)) {
        log::Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*reply), client->Address());
      }
      co_return std::pair<MsgPtr, Error>{std::make_shared<Msg>(std::move(*reply)), Error()};
    });
  }
  // Null means that no client gave a usable reply; the first recorded error, if there is one, is
  // then joined to ErrAllFailed with %w so that Is still matches it.
  MsgPtr winner = co_await fast->Wait();
  if (winner) co_return BatchResult{std::move(*winner), true};
  Error err = ErrAllFailed;
  if (Error first = fast->Error()) err = Errorf("%w, first error: %w", ErrAllFailed, first);
  co_return BatchResult{err, true};
}

}  // namespace core::dns
