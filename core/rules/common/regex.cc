// Compiles patterns with PCRE2 and runs searches and replacements on them under fixed limits. A
// compiled pattern is const and owns its code until the destructor. Searches share one context
// that holds the limits, while match data belongs to the calling thread, so a pattern needs no
// lock. The width macro must stand before the include of pcre2.h, which maps the unsuffixed names
// to the 8-bit library by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/rules/common/regex.h"

#include <pcre2.h>

namespace core::rules::common {

struct Regexp::Code {
  pcre2_code* code = nullptr;
};

namespace {

// One match context with the limits, made once and only read afterwards.
pcre2_match_context* Limits() {
  // The language runs this initialiser once even when several threads arrive together.
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, Regexp::kMatchLimit);
    pcre2_set_depth_limit(c, Regexp::kDepthLimit);
    return c;
  }();
  return ctx;
}

// Match data of this thread; one pair is enough to learn whether a match exists.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, bool caseless) {
  // With PCRE2_MATCH_INVALID_UTF a text holding broken UTF-8 can still match in its valid parts;
  // without it such a text would give an error, which MatchString reads as no match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                   &offset, nullptr);
  if (code == nullptr) {
    return Errorf("error parsing regexp: %s at offset %d: `%s`", ErrorText(err), static_cast<int64_t>(offset),
                  std::string(pattern));
  }
  // The JIT honours the match limit; without it (no JIT on this machine) the
  // interpreter honours both limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto* c = new Code{code};
  return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), c));
}

Regexp::~Regexp() {
  pcre2_code_free(code_->code);
  delete code_;
}

bool Regexp::MatchString(std::string_view text) const {
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             ThreadMatchData(), Limits());
  // Zero also means a match: pcre2_match returns it when the pattern has more groups than the
  // match data has pairs, as (a)b does here with its single pair.
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view text, std::string_view target) const {
  std::string out(text.size() + target.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE outLen = out.size();
    const int rc = pcre2_substitute(
        code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, Limits(),
        reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()),
        &outLen);
    // For ten times "a", each replaced by "bbbb", the first buffer has 10+4+16 = 30 bytes. PCRE2
    // asks for 41, the ending zero included, so the second attempt gets 42 and succeeds.
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(outLen + 1, '\0');  // outLen is the room needed
      continue;
    }
    if (rc < 0) return Error::New(ErrorText(rc));
    // On success outLen leaves out the ending zero, so this cuts off both the zero and the spare
    // room.
    out.resize(outLen);
    return out;
  }
  return Error::New(std::string("replacement does not fit"));
}

}  // namespace core::rules::common
