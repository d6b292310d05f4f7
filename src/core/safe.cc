#include "src/core/safe.h"

namespace safe {

void mail_raw_t::cleanup() {
  // The dying post's own entry is expired already (its use count reached zero
  // before its destructor ran). Another thread may have replaced that entry with
  // a new live post meanwhile; then whatever expired entry comes first goes, or
  // none. Every expired entry is removed by some post's destruction or replaced
  // by the next request for its id.
  std::weak_ptr<void> dropped;
  vt_sync::lock_t lock(mutex_);
  for (auto it = id_to_post_.begin(); it != id_to_post_.end(); ++it) {
    if (it->second.expired()) {
      dropped = std::move(it->second);
      id_to_post_.erase(it);
      return;
    }
  }
}

std::size_t mail_raw_t::size_for_test() {
  vt_sync::lock_t lock(mutex_);
  return id_to_post_.size();
}

} // namespace safe
