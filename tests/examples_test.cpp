// The example configurations shipped with the agent: they must load through
// the real loader, say the same thing in both formats, and name every key,
// since operators copy them as the reference of what can be set.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/agent/config/config.h"
#include "internal/agent/config/fields.h"

namespace agent::config {
namespace {

using Keys = std::set<std::string>;

std::string ExamplePath(const std::string& name) {
  const char* source = std::getenv("AGENT_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/examples/" + name;
}

// Every key the loader knows, as "section.key" or "profile", read from the
// same table the decoders walk, so a key added there shows up here.
Keys RecordKeys() {
  Config cfg = Default();
  Keys keys;
  for (const auto& field : BindFields(cfg)) {
    const auto* section = std::get_if<std::vector<platform::FieldRef>>(&field.target);
    if (section == nullptr) {
      keys.emplace(field.key);
      continue;
    }
    for (const auto& inner : *section) {
      keys.insert(std::string(field.key) + "." + std::string(inner.key));
    }
  }
  return keys;
}

// Top-level mappings are sections; anything below them is a key, whatever
// its value (host.labels is itself a mapping).
Keys JSONKeys(const std::string& path) {
  std::ifstream in(path);
  const auto doc = nlohmann::json::parse(in);
  Keys keys;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_object()) {
      keys.insert(name);
      continue;
    }
    for (const auto& [inner, unused] : value.items()) keys.insert(name + "." + inner);
  }
  return keys;
}

Keys YAMLKeys(const std::string& path) {
  const YAML::Node doc = YAML::LoadFile(path);
  Keys keys;
  for (const auto& entry : doc) {
    const auto name = entry.first.as<std::string>();
    if (!entry.second.IsMap()) {
      keys.insert(name);
      continue;
    }
    for (const auto& inner : entry.second) keys.insert(name + "." + inner.first.as<std::string>());
  }
  return keys;
}

Config Load(const std::string& name) {
  auto [cfg, err] = LoadFile(ExamplePath(name));
  EXPECT_FALSE(err) << name << ": " << err.Message();
  return cfg;
}

TEST(Examples, LoadAsTheDefaultsWithABackendAddress) {
  // The comments in the examples state each key's default; the values must
  // be those defaults, so a changed default cannot leave them stale.
  Config want = Default();
  want.API.BaseURL = "https://backend.example";
  for (const std::string name : {"agent.yaml", "agent.json"}) {
    SCOPED_TRACE(name);
    const Config cfg = Load(name);
    EXPECT_EQ(cfg.API.BaseURL, "https://backend.example");
    EXPECT_EQ(cfg.API.EventsPath, "/v1/agent/events");
    EXPECT_EQ(cfg.Profile, "thin");
    EXPECT_EQ(cfg.Pipeline.RingMaxEvents, 4096);
    EXPECT_EQ(cfg.Commands.DenyProcessNames,
              (std::vector<std::string>{"systemd", "sshd", "halvorne"}));
    EXPECT_EQ(cfg, want);
  }
}

TEST(Examples, BothFormatsGiveTheSameRecord) { EXPECT_EQ(Load("agent.yaml"), Load("agent.json")); }

TEST(Examples, NameEveryKeyExactly) {
  // A key missing from an example, or misspelt (the loader ignores unknown
  // keys and the JSON decoder forgives letter case), shows up as a
  // difference from the loader's own list.
  const Keys want = RecordKeys();
  EXPECT_EQ(JSONKeys(ExamplePath("agent.json")), want);
  EXPECT_EQ(YAMLKeys(ExamplePath("agent.yaml")), want);
}

}  // namespace
}  // namespace agent::config
