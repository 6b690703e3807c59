/*
 * Wraps a stream running over an encrypted carrier and frames the first traffic of each direction
 * in padded blocks until the inner TLS session has been recognised. NewConn finds the carrier and
 * the connection under it. Write and Read then go through WritePadded and ReadProcess, which both
 * feed the shared, mutex-guarded detection state through FilterTLS. A block's command tells the
 * peer what follows it: more blocks, plain data on the same stream, or bytes sent straight on the
 * connection under the carrier. Each direction switches on its own, and the reader first hands out
 * what the carrier had already buffered.
 */
#include "core/transport/vless/vision/vision.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"
#include "core/log/log.h"
#include "core/transport/vless/encryption/common.h"

namespace core::vless::vision {

const Error ErrNoCarrier = Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
const Error ErrNotTLS13 = Error::New("XTLS Vision based on TLS 1.3 outer connection");

namespace {

// Kept as a plain int in carrierKind_, where it picks the static_cast in Drain, so it must match
// the type NewConn found. 0 means no carrier.
enum CarrierKind { kOpenSSL = 1, kEngine = 2, kCommon = 3 };

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
// Two bytes only, because a client hello record may carry a legacy minor version other than 3.
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
// The whole supported_versions extension of a TLS 1.3 server hello: type 0x002b, length 2, version
// 0x0304.
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

int Index(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}
int LastIndex(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}

// The shared generator of padding sizes: seeded once per thread, no cryptographic strength.
uint32_t RandBelow(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  // The distribution includes its upper bound, hence n - 1; n must be at least 1, since 0 would
  // wrap around.
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

std::string TypeName(const network::Conn& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  // The demangler allocates its result with malloc, so it is freed here after being copied;
  // freeing null after a failure is harmless.
  std::free(d);
  return "*" + out;
}

std::string UUIDText(std::span<const uint8_t> id) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < id.size(); i++) {
    // Dashes go in before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping for a
    // 16-byte id.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[id[i] >> 4];
    s += kHex[id[i] & 15];
  }
  return s;
}

}  // namespace

// FilterTLS takes the empty result as "unknown suite" and then leaves enableXTLS false.
std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

// Looks at one chunk of inner traffic from either direction and uses up one unit of
// packetsToFilter. Once the budget is gone, or a verdict has set it to 0, calls return at once and
// the findings stay fixed. The return value is the offset of the handshake prefix found, or -1.
int FilterTLS(Detection& d, std::span<const uint8_t> b) {
  std::lock_guard lk(d.mu);
  if (d.packetsToFilter <= 0) return 0;
  d.packetsToFilter--;
  const int n = static_cast<int>(b.size());
  int i = Index(b, kServerHandshakeStart);
  if (i >= 0) {
    if (n > i + 5) {
      if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03) {
        d.isTLS = true;
        if (b[5] == 2) {  // a server hello
          // Record length plus its 5-byte header. Length bytes 00 7a give 122 + 5 = 127 bytes
          // still to be searched, possibly over several chunks.
          d.remainingServerHello = static_cast<uint16_t>((uint16_t{b[i + 3]} << 8 | b[i + 4]) + 5);
          d.isTLS12orAbove = true;
          // 79 bytes reach through the compression byte of a hello with a 32-byte session id: 5
          // header, 4 handshake header, 2 version, 32 random, 1 id length, 32 id, 2 cipher suite,
          // 1 compression.
          if (n - i >= 79 && d.remainingServerHello >= 79) {
            // The session id length sits at offset 43 and the cipher suite follows the id. With a
            // length of 32 the suite is at offsets 76 and 77.
            const int s = b[i + 43];
            if (n >= i + s + 46) d.cipher = static_cast<uint16_t>(uint16_t{b[i + 44 + s]} << 8 | b[i + 45 + s]);
          }
        }
      }
    }
  } else {
    i = Index(b, kClientHandshakeStart);
    if (i >= 0 && n > i + 5 && b[i + 5] == 1) d.isTLS = true;
  }
  if (d.remainingServerHello > 0) {
    const int start = std::max(i, 0);
    std::span<const uint8_t> look;
    // The hello goes on past this chunk: search what is here and carry the rest over. With 127
    // outstanding and a chunk of 100, 27 remain for the next call.
    if (start + int{d.remainingServerHello} > n) {
      look = b.subspan(static_cast<size_t>(start));
      d.remainingServerHello = static_cast<uint16_t>(d.remainingServerHello - (n - start));
    } else {
      look = b.subspan(static_cast<size_t>(start), d.remainingServerHello);
      d.remainingServerHello = 0;
    }
    if (Index(look, kTLS13SupportedVersions) >= 0) {
      const std::string_view name = CipherSuiteName(d.cipher);
      // Direct mode needs a suite that is known by name and is not 0x1305; otherwise WritePadded
      // closes the padding with the End command.
      d.enableXTLS = !name.empty() && d.cipher != 0x1305;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", n, std::string(name));
      d.packetsToFilter = 0;
      return i;
    }
    // The hello has been seen to its end without the TLS 1.3 extension, so the verdict is TLS 1.2
    // and enableXTLS is not set.
    if (d.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", n);
      d.packetsToFilter = 0;
      return i;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d", n,
                 int{d.remainingServerHello});
  }
  if (d.packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
  return i;
}

