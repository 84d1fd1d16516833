#pragma once
#include <filesystem>

#include "zalvek_tarnova/platform/http/http.h"

namespace tarnova::http {

// Serves the files below `root` for a mount: the handler reads the rest of the
// path from the path parameter "path". In HTML mode a directory answers with
// its index.html. Nothing outside `root` is ever read: ".." segments,
// percent-encoded slashes, dots or backslashes, and symbolic links that lead out
// of the root all answer 404.
Handler static_directory(std::filesystem::path root, bool html = true);

// Content type by file extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace tarnova::http
