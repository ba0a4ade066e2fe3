#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// the first event after a quiet spell reaches the page without a round trip (one that is
// `followed` waits up to kFollowerWait for the event that goes with it). The bridge pulls
// again as soon as it has handled a batch, so one batch is with the page at a time; one that
// comes before the frame showing the last has begun waits for the frame after it, so that a busy
// page lays out one batch per frame, with everything that came meanwhile. A batch whose text is
// larger than kBatchBytes (one large entry) goes in pieces of that size, one per pull, before
// anything else; the bridge joins them and reads the batch whole.
//
// What is held belongs to one document: the one that spoke last. Every message of the bridge
// names its document (a random id each document draws for itself), and the first message of a
// document not seen before makes it the one served, whatever WebKit reports about loads and in
// whatever order: what was held for the document before goes, and everything emitted from then
// on, and every place its commands reserve, is the new one's. Messages of one web process arrive
// in the order they were sent, so nothing of an old document comes after its successor spoke; a
// late one that does anyway (another process) is not served. The bridge first pulls once its
// document has loaded, so that the page's listeners are in place for the first batch.
//
// Nothing is dropped while the page lives, however long it is busy: only a page that is gone
// (another document spoke, the web process ended, the window closed) lets go of what was held
// for it, and nothing is kept while no document of ours is there (the next one reads the state it
// starts from through its commands). A page that falls behind holds the backlog to what the
// events' keep_latest allows.
class EventDelivery {
 public:
  // The most entries one batch carries, and about the most bytes of batch text: a page that fell
  // behind takes its backlog over a few frames instead of one huge batch, whose text, copies and
  // parsed form would all be alive at once on both sides. An entry larger than kBatchBytes goes
  // alone, in pieces of kBatchBytes.
  static constexpr std::size_t kBatchEvents = 1000;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  // The largest payload an event may have: twice what a feed message may hold (16 MiB). A larger
  // event is refused with a WARN line. Answers have no such limit: the page asked for them.
  static constexpr std::size_t kMaxPayloadBytes = std::size_t{32} << 20;
  // The batch that hands over nothing; the bridge asks again at once.
  static constexpr std::string_view kNoEvents = R"({"skipped":{},"events":[]})";
  // The first character of a piece of a batch: more pieces follow, or this is the last one. A
  // whole batch starts with '{'.
  static constexpr char kPieceMore = '+';
  static constexpr char kPieceLast = '=';
  // How long a waiting page's wake-up is held for the event that follows a `followed` one. The
  // feed reads the two one after the other, so they come microseconds apart; the follower's
  // arrival ends the wait at once.
  static constexpr std::chrono::milliseconds kFollowerWait{2};
  // The longest document id the bridge may give; the delivery keeps this many ids of documents
  // it served before, whose late messages it no longer serves.
  static constexpr std::size_t kMaxDocumentId = 64;
  static constexpr std::size_t kRetiredDocuments = 16;

  // What the delivery asks of the window.
  class Port {
   public:
    virtual ~Port() = default;
    // Any thread: run `deliver` on the main thread soon, after the work already waiting there,
    // so that what is emitted together travels together; not before `delay` has passed.
    virtual void wake(std::chrono::milliseconds delay) = 0;
    // Main thread: answer the bridge's pull `pull` with the batch text (or a piece of it).
    virtual void hand_over(std::uint64_t pull, std::string batch) = 0;
  };

  explicit EventDelivery(Port& port) : port_(port) {}
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Any thread. Queues one event for the page, or drops it when no document of ours is there or
  // it cannot travel: a name or payload that is not UTF-8 silently, a payload above
  // kMaxPayloadBytes with a WARN line naming its size. Called under the lock of the state the
  // event reports, it reaches the page in the order of the changes; the delivery's own lock is a
  // leaf, held for the push alone.
  void emit(bridge::PageEvent event);

  // Any thread. Reserves the place of the answer to the page's call `call` ("document:number")
  // among what waits; 0 when the call's document is not the one served (it has been replaced, or
  // no document of ours is there). Called under the lock of the state the answer reads or changes.
  std::uint64_t reserve_answer(std::string call);
  // Any thread. Fills a reserved place with a result (JSON text, `ok`) or an error text, of any
  // size. A place gone with its document is not filled.
  void fill_answer(std::uint64_t place, bool ok, std::string text);

  // Main thread, from here on.

  // A message of the bridge of document `document` came (a command; pulls say so themselves).
  // Returns whether the document is served: false for one that was replaced. A document not seen
  // before takes the place of the one served before.
  bool document_spoke(std::string_view document);
  // The bridge of `document` asks for the next batch (and so has handled the last): answered at
  // once when something waits, else when something comes. A pull still waiting from before is
  // answered with no events. False (and nothing kept) for a document that is not served.
  bool pull(std::uint64_t id, std::string_view document);
  // The wake-up: answers the waiting pull when something can be taken.
  void deliver();

  // No document of ours is there any more (the web process ended, the window closed, another
  // address was shown): everything held is dropped, and events too until a document speaks.
  void page_gone();

  // The document served ("" while none).
  const std::string& document() const noexcept { return document_; }

  // The call id's document: the text before its first ':' (the whole id without one).
  static std::string_view document_of(std::string_view call) noexcept;
  // A document id as the bridge draws them: 1 to kMaxDocumentId letters, digits or '-'.
  static bool valid_document(std::string_view document) noexcept;

  // Entries waiting.
  std::size_t waiting() const;

 private:
  // Whether, and how soon, to wake the main thread for what was just queued (a `followed` event
  // or not); call with the lock held, then `wake` with the answer once it is released.
  enum class Wake { none, soon, now };
  Wake wake_needed(bool followed = false);
  void wake(Wake needed);
  // Lets go of everything waiting, of the pieces not yet handed over and of the waiting pull;
  // events are taken from now on for `document` ("": none).
  void drop_all(std::string document);
  void release_pull();
  // Hands the waiting pull the next piece of `pieces_`.
  void hand_piece();

  Port& port_;

  mutable std::mutex mutex_;
  EventQueue queue_;  // guarded
  // Guarded: the document served, whose calls get places; "" while none, and nothing is kept.
  std::string served_;
  // Guarded: a pull waits, so what is queued should wake the main thread.
  bool pull_waiting_ = false;
  Wake woken_ = Wake::none;  // guarded: the wake-up on its way

  // Main thread only.
  std::string document_;             // what `served_` holds, readable without the lock
  std::deque<std::string> retired_;  // documents served before, newest last
  std::uint64_t pull_ = 0;           // the pull waiting (0: none)
  // A batch too large for one reply, and how much of it has been handed over.
  std::string pieces_;
  std::size_t pieces_at_ = 0;
};

}  // namespace quistral::platform
