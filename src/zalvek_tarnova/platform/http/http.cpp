#include "zalvek_tarnova/platform/http/http.h"

#include <algorithm>
#include <cctype>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  // The new field goes to the end, so a replaced header loses its earlier place in the order.
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// With repeated fields the first one wins. The view points into the stored value, so it must not
// be used after the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

const json::value& Request::param(std::string_view name) const {
  // The shared null gives an absent parameter something to refer to. A found value is a reference
  // into params and lasts no longer than the request's own data.
  static const json::value null_value;
  auto it = params.find(name);
  return it == params.end() ? null_value : it->value();
}

// A string comes back without JSON quotes, null or absent as empty text, and anything else as its
// JSON text, so true gives "true".
std::string Request::param_text(std::string_view name) const {
  const auto& v = param(name);
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return json::serialize(v);
}

std::int64_t Request::param_int(std::string_view name) const {
  const auto& v = param(name);
  // There is no conversion: a number held as a double, or a numeric string, gives 0 just as an
  // absent parameter does.
  return v.is_int64() ? v.get_int64() : 0;
}

bool Request::param_bool(std::string_view name) const {
  const auto& v = param(name);
  return v.is_bool() && v.get_bool();
}

// Elements that are not strings are skipped, and a single value that is not an array gives an
// empty list.
std::vector<std::string> Request::param_list(std::string_view name) const {
  std::vector<std::string> out;
  const auto& v = param(name);
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

Response Response::json_text(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

Response Response::json(int status, const json::value& v) {
  return json_text(status, json::serialize(v, json::Style::Compact));
}

namespace {

// Answers up to about this size go out whole, with their length.
constexpr std::size_t kStreamAbove = std::size_t{1} << 20;
// The size of each piece of a streamed answer: large enough that the chunk
// framing and the write per piece cost nothing much, small enough that the
// loop runs other work between pieces (one takes well under a millisecond).
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// Cuts text in pieces into pieces of about kPieceBytes as the large values are written.
class PieceCutter {
 public:
  explicit PieceCutter(json::Pieces pieces) : pieces_(std::move(pieces)) {}
  // The next piece into `out`; false when it was the last.
  bool next(std::string& out) {
    // The position (part_, text_done_) outlives the call, so each call resumes where the previous
    // piece was cut.
    while (part_ < pieces_.parts.size()) {
      auto& part = pieces_.parts[part_];
      if (!text_done_) {
        // Literal text is never split, so a piece can grow past kPieceBytes here.
        out += part.text;
        text_done_ = true;
      }
      if (part.then) {
        // Must come before the subtraction below: with 300 KiB already in `out`, 256 KiB minus
        // that would wrap to a huge unsigned budget.
        if (out.size() >= kPieceBytes) return true;
        // False means the value has more to write. The part stays current, and text_done_ keeps
        // its text from being written twice on the next call.
        if (!part.then->write_some(out, kPieceBytes - out.size())) return true;
      }
      // A value written is let go before the answer ends.
      part.then.reset();
      ++part_;
      text_done_ = false;
      // A full piece that also ends the last part reports false, which spares the caller a further
      // empty round.
      if (out.size() >= kPieceBytes) return part_ < pieces_.parts.size();
    }
    return false;
  }

 private:
  json::Pieces pieces_;
  std::size_t part_ = 0;
  bool text_done_ = false;
};

}  // namespace

Response Response::json_pieces(int status, json::Pieces pieces) {
  if (pieces.parts.size() <= 1 || pieces.size_hint() < kStreamAbove) return json_text(status, pieces.join());
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.stream_ends = true;
  r.stream = [cutter = std::make_shared<PieceCutter>(std::move(pieces))](StreamSink& sink) -> awaitable<void> {
    // One buffer for every piece: a fresh one each time would be mapped and
    // cleared afresh by the kernel (pieces are above the allocator's mapping
    // threshold), which halves the answer's speed in a process not warmed up.
    std::string piece;
    piece.reserve(kPieceBytes * 2);
    for (;;) {
      piece.clear();
      const bool more = cutter->next(piece);
      if (!piece.empty() && !co_await sink.write(piece)) co_return;
      if (!more) co_return;
      // A sink that takes pieces at once must not keep the loop to itself.
      co_await async::yield();
    }
  };
  return r;
}

Response Response::detail(int status, std::string_view message) {
  std::string body = "{\"detail\":";
  json::append_string(body, message, json::Style::Compact);
  body += "}";
  return json_text(status, std::move(body));
}

Response Response::text(int status, std::string text, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(text);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// The views refer to string literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present. An incomplete or non-hex escape is kept as it stands: "%4" and
    // "%zz" come out unchanged, while "%41" becomes "A".
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only a literal '+' reaches this point; an encoded "%2B" was already decoded above and stays
    // a plus.
    if (c == '+' && plus_as_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

// Splits before decoding, so encoded separators stay inside their value: "a=1&&b=x%26y" gives
// a="1" and b="x&y". Only the first '=' divides a pair, and "a=" gives an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // A key without '=' is dropped, as form decoders do by default.
    if (eq == std::string_view::npos) continue;
    out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
  }
  return out;
}

}  // namespace tarnova::http
