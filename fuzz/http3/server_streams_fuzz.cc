// A client's streams fed to a server session through nghttp3: chunks of (stream
// selector, flags, 2-byte length, bytes) go to the client's control and QPACK
// streams and to request streams 0, 4, 8 and 12; every request whose head arrives
// is answered with a small body, and what nghttp3 writes is drained.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/http3/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::http3;
  if (size > 65536) return 0;
  SessionOptions so;
  so.server = true;
  so.enableConnectProtocol = true;
  so.maxIncomingStreams = 8;
  auto heads = std::make_shared<std::vector<StreamPtr>>();
  SessionHooks hooks;
  hooks.onHead = [heads](const std::shared_ptr<Session>&, const StreamPtr& st) { heads->push_back(st); };
  auto s = Session::Detached(so, hooks);
  if (!s) return 0;
  static const int64_t kIds[] = {2, 6, 10, 0, 4, 8, 12, 14};
  size_t off = 0;
  while (off + 4 <= size) {
    int64_t id = kIds[data[off] % 8];
    uint8_t flags = data[off + 1];
    size_t len = (static_cast<size_t>(data[off + 2]) << 8) | data[off + 3];
    off += 4;
    len = std::min(len, size - off);
    bool ok = s->Feed(id, ByteView(data + off, len), (flags & 1) != 0, (flags & 2) ? 0x10c : 0);
    off += len;
    std::vector<StreamPtr> answer;
    answer.swap(*heads);
    for (auto& st : answer) (void)s->SubmitResponse(st, {{":status", "200"}, {"content-length", "0"}}, false);
    s->Drain();
    if (!ok) break;
  }
  return 0;
}
