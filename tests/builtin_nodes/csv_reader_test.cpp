// The CSV reader of CSV Import on its three paths: the whole text in one walk,
// a source read a few bytes at a time (rows and cells cut across blocks), and
// the text in pieces on threads of their own (cuts that fall inside quoted
// cells, pieces that end in the middle of a row). Every path must give the
// same columns, bit for bit the same values, and the same failure text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "builtin_fixtures.h"
#include "csv_table.h"

using namespace tarnova;
namespace csv = tarnova::builtin::csv_import;

namespace {

const std::atomic<bool> kNotCancelled{false};

// A data set or the failure, as text that differs when any bit differs.
std::string outcome(const std::function<DataSet()>& read) {
  try {
    const DataSet ds = read();
    const auto& m = ds.data();
    std::string out = ds.name + " " + std::to_string(m.rows()) + "x" + std::to_string(m.cols()) + ":";
    for (std::size_t j = 1; j < ds.column_ids().size(); ++j) {
      const Parameter* p = ds.registry()->get_parameter(ds.column_ids()[j]);
      out += " [" + p->name + "]" + std::to_string(static_cast<int>(p->type)) + (p->is_objective ? "o" : "") +
             (p->is_constraint ? "c" : "") + (p->metadata.empty() ? "" : json::serialize(p->metadata));
    }
    out += "\n";
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
      for (Eigen::Index j = 0; j < m.cols(); ++j) {
        std::uint64_t bits;
        std::memcpy(&bits, &m(i, j), sizeof bits);
        char buf[24];
        std::snprintf(buf, sizeof buf, " %016llx", static_cast<unsigned long long>(bits));
        out += buf;
      }
      out += "\n";
    }
    return out;
  } catch (const ValueError& e) {
    return std::string("error: ") + e.what();
  }
}

// Gives `text` `step` bytes at a time, however much room there is.
csv::CsvSource trickle(const std::string& text, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [&text, step, at](char* into, std::size_t n) {
    const std::size_t k = std::min({n, step, text.size() - *at});
    std::memcpy(into, text.data() + *at, k);
    *at += k;
    return k;
  };
}

// Every path gives what the whole text in one walk gives; returns that.
std::string same_on_every_path(const csv::CsvImportConfig& c, const std::string& text, std::uint64_t max_field,
                               const std::string& what) {
  const std::string whole = outcome([&] { return csv::parse_csv(c, text, "t", max_field, kNotCancelled); });
  for (std::size_t block : {1, 2, 5, 64})
    for (std::size_t step : {1, 3, 1000})
      EXPECT_EQ(outcome([&] { return csv::read_csv(c, trickle(text, step), "t", max_field, kNotCancelled, block); }),
                whole)
          << what << ": blocks of " << block << ", " << step << " bytes a read";
  for (std::size_t pieces = 2; pieces <= 9; ++pieces)
    EXPECT_EQ(outcome([&] { return csv::parse_csv(c, text, "t", max_field, kNotCancelled, pieces); }), whole)
        << what << ": " << pieces << " pieces";
  return whole;
}

csv::CsvImportConfig with_delimiter(char d) {
  csv::CsvImportConfig c;
  c.delimiter = std::string(1, d);
  return c;
}

}  // namespace

