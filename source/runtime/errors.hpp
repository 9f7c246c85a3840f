#pragma once
// The two failure classes of the library. An ordinary error is handled where
// it arises and the work goes on; a fatal error ends the whole call.
#include <exception>
#include <stdexcept>
#include <string>

namespace tavro {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fatal: our FatalError, memory exhaustion, and std::system_error, which the
// standard library raises for broken locks and threads that cannot start.
bool isFatal(const std::exception_ptr& error) noexcept;

// The message of an ordinary error; rethrows a fatal one. Use in catch (...).
std::string ordinaryMessage(const std::exception_ptr& error);

// The message of any error, for reporting a fatal one.
std::string errorMessage(const std::exception_ptr& error) noexcept;

}  // namespace tavro
