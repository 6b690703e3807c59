/*
 * Walks a configuration value and a type description side by side and writes the result into an
 * untyped target through the function pointers in TypeInfo. Decoder::decode picks a routine by the
 * target's kind, and lists, maps and records call back into it for their parts with a longer name
 * for error texts. Lists stop at the first bad element, whereas maps and records go on and join
 * their errors with commas. Targets are written as decoding goes, so after an error they may be
 * partly filled. Decoders hold only their options, and the shared ones at the end are handed out
 * as const references.
 */
#include "core/common/structure/structure.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "core/common/structure/numbers.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/utils.h"

namespace core::structure {

// Reads pair by pair until the name equals key. A pair without a colon followed by a quote, or
// without a closing quote, ends the search with "", so pairs after it are not reached.
std::string FieldInfo::TagValue(std::string_view key) const {
  // key:"value" pairs separated by spaces, as struct tags are written.
  std::string_view s = tag;
  while (!s.empty()) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s[colon + 1] != '"') return "";
    const std::string_view name = s.substr(0, colon);
    // Skips the name, the colon and the opening quote, so s starts at the value.
    s.remove_prefix(colon + 2);
    std::string value;
    size_t i = 0;
    for (; i < s.size() && s[i] != '"'; ++i) {
      // A backslash makes the next character literal, so \" does not end the value. No escape is
      // translated: \n yields a plain n.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i];
    }
    if (i >= s.size()) return "";
    s.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return "";
}

std::string DashKeys(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

namespace {

Error Unconvertible(const std::string& name, const TypeInfo& t, const Value& in) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", name, t.name, in.TypeName());
}

Error CannotParse(const std::string& name, const Error& reason) {
  return Errorf("cannot parse '%s' as int: %s", name, reason);
}

Error Joined(const std::vector<std::string>& texts) {
  // The default Error tests as false, which callers take as success.
  if (texts.empty()) return {};
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  return Error::New(std::move(out));
}

// A floating-point input into an unsigned target reaches the whole 64-bit range.
uint64_t FloatToUint(double f) {
  // 2^63 is exact as a double. The range is checked before each cast because converting an
  // out-of-range double to an integer is undefined in C++.
  constexpr double two63 = 9223372036854775808.0;
  if (std::isnan(f)) return 0;
  if (f < 0) {
    if (f <= -two63) return uint64_t{1} << 63;
    // Truncates toward zero, then wraps modulo 2^64: -1.5 becomes -1 and then
    // 18446744073709551615.
    return static_cast<uint64_t>(static_cast<int64_t>(f));
  }
  if (f < two63) return static_cast<uint64_t>(f);
  if (f >= 2 * two63) return UINT64_MAX;
  // The lower 63 bits are converted apart and the top bit is put back: 2^63 + 2048 leaves 2048,
  // and the OR gives 9223372036854777856.
  return static_cast<uint64_t>(f - two63) | (uint64_t{1} << 63);
}

// Clamps to the int64_t limits and maps NaN to 0. The bounds differ on purpose: -2^63 fits and may
// be cast, 2^63 does not.
int64_t FloatToInt(double f) {
  constexpr double two63 = 9223372036854775808.0;
  if (std::isnan(f)) return 0;
  if (f >= two63) return INT64_MAX;
  if (f < -two63) return INT64_MIN;
  return static_cast<int64_t>(f);
}

}  // namespace

std::optional<std::string> Decoder::textOf(const Value& in) const {
  switch (in.type()) {
    case Value::Type::String:
      return in.AsString();
    case Value::Type::Int:
      if (option_.Weak) return std::to_string(in.AsInt());
      break;
    case Value::Type::Uint:
      if (option_.Weak) return std::to_string(in.AsUint());
      break;
    case Value::Type::Float:
      // Numbers take the exponent form, so 1.5 becomes "1.5E+00". The float32 flag keeps the
      // digits as short as the input's own precision allows.
      if (option_.Weak) return FormatFloatExp(in.AsFloat(), in.IsFloat32());
      break;
    default:
      break;
  }
  return std::nullopt;
}

