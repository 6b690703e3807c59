/*
 * Converts DNS messages between Msg structures and wire bytes, and renders names, types and
 * records as text. Packing runs from Msg::Pack through PackRR to a Packer, which appends to one
 * buffer and remembers name offsets for compression. Unpacking runs from Msg::Unpack through
 * UnpackRR to a Reader, which walks a borrowed span with one moving offset. Both sides handle
 * question, answer, ns and extra in that order, since just the header counts separate the
 * sections. Record data is a variant whose form must match the record type. Truncate uses a Packer
 * to measure how many records fit.
 */
#include "core/common/dnsmsg/dnsmsg.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <unordered_map>

#include "core/common/format/format.h"

namespace core::dnsmsg {

const Error ErrShortBuffer = Error::New("dns: short buffer");
const Error ErrBadName = Error::New("dns: bad domain name");
const Error ErrBadRdata = Error::New("dns: bad rdata");
const Error ErrIdMismatch = Error::New("dns: id mismatch");

// A throwing move in Rdata would end the program inside RR's noexcept moves, so this stops the
// build instead. std::vector<RR> also relies on noexcept to move rather than copy when it grows.
static_assert(std::is_nothrow_move_constructible_v<Rdata> && std::is_nothrow_move_assignable_v<Rdata>,
              "RR's moves are declared noexcept");
RR::RR(const RR&) = default;
RR::RR(RR&&) noexcept = default;
RR& RR::operator=(const RR&) = default;
RR& RR::operator=(RR&&) noexcept = default;
RR::~RR() = default;

namespace {

const Error kErrTooManyRecords = Error::New("dns: too many records");
const Error kErrRdataTooLong = Error::New("dns: rdata too long");
const Error kErrTxtTooLong = Error::New("dns: character-string too long");

struct Mnemonic {
  uint16_t value;
  std::string_view name;
};

// Serves both directions: number to name through Lookup, and name to number in StringToType, where
// case counts.
constexpr Mnemonic kTypes[] = {
    {1, "A"},         {2, "NS"},        {3, "MD"},        {4, "MF"},       {5, "CNAME"},   {6, "SOA"},
    {7, "MB"},        {8, "MG"},        {9, "MR"},        {10, "NULL"},    {12, "PTR"},    {13, "HINFO"},
    {14, "MINFO"},    {15, "MX"},       {16, "TXT"},      {17, "RP"},      {18, "AFSDB"},  {19, "X25"},
    {20, "ISDN"},     {21, "RT"},       {23, "NSAPPTR"},  {24, "SIG"},     {25, "KEY"},    {26, "PX"},
    {27, "GPOS"},     {28, "AAAA"},     {29, "LOC"},      {30, "NXT"},     {31, "EID"},    {32, "NIMLOC"},
    {33, "SRV"},      {34, "ATMA"},     {35, "NAPTR"},    {36, "KX"},      {37, "CERT"},   {39, "DNAME"},
    {41, "OPT"},      {42, "APL"},      {43, "DS"},       {44, "SSHFP"},   {45, "IPSECKEY"}, {46, "RRSIG"},
    {47, "NSEC"},     {48, "DNSKEY"},   {49, "DHCID"},    {50, "NSEC3"},   {51, "NSEC3PARAM"}, {52, "TLSA"},
    {53, "SMIMEA"},   {55, "HIP"},      {56, "NINFO"},    {57, "RKEY"},    {58, "TALINK"}, {59, "CDS"},
    {60, "CDNSKEY"},  {61, "OPENPGPKEY"}, {62, "CSYNC"},  {63, "ZONEMD"},  {64, "SVCB"},   {65, "HTTPS"},
    {99, "SPF"},      {100, "UINFO"},   {101, "UID"},     {102, "GID"},    {103, "UNSPEC"}, {104, "NID"},
    {105, "L32"},     {106, "L64"},     {107, "LP"},      {108, "EUI48"},  {109, "EUI64"}, {249, "TKEY"},
    {250, "TSIG"},    {251, "IXFR"},    {252, "AXFR"},    {253, "MAILB"},  {254, "MAILA"}, {255, "ANY"},
    {256, "URI"},     {257, "CAA"},     {258, "AVC"},     {260, "AMTRELAY"}, {32768, "TA"}, {32769, "DLV"},
};

constexpr Mnemonic kClasses[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};

constexpr Mnemonic kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"},  {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},   {5, "REFUSED"},
    {6, "YXDOMAIN"}, {7, "YXRRSET"},  {8, "NXRRSET"},  {9, "NOTAUTH"},  {10, "NOTZONE"}, {16, "BADSIG"},
    {17, "BADKEY"},  {18, "BADTIME"}, {19, "BADMODE"}, {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"},
    {23, "BADCOOKIE"},
};

template <size_t N>
std::string_view Lookup(const Mnemonic (&table)[N], uint16_t value) {
  for (const auto& m : table) {
    if (m.value == value) return m.name;
  }
  return {};
}

// ---- names ----------------------------------------------------------------

bool IsPlain(uint8_t c) { return c > 0x20 && c < 0x7f; }

// SplitLabels can read the output back: a dot or backslash inside a label gets a backslash, and
// bytes outside 0x21 to 0x7e become three decimal digits. A space is written as \032 and byte 7 as
// \007.
void AppendEscapedLabel(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                     static_cast<char>('0' + c % 10), 0};
      out.append(buf, 4);
    }
  }
}