// Builds one block: the optional UUID, command, 16-bit content length, 16-bit padding length (both
// big-endian), content, zero padding. The content must fit the 16-bit length. The caller's uuid is
// emptied, so only the first block of a connection carries it.
Bytes ApplyPadding(std::span<const uint8_t> content, uint8_t command, Bytes& uuid, bool longPadding) {
  const size_t L = content.size();
  size_t P = 0;
  // Long padding brings content plus padding to 900..1399 bytes: 100 bytes of content and a draw
  // of 37 give 837 of padding. Short padding is 0..255 bytes, and content of 900 bytes or more
  // gets none.
  if (L < 900) P = longPadding ? RandBelow(500) + 900 - L : RandBelow(256);
  Bytes out;
  out.reserve(uuid.size() + 5 + L + P);
  out.insert(out.end(), uuid.begin(), uuid.end());
  uuid.clear();
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(L >> 8));
  out.push_back(static_cast<uint8_t>(L));
  out.push_back(static_cast<uint8_t>(P >> 8));
  out.push_back(static_cast<uint8_t>(P));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + P, 0);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int{command}, L, P);
  return out;
}

// Splits the data into pieces that fit a block, preferably just before an application data header,
// because WritePadded looks for that header only at the start of a piece. The pieces are views, so
// b must outlive them; empty input yields one empty piece.
std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  while (b.size() >= kBlockCut) {
    int c = LastIndex(b.first(kBlockCut), kApplicationDataStart);
    // No header found (-1), or one so early that the piece would be tiny: cut at the fixed
    // position instead.
    if (c < 21 || c > static_cast<int>(kBlockCut)) c = static_cast<int>(kFallbackCut);
    out.push_back(b.first(static_cast<size_t>(c)));
    b = b.subspan(static_cast<size_t>(c));
  }
  out.push_back(b);
  return out;
}

Conn::Conn(network::ConnPtr stream, network::ConnPtr netConn, network::ConnPtr carrier, int carrierKind, UUID id)
    : stream_(std::move(stream)),
      netConn_(std::move(netConn)),
      carrier_(std::move(carrier)),
      carrierKind_(carrierKind),
      userUUID_(id),
      reader_(stream_),
      writer_(stream_),
      writeOnceUserUUID_(id.begin(), id.end()) {}

// As soon as either direction is direct, the layers above must be pointed at the connection under
// the carrier.
network::ObjectPtr Conn::Upstream() const {
  if (writeDirect_.load() || readDirect_.load()) return netConn_;
  return stream_;
}

