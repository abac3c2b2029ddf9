#pragma once
// A mutex with the value it guards and a poisoned flag. When an exception leaves a scope
// that holds the lock, the value may be half-changed, so the lock stays marked poisoned for
// the rest of the run; each user decides what a poisoned lock means for it (as a rule: treat
// the value as empty or answer with an internal-state text). It never crashes by itself.

#include <exception>
#include <mutex>
#include <utility>

namespace mirelo {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_on_entry_(other.exceptions_on_entry_) {}
        Guard& operator=(Guard&&) = delete;

        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_on_entry_) {
                owner_->poisoned_ = true;
            }
        }

        // True when an earlier holder failed while holding the lock.
        bool poisoned() const { return owner_->poisoned_; }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_on_entry_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    Guard lock() { return Guard(*this); }

    bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace mirelo
