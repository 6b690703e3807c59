// The HTTP outbound (proxy type "http"): an HTTP/1.1 CONNECT proxy, optionally
// behind TLS.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/chain.h"

namespace core::outbound {

struct HttpOption {
  static constexpr std::string_view kTypeName = "outbound.HttpOption";
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  static void DescribeFields(structure::FieldList<HttpOption>& f) {
    f.Embed("BasicOption", &HttpOption::Basic);
    f.Add("Name", R"(proxy:"name")", &HttpOption::Name);
    f.Add("Server", R"(proxy:"server")", &HttpOption::Server);
    f.Add("Port", R"(proxy:"port")", &HttpOption::Port);
    f.Add("UserName", R"(proxy:"username,omitempty")", &HttpOption::UserName);
    f.Add("Password", R"(proxy:"password,omitempty")", &HttpOption::Password);
    f.Add("TLS", R"(proxy:"tls,omitempty")", &HttpOption::TLS);
    f.Add("SNI", R"(proxy:"sni,omitempty")", &HttpOption::SNI);
    f.Add("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")", &HttpOption::SkipCertVerify);
    f.Add("Fingerprint", R"(proxy:"fingerprint,omitempty")", &HttpOption::Fingerprint);
    f.Add("Certificate", R"(proxy:"certificate,omitempty")", &HttpOption::Certificate);
    f.Add("PrivateKey", R"(proxy:"private-key,omitempty")", &HttpOption::PrivateKey);
    f.Add("Headers", R"(proxy:"headers,omitempty")", &HttpOption::Headers);
  }
};

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, std::shared_ptr<const ca::TLSConfig> tls,
       std::shared_ptr<constant::Dialer> dialer);
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // TLS (when on), then the CONNECT exchange, on a stream already connected to the proxy.
  awaitable<Result<network::ConnPtr>> StreamConnContext(Context ctx, network::ConnPtr conn,
                                                        const constant::Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override { return ProtocolProxyInfo(*this, option_.Basic); }

 private:
  HttpOption option_;
  std::shared_ptr<constant::Dialer> dialer_;
  std::vector<Stage> stages_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// The CONNECT request for target "host:port" with the option's headers and
// credentials (exposed for tests).
std::string HttpConnectRequest(const HttpOption& option, const std::string& target);

// The outcome of a CONNECT reply's status: nil for 200.
Error HttpConnectStatus(int status, std::string_view reason);

}  // namespace core::outbound