TEST(CsvReader, EveryPathReadsTheSameEdgeCases) {
  const std::string big(3000, '7');
  const struct {
    const char* what;
    std::string csv;
    char delim = ',';
    std::string expect;  // a piece of the outcome, or empty
  } cases[] = {
      {"quotes, doubled quotes, separators and line breaks inside them",
       "\"a,\"\"b\"\"\",y\n\"1\",\" 2 \"\n\"3\n\",4\n5,\"\"\"6\"\n", ',', "Row 2 (line 3), column 'a,\"b\"': '3\n' is not a number"},
      {"a quoted line break between numbers", "x,\"y\nz\"\n1,2\n\"3\",4\n", ',', "[y\nz]"},
      {"quoted numbers and blanks around them", "x,y\n \"1.5\" , 2 \n\"\"\"\",1\n", ',', "'\"' is not a number"},
      {"CRLF, lone CR and blank lines", "x;y\r\n1;2\r\n\r\n3;4\r5;6\n\n\n7;8", ';', "4x3"},
      {"a byte order mark stays in the first name", "\xEF\xBB\xBFx,y\n1,2\n", ',', "[\xEF\xBB\xBFx]"},
      {"empty fields are NaN; a row of one blank cell is a blank line", "x\n\n  \n\"\"\n1\n,\n", ',', "Row 2 (line 6) has 2 cells, the header has 1"},
      {"empty fields of a wider row", "x,y,z\n,,\n1,,3\n", ',', "2x4"},
      {"ragged rows", "x,y\n1,2\n3\n4,5,6\n", ',', "Row 2 (line 3) has 1 cells, the header has 2"},
      {"too many cells", "x,y\n1,2\n4,5,6\n", ',', "Row 2 (line 3) has 3 cells"},
      {"a huge field", "x,y\n1," + big + "\n" + big + ",2\n", ',', "2x3"},
      {"non-UTF-8 bytes", "n\xff\xfe,y\n1,2\n\xff,3\n", ',', "'\xff' is not a number"},
      {"an empty file", "", ',', "error: The CSV has no header row"},
      {"blank lines only", "\n \r\n\t\n", ',', "error: The CSV has no header row"},
      {"a header only, with and without a line break", "x,y", ',', "0x3"},
      {"a header only, with a line break", "x,y\r\n", ',', "0x3"},
      {"no line break at the end", "x,y\n1,2\n3,4", ',', "2x3"},
      {"numbers as people write them", "a,b,c,d\n+1,-0,1e400,-1e-400\nnan,-inf,INF,0x10\n", ',', "'0x10'"},
      {"exact values", "a,b,c,d\n0.1,2.2250738585072014e-308,5e-324,1.7976931348623157e308\n"
                       "0.30000000000000004,-1.5e-310,123456789012345678901234567890,1e-5\n",
       ',', "2x5"},
      {"signs that are not numbers", "a,b\n1,1\n--5,1\n", ',', "'--5' is not a number"},
      {"text after a closing quote", "a,b\n\"1\"2,3\n", ',', "1x3: [a]1 [b]1\n 3ff0000000000000 4028000000000000"},
      {"a quote after a number", "a,b\n1,1\n1\"2\",3\n", ',', "'1\"2\"' is not a number"},
      {"a second quote opens after a blank quoted part", "a,b\n\"\" \"4\",5\n", ',', " 4010000000000000 4014000000000000"},
      {"an unclosed quote at the end", "x,y\n1,2\n3,\"4\n5,6\n", ',', "error: Line 3: a quoted cell is not closed"},
      {"a NUL byte after a wrong row wins", std::string("x,y\n1,abc\n3,4\n5,\0\n", 18), ',',
       "error: Line 4, cell 2: a NUL byte at byte 17 of the CSV"},
      {"a NUL byte after a bad header wins", std::string("x,x\n1,2\n\"3\n\0\"\n", 14), ',',
       "error: Line 4, cell 1: a NUL byte at byte 12"},
      {"a bad header wins over a wrong row", "x,\n1,abc\n", ',', "error: Header cell 2 is empty"},
      {"tabs", "x\ty\n 1 \t\t2\t\n3\t4\n", '\t', "Row 1 (line 2) has 4 cells"},
      {"spaces", "x y\n1  2\n3 4\n", ' ', "Row 1 (line 2) has 3 cells"},
      {"a delimiter that numbers hold", "xey\n1e2\n2.5e-1\n", 'e', " 4004000000000000 bff0000000000000"},
      {"a delimiter that numbers hold, read whole", "xey\n1e2\n3e4\n", 'e', "2x3"},
  };
  for (const auto& c : cases) {
    const std::string got = same_on_every_path(with_delimiter(c.delim), c.csv, csv::kDefaultMaxFieldBytes, c.what);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.what << "\n" << got;
    // A small bound on cells: the same failures wherever the cells fall.
    same_on_every_path(with_delimiter(c.delim), c.csv, 3, c.what);
  }
}

