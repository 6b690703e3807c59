// Test fixtures of the TLS engine shared by its unit and interop tests.
#pragma once

#include "core/component/tls/engine/hello.h"

namespace core::tls::engine::testing {

// A browser-like spec: GREASE in every slot, shuffled extensions, padding, and a
// pre_shared_key last.
inline ClientHelloSpec GreasedSpec(const ca::TLSConfig& cfg) {
  using K = HelloExtension::Kind;
  ClientHelloSpec spec = DefaultClientHelloSpec(cfg);
  spec.CipherSuites.insert(spec.CipherSuites.begin(), kGrease);
  spec.Groups.insert(spec.Groups.begin(), kGrease);
  spec.KeyShareGroups.insert(spec.KeyShareGroups.begin(), kGrease);
  spec.SupportedVersions.insert(spec.SupportedVersions.begin(), kGrease);
  spec.Extensions.insert(spec.Extensions.begin(), HelloExtension{0, K::kGrease, {}});
  spec.Extensions.push_back(HelloExtension{0, K::kGrease, {0}});
  spec.Extensions.push_back(HelloExtension::Generated(21, K::kPadding));
  spec.ShuffleExtensions = true;
  return spec;
}

}  // namespace core::tls::engine::testing
