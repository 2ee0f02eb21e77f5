#pragma once
// The one error type of the program: a value, returned and never thrown.
// An empty Error means success; a set one has a message, maybe a cause that
// it wraps, the operating-system error code where one was reported, and a
// kind where a caller acts on what went wrong (never on the text).
// [[nodiscard]] as a class: no caller can drop an error by accident; one
// that means to ignore it says so with a (void) cast and a reason.
// Thread safety: an Error is immutable; copies may cross threads freely.

#include <memory>
#include <string>
#include <system_error>

namespace agent::platform {

// What a caller may act on, beside the OS code. The flush treats every
// failed post alike (its batch goes back into the ring); of the kinds, it
// acts on Refused alone, in the service status. Cancelled and TimedOut are
// for a caller that tells a stop or a slow backend apart from a refusal:
// the client's tests and the redaction, which keeps a failure's kind, hold
// the client to them, so that such a caller can rely on them.
enum class ErrorKind : unsigned char {
  Other,
  // The context the operation ran under was cancelled.
  Cancelled,
  // A time limit ran out.
  TimedOut,
  // Refused before anything was sent: a rule of ours said no (a target, a
  // token); sending the same again is refused again. The service status
  // says "refused" for it (run/status.h).
  Refused,
  // The peer closed before the request had gone out whole and answered
  // nothing: it cannot have been taken, so sending it again is safe.
  Unsent,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // An error reported by the operating system: "<context>: <strerror(code)>".
  static Error FromErrno(std::string_view context, int code);
  // "<prefix>: <cause's message>", with the cause kept reachable; the
  // wrapper's own kind is Other, the cause keeps its own.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // The same message, code and cause, of `kind`.
  Error As(ErrorKind kind) const;

  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text, causes included. Empty for success.
  const std::string& Message() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  // The OS error code of this error itself (not its causes); 0 when there is none.
  int Code() const;

  // This error's own kind (not its causes'); Other for success.
  ErrorKind Kind() const;

  // True when this error or any error it wraps carries `code`.
  bool Is(std::errc code) const;
  // True when this error or any error it wraps is of `kind`.
  bool Is(ErrorKind kind) const;
  // The test for "file does not exist", looking through wrapping.
  bool IsNotExist() const { return Is(std::errc::no_such_file_or_directory); }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

}  // namespace agent::platform
