/*
 * Builds error nodes and searches the trees they form. New, Join and errdetail::Format each make a
 * fresh node that owns its text and shares its causes, while Is and Unwrap read the tree and
 * change nothing. A node is immutable and its causes exist before it does, so a tree has no cycles
 * and the recursion in Is ends.
 */
#include "core/common/errors/errors.h"

#include <string.h>

namespace core {

ErrorDetail::ErrorDetail(std::string text, std::vector<Error> causes)
    : text_(std::move(text)), causes_(std::move(causes)) {}

std::span<const Error> ErrorDetail::Causes() const { return causes_; }

Error Error::New(std::string text) {
  return Error(std::make_shared<const ErrorDetail>(std::move(text), std::vector<Error>{}));
}

std::string_view Error::Text() const {
  return detail_ ? std::string_view(detail_->Text()) : std::string_view();
}

std::span<const Error> Error::Causes() const {
  return detail_ ? detail_->Causes() : std::span<const Error>();
}

bool Is(const Error& err, const Error& target) {
  // Two nil errors match, but a nil error never matches a node. Past this line Detail() is
  // non-null.
  if (err.IsNil() || target.IsNil()) return err == target;
  if (err == target) return true;
  if (err.Detail()->IsAlso(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    if (e.IsNil()) continue;
    if (!kept.empty()) text.push_back('\n');
    // The text is copied before the move below, which leaves e nil.
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const ErrorDetail>(std::move(text), std::move(kept)));
}

namespace errdetail {

Error Format(std::string_view format, std::span<const fmtdetail::Arg> args,
             std::span<const Error* const> errors) {
  // Without arguments no verb can name an error, so no index list is needed; a %d here prints
  // %!d(MISSING).
  if (args.empty()) return Error::New(fmtdetail::FormatArgs(format, {}, nullptr));
  std::vector<size_t> wrapped;
  std::string text = fmtdetail::FormatArgs(format, args, &wrapped);
  std::vector<Error> causes;
  for (size_t idx : wrapped) {
    // The indexes count positions in args, so errors must run parallel to it. An error given to
    // two %w verbs is listed twice.
    if (errors[idx] != nullptr && !errors[idx]->IsNil()) causes.push_back(*errors[idx]);
  }
  return Error(std::make_shared<const ErrorDetail>(std::move(text), std::move(causes)));
}

}  // namespace errdetail

Error Unwrap(const Error& err) {
  auto causes = err.Causes();
  if (causes.size() != 1) return Error();
  return causes[0];
}

}  // namespace core

namespace core {
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrDeadlineExceeded = Error::New("i/o timeout");
const Error ErrNetClosing = Error::New("use of closed network connection");
const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
const Error ErrShortWrite = Error::New("short write");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrContextDeadline = Error::New("context deadline exceeded");

std::string ErrnoText(int err) {
  char buf[256];
  // The returned pointer may lead to buf or to a static string, so the text is copied into t
  // before buf goes away.
  std::string t = ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

}  // namespace core
