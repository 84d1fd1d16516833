/*
 * Turns a directory into a request handler that answers with a file, an index page, a redirect or
 * a 404. The request path is first checked as text, then resolved against the root with symbolic
 * links followed, and it is used only if the result still lies inside the root. One helper builds
 * the file answers and yields nothing when a file cannot be served, which the handler turns into
 * its 404.
 */
#include "zalvek_tarnova/platform/http/static_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tarnova::http {

namespace fs = std::filesystem;

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},   {".webp", "image/webp"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},          {".xml", "application/xml"},
  };
  // Just the last suffix counts: "app.min.JS" gives ".js" after lower-casing, while "a.tar.gz"
  // gives ".gz", which is not in the table and falls through to the generic binary type.
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

namespace {

// Compares text, so both paths must already be canonical. The separator check keeps siblings out:
// with root "/srv/www", the path "/srv/www-old" shares the prefix but has '-' where '/' is needed.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.native();
  auto s = p.native();
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Yields nullopt when the path is missing, not a regular file or cannot be opened, so the caller
// chooses the error answer.
std::optional<Response> file_response(const fs::path& file, const Request& req, int status = 200) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char etag[64];
  // The tag joins modification time and size in hex, quotes included: time 1700000000 and size
  // 4096 give "6553f100-1000".
  std::snprintf(etag, sizeof etag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
                static_cast<unsigned long>(st.st_size));
  Response r;
  r.headers.add("etag", etag);
  r.headers.add("last-modified", http_date(st.st_mtime));
  // Only a normal answer may become a 304; the custom 404 page must keep its status whatever tag
  // the client sends.
  if (status == 200) {
    if (auto inm = req.header("if-none-match"); inm && *inm == etag) {
      r.status = 304;
      return r;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  r.status = status;
  r.body = ss.str();
  r.headers.add("content-type", content_type_for(file));
  return r;
}

}  // namespace

// The root is resolved once, here, so each request compares against the same canonical path. The
// coroutine reads `root` and `html` from the lambda object, so the returned handler must outlive
// the requests it is serving.
Handler static_directory(fs::path root_in, bool html) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(root_in), ec);
  return [root, html](Request& req) -> awaitable<Response> {
    auto not_found = [&]() -> Response {
      if (html) {
        std::error_code e;
        fs::path page = fs::weakly_canonical(root / "404.html", e);
        if (!e && inside(root, page))
          if (auto r = file_response(page, req, 404)) return *r;
      }
      return Response::detail(404, "Not Found");
    };
    // Encoded separators and dots could smuggle a traversal past the checks below.
    std::string raw;
    for (char c : req.raw_path) raw.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (raw.find("%2f") != std::string::npos || raw.find("%2e") != std::string::npos ||
        raw.find("%5c") != std::string::npos || raw.find('\\') != std::string::npos)
      co_return not_found();
    std::string rel = req.path_params.contains("path") ? std::string(req.path_params.at("path").as_string()) : "";
    // A NUL would end the C string handed to stat, so the file looked up would differ from the
    // path checked.
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) co_return not_found();
    fs::path rp(rel);
    for (const auto& part : rp)
      if (part == "..") co_return not_found();
    std::error_code e;
    // Resolves symbolic links before the containment check, and accepts a path whose last parts do
    // not exist; those fail later in file_response. An absolute `rp` would replace the root in the
    // join, which the same check refuses.
    fs::path full = fs::weakly_canonical(root / rp, e);
    if (e || !inside(root, full)) co_return not_found();
    if (fs::is_directory(full, e)) {
      if (!html) co_return not_found();
      // Without the trailing slash a browser would resolve the page's relative links against the
      // parent directory. The mount's own root has an empty `rel` and is answered directly.
      if (!rel.empty() && rel.back() != '/' ) {
        Response r = Response::empty(307);
        r.headers.add("location", req.path + "/");
        co_return r;
      }
      // Resolved and checked again because index.html may itself be a link that leads out of the
      // root.
      fs::path index = fs::weakly_canonical(full / "index.html", e);
      if (e || !inside(root, index)) co_return not_found();
      if (auto r = file_response(index, req)) co_return *r;
      co_return not_found();
    }
    if (auto r = file_response(full, req)) co_return *r;
    co_return not_found();
  };
}

}  // namespace tarnova::http