Error Decoder::decode(const std::string& name, const Value& input, const TypeInfo& type, void* target) const {
  // Null succeeds without touching the target, so a default already there survives.
  if (input.IsNull()) return {};
  const TypeInfo* t = &type;
  void* out = target;
  // Each turn strips one pointer level. The self-reading check sits inside the loop so that a
  // pointer to such a type reaches it too.
  for (;;) {
    if (t->unmarshalText != nullptr) {
      if (auto text = textOf(input)) {
        if (Error e = t->unmarshalText(out, *text)) return Errorf("cannot parse '%s' as %s: %s", name, t->name, e);
        return {};
      }
    }
    switch (t->kind) {
      case Kind::Bool:
        return decodeBool(name, input, *t, out);
      case Kind::Int:
        return decodeInt(name, input, *t, out);
      case Kind::Uint:
        return decodeUint(name, input, *t, out);
      case Kind::Float:
        return decodeFloat(name, input, *t, out);
      case Kind::String:
        // Types that only read themselves from text have this kind but no setString. They get here
        // when textOf yields nothing, for example for a list or, without weak typing, a number.
        if (t->setString == nullptr) return Unconvertible(name, *t, input);
        return decodeString(name, input, *t, out);
      case Kind::Slice:
        return decodeSlice(name, input, *t, out);
      case Kind::Map:
        return decodeMap(name, input, *t, out);
      case Kind::Struct:
        return decodeStruct(name, input, *t, out);
      case Kind::Interface:
        t->setValue(out, input);
        return {};
      case Kind::Ptr:
        // Makes the pointee before its value is decoded, so a failed decode can still leave a
        // non-null pointer behind.
        out = t->ptrMake(out);
        t = t->elem;
        continue;
    }
    return Errorf("type %s not support", t->kindName);
  }
}

Error Decoder::decodeBool(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  switch (in.type()) {
    case Value::Type::Bool:
      t.setBool(out, in.AsBool());
      return {};
    case Value::Type::Int:
      if (!option_.Weak) break;
      t.setBool(out, in.AsInt() != 0);
      return {};
    case Value::Type::Uint:
      if (!option_.Weak) break;
      t.setBool(out, in.AsUint() != 0);
      return {};
    default:
      break;
  }
  return Unconvertible(name, t, in);
}

Error Decoder::decodeInt(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  switch (in.type()) {
    case Value::Type::Int:
      // setInt wraps to the target's width without an error: 300 into an 8-bit field is stored as
      // 44. Only text input is checked against t.bits.
      t.setInt(out, in.AsInt());
      return {};
    case Value::Type::Uint:
      if (!option_.Weak) break;
      t.setInt(out, static_cast<int64_t>(in.AsUint()));
      return {};
    case Value::Type::Float:
      if (!option_.Weak) break;
      t.setInt(out, FloatToInt(in.AsFloat()));
      return {};
    case Value::Type::String: {
      if (!option_.Weak) break;
      auto v = ParseIntText(in.AsString(), t.bits);
      if (!v) return CannotParse(name, v.error());
      t.setInt(out, *v);
      return {};
    }
    default:
      break;
  }
  return Unconvertible(name, t, in);
}

Error Decoder::decodeUint(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  switch (in.type()) {
    case Value::Type::Int:
      if (!option_.Weak) break;
      // A negative input wraps: -1 becomes 2^64 - 1, which setUint cuts to 65535 for a 16-bit
      // target.
      t.setUint(out, static_cast<uint64_t>(in.AsInt()));
      return {};
    case Value::Type::Uint:
      t.setUint(out, in.AsUint());
      return {};
    case Value::Type::Float:
      if (!option_.Weak) break;
      t.setUint(out, FloatToUint(in.AsFloat()));
      return {};
    case Value::Type::String: {
      if (!option_.Weak) break;
      auto v = ParseUintText(in.AsString(), t.bits);
      if (!v) return CannotParse(name, v.error());
      t.setUint(out, *v);
      return {};
    }
    default:
      break;
  }
  return Unconvertible(name, t, in);
}

Error Decoder::decodeFloat(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  switch (in.type()) {
    case Value::Type::Int:
      if (!option_.Weak) break;
      t.setFloat(out, static_cast<double>(in.AsInt()));
      return {};
    case Value::Type::Uint:
      t.setFloat(out, static_cast<double>(in.AsUint()));
      return {};
    case Value::Type::Float:
      t.setFloat(out, in.AsFloat());
      return {};
    case Value::Type::String: {
      if (!option_.Weak) break;
      auto v = ParseFloatText(in.AsString(), t.bits);
      if (!v) return CannotParse(name, v.error());
      t.setFloat(out, *v);
      return {};
    }
    default:
      break;
  }
  return Unconvertible(name, t, in);
}

Error Decoder::decodeString(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  if (auto text = textOf(in)) {
    t.setString(out, std::move(*text));
    return {};
  }
  return Unconvertible(name, t, in);
}

