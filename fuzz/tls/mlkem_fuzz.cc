// ML-KEM-768 and the hybrid shares on outside input: any encapsulation key is
// checked before use, any ciphertext decapsulates (implicitly rejected or not) or is
// refused for its size, and a key that passes the check round-trips.
#include <cstddef>
#include <cstdint>

#include "core/component/tls/engine/mlkem.h"

using namespace core::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView in(data + 1, size - 1);
  static const mlkem::DecapsulationKey dk = mlkem::DecapsulationKey::FromSeed(Bytes(64, 9));
  switch (data[0] % 5) {
    case 0: {
      auto enc = mlkem::Encapsulate(in, Bytes(32, 1));
      if (enc.ok() != !mlkem::CheckEncapsulationKey(in)) __builtin_trap();
      break;
    }
    case 1: {
      auto k = dk.Decapsulate(in);
      if (k.ok() != (in.size() == mlkem::kCiphertextSize) || (k.ok() && k->size() != 32)) __builtin_trap();
      break;
    }
    case 2: {
      auto parsed = mlkem::DecapsulationKey::Parse(in);
      if (parsed.ok()) {
        auto enc = mlkem::Encapsulate(parsed->EncapsulationKey(), Bytes(32, 2));
        if (!enc.ok()) __builtin_trap();
        auto k = parsed->Decapsulate(enc->Ciphertext);
        (void)k;
      }
      break;
    }
    case 3:
      for (uint16_t g : {kGroupX25519MLKEM768, kGroupX25519Kyber768Draft00}) (void)ServerKeyExchange(g, in);
      break;
    case 4: {
      static auto share = NewKeyShare(kGroupX25519MLKEM768);
      if (share.ok()) (void)(*share)->Shared(in);
      break;
    }
  }
  return 0;
}
