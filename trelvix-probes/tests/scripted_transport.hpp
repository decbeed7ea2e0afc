// A scripted network for the probes' runs: a transport whose sends the test
// answers with datagrams of its choosing, delivered one of two ways, so that
// every run goes through both branches of the transport's one send and
// receive path:
//   - Queued: every answer is readable as the send returns (loopback, a
//     fast link); sends go out at once. Nothing is ever waited for: an
//     empty queue ends the receive as its deadline would.
//   - Later: answers arrive one per wait for data, and every send first
//     finds the socket full and waits for room.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::probes::test_support {

enum class Delivery { Queued, Later };

inline std::string delivery_name(Delivery d) { return d == Delivery::Queued ? "Queued" : "Later"; }
inline void PrintTo(Delivery d, std::ostream* os) { *os << delivery_name(d); }

// The far end every scripted run talks to.
inline const core::IpAddr kScriptedPeer = asio::ip::make_address("192.0.2.2");

struct ScriptedDatagram {
  std::vector<std::uint8_t> bytes;
  core::IpAddr from = kScriptedPeer;
  std::optional<transport::QueuedIcmpError> queued_error{};
  // A receive that fails with this error in place of a datagram.
  std::optional<int> recv_errno{};
};

// What is readable now and what is on its way; shared with the test, which
// outlives the transport inside the probe.
struct ScriptedLink {
  Delivery delivery = Delivery::Queued;
  std::deque<ScriptedDatagram> readable;
  std::deque<ScriptedDatagram> on_the_way;
  // A flood: read whenever nothing else is readable, for as long as it
  // gives datagrams, so a receive never finds the socket empty.
  std::function<std::optional<ScriptedDatagram>()> flood;

  void deliver(std::vector<ScriptedDatagram> datagrams) {
    auto& into = delivery == Delivery::Queued ? readable : on_the_way;
    for (auto& d : datagrams) into.push_back(std::move(d));
  }
  bool empty() const { return readable.empty() && on_the_way.empty(); }
};

class ScriptedTransport final : public transport::Transport {
 public:
  // A send: the datagrams it makes readable, or why it failed.
  using OnSend =
      std::function<std::expected<std::vector<ScriptedDatagram>, core::Error>(std::span<const std::uint8_t> message,
                                                                              transport::SocketAddr destination)>;

  ScriptedTransport(std::shared_ptr<ScriptedLink> link, OnSend on_send)
      : link_(std::move(link)), on_send_(std::move(on_send)) {}

 private:
  std::expected<std::optional<std::size_t>, core::Error> try_send(std::span<const std::uint8_t> message,
                                                                  transport::SocketAddr destination) override {
    if (link_->delivery == Delivery::Later && !room_) return std::optional<std::size_t>();
    room_ = false;
    auto answers = on_send_(message, destination);
    if (!answers) return std::unexpected(std::move(answers.error()));
    link_->deliver(std::move(*answers));
    return std::optional<std::size_t>(message.size());
  }

  std::expected<std::optional<transport::RecvResult>, core::Error> try_recv(std::span<std::uint8_t> buffer) override {
    if (link_->readable.empty() && link_->flood) {
      if (auto next = link_->flood()) link_->readable.push_back(std::move(*next));
    }
    if (link_->readable.empty()) return std::optional<transport::RecvResult>();
    ScriptedDatagram d = std::move(link_->readable.front());
    link_->readable.pop_front();
    if (d.recv_errno) return std::unexpected(core::Error::io(*d.recv_errno));
    const std::size_t n = std::min(d.bytes.size(), buffer.size());
    std::copy_n(d.bytes.begin(), n, buffer.begin());
    return transport::RecvResult{n, {d.from, 0}, std::optional<std::uint8_t>(63), d.queued_error, std::nullopt};
  }

  asio::awaitable<std::expected<void, core::Error>> wait_writable() override {
    room_ = true;
    co_return std::expected<void, core::Error>();
  }

  // Never sleeps: the next datagram on its way arrives, or the deadline has
  // come.
  asio::awaitable<std::expected<transport::Wake, core::Error>> wait_readable(std::chrono::steady_clock::time_point,
                                                                             core::RunningFlag* stop) override {
    if (stop && !stop->is_running()) co_return transport::Wake::Stopped;
    if (link_->on_the_way.empty()) co_return transport::Wake::Deadline;
    link_->readable.push_back(std::move(link_->on_the_way.front()));
    link_->on_the_way.pop_front();
    co_return transport::Wake::Ready;
  }

  std::shared_ptr<ScriptedLink> link_;
  OnSend on_send_;
  bool room_ = false;
};

} // namespace trelvix::probes::test_support
