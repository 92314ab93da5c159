#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Cooperative cancellation shared by a task and whoever may cancel it. Copies share one state.
// Work checks isCancelled() after every co_await; callbacks let blocking or network work abort early.
class CancellationToken {
public:
    class Registration;

    CancellationToken();

    void cancel() const;
    bool isCancelled() const;
    // Throws CancelledError when cancelled.
    void throwIfCancelled() const;

    // Runs fn once on the cancelling thread when the token is cancelled (at once if it already is).
    // The callback is removed when the returned registration goes away.
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

    bool operator==(const CancellationToken& other) const { return d == other.d; }

private:
    struct State;
    std::shared_ptr<State> d;
};

class CancellationToken::Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
    void reset();
    std::weak_ptr<State> m_state;
    std::uint64_t m_id = 0;
};
