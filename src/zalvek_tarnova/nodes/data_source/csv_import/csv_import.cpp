// CSV Import: a data set from CSV with a header row. The configuration says
// which column holds the design ids and which columns are variables,
// objectives and constraints; every other column is an evaluation.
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
      if (got < 0) throw ValueError("Reading CSV file '" + path_ + "' failed: " + std::strerror(errno));
      read_ += static_cast<std::uint64_t>(got);
      if (read_ > limit_)
        throw ValueError("CSV file '" + path_ + "' grew past " + limit_text(limit_) + " while being read");
      return static_cast<std::size_t>(got);
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{4} << 20;
  std::string path_;
  std::uint64_t limit_;
  FileHandle fd_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
};

// Bytes of a whole file, for parsing in pieces.
struct FileBytes {
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { std::free(data); }
  char* data = nullptr;
  std::size_t size = 0;

  void read_all(CsvFile& file, const std::atomic<bool>& cancelled) {
    // One byte more than the file has, so that the read that finds the end
    // needs no room of its own.
    std::size_t cap = static_cast<std::size_t>(file.size()) + 1;
    data = static_cast<char*>(std::malloc(cap));
    if (!data) throw std::bad_alloc();
    for (;;) {
      if (cancelled) throw CancelledException();
      if (size == cap) {
        // A file that grew, or one of the system's own: a large block grows
        // by remapping its pages.
        void* bigger = std::realloc(data, cap * 2);
        if (!bigger) throw std::bad_alloc();
        data = static_cast<char*>(bigger);
        cap *= 2;
      }
      const std::size_t got = file.read(data + size, cap - size);
      if (got == 0) return;
      size += got;
    }
  }
};

// A CSV parsed in pieces on the compute pool, and what it is parsed from.
struct PieceWork {
  std::shared_ptr<const NodeConfig> config;  // holds the inline text
  FileBytes file;
  std::unique_ptr<CsvPieces> pieces;
  std::string name;
};

// What the first step on the pool found: the data set itself, or the pieces
// to parse.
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
      std::string name = c.dataset_name.value_or("CSV data");
      auto work = std::make_shared<PieceWork>();
      work->config = held;
      std::string_view text;
      if (c.path) {
        if (!c.dataset_name) name = std::filesystem::path(*c.path).stem().string();
        CsvFile file(*c.path, limit);
        const std::size_t n = pieces_for(file.size());
        if (n <= 1) {
          const CsvSource source = [&file](char* into, std::size_t k) { return file.read(into, k); };
          return FirstStep{read_csv(c, source, name, max_field, cancelled), nullptr};
        }
        work->file.read_all(file, cancelled);
        text = std::string_view(work->file.data, work->file.size);
      } else {
        text = *c.text;
      }
      const std::size_t n = pieces_for(text.size());
      if (n <= 1) return FirstStep{parse_csv(c, text, name, max_field, cancelled), nullptr};
      work->pieces = std::make_unique<CsvPieces>(c, text, max_field, n, cancelled);
      work->name = std::move(name);
      return FirstStep{std::nullopt, std::move(work)};
    };
    FirstStep step = co_await run_off_loop(std::move(first));
    if (!step.done) {
      std::shared_ptr<PieceWork> work = step.pieces;
      co_await on_pool(work, [](CsvPieces& p, std::size_t k, const std::atomic<bool>& f) { p.count(k, f); });
      co_await on_pool(work, [](CsvPieces& p, std::size_t k, const std::atomic<bool>& f) { p.parse(k, f); });
      auto last = [work](const std::atomic<bool>& cancelled) { return work->pieces->finish(work->name, cancelled); };
      step.done.emplace(co_await run_off_loop(std::move(last)));
    }
    check_cancellation();
    co_return single_output(std::make_shared<const DataSet>(std::move(*step.done)));
  }

 private:
  // Runs `job` for every piece, each a computation of its own on the pool,
  // and waits for all of them.
  template <class Job>
  static awaitable<void> on_pool(std::shared_ptr<PieceWork> work, Job job) {
    std::vector<std::function<awaitable<void>()>> works;
    for (std::size_t k = 0; k < work->pieces->pieces(); ++k)
      works.push_back([work, job, k]() -> awaitable<void> {
        auto one = [work, job, k](const std::atomic<bool>& cancelled) { job(*work->pieces, k, cancelled); };
        co_await run_off_loop(std::move(one));
      });
    for (const auto& error : co_await async::run_all(std::move(works)))
      if (error) std::rethrow_exception(error);
  }
};

TARNOVA_CONFIG_CLASS(CsvImportConfig);
TARNOVA_NODE_CLASS(CsvImportNode);

}  // namespace tarnova::builtin::csv_import
