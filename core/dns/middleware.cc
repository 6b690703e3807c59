/*
 * Builds the chain that answers DNS queries and runs each query through it. newHandler stacks the
 * stages the enhancer turns on, with the resolver at the end, and Service gives a query to the
 * outermost one. A stage replies itself, passes the query on, or, for a hosts alias, passes on a
 * renamed copy and edits the reply on its way back. Serve is the awaitable route and ServeFast the
 * immediate one; a false from ServeFast means Serve has to run. The hosts and mapping stages share
 * one cache that ties an address to the name it was given out for.
 */
#include "core/dns/middleware.h"

#include <algorithm>

#include "core/dns/resolver.h"
#include "core/dns/util.h"
#include "core/log/log.h"

namespace core::dns {

using dnsmsg::Msg;

// ServeMsgWith returns this before a handler runs, because the handlers read question.front() with
// no check of their own.
const Error ErrNoQuestionRequired = Error::New("at least one question is required");

namespace {

// Does for the bare type in a FastQuery what isIPRequest does for a question in Serve. CNAME
// counts too, since a hosts alias can answer it.
bool IsIPRequestType(uint16_t qtype) {
  return qtype == dnsmsg::TypeA || qtype == dnsmsg::TypeAAAA || qtype == dnsmsg::TypeCNAME;
}

// The message must have a question. All trailing dots go: "f.example." gives "f.example", and the
// root name "." gives an empty string. The hosts table, the fake pools and the mapping cache are
// asked with this form.
std::string HostOf(const Msg& m) {
  std::string_view s = m.question.front().name;
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// A local answer made from a copy of the query. The copy would keep the query's AD
// bit (dig and kdig set it), and a made-up answer must not claim validated data.
Msg ReplyFrom(Msg r, const Msg& query, uint8_t rcode) {
  // SetReply runs first so that the assignments after it have the last word on these header
  // fields.
  r.SetReply(query);
  r.authenticatedData = false;
  r.zero = false;
  r.rcode = rcode;
  r.authoritative = true;
  r.recursionAvailable = true;
  return r;
}

// Answers from the static hosts table. Search gives a value and a found flag, and the pair picks
// the route: found with a value is answered here, not found with an alias sends an address
// question on under the alias target, and the rest goes on untouched.
class hostsHandler final : public Handler {
 public:
  hostsHandler(HandlerPtr next, std::shared_ptr<MappingCache> mapping)
      : next_(std::move(next)), mapping_(std::move(mapping)) {}

  runtime::awaitable<Result<Msg>> Serve(DNSContextPtr ctx, Msg m) override {
    const dnsmsg::Question q = m.question.front();
    if (!isIPRequest(q)) co_return co_await next_->Serve(std::move(ctx), std::move(m));
    std::string host = HostOf(m);
    // Loaded once per query, so the lookup works on one table even if another is stored in
    // StaticHosts meanwhile.
    auto hosts = resolver::StaticHosts.Load();
    std::optional<resolver::HostValue> value;
    bool found = false;
    // With the flag set, an alias entry itself counts as found, so a CNAME question can be
    // answered here. Without it, an alias whose target is not in the table comes back as a value
    // that was not found.
    if (hosts) std::tie(value, found) = hosts->Search(host, q.qtype == dnsmsg::TypeCNAME);
    if (found && value) {
      Msg r = m.Copy();
      // A query can carry records of its own, such as EDNS data in the additional section; they
      // must not show up in the answer.
      r.answer.clear();
      r.ns.clear();
      r.extra.clear();
      if (q.qtype == dnsmsg::TypeCNAME) {
        if (value->IsDomain) r.answer.push_back(dnsmsg::NewName(q.name, dnsmsg::TypeCNAME, 10, value->Domain + "."));
      } else {
        for (const auto& ip : value->IPs) {
          bool want4 = q.qtype == dnsmsg::TypeA;
          netip::Addr a = ip.Unmap();
          if (want4 != a.Is4()) continue;
          auto rr = dnsmsg::NewA(q.name, 10, a);
          rr.klass = dnsmsg::ClassINET;
          r.answer.push_back(std::move(rr));
          // Recorded here because a reply made by this stage does not pass through mappingHandler.
          if (mapping_) mapping_->Set(a, host);
        }
      }
      ctx->SetType(std::string(context::DNSTypeHost));
      co_return ReplyFrom(std::move(r), m, dnsmsg::RcodeSuccess);
    }
    if (!found && value && value->IsDomain && q.qtype != dnsmsg::TypeCNAME) {
      Msg aliased = m.Copy();
      // The later stages see only the target, so a fake address or mapping made there is tied to
      // c.example, not to the alias b.example that was asked.
      aliased.question.front().name = value->Domain + ".";
      auto reply = co_await next_->Serve(ctx, std::move(aliased));
      if (!reply.ok()) co_return reply;
      Msg r = std::move(*reply);
      // The reply answers the target's question; with the client's id and question put back it
      // matches what the client sent.
      r.id = m.id;
      r.question = m.question;
      // The alias record goes ahead of the target's records, in the order a client follows them:
      // b.example. to c.example., then the addresses of c.example.
      r.answer.insert(r.answer.begin(), dnsmsg::NewName(q.name, dnsmsg::TypeCNAME, 10, value->Domain + "."));
      co_return r;
    }
    co_return co_await next_->Serve(std::move(ctx), std::move(m));
  }

  // The same lookup without a Msg. Once the table gives a value for the name, this stage writes
  // the whole reply or leaves it to Serve; it asks the next stage only for other types, or when
  // there is no table or no value.
  bool ServeFast(FastQuery& q, FastReply& out) override {
    // The fast path takes class IN queries only.
    if (IsIPRequestType(q.qtype)) {
      auto hosts = resolver::StaticHosts.Load();
      if (hosts) {
        auto [value, found] = hosts->Search(q.host, q.qtype == dnsmsg::TypeCNAME);
        if (value) {
          // An alias, or the answer to a CNAME question: the ordinary path.
          if (!found || q.qtype == dnsmsg::TypeCNAME || value->IsDomain) return false;
          // The entry's addresses of the asked family, as the ordinary path answers
          // and records them.
          const bool want4 = q.qtype == dnsmsg::TypeA;
          out.mapped.clear();
          for (const auto& ip : value->IPs) {
            const netip::Addr a = ip.Unmap();
            if (want4 == a.Is4()) out.mapped.push_back(a);
          }
          // The reply is written before anything is recorded, so if writing fails and Serve takes
          // over, no mapping has been made here.
          if (!WriteAddrReply(q, out.mapped, 10, false, out)) return false;
          if (mapping_) {
            for (const auto& a : out.mapped) {
              if (!mapping_->TouchIfEqual(a, q.host)) mapping_->Set(a, q.host);
            }
          }
          return true;
        }
      }
    }
    return next_->ServeFast(q, out);
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<MappingCache> mapping_;
};

// Answers A and AAAA with an address from a pool in place of the real one. The skip test comes
// before the switch on the type, so a skipped name gets its real service records as well as its
// real addresses.
class fakeIPHandler final : public Handler {
 public:
  fakeIPHandler(HandlerPtr next, std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool,
                std::shared_ptr<fakeip::Pool> pool6, uint32_t ttl)
      : next_(std::move(next)), skipper_(std::move(skipper)), pool_(std::move(pool)), pool6_(std::move(pool6)), ttl_(ttl) {}

  runtime::awaitable<Result<Msg>> Serve(DNSContextPtr ctx, Msg m) override {
    const dnsmsg::Question q = m.question.front();
    std::string host = HostOf(m);
    bool skipped = false;
    if (skipper_) skipped = co_await skipper_->ShouldSkipped(host);
    if (skipped) co_return co_await next_->Serve(std::move(ctx), std::move(m));
    std::optional<dnsmsg::RR> rr;
    switch (q.qtype) {
      case dnsmsg::TypeA:
      case dnsmsg::TypeAAAA: {
        const auto& pool = q.qtype == dnsmsg::TypeA ? pool_ : pool6_;
        // A family without a pool gets an empty success reply. Passing the question on would give
        // the client a real IPv6 address next to a fake IPv4 one.
        if (!pool) co_return handleMsgWithEmptyAnswer(m);
        rr = dnsmsg::NewA(q.name, ttl_, pool->Lookup(host));
        rr->klass = dnsmsg::ClassINET;
        break;
      }
      case dnsmsg::TypeSVCB:
      case dnsmsg::TypeHTTPS:
        // Service records would tell the client the real addresses.
        co_return handleMsgWithEmptyAnswer(m);
      default:
        co_return co_await next_->Serve(std::move(ctx), std::move(m));
    }
    Msg r = m.Copy();
    r.answer = {std::move(*rr)};
    setMsgTTL(r, ttl_);
    ctx->SetType(std::string(context::DNSTypeFakeIP));
    co_return ReplyFrom(std::move(r), m, dnsmsg::RcodeSuccess);
  }

  bool ServeFast(FastQuery& q, FastReply& out) override {
    if (skipper_) {
      // Rules may wait (rule sets): only the host lists are checked here.
      if (!skipper_->Rules.empty()) return false;
      const bool listed = std::any_of(skipper_->Host.begin(), skipper_->Host.end(),
                                      [&](const auto& matcher) { return matcher->MatchDomain(q.host); });
      const bool skipped = skipper_->Mode == fakeip::FilterMode::Whitelist ? !listed : listed;
      if (skipped) return next_->ServeFast(q, out);
    }
    switch (q.qtype) {
      case dnsmsg::TypeA:
      case dnsmsg::TypeAAAA: {
        const bool four = q.qtype == dnsmsg::TypeA;
        const auto& pool = four ? pool_ : pool6_;
        // Empty replies, here and for the service types below, are left to Serve.
        if (!pool) return false;
        const netip::Addr addr = pool->Lookup(q.host);
        if (four != addr.Is4()) return false;
        return WriteFakeIPReply(q, addr, ttl_, out);
      }
      case dnsmsg::TypeSVCB:
      case dnsmsg::TypeHTTPS:
        return false;
      default:
        return next_->ServeFast(q, out);
    }
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<const fakeip::Skipper> skipper_;
  std::shared_ptr<fakeip::Pool> pool_;
  std::shared_ptr<fakeip::Pool> pool6_;
  uint32_t ttl_;
};

// Works on the way back: the later stages answer first, then the addresses in their reply are
// recorded under the asked name. In the chain newHandler builds it sits behind the fake address
// stage, so fake answers do not reach it.
class mappingHandler final : public Handler {
 public:
  mappingHandler(HandlerPtr next, std::shared_ptr<MappingCache> mapping)
      : next_(std::move(next)), mapping_(std::move(mapping)) {}

  runtime::awaitable<Result<Msg>> Serve(DNSContextPtr ctx, Msg m) override {
    if (!isIPRequest(m.question.front())) co_return co_await next_->Serve(std::move(ctx), std::move(m));
    // Taken before m is moved into next_, after which its question can no longer be read.
    std::string host = HostOf(m);
    auto reply = co_await next_->Serve(std::move(ctx), std::move(m));
    if (!reply.ok()) co_return reply.error();
    if (mapping_) {
      for (const auto& rr : reply->answer) {
        // Only address records count. When the reply holds a CNAME chain, the addresses at its end
        // are recorded under the name the client asked, not under the final name.
        if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
        const auto* a = std::get_if<dnsmsg::RdataAddr>(&rr.data);
        // This limits what is recorded, not what is answered: an address that fails the test stays
        // in the reply.
        if (a == nullptr || !IsMappableAddr(a->addr)) continue;
        mapping_->Set(a->addr.Unmap(), host);
      }
    }
    co_return reply;
  }

  bool ServeFast(FastQuery& q, FastReply& out) override {
    if (!IsIPRequestType(q.qtype) || !mapping_) return next_->ServeFast(q, out);
    // A cache hit brings the addresses its entry found when it was stored; they are
    // recorded as the ordinary path records them. An entry that holds the same name
    // already is only touched, so a hit makes no value.
    out.mapped.clear();
    if (!next_->ServeFast(q, out)) return false;
    for (const auto& a : out.mapped) {
      if (!mapping_->TouchIfEqual(a, q.host)) mapping_->Set(a, q.host);
    }
    return true;
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<MappingCache> mapping_;
};

class resolverHandler final : public Handler {
 public:
  // The cast gives null when r_ is null or does not implement CachedAnswers, and ServeFast then
  // declines. cached_ owns nothing and is valid as long as r_ holds the object. Members are
  // initialised in declaration order, so r_ must stay declared before cached_.
  resolverHandler(resolver::ResolverPtr r, bool ipv6)
      : r_(std::move(r)), cached_(dynamic_cast<CachedAnswers*>(r_.get())), ipv6_(ipv6) {}

  bool ServeFast(FastQuery& q, FastReply& out) override {
    // Declined even if the cache holds an AAAA answer, so that Serve gives the empty one.
    if (q.qtype == dnsmsg::TypeAAAA && !IPv6()) return false;
    return cached_ != nullptr && cached_->ServeCachedFast(q, out);
  }

  runtime::awaitable<Result<Msg>> Serve(DNSContextPtr ctx, Msg m) override {
    // Set before the early returns, so an empty AAAA reply or a failed exchange is marked raw too.
    ctx->SetType(std::string(context::DNSTypeRaw));
    const dnsmsg::Question q = m.question.front();
    if (q.qtype == dnsmsg::TypeAAAA && !IPv6()) co_return handleMsgWithEmptyAnswer(m);
    if (!r_) co_return resolver::ErrIPNotFound;
    Context c = *ctx;
    auto reply = co_await r_->ExchangeContext(c, m);
    if (!reply.ok()) {
      log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), reply.error());
      co_return reply.error();
    }
    Msg r = std::move(*reply);
    // SetReply resets the header to that of a fresh reply, so the upstream code is saved and put
    // back. Without this an NXDOMAIN could reach the client as a success.
    uint8_t rcode = r.rcode;
    r.SetReply(m);
    r.rcode = rcode;
    r.authoritative = true;
    co_return r;
  }

 private:
  // The DNS switch as applied, and the general one as it stands now (the
  // application may turn it off without a reload).
  bool IPv6() const { return ipv6_ && !resolver::IPv6Disabled(); }

  resolver::ResolverPtr r_;
  CachedAnswers* cached_;  // r_ itself, when it answers from a cache of ours
  bool ipv6_;
};

}  // namespace

Middleware withHosts(std::shared_ptr<MappingCache> mapping) {
  return [mapping](HandlerPtr next) -> HandlerPtr { return std::make_shared<hostsHandler>(std::move(next), mapping); };
}

Middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool,
                      std::shared_ptr<fakeip::Pool> pool6, uint32_t ttl) {
  // The shared pointers are captured by value, so the pools live at least as long as this
  // function, and each handler made from it uses the same ones.
  return [=](HandlerPtr next) -> HandlerPtr {
    return std::make_shared<fakeIPHandler>(std::move(next), skipper, pool, pool6, ttl);
  };
}

Middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping](HandlerPtr next) -> HandlerPtr { return std::make_shared<mappingHandler>(std::move(next), mapping); };
}

HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6) { return std::make_shared<resolverHandler>(std::move(r), ipv6); }

HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last) {
  HandlerPtr h = std::move(last);
  // Each step wraps what is built so far: {hosts, mapping} becomes hosts(mapping(resolver)). An
  // empty list returns last itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// The order sets who wins: a hosts entry beats a fake address. Fake address mode gets the mapping
// stage as well, because skipped names and their real answers still need recording. The settings
// are read once, so a change of mode or pool needs a new chain.
HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancer& e) {
  std::vector<Middleware> list;
  if (e.useHosts()) list.push_back(withHosts(e.mapping()));
  if (e.mode() == DNSMode::FakeIP) list.push_back(withFakeIP(e.fakeIPSkipper(), e.fakeIPPool(), e.fakeIPPool6(), e.fakeIPTTL()));
  if (e.mode() != DNSMode::Normal) list.push_back(withMapping(e.mapping()));
  return compose(list, withResolver(std::move(r), e.ipv6()));
}

runtime::awaitable<Result<Msg>> Service::ServeMsgWith(DNSContextPtr ctx, Msg m) {
  if (m.question.empty()) co_return ErrNoQuestionRequired;
  co_return co_await handler_->Serve(std::move(ctx), std::move(m));
}

// Makes a new record for each query, so the type one query notes does not mix with another's.
runtime::awaitable<Result<Msg>> Service::ServeMsg(Context ctx, Msg m) {
  auto dctx = std::make_shared<context::DNSContext>(context::NewDNSContext(std::move(ctx)));
  co_return co_await ServeMsgWith(std::move(dctx), std::move(m));
}

std::shared_ptr<Service> NewService(HandlerPtr handler) { return std::make_shared<Service>(std::move(handler)); }

}  // namespace core::dns
