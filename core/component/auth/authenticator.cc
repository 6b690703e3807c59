/*
 * Checks local users against a hash map filled once in the constructor; nothing changes it
 * afterwards, so Verify and Users are plain reads.
 */
#include "core/component/auth/authenticator.h"

#include <openssl/crypto.h>

#include <unordered_map>

namespace core::auth {
namespace {

class inMemoryAuthenticator final : public Authenticator {  // NOLINT: the system's name
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  bool Verify(std::string_view user, std::string_view pass) const override {
    // The map is keyed by std::string, so the view is copied for the lookup.
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    // CRYPTO_memcmp reads want.size() bytes from both sides, so the lengths must match first:
    // "secre" against "secret" is refused here.
    if (want.size() != pass.size()) return false;
    return CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
  }
  std::vector<std::string> Users() const override { return usernames_; }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

}  // namespace

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const inMemoryAuthenticator>(users);
}

}  // namespace core::auth
