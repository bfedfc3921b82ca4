// The interface files as the build embedded them (the generated ui_assets.cpp defines these).
#pragma once

#include <cstddef>
#include <string_view>

namespace tuckvault::shell::embedded {

struct File {
  std::string_view key;     // "/js/dom.js": the path inside ui/, with a leading "/"
  std::string_view brotli;  // the whole file as one Brotli stream
};

// Ordered by key.
extern const File kFiles[];
extern const std::size_t kFileCount;
// 'sha256-…' of every script file, ordered by the files' keys.
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
// The bridge's document-start script (src/shell/bridge.js).
extern const std::string_view kBridgeScript;

}  // namespace tuckvault::shell::embedded
