/*
 * Wraps one asynchronous GET in a blocking call: Fetch hands the coroutine to the runtime and
 * waits for its result. The HTTP status is passed on unjudged, so callers decide what counts as
 * success.
 */
#include "core/component/updater/fetch.h"

#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/http/http.h"

namespace core::component::updater {
namespace {
// The arguments are taken by value, so the coroutine's frame owns them while it is suspended.
runtime::awaitable<Result<Fetched>> Get(std::string url, std::chrono::seconds timeout, size_t limit,
                                        std::optional<ca::Option> trust) {
  std::pair<Context, CancelFunc> timed = WithTimeout(Background(), timeout);
  std::vector<http::RequestOption> options{http::WithResponseLimit(limit)};
  if (trust) options.push_back(http::WithCAOption(*trust));
  Result<httpclient::Response> r =
      co_await http::HttpRequest(timed.first, std::move(url), "GET", http::HeaderMap{}, "", std::move(options));
  // Cancelled before the result is examined, so both returns below release the timeout.
  timed.second();
  if (!r) co_return r.error();
  co_return Fetched{r->status, std::move(r->body)};
}
}  // namespace

Result<Fetched> Fetch(const std::string& url, std::chrono::seconds timeout, size_t limit,
                      const std::optional<ca::Option>& trust) {
  return runtime::RunSync(Get(url, timeout, limit, trust));
}

}  // namespace core::component::updater
