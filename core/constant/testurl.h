// The process-wide default test URL: groups and providers without a test URL of
// their own use it. The control layer replaces it before each configuration build.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace core::constant {

// The built-in test URL, the default until the control layer sets another.
inline constexpr std::string_view kBuiltinTestURL = "https://www.gstatic.com/generate_204";

namespace testurl_detail {
inline std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
inline std::string& Value() {
  static std::string v{kBuiltinTestURL};
  return v;
}
}  // namespace testurl_detail

inline std::string DefaultTestURL() {
  std::lock_guard lk(testurl_detail::Mu());
  return testurl_detail::Value();
}

inline void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(testurl_detail::Mu());
  testurl_detail::Value() = std::move(url);
}

}  // namespace core::constant
