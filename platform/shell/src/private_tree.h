#pragma once
// Keeps a folder tree private to its user, as the settings store's folder is:
// folders 0700 and files 0600, both those there at the start and those that
// processes we do not control (the web view's own) make later, which an
// inotify watch catches as they appear. Links are never followed.

#include <filesystem>
#include <memory>
#include <string>

#include "quelvo/base/result.h"

namespace quelvo::shell {

// Gives every folder under `root` (itself included) 0700 and every file 0600.
void tighten_tree(const std::filesystem::path& root);

class PrivateTree {
 public:
  // Makes `root` (0700) when missing, tightens what is there and starts
  // watching; the watch ends with the object.
  static Result<std::unique_ptr<PrivateTree>, std::string> start(const std::filesystem::path& root);
  ~PrivateTree();
  PrivateTree(const PrivateTree&) = delete;
  PrivateTree& operator=(const PrivateTree&) = delete;

 private:
  struct State;
  explicit PrivateTree(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quelvo::shell
