/*
 * Fetches design pools from the application over HTTP and turns the JSON replies into records. A
 * public getter hands its endpoint to read, which awaits request for the body, parses it, and
 * reports standard exceptions other than a cancellation as ZalvekAPIError. request opens the pool
 * when there is none and repeats attempts that time out or break in transport. The last part
 * shares one client across the process: a mutex guards its creation and closing, and an atomic
 * slot lets its holder be replaced while others use it.
 */
#include "zalvek_tarnova/integrations/zalvek_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/http/client.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::integrations {

namespace {

// An unset variable gives nullopt, but one set to nothing gives an empty string, so the caller
// decides what empty means.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied, because a later change of the environment may invalidate the pointer getenv returned.
  return std::string(v);
}

// Succeeds only if the number uses up the whole text: "30s" fails, and so do "2.5" read as an
// integer, an empty text and a lone plus sign. from_chars accepts no leading plus, so one is
// skipped first and "+5" reads as 5.
template <class T>
bool read_whole(std::string_view text, T& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last && first != last;
}

// The base URL as the pool needs it: scheme, host and port.
struct Origin {
  std::string scheme, host, port;
};

Origin origin_of(const std::string& base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) throw ValueError("Invalid base URL '" + base_url + "': " + parsed.error().message());
  const auto& u = *parsed;
  Origin o{std::string(u.scheme()), std::string(u.host_address()), std::string(u.port())};
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

// Endpoints are absolute paths: resolved against the base URL (RFC 3986),
// they keep its scheme, host and port and drop its path and query.
std::string target_of(const std::string& base_url, const std::string& endpoint) {
  auto base = boost::urls::parse_uri(base_url);
  auto ref = boost::urls::parse_uri_reference(endpoint);
  if (!base || !ref) throw ValueError("Invalid request address '" + endpoint + "'");
  boost::urls::url dest;
  auto r = boost::urls::resolve(*base, *ref, dest);
  if (!r) throw ValueError("Invalid request address '" + endpoint + "': " + r.error().message());
  // The target is path and query, still percent-encoded and without a fragment, as an HTTP request
  // line needs it.
  std::string target(dest.encoded_target());
  return target.empty() ? "/" : target;
}

// Finds the most telling part of an error body: {"detail":"no such run"} gives the bare text, a
// detail of another type its JSON form. A body that is not JSON, not an object or has no detail
// comes back whole.
std::string detail_of(const std::string& body) {
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception&) {
    return body;
  }
  if (v.is_object()) {
    if (const auto* d = v.as_object().if_contains("detail"))
      return d->is_string() ? std::string(d->as_string()) : json::serialize(*d);
  }
  return body;
}

// The application's own texts in a message: a bounded piece, so that a huge
// error body does not travel on into node listings, the database and answers.
std::string outside_text(std::string_view text) { return quoting::cut(text, quoting::kOutsideTextChars); }

// A redirect is not followed: it could lead anywhere, and the key with it.
// Its body is no reply of the interface, so the redirect is named instead.
std::string redirect_refusal(const http::ClientReply& reply) {
  const auto location = reply.headers.get("Location");
  return "the application answered " + std::to_string(reply.status) + ", a redirect " +
         (location ? "to " + outside_text(*location) : std::string("without a Location")) + ", which is not followed";
}

}  // namespace

ZalvekConfig ZalvekConfig::from_environment() {
  ZalvekConfig c;
  if (auto v = env("ZALVEK_BASE_URL")) c.base_url = *v;
  if (auto v = env("ZALVEK_TIMEOUT")) {
    double t = 0;
    // A NaN or non-positive time-out would make every attempt fail or never end.
    if (!read_whole(*v, t) || !std::isfinite(t) || t <= 0)
      throw ValueError("ZALVEK_TIMEOUT must be a positive number of seconds, not '" + *v + "'");
    c.timeout = t;
  }
  if (auto v = env("ZALVEK_MAX_RETRIES")) {
    std::int64_t n = 0;
    // Zero and negative counts pass; request then makes no attempt and fails at once.
    if (!read_whole(*v, n)) throw ValueError("ZALVEK_MAX_RETRIES must be a whole number, not '" + *v + "'");
    c.max_retries = n;
  }
  if (auto v = env("ZALVEK_API_KEY")) c.api_key = *v;
  if (auto v = env("ZALVEK_CA_FILE"); v && !v->empty()) c.ca_file = *v;
  return c;
}

ZalvekClient::ZalvekClient(std::optional<ZalvekConfig> config)
    : config_(config ? std::move(*config) : ZalvekConfig::from_environment()) {}

ZalvekClient::~ZalvekClient() = default;

void ZalvekClient::connect() {
  if (pool_) return;
  const Origin o = origin_of(config_.base_url);
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(config_.timeout));
  if (config_.api_key && !config_.api_key->empty()) options.headers.add("Authorization", "Bearer " + *config_.api_key);
  if (config_.ca_file) options.ca_file = *config_.ca_file;
  // Assigned last, so that an exception in any step above leaves pool_ null and connected() false.
  pool_ = std::make_shared<http::ConnectionPool>(o.scheme, o.host, o.port, std::move(options));
}

