// The requests of a run of many, in flight and recently ended: which one an
// answer is about, and which waits have run out.
//
// Requests go to peers (addresses; several targets may share one), and each
// peer numbers its own with a 16-bit sequence, so an answer is found by
// (peer, sequence) and the number of peers times requests has no cap.
// Requests are kept in the order sent: every wait is equally long, so the
// waits also run out in that order, and the table needs no timer per
// request. A request whose wait ran out is remembered for a while longer
// (`kept_after`, and at most the peer's last kRecent requests), so that a
// reply coming after it is known as late rather than unknown; memory is
// bounded by the send rate times that time, not by the length of the run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace trelvix::probes {

template <class Info> class RequestTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kRecent = 8; // requests per peer an answer can still be matched to

  enum class State : std::uint8_t {
    Waiting,  // within its wait
    Answered, // answered within its wait
    Lost,     // its wait ran out
  };
  struct Request {
    Info info;
    Clock::time_point sent;
    std::uint32_t peer = 0;
    std::uint16_t seq = 0;
    State state = State::Waiting;
    bool answered_late = false; // a reply came after its wait
  };

  RequestTable(std::size_t peers, Clock::duration wait, Clock::duration kept_after)
      : peers_(peers), wait_(wait), kept_after_(kept_after) {}

  // The next sequence number of `peer`, taken: the request that carries it
  // is opened once it is sent (or never, when it could not be).
  std::uint16_t take_sequence(std::uint32_t peer) { return peers_[peer].next_seq++; }

  // A request to `peer` numbered `seq` (taken, and opened in the order
  // taken), sent at `sent`.
  Request& open(std::uint32_t peer, std::uint16_t seq, Info info, Clock::time_point sent) {
    Peer& p = peers_[peer];
    p.recent[seq % kRecent] = static_cast<std::uint32_t>(first_id_ + requests_.size());
    p.used |= 1U << (seq % kRecent);
    requests_.push_back({std::move(info), sent, peer, seq, State::Waiting, false});
    ++waiting_;
    return requests_.back();
  }
  // A new request to `peer` with its next sequence number.
  Request& open(std::uint32_t peer, Info info, Clock::time_point sent) {
    return open(peer, take_sequence(peer), std::move(info), sent);
  }

  // The request to `peer` numbered `seq`, while it is remembered.
  Request* find(std::uint32_t peer, std::uint16_t seq) {
    if (peer >= peers_.size()) return nullptr;
    const Peer& p = peers_[peer];
    if (!(p.used & (1U << (seq % kRecent)))) return nullptr;
    // Ids are kept in 32 bits; the distance from the oldest kept request
    // tells the whole id.
    const std::uint32_t offset = p.recent[seq % kRecent] - static_cast<std::uint32_t>(first_id_);
    if (offset >= requests_.size()) return nullptr;
    Request& r = requests_[offset];
    return r.peer == peer && r.seq == seq ? &r : nullptr;
  }

  // Marks a waiting request answered.
  void answered(Request& r) {
    if (r.state != State::Waiting) return;
    r.state = State::Answered;
    --waiting_;
  }
  // Marks a waiting request lost before its turn in `expire` (its answer
  // showed that its wait had passed).
  void lose(Request& r) {
    if (r.state != State::Waiting) return;
    r.state = State::Lost;
    --waiting_;
  }

  // Calls `lost(request)` for every waiting request whose wait has run out
  // by `now` (all of them with `everything`), oldest first, and forgets
  // those past the late window.
  template <class F> void expire(Clock::time_point now, F&& lost, bool everything = false) {
    for (; cursor_ < requests_.size(); ++cursor_) {
      Request& r = requests_[cursor_];
      if (!everything && r.sent + wait_ > now) break;
      if (r.state == State::Waiting) {
        r.state = State::Lost;
        --waiting_;
        lost(r);
      }
    }
    while (!requests_.empty() && cursor_ > 0 && requests_.front().sent + wait_ + kept_after_ <= now) {
      requests_.pop_front();
      ++first_id_;
      --cursor_;
    }
  }

  // When the oldest wait still running ends. Answered requests are passed
  // over: they end no wait, and waking for them would cost a wake-up per
  // request.
  std::optional<Clock::time_point> next_expiry() {
    while (cursor_ < requests_.size() && requests_[cursor_].state != State::Waiting) ++cursor_;
    if (cursor_ >= requests_.size()) return std::nullopt;
    return requests_[cursor_].sent + wait_;
  }
  std::size_t waiting() const { return waiting_; }
  std::size_t kept() const { return requests_.size(); }

 private:
  struct Peer {
    std::uint16_t next_seq = 1;
    std::uint8_t used = 0; // which slots of `recent` hold an id
    std::array<std::uint32_t, kRecent> recent{};
  };
  static_assert(kRecent <= 8, "`used` has a bit per slot");

  std::vector<Peer> peers_;
  Clock::duration wait_;
  Clock::duration kept_after_;
  std::deque<Request> requests_;
  std::uint64_t first_id_ = 0; // id of requests_.front()
  std::size_t cursor_ = 0;     // requests before it are not waiting
  std::size_t waiting_ = 0;
};

} // namespace trelvix::probes
