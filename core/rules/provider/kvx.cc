// The KVX form: one zstd stream holding "KVX", version 1, the behaviour byte, the
// entry count, an opaque extra field and the set's binary body. The body is read
// straight from the decompressing stream into the set's arrays.
#include <zstd.h>

#include <algorithm>
#include <array>
#include <set>
#include <streambuf>

#include "core/component/resource/vehicle.h"
#include "core/rules/provider/provider.h"

namespace core::rules::provider {

namespace {

// A read-only stream over the decompressed bytes, at most kMaxKvxBytes of them.
class ZstdBuf final : public std::streambuf {
 public:
  // The compressed bytes are not copied, so content must outlive this object. The 64 KiB output
  // buffer is reused for each refill.
  explicit ZstdBuf(std::span<const uint8_t> content)
      : ds_(ZSTD_createDStream()), in_{content.data(), content.size(), 0}, out_(64 * 1024) {
    if (ds_ == nullptr) err_ = Error::New(std::string("zstd: out of memory"));
  }
  // zstd accepts a null stream here, so a failed creation needs no special case.
  ~ZstdBuf() override { ZSTD_freeDStream(ds_); }
  ZstdBuf(const ZstdBuf&) = delete;
  ZstdBuf& operator=(const ZstdBuf&) = delete;
  // The decoder's error or the size limit, when one stopped the stream.
  const Error& Err() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // An error is final: once one is set, the decoder is not called again.
    if (err_) return traits_type::eof();
    for (;;) {
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      const size_t before = in_.pos;
      // One call may consume input without producing output, hence the loop. The buffer is handed
      // out as soon as it holds at least one byte.
      const size_t r = ZSTD_decompressStream(ds_, &ob, &in_);
      if (ZSTD_isError(r)) {
        err_ = Errorf("zstd: %s", ZSTD_getErrorName(r));
        return traits_type::eof();
      }
      total_ += ob.pos;
      // The total is checked before the chunk is handed out, so a small input that expands
      // enormously stops after at most one buffer beyond the limit.
      if (total_ > kMaxKvxBytes) {
        err_ = resource::ErrSizeLimitExceeded;
        return traits_type::eof();
      }
      if (ob.pos > 0) {
        setg(out_.data(), out_.data(), out_.data() + ob.pos);
        return traits_type::to_int_type(*gptr());
      }
      // With no output and no input left, or no input consumed, another round could not get
      // further; without this test the loop might never end.
      if (in_.pos >= in_.size || in_.pos == before) return traits_type::eof();
    }
  }

 private:
  ZSTD_DStream* ds_;
  ZSTD_inBuffer in_;
  std::vector<char> out_;
  size_t total_ = 0;
  Error err_;
};

}  // namespace

Error rulesKvxParse(std::span<const uint8_t> content, ruleStrategy& strategy) {
  // A strategy that has no binary form fails the cast and is refused before any byte is decoded.
  auto* kvx = dynamic_cast<kvxRuleStrategy*>(&strategy);
  if (kvx == nullptr) return Error::New(std::string("invalid format"));
  ZstdBuf buf(content);
  if (buf.Err()) return buf.Err();
  std::istream in(&buf);
  // When the stream stops early, the reader sees just an end of data. The buffer knows the cause,
  // so its error takes precedence.
  const auto failed = [&](Error e) { return buf.Err() ? buf.Err() : e; };
  std::array<uint8_t, 4> magic{};
  if (Error e = cidr::ReadFull(in, magic)) return failed(e);
  if (magic != std::array<uint8_t, 4>{'K', 'V', 'X', 1}) return Error::New(std::string("invalid KvxMagic bytes"));
  uint8_t behavior = 0;
  if (Error e = cidr::ReadFull(in, {&behavior, 1})) return failed(e);
  // The set must have been written for the same behaviour as the configured provider, since the
  // body layout depends on it.
  if (behavior != strategy.Behavior().Byte()) return Error::New(std::string("invalid behavior"));
  auto count = cidr::ReadCount(in);
  if (!count) return failed(count.error());
  auto extra = cidr::ReadCount(in);
  if (!extra) return failed(extra.error());
  if (*extra < 0) return Error::New(std::string("length is invalid"));
  std::array<uint8_t, 4096> skip{};
  // The extra field is read and thrown away in pieces: a length of 5000 takes one read of 4096
  // bytes and one of 904. A length of zero skips the loop.
  for (int64_t left = *extra; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, skip.size()));
    if (Error e = cidr::ReadFull(in, std::span(skip.data(), n))) return failed(e);
    left -= static_cast<int64_t>(n);
  }
  if (Error e = kvx->FromKvx(in, *count)) return failed(e);
  return {};
}

Error domainStrategy::FromKvx(std::istream& in, int64_t count) {
  auto set = trie::ReadDomainSetBin(in);
  if (!set) return set.error();
  // The fields change only after the whole body was read, so a failed read leaves the strategy as
  // it was. The trie made by Reset is not needed, as the set arrives finished.
  domainTrie_.reset();
  domainSet_ = *set;
  count_ = count;
  return {};
}

Error domainStrategy::WriteKvx(std::ostream& out) const {
  // A list without a valid entry also ends here, because FinishInsert builds no set from an empty
  // trie.
  if (!domainSet_) return Error::New(std::string("nil domainSet"));
  return domainSet_->WriteBin(out);
}

void domainStrategy::DumpKvx(const std::function<bool(const std::string&)>& fn) const {
  if (!domainSet_) return;
  std::vector<std::string> patterns;
  domainSet_->Foreach([&](const std::string& p) {
    patterns.push_back(p);
    return true;
  });
  // The binary search below needs the sorted order, and the full list must be there before any
  // name can be judged as covered.
  std::sort(patterns.begin(), patterns.end());
  const auto implied = [&](const std::string& name) {
    return std::binary_search(patterns.begin(), patterns.end(), "+." + name);
  };
  for (const auto& p : patterns) {
    // With both b.c and +.b.c in the set, only +.b.c is passed to fn.
    if (implied(p)) continue;
    if (!fn(p)) return;
  }
}

Error ipcidrStrategy::FromKvx(std::istream& in, int64_t count) {
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return set.error();
  cidrSet_ = std::move(*set);
  count_ = count;
  return {};
}

Error ipcidrStrategy::WriteKvx(std::ostream& out) const {
  // An empty set is refused, not written as an empty body.
  if (cidrSet_.IsEmpty()) return Error::New(std::string("nil cidrSet"));
  return cidrSet_.WriteBin(out);
}

void ipcidrStrategy::DumpKvx(const std::function<bool(const std::string&)>& fn) const {
  cidrSet_.Foreach([&](const netip::Prefix& p) { return fn(p.String()); });
}

}  // namespace core::rules::provider
