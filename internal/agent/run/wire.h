#pragma once
// The wire form: every byte the agent writes for its events, the local
// print line of an event and the whole body of a post, is written here and
// nowhere else. A change to what the backend receives is made, and tested
// byte for byte, in this room; the events client only moves the bytes.
//
// Both renderings of an event are compact JSON objects with their keys in
// ascending byte order. "host" is the HostInfo object, its keys in field
// order and "Labels" in ascending byte order; "raw" is an object, or null.
// Strings escape the quote, the backslash, control characters, "<", ">",
// "&", U+2028 and U+2029, and invalid UTF-8 becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/pipeline/event.h"
#include "internal/platform/os/clock.h"

namespace agent::run {

// {"host","raw","severity","time","type"}, "time" RFC 3339 with its
// nanoseconds (trailing zeros dropped).
void AppendLocalLine(std::string& out, const pipeline::Event& e);
// The entry of a posted batch: {"host","raw","severity","source","time",
// "type"}, "time" RFC 3339 in whole seconds, the fraction cut off.
void AppendEntry(std::string& out, const pipeline::Event& e);

// The body of a post: {"agent_id":…,"sent_at":…,"events":[…]}, always those
// three members in that order, "events" one entry per event in the order
// given, "sent_at" whole-second RFC 3339; no white space, no newline.
// A batch that goes back into the ring keeps its entries here (Keep), so
// that posting it again renders none of its events again.
// Thread safety: not safe from several threads; it belongs to the flush.
class PostBody {
 public:
  // Every body carries `agentID`, escaped once here.
  explicit PostBody(std::string_view agentID);

  // The body of a post of `events`, the first of which stood at place
  // `first` of the ring's order (Ring::PopBatch), sent at `sentAt`. Valid
  // until the next Render; its buffers are reused, so a steady flush
  // allocates nothing for it.
  const std::string& Render(std::span<const pipeline::Event> events, int64_t first,
                            const platform::Time& sentAt);

  // The batch of the last Render went back into the ring from place `at`
  // (Ring::PutBack): its entries are kept for the places it now holds,
  // replacing those kept before (an event of an earlier batch put back that
  // is still in the ring is rendered again when it is posted).
  void Keep(int64_t at);

 private:
  // `{"agent_id":<id>,"sent_at":`, the same in every body.
  std::string head_;
  std::string sentAt_;
  // The entries of the last Render, in its order.
  std::vector<std::string> entries_;
  // The entries of the batch last put back, the first at place keptAt_;
  // one taken by a Render is left empty, as its place never comes again.
  std::vector<std::string> kept_;
  int64_t keptAt_ = 0;
  std::string body_;
};

}  // namespace agent::run