// Columns of texts: categorical variables whose levels are numbered by their
// first appearance in the whole CSV, whichever piece or block sees them
// first; levels given in the configuration; and what is refused.
TEST(CsvReader, ColumnsOfTextsReadAsCategoricalVariables) {
  csv::CsvImportConfig given;
  given.levels.set("m", {"2", "steel", "alu"});
  csv::CsvImportConfig objective;
  objective.objectives = {"m"};
  std::string many = "m\n";
  for (int i = 0; i <= 1000; ++i) many += "level" + std::to_string(i) + "\n";
  const struct {
    const char* what;
    csv::CsvImportConfig config;
    std::string csv;
    std::string expect;
  } cases[] = {
      {"levels by first appearance, blanks missing, names trimmed and quoted",
       {}, "x,m\n1, steel \n2,alu\n3,\n4,\"steel\"\n5,\"a,b\"\n",
       R"([m]0{"domain":"categorical","levels":["steel","alu","a,b"]})"
       "\n 3ff0000000000000 3ff0000000000000 0000000000000000\n"
       " 4000000000000000 4000000000000000 3ff0000000000000\n"
       " 4008000000000000 4008000000000000 7ff8000000000000\n"
       " 4010000000000000 4010000000000000 0000000000000000\n"},
      {"given levels: every cell a name, even one like a number", given, "x,m\n1,alu\n2,2\n3,steel\n",
       R"([m]0{"domain":"categorical","levels":["2","steel","alu"]})"
       "\n 3ff0000000000000 3ff0000000000000 4000000000000000\n"},
      {"a name that is not a given level", given, "x,m\n1,alu\n2,titanium\n",
       "error: Row 2 (line 3), column 'm': 'titanium' is not one of its levels"},
      {"a text among numbers is not a number", {}, "x,m\n1,2\n2,steel\n3,4\n",
       "error: Row 2 (line 3), column 'm': 'steel' is not a number"},
      {"numbers after a text", {}, "x,m\n1,steel\n2,4\n", "error: Row 1 (line 2), column 'm': 'steel' is not a number"},
      {"the first wrong row wins", {}, "x,m\n1,2\n2\n3,steel\n", "error: Row 2 (line 3) has 1 cells"},
      {"the text before a wrong row wins", {}, "x,m\n1,2\n2,steel\n3\n", "error: Row 2 (line 3), column 'm'"},
      {"an objective is numbers", objective, "x,m\n1,steel\n", "error: Row 1 (line 2), column 'm': 'steel' is not a number"},
      {"too many levels", {}, many, "error: Column 'm' holds more than 1000 different texts"},
  };
  for (const auto& c : cases) {
    const std::string got = same_on_every_path(c.config, c.csv, csv::kDefaultMaxFieldBytes, c.what);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.what << "\n" << got.substr(0, 600);
  }
  // Levels that first appear in a later piece keep their file order.
  std::string text = "x,m\n";
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + "," + names[std::min(i / 500, 5)] + "\n";
  const std::string got = same_on_every_path({}, text, csv::kDefaultMaxFieldBytes, "levels in later pieces");
  EXPECT_NE(got.find(R"("levels":["a","b","c","d","e","f"])"), std::string::npos) << got.substr(0, 300);
}

// Numbers are read as read_number reads a cell: shortest round-trip text
// gives back the same bits.
TEST(CsvReader, NumbersComeBackBitForBit) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::string text = "x,y\n";
  std::vector<double> expected;
  for (int i = 0; i < 500; ++i) {
    double v;
    do {
      const std::uint64_t b = bits(rng);
      std::memcpy(&v, &b, sizeof v);
    } while (!std::isfinite(v));
    char buf[32];
    text += std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr) + "," + std::to_string(i) + "\n";
    expected.push_back(v);
  }
  for (std::size_t pieces : {1, 4}) {
    const DataSet ds = csv::parse_csv(csv::CsvImportConfig{}, text, "t", csv::kDefaultMaxFieldBytes, kNotCancelled, pieces);
    ASSERT_EQ(ds.data().rows(), 500);
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(std::memcmp(&ds.data()(i, 1), &expected[static_cast<std::size_t>(i)], sizeof(double)), 0) << i;
      EXPECT_EQ(ds.data()(i, 0), i + 1);
    }
  }
}

