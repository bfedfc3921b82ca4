// A storage fault layer for unit tests, installed for its lifetime between the program and its
// files: it fails chosen writes, flushes and renames, and knows what a power cut would leave.
//
// Its model of the disk, kept for every name the program created, renamed or linked since it was
// installed: a file's bytes last only once the file was flushed (fsync), and a name made or
// changed by a create, a rename or a link lasts only once its folder was flushed; a flush of the
// whole drive (syncfs) makes everything last. What a name held when first seen counts as lasting.
// Folders the program makes are not modelled.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "util/posix.hpp"

namespace tuckvault::testing {

class FaultyStorage final : public util::StorageFaults {
 public:
  FaultyStorage() { util::set_storage_faults(this); }
  ~FaultyStorage() { util::set_storage_faults(nullptr); }
  FaultyStorage(const FaultyStorage&) = delete;
  FaultyStorage& operator=(const FaultyStorage&) = delete;

  // The next `times` calls of `op` fail with `err` without being made (a close is made all the
  // same).
  void fail(Op op, int err, int times = 1) { failing_[op] = {err, times}; }

  // The next `times` calls of `op` are made and then answer with `err`, as a network or FUSE
  // filesystem may after carrying a rename out.
  void fail_after_making(Op op, int err, int times = 1) { failing_after_[op] = {err, times}; }

  // Called before and after every call of the file layer: a test looks there at what a power cut
  // at that instant would leave.
  std::function<void()> at_each_call;

  // What a power cut now would leave under `path`; none when no file would be there.
  std::optional<std::string> lasting(const std::filesystem::path& path) const {
    auto it = names_.find(path);
    if (it == names_.end()) return read(path);
    if (!it->second.inode) return std::nullopt;
    auto bytes = flushed_.find(*it->second.inode);
    return bytes == flushed_.end() ? std::string() : bytes->second;
  }

  // Cuts the power: every name seen goes back to what lasting() says of it.
  void power_cut() {
    for (const auto& [path, name] : names_) {
      std::optional<std::string> bytes = lasting(path);
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (bytes) std::ofstream(path, std::ios::binary) << *bytes;
    }
    names_.clear();
    flushed_.clear();
  }

  int before(const Call& call) override {
    // Listings are read on several threads at once and change nothing a power cut could take.
    if (call.op == Op::list) return take(failing_, call.op);
    if (at_each_call) at_each_call();
    if (call.path) see(*call.path);
    if (call.to) see(*call.to);
    if (call.op == Op::create) creating_existed_ = ::access(call.path->c_str(), F_OK) == 0;
    return take(failing_, call.op);
  }

  int after(const Call& call) override {
    track(call);
    if (at_each_call) at_each_call();
    return take(failing_after_, call.op);
  }

  static std::optional<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

 private:
  struct Name {
    ino_t folder = 0;
    std::optional<ino_t> inode;  // the file a power cut leaves under the name
  };
  struct Failing {
    int err = 0;
    int times = 0;
  };

  static int take(std::map<Op, Failing>& failing, Op op) {
    auto it = failing.find(op);
    if (it == failing.end() || it->second.times <= 0) return 0;
    --it->second.times;
    return it->second.err;
  }

  void track(const Call& call) {
    struct stat st {};
    if (call.fd >= 0) ::fstat(call.fd, &st);
    switch (call.op) {
      case Op::create:
        // A new file's bytes last only from its first flush.
        if (!creating_existed_) flushed_[st.st_ino] = "";
        break;
      case Op::sync:
        if (S_ISDIR(st.st_mode)) {
          for (auto& [path, name] : names_)
            if (name.folder == st.st_ino) name.inode = inode_of(path);
        } else {
          flushed_[st.st_ino] = read("/proc/self/fd/" + std::to_string(call.fd)).value_or("");
        }
        break;
      case Op::sync_drive:
        for (auto& [path, name] : names_) {
          name.inode = inode_of(path);
          if (name.inode) flushed_[*name.inode] = read(path).value_or("");
        }
        break;
      case Op::write:
      case Op::rename:
      case Op::link:
      case Op::close:
      case Op::list:
        break;
    }
  }

  static std::optional<ino_t> inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }

  void see(const std::filesystem::path& path) {
    if (names_.contains(path)) return;
    struct stat folder {};
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    ::stat(parent.c_str(), &folder);
    Name name{folder.st_ino, inode_of(path)};
    if (name.inode && !flushed_.contains(*name.inode))
      flushed_[*name.inode] = read(path).value_or("");
    names_.emplace(path, name);
  }

  std::map<std::filesystem::path, Name> names_;
  std::map<ino_t, std::string> flushed_;  // each file's bytes as of its last flush
  std::map<Op, Failing> failing_;
  std::map<Op, Failing> failing_after_;
  bool creating_existed_ = false;
};

}  // namespace tuckvault::testing
