// The Shadowsocks AEAD formats: the chunked stream (salt, then sealed length
// and sealed payload per chunk) and the one-datagram packet (salt, sealed
// payload under the all-zero nonce).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/transport/shadowsocks/cipher.h"

namespace core::shadowsocks {

// The most payload one chunk carries; the reader masks the length field with it.
inline constexpr size_t kPayloadLimit = 0x3FFF;
// The largest chunk on the wire: two sealed parts around the payload.
inline constexpr size_t kMaxChunk = 2 + kTagSize + kPayloadLimit + kTagSize;

// The little-endian counter every seal and every open (a failed one included)
// advances.
void IncrementNonce(std::span<uint8_t> nonce);

// One direction of the stream format. The writer seals each chunk in place
// in a pooled buffer that has room around its content (the relay's), or in
// one it takes for the call, and hands each chunk to the carrier in one
// write; the reader holds the plaintext of a chunk the caller's buffer could
// not take, only until it is delivered. Neither keeps a buffer between calls.
class AeadWriter {
 public:
  // The buffer a relay copies this stream with: 64 KiB, four chunks, so a
  // copy makes half the system calls (and wake-ups of the peer) per byte
  // that 32 KiB took. An idle tunnel holds none either way.
  static constexpr size_t kCopyBuffer = 65536;
  // The room WriteBuffer seals in: a chunk's length part in front of its
  // payload, its tag behind, and in front the overhead of the three more
  // chunks that buffer holds, so that it leaves in one carrier write.
  static constexpr size_t kChunkOverhead = 2 + 2 * kTagSize;
  static constexpr size_t kFrontHeadroom = 2 + kTagSize + 3 * kChunkOverhead;
  static constexpr size_t kRearHeadroom = kTagSize;

  // limit: the most payload a chunk carries (kPayloadLimit, or 0xFFFF for the
  // 2022 methods).
  explicit AeadWriter(std::unique_ptr<Aead> aead, size_t limit = kPayloadLimit) : aead_(std::move(aead)), limit_(limit) {}
  // Seals one piece with the next nonce (no length field) into out, which
  // holds data.size() + kTagSize bytes.
  void SealNext(std::span<const uint8_t> data, uint8_t* out);
  // Seals data (up to kPayloadLimit bytes, or the empty end marker) into
  // chunk, which holds at least data.size() + 2 + 2 * kTagSize bytes; returns
  // the chunk's size.
  size_t SealChunk(std::span<const uint8_t> data, uint8_t* chunk);
  // Seals p as chunks and writes each in one carrier write.
  network::awaitable<network::IOResult> Write(network::Conn& carrier, std::span<const uint8_t> p);
  // Writes the content of b, sealed in place when b is a pooled buffer with
  // at least a length part's room before its content and kRearHeadroom free
  // behind it (one seal per chunk); otherwise as Write does. Releases b. The
  // chunks leave in one carrier write when the room in front holds the
  // overhead of all but the last (each payload moves up to its place), else
  // one write each.
  network::awaitable<Error> WriteBuffer(network::Conn& carrier, buf::Buffer b);

 private:
  std::unique_ptr<Aead> aead_;
  size_t limit_;
  std::array<uint8_t, 32> nonce_{};
};

class AeadReader {
 public:
  // waitFirst: with nothing read ahead, wait for the carrier's bytes before
  // taking the read-ahead buffer (for a stream whose relay cannot wait for
  // it, the 2022 streams, so that an idle one holds no read-ahead).
  explicit AeadReader(std::unique_ptr<Aead> aead, size_t limit = kPayloadLimit, bool waitFirst = false)
      : aead_(std::move(aead)), limit_(limit), waitFirst_(waitFirst) {}
  network::awaitable<network::IOResult> Read(network::Conn& carrier, std::span<uint8_t> p);
  // Opens one sealed piece in place with the next nonce; its plaintext is the
  // first sealed.size() - kTagSize bytes. A failure breaks the reader.
  bool OpenNext(std::span<uint8_t> sealed);
  // Plaintext that Read delivers before the next chunk.
  void SetPending(std::span<const uint8_t> plaintext);
  // Whether a Read starts without waiting for the carrier: plaintext of a
  // chunk is still to be delivered, or bytes of the next chunk were read
  // ahead (a partial chunk then waits inside the Read).
  bool HasPending() const;