// Many rows with quoted line breaks, blank lines and mixed line ends: the
// pieces hold fewer rows than their line breaks, their cuts fall inside
// quoted cells, and the rows close up with the design ids in file order.
TEST(CsvReader, PiecesOfALargeTableJoinUp) {
  std::mt19937 rng(5);
  std::string text = "id,\"a\nb\",c\n";
  for (int i = 0; i < 3000; ++i) {
    const int kind = static_cast<int>(rng() % 6);
    const std::string a = std::to_string(static_cast<double>(rng() % 100000) / 7.0);
    if (kind == 0) text += "\n";
    if (kind == 1) text += "\r\n";
    text += std::to_string(i * 3) + ",";
    text += kind == 2 ? "\"" + a + "\"" : kind == 3 ? "\"\n" + std::string(static_cast<std::size_t>(rng() % 50), '\n') + "\"" : a;
    text += kind == 4 ? ",\"\"\r\n" : ",1e" + std::to_string(rng() % 20) + "\n";
  }
  for (bool ids : {false, true}) {
    csv::CsvImportConfig c;
    if (ids) c.id_column = "id";
    const std::string got = same_on_every_path(c, text, csv::kDefaultMaxFieldBytes, ids ? "with ids" : "numbered");
    EXPECT_EQ(got.find("error"), std::string::npos) << got.substr(0, 300);
    EXPECT_NE(got.find(ids ? "3000x3" : "3000x4"), std::string::npos) << got.substr(0, 300);
  }
  // The last cell of the CSV is wrong: every piece but the last is whole.
  same_on_every_path(csv::CsvImportConfig{}, text + "1,2,x\n", csv::kDefaultMaxFieldBytes, "a wrong last row");
}

TEST(CsvReader, StopsWhenCancelled) {
  const std::atomic<bool> cancelled{true};
  const std::string text = "x\n" + std::string(1 << 20, '\n') + "1\n";
  const csv::CsvImportConfig c;
  EXPECT_THROW(csv::parse_csv(c, text, "t", csv::kDefaultMaxFieldBytes, cancelled), CancelledException);
  EXPECT_THROW(csv::parse_csv(c, text, "t", csv::kDefaultMaxFieldBytes, cancelled, 4), CancelledException);
  EXPECT_THROW(csv::read_csv(c, trickle(text, 4096), "t", csv::kDefaultMaxFieldBytes, cancelled), CancelledException);
}

// A file large enough for the node to read it in parts and parse it in
// pieces on the compute pool: the data set, or the failure, of one walk.
TEST(CsvReader, TheNodeReadsALargeFileInPiecesAsOneWalkWould) {
  std::mt19937 rng(3);
  std::string text = "id;x;\"y\ny\"\n";
  for (int i = 0; text.size() < (std::size_t{9} << 20); ++i) {
    text += std::to_string(i) + ";" + std::to_string(static_cast<double>(rng()) / 3.0) + ";";
    text += rng() % 50 == 0 ? "\"\n\n\"" : "\"" + std::to_string(rng() % 1000) + "\"";
    text += rng() % 3 == 0 ? "\r\n" : "\n";
  }
  const auto path = std::filesystem::temp_directory_path() / ("tarnova_csv_pieces_" + std::to_string(::getpid()) + ".csv");
  for (const std::string& tail : {std::string(), std::string("1;2;x\n5;6;7\n"), std::string("1;2\n3;4;\"\0\"\n", 12)}) {
    const std::string csv = text + tail;
    std::ofstream(path, std::ios::binary) << csv;
    csv::CsvImportConfig c;
    c.delimiter = ";";
    c.id_column = "id";
    const std::string whole = outcome([&] { return csv::parse_csv(c, csv, "data", csv::kDefaultMaxFieldBytes, kNotCancelled); });
    builtin_test::Flow f;
    f.node("csv", "csv_import", R"({"delimiter": ";", "id_column": "id", "dataset_name": "data", "path": ")" + path.string() + "\"}");
    const std::string node = outcome([&] {
      try {
        f.execute("csv");
      } catch (const std::exception& e) {
        throw ValueError(e.what());
      }
      return *f.dataset("csv");
    });
    EXPECT_EQ(node, whole) << tail;
    EXPECT_EQ(whole.find("error"), tail.empty() ? std::string::npos : 0u) << whole.substr(0, 200);
  }
  std::filesystem::remove(path);
}
