/*
 * Loads rule sets from files, downloads or the configuration itself and answers whether a
 * connection matches one of them. ParseRuleProvider decodes the settings and picks the source;
 * ParseRuleContent turns the bytes into a new strategy, by Reset, one Insert per entry and
 * FinishInsert for text, or through the binary reader. The provider keeps its current strategy in
 * a shared slot: a finished fetch replaces the strategy as a whole, while a match keeps the one it
 * loaded. A strategy must therefore be filled completely before it is put there.
 */
#include "core/rules/provider/provider.h"

#include "core/common/json/json.h"
#include "core/common/structure/structure.h"
#include "core/constant/adapters.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::rules::provider {

using boost::asio::awaitable;

// ---- text ------------------------------------------------------------------

namespace {

// The length of the Unicode white space character at the front of s, or 0.
size_t SpaceAtFront(std::string_view s) {
  // The bytes are read as unsigned, because a plain char may be negative and would then never
  // equal 0xC2 or its like.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0.
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..200A, 2028, 2029, 202F
  if (s.size() >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (s.size() >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  // Tries the last one, two and three bytes and accepts a length only if that whole tail is one
  // white space character. For "a" followed by C2 A0, the lone A0 gives 0, then C2 A0 gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Each round removes one character, so mixed runs of one, two and three byte spaces go as well.
  // The result is a view into the caller's text, and empty if there was nothing but space.
  for (size_t n; (n = SpaceAtFront(s)) != 0;) s.remove_prefix(n);
  for (size_t n; (n = SpaceAtBack(s)) != 0;) s.remove_suffix(n);
  return s;
}

// ---- strategies ---------------------------------------------------------------

void domainStrategy::Reset() {
  // Filling starts over: the trie collects the entries, and the old set is dropped so that nothing
  // matches until FinishInsert.
  domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  domainSet_.reset();
  count_ = 0;
}

void domainStrategy::Insert(std::string_view entry) {
  // The trie is absent before the first Reset and after FinishInsert.
  if (!domainTrie_) domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  // An entry with a slash never reaches the trie. A refused entry is logged and left out of the
  // count, and the remaining entries still load.
  if (entry.find('/') != std::string_view::npos || domainTrie_->Insert(entry, trie::Empty{})) {
    log::Warnln("invalid domain:[%s]", std::string(entry));
    return;
  }
  ++count_;
}

void domainStrategy::FinishInsert() {
  // The trie serves only for building; matching reads the set made from it. With no valid entry no
  // set is made, and after a Reset the strategy then matches nothing.
  if (domainTrie_ && !domainTrie_->IsEmpty()) domainSet_ = trie::NewDomainSet(*domainTrie_);
  domainTrie_.reset();
}

bool domainStrategy::MatchMetadata(const constant::Metadata& m) const {
  return domainSet_ && domainSet_->Has(m.RuleHost());
}

awaitable<bool> domainStrategy::Match(std::shared_ptr<constant::Metadata> m, const constant::RuleMatchHelper&) const {
  co_return MatchMetadata(*m);
}

void ipcidrStrategy::Reset() {
  cidrSet_ = cidr::IpCidrSet();
  count_ = 0;
}

void ipcidrStrategy::Insert(std::string_view entry) {
  // The call returns an error when the entry is refused, so the true branch is the failure.
  if (cidrSet_.AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[%s]", std::string(entry));
    return;
  }
  ++count_;
}

bool ipcidrStrategy::MatchMetadata(const constant::Metadata& m) const {
  // Without a valid destination address the answer is no, which is the case for a host that is not
  // resolved yet.
  return !cidrSet_.IsEmpty() && m.DstIP.IsValid() && cidrSet_.IsContain(m.DstIP);
}

awaitable<bool> ipcidrStrategy::Match(std::shared_ptr<constant::Metadata> m,
                                      const constant::RuleMatchHelper& helper) const {
  // Awaited before the test, so that an address the callback puts into the record is seen by
  // MatchMetadata. The callback may be empty; then the record is judged as it is.
  if (helper.ResolveIP) co_await helper.ResolveIP();
  co_return MatchMetadata(*m);
}

void classicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void classicalStrategy::Insert(std::string_view entry) {
  // Entries of a set are cut without a target, unlike the lines of the main rule list.
  const common::RulePayload p = common::ParseRulePayload(entry, false);
  // Starts out as the refusal and is replaced only for permitted keywords. MATCH, RULE-SET and
  // SUB-RULE keep it; the null passed below is the sub-rule table, which ParseRule uses for
  // SUB-RULE alone.
  Result<constant::RulePtr> rule = Errorf("unsupported rule type on classical rule-set: %s", p.keyword);
  if (p.keyword != "MATCH" && p.keyword != "RULE-SET" && p.keyword != "SUB-RULE") {
    // An empty parser function would throw when called, so it is turned into an ordinary error.
    rule = parse_ ? parse_(p.keyword, p.payload, p.target, p.params, nullptr)
                  : Result<constant::RulePtr>(Error::New(std::string("no rule parser")));
  }
  if (!rule) {
    log::Warnln("parse classical rule [%s] error: %s", std::string(entry), rule.error());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

awaitable<bool> classicalStrategy::Match(std::shared_ptr<constant::Metadata> m,
                                         const constant::RuleMatchHelper& helper) const {
  // The rules are tried one after another in list order. The first hit ends the search, so the
  // lookups of later rules are not started.
  for (const auto& rule : rules_) {
    const constant::RuleMatch r = co_await rule->Match(m, helper);
    if (r.matched) co_return true;
  }
  co_return false;
}

bool classicalStrategy::MatchMetadata(const constant::Metadata& m) const {
  // Without callbacks only the rules decided on the record alone can answer.
  for (const auto& rule : rules_) {
    // Rules that are not of this class are passed over, so false can also mean that the answer
    // needs the asynchronous Match.
    if (const auto* s = dynamic_cast<const common::SyncRule*>(rule.get()); s && s->MatchMetadata(m)) return true;
  }
  return false;
}

StrategyPtr NewStrategy(cp::RuleBehavior behavior, const ParseRuleFunc& parse) {
  if (behavior == cp::Domain) return std::make_shared<domainStrategy>();
  if (behavior == cp::IPCIDR) return std::make_shared<ipcidrStrategy>();
  // Any behaviour other than the two above lands here. This is the only strategy that needs the
  // rule parser.
  return std::make_shared<classicalStrategy>(parse);
}

// ---- content ---------------------------------------------------------------

namespace {

// The first text of "payload", else of "rules"; whether the document parsed.
bool FirstEntry(const std::string& doc, std::optional<std::string>& entry) {
  auto v = structure::ParseYAML(doc);
  if (!v || !v->IsMap()) return false;
  entry.reset();
  // "payload" wins over "rules". A null or empty list moves on to the next key, while a value that
  // is no list, or a first element that is no text, makes the document invalid.
  for (const char* key : {"payload", "rules"}) {
    const structure::Value* list = v->Find(key);
    if (list == nullptr || list->IsNull()) continue;
    if (!list->IsList()) return false;
    if (list->AsList().empty()) continue;
    const structure::Value& first = list->AsList().front();
    if (!first.IsString()) return false;
    entry = first.AsString();
    break;
  }
  return true;
}

bool HasEntries(const std::string& doc) {
  std::optional<std::string> entry;
  // An empty text counts as an entry here, which the head test in ParseRuleContent relies on.
  return FirstEntry(doc, entry) && entry.has_value();
}

}  // namespace

Result<StrategyPtr> ParseRuleContent(std::span<const uint8_t> content, cp::RuleBehavior behavior,
                                     cp::RuleFormat format, const ParseRuleFunc& parse) {
  // A new strategy is filled on each call, so an error halfway leaves the one in use untouched.
  StrategyPtr s = NewStrategy(behavior, parse);
  s->Reset();
  if (format == cp::KvxRule) {
    // The binary reader sets the entries and the count itself, so this path needs neither Insert
    // nor FinishInsert.
    if (Error e = rulesKvxParse(content, *s)) return e;
    return s;
  }
  if (format != cp::TextRule && format != cp::YamlRule) return Error::New(std::string("invalid format"));
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  std::string buffer;  // the head line, then head and one entry line
  bool haveHead = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    // The line keeps its newline, because YAML lines are joined to the head further down. At least
    // one byte is left here, so line.back() is valid.
    end = last ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    // The last line has been reached without a head and without a newline, so no entry can follow.
    if (format == cp::YamlRule && !haveHead && last && line.back() != '\n')
      return Error::New(std::string("file must have a `payload` field"));
    const std::string_view trimmed = TrimUnicodeSpace(line);
    std::string entry;
    if (format == cp::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      entry = std::string(trimmed);
    } else {
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      if (!haveHead) {
        buffer.assign(line);
        // A line is the head if an appended list item makes it a document with an entry.
        // "payload:" followed by "  - ''" gives one empty text and passes; "name: x" does not.
        if (HasEntries(buffer + "  - ''")) {
          haveHead = true;
        } else {
          buffer.clear();
        }
        continue;
      }
      // Each entry line is parsed together with the head alone, then the buffer is cut back to the
      // head. "payload:" plus "  - 'a.com'" yields a.com. The document is never parsed as a whole,
      // so a malformed line loses only itself.
      const size_t headLen = buffer.size();
      buffer.append(line);
      std::optional<std::string> first;
      const bool ok = FirstEntry(buffer, first);
      buffer.resize(headLen);
      if (!ok || !first) continue;
      entry = std::move(*first);
    }
    // A quoted empty item in YAML gives an empty text, which is dropped without a warning.
    if (!entry.empty()) s->Insert(entry);
  }
  s->FinishInsert();
  return s;
}

// ---- providers ---------------------------------------------------------------

int64_t baseProvider::Count() const {
  auto s = strategy_.Load();
  return s ? s->Count() : 0;
}

awaitable<bool> baseProvider::Match(constant::MetadataPtr metadata, constant::RuleMatchHelper helper) {
  // The local handle keeps this strategy alive across the await, even if an update replaces it
  // meanwhile.
  auto s = strategy_.Load();
  if (!s) co_return false;
  co_return co_await s->Match(std::move(metadata), helper);
}

namespace {

std::string TimeText(clock::WallTime t) {
  // A zero time stands for no update yet and is written as a fixed text instead of the year 1970.
  return t.time_since_epoch().count() == 0 ? std::string("0001-01-01T00:00:00Z") : constant::FormatRFC3339Nano(t);
}

void WriteCommon(json::Writer& w, const baseProvider& p, std::string_view format) {
  w.Key("behavior").String(p.Behavior().String());
  w.Key("format").String(format);
  w.Key("name").String(p.Name());
  w.Key("ruleCount").Int(p.Count());
  w.Key("type").String(p.Type().String());
  w.Key("vehicleType").String(p.VehicleType().String());
}

}  // namespace

Result<cp::RuleProviderPtr> NewRuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format,
                                               clock::Duration interval, cp::VehiclePtr vehicle,
                                               resource::BundleFile bundle, ParseRuleFunc parse,
                                               const std::vector<std::string>& payload) {
  StrategyPtr first = NewStrategy(behavior, parse);
  // Entries from the configuration make the provider usable before its first fetch; the first
  // fetched strategy then replaces them.
  if (!payload.empty()) {
    first->Reset();
    for (const auto& e : payload)
      if (!e.empty()) first->Insert(e);
    first->FinishInsert();
  }
  auto p = std::make_shared<RuleSetProvider>(behavior, format, std::move(first));
  // The fetcher's task holds the provider only weakly: dropping the last handle
  // closes the fetcher.
  std::weak_ptr<RuleSetProvider> weak = p;
  // Captures copies and no provider, so parsing does not depend on the provider being alive.
  auto parser = [behavior, format, parse](std::span<const uint8_t> bytes) {
    return ParseRuleContent(bytes, behavior, format, parse);
  };
  // Set after construction, because the callback needs a weak handle to the finished provider.
  p->fetcher_ = resource::Fetcher<StrategyPtr>::New(name, interval, std::move(vehicle), std::move(bundle),
                                                    std::move(parser), [weak](const StrategyPtr& s) {
                                                      // If the provider is already gone, the new strategy
                                                      // is dropped. Otherwise self keeps it alive until
                                                      // the callback returns.
                                                      auto self = weak.lock();
                                                      if (!self) return;
                                                      // The strategy is stored before the event goes out,
                                                      // so listeners that query the provider find the new
                                                      // rules. There may be no tunnel yet, in which case
                                                      // no one is told.
                                                      self->setStrategy(s);
                                                      if (auto t = cp::Tunnel())
                                                        t->RuleUpdateCallback().Emit(cp::RuleProviderPtr(self));
                                                    });
  return cp::RuleProviderPtr(p);
}

awaitable<Error> RuleSetProvider::Initial() {
  // Holds the provider, and with it the fetcher, until the awaited call is done, even if the
  // caller drops its handle. The strategy itself arrives through the fetcher's callback, so only
  // the error is returned.
  auto self = shared_from_this();
  auto r = co_await fetcher_->Initial();
  co_return r ? Error() : r.error();
}

awaitable<Error> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  co_return r ? Error() : r.error();
}

awaitable<Error> RuleSetProvider::SideUpdate(std::vector<uint8_t> bytes) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  co_return r ? Error() : r.error();
}

Result<std::string> RuleSetProvider::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  WriteCommon(w, *this, format_.String());
  w.Key("updatedAt").String(TimeText(UpdatedAt()));
  w.EndObject();
  return w.Take();
}

