// Database figures: single-row upsert + commit round trips through the
// scoped session, awaited from the loop, on SQLite (WAL) and on a local
// MariaDB server (started here with tests/storage/mariadb_server.sh);
// GET /health latency on the loop, idle and while 1,000 writes run;
// init_database on an empty and on a complete database.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_mariadb.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace fs = std::filesystem;
using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50, p99;
};
// Takes the samples by value because sorting reorders them. Both figures are plain picks without
// interpolation: 3,000 samples give v[1500] for p50 and v[2970] for p99. The min keeps the p99
// index inside the vector. At least one sample is needed.
Figures percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The key is folded to k0..k99, so the table never grows past 100 rows from this function and
// nearly every call takes the update branch. Keys 7 and 3007 both write row k7.
async::awaitable<void> upsert(int key) {
  auto write = [key](db::Session& s) {
    // The two dialects differ in identifier quoting and in how a duplicate key becomes an update;
    // the four bound parameters and their order are the same for both.
    const bool my = s.dialect() == db::Dialect::mysql;
    const std::string now = db::to_db_datetime(tarnova::now(), true);
    s.execute(my ? "INSERT INTO `ui_store` (`key`, `value`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?) "
                   "ON DUPLICATE KEY UPDATE `value` = VALUES(`value`), `updated_at` = VALUES(`updated_at`)"
                 : "INSERT INTO \"ui_store\" (\"key\", \"value\", \"created_at\", \"updated_at\") VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = excluded.\"value\", \"updated_at\" = excluded.\"updated_at\"",
              {"k" + std::to_string(key % 100), std::string(R"({"x": 1})"), now, now});
    s.commit();
  };
  co_await db::get_async_session(std::move(write));
}

// Calls the application directly, without a socket. The time includes any wait for the loop to
// resume the coroutine, which is how work that holds up the loop shows in the figure.
async::awaitable<double> health_once(const http::Application& app) {
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/health";
  req.client_host = "127.0.0.1";
  const auto t0 = Clock::now();
  co_await app.handle(req);
  co_return ms(Clock::now() - t0);
}

void run_engine(const char* label, const std::string& url, const http::Application& app) {
  ::setenv("DATABASE_URL", url.c_str(), 1);
  // The new URL is in the environment before the old factory and engine are dropped, so what is
  // built next is for this run's database and not the previous one.
  db::reset_session_factory();
  db::reset_engine();
  // Dropping first makes the next init_database meet an empty database even if the server kept
  // tables from before; the second call then meets the finished schema.
  bench_loop::run([]() -> async::awaitable<bool> { co_await db::drop_database(); co_return true; }());
  auto t0 = Clock::now();
  bench_loop::run([]() -> async::awaitable<bool> { co_await db::init_database(); co_return true; }());
  const double init_empty = ms(Clock::now() - t0);
  t0 = Clock::now();
  bench_loop::run([]() -> async::awaitable<bool> { co_await db::init_database(); co_return true; }());
  const double init_complete = ms(Clock::now() - t0);

  // Round trips, one after another.
  const auto rt = bench_loop::run([]() -> async::awaitable<std::vector<double>> {
    // Untimed warm-up: 200 calls go over the 100 keys twice, so all rows exist and the 3,000 timed
    // calls below are updates only.
    for (int i = 0; i < 200; ++i) co_await upsert(i);
    std::vector<double> v;
    for (int i = 0; i < 3000; ++i) {
      const auto t = Clock::now();
      co_await upsert(i);
      v.push_back(ms(Clock::now() - t));
    }
    co_return v;
  }());
  const auto up = percentiles(rt);

  // /health alone, then while 1,000 writes run (four writers, 250 each).
  const auto idle = bench_loop::run([&app]() -> async::awaitable<std::vector<double>> {
    std::vector<double> v;
    for (int i = 0; i < 2000; ++i) {
      v.push_back(co_await health_once(app));
      co_await async::sleep_for(std::chrono::microseconds(200));
    }
    co_return v;
  }());
  // The writers hold a reference to this local. It stays valid because the probe loop below does
  // not end until each of the four has counted itself off.
  int running = 4;
  for (int w = 0; w < 4; ++w)
    async::spawn([w, &running]() -> async::awaitable<void> {
      // The offset w * 1000 vanishes in the modulo 100 of upsert, so all four writers go through
      // the same rows k0..k99 and compete for them.
      for (int i = 0; i < 250; ++i) co_await upsert(w * 1000 + i);
      --running;
    });
  const auto busy = bench_loop::run([&app, &running]() -> async::awaitable<std::vector<double>> {
    std::vector<double> v;
    while (running > 0) {
      v.push_back(co_await health_once(app));
      co_await async::sleep_for(std::chrono::microseconds(200));
    }
    co_return v;
  }());
  const auto hi = percentiles(idle), hb = percentiles(busy);
  std::printf("%-8s upsert+commit p50 %.3f ms  p99 %.3f ms (%zu round trips)\n", label, up.p50, up.p99, rt.size());
  std::printf("%-8s GET /health idle p50 %.3f ms p99 %.3f ms; during 1,000 writes p50 %.3f ms p99 %.3f ms (%zu probes)\n",
              label, hi.p50, hi.p99, hb.p50, hb.p99, busy.size());
  std::printf("%-8s init_database empty %.1f ms, complete %.1f ms\n", label, init_empty, init_complete);
  bench_loop::run([]() -> async::awaitable<bool> { co_await db::dispose_engine(); co_return true; }());
  db::reset_session_factory();
  db::reset_engine();
}

}  // namespace

int main() {
  const fs::path tmp = fs::temp_directory_path() / ("tarnova-bench-db-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  auto app = api::build_app(false);
  run_engine("SQLite", "sqlite:///" + (tmp / "tarnova.db").string(), *app);

  {
    // The inner block ends the server object before remove_all deletes the directory it was given.
    // Without a URL the MariaDB figures are left out and the SQLite ones stand alone.
    bench_mariadb::Server server(tmp / "mariadb");
    if (server.url()) run_engine("MariaDB", *server.url(), *app);
  }
  fs::remove_all(tmp);
}
