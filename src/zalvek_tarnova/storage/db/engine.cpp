// The engine's connections and database threads, and the session over one
// connection. SOCI is used here and nowhere else.
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db {

namespace {

logging::Logger& engine_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.storage.db.engine");
  return l;
}

// A value for a SOCI connect string: quoted, so that blanks and "=" in a path
// or password stay inside it.
std::string option(const std::string& key, const std::string& value) {
  std::string v;
  for (char c : value) {
    if (c == '\'' || c == '\\') v += '\\';
    v += c;
  }
  return " " + key + "='" + v + "'";
}

// Errors of the driver pass through here on their way out: a password the
// driver echoed back (never seen, but cheap to be sure of) is masked.
[[noreturn]] void raise_scrubbed(const std::string& what, const std::optional<std::string>& password) {
  std::string text = what;
  if (password && !password->empty())
    for (auto p = text.find(*password); p != std::string::npos; p = text.find(*password, p + 4))
      text.replace(p, password->size(), "****");
  throw DatabaseError(text);
}


// The driver's own connection handle. Its library exports no type
// information for the backend, which the sanitizer's dynamic type check needs.
__attribute__((no_sanitize("vptr"))) sqlite_api::sqlite3* sqlite_handle(soci::session& sql) {
  return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

// SQLite's log is copied back into the database file (a checkpoint) once it
// holds this many pages, as SQLite itself would do at the commit, but after
// the work that grew it has been answered: a cached data set's commit would
// otherwise wait as long again for the copy.
constexpr int kCheckpointPages = 1000;

int count_wal_pages(void* pages, sqlite_api::sqlite3*, const char*, int n) {
  *static_cast<int*>(pages) = n;
  return SQLITE_OK;
}

}  // namespace

// One connection of a database thread.
struct Connection {
  std::unique_ptr<soci::session> sql;
  std::chrono::steady_clock::time_point opened{};
  // SQLite: the pages in the log since the last checkpoint.
  int wal_pages = 0;
  // The largest statement a MySQL server takes (max_allowed_packet); 0: no limit known.
  std::int64_t max_statement_bytes = 0;
};

struct Session::Impl {
  soci::session& sql;
  Dialect dialect;
  bool echo = false;
  std::int64_t max_statement_bytes = 0;
  bool in_transaction = false;
  bool committed = false;  // a part of the work is kept: it cannot be run again
};

namespace {

// A failure that says nothing about the work itself, only about the moment:
// MySQL's deadlock (1213), lock wait time-out (1205) and a connection lost
// (2006 "server has gone away", 2013 "lost connection during query"). The
// whole transaction is worth running again.
class TransientDatabaseError : public DatabaseError {
 public:
  TransientDatabaseError(DatabaseError e, unsigned code) : DatabaseError(std::move(e)), code_(code) {}
  unsigned code() const { return code_; }
  bool connection_lost() const { return code_ == 2006 || code_ == 2013; }

 private:
  unsigned code_;
};

bool is_transient(unsigned code) { return code == 1213 || code == 1205 || code == 2006 || code == 2013; }

// Waits before the second, third and fourth attempts.
constexpr std::chrono::milliseconds kRetryBackoff[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(80),
                                                       std::chrono::milliseconds(200)};

}  // namespace

// The state the database threads share with the engine; each thread keeps a
// reference, so it outlives the engine if a thread is still finishing.
struct Pool {
  DatabaseTarget target;
  Engine::Options options;
  std::string display_url;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void(Connection&, std::exception_ptr)>> queue;
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  int permanent() const { return target.dialect == Dialect::sqlite ? 1 : std::max(1, options.pool_size); }
  int most() const {
    return target.dialect == Dialect::sqlite ? 1 : permanent() + std::max(0, options.max_overflow);
  }

  void open(Connection& c) const {
    try {
      if (target.dialect == Dialect::sqlite) {
        // A connect string without "=" is the file name itself, blanks included.
        if (target.path.find('=') != std::string::npos)
          throw DatabaseError("Cannot open the SQLite database '" + target.path + "': \"=\" in its path");
        c.sql = std::make_unique<soci::session>(soci::sqlite3, target.path);
        *c.sql << "PRAGMA busy_timeout=30000";
        if (options.read_only) {
          *c.sql << "PRAGMA query_only=ON";
          c.opened = std::chrono::steady_clock::now();
          return;
        }
        // Every connection: write-ahead log (readers never wait for the writer,
        // a killed process leaves a consistent file), foreign keys enforced.
        // synchronous=NORMAL: a commit survives the process being killed; only
        // a power cut may lose the last commits, never the file's consistency.
        *c.sql << "PRAGMA journal_mode=WAL";
        *c.sql << "PRAGMA synchronous=NORMAL";
        *c.sql << "PRAGMA foreign_keys=ON";
        // Replaces the checkpoint at commit (see kCheckpointPages).
        c.wal_pages = 0;
        sqlite_api::sqlite3_wal_hook(sqlite_handle(*c.sql), count_wal_pages, &c.wal_pages);
      } else {
        std::string cs = option("host", target.host.empty() ? "localhost" : target.host) +
                         option("db", target.database) + option("charset", target.charset) +
                         " connect_timeout=" + std::to_string(target.connect_timeout_seconds) +
                         " read_timeout=60 write_timeout=60";
        if (!target.user.empty()) cs += option("user", target.user);
        if (target.password) cs += option("password", *target.password);
        if (target.port) cs += " port=" + std::to_string(*target.port);
        if (!target.unix_socket.empty()) cs += option("unix_socket", target.unix_socket);
        c.sql = std::make_unique<soci::session>(soci::mysql, cs);
        *c.sql << "SET SESSION time_zone = '+00:00'";
        // A larger statement makes the server drop the connection with no
        // word of the reason: it is refused here instead, saying why.
        long long packet = 0;
        soci::statement st(*c.sql);
        st.exchange(soci::into(packet));
        st.alloc();
        st.prepare("SELECT @@max_allowed_packet");
        st.define_and_bind();
        st.execute(true);
        c.max_statement_bytes = packet;
      }
      c.opened = std::chrono::steady_clock::now();
    } catch (const DatabaseError&) {
      c.sql.reset();
      throw;
    } catch (const std::exception& e) {
      c.sql.reset();
      if (target.dialect == Dialect::sqlite)
        raise_scrubbed("Cannot open the SQLite database '" + target.path + "': " + e.what(), std::nullopt);
      raise_scrubbed("Cannot connect to the database " + display_url + ": " + e.what(), target.password);
    }
  }

  // Before each use: an old MySQL connection is replaced, a live one pinged.
  void prepare(Connection& c) const {
    if (c.sql && target.dialect == Dialect::mysql) {
      if (std::chrono::steady_clock::now() - c.opened > options.recycle || !c.sql->is_connected()) c.sql.reset();
    }
    if (!c.sql) open(c);
  }

  // A connection that cannot be made is the job's failure, reported to its caller.
  void run(Connection& c, std::function<void(Connection&, std::exception_ptr)>& job) {
    std::exception_ptr open_error;
    try {
      prepare(c);
    } catch (...) {
      open_error = std::current_exception();
    }
    job(c, open_error);
  }
};

namespace {

// Copies the log back into the database file as far as no reader holds it
// (a passive checkpoint, as SQLite's automatic one); a failure is left for
// the next attempt.
void checkpoint(Connection& c) {
  int logged = 0, copied = 0;
  const int rc = sqlite_api::sqlite3_wal_checkpoint_v2(sqlite_handle(*c.sql), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                       &logged, &copied);
  if (rc == SQLITE_OK && copied >= logged) c.wal_pages = 0;
}

void thread_main(std::shared_ptr<Pool> pool, bool permanent) {
  Connection conn;
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (pool->queue.empty()) {
      if (pool->stopping || !permanent) break;
      ++pool->idle;
      pool->changed.wait(lock, [&] { return !pool->queue.empty() || pool->stopping; });
      --pool->idle;
      continue;
    }
    auto job = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    pool->run(conn, job);
    job = nullptr;
    if (conn.sql && conn.wal_pages >= kCheckpointPages) {
      // When no work waits, or when the log has grown far beyond the mark.
      lock.lock();
      const bool waiting = !pool->queue.empty();
      lock.unlock();
      if (!waiting || conn.wal_pages >= 16 * kCheckpointPages) checkpoint(conn);
    }
    lock.lock();
  }
  lock.unlock();
  conn.sql.reset();  // closed on the thread that used it
  // The client library's TLS state of this thread, freed now rather than by a
  // thread-exit hook that may come after the process has finished its work.
  OPENSSL_thread_stop();
  lock.lock();
  --pool->threads;
  pool->changed.notify_all();
}

}  // namespace

