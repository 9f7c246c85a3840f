/*
 * Keeps the running call's registered secrets and rewrites text so that none of them shows. The
 * set is an immutable vector swapped under a mutex. SecretScope copies the current set, adds each
 * secret's forms, swaps the result in, and swaps the previous set back when it is destroyed.
 * maskSecrets gathers spans from the registered forms, from signed query parameters and from
 * bearer tokens, merges them, and replaces each merged span with kRedacted.
 */
#include "runtime/secrets.hpp"

#include "runtime/url_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace tavro::rt {

namespace {

using Forms = std::vector<std::string>;

// Every form of every registered secret. Lines are written from every thread
// of a call; the set changes only at a call's start and end.
struct Registry {
  std::mutex mutex;
  // Null until a scope opens; readers take the pointer under the lock and scan without it, so a
  // scope ending mid-scan leaves that scan's set alive.
  std::shared_ptr<const Forms> forms;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never torn down: lines may come late
  return *instance;
}

std::shared_ptr<const Forms> currentForms() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.forms;
}

std::shared_ptr<const Forms> exchangeForms(std::shared_ptr<const Forms> forms) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Swaps rather than assigns, so the caller gets back the set that was in place.
  std::swap(r.forms, forms);
  return forms;
}

// Lowercases the two characters after each percent sign, so "%2F" becomes "%2f"; near the end of
// the text only the characters present change.
std::string withLowerHex(std::string encoded) {
  for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1)) {
    for (std::size_t k = at + 1; k < at + 3 && k < encoded.size(); ++k) {
      encoded[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[k])));
    }
  }
  return encoded;
}

// A secret as sent and as a query or a path would carry it.
void addForms(Forms& forms, std::string_view secret) {
  const std::string encoded = percentEncode(secret, Slash::Encode);
  // Duplicates are dropped: a secret made only of letters and digits gives one form, since all
  // four are equal.
  for (std::string form : {std::string(secret), encoded, withLowerHex(encoded), percentEncode(secret, Slash::Keep)}) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  // A position past the end gives false instead of letting substr throw; at the very end the rest
  // is empty.
  return at <= text.size() && rt::startsWithNoCase(text.substr(at), prefix);
}

// Where a query value or a token ends: a blank, a control or non-ASCII byte,
// a delimiter of the text around it, or an "&", a blank or a quote encoded.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  constexpr std::string_view kDelimiters = "&\"'<>,;()[]{}\\|`#";
  constexpr std::array<std::string_view, 4> kEncodedDelimiters = {"%26", "%20", "%22", "%27"};
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= 0x20 || c >= 0x7F || kDelimiters.find(static_cast<char>(c)) != std::string_view::npos) break;
    if (std::any_of(kEncodedDelimiters.begin(), kEncodedDelimiters.end(),
                    [&](std::string_view e) { return startsWithNoCase(text, at, e); })) {
      break;
    }
    ++at;
  }
  return at;
}

// Skips any of `chars` and any of the escapes `encoded`.
std::size_t skipAny(std::string_view text, std::size_t at, std::string_view chars,
                    std::initializer_list<std::string_view> encoded) {
  while (at < text.size()) {
    if (chars.find(text[at]) != std::string_view::npos) {
      ++at;
      continue;
    }
    const auto escape = std::find_if(encoded.begin(), encoded.end(),
                                     [&](std::string_view e) { return startsWithNoCase(text, at, e); });
    if (escape == encoded.end()) break;
    at += escape->size();
  }
  return at;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

void addSecretSpans(std::string_view text, const Forms& forms, std::vector<Span>& spans) {
  for (const std::string& form : forms) {
    // Searching again from one past each match also finds overlapping occurrences; their spans
    // merge later.
    for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
      spans.push_back({at, at + form.size()});
    }
  }
}

// What a presigned URL carries of the credentials, wherever a text quotes one.
void addSignedQuerySpans(std::string_view text, std::vector<Span>& spans) {
  static constexpr std::array<std::string_view, 3> kParameters = {"X-Amz-Signature", "X-Amz-Security-Token",
                                                                   "X-Amz-Credential"};
  for (const std::string_view name : kParameters) {
    for (std::size_t at = findNoCase(text, name, 0); at != std::string_view::npos;
         at = findNoCase(text, name, at + 1)) {
      std::size_t value = at + name.size();
      // The value must follow the name at once: "X-Amz-Signature=ab12&x=1" yields a span over
      // "ab12", while a longer name such as "X-Amz-SignatureX=" is skipped.
      if (startsWithNoCase(text, value, "=")) {
        value += 1;
      } else if (startsWithNoCase(text, value, "%3D")) {
        value += 3;
      } else {
        continue;
      }
      const std::size_t end = valueEnd(text, value);
      if (end > value) spans.push_back({value, end});
    }
  }
}

// "Authorization: Bearer <token>", also quoted, as JSON or percent-encoded.
void addBearerSpans(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kField = "Authorization";
  constexpr std::string_view kScheme = "Bearer";
  for (std::size_t at = findNoCase(text, kField, 0); at != std::string_view::npos;
       at = findNoCase(text, kField, at + 1)) {
    // Passes the separators between field and scheme, plain or encoded, so "Authorization":
    // "Bearer abc" in JSON reaches "Bearer".
    std::size_t scheme = skipAny(text, at + kField.size(), " \t:=\"'", {"%3A", "%20", "%22", "%27"});
    if (!startsWithNoCase(text, scheme, kScheme)) continue;
    scheme += kScheme.size();
    // Blanks, tabs or a plus sign, the form-encoded blank, may separate scheme and token.
    const std::size_t token = skipAny(text, scheme, " \t+", {"%20"});
    if (token == scheme) continue;  // "Bearers", not the scheme
    const std::size_t end = valueEnd(text, token);
    if (end > token) spans.push_back({token, end});
  }
}

}  // namespace

SecretScope::SecretScope(std::initializer_list<std::string_view> secrets) {
  auto forms = std::make_shared<Forms>();
  // An inner scope starts from the outer set, so both scopes' secrets stay masked while it lives.
  if (const auto outer = currentForms()) *forms = *outer;
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kMinSecretBytes) addForms(*forms, secret);
  }
  previous_ = exchangeForms(std::move(forms));
}

// Restores the set that was current at construction, which holds only because scopes close in
// reverse order of opening.
SecretScope::~SecretScope() { exchangeForms(std::move(previous_)); }

void maskSecrets(std::string& text) {
  std::vector<Span> spans;
  if (const auto forms = currentForms()) addSecretSpans(text, *forms, spans);
  addSignedQuerySpans(text, spans);
  addBearerSpans(text, spans);
  // With no span the text is neither copied nor changed.
  if (spans.empty()) return;

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i];
    // Spans that overlap or touch join: [2,5) and [5,9) become [2,9), one kRedacted.
    for (++i; i < spans.size() && spans[i].begin <= merged.end; ++i) merged.end = std::max(merged.end, spans[i].end);
    out.append(text, copied, merged.begin - copied);
    out += kRedacted;
    copied = merged.end;
  }
  out.append(text, copied);
  text = std::move(out);
}

std::string masked(std::string_view text) {
  std::string out(text);
  maskSecrets(out);
  return out;
}

}  // namespace tavro::rt
