#pragma once
// The boot source run as the environment's main script, piece by piece: its
// two fixed scripts compiled from the code cache built with the program,
// the data around them compiled as it comes.

#include <node.h>

#include <string>
#include <string_view>
#include <vector>

namespace quelvo::node_host {

// One piece of the boot source; `cache` is the compiled form of `text` made
// by this runtime (empty for the data pieces).
struct BootPiece {
  std::string_view name;
  std::string_view text;
  std::string_view cache;
};

// The boot source as data, the capability surface, data and the bootstrap
// when the two fixed scripts stand in it where the boot source puts them
// (each piece with its own cache); otherwise the whole source as one piece.
std::vector<BootPiece> split_boot_source(std::string_view source, std::string_view surface,
                                         std::string_view surface_cache, std::string_view bootstrap,
                                         std::string_view bootstrap_cache);

// What running the pieces made, for the program that builds the caches.
struct BootCaches {
  std::vector<std::string> caches;  // one per piece, after the pieces ran
  int rejected = 0;                 // pieces whose cache the runtime refused
};

// Runs the pieces in order as the main script would run them whole: each a
// function of `process` and `require`, the next only when the last
// returned. Answers the last piece's value, or nothing with the exception
// pending. With `made`, the compiled form of each piece is written there.
v8::MaybeLocal<v8::Value> run_boot_pieces(const node::StartExecutionCallbackInfo& info,
                                          const std::vector<BootPiece>& pieces, BootCaches* made = nullptr);

}  // namespace quelvo::node_host