Error Conn::Close() {
  if (writeDirect_.load() || readDirect_.load()) {
    // After a switch both ends of the stack are closed, but only the stream's error is reported.
    netConn_->Close();
    return stream_->Close();
  }
  return stream_->Close();
}

Error Conn::CloseWrite() {
  // In direct mode the peer reads from netConn_, so the end of the data has to be signalled there.
  if (writeDirect_.load()) return netConn_->CloseWrite();
  return stream_->CloseWrite();
}

// ---- write ----

network::awaitable<network::IOResult> Conn::Write(std::span<const uint8_t> p) {
  // WritePadded clears this flag when it sends an End or Direct command. From then on writer_
  // takes the data unframed, whichever connection it points to.
  if (!writeFilterApplicationData_.load()) {
    network::IOResult r = co_await writer_->Write(p);
    co_return r;
  }
  network::IOResult r = co_await WritePadded(p);
  co_return r;
}

network::awaitable<network::IOResult> Conn::WritePadded(std::span<const uint8_t> p) {
  if (p.empty()) {
    // An empty write still sends a block of nothing but padding, with the UUID if that has not
    // gone out yet. It skips FilterTLS, so it costs no detection budget.
    Bytes block = ApplyPadding({}, kCommandContinue, writeOnceUserUUID_, true);
    writeOnceUUIDPending_.store(false);
    network::IOResult r = co_await writer_->Write(block);
    co_return network::IOResult{0, r.err};
  }
  FilterTLS(det_, p);
  for (auto piece : ReshapeBuffer(p)) {
    // An earlier piece of this same write may have ended the padding; the remaining pieces must
    // then go out unframed, since the peer no longer parses blocks.
    if (!writeFilterApplicationData_.load()) {
      network::IOResult r = co_await writer_->Write(piece);
      if (r.err) co_return network::IOResult{0, r.err};
      continue;
    }
    uint8_t command = kCommandContinue;
    bool longPadding = false;
    {
      // The read side updates det_ too. The scope ends before the write below, so the mutex is not
      // held across a suspension.
      std::lock_guard lk(det_.mu);
      longPadding = det_.isTLS;
      if (det_.isTLS && piece.size() > 6 && std::equal(piece.begin(), piece.begin() + 3, kApplicationDataStart)) {
        command = det_.enableXTLS ? kCommandDirect : kCommandEnd;
      } else if (!det_.isTLS12orAbove && det_.packetsToFilter <= 1) {
        command = kCommandEnd;
      }
    }
    if (command != kCommandContinue) writeFilterApplicationData_.store(false);
    Bytes block = ApplyPadding(piece, command, writeOnceUserUUID_, longPadding);
    writeOnceUUIDPending_.store(false);
    network::IOResult r = co_await writer_->Write(block);
    if (r.err) co_return network::IOResult{0, r.err};
    if (command == kCommandDirect) {
      // Switch only after the block holding the command has been written through the old writer;
      // the peer has to read that command inside the carrier before raw bytes arrive.
      writer_ = netConn_;
      writeDirect_.store(true);
      log::Debugln("XTLS Vision direct write start");
    }
  }
  // Reports the caller's byte count, without headers and padding.
  co_return network::IOResult{p.size(), {}};
}

// ---- read ----

CarrierBuffers Conn::Drain() {
  CarrierBuffers b;
  switch (carrierKind_) {
    case kOpenSSL: {
      auto r = static_cast<tls::Conn*>(carrier_.get())->TakeRawReader();
      b.input = std::move(r.Plaintext);
      b.rawInput = std::move(r.Pending);
      break;
    }
    case kEngine: {
      auto r = static_cast<tls::engine::Conn*>(carrier_.get())->TakeRawReader();
      b.input = std::move(r.Plaintext);
      b.rawInput = std::move(r.Pending);
      break;
    }
    case kCommon: {
      auto* c = static_cast<encryption::CommonConn*>(carrier_.get());
      auto in = c->Input();
      b.input.assign(in.begin(), in.end());
      c->DropInput();
      break;
    }
    default:
      break;
  }
  return b;
}