struct Engine::Impl {
  std::string url;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  void submit(std::function<void(Connection&, std::exception_ptr)> job) {
    std::lock_guard lock(pool->mutex);
    pool->queue.push_back(std::move(job));
    if (pool->idle > 0 && !pool->stopping) {
      pool->changed.notify_one();
    } else if (pool->threads < pool->most() && !pool->stopping) {
      const bool permanent = pool->threads < pool->permanent();
      ++pool->threads;
      std::thread(thread_main, pool, permanent).detach();
    }
    // Otherwise the job waits for a busy thread to take it.
  }

  // Lets every thread finish the queue and close its connection.
  void close_all() {
    std::unique_lock lock(pool->mutex);
    pool->stopping = true;
    pool->changed.notify_all();
    pool->changed.wait(lock, [&] { return pool->threads == 0; });
    pool->stopping = false;
  }
};

namespace {

// The connection of the job running on this thread, for the work that
// async::run_on_thread hands over (it takes no arguments).
thread_local Connection* current_connection = nullptr;
thread_local std::exception_ptr current_open_error;
thread_local Pool* current_pool = nullptr;

// One attempt: the body runs, whatever it did not commit is rolled back, its
// error passes on unchanged. `committed`: the body kept some of its work.
void run_attempt(Connection& c, Dialect dialect, bool echo, std::function<void(Session&)>& body, bool& committed) {
  Session::Impl impl{*c.sql, dialect, echo, c.max_statement_bytes};
  Session session(impl);
  std::exception_ptr error;
  try {
    body(session);
  } catch (...) {
    error = std::current_exception();
  }
  committed = impl.committed;
  if (impl.in_transaction) {
    try {
      c.sql->rollback();
    } catch (...) {
      // A connection that cannot even roll back is dropped; the database
      // discards the open transaction with it.
      c.sql.reset();
    }
  }
  if (error) std::rethrow_exception(error);
}

// A session over the connection. A transient failure (above) runs the whole
// body again, on a fresh connection when the old one was lost, up to three
// times with a growing pause; a body that had already committed part of its
// work is not run again. SQLite never fails so: a busy file is waited out by
// its busy time-out.
void run_session(Dialect dialect, bool echo, std::function<void(Session&)>& body) {
  if (current_open_error) std::rethrow_exception(current_open_error);
  Connection& c = *current_connection;
  for (std::size_t attempt = 0;; ++attempt) {
    bool committed = false;
    try {
      run_attempt(c, dialect, echo, body, committed);
      return;
    } catch (const TransientDatabaseError& e) {
      if (committed || attempt == std::size(kRetryBackoff) || !current_pool) throw;
      engine_log().warning("Database work failed for the moment (" + e.reason() + "); running it again in " +
                    std::to_string(kRetryBackoff[attempt].count()) + " ms");
      if (e.connection_lost()) c.sql.reset();
      std::this_thread::sleep_for(kRetryBackoff[attempt]);
      current_pool->prepare(c);
    }
  }
}

}  // namespace

