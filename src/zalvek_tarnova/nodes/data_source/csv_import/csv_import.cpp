// CSV Import: a data set from CSV with a header row. The configuration says
// which column holds the design ids and which columns are variables,
// objectives and constraints; every other column is an evaluation.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "csv_table.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::csv_import {

// The largest file read unless TARNOVA_MAX_IMPORT_BYTES says otherwise.
constexpr std::uint64_t kDefaultMaxImportBytes = std::uint64_t{4} << 30;

// A CSV of this much per compute thread, or more, is parsed in pieces at the
// same time; smaller ones are read in blocks and parsed as they come, which
// needs no more memory than the matrix and a block.
constexpr std::uint64_t kBytesPerPiece = std::uint64_t{4} << 20;

std::size_t pieces_for(std::uint64_t bytes) {
  const std::size_t pool = compute_pool_size();
  return static_cast<std::size_t>(std::min<std::uint64_t>(pool, std::max<std::uint64_t>(bytes / kBytesPerPiece, 1)));
}

// A CSV file opened for reading: at most `limit` bytes, a regular file.
// Opening does not block (a pipe without a writer would hold a compute thread
// for good), and the kind of file is checked on the open descriptor, after
// links are resolved, so that it cannot change between the check and the read.
class CsvFile {
 public:
  CsvFile(const std::string& path, std::uint64_t limit)
      : path_(path), limit_(limit), fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    struct stat st {};
    if (!fd_) {
      // A socket cannot be opened at all; say what it is rather than that it failed.
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
      throw ValueError("Cannot open CSV file '" + path + "'");
    }
    if (::fstat(fd_.get(), &st) != 0) throw ValueError("Cannot open CSV file '" + path + "'");
    if (!S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ > limit)
      throw ValueError("CSV file '" + path + "' has " + std::to_string(size_) + " bytes, more than " +
                       limit_text(limit));
    if (!make_blocking(fd_)) throw ValueError("Cannot open CSV file '" + path + "'");
  }

  // The size the system tells (0 for its own files, which have none in advance).
  std::uint64_t size() const { return size_; }

  // Up to `n` more bytes at `into`; 0 at the end.
  std::size_t read(char* into, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), into, std::min<std::size_t>(n, kChunk));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw failed();
      read_ += static_cast<std::uint64_t>(got);
      if (read_ > limit_)
        throw ValueError("CSV file '" + path_ + "' grew past " + limit_text(limit_) + " while being read");
      return static_cast<std::size_t>(got);
    }
  }

  // Up to `n` bytes from offset `at`, for reading parts of the file at the
  // same time; 0 at the end. The file's size was checked when it was opened.
  std::size_t read_at(char* into, std::size_t n, std::uint64_t at) const {
    for (;;) {
      const ssize_t got = ::pread(fd_.get(), into, std::min<std::size_t>(n, kChunk), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw failed();
      return static_cast<std::size_t>(got);
    }
  }

  // read() goes on from offset `at`, the bytes before it counted as read.
  void seek(std::uint64_t at) {
    if (::lseek(fd_.get(), static_cast<off_t>(at), SEEK_SET) < 0) throw failed();
    read_ = at;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{4} << 20;
  ValueError failed() const { return ValueError("Reading CSV file '" + path_ + "' failed: " + std::strerror(errno)); }
  std::string path_;
  std::uint64_t limit_;
  FileHandle fd_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
};

// A CSV parsed in pieces on the compute pool, and what it is parsed from:
// the inline text of the configuration it holds, or the bytes of a file,
// read in as many parts at the same time (the copying out of the system's
// cache, and the pages it fills, are a good part of the work).
struct PieceWork {
  PieceWork() = default;
  PieceWork(const PieceWork&) = delete;
  PieceWork& operator=(const PieceWork&) = delete;
  ~PieceWork() { std::free(bytes); }

  std::shared_ptr<const NodeConfig> config;
  std::string name;
  std::size_t parts = 0;
  std::unique_ptr<CsvFile> file;
  char* bytes = nullptr;
  std::size_t cap = 0, size = 0;
  std::vector<std::uint8_t> short_part;  // a part that found the end early
  std::unique_ptr<CsvPieces> pieces;

  void start_reading(std::unique_ptr<CsvFile> f, std::size_t n) {
    file = std::move(f);
    parts = n;
    // One byte more than the file has, so that the read that finds the end
    // needs no room of its own.
    cap = static_cast<std::size_t>(file->size()) + 1;
    bytes = static_cast<char*>(std::malloc(cap));
    if (!bytes) throw std::bad_alloc();
    short_part.assign(n, 0);
  }

  // Part k of the size the file had when it was opened.
  void read_part(std::size_t k, const std::atomic<bool>& cancelled) {
    const std::uint64_t total = file->size();
    std::uint64_t at = total * k / parts;
    const std::uint64_t end = total * (k + 1) / parts;
    while (at < end) {
      if (cancelled) throw CancelledException();
      const std::size_t got = file->read_at(bytes + at, static_cast<std::size_t>(end - at), at);
      if (got == 0) {
        short_part[k] = 1;
        return;
      }
      at += got;
    }
  }

  // After the parts: what the file holds beyond them, read on to its end (a
  // file that grew). A file that shrank while its parts were read is read
  // again, whole, as it is now.
  void finish_reading(const std::atomic<bool>& cancelled) {
    const bool shrank = std::find(short_part.begin(), short_part.end(), 1) != short_part.end();
    size = shrank ? 0 : static_cast<std::size_t>(file->size());
    file->seek(size);
    for (;;) {
      if (cancelled) throw CancelledException();
      if (size == cap) {
        // A large block grows by remapping its pages.
        void* bigger = std::realloc(bytes, cap * 2);
        if (!bigger) throw std::bad_alloc();
        bytes = static_cast<char*>(bigger);
        cap *= 2;
      }
      const std::size_t got = file->read(bytes + size, cap - size);
      if (got == 0) break;
      size += got;
    }
    file.reset();
  }
};

// What the first step on the pool found: the data set itself, or the work
// of the pieces.
struct FirstStep {
  std::optional<DataSet> done;
  std::shared_ptr<PieceWork> pieces;
};

class CsvImportNode : public BuiltinNode {
 public:
  CsvImportNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    config_as<CsvImportConfig>().check();
  }

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<CsvImportConfig>();
    c.check();
    if (!c.path && !c.text) throw ValueError("Give either 'path' (a CSV file) or 'text' (inline CSV)");
    const std::uint64_t limit =
        c.path ? byte_count_from_env("TARNOVA_MAX_IMPORT_BYTES").value_or(kDefaultMaxImportBytes) : 0;
    const std::uint64_t max_field =
        byte_count_from_env("TARNOVA_MAX_CSV_FIELD_BYTES").value_or(kDefaultMaxFieldBytes);
    update_progress(0.0, "Reading CSV");
    // The work holds the configuration rather than a copy of it (an inline
    // text may be large); the node may get another one meanwhile.
    std::shared_ptr<const NodeConfig> held = config;
    const CsvImportConfig* cfg = &c;
    auto first = [held, cfg, limit, max_field](const std::atomic<bool>& cancelled) {
      const CsvImportConfig& c = *cfg;
      auto work = std::make_shared<PieceWork>();
      work->config = held;
      work->name = c.dataset_name.value_or("CSV data");
      if (c.path) {
        if (!c.dataset_name) work->name = std::filesystem::path(*c.path).stem().string();
        auto file = std::make_unique<CsvFile>(*c.path, limit);
        const std::size_t n = pieces_for(file->size());
        if (n <= 1) {
          const CsvSource source = [&file](char* into, std::size_t k) { return file->read(into, k); };
          return FirstStep{read_csv(c, source, work->name, max_field, cancelled), nullptr};
        }
        work->start_reading(std::move(file), n);
        return FirstStep{std::nullopt, std::move(work)};
      }
      const std::size_t n = pieces_for(c.text->size());
      if (n <= 1) return FirstStep{parse_csv(c, *c.text, work->name, max_field, cancelled), nullptr};
      work->parts = n;
      work->pieces = std::make_unique<CsvPieces>(c, *c.text, max_field, n, cancelled);
      return FirstStep{std::nullopt, std::move(work)};
    };
    FirstStep step = co_await run_off_loop(std::move(first));
    if (!step.done) {
      // Each step a statement of its own before it is awaited: GCC 12 may
      // destroy the temporaries of a co_await expression twice.
      std::shared_ptr<PieceWork> work = step.pieces;
      if (work->file) {
        awaitable<void> parts = on_pool(work, [](PieceWork& w, std::size_t k, const std::atomic<bool>& f) {
          w.read_part(k, f);
        });
        co_await std::move(parts);
        auto header = [work, cfg, max_field](const std::atomic<bool>& cancelled) {
          work->finish_reading(cancelled);
          work->pieces = std::make_unique<CsvPieces>(*cfg, std::string_view(work->bytes, work->size), max_field,
                                                     work->parts, cancelled);
        };
        co_await run_off_loop(std::move(header));
      }
      awaitable<void> counts = on_pool(work, [](PieceWork& w, std::size_t k, const std::atomic<bool>& f) {
        w.pieces->count(k, f);
      });
      co_await std::move(counts);
      awaitable<void> rows = on_pool(work, [](PieceWork& w, std::size_t k, const std::atomic<bool>& f) {
        w.pieces->parse(k, f);
      });
      co_await std::move(rows);
      auto last = [work](const std::atomic<bool>& cancelled) { return work->pieces->finish(work->name, cancelled); };
      step.done.emplace(co_await run_off_loop(std::move(last)));
    }
    check_cancellation();
    co_return single_output(std::make_shared<const DataSet>(std::move(*step.done)));
  }

 private:
  // Runs `job` for every part, each a computation of its own on the pool,
  // and waits for all of them.
  template <class Job>
  static awaitable<void> on_pool(std::shared_ptr<PieceWork> work, Job job) {
    std::vector<std::function<awaitable<void>()>> works;
    for (std::size_t k = 0; k < work->parts; ++k)
      works.push_back([work, job, k]() -> awaitable<void> {
        auto one = [work, job, k](const std::atomic<bool>& cancelled) { job(*work, k, cancelled); };
        co_await run_off_loop(std::move(one));
      });
    auto all = async::run_all(std::move(works));
    for (const auto& error : co_await std::move(all))
      if (error) std::rethrow_exception(error);
  }
};

TARNOVA_CONFIG_CLASS(CsvImportConfig);
TARNOVA_NODE_CLASS(CsvImportNode);

}  // namespace tarnova::builtin::csv_import
