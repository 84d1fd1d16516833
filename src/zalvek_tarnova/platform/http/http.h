#pragma once
// The service's own HTTP request and response types. Handlers see these and
// never the server library underneath.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zalvek_tarnova/platform/json.h"

namespace tarnova::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;        // upper case: "GET"
  std::string path;          // percent-decoded path
  std::string raw_path;      // as sent
  std::string query_string;  // raw, without '?'
  Headers headers;
  std::string body;
  std::optional<std::string> client_host;
  std::string request_id;
  // Query parameters, decoded, in order (a key may repeat).
  std::vector<std::pair<std::string, std::string>> query;
  // Path parameters as matched (text), then every declared parameter
  // (path and query) converted to its declared type by the router.
  json::object path_params;
  json::object params;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // A validated parameter; null when absent and without default.
  const json::value& param(std::string_view name) const;
  std::string param_text(std::string_view name) const;
  std::int64_t param_int(std::string_view name) const;
  bool param_bool(std::string_view name) const;
  std::vector<std::string> param_list(std::string_view name) const;
};

// Where a streamed response writes its chunks. `write` returns false once
// the client has gone; waiting operations of the producer are cancelled then.
// The chunk is written (or copied) when `write` returns, so a producer can
// fill the same buffer again: a large answer reuses one buffer throughout.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual awaitable<bool> write(std::string_view chunk) = 0;
  virtual bool closed() const = 0;
};

using StreamProducer = std::function<awaitable<void>(StreamSink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this function as chunks after the headers.
  StreamProducer stream;
  // The streamed body ends by itself (a large answer written as it is
  // produced), unlike an event stream that runs until the client leaves: the
  // connection then serves the next request, and the in-process client reads
  // the whole body.
  bool stream_ends = false;
  // Route parameters of the matched route (for the request log).
  json::object matched_path_params;

  static Response json_text(int status, std::string text);
  static Response json(int status, const json::value& v);
  // JSON text in pieces: sent whole when it is small, else streamed (chunked)
  // as its large values are written, so that the whole text is never held.
  static Response json_pieces(int status, json::Pieces pieces);
  static Response detail(int status, std::string_view message);
  static Response text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status);
};

// Reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

// Percent-decoding; '+' is kept (paths) or made a blank (query strings).
std::string percent_decode(std::string_view s, bool plus_as_space = false);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

using Handler = std::function<awaitable<Response>(Request&)>;

}  // namespace tarnova::http
