#pragma once
// One read for every caller that asks the same thing while it waits to run.
//
// A caller asks for a key and hands over how to read it, where to run the read and what to
// do with the result. The first caller's read is handed to the runner; every caller that
// asks for the same key before that read has started joins it and gets its result. Once the
// read has started, the next caller's read is a new one: every caller gets rows read after
// it asked, and nothing is kept once the waiting callers have their result.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "global/log.hpp"

namespace models {

// Runs a piece of work later, on some other thread (a read pool, say). The work catches
// what it throws.
using ReadRunner = std::function<void(std::function<void()>)>;

template <class Key, class T>
class SharedReads {
 public:
  using Result = common::Result<T>;
  // Told the result, on the thread that did the read; each caller gets a copy of its own.
  using Done = std::function<void(Result)>;

  SharedReads() = default;
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // True when this call handed a read of its own to run, false when it joined one that
  // had not started yet. A read that throws tells every waiting caller an error. The reads
  // handed to run refer to this object: it must outlive them.
  bool Read(const Key& key, const ReadRunner& run, std::function<Result()> read, Done done) {
    auto group = std::make_shared<Group>();
    {
      std::lock_guard lock(mu_);
      auto queued = queued_.find(key);
      if (queued != queued_.end()) {
        queued->second->waiting.push_back(std::move(done));
        return false;
      }
      group->waiting.push_back(std::move(done));
      queued_.emplace(key, group);
    }
    // Whatever becomes of the work (run, or dropped by a runner that stops), the group is
    // closed with it, so that no later caller joins a read that will never come.
    auto ticket = std::make_shared<Ticket>(*this, key, group);
    try {
      run([ticket, read = std::move(read)] { ticket->Run(read); });
    } catch (...) {
      ticket->Close();
      deliver(*group, Result(common::Error("the read could not be started")));
    }
    return true;
  }

  // Keys with a read waiting to start (for tests).
  [[nodiscard]] std::size_t Queued() const {
    std::lock_guard lock(mu_);
    return queued_.size();
  }

 private:
  struct Group {
    std::vector<Done> waiting;  // complete once the group is closed
  };

  class Ticket {
   public:
    Ticket(SharedReads& owner, Key key, std::shared_ptr<Group> group)
        : owner_(owner), key_(std::move(key)), group_(std::move(group)) {}
    ~Ticket() { Close(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    void Run(const std::function<Result()>& read) {
      Close();  // from here on a new caller asks for a read of its own
      Result result = call(read);
      owner_.deliver(*group_, std::move(result));
    }

    void Close() {
      if (closed_) return;
      closed_ = true;
      std::lock_guard lock(owner_.mu_);
      auto queued = owner_.queued_.find(key_);
      if (queued != owner_.queued_.end() && queued->second == group_) {
        owner_.queued_.erase(queued);
      }
    }

   private:
    static Result call(const std::function<Result()>& read) {
      try {
        return read();
      } catch (const std::exception& e) {
        return Result(common::Error(std::string("the read failed: ") + e.what()));
      } catch (...) {
        return Result(common::Error("the read failed: unknown exception"));
      }
    }

    SharedReads& owner_;
    Key key_;
    std::shared_ptr<Group> group_;
    bool closed_ = false;  // only the thread that holds the ticket looks at it
  };

  // Tells every caller of a closed group the result: a copy each, the last one the result
  // itself.
  static void deliver(Group& group, Result result) {
    if (group.waiting.empty()) return;
    for (std::size_t i = 0; i + 1 < group.waiting.size(); ++i) {
      handOver(group.waiting[i], Result(result));
    }
    handOver(group.waiting.back(), std::move(result));
    group.waiting.clear();
  }

  static void handOver(const Done& done, Result result) {
    try {
      done(std::move(result));
    } catch (const std::exception& e) {
      global::ErrorLog("a read's result could not be handed over", e.what());
    } catch (...) {
      global::ErrorLog("a read's result could not be handed over");
    }
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Group>> queued_;  // groups whose read has not started
};

}  // namespace models
