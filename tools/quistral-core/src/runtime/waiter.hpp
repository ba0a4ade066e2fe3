#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

// Building blocks shared by the runtime primitives: a parked wait with a type-erased completion
// handler, and the initiation that parks it or completes it at once. Every wait completes with
// `void(error_code)` and carries no value, so a wait raced against another and then discarded
// loses nothing; values are taken afterwards with the primitive's non-blocking operations.
namespace quistral::runtime::detail {

namespace asio = boost::asio;

class Waiter;

// The waits parked by handlers of one execution context, and the gate that completions pass.
// Every wait holds it, so a completion from another thread (a keyring answer, a sender on a
// foreign thread) that races the context's end finds the gate shut instead of freed memory.
//
// The gate must shut before any part of the context stops taking work: a handler handed to a
// strand whose service has shut down is destroyed at once, on the completing thread and under
// the gate, and the frames it owns would then complete other waits from there. Asio shuts its
// services down newest first and does not say which of them a strand uses, so the gate is not
// left to that order: whoever owns a context shuts its gate with `WaiterRegistry::close` once the
// context's threads are joined and before the context is destroyed (the worker pool does so).
// The registry's own shutdown is the fallback for a context ended without that call, by the one
// thread that ran it.
struct ContextWaits {
  std::mutex mutex;
  bool open = true;  // false from the context's shutdown on: nothing is completed any more
  std::list<std::shared_ptr<Waiter>> pending;
};

// Parked waits live in the primitives, outside the io_context, and their handlers own the
// coroutine frames that own the primitives: a cycle. This service breaks it when the context
// shuts down, destroying every parked handler as the context does with its own pending work.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), waits_(std::make_shared<ContextWaits>()) {}

  const std::shared_ptr<ContextWaits>& waits() const noexcept { return waits_; }

  // Shuts the gate and destroys every parked handler, on the calling thread; waits parked later
  // are dropped at once. Waits for a completion that holds the gate on another thread. Call it
  // once nothing runs on the context's threads any more; calling it again does nothing.
  void close();

 private:
  void shutdown() override { close(); }
  std::shared_ptr<ContextWaits> waits_;
};

class Waiter {
 public:
  explicit Waiter(int kind) : kind_(kind) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  int kind() const noexcept { return kind_; }
  bool pending() const noexcept {
    std::lock_guard gate(waits_->mutex);
    return pending_;
  }

  // Called at most once, with the owner's mutex held, from any thread. The handler is posted to
  // its own executor, never run inline, so the caller may keep holding its lock. The gate is held
  // until every object that refers to the handler's context has been handed over or destroyed:
  // the context's shutdown waits for it, and after that nothing here touches the context.
  void complete(boost::system::error_code ec) {
    std::lock_guard gate(waits_->mutex);
    if (!waits_->open || !pending_) return;  // a shut gate: the shutdown drops the handler
    pending_ = false;
    const std::shared_ptr<Waiter> self = std::move(*entry_);
    waits_->pending.erase(entry_);
    do_complete(ec);
  }

 protected:
  // Parks this wait in `waits`; false when its context has already shut down (the handler is
  // then dropped, on the calling thread, which is the one ending the context).
  bool enrol(std::shared_ptr<ContextWaits> waits, std::shared_ptr<Waiter> self) {
    waits_ = std::move(waits);
    {
      std::lock_guard gate(waits_->mutex);
      if (waits_->open) {
        entry_ = waits_->pending.insert(waits_->pending.end(), std::move(self));
        return true;
      }
      pending_ = false;
    }
    do_abandon();
    return false;
  }

 private:
  friend class WaiterRegistry;
  virtual void do_complete(boost::system::error_code ec) = 0;
  virtual void do_abandon() = 0;

  int kind_;
  std::shared_ptr<ContextWaits> waits_;
  bool pending_ = true;  // guarded by the gate
  std::list<std::shared_ptr<Waiter>>::iterator entry_;
};

inline void WaiterRegistry::close() {
  std::list<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard gate(waits_->mutex);
    waits_->open = false;
    parked.swap(waits_->pending);
    for (auto& waiter : parked) waiter->pending_ = false;
  }
  // Outside the gate: dropping a handler destroys frames, whose primitives then complete or
  // drop other waits; those find the gate shut.
  for (auto& waiter : parked) waiter->do_abandon();
}

inline asio::execution_context::id WaiterRegistry::id;

using WaiterPtr = std::shared_ptr<Waiter>;
using WaiterList = std::list<WaiterPtr>;

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(int kind, Handler handler)
      : Waiter(kind),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // Parks this wait with the registry of the handler's execution context.
  bool enrol(const std::shared_ptr<Waiter>& self) {
    auto& context = asio::query(asio::get_associated_executor(*handler_), asio::execution::context);
    return Waiter::enrol(asio::use_service<WaiterRegistry>(context).waits(), self);
  }

 private:
  void do_abandon() override {
    std::optional<Handler> dropped = std::move(handler_);
    handler_.reset();
    auto work = std::move(work_);
    work_.reset();
    // `dropped` and the work guard go here, outside every lock.
  }

  // Runs under the gate: the executor copy, the handler and the work guard are gone from this
  // thread before the gate opens again.
  void do_complete(boost::system::error_code ec) override {
    {
      auto ex = asio::get_associated_executor(*handler_);
      asio::post(ex, [h = std::move(*handler_), ec, work = std::move(*work_)]() mutable {
        // The slot's cancel handler refers to this wait; it is removed on the handler's
        // executor, the same one that emits cancellation, so the two never run at once.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    handler_.reset();
    work_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>>
      work_;
};

// Completes one wait in every list entry of `kind` (or every entry when `kind` is negative).
inline void complete_all(WaiterList& waiters, int kind, boost::system::error_code ec = {}) {
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (kind < 0 || (*it)->kind() == kind) {
      (*it)->complete(ec);
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
}

// Owner concept: `std::mutex mutex; WaiterList waiters; void after_cancel();`.
template <typename Owner>
struct CancelWaiter {
  std::weak_ptr<Owner> owner;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto o = owner.lock();
    auto w = waiter.lock();
    if (!o || !w) return;
    std::lock_guard lock(o->mutex);
    if (!w->pending()) return;  // already completed: the result stands
    o->waiters.remove(w);
    w->complete(asio::error::operation_aborted);
    o->after_cancel();
  }
};

// Parks a wait on `owner` unless `ready(owner)`, called under the owner's mutex, says it can
// complete at once (and applies whatever the completion grants). Waits support per-operation
// cancellation; a cancelled wait completes with operation_aborted and grants nothing.
template <typename Owner, typename Ready, typename Token>
auto async_park(std::shared_ptr<Owner> owner, int kind, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Owner> o, int k, Ready r) {
        using H = std::decay_t<decltype(handler)>;
        // A handler without an executor of its own would complete on a foreign thread, racing
        // its cancellation: race waits through `wait_any`, which binds the caller's executor.
        static_assert(!std::is_same_v<asio::associated_executor_t<H>, asio::system_executor>,
                      "wait handler needs an associated executor");
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<H>>(k, std::move(handler));
        if (!waiter->enrol(waiter)) return;  // the context has ended: nothing will resume
        std::lock_guard lock(o->mutex);
        if (r(*o)) {
          waiter->complete({});
          return;
        }
        o->waiters.push_back(waiter);
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter<Owner>>(CancelWaiter<Owner>{o, waiter});
        }
      },
      token, std::move(owner), kind, std::move(ready));
}

}  // namespace quistral::runtime::detail
