// HTTP requests of the core's own (rule-set, geo-data and provider downloads, updates)
// whose connections run through the tunnel like a user's, and the TLS function that puts
// the shared TLS layer under the HTTP client.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/httpclient/client.h"
#include "core/component/ca/ca.h"

namespace core::http {

template <class T>
using awaitable = network::awaitable<T>;

// Runs the TLS client handshake of the shared TLS layer with a copy of base (the server
// name and the ALPN list filled in per connection) and reports the chosen protocol.
httpclient::TLSFunc NewTLSFunc(std::shared_ptr<const ca::TLSConfig> base);

// The process-wide user agent of HttpRequest ("global-ua"); empty until set.
void SetUA(std::string ua);
std::string UA();

struct RequestOptions {
  std::string specialProxy;     // outbound to use instead of the rules
  ca::Option caOption;          // TLS trust settings
  size_t maxResponseBody = 0;   // 0: the client's default limit
};
using RequestOption = std::function<void(RequestOptions&)>;
RequestOption WithSpecialProxy(std::string name);
RequestOption WithCAOption(ca::Option option);
// Bounds the response body; a larger one fails with an httpclient::TooLargeError.
RequestOption WithResponseLimit(size_t bytes);

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// One request through the tunnel (the in-process hand-off), or directly while no tunnel
// has been stored and no special proxy was asked for. Redirects are followed (at most
// 10). ctx bounds the whole exchange.
awaitable<Result<httpclient::Response>> HttpRequest(Context ctx, std::string url, std::string method,
                                                    HeaderMap header, std::string body,
                                                    std::vector<RequestOption> options = {});

}  // namespace core::http