Engine::Engine(std::string url, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->pool->target = parse_database_url(impl_->url);
  impl_->pool->options = options;
  impl_->pool->display_url = mask_password(impl_->url);
}

Engine::~Engine() {
  if (impl_) impl_->close_all();
}

Dialect Engine::dialect() const { return impl_->pool->target.dialect; }
const std::string& Engine::url() const { return impl_->url; }
std::string Engine::display_url() const { return impl_->pool->display_url; }

async::awaitable<void> Engine::run(std::function<void(Session&)> body) {
  Impl* impl = impl_.get();
  const Dialect dialect = this->dialect();
  const bool echo = impl->pool->options.echo;
  std::function<void(std::function<void()>)> hand_over = [impl](std::function<void()> work) {
    Pool* pool = impl->pool.get();
    impl->submit([work = std::move(work), pool](Connection& c, std::exception_ptr open_error) mutable {
      current_connection = &c;
      current_open_error = open_error;
      current_pool = pool;
      work();
      current_connection = nullptr;
      current_open_error = nullptr;
      current_pool = nullptr;
    });
  };
  std::function<void()> work = [dialect, echo, body = std::move(body)]() mutable {
    run_session(dialect, echo, body);
    body = nullptr;
  };
  co_await async::run_on_thread(hand_over, std::move(work));
}

