// The events client's pure rules: NUL-separated fields (a URL, a message,
// a host, a NO_PROXY list, a header value) through every rule. Besides
// surviving any input, redaction must leave none of the URL's user
// information in a message quoting that URL, and the other rules keep the
// promises their header makes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/input_file.h"
#include "internal/agent/emit/proxy.h"
#include "internal/agent/emit/redact.h"
#include "internal/agent/emit/rules.h"

namespace {

using agent::fuzz::Fail;

std::vector<std::string> Fields(const uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && out.size() < count) {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  out.resize(count);
  return out;
}

// The mask is made of '*': a secret holding one can be formed again by the
// mask and what stands beside it, which says nothing of what was hidden.
bool Checkable(const std::string& secret) {
  return !secret.empty() && secret.find('*') == std::string::npos;
}

void CheckRedaction(const std::string& url, const std::string& before, const std::string& after) {
  const auto secrets = agent::emit::Credentials(url);
  // As failures quote a URL: inside other text.
  const std::string message = before + url + after;
  const std::string out = agent::emit::Redact(message, secrets);
  for (const auto& secret : secrets) {
    if (Checkable(secret) && out.find(secret) != std::string::npos) {
      Fail("a user name or password is left in the message", secret + " in " + out);
    }
  }
  if (secrets.empty() && message.find("//") == std::string::npos && out != message) {
    Fail("text redacted though nothing was to be hidden", message + " -> " + out);
  }
}

void CheckProxyRules(const std::string& host, const std::string& list) {
  const std::string bare = agent::emit::BareHost(host);
  for (const int port : {0, 80, 443, 8080}) {
    (void)agent::emit::NoProxyMatches(list, bare, port);
    if (!agent::emit::NoProxyMatches("*", bare, port))
      Fail("\"*\" does not cover every host", bare);
    const agent::emit::ProxyEnvironment env{"http://proxy.test:3128", "http://proxy.test:3128",
                                            list};
    const std::string proxy = agent::emit::ProxyFor(env, "https", bare, port);
    if (agent::emit::IsLocalHost(bare) && !proxy.empty()) Fail("the local host is proxied", bare);
    if (agent::emit::NoProxyMatches(list, bare, port) && !proxy.empty()) {
      Fail("a host that NO_PROXY names is proxied", bare + " in " + list);
    }
  }
  if (!bare.empty() && !agent::emit::SameHostOrSubdomain(bare, bare))
    Fail("a host is not itself", bare);
}

void CheckHeaderRules(const std::string& value) {
  const bool valid = agent::emit::ValidHeaderValue(value);
  for (const unsigned char c : value) {
    if (valid && ((c < 0x20 && c != '\t') || c == 0x7f))
      Fail("a control character is allowed", value);
  }
  const auto err = agent::emit::CheckToken(value);
  if (!valid && !err) Fail("a token that cannot be sent is accepted", value);
  // Long enough not to be a word of the message itself.
  if (err && value.size() >= 8 && err.Message().find(value) != std::string::npos) {
    Fail("the token is in the message", err.Message());
  }
}

void CheckURLRules(const std::string& url, const std::string& host) {
  for (const char* scheme : {"http", "https", "ftp", ""}) {
    const auto err = agent::emit::CheckTarget(scheme, agent::emit::BareHost(host), url);
    const bool allowed = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
    if (!allowed && !err) Fail("a scheme other than http and https is allowed", scheme);
    if (!err && agent::emit::MissingAuthority(url)) Fail("a URL without a host is allowed", url);
  }
  const std::string bare = agent::emit::BareHost(host);
  agent::emit::TokenRule rule(true, bare);
  (void)rule.Allow("https", bare);
  if (rule.Allow("http", bare)) Fail("the token goes out over a downgrade", host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto f = Fields(data, size, 5);
  CheckRedaction(f[0], f[1], f[2]);
  CheckRedaction(f[0], "", "");
  CheckProxyRules(f[3], f[4]);
  CheckHeaderRules(f[4]);
  CheckURLRules(f[0], f[3]);
  return 0;
}
