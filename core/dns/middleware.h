// The handler chain of the core's DNS service: static hosts, fake addresses, the
// recording of real answers, then the resolver. Each handler answers a query itself
// or hands it to the next one.
#pragma once

#include <functional>
#include <memory>

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/component/resolver/resolver.h"
#include "core/context/dns.h"
#include "core/dns/enhancer.h"
#include "core/dns/fastpath.h"

namespace core::dns {

using DNSContextPtr = std::shared_ptr<context::DNSContext>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual runtime::awaitable<Result<dnsmsg::Msg>> Serve(DNSContextPtr ctx, dnsmsg::Msg m) = 0;
  // Answers the query in wire form when this handler, or one after it, gives the very
  // answer Serve would without waiting; false leaves it to Serve. Never waits.
  virtual bool ServeFast(FastQuery& q, FastReply& out) {
    (void)q;
    (void)out;
    return false;
  }
};
using HandlerPtr = std::shared_ptr<Handler>;
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

Middleware withHosts(std::shared_ptr<MappingCache> mapping);
Middleware withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool,
                      std::shared_ptr<fakeip::Pool> pool6, uint32_t ttl);
Middleware withMapping(std::shared_ptr<MappingCache> mapping);
HandlerPtr withResolver(resolver::ResolverPtr r, bool ipv6);
// Wraps from the last middleware to the first: a query passes them in list order.
HandlerPtr compose(const std::vector<Middleware>& middlewares, HandlerPtr last);

HandlerPtr newHandler(resolver::ResolverPtr r, const ResolverEnhancer& enhancer);

class Service final : public resolver::Service {
 public:
  explicit Service(HandlerPtr handler) : handler_(std::move(handler)) {}
  // "at least one question is required" for a query without one.
  runtime::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context ctx, dnsmsg::Msg m) override;
  // Also hands back the record of the query (tests read its type).
  runtime::awaitable<Result<dnsmsg::Msg>> ServeMsgWith(DNSContextPtr ctx, dnsmsg::Msg m);
  // The chain's wire-form answer for a query the fast path takes (see Handler::ServeFast).
  bool ServeFast(FastQuery& q, FastReply& out) { return handler_->ServeFast(q, out); }

 private:
  HandlerPtr handler_;
};

std::shared_ptr<Service> NewService(HandlerPtr handler);

extern const Error ErrNoQuestionRequired;  // "at least one question is required"

}  // namespace core::dns
