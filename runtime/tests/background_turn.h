#pragma once

// One turn of a session run on a thread of its own through ChatSession::respond, the path the
// application takes, read from the test's thread: for tests that must act while a turn is under
// way (open a gate, cancel, drop it).

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <orvik/chat_session.h>
#include <string>
#include <thread>
#include <utility>

namespace orvik::support {

class BackgroundTurn {
public:
    BackgroundTurn(ChatSession& session, std::string prompt)
        : worker_([this, &session, prompt = std::move(prompt)](std::stop_token stop) {
              std::exception_ptr failure;
              try {
                  session.respond(
                      prompt,
                      [this](const GenerationEvent& event) {
                          std::lock_guard lock(mutex_);
                          events_.push_back(event);
                          ready_.notify_all();
                      },
                      stop);
              } catch (...) {
                  failure = std::current_exception();
              }
              std::lock_guard lock(mutex_);
              failure_ = failure;
              finished_ = true;
              ready_.notify_all();
          }) {}
    // Dropping a turn stops it and waits for it to end.
    ~BackgroundTurn() {
        worker_.request_stop();
        worker_.join();
    }
    BackgroundTurn(const BackgroundTurn&) = delete;
    BackgroundTurn& operator=(const BackgroundTurn&) = delete;

    // The next event, waiting for it; none once the turn has ended. Rethrows the turn's failure.
    std::optional<GenerationEvent> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !events_.empty() || finished_; });
        if (!events_.empty()) {
            GenerationEvent event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
        return std::nullopt;
    }
    void cancel() { worker_.request_stop(); }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<GenerationEvent> events_;
    std::exception_ptr failure_;
    bool finished_ = false;
    // Last, so the state above exists before the turn starts and outlives it.
    std::jthread worker_;
};

} // namespace orvik::support
