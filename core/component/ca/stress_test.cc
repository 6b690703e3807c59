// Certificates added to a pool while handshakes verify against it, and resets of
// the store while configurations are built.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/verify.h"

namespace core::ca {
namespace {

TEST(TrustStoreStress, AddingDoesNotDisturbVerification) {
  ResetCertificate();
  auto root = catest::MakeCA("root");
  auto inter = catest::MakeIntermediate(root, "inter");
  auto leaf = catest::MakeLeaf(&inter, "leaf");
  ASSERT_FALSE(AddCertificate(root.CertPEM()));
  // Held for the whole test: the verifiers go on reading this same pool while the store is reset
  // below.
  auto pool = GetCertPool();
  std::vector<catest::Issued> extra;
  for (int i = 0; i < 20; ++i) extra.push_back(catest::MakeCA("extra"));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> verifiers;
  for (int t = 0; t < 2; ++t) {
    verifiers.emplace_back([&] {
      // Only the root is added as trusted and the leaf is issued by inter, so the chain has to
      // supply inter.
      X509* chain[] = {inter.cert.get()};
      while (!stop.load()) {
        if (VerifyChain(leaf.cert.get(), chain, pool->Store(), "example.test", clock::Now())) ++failures;
      }
    });
  }
  std::thread builder([&] {
    while (!stop.load()) {
      auto cfg = GetTLSConfig({});
      if (!cfg.ok() || !(*cfg)->RootCAs) ++failures;
    }
  });
  for (const auto& e : extra) {
    ASSERT_FALSE(AddCertificate(e.CertPEM()));
    pool->AddCert(e.cert);
  }
  for (int i = 0; i < 4; ++i) {
    ResetCertificate();
    ASSERT_FALSE(AddCertificate(extra[static_cast<size_t>(i)].CertPEM()));
  }
  // Both kinds of thread loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& v : verifiers) v.join();
  builder.join();
  // Read after the joins, when no thread can still add to the count.
  EXPECT_EQ(failures.load(), 0);
  // At least 21: the root plus the 20 extras, which AddCert put into this pool directly, so the
  // resets must not have emptied it.
  EXPECT_GE(pool->Size(), extra.size() + 1);
}

}  // namespace
}  // namespace core::ca