void Engine::run_blocking(std::function<void(Session&)> body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  const Dialect dialect = this->dialect();
  const bool echo = impl_->pool->options.echo;
  Pool* pool = impl_->pool.get();
  impl_->submit([&, pool](Connection& c, std::exception_ptr open_error) {
    current_connection = &c;
    current_open_error = open_error;
    current_pool = pool;
    std::exception_ptr e;
    try {
      run_session(dialect, echo, body);
    } catch (...) {
      e = std::current_exception();
    }
    current_connection = nullptr;
    current_open_error = nullptr;
    current_pool = nullptr;
    std::lock_guard lock(m);
    error = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

async::awaitable<void> Engine::dispose() {
  Impl* impl = impl_.get();
  // Closing waits for the database threads: on a thread of its own.
  // Named objects: GCC 12 may destroy a closure temporary of a co_await
  // expression twice.
  std::function<void(std::function<void()>)> own_thread = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
  std::function<void()> close = [impl] { impl->close_all(); };
  co_await async::run_on_thread(own_thread, std::move(close));
}

void Engine::dispose_blocking() { impl_->close_all(); }

// Session.

namespace {

// "?" placeholders become SOCI's ":pN"; quoted text is left alone.
std::string to_soci_placeholders(std::string_view sql) {
  std::string out;
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Storage for bound values while a statement runs.
struct Bindings {
  std::deque<long long> ints;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;

  void bind(soci::statement& st, const std::vector<SqlValue>& params) {
    for (const auto& p : params) {
      if (std::holds_alternative<std::monostate>(p)) {
        texts.emplace_back();
        indicators.push_back(soci::i_null);
        st.exchange(soci::use(texts.back(), indicators.back()));
      } else if (auto* i = std::get_if<std::int64_t>(&p)) {
        ints.push_back(*i);
        st.exchange(soci::use(ints.back()));
      } else if (auto* d = std::get_if<double>(&p)) {
        doubles.push_back(*d);
        st.exchange(soci::use(doubles.back()));
      } else {
        // Bound in place: a cached data set's column is tens of megabytes.
        st.exchange(soci::use(std::get<std::string>(p)));
      }
    }
  }
};

// The driver's text names the statement and then every bound value; a value
// can be a whole encoded data set, so the values are left out of the message.
DatabaseError database_error(const soci::soci_error& e) {
  std::string what = e.what();
  const auto values = what.find(" with :p1=");
  if (values != std::string::npos) what = what.substr(0, values) + " (values left out)";
  // The reason alone, also without the driver's own function name in front
  // ("sqlite3_statement_backend::loadOne: database is locked").
  std::string reason = e.get_error_message();
  const auto scope = reason.find("::");
  const auto colon = reason.find(": ");
  if (scope != std::string::npos && colon != std::string::npos && scope < colon &&
      reason.find(' ') == colon + 1)
    reason.erase(0, colon + 2);
  return DatabaseError(quoting::cut(what, 2000), quoting::cut(reason, 2000));
}

// The driver's error as the service raises it: a transient one as such.
[[noreturn]] void raise_database_error(const soci::soci_error& e) {
  if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e); m && is_transient(m->err_num_))
    throw TransientDatabaseError(database_error(e), m->err_num_);
  throw database_error(e);
}

SqlValue read_column(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
    case soci::dt_blob:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      return static_cast<std::int64_t>(r.get<int>(i));
    case soci::dt_long_long:
      return static_cast<std::int64_t>(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return static_cast<std::int64_t>(r.get<unsigned long long>(i));
    case soci::dt_date: {
      std::tm tm = r.get<std::tm>(i);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.000000", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      return std::string(buf);
    }
  }
  return std::monostate{};
}

void begin_if_needed(Session::Impl& s) {
  if (s.in_transaction) return;
  try {
    s.sql.begin();
  } catch (const soci::soci_error& e) {
    raise_database_error(e);
  }
  s.in_transaction = true;
}

void echo_statement(const Session::Impl& s, std::string_view sql) {
  if (s.echo) engine_log().info(std::string(sql));
}

}  // namespace

Dialect Session::dialect() const { return impl_->dialect; }
bool Session::in_transaction() const { return impl_->in_transaction; }

std::int64_t Session::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  if (impl_->max_statement_bytes > 0) {
    // The statement's text and its values, each value's text counted once (a
    // lower bound of what goes over the wire).
    std::int64_t bytes = static_cast<std::int64_t>(sql.size());
    for (const SqlValue& v : params)
      bytes += std::holds_alternative<std::string>(v) ? static_cast<std::int64_t>(std::get<std::string>(v).size()) : 8;
    if (bytes > impl_->max_statement_bytes) {
      const std::string reason = "the values take " + std::to_string(bytes) +
                                 " bytes, more than the database server takes in one statement (max_allowed_packet = " +
                                 std::to_string(impl_->max_statement_bytes) + " bytes)";
      throw DatabaseError("Statement refused before sending: " + reason, reason);
    }
  }
  begin_if_needed(*impl_);
  echo_statement(*impl_, sql);
  try {
    soci::statement st(impl_->sql);
    Bindings b;
    b.bind(st, params);
    st.alloc();
    st.prepare(to_soci_placeholders(sql));
    st.define_and_bind();
    st.execute(true);
    return st.get_affected_rows();
  } catch (const soci::soci_error& e) {
    raise_database_error(e);
  }
}

std::vector<SqlRow> Session::query(std::string_view sql, const std::vector<SqlValue>& params) {
  begin_if_needed(*impl_);
  echo_statement(*impl_, sql);
  std::vector<SqlRow> rows;
  try {
    soci::row r;
    soci::statement st(impl_->sql);
    st.exchange(soci::into(r));
    Bindings b;
    b.bind(st, params);
    st.alloc();
    st.prepare(to_soci_placeholders(sql));
    st.define_and_bind();
    for (bool got = st.execute(true); got; got = st.fetch()) {
      SqlRow out;
      out.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) out.push_back(read_column(r, i));
      rows.push_back(std::move(out));
    }
  } catch (const soci::soci_error& e) {
    raise_database_error(e);
  }
  return rows;
}

