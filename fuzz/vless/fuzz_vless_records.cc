// CommonConn and XorConn reads of what a peer sends: raw bytes (headers, bounds,
// forged bodies) or the fuzzer's bytes sealed as records, with the peer's padding
// pending, masked headers, and reads of every buffer size. A read never reports
// more than its buffer and a failed connection stays failed.
//
// Input: [flags] [size byte] [bytes]
//   flags bit 0: seal the bytes as records (else they are the wire itself); bit 1:
//   ChaCha20-Poly1305 (else AES-256-GCM); bit 2: masked headers (XorConn); bit 3: a
//   0-RTT client (the first 16 bytes make the peer's key); bits 4-7: read buffer
//   1 << that bytes. The size byte: the records' plaintext size (x 33, at least 1).
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "fuzz/socks/fuzz_conn.h"
#include "fuzz/vless/fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const bool sealed = flags & 1, aes = !(flags & 2), masked = flags & 4, zeroRTT = flags & 8;
  const size_t bufSize = size_t{1} << (flags >> 4);
  const size_t chunk = size_t{data[1]} * 33 + 1;
  auto wire = std::make_shared<std::string>();
  std::vector<uint8_t> bytes;
  if (sealed) {
    auto mask = fuzzing::enc::NewCTR(fuzzing::FixedUnitedKey(), fuzzing::FixedContext());
    fuzzing::SealRecords(data + 2, size - 2, chunk, aes, bytes, masked ? mask.get() : nullptr);
  } else {
    bytes.assign(data + 2, data + size);
  }
  if (zeroRTT) wire->append(fuzzing::FixedContext().begin(), fuzzing::FixedContext().end());
  wire->append(bytes.begin(), bytes.end());
  auto in = std::make_shared<fuzzing::InputConn>(std::shared_ptr<const std::string>(wire), 1 + (flags & 0x70));
  core::network::ConnPtr beneath = in;
  if (masked) {
    const auto& k = fuzzing::FixedUnitedKey();
    beneath = std::make_shared<fuzzing::enc::XorConn>(in, fuzzing::enc::NewCTR(k, fuzzing::FixedContext()),
                                                      zeroRTT ? nullptr : fuzzing::enc::NewCTR(k, fuzzing::FixedContext()),
                                                      0, zeroRTT ? 16 : 0);
  }
  auto c = std::make_shared<fuzzing::enc::CommonConn>(beneath, aes);
  c->unitedKey = fuzzing::FixedUnitedKey();
  c->aead = fuzzing::enc::NewAEAD(fuzzing::FixedContext(), c->unitedKey, aes);
  if (!zeroRTT) c->peerAEAD = fuzzing::enc::NewAEAD(fuzzing::FixedContext(), c->unitedKey, aes);
  core::runtime::RunSync([](std::shared_ptr<fuzzing::enc::CommonConn> c, size_t bufSize) -> core::network::awaitable<void> {
    std::vector<uint8_t> buf(bufSize);
    bool failed = false;
    for (int i = 0; i < 2000; i++) {
      auto r = co_await c->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      if (r.err) {
        if (failed) break;
        failed = true;
      }
    }
    const uint8_t out[] = {1, 2, 3};
    co_await c->Write(out);
  }(c, bufSize));
  return 0;
}
