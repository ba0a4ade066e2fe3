#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "settings/runtime_settings.hpp"

namespace quistral {

// The settings the running application works with: one immutable record, replaced whole. A reader
// takes the record of one moment and holds nothing while it works with it; a writer installs a
// new record. The mutex guards only the pointer, for the instant of a copy or a swap.
class SettingsHolder {
 public:
  explicit SettingsHolder(RuntimeSettings initial = {})
      : current_(std::make_shared<const RuntimeSettings>(std::move(initial))) {}
  SettingsHolder(const SettingsHolder&) = delete;
  SettingsHolder& operator=(const SettingsHolder&) = delete;

  std::shared_ptr<const RuntimeSettings> snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void replace(RuntimeSettings next) {
    auto record = std::make_shared<const RuntimeSettings>(std::move(next));
    std::lock_guard lock(mutex_);
    current_.swap(record);  // the old record goes after the lock is released
  }

  // Installs the record `change` makes of a copy of the current one, unless it returns false; no
  // other replacement can come in between. `change` must be quick: it runs under the lock.
  template <typename Change>
  bool update(Change change) {
    std::shared_ptr<const RuntimeSettings> old;
    std::lock_guard lock(mutex_);
    RuntimeSettings next = *current_;
    if (!change(next)) return false;
    old = std::exchange(current_, std::make_shared<const RuntimeSettings>(std::move(next)));
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RuntimeSettings> current_;
};

}  // namespace quistral
