/*
 * Builds errors as immutable shared records: each factory fills a fresh Rep and only then hands it
 * over as const, so copying an Error copies a pointer. An Error without a Rep is success, for
 * which the accessors answer with neutral values. Wrap and As link errors through the cause, and
 * both Is tests walk that chain from the outermost error inwards.
 */
#include "internal/platform/base/error.h"

#include <cstring>

namespace agent::platform {

struct Error::Rep {
  std::string message;
  int code = 0;
  ErrorKind kind = ErrorKind::Other;
  std::unique_ptr<Error> cause;
};

namespace {
const std::string kEmpty;
}

Error::Error(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep_ = std::move(rep);
}

Error Error::FromErrno(std::string_view context, int code) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(context) + ": " + std::strerror(code);
  rep->code = code;
  Error err;
  err.rep_ = std::move(rep);
  return err;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(prefix) + ": " + cause.Message();
  // A cause that is success is not kept, yet the result is still a set error, its text ending in
  // the colon and space.
  if (cause) rep->cause = std::make_unique<Error>(cause);
  Error err;
  err.rep_ = std::move(rep);
  return err;
}

Error Error::As(ErrorKind kind) const {
  // Success stays success, and an error already of this kind shares its Rep instead of being
  // rebuilt.
  if (!rep_ || rep_->kind == kind) return *this;
  auto rep = std::make_shared<Rep>();
  rep->message = rep_->message;
  rep->code = rep_->code;
  rep->kind = kind;
  if (rep_->cause) rep->cause = std::make_unique<Error>(*rep_->cause);
  Error err;
  err.rep_ = std::move(rep);
  return err;
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const Error* Error::Cause() const { return rep_ ? rep_->cause.get() : nullptr; }

int Error::Code() const { return rep_ ? rep_->code : 0; }

ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::Other; }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

bool Error::Is(std::errc code) const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    if (e->Code() == static_cast<int>(code)) return true;
  }
  return false;
}

}  // namespace agent::platform
