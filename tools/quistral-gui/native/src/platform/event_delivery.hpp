#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/event_queue.hpp"

namespace quistral::platform {

// How the page's events travel, apart from the window that carries them (the shell wires it to
// GLib and WebKit; tests drive it directly).
//
// Events wait in an EventQueue. While no batch is out, the first event wakes the main thread,
// which announces to the page that events wait; the page's bridge fetches what waits by then as
// one batch, handles it and settles the announcement at its next frame, and only then does the
// next announcement go. The batch is taken at the fetch, not at the announcement: the page comes
// to fetch once it has drawn its last frame, and what came while it drew goes with this batch
// rather than waiting a frame more. A batch stays until the page fetches it, however long the page
// is busy: only a page that is gone (another document committed, the web process ended, the window
// closed) lets go of what was held for it, and no event is kept while no page of ours is there (the
// next one reads the state it starts from through its commands). A page that falls behind holds the
// backlog to what the events' keep_latest allows.
//
// Order of the protocol, for one batch: deliver -> Port::announce(id) -> fetch -> settled(id).
class EventDelivery {
 public:
  // The most events one batch carries, and about the most bytes of batch text: a page that fell
  // behind takes its backlog over a few frames instead of one huge batch, whose text, copies and
  // parsed form would all be alive at once on both sides. An event larger than kBatchBytes goes
  // alone.
  static constexpr std::size_t kBatchEvents = 1000;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  // The largest payload an event may have: twice what a feed message may hold (16 MiB), and
  // well below what one reply to the page can carry. A larger one is refused with a WARN line.
  static constexpr std::size_t kMaxPayloadBytes = std::size_t{32} << 20;

  // What the delivery asks of the window.
  class Port {
   public:
    virtual ~Port() = default;
    // Any thread: run `deliver` on the main thread soon, after the work already waiting there,
    // so that events emitted together travel together.
    virtual void wake() = 0;
    // Main thread: tell the page that batch `id` waits. Once that call has ended, whatever its
    // outcome, the window reports it with `settled(id)`.
    virtual void announce(std::uint64_t id) = 0;
  };

  explicit EventDelivery(Port& port) : port_(port) {}
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Any thread. Queues one event for the page, or drops it when no page of ours is there or it
  // cannot travel: a name or payload that is not UTF-8 silently, a payload above
  // kMaxPayloadBytes with a WARN line naming its size. `keep_latest`, `order` and `fold_key` as
  // in EventQueue::push.
  void emit(std::string name, std::string payload_json, std::size_t keep_latest = 0,
            std::uint64_t order = 0, std::string_view fold_key = {});

  // Main thread, from here on.

  // The wake-up: announces a batch when none is out and events wait.
  void deliver();
  // The bridge's fetch for the announcement under way: what waits now, as one batch (cut by
  // kBatchEvents and kBatchBytes); an empty batch when nothing waits, no announcement is out or
  // it was fetched already.
  std::string fetch();
  // Announcement `id` has ended. When the page fetched its batch, the next one may go; when it
  // did not (the document had no bridge yet), the events wait for `page_loaded`.
  void settled(std::uint64_t id);

  // A new document of ours took the window's place: what was held for the one before is gone.
  void page_committed();
  // The document has finished loading: events it could not take before are announced again.
  void page_loaded();
  // No page of ours is there any more (the web process ended, the window closed, another
  // address was shown): everything held is dropped, and events too until the next commit.
  void page_gone();

  // Events waiting, not counting the batch that is out.
  std::size_t waiting() const;

 private:
  void announce();
  // Lets go of everything waiting and of the announcement out; events are taken from now on
  // when `open`.
  void drop_all(bool open);

  Port& port_;

  mutable std::mutex mutex_;
  EventQueue queue_;   // guarded
  bool open_ = false;  // guarded: a page of ours is there to take events
  // Guarded: the main thread has been woken or holds a batch out, so an event need not wake it.
  bool busy_ = false;

  // Main thread only.
  std::uint64_t out_ = 0;  // the announcement under way (0: none)
  std::uint64_t last_id_ = 0;
  bool fetched_ = false;        // the page has fetched for the announcement under way
  bool awaiting_load_ = false;  // an announcement ended unfetched: the document is loading
};

}  // namespace quistral::platform
