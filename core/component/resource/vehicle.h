// Where provider content comes from: a local file, or a URL with a local copy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/httpclient/client.h"
#include "core/common/utils/hash.h"
#include "core/component/http/http.h"
#include "core/constant/provider/provider.h"

namespace core::resource {

template <class T>
using awaitable = network::awaitable<T>;

// The download validator kept per URL (the cache file's "etag" bucket).
struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  clock::WallTime Time{};
};

// The cache file's view of the validators; none installed means no conditional requests.
class ETagStore {
 public:
  virtual ~ETagStore() = default;
  virtual EtagWithHash GetETagWithHash(const std::string& url) = 0;
  virtual void SetETagWithHash(const std::string& url, const EtagWithHash& v) = 0;
};
// The cache file's validators, installed by the composition root (core/main)
// once the cache file exists.
void SetETagStore(std::shared_ptr<ETagStore> store);

// "etag-support": conditional downloads with If-None-Match.
void SetETag(bool on);
bool ETag();

// "size limit exceeded": a download larger than the vehicle's limit (nothing is adopted).
extern const Error ErrSizeLimitExceeded;

namespace detail {
// The whole file, or an error naming it.
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);
}  // namespace detail

// Writes a provider's local copy: folders are made 0700, the file is written 0600 to a
// temporary name beside it and then renamed over the old copy, so a reader never sees a
// half-written file.
Error safeWrite(const std::string& path, std::span<const uint8_t> bytes);

class FileVehicle final : public provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  awaitable<Result<provider::VehicleContent>> Read(Context ctx, utils::HashType oldHash) override;
  provider::VehicleType Type() const override { return provider::File; }
  std::string Url() const override { return "file://" + path_; }
  awaitable<Error> Write(std::vector<uint8_t> bytes) override;

 private:
  std::string path_;
};
std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

class HTTPVehicle final : public provider::Vehicle {
 public:
  using InRead = std::function<void(const httpclient::Response&)>;
  HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header,
              clock::Duration timeout, int64_t sizeLimit)
      : url_(std::move(url)), path_(std::move(path)), proxy_(std::move(proxy)), header_(std::move(header)),
        timeout_(timeout), sizeLimit_(sizeLimit) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  awaitable<Result<provider::VehicleContent>> Read(Context ctx, utils::HashType oldHash) override;
  provider::VehicleType Type() const override { return provider::HTTP; }
  std::string Url() const override { return url_; }
  awaitable<Error> Write(std::vector<uint8_t> bytes) override;
  void SetInRead(InRead hook);

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  http::HeaderMap header_;
  clock::Duration timeout_;
  int64_t sizeLimit_;
  std::mutex mu_;
  InRead inRead_;
};
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header, clock::Duration timeout, int64_t sizeLimit);

}  // namespace core::resource