Error Decoder::decodeSlice(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  // setBytes exists only for lists of unsigned char. Text for another list type falls through to
  // the error below and is not wrapped into a one-element list.
  if (in.IsString() && t.setBytes != nullptr) {
    auto bytes = utils::DecodeBase64(in.AsString());
    if (!bytes) return Errorf("try decode '%s' by base64 error: %w", name, bytes.error());
    t.setBytes(out, std::move(*bytes));
    return {};
  }
  if (!in.IsList()) return Errorf("'%s' is not a slice", name);
  const List& list = in.AsList();
  // Comes after the type check, so an input of the wrong type leaves the old list in place, while
  // a real list replaces it even when empty.
  t.sliceReset(out, list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    void* elem = t.sliceAppend(out);
    const std::string elemName = Sprintf("%s[%d]", name, i);
    if (list[i].IsNull()) {
      // The zero element is already appended, so skipping a null keeps later elements at their
      // input positions. Without weak typing only maps and lists may be null.
      if (option_.Weak || t.elem->kind == Kind::Map || t.elem->kind == Kind::Slice) continue;
      return Errorf("'%s' can not be null", elemName);
    }
    if (Error e = decode(elemName, list[i], *t.elem, elem)) return e;
  }
  return {};
}

Error Decoder::decodeMap(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  if (!in.IsMap()) return Errorf("'%s' expected a map, got '%s'", name, in.KindName());
  return decodeMapFromMap(name, in.AsMap(), t, out);
}

// Adds to the map already in out: old entries stay unless the input has the same key. An entry
// that fails is reported and left out, and the others are still stored.
Error Decoder::decodeMapFromMap(const std::string& name, const Map& in, const TypeInfo& t, void* out) const {
  std::vector<std::string> errs;
  for (const auto& [k, v] : in) {
    const std::string entryName = Sprintf("%s[%s]", name, k.String());
    // Key and element are built in holders of their own and moved into the map only once both have
    // decoded.
    std::shared_ptr<void> key = t.newKey();
    if (Error e = decode(entryName, k, *t.key, key.get())) {
      errs.emplace_back(e.Text());
      continue;
    }
    if (v.IsNull()) {
      errs.push_back(Sprintf("filed %s invalid", entryName));
      continue;
    }
    std::shared_ptr<void> elem = t.newElem();
    if (Error e = decode(entryName, v, *t.elem, elem.get())) {
      errs.emplace_back(e.Text());
      continue;
    }
    t.mapStore(out, key.get(), elem.get());
  }
  return Joined(errs);
}

Error Decoder::decodeStruct(const std::string& name, const Value& in, const TypeInfo& t, void* out) const {
  if (!in.IsMap()) return Errorf("'%s' expected a map, got '%s'", name, in.KindName());
  return decodeStructFromMap(name, in.AsMap(), t, out);
}

namespace {

// A field paired with its address inside the target and its type, both taken after a set pointer
// to a record has been followed.
struct Collected {
  const FieldInfo* field;
  void* target;
  const TypeInfo* type;
};

bool HasOption(std::string_view tagValue, std::string_view option, std::string_view other) {
  // The first of the two options met decides.
  size_t start = tagValue.find(',');
  // Starts at the first comma because the text before it is the key name. For ",remain,squash" a
  // query for squash meets remain first and returns false, so a field never counts as both.
  while (start != std::string_view::npos) {
    const size_t end = tagValue.find(',', start + 1);
    const std::string_view part = tagValue.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    if (part == option) return true;
    if (part == other) return false;
    start = end;
  }
  return false;
}

bool HasOmitEmpty(std::string_view tagValue) {
  size_t start = tagValue.find(',');
  while (start != std::string_view::npos) {
    const size_t end = tagValue.find(',', start + 1);
    if (tagValue.substr(start + 1, end == std::string_view::npos ? end : end - start - 1) == "omitempty") return true;
    start = end;
  }
  return false;
}

}  // namespace