// Parses a presentation-form name into wire labels (without the root). A final dot
// is optional; "" and "." are the root.
Result<std::vector<std::string>> SplitLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  size_t wire = 1;
  // Tells whether the current label has begun, so a..b and a leading dot are refused while a
  // single final dot just ends the name.
  bool any = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (!any) return ErrBadName;  // empty label
      if (cur.size() > 63) return ErrBadName;
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    if (c != '\\') {
      cur.push_back(c);
      continue;
    }
    if (i + 1 >= name.size()) return ErrBadName;
    char n = name[i + 1];
    if (n >= '0' && n <= '9') {
      // The escape needs three digits after the backslash, so i + 3 must still lie inside the
      // name. \065 becomes byte 65, while \256 is refused.
      if (i + 3 >= name.size()) return ErrBadName;
      int v = 0;
      for (int k = 1; k <= 3; ++k) {
        char d = name[i + k];
        if (d < '0' || d > '9') return ErrBadName;
        v = v * 10 + (d - '0');
      }
      if (v > 255) return ErrBadName;
      cur.push_back(static_cast<char>(v));
      i += 3;
    } else {
      // The escaped character is taken as it is, so an escaped dot stays in the label instead of
      // ending it.
      cur.push_back(n);
      i += 1;
    }
  }
  if (any) {
    if (cur.size() > 63) return ErrBadName;
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > 255) return ErrBadName;
  return labels;
}

// ---- packing --------------------------------------------------------------

class Packer {
 public:
  explicit Packer(bool compress) : compress_(compress) {}

