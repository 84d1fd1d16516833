// Writes to the database of DATABASE_URL without end, one committed session
// after another, each holding a workflow with nodes and a large value; prints
// "committed N" after each commit. The crash test kills it at a random moment.
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

using namespace tarnova;

int main() {
  async::spawn([]() -> async::awaitable<void> {
    co_await db::init_database();
    const std::string big(64 * 1024, 'x');
    for (std::int64_t i = 0;; ++i) {
      auto write = [i, &big](db::Session& s) {
        const std::string id = "w" + std::to_string(i);
        s.insert(db::workflows_table(), {{"workflow_id", id}, {"name", std::string("W")}});
        for (int n = 0; n < 5; ++n)
          s.insert(db::workflow_nodes_table(), {{"workflow_id", id},
                                                {"node_id", "n" + std::to_string(n)},
                                                {"node_type", std::string("t")},
                                                {"node_config", std::string("{}")}});
        s.insert(db::ui_store_table(), {{"key", id}, {"value", big}});
        if (i > 0) s.execute("DELETE FROM workflows WHERE workflow_id = ?", {"w" + std::to_string(i - 1)});
        s.commit();
      };
      co_await db::get_async_session(std::move(write));
      std::printf("committed %lld\n", static_cast<long long>(i));
      std::fflush(stdout);
    }
  }, "database writer");
  async::loop().run();
}
