/*
 * Sorts a captured exception into fatal or ordinary by rethrowing it against a fixed list of catch
 * clauses, and turns any captured exception into a message.
 */
#include "runtime/errors.hpp"

#include <boost/system/system_error.hpp>

#include <new>
#include <system_error>

namespace tavro {

// Rethrowing is the only way to learn an exception_ptr's type; every clause returns, so nothing
// escapes the noexcept.
bool isFatal(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string ordinaryMessage(const std::exception_ptr& error) {
  // A fatal error propagates unchanged from here, so a catch (...) that calls this handles only
  // ordinary errors and passes the rest on.
  if (isFatal(error)) std::rethrow_exception(error);
  return errorMessage(error);
}

std::string errorMessage(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();  // what() also carries Boost's source location
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tavro