namespace {

// Reads the value from the database file as it goes (SQLite's incremental
// blob I/O, which also reads text): only one piece is held at a time.
class SqliteTextValue final : public TextValue {
 public:
  explicit SqliteTextValue(sqlite_api::sqlite3_blob* blob) : blob_(blob) {}
  ~SqliteTextValue() override { sqlite_api::sqlite3_blob_close(blob_); }
  std::size_t size() const override { return static_cast<std::size_t>(sqlite_api::sqlite3_blob_bytes(blob_)); }
  void read(std::size_t piece_bytes, const std::function<void(std::string_view)>& piece) override {
    const std::size_t total = size();
    std::string buffer(std::min(piece_bytes, total), '\0');
    for (std::size_t at = 0; at < total;) {
      const std::size_t n = std::min(buffer.size(), total - at);
      const int rc = sqlite_api::sqlite3_blob_read(blob_, buffer.data(), static_cast<int>(n), static_cast<int>(at));
      if (rc != SQLITE_OK)
        throw DatabaseError(std::string("Reading a stored value failed: ") + sqlite_api::sqlite3_errstr(rc),
                            sqlite_api::sqlite3_errstr(rc));
      piece(std::string_view(buffer.data(), n));
      at += n;
    }
  }

 private:
  sqlite_api::sqlite3_blob* blob_;
};

// The value read whole, handed over in pieces.
class WholeTextValue final : public TextValue {
 public:
  explicit WholeTextValue(std::string text) : text_(std::move(text)) {}
  std::size_t size() const override { return text_.size(); }
  void read(std::size_t piece_bytes, const std::function<void(std::string_view)>& piece) override {
    const std::string_view all(text_);
    for (std::size_t at = 0; at < all.size(); at += piece_bytes) piece(all.substr(at, piece_bytes));
  }

