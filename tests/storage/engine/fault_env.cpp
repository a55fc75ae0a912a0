/*
 * Simulates a disk in memory whose power can fail. Handles opened on one path share one
 * MemFileData, so its contents outlive them and can be examined after the store is closed. A write
 * changes the live bytes at once and is also queued; Sync copies the live bytes to the durable
 * image and empties the queue. CrashImage replays a random part of that queue over the durable
 * image. Mutating calls pass through Disk::Tick first, so one count covers all files of an
 * environment.
 */
#include "fault_env.h"

#include <sys/mman.h>

#include <cstring>

namespace engine_test {

const base::Error ErrPowerCut("power cut");

namespace {
// Reserved in full at the start, so the live bytes never move when a file grows and earlier
// mappings stay valid.
constexpr size_t kCapacity = size_t{256} << 20;  // address space reserved per file
}  // namespace

// One file: the live bytes (what reads see), the durable image and the writes in between.
struct MemFileData {
  uint8_t* live = nullptr;
  uint64_t size = 0;
  std::vector<uint8_t> durable;
  struct Op {
    bool grow;
    uint64_t offset;  // grow: new size
    std::vector<uint8_t> data;
  };
  std::vector<Op> unsynced;
  // Shared by all handles of the file; each handle notes for itself whether it is the holder.
  bool locked = false;

  MemFileData() {
    // Anonymous memory starts as zeros, so a grown range or a gap before a write reads as zero. A
    // failed mapping leaves live null, which Open reports.
    void* p = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    live = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~MemFileData() {
    if (live != nullptr) munmap(live, kCapacity);
  }
};

struct Disk {
  std::map<std::string, std::shared_ptr<MemFileData>> files;
  long calls = 0;
  long cut_after = -1;
  bool dead = false;

  // Counts one mutating call; false once the power is gone.
  bool Tick() {
    if (dead) return false;
    // With 10 calls made, CutPowerAfter(3) sets the limit to 13: three more calls succeed and the
    // next fails. The failing call isn't counted, and dead then keeps every later one failing.
    if (cut_after >= 0 && calls >= cut_after) {
      dead = true;
      return false;
    }
    ++calls;
    return true;
  }
};

namespace {

class MemRegion : public engine::Region {
 public:
  MemRegion(std::shared_ptr<MemFileData> f, uint64_t length) : f_(std::move(f)) {
    // Not a copy: later writes show through regions mapped earlier. The shared pointer keeps the
    // memory mapped after the file handle is gone.
    data_ = f_->live;
    size_ = length;
  }

 private:
  std::shared_ptr<MemFileData> f_;
};

class MemFile : public engine::File {
 public:
  MemFile(std::shared_ptr<Disk> disk, std::shared_ptr<MemFileData> f)
      : disk_(std::move(disk)), f_(std::move(f)) {}
  ~MemFile() override {
    // Only the holder unlocks, so destroying a handle that was refused the lock leaves the other's
    // in place.
    if (holds_lock_) f_->locked = false;
  }

  base::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= f_->size) return size_t{0};
    // A read across the end is cut short: at offset 90 of a 100-byte file, a 32-byte span gets 10
    // bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), f_->size - offset));
    std::memcpy(out.data(), f_->live + offset, n);
    return n;
  }
  base::Status WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    // Comes before any change, so a write refused by the power cut is neither visible nor queued
    // for the crash image.
    if (!disk_->Tick()) return base::Fail(ErrPowerCut);
    if (offset + data.size() > kCapacity) return base::Fail("file too large");
    std::memcpy(f_->live + offset, data.data(), data.size());
    f_->size = std::max<uint64_t>(f_->size, offset + data.size());
    f_->unsynced.push_back({false, offset, std::vector<uint8_t>(data.begin(), data.end())});
    return base::Ok();
  }
  base::Status Sync() override {
    if (!disk_->Tick()) return base::Fail(ErrPowerCut);
    f_->durable.assign(f_->live, f_->live + f_->size);
    f_->unsynced.clear();
    return base::Ok();
  }
  base::Result<uint64_t> Size() override { return f_->size; }
  base::Status Grow(uint64_t size) override {
    // Tested before the tick, so a call that changes nothing doesn't use up one of the calls
    // before the cut.
    if (size <= f_->size) return base::Ok();
    if (!disk_->Tick()) return base::Fail(ErrPowerCut);
    if (size > kCapacity) return base::Fail("file too large");
    f_->size = size;
    f_->unsynced.push_back({true, size, {}});
    return base::Ok();
  }
  base::Result<bool> TryLock() override {
    if (holds_lock_) return true;
    if (f_->locked) return false;
    f_->locked = holds_lock_ = true;
    return true;
  }
  base::Result<std::shared_ptr<const engine::Region>> Map(uint64_t length) override {
    if (length > kCapacity) return base::Fail("map too large");
    return std::shared_ptr<const engine::Region>(std::make_shared<MemRegion>(f_, length));
  }

 private:
  std::shared_ptr<Disk> disk_;
  std::shared_ptr<MemFileData> f_;
  bool holds_lock_ = false;
};

}  // namespace

FaultEnv::FaultEnv() : disk_(std::make_shared<Disk>()) {}
FaultEnv::~FaultEnv() = default;

base::Result<std::unique_ptr<engine::File>> FaultEnv::Open(const std::string& path, uint32_t) {
  auto& f = disk_->files[path];
  if (!f) f = std::make_shared<MemFileData>();
  if (f->live == nullptr) return base::Fail("no memory for file");
  return std::unique_ptr<engine::File>(std::make_unique<MemFile>(disk_, f));
}

void FaultEnv::SetFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto f = std::make_shared<MemFileData>();
  std::memcpy(f->live, bytes.data(), bytes.size());
  f->size = bytes.size();
  f->durable = bytes;
  // Replaces the entry; handles already open keep the old data.
  disk_->files[path] = f;
}

// Power already lost isn't restored by a new limit, not even by -1.
void FaultEnv::CutPowerAfter(long n) { disk_->cut_after = n < 0 ? -1 : disk_->calls + n; }

long FaultEnv::MutatingCalls() const { return disk_->calls; }

std::vector<uint8_t> FaultEnv::CrashImage(const std::string& path, std::mt19937& rng,
                                          std::vector<Applied>* writes) const {
  const MemFileData& f = *disk_->files.at(path);
  std::vector<uint8_t> image = f.durable;
  // Replayed in the order issued, so where two landed writes overlap the later one wins.
  for (const MemFileData::Op& op : f.unsynced) {
    const bool lands = rng() % 2 == 0;
    if (op.grow) {
      // A grow that is lost can still be made up for by a later write past the end. Grows aren't
      // reported in writes.
      if (lands && op.offset > image.size()) image.resize(op.offset, 0);
      continue;
    }
    size_t n = 0;
    // Half the writes land, and a third of those are torn: a 1024-byte write then keeps a prefix
    // of 0 to 1024 bytes.
    if (lands) n = rng() % 3 == 0 ? rng() % (op.data.size() + 1) : op.data.size();  // torn
    if (n > 0) {
      if (op.offset + n > image.size()) image.resize(op.offset + n, 0);
      std::memcpy(image.data() + op.offset, op.data.data(), n);
    }
    // Lost writes are listed too, with 0 bytes applied.
    if (writes != nullptr) writes->push_back({op.offset, op.data.size(), n});
  }
  return image;
}

}  // namespace engine_test
