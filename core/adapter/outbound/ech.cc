/*
 * Turns ECH options into a callback that yields a configuration list for a server name. Parse
 * chooses the source once: a decoded list kept inside the callback, or a resolver lookup that runs
 * at each call. So a malformed fixed list fails in Parse, while a lookup error reaches whoever
 * awaits the callback.
 */
#include "core/adapter/outbound/ech.h"

#include "core/common/utils/base64.h"
#include "core/component/resolver/resolver.h"

namespace core::outbound {
namespace {

boost::asio::awaitable<Result<std::string>> FixedList(std::string list, Context, std::string) { co_return list; }

boost::asio::awaitable<Result<std::string>> LookedUpList(std::string queryServerName, Context ctx,
                                                        std::string serverName) {
  // A configured query name wins over the server name asked for. Both are by-value parameters, so
  // they belong to the coroutine and can be moved from.
  std::string name = queryServerName.empty() ? std::move(serverName) : std::move(queryServerName);
  Result<std::vector<uint8_t>> list =
      co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name), resolver::ProxyServerResolver.Load());
  if (!list) co_return list.error();
  co_return std::string(list->begin(), list->end());
}

}  // namespace

Result<std::shared_ptr<const ech::Config>> ECHOptions::Parse() const {
  if (!Enable) return std::shared_ptr<const ech::Config>();
  auto cfg = std::make_shared<ech::Config>();
  if (!Config.empty()) {
    Result<std::string> list = utils::DecodeBase64(Config);
    if (!list) return Errorf("base64 decode ech config string failed: %v", list.error());
    cfg->GetEncryptedClientHelloConfigList = [list = *list](Context ctx, std::string serverName) {
      return FixedList(list, std::move(ctx), std::move(serverName));
    };
  } else {
    cfg->GetEncryptedClientHelloConfigList = [query = QueryServerName](Context ctx, std::string serverName) {
      return LookedUpList(query, std::move(ctx), std::move(serverName));
    };
  }
  return std::shared_ptr<const ech::Config>(std::move(cfg));
}

}  // namespace core::outbound
