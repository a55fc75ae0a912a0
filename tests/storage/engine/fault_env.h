// An in-memory Env for fault tests. It keeps each file's durable image apart from the writes
// made since the last Sync, can cut the power after a given number of writes, syncs and size
// changes (that call and every later one fail), and builds the image a disk might show after
// the cut: durable bytes plus any subset of the unsynced writes, some of them torn.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/engine/env.h"

namespace engine_test {

extern const base::Error ErrPowerCut;

struct Disk;

class FaultEnv : public engine::Env {
 public:
  FaultEnv();
  ~FaultEnv() override;
  base::Result<std::unique_ptr<engine::File>> Open(const std::string& path, uint32_t mode) override;

  // Starts a file with these bytes (all durable).
  void SetFile(const std::string& path, const std::vector<uint8_t>& bytes);
  // Cuts the power before the (n+1)th mutating call from now; -1 never.
  void CutPowerAfter(long n);
  // Mutating calls (writes, syncs, size changes) made so far.
  long MutatingCalls() const;

  struct Applied {
    uint64_t offset;
    size_t size;
    size_t applied;  // bytes of the write that reached the image (prefix)
  };
  // A possible image of `path` after the cut, and what happened to each unsynced write.
  std::vector<uint8_t> CrashImage(const std::string& path, std::mt19937& rng,
                                  std::vector<Applied>* writes) const;

 private:
  std::shared_ptr<Disk> disk_;
};

}  // namespace engine_test
