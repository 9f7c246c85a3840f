#include "net/refusal.hpp"

#include "net/hf_resolver.hpp"
#include "net/s3_resolver.hpp"
#include "runtime/errors.hpp"
#include "runtime/url_text.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace tavro {

std::string RefusalReason::shown() const {
  if (empty()) return {};
  std::string out = " (";
  if (!code.empty()) out += rt::excerpt(code, kRefusalCodeShown);
  if (!code.empty() && !message.empty()) out += ": ";
  if (!message.empty()) out += rt::excerpt(message, kRefusalMessageShown);
  out += ')';
  return out;
}

RefusalReason refusalHeaders(const rt::HttpResponse& response) {
  RefusalReason reason;
  if (auto code = response.header("X-Error-Code")) reason.code = std::move(*code);
  if (auto message = response.header("X-Error-Message")) reason.message = std::move(*message);
  return reason;
}

rt::Task<std::string> refusalOf(rt::HttpResponse& response) {
  RefusalReason reason = refusalHeaders(response);
  // A success's body is the thing asked for (a 200 to a ranged request is
  // the whole file), not what went wrong.
  if (!reason.empty() || response.status() < 300) co_return reason.shown();
  std::string body;
  std::exception_ptr failure;
  try {
    body = co_await response.readPrefix(kMaxRefusalBodyBytes);
  } catch (...) {
    failure = std::current_exception();
  }
  // The status is the news; a body that breaks off only says less.
  if (failure) {
    ordinaryMessage(failure);
    co_return std::string();
  }
  reason = s3ErrorOf(body);
  if (reason.empty()) reason = hubErrorOf(body);
  co_return reason.shown();
}

}  // namespace tavro
