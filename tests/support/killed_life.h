#pragma once
// One life of the real service that ends in a SIGKILL at a moment of chance:
// after a number of changes a thread kills it a little later, so the kill may
// fall inside a request or between two. Changes go on until one gets no
// answer; what the client was told must then be there after a restart.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/service.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::test_support {

class KilledLife {
 public:
  KilledLife(Service& s, int changes, std::chrono::microseconds delay) : s_(s), changes_(changes), delay_(delay) {}
  KilledLife(const KilledLife&) = delete;
  KilledLife& operator=(const KilledLife&) = delete;
  ~KilledLife() {
    if (killer_.joinable()) killer_.join();
  }

  // Call before change number `i` (from 0): the killer starts once `changes` were made.
  void before_change(int i) {
    if (i != changes_ || killer_.joinable()) return;
    killer_ = std::thread([this] {
      std::this_thread::sleep_for(delay_);
      s_.process().signal(SIGKILL);
    });
  }
  bool killer_started() const { return killer_.joinable(); }

  // After a change that got no answer of the expected kind: true when the
  // service is gone, as this life expects; a refusal or an answer before the
  // killer started is a test failure (added here).
  bool ended_by_kill(const Answer& last) const {
    if (last.status == 0 && killer_.joinable()) return true;
    ADD_FAILURE() << "refused: " << last.status << " " << last.body;
    return false;
  }

  // Waits for the kill (killing now when the killer never started).
  void finish() {
    if (killer_.joinable())
      killer_.join();
    else
      s_.process().signal(SIGKILL);
    EXPECT_NE(s_.process().wait(), -1);
  }

 private:
  Service& s_;
  int changes_;
  std::chrono::microseconds delay_;
  std::thread killer_;
};

// The SQLite file a killed service left passes the integrity check.
inline void expect_intact(const std::filesystem::path& file) {
  auto engine = db::create_database_engine("sqlite:///" + file.string());
  engine->run_blocking([](db::Session& session) {
    const auto check = session.query("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(std::get<std::string>(check.at(0).at(0)), "ok");
  });
  engine->dispose_blocking();
}

}  // namespace tarnova::test_support