void ZalvekClient::close() { pool_.reset(); }

async::awaitable<std::string> ZalvekClient::request(std::string endpoint) {
  if (!pool_) connect();
  // This copy keeps the pool alive while the coroutine is suspended, even if close() resets pool_
  // in the meantime.
  std::shared_ptr<http::ConnectionPool> pool = pool_;
  // Either form of endpoint yields only path and query; the host reached is the one the pool was
  // opened for.
  const std::string target =
      endpoint.starts_with("http") ? std::string(boost::urls::parse_uri(endpoint).value().encoded_target())
                                   : target_of(config_.base_url, endpoint);
  std::optional<std::string> last_error;
  for (std::int64_t attempt = 0; attempt < config_.max_retries; ++attempt) {
    // Stays empty after a caught failure. The wait for the next attempt comes after the handlers
    // because co_await is not allowed inside one.
    std::optional<http::ClientReply> reply;
    try {
      reply = co_await pool->get(target);
    } catch (const http::ClientTimeout& e) {
      last_error = std::string("Request timeout: ") + e.what();
    } catch (const http::ClientTransportError& e) {
      last_error = std::string("Request error: ") + e.what();
    }
    if (reply) {
      // Any reply ends the loop, an error status too: only time-outs and transport errors are
      // tried again.
      if (reply->status >= 400)
        throw ZalvekAPIError(
            "ZALVEK API error: " + std::to_string(reply->status) + " - " + outside_text(detail_of(reply->body)),
            reply->status);
      // Not an error status: reading the reply fails, as for any reply that is not the record.
      if (reply->status >= 300) throw std::runtime_error(redirect_refusal(*reply));
      co_return std::move(reply->body);
    }
    // No wait after the last attempt: with max_retries 3 the waits are 1 s and 2 s, then the error
    // is thrown.
    if (attempt + 1 < config_.max_retries) {
      // 1 s, 2 s, 4 s, ...: a dead application is not hammered.
      const auto wait = std::chrono::seconds(std::int64_t{1} << std::min<std::int64_t>(attempt, 20));
      co_await async::sleep_for(wait);
    }
  }
  // Carries the last attempt's error and no status code, as no reply came. The fallback text is
  // for a loop that never ran.
  throw ZalvekAPIError(last_error.value_or("Request failed after retries"));
}

template <class Record>
async::awaitable<Record> ZalvekClient::read(std::string endpoint, const char* what) {
  std::string failure;
  try {
    std::string body = co_await request(std::move(endpoint));
    co_return records::parse<Record>(json::parse(body));
  } catch (const ZalvekAPIError&) {
    // Passed on as it is: the handler below would also catch it and lose its status code.
    throw;
  } catch (const std::exception& e) {
    // A cancelled request ends like every cancelled wait, not as a failure.
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  throw ZalvekAPIError(std::string(what) + outside_text(failure));
}

async::awaitable<DesignRuns> ZalvekClient::get_design_pools() {
  return read<DesignRuns>("/experimental/designpool/", "Failed to parse design pools response: ");
}

async::awaitable<DesignsOfRun> ZalvekClient::get_design_pool_data(std::int64_t runid) {
  return read<DesignsOfRun>("/experimental/designpool/" + std::to_string(runid),
                            "Failed to parse design pool response: ");
}

// The lock is held throughout, so callers arriving together on first use get the same client.
std::shared_ptr<ZalvekClient> SharedZalvekClient::get() {
  std::lock_guard lock(mutex_);
  if (!client_) client_ = std::make_shared<ZalvekClient>();
  if (!client_->connected()) client_->connect();
  return client_;
}

// A caller still holding the old client keeps a valid object; its next request opens a new pool.
void SharedZalvekClient::close() {
  std::lock_guard lock(mutex_);
  if (client_) client_->close();
  client_.reset();
}

namespace {
// Built on the first call, so it is ready however early in the program it is needed. Each load()
// takes its own reference, which keeps a holder alive through a call even if another is installed
// meanwhile.
std::atomic<std::shared_ptr<SharedZalvekClient>>& installed() {
  static std::atomic<std::shared_ptr<SharedZalvekClient>> slot{std::make_shared<SharedZalvekClient>()};
  return slot;
}
}  // namespace

std::shared_ptr<ZalvekClient> get_zalvek_client() { return installed().load()->get(); }

void close_zalvek_client() { installed().load()->close(); }

std::shared_ptr<SharedZalvekClient> installed_zalvek_client() { return installed().load(); }

void install_zalvek_client(std::shared_ptr<SharedZalvekClient> shared) {
  // Null is replaced by a fresh holder, so the slot is never empty and the functions above use
  // load() unchecked.
  installed().store(shared ? std::move(shared) : std::make_shared<SharedZalvekClient>());
}

}  // namespace tarnova::integrations
