// The standard message codec on any bytes an application sends: a value, a method call
// or a reply envelope is decoded or refused with CodecError, and the encoding of what
// decodes reads back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell/embedder/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shell::embedder;
  const Bytes message(data, data + size);
  try {
    const Bytes again = EncodeValue(DecodeValue(message));
    if (EncodeValue(DecodeValue(again)) != again) std::abort();
  } catch (const CodecError&) {
  }
  try {
    const Bytes again = EncodeMethodCall(DecodeMethodCall(message));
    if (EncodeMethodCall(DecodeMethodCall(again)) != again) std::abort();
  } catch (const CodecError&) {
  }
  try {
    DecodeEnvelope(message);
  } catch (const CodecError&) {
  }
  return 0;
}