network::awaitable<network::IOResult> Conn::Read(std::span<uint8_t> p) {
  if (!readProcess_.load()) {
    network::IOResult r = co_await reader_->Read(p);
    co_return r;
  }
  network::IOResult r = co_await ReadProcess(p);
  co_return r;
}

// A state machine whose fields outlive the call, so a block may be spread over many reads. The
// order is fixed: leftover bytes, content, padding, and only then the block's command, which
// therefore takes effect after its own content.
network::awaitable<network::IOResult> Conn::ReadProcess(std::span<uint8_t> p) {
  if (p.empty()) co_return network::IOResult{};
  for (;;) {
    if (!readRemainingBuffer_.empty()) {
      const size_t n = std::min(p.size(), readRemainingBuffer_.size());
      std::memcpy(p.data(), readRemainingBuffer_.data(), n);
      readRemainingBuffer_.erase(readRemainingBuffer_.begin(), readRemainingBuffer_.begin() + static_cast<ptrdiff_t>(n));
      co_return network::IOResult{n, {}};
    }
    if (readRemainingContent_ > 0) {
      // Capped at the content left, so padding never lands in the caller's buffer.
      const size_t want = std::min(readRemainingContent_, p.size());
      network::IOResult r = co_await reader_->Read(p.first(want));
      readRemainingContent_ -= std::min(r.n, readRemainingContent_);
      if (r.n > 0) FilterTLS(det_, p.first(r.n));
      co_return r;
    }
    if (readRemainingPadding_ > 0) {
      uint8_t scratch[1024];
      while (readRemainingPadding_ > 0) {
        const size_t n = std::min(readRemainingPadding_, sizeof scratch);
        network::IOResult r = co_await network::ReadFull(*reader_, std::span(scratch, n));
        // Counted before the error check, so the remainder stays right after a partial read.
        readRemainingPadding_ -= r.n;
        if (r.err) co_return network::IOResult{0, r.err};
      }
    }
    if (!readProcess_.load()) break;
    switch (readLastCommand_) {
      case kCommandContinue: {
        uint8_t h[21];
        // The first header is preceded by the 16-byte UUID, 21 bytes in all; later ones are 5
        // bytes.
        const size_t hl = readFilterUUID_.load() ? 21 : 5;
        network::IOResult r = co_await network::ReadFull(*reader_, std::span(h, hl));
        if (r.err) co_return network::IOResult{0, r.err};
        const uint8_t* f = h;
        if (readFilterUUID_.load()) {
          readFilterUUID_.store(false);
          if (std::memcmp(h, userUUID_.data(), 16) != 0) {
            const std::string id = UUIDText(std::span<const uint8_t>(h, 16));
            log::Errorln("XTLS Vision server responded unknown UUID: %s", id);
            co_return network::IOResult{0, Errorf("XTLS Vision server responded unknown UUID: %s", id)};
          }
          f = h + 16;
        }
        readLastCommand_ = f[0];
        readRemainingContent_ = size_t{f[1]} << 8 | f[2];
        readRemainingPadding_ = size_t{f[3]} << 8 | f[4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int{f[0]},
                     readRemainingContent_, readRemainingPadding_);
        continue;
      }
      case kCommandEnd:
        readProcess_.store(false);
        continue;
      case kCommandDirect: {
        // Drained once only: a small p can bring several calls back to this case, and the offsets
        // mark how far the buffers have been handed out.
        if (!drained_) {
          drained_ = true;
          buffers_ = Drain();
        }
        const bool had = inputOff_ < buffers_.input.size() || rawOff_ < buffers_.rawInput.size();
        size_t n = 0;
        // Decrypted bytes go first because they precede the raw ones in the stream. With p of
        // 1000, input of 300 and rawInput of 1200, the first call returns 300 + 700 and the second
        // returns 500 and then switches.
        if (inputOff_ < buffers_.input.size()) {
          n = std::min(p.size(), buffers_.input.size() - inputOff_);
          std::memcpy(p.data(), buffers_.input.data() + inputOff_, n);
          inputOff_ += n;
          if (inputOff_ < buffers_.input.size()) co_return network::IOResult{n, {}};
        }
        if (rawOff_ < buffers_.rawInput.size() && n < p.size()) {
          const size_t m = std::min(p.size() - n, buffers_.rawInput.size() - rawOff_);
          std::memcpy(p.data() + n, buffers_.rawInput.data() + rawOff_, m);
          rawOff_ += m;
          n += m;
        }
        // readProcess_ stays set until both buffers are empty, as a direct read before that would
        // overtake the buffered bytes.
        if (inputOff_ >= buffers_.input.size() && rawOff_ >= buffers_.rawInput.size()) {
          buffers_ = CarrierBuffers{};
          inputOff_ = rawOff_ = 0;
          reader_ = netConn_;
          readDirect_.store(true);
          readProcess_.store(false);
          log::Debugln("XTLS Vision direct read start");
        }
        // Return what was copied rather than wait on the network; with nothing buffered, fall
        // through to a first read from netConn_.
        if (had) co_return network::IOResult{n, {}};
        break;
      }
      default:
        log::Debugln("XTLS Vision read unknown command: %d", int{readLastCommand_});
        co_return network::IOResult{0, Errorf("XTLS Vision read unknown command: %d", int{readLastCommand_})};
    }
    break;
  }
  network::IOResult r = co_await reader_->Read(p);
  co_return r;
}

