/*
 * Lends idle curl handles to transfers and sorts out stale ones when a handle comes back; one
 * mutex guards the list, which runs from the longest idle to the most recently returned.
 */
#include "backend/curl_handle_pool.hpp"

#include <iterator>

namespace quorin::backend {

HandlePool& HandlePool::instance() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

CurlEasy HandlePool::take(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        CurlEasy easy = std::move(it->easy);
        // A reverse iterator's base() points one element past it, so it is advanced first to erase
        // the matched entry itself.
        idle_.erase(std::next(it).base());
        return easy;
      }
    }
  }
  return CurlEasy(curl_easy_init());
}

void HandlePool::give_back(std::string key, bool mtls, std::uint64_t trust_generation,
                           CurlEasy easy) {
  // Drops every option (and the pointers into the finished transfer) but keeps
  // the connections.
  curl_easy_reset(easy.get());
  std::vector<CurlEasy> retired;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool stale =
          it->trust_generation < trust_generation || (mtls && it->mtls && it->key != key);
      if (stale) {
        retired.push_back(std::move(it->easy));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // A transfer under an older trust store can finish after one under a newer: generation 3
    // returned after 4 is closed, so newest_generation_ never falls.
    if (trust_generation < newest_generation_) {
      retired.push_back(std::move(easy));
    } else {
      newest_generation_ = trust_generation;
      idle_.push_back(Idle{std::move(key), mtls, trust_generation, std::move(easy)});
      if (idle_.size() > kMaxIdle) {
        retired.push_back(std::move(idle_.front().easy));
        idle_.erase(idle_.begin());
      }
    }
  }
}

}  // namespace quorin::backend
