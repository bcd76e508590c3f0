// What an accessor hands out together with why it has nothing: the value,
// or the status of the failure (its code and message) for the caller to
// report, instead of a "last error" left behind for it to fetch.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/CCryptoMessage.h"
#include "core/Status.h"

namespace vsk {

// T is a pointer-like type (raw or smart pointer): a result holds a value
// exactly when it succeeded.
template <class T>
class Result {
public:
    // A value; a null one is a failure without a known cause.
    Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit, like returning the value
    // A failure; `status` says why.
    Result(Status status) : m_status(std::move(status)) {}  // NOLINT

    explicit operator bool() const { return static_cast<bool>(m_value); }
    // Ok when there is a value; otherwise the failure, -13 when none was given.
    Status status() const {
        if (m_value) return Status::ok();
        return m_status.isOk() ? Status(kNoValue, m_status.message()) : m_status;
    }
    const CCryptoMessage& message() const { return m_status.message(); }

    const T& value() const& { return m_value; }
    T&& value() && { return std::move(m_value); }
    // A caller that needs only the value takes it as it always did.
    operator T() && { return std::move(m_value); }  // NOLINT: implicit
    // The raw pointer (a smart pointer's get()).
    auto get() const {
        if constexpr (std::is_pointer<T>::value) return m_value;
        else return m_value.get();
    }
    decltype(auto) operator->() const { return get(); }
    decltype(auto) operator*() const { return *m_value; }

    friend bool operator==(const Result& r, const T& value) { return r.m_value == value; }
    friend bool operator==(const T& value, const Result& r) { return r.m_value == value; }
    friend bool operator!=(const Result& r, const T& value) { return !(r == value); }
    friend bool operator!=(const T& value, const Result& r) { return !(r == value); }

private:
    static constexpr int32_t kNoValue = -13;
    T m_value{};
    Status m_status;
};

}  // namespace vsk