// ---- construction ----

Result<std::shared_ptr<Conn>> NewConn(network::ConnPtr stream, network::ConnPtr beneath, UUID id) {
  network::ConnPtr carrier, netConn;
  int kind = 0;
  for (network::ConnPtr c = beneath; c;) {
    if (auto* t = dynamic_cast<tls::Conn*>(c.get())) {
      carrier = c, kind = kOpenSSL, netConn = network::UpstreamConn(*t);
    } else if (auto* e = dynamic_cast<tls::engine::Conn*>(c.get())) {
      carrier = c, kind = kEngine, netConn = network::UpstreamConn(*e);
    } else if (auto* cc = dynamic_cast<encryption::CommonConn*>(c.get())) {
      carrier = c, kind = kCommon, netConn = cc->Inner();
    }
    // Tested after the match, so a carrier that is not replaceable still counts, but nothing below
    // it is examined.
    if (!c->ReaderReplaceable()) break;
    c = network::UpstreamConn(*c);
  }
  if (!carrier) {
    log::Warnln("vision: not a valid supported TLS connection: %s", beneath ? TypeName(*beneath) : std::string("<nil>"));
    return ErrNoCarrier;
  }
  if (kind == kOpenSSL || kind == kEngine) {
    bool complete = false;
    uint16_t version = 0;
    if (kind == kOpenSSL) {
      auto* t = static_cast<tls::Conn*>(carrier.get());
      complete = t->HandshakeComplete();
      version = t->Version();
    } else {
      version = static_cast<tls::engine::Conn*>(carrier.get())->State().Version;
      // This engine state has its completion inferred from a version having been set.
      complete = version != 0;
    }
    if (!complete) log::Warnln("vision: TLS connection not handshake complete: %s", TypeName(*carrier));
    // An incomplete handshake only logs a warning above; it is the version that decides, and 0 is
    // refused here as well. A CommonConn carrier skips this check.
    if (version != 0x0304) return ErrNotTLS13;
  }
  return std::make_shared<Conn>(std::move(stream), std::move(netConn), std::move(carrier), kind, id);
}

}  // namespace core::vless::vision
