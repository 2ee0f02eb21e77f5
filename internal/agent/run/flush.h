#pragma once
// The flush: the one consumer of the ring. It takes one batch out and
// delivers it in one of its two output forms: local lines on standard
// output without an events client, one post of one batch with one.
// Thread safety: not safe from several threads, and needs not be: it runs
// on the loop's thread (the ring it takes from is safe to share).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/emit/client.h"
#include "internal/agent/pipeline/ring.h"
#include "internal/agent/run/counts.h"
#include "internal/agent/run/status.h"
#include "internal/agent/run/wire.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/os/context.h"

namespace agent::run {

// Where a flush delivers: the agent identifier sent with every batch, and
// the events client; no client when events are printed locally.
struct Backend {
  std::string agentID;
  std::unique_ptr<emit::Client> client;
};

class Flusher {
 public:
  // Takes at most `batchMax` events a flush (none when it is 0 or less)
  // out of `ring`, for `backend`.
  Flusher(const platform::Logger& log, std::shared_ptr<pipeline::Ring> ring, int64_t batchMax,
          Backend backend);

  // Takes one batch out of the ring and delivers it. With a client, a post
  // that fails (refused, not answered, or cancelled through `ctx`) logs
  // "emit batch" at ERROR and puts the batch back into the ring behind the
  // events that stayed; a post that succeeds logs "emitted batch". Without
  // one, the lines are printed in order until one does not go out whole
  // (platform::WriteAll); that event and the rest go back into the ring the
  // same way. Returns whether it found events. Events whose line went out,
  // or posted with success, are counted as delivered.
  bool Flush(const platform::Context& ctx);

  // For the end of the process, after its last flush: the events still
  // pending are lost. Takes them out of the ring, counts them as lost and
  // marks the counts final; returns how many.
  int64_t Abandon();

  // What became of the events pushed into the ring so far (counts.h),
  // between flushes: the batch of a flush is pending until it is delivered
  // or put back.
  EventCounts Counts() const;

  // The service manager's status line (status.h) for the flushes so far.
  std::string Status() const;

  // How long one flush may take in its post: the client's time limit, zero
  // when printing.
  std::chrono::nanoseconds PostLimit() const;

  // The ring of events waiting for a flush.
  pipeline::Ring& Pending() { return *ring_; }

 private:
  // How many of `events` went out, from the first.
  std::size_t PrintLocal(const std::vector<pipeline::Event>& events);
  void Emit(const platform::Context& ctx, std::vector<pipeline::Event>& events, int64_t first);

  const platform::Logger& log_;
  std::shared_ptr<pipeline::Ring> ring_;
  int64_t batchMax_;
  Backend backend_;
  // Reused across flushes so a steady agent stops allocating for them.
  std::vector<pipeline::Event> events_;
  std::string line_;
  PostBody body_;
  LastFlush last_;
  int64_t delivered_ = 0;
  int64_t lost_ = 0;
  bool ended_ = false;
  // The target shown in the status, worked out once; empty when printing.
  std::string target_;
};

}  // namespace agent::run
