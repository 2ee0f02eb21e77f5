#include "internal/platform/base/error.h"

#include <cstring>

namespace agent::platform {

struct Error::Rep {
  std::string message;
  int code = 0;
  std::unique_ptr<Error> cause;
};

namespace {
const std::string kEmpty;
}

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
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
  if (cause) rep->cause = std::make_unique<Error>(cause);
  Error err;
  err.rep_ = std::move(rep);
  return err;
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const Error* Error::Cause() const { return rep_ ? rep_->cause.get() : nullptr; }

int Error::Code() const { return rep_ ? rep_->code : 0; }

bool Error::Is(std::errc code) const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    if (e->Code() == static_cast<int>(code)) return true;
  }
  return false;
}

}  // namespace agent::platform
