#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/platform/json/read.h"

namespace agent::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

const platform::json::Value* Member(const platform::json::Value& object, std::string_view key) {
  if (object.Type() != platform::json::Value::Kind::Object) return nullptr;
  for (const auto& member : object.AsObject()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::vector<platform::json::Value> PostedEvents(std::string_view body) {
  auto doc = platform::json::Parse(body);
  const platform::json::Value* events = doc ? Member(*doc, "events") : nullptr;
  if (events == nullptr || events->Type() != platform::json::Value::Kind::Array) {
    ADD_FAILURE() << "not a batch: " << body.substr(0, 200);
    return {};
  }
  return events->AsArray();
}

}  // namespace agent::testing
