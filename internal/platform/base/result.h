// Errors as values at module boundaries.
//
// An Error carries the exact text that the user, the page or the service sees.
//   platform::Result<int> parse(std::string_view s);
//   if (auto r = parse("7"); !r) log(r.error().text);
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

// boost::system::result calls this when .value() meets an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

inline Error Fail(std::string text) { return Error{std::move(text)}; }

// A success value. Needed where T is itself constructible from a text (Result<std::string>),
// which would otherwise be ambiguous with the error.
template <class T>
Result<T> Ok(T value) {
  return Result<T>(boost::system::in_place_value, std::move(value));
}

}  // namespace platform
