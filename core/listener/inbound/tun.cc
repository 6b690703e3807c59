/*
 * Turns a "tun" entry into an inbound that opens its device through sing_tun. ReadTunOption fills
 * the record, NewTun joins it with the base parts, and a later Listen opens the device and notes
 * it in a mutex-guarded list of weak pointers. CloseTunInbounds empties that list and closes
 * whatever is still alive, so the list never keeps a device open by itself.
 */
#include "core/listener/inbound/tun.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/config/fields.h"
#include "core/listener/sing_tun/sing_tun.h"
#include "core/log/log.h"

namespace core::listener::inbound {
namespace {

// The named devices open now, for CloseTunInbounds.
std::mutex gOpenMu;
std::vector<std::weak_ptr<sing_tun::Listener>> gOpen;

void Remember(const std::shared_ptr<sing_tun::Listener>& l) {
  std::lock_guard g(gOpenMu);
  // Expired entries are dropped at each add, so reopening devices does not make the list grow
  // without end.
  std::erase_if(gOpen, [](const auto& w) { return w.expired(); });
  gOpen.push_back(l);
}

// The entry's map with "_" in its keys read as "-", as the other kinds read theirs.
structure::Value DashedKeys(const structure::Value& entry) {
  if (!entry.IsMap()) return entry;
  structure::Map out;
  for (const auto& [k, v] : entry.AsMap())
    out.emplace_back(k.IsString() ? structure::Value(structure::DashKeys(k.AsString())) : k, v);
  return structure::Value(std::move(out));
}

}  // namespace

void TunOption::DescribeFields(structure::FieldList<TunOption>& f) { f.Embed("BaseOption", &TunOption::Base_); }

Error ReadTunOption(const structure::Value& entry, TunOption& option) {
  ::core::config::Tun& t = option.Tun;
  // The defaults go in before the read, so a key given in the entry overrides them.
  t.AutoRoute = false;
  t.AutoDetectInterface = false;
  t.RecvMsgX = false;
  t.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
  if (Error e = ::core::config::fields::ReadInto(DashedKeys(entry), t)) return e;
  t.Enable = true;  // there is no "enable": an entry is on
  return {};
}

std::string TunOption::optionToString() const {
  json::Writer w;
  w.BeginObject();
  Base_.WriteFields(w);
  w.Key("Tun");
  ::core::config::fields::JSONWriter(w).Write(Tun);
  w.EndObject();
  return w.Take();
}

Tun::~Tun() { (void)Close(); }

Error Tun::Listen(constant::InboundHandlerPtr tunnel) {
  // The inbound adjusts its own copy of the record.
  auto made = sing_tun::Listener::New(option_->Tun, std::move(tunnel), MakeAdditions());
  if (!made) return made.error();
  l_ = *made;
  Remember(l_);
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), l_->Address());
  return {};
}

std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

Error Tun::Close() {
  // Nothing to do before a successful Listen. l_ stays set afterwards, so an explicit Close
  // followed by the destructor reaches the listener's Close twice.
  if (!l_) return {};
  return l_->Close();
}

Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option) {
  auto parts = NewBase(option->Base());
  if (!parts) return parts.error();
  return constant::InboundListenerPtr(std::make_shared<Tun>(std::move(option), std::move(*parts)));
}

void CloseTunInbounds() {
  std::vector<std::weak_ptr<sing_tun::Listener>> open;
  {
    std::lock_guard g(gOpenMu);
    // Swapping the list out lets the closing below run without gOpenMu held.
    open.swap(gOpen);
  }
  for (const auto& w : open)
    if (auto l = w.lock()) (void)l->Close();
}

}  // namespace core::listener::inbound
