// A handshake between the engine's client and server over loopback in which one
// side's handshake records are edited before they are protected, as the fuzzer's
// input says: the other side reads well-formed records carrying mutated messages.
//
// Input: [settings] then, for each handshake record the edited side sends,
//   [n] and n % 4 edits of 3 bytes [pos hi, pos lo, x]: x == 0 cuts the record at
//   pos, another x is XORed into the byte at pos (both modulo the record's length).
// settings bits: 0 TLS 1.2, 1 the server asks for the client's certificate,
//   2 the server wants P-256 (a HelloRetryRequest in TLS 1.3), 3-4 the suite,
//   5 ALPN on both sides, 6 session tickets (a second, resumed connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/network/conn_testing.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/tls/engine/conn.h"

namespace fuzzing {

namespace engine = core::tls::engine;
namespace rt = core::runtime;

// Hands out the edits of the input, one record at a time.
class Edits {
 public:
  Edits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Apply(engine::Bytes& record) {
    if (off_ >= size_) return;
    int n = data_[off_++] % 4;
    for (int i = 0; i < n && off_ + 3 <= size_; ++i, off_ += 3) {
      size_t pos = static_cast<size_t>(data_[off_]) << 8 | data_[off_ + 1];
      uint8_t x = data_[off_ + 2];
      if (record.empty()) return;
      if (x == 0) {
        record.resize(pos % (record.size() + 1));
      } else {
        record[pos % record.size()] ^= x;
      }
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
};

struct Fixture {
  core::catest::Issued root = core::catest::MakeCA("Flight Root");
  core::catest::Issued leaf = core::catest::MakeLeaf(&root, "example.test");
  core::catest::Issued client = core::catest::MakeLeaf(&root, "client", [] {
    core::catest::LeafOptions o;
    o.clientAuth = true;
    return o;
  }());
  std::shared_ptr<engine::SessionTicketKey> tickets = std::make_shared<engine::SessionTicketKey>();
};

inline const Fixture& TheFixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

// Runs one handshake (two with tickets) with the client's records edited when
// `editClient`, else the server's, then a line each way when both sides finished.
inline void RunFlight(const uint8_t* data, size_t size, bool editClient) {
  if (size < 1) return;
  const Fixture& fx = TheFixture();
  const uint8_t settings = data[0];
  auto edits = std::make_shared<Edits>(data + 1, size - 1);

  auto scfg = std::make_shared<core::ca::ServerTLSConfig>();
  scfg->Certificates = {fx.leaf.Pair({})};
  scfg->ClientCAs = core::ca::CertPool::New();
  scfg->ClientCAs->AddCert(fx.root.cert);
  if (settings & 2) scfg->ClientAuth = core::ca::ClientAuthType::VerifyClientCertIfGiven;
  auto ccfg = std::make_shared<core::ca::TLSConfig>();
  ccfg->ServerName = "example.test";
  ccfg->RootCAs = core::ca::CertPool::New();
  ccfg->RootCAs->AddCert(fx.root.cert);
  if (settings & 1) ccfg->MaxVersion = core::ca::kVersionTLS12;
  if (settings & 2) ccfg->Certificates = {fx.client.Pair({})};
  if (settings & 32) {
    scfg->NextProtos = {"h2", "http/1.1"};
    ccfg->NextProtos = {"http/1.1"};
  }
  engine::ServerOptions sopts;
  if (settings & 4) sopts.Groups = {engine::kGroupP256};
  static const uint16_t suites13[] = {engine::kTLS_AES_128_GCM_SHA256, engine::kTLS_AES_256_GCM_SHA384,
                                      engine::kTLS_CHACHA20_POLY1305_SHA256, engine::kTLS_AES_128_GCM_SHA256};
  static const uint16_t suites12[] = {engine::kECDHE_ECDSA_AES_128_GCM_SHA256, engine::kECDHE_ECDSA_AES_256_GCM_SHA384,
                                      engine::kECDHE_ECDSA_CHACHA20_POLY1305, engine::kECDHE_ECDSA_AES_128_GCM_SHA256};
  sopts.CipherSuites = {(settings & 1) ? suites12[(settings >> 3) & 3] : suites13[(settings >> 3) & 3]};
  engine::ClientOptions copts;
  if (settings & 64) {
    sopts.Tickets = fx.tickets;
    copts.Sessions = std::make_shared<engine::ClientSessionCache>();
  }
  auto edit = [edits](engine::Bytes& r) { edits->Apply(r); };
  if (editClient) {
    copts.EditHandshakeRecord = edit;
  } else {
    sopts.EditHandshakeRecord = edit;
  }

  for (int round = 0; round < ((settings & 64) ? 2 : 1); ++round) {
    auto pair = rt::RunSync(core::network::testing::TcpPair(rt::GetExecutor()));
    // A side that waits for bytes the mutated peer never sends ends with the context.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::milliseconds(100));
    auto server = rt::SpawnFuture(engine::Server(ctx, pair.second, scfg, sopts));
    auto c = rt::RunSync(engine::Client(ctx, pair.first, ccfg, copts));
    auto s = server.get();
    if (c.ok() && s.ok()) {
      // A line each way over the agreed keys.
      rt::RunSync([](engine::ConnPtr c, engine::ConnPtr s) -> rt::awaitable<void> {
        uint8_t buf[16];
        if (!(co_await c->Write(core::network::testing::Bytes("ping\n"))).err) (void)co_await s->Read(buf);
        if (!(co_await s->Write(core::network::testing::Bytes("pong\n"))).err) (void)co_await c->Read(buf);
      }(*c, *s));
    }
    pair.first->Close();
    pair.second->Close();
    cancel();
  }
}

}  // namespace fuzzing
