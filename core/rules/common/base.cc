/*
 * Splits a rule line into keyword, payload, target and parameters, and gives SyncRule its
 * awaitable Match. ParseRulePayload cuts the line at every comma and trims spaces from the pieces;
 * the keyword then decides how they are put together again.
 */
#include "core/rules/common/base.h"

#include <algorithm>

namespace core::rules::common {

const Error ErrPayloadRule = Error::New("payloadRule error");

// Wraps the synchronous MatchMetadata and never suspends; the helper is not used.
boost::asio::awaitable<RuleMatch> SyncRule::Match(std::shared_ptr<Metadata> metadata, const RuleMatchHelper&) {
  co_return RuleMatch{MatchMetadata(*metadata), Adapter()};
}

namespace {

std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool PayloadKeepsCommas(std::string_view keyword) {
  // Payloads of these keywords may contain commas themselves, so they are joined again after the
  // split.
  static constexpr std::string_view kKeywords[] = {"AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX",
                                                   "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), keyword) != std::end(kKeywords);
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    pieces.push_back(TrimSpaces(line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload out;
  // Upper case as the rule language knows it: ASCII letters (every keyword is ASCII).
  out.keyword = Upper(pieces[0]);
  if (pieces.size() < 2) return out;
  if (PayloadKeepsCommas(out.keyword)) {
    size_t end = pieces.size();
    // The target is the last piece: "AND,((A,b),(C,d)),X" gives target "X" and payload
    // "((A,b),(C,d))". Spaces next to commas are lost.
    if (needTarget) out.target = pieces[--end];
    for (size_t i = 1; i < end; ++i) {
      if (i > 1) out.payload.push_back(',');
      out.payload += pieces[i];
    }
    return out;
  }
  // MATCH has no payload, so its second piece is the target even when needTarget is false.
  if (out.keyword == "MATCH") {
    out.target = pieces[1];
    return out;
  }
  out.payload = pieces[1];
  size_t next = 2;
  if (needTarget) {
    if (pieces.size() > 2) out.target = pieces[2];
    // Parameters start after the target, or at the third piece when no target is expected.
    next = 3;
  }
  for (size_t i = next; i < pieces.size(); ++i) out.params.push_back(pieces[i]);
  return out;
}

}  // namespace core::rules::common
