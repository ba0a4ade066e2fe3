#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/event_queue.hpp"

namespace quistral::platform {

// How the page's events and ordered answers travel, apart from the window that carries them (the
// shell wires it to GLib and WebKit; tests drive it directly).
//
// Everything waits in one EventQueue. The page's bridge asks for the next batch with a message
// (a pull) and gets the batch as its reply. A pull that finds something waiting is answered at
// once with what waits by then; one that finds nothing stays with the delivery and is answered
// the moment something comes (the main thread is woken for it, and takes what came with it), so
// the first event after a quiet spell reaches the page without a round trip. The bridge pulls
// again only once it has handled a batch and the page has drawn its next frame: one batch is
// with the page at a time, and a busy page gets one batch per frame with everything that came
// meanwhile.
//
// Nothing is dropped while the page lives, however long it is busy: only a page that is gone
// (another document committed, the web process ended, the window closed) lets go of what was held
// for it, and nothing is kept while no page of ours is there (the next one reads the state it
// starts from through its commands). Until a document has loaded it gets nothing, so that its
// listeners are in place for the first batch. A page that falls behind holds the backlog to what
// the events' keep_latest allows.
class EventDelivery {
 public:
  // The most entries one batch carries, and about the most bytes of batch text: a page that fell
  // behind takes its backlog over a few frames instead of one huge batch, whose text, copies and
  // parsed form would all be alive at once on both sides. An entry larger than kBatchBytes goes
  // alone.
  static constexpr std::size_t kBatchEvents = 1000;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  // The largest payload an event or answer may have: twice what a feed message may hold (16 MiB),
  // and well below what one reply to the page can carry. A larger event is refused with a WARN
  // line; a larger answer becomes an error.
  static constexpr std::size_t kMaxPayloadBytes = std::size_t{32} << 20;
  // The batch that hands over nothing; the bridge asks again at once.
  static constexpr std::string_view kNoEvents = R"({"skipped":{},"events":[]})";

  // What the delivery asks of the window.
  class Port {
   public:
    virtual ~Port() = default;
    // Any thread: run `deliver` on the main thread soon, after the work already waiting there,
    // so that what is emitted together travels together.
    virtual void wake() = 0;
    // Main thread: answer the bridge's pull `pull` with the batch text.
    virtual void hand_over(std::uint64_t pull, std::string batch) = 0;
  };

  explicit EventDelivery(Port& port) : port_(port) {}
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Any thread. Queues one event for the page, or drops it when no page of ours is there or it
  // cannot travel: a name or payload that is not UTF-8 silently, a payload above
  // kMaxPayloadBytes with a WARN line naming its size. Called under the lock of the state the
  // event reports, it reaches the page in the order of the changes; the delivery's own lock is a
  // leaf, held for the push alone.
  void emit(bridge::PageEvent event);

  // Any thread. Reserves the place of the answer to the page's call `call` among what waits;
  // 0 when no page of ours is there. Called under the lock of the state the answer reads or
  // changes.
  std::uint64_t reserve_answer(std::string call);
  // Any thread. Fills a reserved place with a result (JSON text, `ok`) or an error text. A place
  // gone with its page is not filled.
  void fill_answer(std::uint64_t place, bool ok, std::string text);

  // Main thread, from here on.

  // The bridge asks for the next batch (and so has handled the last): answered at once when
  // something waits and the document has loaded, else when something comes. A pull still
  // waiting from before is answered with no events.
  void pull(std::uint64_t id);
  // The wake-up: answers the waiting pull when something can be taken.
  void deliver();

  // A new document of ours took the window's place: what was held for the one before is gone.
  void page_committed();
  // The document has finished loading: its pulls are answered from now on.
  void page_loaded();
  // No page of ours is there any more (the web process ended, the window closed, another
  // address was shown): everything held is dropped, and events too until the next commit.
  void page_gone();

  // Entries waiting.
  std::size_t waiting() const;

 private:
  // Wakes the main thread when a pull waits for what was just queued; call with the lock held,
  // then `port_.wake()` after it is released when it returns true.
  bool wake_needed();
  // Lets go of everything waiting and of the waiting pull; events are taken from now on when
  // `open`.
  void drop_all(bool open);
  void release_pull();

  Port& port_;

  mutable std::mutex mutex_;
  EventQueue queue_;   // guarded
  bool open_ = false;  // guarded: a page of ours is there to take events
  // Guarded: a pull waits on a loaded document, so what is queued should wake the main thread.
  bool pull_waiting_ = false;
  bool woken_ = false;  // guarded: a wake-up is on its way

  // Main thread only.
  std::uint64_t pull_ = 0;  // the pull waiting (0: none)
  bool loaded_ = false;
};

}  // namespace quistral::platform