// Works in stages: flatten squashed records into one field list, match each field to an input
// entry, pass unused entries to the remain field, then report required fields that had no entry.
Error Decoder::decodeStructFromMap(const std::string& name, const Map& in, const TypeInfo& t, void* out) const {
  std::vector<std::string> errs;
  // Tracks entries by position in the input, which also covers keys that are not strings.
  std::vector<bool> used(in.size(), false);
  std::set<std::string> unset;

  // Fields breadth-first: the record's own, then those of its squashed records, level by level.
  std::vector<Collected> fields;
  std::optional<Collected> remain;
  std::deque<std::pair<const TypeInfo*, void*>> queue{{&t, out}};
  while (!queue.empty()) {
    auto [type, record] = queue.front();
    queue.pop_front();
    for (const FieldInfo& f : *type->fields()) {
      const TypeInfo* ft = f.type;
      void* target = f.access(record);
      // A set pointer to a record stands for the record.
      if (ft->kind == Kind::Ptr && ft->elem->kind == Kind::Struct && !ft->ptrIsNull(target)) {
        target = ft->ptrMake(target);
        ft = ft->elem;
      }
      const std::string tagValue = f.TagValue(option_.Tag);
      bool squash = f.embedded && ft->kind == Kind::Struct;
      bool isRemain = false;
      if (!squash) {
        squash = HasOption(tagValue, "squash", "remain");
        isRemain = !squash && HasOption(tagValue, "remain", "squash");
      }
      if (squash) {
        if (ft->kind != Kind::Struct) {
          errs.push_back(Sprintf("%s: unsupported type for squash: %s", f.name, ft->kindName));
        } else {
          queue.emplace_back(ft, target);
        }
        continue;
      }
      if (isRemain) {
        // One remain field is kept: a later one in breadth-first order replaces an earlier one.
        remain = Collected{&f, target, ft};
      } else {
        fields.push_back(Collected{&f, target, ft});
      }
    }
  }

  for (const Collected& c : fields) {
    const std::string tagValue = c.field->TagValue(option_.Tag);
    std::string key = tagValue.substr(0, tagValue.find(','));
    // A tag such as ",omitempty" has no key part, so the member's name serves as the key.
    if (key.empty()) key = c.field->name;
    if (key == "-") continue;
    const bool optional = HasOmitEmpty(tagValue);

    // in.size() stands for "no match". An exact key wins over a looser one wherever it sits in the
    // map.
    size_t match = in.size();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i].first.IsString() && in[i].first.AsString() == key) {
        match = i;
        break;
      }
    }
    if (match == in.size()) {
      // Both sides are rewritten before the case-blind comparison: with DashKeys,
      // "Skip_Cert_Verify" in the input meets the tag key "skip-cert-verify". The rewritten key is
      // also the one used in error texts from here on.
      if (option_.KeyRewrite != nullptr) key = option_.KeyRewrite(key);
      for (size_t i = 0; i < in.size(); ++i) {
        if (!in[i].first.IsString()) continue;
        std::string candidate = in[i].first.AsString();
        if (option_.KeyRewrite != nullptr) candidate = option_.KeyRewrite(candidate);
        if (utils::EqualFoldASCII(candidate, key)) {
          match = i;
          break;
        }
      }
    }
    if (match == in.size()) {
      if (!optional) unset.insert(key);
      continue;
    }
    // Marked before the writable check, so an entry meant for a private field is consumed and does
    // not land in the remain field. A null value counts as set too, and the field keeps its
    // default.
    used[match] = true;
    if (!c.field->writable) continue;
    const std::string fieldName = name.empty() ? key : name + "." + key;
    if (Error e = decode(fieldName, in[match].second, *c.type, c.target)) errs.emplace_back(e.Text());
  }

  if (remain) {
    Map rest;
    for (size_t i = 0; i < in.size(); ++i) {
      if (!used[i]) rest.push_back(in[i]);
    }
    // A map target is filled directly from the leftovers; another type, such as an any-value slot,
    // receives them wrapped as a Value.
    if (!rest.empty() && remain->type->kind == Kind::Map) {
      if (Error e = decodeMapFromMap(name, rest, *remain->type, remain->target)) errs.emplace_back(e.Text());
    } else if (!rest.empty()) {
      if (Error e = decode(name, Value(std::move(rest)), *remain->type, remain->target)) errs.emplace_back(e.Text());
    }
  }

  if (!unset.empty()) {
    std::string keys;
    // The set lists the missing keys sorted and without repeats, whatever the field order.
    for (const std::string& k : unset) {
      if (!keys.empty()) keys += ", ";
      keys += k;
    }
    errs.push_back(Sprintf("'%s' has unset fields: %s", name, keys));
  }
  return Joined(errs);
}

const Decoder& ProxyDecoder() {
  // Built once on first use; C++ makes the initialization of a function-local static thread-safe.
  static const Decoder d({"proxy", true, DashKeys});
  return d;
}
const Decoder& InboundDecoder() {
  static const Decoder d({"inbound", true, DashKeys});
  return d;
}
const Decoder& GroupDecoder() {
  // Without a rewrite, "_" and "-" stay distinct in keys, though letter case is still ignored.
  static const Decoder d({"group", true, nullptr});
  return d;
}
const Decoder& ProviderDecoder() {
  static const Decoder d({"provider", true, nullptr});
  return d;
}
const Decoder& ObfsDecoder() {
  static const Decoder d({"obfs", true, nullptr});
  return d;
}

}  // namespace core::structure
