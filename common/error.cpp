/*
 * Builds failures as linked, immutable nodes, each holding its finished text and a pointer to its
 * cause. The text is composed when the node is made, so Text never walks the chain; Is does,
 * comparing node addresses.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace dirod::common {

namespace {
const std::string kNoError = "<nil>";
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

// A `cause` of no error still makes a failure here, reading "context: <nil>"; Wrap tests for that
// first.
Error Error::Wrapped(std::string context, const Error& cause) {
  std::string text = std::move(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::Tagged(const Error& kind, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind.rep_}));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kNoError; }

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Reached without a match, so this is true only when both sides are no error.
  return rep_ == target.rep_;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

const Error ErrNoMemory = Error::New("cannot allocate memory");

std::string ErrnoText(int errnum) {
  const char* d = strerrordesc_np(errnum);
  std::string s = d != nullptr ? d : "errno " + std::to_string(errnum);
  // A capital second letter marks an acronym: "RFS specific error" stays, "No such process"
  // becomes "no such process".
  const bool acronym = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (!acronym && !s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ErrorFromErrno(int errnum, std::string text) {
  return errnum == ENOMEM ? Error::Tagged(ErrNoMemory, std::move(text))
                          : Error::New(std::move(text));
}

Error Wrap(const Error& err, std::string context) {
  if (err.IsNone()) return Error();
  return Error::Wrapped(std::move(context), err);
}

}  // namespace dirod::common
