// One upstream nameserver, as the resolver sees it.
#pragma once

#include <map>
#include <string>

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

namespace core::dns {

// The parameters of a configured nameserver ("skip-cert-verify", "ecs", ...).
using Params = std::map<std::string, std::string>;

// The query is taken by value: a client may change its copy, never the caller's.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The nameserver as shown in logs; never carries user info.
  virtual std::string Address() const = 0;
  virtual runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg m) = 0;
  // Drops kept connections so the next query opens fresh ones.
  virtual void ResetConnection() = 0;
};

using ClientPtr = std::shared_ptr<dnsClient>;

}  // namespace core::dns