InlineProvider::InlineProvider(std::string name, cp::RuleBehavior behavior, StrategyPtr filled,
                               std::vector<std::string> payload)
    : baseProvider(behavior, std::move(filled)), name_(std::move(name)),
      updateAt_(clock::Now().time_since_epoch().count()), payload_(std::move(payload)) {}

awaitable<Error> InlineProvider::Update() {
  // The entries are fixed in the configuration, so an update has nothing to load and just moves
  // the time stamp.
  updateAt_.Store(clock::Now().time_since_epoch().count());
  co_return Error();
}

Result<std::string> InlineProvider::MarshalJSON() const {
  json::Writer w;
  w.BeginObject();
  // Inline entries come from the configuration and have no file format, so the field stays empty.
  WriteCommon(w, *this, "");
  w.Key("updatedAt").String(TimeText(clock::WallTime(clock::Duration(updateAt_.Load()))));
  // The key is left out when there are no entries. Otherwise the original texts are listed,
  // including refused ones, so the list can be longer than ruleCount.
  if (!payload_.empty()) {
    w.Key("payload").BeginArray();
    for (const auto& e : payload_) w.String(e);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

cp::RuleProviderPtr NewInlineProvider(std::string name, cp::RuleBehavior behavior,
                                      const std::vector<std::string>& payload, ParseRuleFunc parse) {
  StrategyPtr s = NewStrategy(behavior, parse);
  s->Reset();
  // The strategy is filled before the provider exists, so it can match at once and has no first
  // load to wait for.
  for (const auto& e : payload)
    if (!e.empty()) s->Insert(e);
  s->FinishInsert();
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(s), payload);
}

// ---- configuration -----------------------------------------------------------

namespace {

// The settings of one provider as decoded from the configuration. Type selects which of them
// count: Path for file, URL, Proxy, Header and SizeLimit for http with Path optional, and Payload
// alone for inline.
struct ruleProviderSchema {  // NOLINT: the system's name
  static constexpr std::string_view kTypeName = "provider.ruleProviderSchema";
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  // Ties each field to its key in the configuration, which can differ from the field name, as with
  // size-limit and path-in-bundle.
  static void DescribeFields(structure::FieldList<ruleProviderSchema>& f) {
    f.Add("Type", R"(provider:"type")", &ruleProviderSchema::Type);
    f.Add("Behavior", R"(provider:"behavior")", &ruleProviderSchema::Behavior);
    f.Add("Path", R"(provider:"path,omitempty")", &ruleProviderSchema::Path);
    f.Add("URL", R"(provider:"url,omitempty")", &ruleProviderSchema::URL);
    f.Add("Proxy", R"(provider:"proxy,omitempty")", &ruleProviderSchema::Proxy);
    f.Add("Format", R"(provider:"format,omitempty")", &ruleProviderSchema::Format);
    f.Add("Interval", R"(provider:"interval,omitempty")", &ruleProviderSchema::Interval);
    f.Add("SizeLimit", R"(provider:"size-limit,omitempty")", &ruleProviderSchema::SizeLimit);
    f.Add("Payload", R"(provider:"payload,omitempty")", &ruleProviderSchema::Payload);
    f.Add("Header", R"(provider:"header,omitempty")", &ruleProviderSchema::Header);
    f.Add("PathInBundle", R"(provider:"path-in-bundle,omitempty")", &ruleProviderSchema::PathInBundle);
  }
};

Result<std::string> SafePath(const std::string& path) {
  // The path is resolved first, so the check judges the location that will really be used and not
  // the text in the configuration.
  const std::string resolved = constant::Path().Resolve(path);
  if (!constant::Path().IsSafePath(resolved)) return constant::Path().ErrNotSafePath(resolved);
  return resolved;
}

}  // namespace

Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Value& mapping, ParseRuleFunc parse,
                                              BundleOpenerFactory bundles) {
  ruleProviderSchema schema;
  if (Error e = structure::ProviderDecoder().Decode(mapping, &schema)) return e;
  auto behavior = cp::ParseBehavior(schema.Behavior);
  if (!behavior) return behavior.error();
  // Checked before the type is looked at, so a bad format is an error even for an inline provider,
  // which does not use it.
  auto format = cp::ParseRuleFormat(schema.Format);
  if (!format) return format.error();
  cp::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return path.error();
    vehicle = resource::NewFileVehicle(*path);
  } else if (schema.Type == "http") {
    // Without a configured path the local copy is named after a hash of the URL. A configured path
    // replaces it, but only after passing SafePath.
    std::string path = constant::Path().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return safe.error();
      path = *safe;
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, path, schema.Proxy, schema.Header, std::chrono::seconds(20),
                                       schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns early: an inline provider needs no vehicle, interval or bundle.
    return NewInlineProvider(std::move(name), *behavior, schema.Payload, std::move(parse));
  } else {
    return Errorf("unsupported vehicle type: %s", schema.Type);
  }
  resource::BundleFile bundle;
  // The factory may be empty; the bundle then stays empty as well.
  if (!schema.PathInBundle.empty() && bundles) bundle = bundles(schema.PathInBundle);
  // A negative interval is raised to zero, so -5 acts like 0. The payload is passed along as the
  // content to start with.
  return NewRuleSetProvider(std::move(name), *behavior, *format, std::chrono::seconds(std::max(0, schema.Interval)),
                            std::move(vehicle), std::move(bundle), std::move(parse), schema.Payload);
}

}  // namespace core::rules::provider
