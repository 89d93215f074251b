// Deadlines: every wait of a session is bounded by one. A deadline is a point
// on the monotonic clock, computed once from a limit, or "never" for a limit
// that is turned off; a wait asks how long it may still take.
#pragma once

#include <chrono>
#include <climits>

namespace platform {

using SteadyClock = std::chrono::steady_clock;

class Deadline {
public:
    // A deadline that never passes.
    [[nodiscard]] static Deadline never() { return Deadline(); }
    [[nodiscard]] static Deadline after_ms(long long ms) { return Deadline(SteadyClock::now() + std::chrono::milliseconds(ms)); }
    [[nodiscard]] static Deadline at_time(SteadyClock::time_point at) { return Deadline(at); }
    // A stall limit as a deadline from now: ms < 0 means no limit, never.
    [[nodiscard]] static Deadline within_ms(int ms) { return ms < 0 ? never() : after_ms(ms); }
    // seconds == 0 means the limit is off: never.
    [[nodiscard]] static Deadline after_seconds(int seconds)
    {
        return seconds > 0 ? Deadline(SteadyClock::now() + std::chrono::seconds(seconds)) : never();
    }
    [[nodiscard]] static Deadline earliest(Deadline a, Deadline b)
    {
        if (a.isNever_)
            return b;
        if (b.isNever_)
            return a;
        return a.at_ < b.at_ ? a : b;
    }

    [[nodiscard]] bool is_never() const { return isNever_; }
    [[nodiscard]] bool passed() const { return !isNever_ && SteadyClock::now() >= at_; }
    [[nodiscard]] SteadyClock::time_point at() const { return at_; }
    // Milliseconds left, rounded up, for poll(2): -1 for never, 0 once passed.
    [[nodiscard]] int remaining_ms() const
    {
        if (isNever_)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - SteadyClock::now()).count();
        if (left <= 0)
            return 0;
        return left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    Deadline() = default;
    explicit Deadline(SteadyClock::time_point at) : at_(at), isNever_(false) {}
    SteadyClock::time_point at_{};
    bool isNever_ = true;
};

} // namespace platform
