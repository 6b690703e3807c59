#include "core/transport/shadowsocks/aead.h"

#include "core/common/buf/buffer.h"

#include <algorithm>
#include <cstring>

namespace core::shadowsocks {

using network::awaitable;
using network::IOResult;

void IncrementNonce(std::span<uint8_t> nonce) {
  for (uint8_t& b : nonce) {
    if (++b != 0) return;
  }
}

size_t AeadWriter::SealChunk(std::span<const uint8_t> data, uint8_t* chunk) {
  const size_t ns = aead_->NonceSize();
  const uint8_t len[2] = {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  aead_->Seal(chunk, std::span(nonce_.data(), ns), len);
  IncrementNonce(std::span(nonce_.data(), ns));
  if (data.empty()) return 2 + kTagSize;
  aead_->Seal(chunk + 2 + kTagSize, std::span(nonce_.data(), ns), data);
  IncrementNonce(std::span(nonce_.data(), ns));
  return 2 + kTagSize + data.size() + kTagSize;
}

void AeadWriter::SealNext(std::span<const uint8_t> data, uint8_t* out) {
  const size_t ns = aead_->NonceSize();
  aead_->Seal(out, std::span(nonce_.data(), ns), data);
  IncrementNonce(std::span(nonce_.data(), ns));
}

bool AeadReader::OpenNext(std::span<uint8_t> sealed) {
  const size_t ns = aead_->NonceSize();
  const bool ok = !broken_ && aead_->Open(sealed.data(), std::span(nonce_.data(), ns), sealed);
  IncrementNonce(std::span(nonce_.data(), ns));
  if (!ok) broken_ = ErrAuthFailed;
  return ok;
}

bool AeadReader::HasPending() const { return off_ != end_ || !raw_.IsEmpty(); }

void AeadReader::SetPending(std::span<const uint8_t> plaintext) {
  pending_.assign(plaintext.begin(), plaintext.end());
  off_ = 0;
  end_ = pending_.size();
}

awaitable<IOResult> AeadWriter::Write(network::Conn& carrier, std::span<const uint8_t> p) {
  const size_t piece = std::min(limit_, p.size());
  buf::Buffer b = buf::NewSize(kChunkOverhead + piece);
  uint8_t* chunk = b.Data();
  if (p.empty()) {
    size_t n = SealChunk({}, chunk);
    IOResult r = co_await carrier.Write(std::span<const uint8_t>(chunk, n));
    co_return IOResult{0, r.err};
  }
  size_t done = 0;
  while (done < p.size()) {
    std::span<const uint8_t> data = p.subspan(done, std::min(limit_, p.size() - done));
    size_t n = SealChunk(data, chunk);
    IOResult r = co_await carrier.Write(std::span<const uint8_t>(chunk, n));
    done += data.size();
    if (r.err) co_return IOResult{done, r.err};
  }
  co_return IOResult{done, Error()};
}

awaitable<Error> AeadWriter::WriteBuffer(network::Conn& carrier, buf::Buffer b) {
  if (b.IsEmpty()) co_return Error();
  constexpr size_t kLengthPart = 2 + kTagSize;
  if (!b.Managed() || b.Start() < kLengthPart || b.StorageCap() - b.End() < kRearHeadroom) {
    IOResult r = co_await Write(carrier, b.Bytes());
    co_return r.err;
  }
  uint8_t* const data = b.Data() + b.Start();
  const size_t len = b.Len();
  const size_t chunks = (len + limit_ - 1) / limit_;
  if (b.Start() >= kLengthPart + (chunks - 1) * kChunkOverhead) {
    // Chunk i's payload moves (k-1-i) overheads towards the front, in order,
    // so no move reaches a payload still to move; the last stays.
    uint8_t* const start = data - kLengthPart - (chunks - 1) * kChunkOverhead;
    uint8_t* at = start;
    for (size_t i = 0, off = 0; i < chunks; i++, off += limit_) {
      const size_t n = std::min(limit_, len - off);
      uint8_t* payload = at + kLengthPart;
      if (payload != data + off) std::memmove(payload, data + off, n);
      at += SealChunk(std::span<const uint8_t>(payload, n), at);
    }
    IOResult r = co_await carrier.Write(std::span<const uint8_t>(start, static_cast<size_t>(at - start)));
    co_return r.err;
  }
  for (size_t off = 0; off < len;) {
    const size_t n = std::min(limit_, len - off);
    const bool last = off + n == len;
    // A chunk's tag covers the first bytes of the next chunk's payload until
    // the chunk is sent; its length part lies over the sent chunk's tail.
    uint8_t next[kTagSize];
    if (!last) std::memcpy(next, data + off + n, kTagSize);
    uint8_t* chunk = data + off - kLengthPart;
    const size_t size = SealChunk(std::span<const uint8_t>(data + off, n), chunk);
    IOResult r = co_await carrier.Write(std::span<const uint8_t>(chunk, size));
    if (r.err) co_return r.err;
    if (!last) std::memcpy(data + off + n, next, kTagSize);
    off += n;
  }
  co_return Error();
}

awaitable<Error> AeadReader::Fill(network::Conn& carrier, size_t want) {
  if (raw_.Len() >= want) co_return Error();
  if (held_) co_return Is(held_, ErrEOF) && !raw_.IsEmpty() ? ErrUnexpectedEOF : held_;
  if (!raw_) {
    if (waitFirst_ && carrier.CanWaitReadable()) {
      if (Error e = co_await carrier.WaitReadable()) co_return e;
    }
    raw_ = buf::NewSize(kReadAhead);
  }
  if (raw_.FreeLen() < want - raw_.Len()) {
    // A partial chunk at the end: moved to the front, the rest read behind it.
    const size_t have = raw_.Len();
    std::memmove(raw_.Data(), raw_.Data() + raw_.Start(), have);
    raw_.Resize(0, have);
  }
  while (raw_.Len() < want) {
    IOResult r = co_await carrier.Read(raw_.FreeBytes());
    raw_.Extend(r.n);
    if (!r.err) continue;
    if (Is(r.err, ErrDeadlineExceeded)) {
      // A deadline fails this read alone; what came stays for the next.
      if (raw_.Len() >= want) break;
      if (raw_.IsEmpty()) raw_.Release();
      co_return r.err;
    }
    // Bytes that came with the error are used first; the error waits for
    // the read that needs more.
    held_ = r.err;
    if (raw_.Len() >= want) break;
    const bool clean = Is(r.err, ErrEOF) && raw_.IsEmpty();
    if (raw_.IsEmpty()) raw_.Release();
    co_return clean ? r.err : Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
  }
  co_return Error();
}

void AeadReader::Consume(size_t n) {
  raw_.Advance(n);
  // Nothing of the next chunk has arrived: an idle reader keeps no buffer.
  if (raw_.IsEmpty()) raw_.Release();
}

awaitable<Error> AeadReader::OpenLength(network::Conn& carrier) {
  if (hasNext_) co_return Error();
  if (broken_) co_return broken_;
  if (Error e = co_await Fill(carrier, 2 + kTagSize)) {
    if (!Is(e, ErrEOF) && !Is(e, ErrDeadlineExceeded)) broken_ = e;
    co_return e;
  }
  const size_t ns = aead_->NonceSize();
  std::span<uint8_t> nonce(nonce_.data(), ns);
  uint8_t length[2];
  const bool ok = aead_->Open(length, nonce, raw_.Bytes().first(2 + kTagSize));
  IncrementNonce(nonce);
  if (!ok) {
    broken_ = ErrAuthFailed;
    co_return ErrAuthFailed;
  }
  Consume(2 + kTagSize);
  // The classic methods ignore the upper two bits of the length field
  // rather than reject them.
  const size_t n = ((static_cast<size_t>(length[0]) << 8) | length[1]) & limit_;
  if (n == 0) co_return ErrZeroChunk;
  next_ = n;
  hasNext_ = true;
  co_return Error();
}

bool AeadReader::WholeChunkAhead() {
  if (broken_) return false;
  if (!hasNext_) {
    if (raw_.Len() < 2 + kTagSize) return false;
    const size_t ns = aead_->NonceSize();
    std::span<uint8_t> nonce(nonce_.data(), ns);
    uint8_t length[2];
    if (!aead_->Open(length, nonce, raw_.Bytes().first(2 + kTagSize))) {
      // Left for the next read, which fails on it as it would have.
      return false;
    }
    const size_t n = ((static_cast<size_t>(length[0]) << 8) | length[1]) & limit_;
    // The end marker, too, is the next read's.
    if (n == 0) return false;
    IncrementNonce(nonce);
    Consume(2 + kTagSize);
    next_ = n;
    hasNext_ = true;
  }
  return next_ + kTagSize <= kReadAhead && raw_.Len() >= next_ + kTagSize;
}

awaitable<IOResult> AeadReader::ReadChunk(network::Conn& carrier, uint8_t* b) {
  if (Error e = co_await OpenLength(carrier)) co_return IOResult{0, e};
  const size_t n = next_;
  hasNext_ = false;
  const size_t ns = aead_->NonceSize();
  std::span<uint8_t> nonce(nonce_.data(), ns);
  const size_t sealed = n + kTagSize;
  bool ok;
  if (sealed <= kReadAhead) {
    if (Error e = co_await Fill(carrier, sealed)) {
      if (Is(e, ErrDeadlineExceeded)) {
        hasNext_ = true;  // the length stays opened; the chunk's bytes stay in raw_
        co_return IOResult{0, e};
      }
      broken_ = Is(e, ErrEOF) ? ErrUnexpectedEOF : e;
      co_return IOResult{0, broken_};
    }
    ok = aead_->Open(b, nonce, raw_.Bytes().first(sealed));
    Consume(sealed);
  } else {
    // A chunk larger than the read-ahead (the 2022 limit): what arrived, then the rest in b.
    const size_t have = std::min(raw_.Len(), sealed);
    if (have > 0) std::memcpy(b, raw_.Bytes().data(), have);
    if (have > 0) Consume(have);
    IOResult r{have, Error()};
    if (have < sealed) {
      if (held_) {
        r.err = held_;
      } else {
        r = co_await network::ReadFull(carrier, std::span(b + have, sealed - have));
      }
    }
    if (r.err) {
      broken_ = Is(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
      co_return IOResult{0, broken_};
    }
    ok = aead_->Open(b, nonce, std::span<const uint8_t>(b, sealed));
  }
  IncrementNonce(nonce);
  if (!ok) {
    broken_ = ErrAuthFailed;
    co_return IOResult{0, ErrAuthFailed};
  }
  co_return IOResult{n, Error()};
}

awaitable<IOResult> AeadReader::Read(network::Conn& carrier, std::span<uint8_t> p) {
  if (off_ == end_) {
    // The next chunk's length says whether its payload opens straight into
    // p (a chunk larger than the read-ahead needs room for its tag too).
    if (Error e = co_await OpenLength(carrier)) co_return IOResult{0, e};
    const size_t room = next_ + kTagSize <= kReadAhead ? next_ : next_ + kTagSize;
    if (p.size() >= room) {
      IOResult r = co_await ReadChunk(carrier, p.data());
      if (r.err) co_return r;
      // Whole chunks already read ahead follow in the same read while their
      // payloads fit, so a relay's buffer leaves as full as it was sent; a
      // failure among them is the next read's.
      size_t got = r.n;
      while (WholeChunkAhead() && p.size() - got >= next_) {
        IOResult more = co_await ReadChunk(carrier, p.data() + got);
        if (more.err) break;
        got += more.n;
      }
      co_return IOResult{got, Error()};
    }
    if (pending_.size() < next_ + kTagSize) pending_.resize(next_ + kTagSize);
    IOResult r = co_await ReadChunk(carrier, pending_.data());
    if (r.err) co_return r;
    off_ = 0;
    end_ = r.n;
  }
  size_t n = std::min(p.size(), end_ - off_);
  std::memcpy(p.data(), pending_.data() + off_, n);
  off_ += n;
  if (off_ == end_) {
    // Everything delivered: an idle reader keeps no chunk buffer.
    off_ = end_ = 0;
    std::vector<uint8_t>().swap(pending_);
  }
  co_return IOResult{n, Error()};
}

awaitable<IOResult> AeadConn::Read(std::span<uint8_t> p) {
  if (!r_) {
    std::vector<uint8_t> salt(cipher_->SaltSize());
    IOResult got = co_await network::ReadFull(*conn_, salt);
    if (got.err) co_return IOResult{0, got.err};
    auto dec = cipher_->Decrypter(salt);
    if (!dec) co_return IOResult{0, dec.error()};
    r_ = std::make_unique<AeadReader>(std::move(*dec));
  }
  co_return co_await r_->Read(*conn_, p);
}

awaitable<Error> AeadConn::StartWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  RandomBytes(salt);
  auto enc = cipher_->Encrypter(salt);
  if (!enc) co_return enc.error();
  IOResult sent = co_await conn_->Write(salt);
  if (sent.err) co_return sent.err;
  w_ = std::make_unique<AeadWriter>(std::move(*enc));
  co_return Error();
}

awaitable<IOResult> AeadConn::Write(std::span<const uint8_t> p) {
  if (p.empty() && (w_ || request_.empty())) co_return IOResult{0, Error()};
  if (!w_ && !request_.empty()) {
    // The client's first flight: salt, then the request and the data as
    // chunks, in one carrier write.
    std::vector<uint8_t> salt(cipher_->SaltSize());
    RandomBytes(salt);
    auto enc = cipher_->Encrypter(salt);
    if (!enc) co_return IOResult{0, enc.error()};
    w_ = std::make_unique<AeadWriter>(std::move(*enc));
    std::vector<uint8_t> plain = std::move(request_);
    request_ = {};
    plain.insert(plain.end(), p.begin(), p.end());
    const size_t chunks = (plain.size() + kPayloadLimit - 1) / kPayloadLimit;
    std::vector<uint8_t> flight(salt.size() + plain.size() + chunks * (2 + 2 * kTagSize));
    std::memcpy(flight.data(), salt.data(), salt.size());
    size_t off = salt.size();
    for (size_t done = 0; done < plain.size();) {
      const size_t n = std::min(kPayloadLimit, plain.size() - done);
      off += w_->SealChunk(std::span(plain.data() + done, n), flight.data() + off);
      done += n;
    }
    IOResult sent = co_await conn_->Write(std::span<const uint8_t>(flight.data(), off));
    if (sent.err) co_return IOResult{0, sent.err};
    co_return IOResult{p.size(), Error()};
  }
  if (!w_) {
    if (Error e = co_await StartWriter()) co_return IOResult{0, e};
  }
  co_return co_await w_->Write(*conn_, p);
}

awaitable<Error> AeadConn::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty()) co_return Error();
  if (!w_ && !request_.empty()) {
    IOResult r = co_await Write(b.Bytes());
    co_return r.err;
  }
  if (!w_) {
    if (Error e = co_await StartWriter()) co_return e;
  }
  co_return co_await w_->WriteBuffer(*conn_, std::move(b));
}

awaitable<Error> AeadConn::WaitReadable() {
  if (r_ && r_->HasPending()) co_return Error();
  co_return co_await conn_->WaitReadable();
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const AeadCipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  if (dst.size() < salt_size + plaintext.size() + kTagSize) return network::ErrShortBuffer;
  RandomBytes(dst.first(salt_size));
  if (Error e = cipher.SealDatagram(dst.data() + salt_size, dst.first(salt_size), plaintext)) return e;
  return dst.first(salt_size + plaintext.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const AeadCipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  if (pkt.size() < salt_size + kTagSize) return ErrShortPacket;
  if (dst.size() + salt_size + kTagSize < pkt.size()) return network::ErrShortBuffer;
  if (Error e = cipher.OpenDatagram(dst.data(), pkt.first(salt_size), pkt.subspan(salt_size))) return e;
  return dst.first(pkt.size() - salt_size - kTagSize);
}

}  // namespace core::shadowsocks
