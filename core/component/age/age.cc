/*
 * Sends armored input through key parsing, armor removal and decryption in turn; the first step
 * that fails supplies the error.
 */
#include "core/component/age/age.h"

#include <vector>

#include "core/component/age/format.h"

namespace core::age {
namespace {

Result<std::vector<X25519Identity>> parseIdentities(const std::string& text) { return ParseIdentities(text); }

}  // namespace

Result<std::string> DecryptBytes(std::string_view input, std::span<const std::string> secretKeys) {
  if (input.size() < kArmorHeader.size() || !input.starts_with(kArmorHeader)) return std::string(input);
  std::vector<X25519Identity> identities;
  // Every text is parsed before the file is touched, so one bad text fails the call even if
  // another holds the right key.
  for (const std::string& text : secretKeys) {
    auto ids = parseIdentities(text);
    if (!ids.ok()) return ids.error();
    for (auto& id : *ids) identities.push_back(std::move(id));
  }
  if (identities.empty()) return ErrNoIdentities;
  auto file = Dearmor(input);
  if (!file.ok()) return file.error();
  return Decrypt(*file, identities);
}

// A text without a single identity counts as a failure too, while an empty span gives no error.
Error VeritySecretKeys(std::span<const std::string> secretKeys) {
  for (const std::string& text : secretKeys) {
    auto ids = parseIdentities(text);
    if (!ids.ok()) return ids.error();
  }
  return {};
}

}  // namespace core::age