 private:
  std::string text_;
};

}  // namespace

std::unique_ptr<TextValue> Session::open_text(const Table& table, std::string_view column, std::string_view key_column,
                                              const SqlValue& key) {
  const Dialect d = dialect();
  for (std::string_view name : {column, key_column})
    if (!table.column(std::string(name)))
      throw ValueError("Table '" + table.name + "' has no column '" + std::string(name) + "'");
  const std::string where = " FROM " + quote_name(table.name, d) + " WHERE " + quote_name(std::string(key_column), d) + " = ?";
  if (d != Dialect::sqlite) {
    auto rows = query("SELECT " + quote_name(std::string(column), d) + where, {key});
    if (rows.empty()) return nullptr;
    auto* text = std::get_if<std::string>(&rows.front().at(0));
    return text ? std::make_unique<WholeTextValue>(std::move(*text)) : nullptr;
  }
  const auto rows = query("SELECT rowid, typeof(" + quote_name(std::string(column), d) + ")" + where, {key});
  if (rows.empty() || std::get_if<std::string>(&rows.front().at(1)) == nullptr ||
      std::get<std::string>(rows.front().at(1)) == "null")
    return nullptr;
  const std::int64_t rowid = as_integer(rows.front().at(0));
  sqlite_api::sqlite3* db = sqlite_handle(impl_->sql);
  sqlite_api::sqlite3_blob* blob = nullptr;
  const int rc = sqlite_api::sqlite3_blob_open(db, "main", table.name.c_str(), std::string(column).c_str(),
                                               rowid, 0, &blob);
  if (rc != SQLITE_OK) {
    const std::string reason = sqlite_api::sqlite3_errmsg(db);
    if (blob) sqlite_api::sqlite3_blob_close(blob);
    throw DatabaseError("Opening a stored value failed: " + reason, reason);
  }
  return std::make_unique<SqliteTextValue>(blob);
}

void Session::commit() {
  if (!impl_->in_transaction) return;
  echo_statement(*impl_, "COMMIT");
  try {
    impl_->sql.commit();
  } catch (const soci::soci_error& e) {
    // A connection lost during its commit leaves it unknown whether the work
    // was kept: it is not run again.
    if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e); m && (m->err_num_ == 2006 || m->err_num_ == 2013))
      impl_->committed = true;
    raise_database_error(e);
  }
  impl_->in_transaction = false;
  impl_->committed = true;
}

void Session::rollback() {
  if (!impl_->in_transaction) return;
  echo_statement(*impl_, "ROLLBACK");
  impl_->in_transaction = false;
  try {
    impl_->sql.rollback();
  } catch (const soci::soci_error& e) {
    raise_database_error(e);
  }
}

}  // namespace tarnova::db
