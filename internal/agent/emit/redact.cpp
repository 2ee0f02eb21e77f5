#include "internal/agent/emit/redact.h"

#include <algorithm>
#include <utility>

#include "internal/agent/emit/rules.h"
#include "internal/platform/base/ascii.h"

namespace agent::emit {

using platform::Error;
using platform::ErrorKind;

namespace {

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int high = platform::HexDigitValue(s[i + 1]);
      const int low = platform::HexDigitValue(s[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

constexpr std::string_view kRedacted = "***";

}  // namespace

std::vector<std::string> Credentials(std::string_view url) {
  if (const std::size_t scheme = SchemeLength(url); scheme > 0 && url.substr(scheme, 2) == "//") {
    url.remove_prefix(scheme + 2);
  }
  // Up to the last "@" of all: a password written with a "/", "?" or "#"
  // unescaped still counts as one, at worst a path is kept out as well.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view userinfo = url.substr(0, at);
  std::vector<std::string> out{std::string(userinfo)};
  if (std::string decoded = PercentDecoded(userinfo); decoded != userinfo) {
    out.push_back(std::move(decoded));
  }
  return out;
}

std::string Redact(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out(message);
  // Longest first, so that no part of a longer secret is left behind.
  std::vector<std::string> sorted = secrets;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : sorted) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  // Any other URL's user information: from "//" to the last "@" of the
  // authority, which ends at a path, a query, a fragment, white space or a
  // quote.
  for (auto slashes = out.find("//"); slashes != std::string::npos;
       slashes = out.find("//", slashes + 2)) {
    const std::size_t begin = slashes + 2;
    const std::size_t end = std::min(out.find_first_of("/?#'\" \t\r\n<>", begin), out.size());
    const std::string_view authority = std::string_view(out).substr(begin, end - begin);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0 || authority.substr(0, at) == kRedacted) continue;
    out.replace(begin, at, kRedacted);
  }
  return out;
}

std::string RedactedOrigin(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep + 3);
    rest = url.substr(sep + 3);
  }
  const auto userinfo = Credentials(url);
  if (!userinfo.empty() && rest.starts_with(userinfo.front())) {
    rest.remove_prefix(userinfo.front().size() + 1);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(scheme) + std::string(rest);
}

Redactor::Redactor(std::string_view target, const ProxyEnvironment& proxy)
    : secrets_(Credentials(target)) {
  // libcurl quotes a proxy setting it cannot use whole.
  for (const std::string* setting : {&proxy.httpProxy, &proxy.httpsProxy}) {
    for (auto& secret : Credentials(*setting)) secrets_.push_back(std::move(secret));
  }
}

Error Redactor::Failure(const Error& failure) const {
  std::string redacted = Redact(failure.Message(), secrets_);
  if (redacted == failure.Message()) return failure;
  // The chain goes with the text that held the secret; what a caller acts
  // on stays.
  ErrorKind kind = ErrorKind::Other;
  for (const Error* e = &failure; e != nullptr && *e && kind == ErrorKind::Other; e = e->Cause()) {
    kind = e->Kind();
  }
  return Error(std::move(redacted), kind);
}

}  // namespace agent::emit
