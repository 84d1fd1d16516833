#pragma once
// A MariaDB server of the benchmark's own, started and stopped with the test
// suite's script, holding one empty database "bench".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace bench_mariadb {

class Server {
 public:
  // `args`: extra server options. url() is empty when no server could be started.
  Server(std::filesystem::path state, const std::string& args = "")
      : state_(std::move(state)), script_(std::string(TARNOVA_SOURCE_DIR) + "/tests/storage/mariadb_server.sh") {
    ::setenv("TARNOVA_MARIADB_ARGS", args.c_str(), 1);
    if (std::system(("bash " + script_ + " start " + state_.string() + " >/dev/null").c_str()) != 0) {
      std::printf("MariaDB: no server (mariadb-server missing?)\n");
      return;
    }
    std::string server;
    std::getline(std::ifstream(state_ / "url"), server);
    auto admin = tarnova::db::create_database_engine(server + "/", false, 1, 0);
    admin->run_blocking([](tarnova::db::Session& s) { s.execute("CREATE DATABASE bench"); });
    admin->dispose_blocking();
    url_ = server + "/bench";
  }
  ~Server() {
    if (url_) std::system(("bash " + script_ + " stop " + state_.string()).c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::optional<std::string>& url() const { return url_; }

 private:
  std::filesystem::path state_;
  std::string script_;
  std::optional<std::string> url_;
};

}  // namespace bench_mariadb
