// TLS 1.3 record protection: arbitrary records opened under a fixed key are refused
// cleanly, and any plaintext sealed with any padding opens to itself.
#include <cstddef>
#include <cstdint>

#include "core/component/tls/engine/crypto.h"

using namespace core::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Suite& suite = *SuiteByID(data[0] % 2 == 0 ? kTLS_AES_128_GCM_SHA256 : kTLS_CHACHA20_POLY1305_SHA256);
  Bytes secret(32, 0x5a);
  size_t padding = data[1];
  ByteView in(data + 2, size - 2);
  {
    RecordProtection open(suite, secret);
    ByteView rest = in;
    while (rest.size() >= kRecordHeader) {
      // Big-endian length after the type and version bytes: 0x01 0x02 means a 258-byte body.
      size_t len = static_cast<size_t>(rest[3]) << 8 | rest[4];
      if (rest.size() < kRecordHeader + len) break;
      // Open works on the body in place, so it gets a copy and the fuzzer's input stays unchanged.
      Bytes body(rest.begin() + kRecordHeader, rest.begin() + static_cast<ptrdiff_t>(kRecordHeader + len));
      auto type = open.Open(rest.first(kRecordHeader), body);
      if (type.ok() && body.size() > kMaxPlaintext) __builtin_trap();
      // Moves on by at least the header, so the loop ends even on zero-length records.
      rest = rest.subspan(kRecordHeader + len);
    }
  }
  // A fresh pair from one secret, so both directions start in the same state whatever the loop
  // above opened.
  RecordProtection seal(suite, secret), open(suite, secret);
  auto rec = seal.Seal(ContentType::kApplicationData, in, padding);
  if (!rec.ok()) {
    // Sealing may fail only for size: kMaxPlaintext bytes with padding 0 must seal, with padding 1
    // may be refused.
    if (in.size() + 1 + padding <= kMaxPlaintext + 1) __builtin_trap();
    return 0;
  }
  Bytes body(rec->begin() + kRecordHeader, rec->end());
  auto type = open.Open(ByteView(*rec).first(kRecordHeader), body);
  if (!type.ok() || *type != ContentType::kApplicationData || body.size() != in.size() ||
      !std::equal(body.begin(), body.end(), in.begin())) {
    __builtin_trap();
  }
  return 0;
}
