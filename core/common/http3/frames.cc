#include "core/common/http3/frames.h"

#include <algorithm>

namespace core::http3 {

namespace {

constexpr uint64_t kFrameSettings = 0x04;
constexpr uint64_t kControlStream = 0x00;

std::optional<PeekedSettings> Fail(SettingsError* err, uint64_t code, std::string text) {
  if (err) *err = {code, std::move(text)};
  return std::nullopt;
}

// Parses a SETTINGS payload into entries.
bool ParsePayload(ByteView p, SettingsList& out, SettingsError* err) {
  size_t off = 0;
  while (off < p.size()) {
    uint64_t id = 0, value = 0;
    if (!quic::GetVarint(p, off, id) || !quic::GetVarint(p, off, value)) {
      Fail(err, kH3FrameError, "truncated SETTINGS entry");
      return false;
    }
    // Identifiers HTTP/2 used and HTTP/3 reserves (RFC 9114 section 7.2.4.1).
    if (id >= 0x02 && id <= 0x05) {
      Fail(err, kH3SettingsError, "reserved SETTINGS identifier " + std::to_string(id));
      return false;
    }
    for (const auto& [k, v] : out) {
      if (k == id) {
        Fail(err, kH3SettingsError, "repeated SETTINGS identifier " + std::to_string(id));
        return false;
      }
    }
    out.emplace_back(id, value);
  }
  return true;
}

}  // namespace

std::optional<uint64_t> SettingValue(const SettingsList& s, uint64_t id) {
  for (const auto& [k, v] : s) {
    if (k == id) return v;
  }
  return std::nullopt;
}

std::optional<PeekedSettings> PeekControlSettings(ByteView head, SettingsError* err) {
  if (err) *err = {0, ""};
  size_t off = 0;
  uint64_t type = 0, frame = 0, len = 0;
  if (!quic::GetVarint(head, off, type)) return std::nullopt;
  if (type != kControlStream) return Fail(err, kH3StreamCreationError, "not a control stream");
  if (!quic::GetVarint(head, off, frame)) return std::nullopt;
  if (frame != kFrameSettings) return Fail(err, kH3MissingSettings, "control stream does not start with SETTINGS");
  if (!quic::GetVarint(head, off, len)) return std::nullopt;
  if (len > kMaxSettingsPayload) {
    return Fail(err, kH3ExcessiveLoad, "SETTINGS frame of " + std::to_string(len) + " bytes exceeds the limit");
  }
  if (head.size() - off < len) return std::nullopt;
  PeekedSettings out;
  if (!ParsePayload(head.subspan(off, len), out.entries, err)) return std::nullopt;
  out.consumed = off + len;
  return out;
}

std::optional<size_t> RewriteControlSettings(ByteView written, const SettingsList& extra, Bytes& out) {
  SettingsError err;
  auto peeked = PeekControlSettings(written, &err);
  if (!peeked) return std::nullopt;
  SettingsList entries = peeked->entries;
  for (const auto& kv : extra) {
    const uint64_t id = kv.first, value = kv.second;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
    if (it != entries.end()) {
      it->second = value;
    } else {
      entries.emplace_back(id, value);
    }
  }
  Bytes payload;
  for (const auto& [id, value] : entries) {
    quic::PutVarint(payload, id);
    quic::PutVarint(payload, value);
  }
  out.clear();
  quic::PutVarint(out, kControlStream);
  quic::PutVarint(out, kFrameSettings);
  quic::PutVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), written.begin() + static_cast<ptrdiff_t>(peeked->consumed), written.end());
  return written.size();
}

void AppendCapsule(Bytes& out, uint64_t type, ByteView value) {
  quic::PutVarint(out, type);
  quic::PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Error CapsuleReader::Check() {
  size_t off = off_;
  uint64_t type = 0, len = 0;
  ByteView v(buf_);
  if (!quic::GetVarint(v, off, type) || !quic::GetVarint(v, off, len)) return {};
  if (len > max_) {
    err_ = Errorf("capsule of %d bytes exceeds the limit of %d", len, max_);
    return err_;
  }
  return {};
}

Error CapsuleReader::Feed(ByteView data) {
  if (err_) return err_;
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  // Every capsule head now whole is checked before its value is kept: a reader
  // keeps at most one capsule under the cap plus what follows it in this piece.
  size_t save = off_;
  for (;;) {
    if (Error e = Check()) return e;
    size_t off = off_;
    uint64_t type = 0, len = 0;
    ByteView v(buf_);
    if (!quic::GetVarint(v, off, type) || !quic::GetVarint(v, off, len) || buf_.size() - off < len) break;
    off_ = off + len;
  }
  off_ = save;
  return {};
}

std::optional<Capsule> CapsuleReader::Next() {
  if (err_) return std::nullopt;
  size_t off = off_;
  uint64_t type = 0, len = 0;
  ByteView v(buf_);
  if (!quic::GetVarint(v, off, type) || !quic::GetVarint(v, off, len) || buf_.size() - off < len) return std::nullopt;
  Capsule c;
  c.type = type;
  c.value.assign(buf_.begin() + static_cast<ptrdiff_t>(off), buf_.begin() + static_cast<ptrdiff_t>(off + len));
  off_ = off + len;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  return c;
}

}  // namespace core::http3