 private:
  // What one carrier read may take ahead: a relay's stream of full chunks
  // arrives about four chunks a read rather than in two reads a chunk.
  static constexpr size_t kReadAhead = 65536;

  // Opens the next chunk's length part into next_ unless it is open already;
  // "zero chunk" for the end marker.
  network::awaitable<Error> OpenLength(network::Conn& carrier);
  // Whether the next chunk lies whole in the read-ahead (its length part
  // opened on the way); false on the end marker or a failure, which the next
  // Read meets as it would have.
  bool WholeChunkAhead();
  // Reads one chunk into b (its payload, or with its tag when it is larger
  // than the read-ahead); the plaintext is its first n bytes.
  network::awaitable<network::IOResult> ReadChunk(network::Conn& carrier, uint8_t* b);
  // Reads until raw_ holds want bytes (at most kReadAhead), taking what the
  // carrier has; the carrier's end or failure once they cannot come.
  network::awaitable<Error> Fill(network::Conn& carrier, size_t want);
  // Drops n bytes of raw_, and the buffer once it is empty.
  void Consume(size_t n);

  std::unique_ptr<Aead> aead_;
  size_t limit_;
  bool waitFirst_;
  // Carrier bytes read ahead and not yet opened, in a pooled buffer held
  // only while they are there; the carrier error that came with the last of
  // them, reported when more is needed.
  buf::Buffer raw_;
  Error held_;
  std::array<uint8_t, 32> nonce_{};
  // The payload length of the next chunk, once its length part is opened.
  size_t next_ = 0;
  bool hasNext_ = false;
  std::vector<uint8_t> pending_;  // storage of the undelivered plaintext
  size_t off_ = 0, end_ = 0;
  Error broken_;  // a failed chunk leaves the stream position lost
};

// A stream connection in the AEAD format. The first write sends the salt in a
// carrier write of its own; the first read takes the peer's salt. A write of
// nothing sends nothing.
//
// A client's connection holds its request (the target's SOCKS address) until
// its first write: the salt, the request and the data written leave sealed in
// one carrier write, and until then the connection needs its handshake.
class AeadConn final : public CipherConnBase {
 public:
  AeadConn(network::ConnPtr carrier, std::shared_ptr<const AeadCipher> cipher, std::vector<uint8_t> request = {})
      : CipherConnBase(std::move(carrier)), cipher_(std::move(cipher)), request_(std::move(request)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // A relay's pooled buffer, sealed in place (AeadWriter::WriteBuffer).
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  size_t FrontHeadroom() const override { return AeadWriter::kFrontHeadroom; }
  size_t RearHeadroom() const override { return AeadWriter::kRearHeadroom; }
  size_t CopyBufferSize() const override { return AeadWriter::kCopyBuffer; }
  // The stream decrypts into the reader's buffer, so a relay may wait for
  // the carrier's bytes before it takes one (an idle tunnel then holds none):
  // not while the request is unsent, as the peer answers only after it.
  // WaitReadable is at once while plaintext of a chunk is pending.
  bool CanWaitReadable() const override { return !NeedHandshake() && conn_->CanWaitReadable(); }
  network::awaitable<Error> WaitReadable() override;
  bool NeedHandshake() const override { return (!w_ && !request_.empty()) || conn_->NeedHandshake(); }

 private:
  // Sends the salt and creates the writer.
  network::awaitable<Error> StartWriter();

  std::shared_ptr<const AeadCipher> cipher_;
  std::vector<uint8_t> request_;
  std::unique_ptr<AeadReader> r_;
  std::unique_ptr<AeadWriter> w_;
};

// Seals plaintext as one datagram into dst (salt, sealed payload); "short
// buffer" when dst cannot hold it. Returns the datagram's bytes within dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const AeadCipher& cipher);
// Opens one datagram into dst; "short packet" when it cannot hold a salt and
// a tag, "short buffer" when dst is too small, the authentication error when
// the tag does not match. dst may start at pkt's salt end (in place).
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const AeadCipher& cipher);

}  // namespace core::shadowsocks
