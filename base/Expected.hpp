#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillo {

// The error side of an Expected, so that `return Unexpected{error};` reads as what it is.
template <typename E>
struct Unexpected {
    E error;
};
template <typename E>
Unexpected(E) -> Unexpected<E>;

// A value or a typed error: how every fallible operation in Quillo reports failure. The error
// types are the enumerations with fixed description texts (RecognitionError, AudioError, ...).
template <typename T, typename E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T>
    requires std::is_constructible_v<T, U&&> Expected(U&& value)
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
    requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> failure)
        : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool hasValue() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }

    T& value() & { return checked(), std::get<0>(storage_); }
    const T& value() const& { return checked(), std::get<0>(storage_); }
    T&& value() && { return checked(), std::get<0>(std::move(storage_)); }
    const E& error() const& {
        assert(!hasValue());
        return std::get<1>(storage_);
    }
    E&& error() && {
        assert(!hasValue());
        return std::get<1>(std::move(storage_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T valueOr(U&& fallback) const& {
        return hasValue() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void checked() const { assert(hasValue() && "Expected holds an error"); }

    std::variant<T, E> storage_;
};

// The void form: success or a typed error.
template <typename E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
    requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> failure)
        : error_(std::move(failure.error)), failed_(true) {}

    bool hasValue() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return hasValue(); }
    const E& error() const& {
        assert(failed_);
        return error_;
    }

private:
    E error_{};
    bool failed_ = false;
};

} // namespace quillo
