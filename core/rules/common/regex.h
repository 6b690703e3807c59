// Backtracking regular expressions (PCRE2) for DOMAIN-REGEX and the process
// regular-expression rules. A pattern is compiled once and matched from many
// threads at once, each with match data of its own. Every search runs under a
// match limit and a depth limit, so a pattern that backtracks catastrophically
// (downloaded rule sets, names chosen by clients) ends quickly and counts as no
// match instead of stalling the connection that asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::rules::common {

class Regexp {
 public:
  // Compiles with Unicode support; caseless ignores letter case. The error
  // reads "error parsing regexp: <reason> at offset <n>: `<pattern>`".
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern, bool caseless);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the pattern matches somewhere in text. A reached limit or any other
  // engine error is no match.
  bool MatchString(std::string_view text) const;
  // Every match in text replaced by target, in which $1 or ${1} stands for a
  // numbered group and ${name} for a named one ($$ for a dollar sign); an
  // unknown group or a reached limit is an error.
  Result<std::string> ReplaceAllString(std::string_view text, std::string_view target) const;
  // The pattern as written.
  const std::string& String() const { return source_; }

  // The limits every search runs under.
  static constexpr uint32_t kMatchLimit = 100000;
  static constexpr uint32_t kDepthLimit = 1000;

 private:
  struct Code;
  Regexp(std::string source, Code* code) : source_(std::move(source)), code_(code) {}
  std::string source_;
  Code* code_;
};

}  // namespace core::rules::common
