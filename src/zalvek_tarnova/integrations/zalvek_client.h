#pragma once
// The client of the design application's HTTP interface, on the service's
// event loop: keep-alive connections, an optional bearer key, one time-out
// per attempt and a retry loop whose waits suspend only the waiting request.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "zalvek_tarnova/integrations/zalvek_models.h"
#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::http {
class ConnectionPool;
}

namespace tarnova::integrations {

struct ZalvekConfig {
  std::string base_url = "http://localhost:12344";
  double timeout = 30.0;  // seconds, per attempt
  std::int64_t max_retries = 3;  // attempts per request
  std::optional<std::string> api_key{};
  // https: a PEM file of certificate authorities trusted instead of the system's.
  std::optional<std::string> ca_file{};

  // ZALVEK_BASE_URL, ZALVEK_TIMEOUT, ZALVEK_MAX_RETRIES, ZALVEK_API_KEY,
  // ZALVEK_CA_FILE (empty counts as unset); unset
  // variables keep the defaults above. A value that does not read as a number
  // of its field's kind (a whole number for the retries, a positive finite
  // number of seconds for the time-out) is a ValueError naming the variable.
  static ZalvekConfig from_environment();
};

// The one error kind of the client; its text is the message.
class ZalvekAPIError : public std::runtime_error {
 public:
  explicit ZalvekAPIError(const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), status_code(status_code) {}
  std::optional<int> status_code;
};

class ZalvekClient {
 public:
  // Without a configuration, it is read from the environment now.
  explicit ZalvekClient(std::optional<ZalvekConfig> config = std::nullopt);
  ~ZalvekClient();
  ZalvekClient(const ZalvekClient&) = delete;
  ZalvekClient& operator=(const ZalvekClient&) = delete;

  const ZalvekConfig& config() const { return config_; }
  // Opens the connection pool for the base address; sends nothing. A base
  // address the client cannot use, or a CA file it cannot read, is a ValueError.
  void connect();
  // Closes the pool; a later request connects anew. Calling it twice does nothing.
  void close();
  bool connected() const { return pool_ != nullptr; }

  // Connected while it lives, closed when it ends.
  class Scope {
   public:
    explicit Scope(ZalvekClient& client) : client_(client) { client_.connect(); }
    ~Scope() { client_.close(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ZalvekClient& client_;
  };

  async::awaitable<DesignRuns> get_design_pools();
  async::awaitable<DesignsOfRun> get_design_pool_data(std::int64_t runid);

 private:
  // The body of a successful reply; ZalvekAPIError for an error status or
  // when every attempt failed.
  async::awaitable<std::string> request(std::string endpoint);
  template <class Record>
  async::awaitable<Record> read(std::string endpoint, const char* what);

  ZalvekConfig config_;
  std::shared_ptr<http::ConnectionPool> pool_;
  std::string origin_;
};

// A service's one client, created from the environment on first use and
// connected when it is not; a failed creation leaves none, so the next use
// tries again with the settings of then.
class SharedZalvekClient {
 public:
  std::shared_ptr<ZalvekClient> get();
  // Closes and forgets the client; the next get() makes a new one.
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<ZalvekClient> client_;
};

// The shared client installed for the process (the assembled service's).
std::shared_ptr<ZalvekClient> get_zalvek_client();
void close_zalvek_client();
void install_zalvek_client(std::shared_ptr<SharedZalvekClient> shared);
std::shared_ptr<SharedZalvekClient> installed_zalvek_client();

}  // namespace tarnova::integrations
