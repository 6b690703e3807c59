// HTTP/1.1 response reading: any bytes, fed in the pieces the input's first byte picks,
// give a response or an error, never a crash, and never more body than the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/httpclient/response_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = (data[0] % 16) + 1;
  const bool head = data[0] & 0x80;
  core::httpclient::ResponseReader reader(head, 4096, 8192);
  using State = core::httpclient::ResponseReader::State;
  std::string buffer;
  State s = State::kNeedMore;
  for (size_t i = 1; i < size && s == State::kNeedMore; i += step) {
    buffer.append(reinterpret_cast<const char*>(data + i), std::min(step, size - i));
    s = reader.Feed(buffer);
  }
  if (s == State::kNeedMore) s = reader.Eof(size > 1);
  if (s == State::kDone && reader.Take().body.size() > 8192) std::abort();
  return 0;
}
