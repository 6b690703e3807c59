/*
 * Checks one certificate chain with OpenSSL and turns the outcome into a short Error. The
 * verification context and the untrusted stack live for a single call: they are set up, given the
 * time, purpose and name, run once, then freed on one shared exit path. The chain built is handed
 * out as counted references, so it outlives the context.
 */
#include "core/component/ca/verify.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace core::ca {
namespace {

bool IsIPText(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

Error VerifyChain(X509* leaf, std::span<X509* const> intermediates, X509_STORE* roots, std::string_view name,
                  clock::WallTime at, Purpose purpose, std::vector<X509Ref>* verified) {
  if (leaf == nullptr) return Error::New("x509: no certificate");
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows the certificates: no reference is taken here, and sk_X509_free below
  // releases the stack without its elements.
  for (X509* x : intermediates) sk_X509_push(untrusted, x);
  Error result;
  if (ctx == nullptr || untrusted == nullptr || X509_STORE_CTX_init(ctx, roots, leaf, untrusted) != 1) {
    result = Error::New("x509: cannot set up verification");
  } else {
    // The parameters belong to ctx and exist only once the init in the condition above has
    // succeeded.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(
        param, static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()));
    X509_STORE_CTX_set_purpose(ctx, purpose == Purpose::kServer ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    std::string host(name);
    // A client's name is ignored. Addresses and host names are matched against different
    // certificate entries, so the text decides which check is armed.
    if (purpose == Purpose::kServer && !host.empty()) {
      if (IsIPText(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        // "*.example.com" can still match a host, but "w*.example.com" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
    }
    if (X509_verify_cert(ctx) != 1) {
      int e = X509_STORE_CTX_get_error(ctx);
      switch (e) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          result = Error::New("x509: certificate signed by unknown authority");
          break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          result = Error::New("x509: certificate has expired or is not yet valid");
          break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          result = Errorf("x509: certificate is not valid for %s", host);
          break;
        default:
          result = Errorf("x509: %s", X509_verify_cert_error_string(e));
      }
    } else if (verified != nullptr) {
      verified->clear();
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
      // The chain belongs to ctx, so each certificate gets a reference of its own before ctx is
      // freed.
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) verified->push_back(ShareX509(sk_X509_value(chain, i)));
    }
  }
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(ctx);
  // Keeps this call's leftovers out of the thread's error queue, where a later OpenSSL call could
  // mistake them for its own.
  ERR_clear_error();
  return result;
}

}  // namespace core::ca