  std::vector<uint8_t>& Bytes() { return out_; }
  size_t Size() const { return out_.size(); }

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Put(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void PutU16At(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  Error Name(std::string_view name, bool compressible) {
    auto labels = SplitLabels(name);
    if (!labels.ok()) return labels.error();
    const auto& ls = *labels;
    bool useTable = compress_ && compressible;
    for (size_t i = 0; i < ls.size(); ++i) {
      if (useTable) {
        std::string key = SuffixKey(ls, i);
        auto it = table_.find(key);
        if (it != table_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
        // Recorded before the label is written, while the buffer size still equals the label's
        // offset. A pointer has 14 bits for the offset, so positions further on are not recorded.
        if (out_.size() < 0x3FFF) table_.emplace(std::move(key), static_cast<uint16_t>(out_.size()));
      }
      U8(static_cast<uint8_t>(ls[i].size()));
      out_.insert(out_.end(), ls[i].begin(), ls[i].end());
    }
    U8(0);
    return {};
  }

  // Truncates back to an earlier size, forgetting compression targets past it.
  void Rewind(size_t size) {
    out_.resize(size);
    for (auto it = table_.begin(); it != table_.end();) {
      // Without this, a later name could point at bytes that are gone or replaced.
      if (it->second >= size) {
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // The length byte before each label keeps different splits apart: the single label a.b and the
  // two labels a and b give different keys.
  static std::string SuffixKey(const std::vector<std::string>& ls, size_t from) {
    std::string key;
    for (size_t i = from; i < ls.size(); ++i) {
      key.push_back(static_cast<char>(ls[i].size()));
      // Exact bytes: a pointer to a differently cased name would change the case
      // the reader sees.
      key += ls[i];
    }
    return key;
  }

  bool compress_;
  std::vector<uint8_t> out_;
  // Maps a SuffixKey to the offset of its first label. Offsets count from the start of out_, so a
  // packer that compresses must begin with the message header.
  std::unordered_map<std::string, uint16_t> table_;
};

// Writes the record data without its length, which PackRR fills in. An error may leave part of the
// data in the buffer, so the caller must drop or rewind it.
struct PackRdata {
  Packer& p;
  Error operator()(const RdataRaw& r) const {
    p.Put(r.data);
    return {};
  }
  Error operator()(const RdataAddr& r) const {
    if (!r.addr.IsValid()) return ErrBadRdata;
    p.Put(r.addr.AsSlice());
    return {};
  }
  Error operator()(const RdataName& r) const { return p.Name(r.name, true); }
  Error operator()(const RdataMX& r) const {
    p.U16(r.preference);
    return p.Name(r.exchange, true);
  }
  Error operator()(const RdataTXT& r) const {
    for (const auto& s : r.txt) {
      if (s.size() > 255) return kErrTxtTooLong;
      p.U8(static_cast<uint8_t>(s.size()));
      p.Put(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    return {};
  }
  Error operator()(const RdataSOA& r) const {
    if (Error e = p.Name(r.ns, true)) return e;
    if (Error e = p.Name(r.mbox, true)) return e;
    p.U32(r.serial);
    p.U32(r.refresh);
    p.U32(r.retry);
    p.U32(r.expire);
    p.U32(r.minttl);
    return {};
  }
  Error operator()(const RdataOPT& r) const {
    for (const auto& o : r.options) {
      if (o.data.size() > 0xFFFF) return kErrRdataTooLong;
      p.U16(o.code);
      p.U16(static_cast<uint16_t>(o.data.size()));
      p.Put(o.data);
    }
    return {};
  }
  Error operator()(const RdataSVCB& r) const {
    p.U16(r.priority);
    // The target is written in full, since the SVCB format does not allow a compressed name there.
    if (Error e = p.Name(r.target, false)) return e;
    for (const auto& kv : r.params) {
      if (kv.value.size() > 0xFFFF) return kErrRdataTooLong;
      p.U16(kv.key);
      p.U16(static_cast<uint16_t>(kv.value.size()));
      p.Put(kv.value);
    }
    return {};
  }
};

// The data form must fit the type: a typed form under another type would pack into
// bytes that unpack differently.
bool DataFitsType(const RR& rr) {
  return std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        // Raw bytes pass under any type. UnpackRdata returns them for unknown types and for empty
        // data, so such records can be packed again.
        if constexpr (std::is_same_v<T, RdataRaw>) {
          return true;
        } else if constexpr (std::is_same_v<T, RdataAddr>) {
          return (rr.type == TypeA && d.addr.Is4()) || (rr.type == TypeAAAA && d.addr.Is6());
        } else if constexpr (std::is_same_v<T, RdataName>) {
          return rr.type == TypeNS || rr.type == TypeCNAME || rr.type == TypePTR;
        } else if constexpr (std::is_same_v<T, RdataMX>) {
          return rr.type == TypeMX;
        } else if constexpr (std::is_same_v<T, RdataTXT>) {
          return rr.type == TypeTXT;
        } else if constexpr (std::is_same_v<T, RdataSOA>) {
          return rr.type == TypeSOA;
        } else if constexpr (std::is_same_v<T, RdataOPT>) {
          return rr.type == TypeOPT;
        } else {
          // This last branch stands for RdataSVCB. A new form added to the variant would land here
          // without a build error, so it needs its own branch above.
          return rr.type == TypeSVCB || rr.type == TypeHTTPS;
        }
      },
      rr.data);
}

Error PackRR(Packer& p, const RR& rr) {
  if (!DataFitsType(rr)) return ErrBadRdata;
  if (Error e = p.Name(rr.name, true)) return e;
  p.U16(rr.type);
  p.U16(rr.klass);
  p.U32(rr.ttl);
  // Compression makes the data length unknown until the data is written, so a zero is stored here
  // and patched afterwards.
  size_t lenAt = p.Size();
  p.U16(0);
  if (Error e = std::visit(PackRdata{p}, rr.data)) return e;
  size_t len = p.Size() - lenAt - 2;
  if (len > 0xFFFF) return kErrRdataTooLong;
  p.PutU16At(lenAt, static_cast<uint16_t>(len));
  return {};
}

// Msg::Unpack reads the same bits back, so the masks in both places must change together. A
// response with recursion desired and available and rcode 3 gives 0x8000 + 0x0100 + 0x0080 + 3 =
// 0x8183.
uint16_t HeaderFlags(const Msg& m) {
  uint16_t f = 0;
  if (m.response) f |= 0x8000;
  f |= static_cast<uint16_t>((m.opcode & 0xF) << 11);
  if (m.authoritative) f |= 0x0400;
  if (m.truncated) f |= 0x0200;
  if (m.recursionDesired) f |= 0x0100;
  if (m.recursionAvailable) f |= 0x0080;
  if (m.zero) f |= 0x0040;
  if (m.authenticatedData) f |= 0x0020;
  if (m.checkingDisabled) f |= 0x0010;
  f |= static_cast<uint16_t>(m.rcode & 0xF);
  return f;
}

// The counts are parameters because Truncate measures with zeros; the header takes 12 bytes
// whatever they are. For real output the narrowing relies on Msg::Pack having limited the counts
// to 0xFFFF.
void PackHeader(Packer& p, const Msg& m, size_t an, size_t ns, size_t ar) {
  p.U16(m.id);
  p.U16(HeaderFlags(m));
  p.U16(static_cast<uint16_t>(m.question.size()));
  p.U16(static_cast<uint16_t>(an));
  p.U16(static_cast<uint16_t>(ns));
  p.U16(static_cast<uint16_t>(ar));
}

Error PackQuestion(Packer& p, const Question& q) {
  if (Error e = p.Name(q.name, true)) return e;
  p.U16(q.qtype);
  p.U16(q.qclass);
  return {};
}

// ---- unpacking ------------------------------------------------------------

class Reader {
 public:
  // Keeps a view, so the message bytes must outlive the reader and the spans that Bytes hands out.
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t Off() const { return off_; }
  size_t Size() const { return msg_.size(); }

  bool U8(uint8_t& v) {
    if (off_ + 1 > msg_.size()) return false;
    v = msg_[off_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (off_ + 2 > msg_.size()) return false;
    v = static_cast<uint16_t>((msg_[off_] << 8) | msg_[off_ + 1]);
    off_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    // off_ stays at or below the size, so the subtraction cannot wrap, whereas off_ + n could for
    // a large n.
    if (n > msg_.size() - off_) return false;
    out = msg_.subspan(off_, n);
    off_ += n;
    return true;
  }

  // A name at the offset, whose inline bytes end at or before limit. Pointers
  // must point before the label that holds them, which bounds the walk.
  Error Name(std::string& out, size_t limit) {
    out.clear();
    size_t p = off_;
    size_t wire = 1;
    bool jumped = false;
    size_t end = 0;
    for (;;) {
      // Before the first jump the name must stay inside its field; after it, the labels may lie
      // anywhere in the message.
      size_t bound = jumped ? msg_.size() : limit;
      if (p >= bound) return ErrShortBuffer;
      uint8_t len = msg_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= bound) return ErrShortBuffer;
        size_t ptr = (static_cast<size_t>(len & 0x3F) << 8) | msg_[p + 1];
        // A jump lowers p, and moving forward again costs label bytes that count towards 255. A
        // pointer to a label that leads back to the same pointer therefore ends in ErrBadName
        // instead of looping forever.
        if (ptr >= p) return ErrBadName;
        // Reading resumes after the first pointer, however many more follow.
        if (!jumped) end = p + 2;
        jumped = true;
        p = ptr;
        continue;
      }
      // Both top bits set mark a pointer and both clear mark a plain length; the two mixed values
      // are refused.
      if ((len & 0xC0) != 0) return ErrBadName;
      if (len == 0) {
        if (!jumped) end = p + 1;
        break;
      }
      if (p + 1 + len > bound) return ErrShortBuffer;
      wire += len + 1u;
      if (wire > 255) return ErrBadName;
      AppendEscapedLabel(out, msg_.subspan(p + 1, len));
      out.push_back('.');
      p += 1 + len;
    }
    if (out.empty()) out = ".";
    // The offset moves on success; the error returns above leave it at the start of the name.
    off_ = end;
    return {};
  }

 private:
  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

// Consumes exactly rdlen bytes on success and picks the form by type. Unknown types, and empty
// data of known types, come back as RdataRaw.
Result<Rdata> UnpackRdata(Reader& r, uint16_t type, size_t rdlen) {
  const size_t start = r.Off();
  const size_t end = start + rdlen;
  // Checked first, so the later Bytes calls for rdlen cannot fail and their results are ignored.
  if (rdlen > r.Size() - start) return ErrShortBuffer;
  auto raw = [&]() -> Result<Rdata> {
    std::span<const uint8_t> b;
    r.Bytes(rdlen, b);
    return Rdata(RdataRaw{{b.begin(), b.end()}});
  };
  if (rdlen == 0) return raw();
  auto done = [&](Rdata d) -> Result<Rdata> {
    // A name may stop before the end of the field. Without this test the next record would be read
    // from the wrong place.
    if (r.Off() != end) return ErrBadRdata;
    return d;
  };
  switch (type) {
    case TypeA:
    case TypeAAAA: {
      size_t want = type == TypeA ? 4 : 16;
      if (rdlen != want) return ErrBadRdata;
      std::span<const uint8_t> b;
      r.Bytes(rdlen, b);
      return Rdata(RdataAddr{netip::Addr::FromSlice(b)});
    }
    case TypeNS:
    case TypeCNAME:
    case TypePTR: {
      RdataName d;
      if (Error e = r.Name(d.name, end)) return e;
      return done(std::move(d));
    }
    case TypeMX: {
      RdataMX d;
      // With rdlen 1 the read can run past the field into what follows, which the second test
      // catches.
      if (!r.U16(d.preference) || r.Off() > end) return ErrBadRdata;
      if (Error e = r.Name(d.exchange, end)) return e;
      return done(std::move(d));
    }
    case TypeTXT: {
      RdataTXT d;
      std::span<const uint8_t> all;
      r.Bytes(rdlen, all);
      for (size_t i = 0; i < all.size();) {
        size_t n = all[i];
        // Each string is a length byte followed by that many bytes: the data 02 61 62 01 63 gives
        // ab and c.
        if (i + 1 + n > all.size()) return ErrBadRdata;
        d.txt.emplace_back(reinterpret_cast<const char*>(all.data() + i + 1), n);
        i += 1 + n;
      }
      return Rdata(std::move(d));
    }
    case TypeSOA: {
      RdataSOA d;
      if (Error e = r.Name(d.ns, end)) return e;
      if (Error e = r.Name(d.mbox, end)) return e;
      // Five 32-bit numbers must follow the two names. Testing for 20 bytes here means none of the
      // U32 reads below can fail.
      if (end - r.Off() != 20) return ErrBadRdata;
      r.U32(d.serial);
      r.U32(d.refresh);
      r.U32(d.retry);
      r.U32(d.expire);
      r.U32(d.minttl);
      return done(std::move(d));
    }
    case TypeOPT: {
      RdataOPT d;
      // An option is a 2-byte code and a 2-byte length, then its data. Both tests compare with
      // what is left of this field, not of the message, so an option cannot take bytes from the
      // next record.
      while (r.Off() < end) {
        EdnsOption o;
        uint16_t len = 0;
        if (end - r.Off() < 4) return ErrBadRdata;
        r.U16(o.code);
        r.U16(len);
        if (len > end - r.Off()) return ErrBadRdata;
        std::span<const uint8_t> b;
        r.Bytes(len, b);
        o.data.assign(b.begin(), b.end());
        d.options.push_back(std::move(o));
      }
      return done(std::move(d));
    }
    case TypeSVCB:
    case TypeHTTPS: {
      RdataSVCB d;
      // Two bytes of priority and at least one for the target, so the U16 read cannot fail.
      if (rdlen < 3) return ErrBadRdata;
      r.U16(d.priority);
      if (Error e = r.Name(d.target, end)) return e;
      while (r.Off() < end) {
        SvcParam kv;
        uint16_t len = 0;
        if (end - r.Off() < 4) return ErrBadRdata;
        r.U16(kv.key);
        r.U16(len);
        if (len > end - r.Off()) return ErrBadRdata;
        std::span<const uint8_t> b;
        r.Bytes(len, b);
        kv.value.assign(b.begin(), b.end());
        d.params.push_back(std::move(kv));
      }
      return done(std::move(d));
    }
    default:
      return raw();
  }
}

Result<RR> UnpackRR(Reader& r) {
  RR rr;
  if (Error e = r.Name(rr.name, r.Size())) return e;
  uint16_t rdlen = 0;
  if (!r.U16(rr.type) || !r.U16(rr.klass) || !r.U32(rr.ttl) || !r.U16(rdlen)) return ErrShortBuffer;
  auto data = UnpackRdata(r, rr.type, rdlen);
  if (!data.ok()) return data.error();
  rr.data = std::move(*data);
  return rr;
}

// A message that ends before count records is an error. The 11 bytes are a root name (1), type
// (2), class (2), TTL (4) and data length (2), so 65535 claimed records in 110 remaining bytes
// reserve room for 10.
Error UnpackSection(Reader& r, uint16_t count, std::vector<RR>& out) {
  // A record takes at least 11 bytes: do not trust the count for the reservation.
  out.reserve(std::min<size_t>(count, (r.Size() - r.Off()) / 11));
  for (uint16_t i = 0; i < count; ++i) {
    auto rr = UnpackRR(r);
    if (!rr.ok()) return rr.error();
    out.push_back(std::move(*rr));
  }
  return {};
}

// Unlike in a label, a space stays as it is here, because the quotes hold the string together.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Sprintf("\\%03d", static_cast<int>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace

uint16_t RandomId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// ---- mnemonics ----------------------------------------------------------------

std::string TypeToString(uint16_t type) {
  auto n = Lookup(kTypes, type);
  return n.empty() ? Sprintf("TYPE%d", type) : std::string(n);
}
std::string ClassToString(uint16_t klass) {
  auto n = Lookup(kClasses, klass);
  return n.empty() ? Sprintf("CLASS%d", klass) : std::string(n);
}
std::string RcodeToString(uint16_t rcode) {
  auto n = Lookup(kRcodes, rcode);
  return n.empty() ? Sprintf("RCODE%d", rcode) : std::string(n);
}
bool IsKnownType(uint16_t type) { return !Lookup(kTypes, type).empty(); }

std::optional<uint16_t> StringToType(std::string_view text) {
  for (const auto& m : kTypes) {
    if (m.name == text) return m.value;
  }
  // Accepts the form that TypeToString gives to unknown numbers. The digits must fill the rest of
  // the text and stay within 16 bits: TYPE65 gives 65, while TYPE65536 and TYPE6x give nothing.
  if (text.size() > 4 && text.substr(0, 4) == "TYPE") {
    unsigned v = 0;
    auto digits = text.substr(4);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && v <= 0xFFFF) return static_cast<uint16_t>(v);
  }
  return std::nullopt;
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty()) return out;
  // A final dot counts only when it is not escaped.
  size_t slashes = 0;
  // An odd number of backslashes escapes the last character. The text a\. has one, so a dot is
  // added; a\\. has two, which form one escaped backslash, so its final dot counts.
  for (size_t i = out.size() - 1; i > 0 && out[i - 1] == '\\'; --i) ++slashes;
  if (out.back() != '.' || slashes % 2 == 1) out.push_back('.');
  return out;
}

// Empty text and a single dot pass, since SplitLabels reads both as the root.
bool IsDomainName(std::string_view name) { return SplitLabels(name).ok(); }

std::string Question::String() const {
  return Sprintf(";%s\t%s\t %s", name, ClassToString(qclass), TypeToString(qtype));
}

// ---- client subnet and SVCB params ---------------------------------------------

Result<std::vector<uint8_t>> ClientSubnet::Pack() const {
  std::vector<uint8_t> out;
  int maxBits = 0;
  std::vector<uint8_t> addr;
  if (family == 1) {
    maxBits = 32;
    if (!address.Unmap().Is4()) return Error::New("dns: bad address family");
    addr = address.Unmap().AsSlice();
  } else if (family == 2) {
    maxBits = 128;
    if (!address.IsValid()) return Error::New("dns: bad address family");
    auto a16 = address.As16();
    addr.assign(a16.begin(), a16.end());
  } else {
    return Error::New("dns: bad address family");
  }
  if (sourcePrefix > maxBits) return Error::New("dns: bad netmask");
  // Rounds up to whole bytes and drops the rest of the address: a 20-bit prefix keeps 3 bytes.
  size_t need = (sourcePrefix + 7u) / 8u;
  addr.resize(need);
  // Clears the bits past the prefix in the last byte; with 20 bits the mask is 0xFF << 4, cut to
  // 0xF0. Prefix 0 skips this, so addr[need - 1] is not evaluated on an empty addr.
  if (sourcePrefix % 8 != 0) addr[need - 1] &= static_cast<uint8_t>(0xFF << (8 - sourcePrefix % 8));
  out.push_back(static_cast<uint8_t>(family >> 8));
  out.push_back(static_cast<uint8_t>(family));
  out.push_back(sourcePrefix);
  out.push_back(sourceScope);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

Result<ClientSubnet> ClientSubnet::Parse(std::span<const uint8_t> data) {
  if (data.size() < 4) return ErrBadRdata;
  ClientSubnet s;
  s.family = static_cast<uint16_t>((data[0] << 8) | data[1]);
  s.sourcePrefix = data[2];
  s.sourceScope = data[3];
  int maxBits = s.family == 1 ? 32 : s.family == 2 ? 128 : 0;
  if (maxBits == 0) return Error::New("dns: bad address family");
  if (s.sourcePrefix > maxBits || s.sourceScope > maxBits) return Error::New("dns: bad netmask");
  auto addr = data.subspan(4);
  // The address must have exactly the bytes its prefix needs, so prefix 24 needs 3. The tail left
  // out stays zero in the arrays below.
  if (addr.size() != (s.sourcePrefix + 7u) / 8u) return ErrBadRdata;
  if (s.family == 1) {
    std::array<uint8_t, 4> b{};
    std::copy(addr.begin(), addr.end(), b.begin());
    s.address = netip::Addr::From4(b);
  } else {
    std::array<uint8_t, 16> b{};
    std::copy(addr.begin(), addr.end(), b.begin());
    s.address = netip::Addr::From16(b);
  }
  return s;
}

Result<std::vector<std::string>> ParseAlpn(std::span<const uint8_t> value) {
  std::vector<std::string> out;
  for (size_t i = 0; i < value.size();) {
    size_t n = value[i];
    // The value 02 68 32 gives h2. An empty name, or one that runs past the end, refuses the whole
    // value.
    if (n == 0 || i + 1 + n > value.size()) return ErrBadRdata;
    out.emplace_back(reinterpret_cast<const char*>(value.data() + i + 1), n);
    i += 1 + n;
  }
  return out;
}

std::vector<uint8_t> PackAlpn(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> out;
  for (const auto& p : protocols) {
    // The length is one byte, so a longer name is cut to its first 255 bytes to keep length and
    // data in step.
    size_t n = std::min<size_t>(p.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
  }
  return out;
}

Result<std::vector<netip::Addr>> ParseIPHint(std::span<const uint8_t> value, bool v6) {
  const size_t w = v6 ? 16 : 4;
  // A whole number of addresses keeps subspan in range at each step: 8 bytes give two IPv4
  // addresses, 6 bytes are refused.
  if (value.empty() || value.size() % w != 0) return ErrBadRdata;
  std::vector<netip::Addr> out;
  for (size_t i = 0; i < value.size(); i += w) out.push_back(netip::Addr::FromSlice(value.subspan(i, w)));
  return out;
}

// Pass addresses of one family: they are joined without separators, and ParseIPHint cuts them at
// one fixed width.
std::vector<uint8_t> PackIPHint(const std::vector<netip::Addr>& addrs) {
  std::vector<uint8_t> out;
  for (const auto& a : addrs) {
    auto b = a.AsSlice();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// ---- records ----------------------------------------------------------------

std::string RR::String() const {
  std::string head = Sprintf("%s\t%d\t%s\t%s\t", name, ttl, ClassToString(klass), TypeToString(type));
  std::string body = std::visit(
      [&](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RdataRaw>) {
          // Raw data prints as \# with the byte count and hex digits: the bytes 0x01 0xAB give \#
          // 2 01AB.
          return Sprintf("\\# %d %s", d.data.size(), Hex(d.data));
        } else if constexpr (std::is_same_v<T, RdataAddr>) {
          return d.addr.String();
        } else if constexpr (std::is_same_v<T, RdataName>) {
          return d.name;
        } else if constexpr (std::is_same_v<T, RdataMX>) {
          return Sprintf("%d %s", d.preference, d.exchange);
        } else if constexpr (std::is_same_v<T, RdataTXT>) {
          std::string s;
          for (const auto& t : d.txt) {
            if (!s.empty()) s.push_back(' ');
            s += Quote(t);
          }
          return s;
        } else if constexpr (std::is_same_v<T, RdataSOA>) {
          return Sprintf("%s %s %d %d %d %d %d", d.ns, d.mbox, d.serial, d.refresh, d.retry, d.expire, d.minttl);
        } else if constexpr (std::is_same_v<T, RdataOPT>) {
          std::string s;
          for (const auto& o : d.options) {
            if (!s.empty()) s.push_back(' ');
            s += Sprintf("%d:%s", o.code, Hex(o.data));
          }
          return s;
        } else {
          std::string s = Sprintf("%d %s", d.priority, d.target);
          for (const auto& kv : d.params) s += Sprintf(" key%d=%s", kv.key, Hex(kv.value));
          return s;
        }
      },
      data);
  return head + body;
}

RR NewA(std::string name, uint32_t ttl, netip::Addr addr) {
  RR rr;
  rr.name = std::move(name);
  // Whatever is not IPv4 gets the AAAA type, even an invalid address; packing then refuses it with
  // ErrBadRdata.
  rr.type = addr.Is4() ? TypeA : TypeAAAA;
  rr.ttl = ttl;
  rr.data = RdataAddr{std::move(addr)};
  return rr;
}

RR NewName(std::string name, uint16_t type, uint32_t ttl, std::string target) {
  RR rr;
  rr.name = std::move(name);
  // The type is not checked here. Anything but NS, CNAME or PTR makes PackRR fail, because
  // DataFitsType does not accept RdataName for it.
  rr.type = type;
  rr.ttl = ttl;
  rr.data = RdataName{std::move(target)};
  return rr;
}

// A string over 255 bytes is accepted here and fails when packed, so the caller must split it
// first.
RR NewTXT(std::string name, uint32_t ttl, std::vector<std::string> txt) {
  RR rr;
  rr.name = std::move(name);
  rr.type = TypeTXT;
  rr.ttl = ttl;
  rr.data = RdataTXT{std::move(txt)};
  return rr;
}

RR NewSOA(std::string name, uint32_t ttl, RdataSOA soa) {
  RR rr;
  rr.name = std::move(name);
  rr.type = TypeSOA;
  rr.ttl = ttl;
  rr.data = std::move(soa);
  return rr;
}

RR NewOPT(uint16_t udpSize) {
  RR rr;
  rr.name = ".";
  rr.type = TypeOPT;
  // OPT gives these fields its own meaning: the class carries the UDP payload size and the TTL
  // carries flags, zero here.
  rr.klass = udpSize;
  rr.ttl = 0;
  rr.data = RdataOPT{};
  return rr;
}

// ---- messages ---------------------------------------------------------------

Result<std::vector<uint8_t>> Msg::Pack() const {
  // The header holds 16-bit counts. Without this check PackHeader would cut them, and they would
  // no longer match the records.
  if (question.size() > 0xFFFF || answer.size() > 0xFFFF || ns.size() > 0xFFFF || extra.size() > 0xFFFF) {
    return kErrTooManyRecords;
  }
  Packer p(compress);
  p.Bytes().reserve(512);
  PackHeader(p, *this, answer.size(), ns.size(), extra.size());
  for (const auto& q : question) {
    if (Error e = PackQuestion(p, q)) return e;
  }
  for (const auto* section : {&answer, &ns, &extra}) {
    for (const auto& rr : *section) {
      if (Error e = PackRR(p, rr)) return e;
    }
  }
  return std::move(p.Bytes());
}

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  Reader r(wire);
  Msg m;
  uint16_t flags = 0, qd = 0, an = 0, nsc = 0, ar = 0;
  if (!r.U16(m.id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(nsc) || !r.U16(ar)) {
    return ErrShortBuffer;
  }
  m.response = (flags & 0x8000) != 0;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  m.authoritative = (flags & 0x0400) != 0;
  m.truncated = (flags & 0x0200) != 0;
  m.recursionDesired = (flags & 0x0100) != 0;
  m.recursionAvailable = (flags & 0x0080) != 0;
  m.zero = (flags & 0x0040) != 0;
  m.authenticatedData = (flags & 0x0020) != 0;
  m.checkingDisabled = (flags & 0x0010) != 0;
  m.rcode = static_cast<uint8_t>(flags & 0xF);
  // A question takes at least 5 bytes.
  m.question.reserve(std::min<size_t>(qd, (r.Size() - r.Off()) / 5));
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (Error e = r.Name(q.name, r.Size())) return e;
    if (!r.U16(q.qtype) || !r.U16(q.qclass)) return ErrShortBuffer;
    m.question.push_back(std::move(q));
  }
  // Each section starts where the one before it ended, so this order is fixed. Bytes after the
  // last record are not looked at.
  if (Error e = UnpackSection(r, an, m.answer)) return e;
  if (Error e = UnpackSection(r, nsc, m.ns)) return e;
  if (Error e = UnpackSection(r, ar, m.extra)) return e;
  return m;
}

Msg& Msg::SetReply(const Msg& request) {
  id = request.id;
  response = true;
  opcode = request.opcode;
  // Ordinary queries have these two flags echoed; with other opcodes this message keeps its own
  // values.
  if (opcode == OpcodeQuery) {
    recursionDesired = request.recursionDesired;
    checkingDisabled = request.checkingDisabled;
  }
  rcode = RcodeSuccess;
  // Keeps just the first question; if the request has none, the current question list stays as it
  // was.
  if (!request.question.empty()) question = {request.question.front()};
  return *this;
}

Msg& Msg::SetQuestion(std::string name, uint16_t qtype) {
  id = RandomId();
  recursionDesired = true;
  question = {Question{std::move(name), qtype, ClassINET}};
  return *this;
}

RR* Msg::IsEdns0() {
  // Searches from the end, so the last OPT wins, the same one that Truncate sets aside. The
  // pointer leads into extra and stops being valid when extra reallocates.
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) return &*it;
  }
  return nullptr;
}

const RR* Msg::IsEdns0() const { return const_cast<Msg*>(this)->IsEdns0(); }

Msg& Msg::SetEdns0(uint16_t udpSize, bool dnssecOk) {
  RR* opt = IsEdns0();
  if (opt == nullptr) {
    extra.push_back(NewOPT(udpSize));
    opt = &extra.back();
  }
  opt->klass = udpSize;
  // 0x8000 in the TTL is the DNSSEC OK bit. The other TTL bits are kept, so an extended rcode or
  // version set earlier survives.
  opt->ttl = dnssecOk ? (opt->ttl | 0x8000u) : (opt->ttl & ~0x8000u);
  return *this;
}

// Keeps the longest run of records, counted from the start of answer through ns and extra, that
// fits the budget. The last OPT is set aside with its space reserved, so it survives the cut. From
// the first record that does not fit or fails to pack, the later ones go as well.
void Msg::Truncate(size_t size) {
  size = std::max(size, MinMsgSize);
  {
    // Tried on a copy without compression first; a message that fits this way keeps its records
    // and stays uncompressed.
    Msg plain = *this;
    plain.compress = false;
    auto wire = plain.Pack();
    if (wire.ok() && wire->size() <= size) {
      compress = false;
      return;
    }
  }
  compress = true;
  std::optional<RR> opt;
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) {
      opt = *it;
      // base() of a reverse iterator refers to the element after it in forward order, hence the
      // extra step to erase the OPT itself.
      extra.erase(std::next(it).base());
      break;
    }
  }
  size_t optLen = 0;
  if (opt) {
    Packer p(false);
    // An OPT without options takes 11 bytes, so a size of 512 leaves a budget of 501 for the rest.
    if (!PackRR(p, *opt)) optLen = p.Size();
  }
  size_t budget = size > optLen ? size - optLen : 0;

  Packer p(true);
  // Packing in the same order as Msg::Pack gives the same offsets and pointers, so p.Size()
  // measures what the kept part will really take.
  PackHeader(p, *this, 0, 0, 0);
  bool fits = true;
  for (const auto& q : question) {
    if (PackQuestion(p, q)) fits = false;
  }
  if (p.Size() > budget) fits = false;
  bool dropped = false;
  for (auto* section : {&answer, &ns, &extra}) {
    // keep stays 0 once fits is false, so the sections after the cut are emptied.
    size_t keep = 0;
    if (fits) {
      for (; keep < section->size(); ++keep) {
        size_t before = p.Size();
        if (PackRR(p, (*section)[keep]) || p.Size() > budget) {
          p.Rewind(before);
          fits = false;
          break;
        }
      }
    }
    if (keep < section->size()) {
      dropped = true;
      section->resize(keep);
    }
  }
  // Set when a record was dropped from any section; a flag that was already set stays.
  truncated = truncated || dropped;
  if (opt) extra.push_back(std::move(*opt));
}

}  // namespace core::dnsmsg
