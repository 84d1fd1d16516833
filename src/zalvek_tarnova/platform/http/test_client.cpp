/*
 * Builds a request from a method, target, body and headers, spawns the application's handler for
 * it on the shared event loop, and runs that loop from the calling thread until the handler
 * completes. The response is then copied into a plain result; if it carries a stream, its producer
 * runs against a sink that gathers the chunks in memory. Coroutines and their completion handlers
 * share state through shared pointers, since they may outlast the wait that started them.
 */
#include "zalvek_tarnova/platform/http/test_client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::http {

namespace asio = boost::asio;

namespace {

Request make_request(std::string method, std::string_view target, std::string body, Headers headers) {
  Request req;
  req.method = std::move(method);
  // The split comes before decoding, so an encoded %3F stays in the path. Target "/a%20b?x=1"
  // gives raw_path "/a%20b", query_string "x=1" and path "/a b".
  auto q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query_string = std::string(target.substr(q + 1));
  req.path = percent_decode(req.raw_path);
  req.query = parse_query(req.query_string);
  req.headers = std::move(headers);
  if (!req.headers.contains("host")) req.headers.add("host", "testserver");
  // Tested before body is moved away below; a content type given by the caller wins.
  if (!body.empty() && !req.headers.contains("content-type")) req.headers.add("content-type", "application/json");
  req.body = std::move(body);
  req.client_host = "testclient";
  return req;
}

class CollectingSink : public StreamSink {
 public:
  explicit CollectingSink(std::vector<std::string>& chunks) : chunks_(chunks) {}
  awaitable<bool> write(std::string_view chunk) override {
    // False tells the producer that the reader has left, and the chunk is dropped.
    if (gone_) co_return false;
    chunks_.emplace_back(chunk);
    co_return true;
  }
  bool closed() const override { return gone_; }
  bool gone_ = false;

 private:
  std::vector<std::string>& chunks_;
};

}  // namespace

bool TestClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto& ioc = async::loop();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // A loop that ran out of work is stopped, and would return at once without this.
    ioc.restart();
    // Runs at most one handler and waits at most 5 ms, so done is tested again even when nothing
    // happens on the loop.
    ioc.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
  return done();
}

void TestClient::run_for(std::chrono::milliseconds d) {
  run_until([] { return false; }, d);
}

TestResponse TestClient::request(std::string method, std::string target, std::string body, Headers headers) {
  auto req = std::make_shared<Request>(make_request(std::move(method), target, std::move(body), std::move(headers)));
  auto resp = std::make_shared<Response>();
  auto done = std::make_shared<bool>(false);
  // An exception from the handler is dropped but still sets done, so the response keeps its
  // default values.
  asio::co_spawn(
      async::loop(),
      [this, req, resp]() -> awaitable<void> { *resp = co_await app_.handle(*req); },
      [done](std::exception_ptr) { *done = true; });
  run_until([&] { return *done; }, std::chrono::hours(1));
  TestResponse out;
  out.status = resp->status;
  out.headers = resp->headers;
  out.body = resp->body;
  if (resp->stream && resp->stream_ends) {
    // A large answer written as it was produced: read it to its end.
    out.chunks = stream_from(*resp, [](const auto&) { return false; }, std::chrono::hours(1));
    for (const auto& c : out.chunks) out.body += c;
  } else if (resp->stream) {
    // A streamed answer read by a plain request: collect what comes in a short while.
    auto r = stream_from(*resp, [](const auto&) { return false; }, std::chrono::milliseconds(50));
    // These pieces stay out of body, unlike those of a stream that ends by itself.
    out.chunks = std::move(r);
  }
  return out;
}

TestResponse TestClient::post(std::string target, std::string body, Headers headers) {
  return request("POST", std::move(target), std::move(body), std::move(headers));
}
TestResponse TestClient::put(std::string target, std::string body, Headers headers) {
  return request("PUT", std::move(target), std::move(body), std::move(headers));
}
TestResponse TestClient::patch(std::string target, std::string body, Headers headers) {
  return request("PATCH", std::move(target), std::move(body), std::move(headers));
}

std::vector<std::string> TestClient::stream_from(Response& resp,
                                                 std::function<bool(const std::vector<std::string>&)> enough,
                                                 std::chrono::milliseconds timeout) {
  auto chunks = std::make_shared<std::vector<std::string>>();
  // The sink holds a reference to the vector, so the completion handler below captures both, and
  // the signal, to keep them alive until the producer ends.
  auto sink = std::make_shared<CollectingSink>(*chunks);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<bool>(false);
  auto producer = resp.stream;
  asio::co_spawn(
      async::loop(), [producer, sink]() -> awaitable<void> { co_await producer(*sink); },
      asio::bind_cancellation_slot(signal->slot(), [finished, chunks, sink, signal](std::exception_ptr) {
        *finished = true;
      }));
  run_until([&] { return *finished || enough(*chunks); }, timeout);
  if (!*finished) {
    // Set before the cancellation, so a producer that resumes and writes again gets false instead
    // of adding chunks.
    sink->gone_ = true;
    signal->emit(asio::cancellation_type::terminal);
    // Cancellation takes effect only as the loop runs; a producer that ignores it is left behind
    // after 5 seconds.
    run_until([&] { return *finished; }, std::chrono::seconds(5));
  }
  return *chunks;
}

TestResponse TestClient::stream(std::string target, std::function<bool(const std::vector<std::string>&)> enough,
                                std::chrono::milliseconds timeout, Headers headers) {
  auto req = std::make_shared<Request>(make_request("GET", target, {}, std::move(headers)));
  auto resp = std::make_shared<Response>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      async::loop(), [this, req, resp]() -> awaitable<void> { *resp = co_await app_.handle(*req); },
      [done](std::exception_ptr) { *done = true; });
  run_until([&] { return *done; }, std::chrono::hours(1));
  TestResponse out;
  out.status = resp->status;
  out.headers = resp->headers;
  out.body = resp->body;
  if (resp->stream) out.chunks = stream_from(*resp, std::move(enough), timeout);
  return out;
}

}  // namespace tarnova::http
