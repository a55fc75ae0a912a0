#include "storage/engine/db.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "storage/engine/walk.h"

namespace engine {
namespace {

constexpr size_t kProbeSize = 4096;

bool validPageSize(uint64_t p) {
  return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0;
}

// How much of the file to map: room to grow, so that most commits need no new mapping.
uint64_t mapLength(uint64_t file_size) {
  constexpr uint64_t kMin = uint64_t{1} << 20, kStep = uint64_t{1} << 30;
  // Either way the result is larger than the file: 16 KiB maps 1 MiB, exactly 1 MiB maps 2 MiB,
  // and exactly 1 GiB maps 2 GiB.
  if (file_size >= kStep) return (file_size / kStep + 1) * kStep;
  return std::max(kMin, std::bit_ceil(file_size + 1));
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  Env* env = options.env != nullptr ? options.env : Env::Default();
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  ASSIGN_OR_RETURN(db->file_, env->Open(path, options.file_mode));
  // Below a few entries dividing a node would only grow its parents.
  db->max_node_entries_ = std::max<size_t>(options.max_node_entries, 4);
  db->commit_page_budget_ = options.commit_page_budget;

  const auto deadline = std::chrono::steady_clock::now() + options.lock_timeout;
  // The lock is tried before the clock is checked, so a zero timeout still makes one attempt, and
  // the last, shortened sleep is followed by another.
  for (;;) {
    ASSIGN_OR_RETURN(bool locked, db->file_->TryLock());
    if (locked) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Fail(ErrTimeout);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), deadline - now));
  }

  ASSIGN_OR_RETURN(uint64_t size, db->file_->Size());
  if (size == 0) {
    const uint32_t p =
        options.page_size != 0 ? options.page_size : static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    if (!validPageSize(p)) return base::Fail("unsupported page size " + std::to_string(p));
    RETURN_IF_ERROR(db->init(p));
    size = uint64_t{4} * p;
  }
  RETURN_IF_ERROR(db->load(size));
  db->open_ = true;

  if (db->meta_.freelist == kNoFreelist) {
    // Rebuild the free pages by walking the trees, then store them with an empty commit.
    {
      ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, db->Begin(false));
      ASSIGN_OR_RETURN(std::vector<Pgid> unused, UnusedPages(*tx));
      db->freelist_.Reset(std::move(unused));
    }
    RETURN_IF_ERROR(db->Update([](Tx&) { return base::Ok(); }));
  }
  return db;
}

// Lays out four pages: metas in 0 and 1, an empty freelist in 2 and an empty root leaf in 3, which
// makes 4 the first unused page. The metas differ only in txid, so load picks the second.
base::Status DB::init(uint32_t p) {
  std::vector<uint8_t> buf(size_t{4} * p, 0);
  for (uint64_t i = 0; i < 2; ++i) {
    Meta m;
    m.page_size = p;
    m.root = 3;
    m.sequence = 0;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    EncodeMeta(m, buf.data() + i * p);
  }
  WritePageHeader(buf.data() + 2 * size_t{p}, PageHeader{2, kFreelistPage, 0, 0});
  WritePageHeader(buf.data() + 3 * size_t{p}, PageHeader{3, kLeafPage, 0, 0});
  RETURN_IF_ERROR(file_->WriteAt(0, buf));
  return file_->Sync();
}

// Takes the page size from the first meta that decodes. The second meta lies exactly one page into
// the file, so offsets doubling from 1 KiB to 16 MiB cover every size that validPageSize allows.
base::Result<uint32_t> DB::detectPageSize(uint64_t file_size) {
  std::vector<uint8_t> buf(kProbeSize);
  bool saw_magic = false;
  auto probe = [&](uint64_t offset) -> base::Result<std::optional<uint32_t>> {
    ASSIGN_OR_RETURN(size_t n, file_->ReadAt(offset, buf));
    const std::span<const uint8_t> got(buf.data(), n);
    saw_magic = saw_magic || HasMetaMagic(got);
    auto m = DecodeMeta(got);
    if (m && validPageSize(m->page_size)) return std::optional<uint32_t>(m->page_size);
    return std::optional<uint32_t>();
  };
  ASSIGN_OR_RETURN(auto first, probe(0));
  if (first) return *first;
  // Page 0 is damaged: look for the second meta at each possible page size.
  for (int i = 0; i <= 14; ++i) {
    const uint64_t offset = uint64_t{1024} << i;
    if (file_size < 1024 || offset >= file_size - 1024) break;
    ASSIGN_OR_RETURN(auto found, probe(offset));
    if (found) return *found;
  }
  // Without the magic at any probed offset this is no store file. With it, a guessed page size
  // lets load go on and report damage instead.
  if (!saw_magic) return base::Fail(ErrInvalid);
  return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

base::Status DB::load(uint64_t file_size) {
  ASSIGN_OR_RETURN(page_size_, detectPageSize(file_size));
  const uint64_t p = page_size_;
  std::optional<Meta> metas[2];
  for (uint64_t i = 0; i < 2; ++i) {
    uint8_t buf[kMetaEnd];
    ASSIGN_OR_RETURN(size_t n, file_->ReadAt(i * p, buf));
    auto m = DecodeMeta(std::span<const uint8_t>(buf, n));
    const PageHeader h = n == kMetaEnd ? ReadPageHeader(buf) : PageHeader{};
    // Besides magic, version and checksum, a usable meta must describe a file that exists.
    if (m && h.id == i && h.flags == kMetaPage && m->page_size == p && m->pgid >= 3 &&
        m->pgid <= file_size / p && m->root >= 2 && m->root < m->pgid &&
        (m->freelist == kNoFreelist || (m->freelist >= 2 && m->freelist < m->pgid))) {
      metas[i] = m;
    }
  }
  // One usable meta is enough. With 4096-byte pages a 16384-byte file holds four, so a meta with
  // pgid 5 was rejected above and the other is taken if it passed.
  if (!metas[0] && !metas[1]) return base::Fail(Corrupt("no valid meta page"));
  if (metas[0] && metas[1]) {
    meta_ = metas[0]->txid > metas[1]->txid ? *metas[0] : *metas[1];
  } else {
    meta_ = metas[0] ? *metas[0] : *metas[1];
  }
  file_size_ = file_size;
  ASSIGN_OR_RETURN(map_, file_->Map(mapLength(file_size)));
  if (meta_.freelist != kNoFreelist) return loadFreelist(meta_);
  return base::Ok();
}

base::Status DB::loadFreelist(const Meta& meta) {
  const uint64_t p = page_size_;
  const uint8_t* page = map_->data() + meta.freelist * p;
  const PageHeader h = ReadPageHeader(page);
  // The last freelist page, freelist + overflow, must lie below pgid: with freelist 2 and pgid 4,
  // overflow may be 0 or 1. The subtraction cannot wrap, because load has checked that freelist <
  // pgid.
  if (h.id != meta.freelist || h.flags != kFreelistPage ||
      h.overflow >= meta.pgid - meta.freelist) {
    return base::Fail(Corrupt("bad freelist page"));
  }
  ASSIGN_OR_RETURN(std::vector<Pgid> ids, DecodeFreelist(page, (uint64_t{h.overflow} + 1) * p));
  for (Pgid id : ids) {
    if (id < 2 || id >= meta.pgid) return base::Fail(Corrupt("free page out of range"));
  }
  freelist_.Reset(std::move(ids));
  free_pages_ = freelist_.Count();
  return base::Ok();
}

DB::~DB() { (void)Close(); }

base::Status DB::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return base::Ok();
  if (writer_open_ || !readers_.empty()) return base::Fail(ErrTxOpen);
  open_ = false;
  map_.reset();
  file_.reset();
  return base::Ok();
}

base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  if (writable) {
    // Taken before mu_, so readers can begin and end while this thread waits for the previous
    // writer. The lock outlives this call: endTx releases it, and the error path below must do so
    // itself.
    writer_mu_.lock();
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_ || broken_) {
      writer_mu_.unlock();
      return base::Fail(open_ ? ErrNeedsReopen : ErrDatabaseNotOpen);
    }
    writer_open_ = true;
    // Pages freed by transaction t may be reused once no reader older than t is left.
    freelist_.Release(readers_.empty() ? meta_.txid : *readers_.begin());
    Meta m = meta_;
    m.txid++;
    return std::unique_ptr<Tx>(new Tx(this, true, m, map_, file_size_));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return base::Fail(ErrDatabaseNotOpen);
  // The set is ordered, so its first entry is the oldest snapshot still in use, and it keeps
  // duplicates because readers can share a txid. With readers at 9, 9 and 11, a new writer passes
  // 9 to Release.
  readers_.insert(meta_.txid);
  return std::unique_ptr<Tx>(new Tx(this, false, meta_, map_, file_size_));
}

void DB::endTx(Tx* tx) {
  if (tx->writable_) {
    {
      // The flag is cleared before writer_mu_ is released; otherwise the next writer could set it
      // and then have it cleared by this one.
      std::lock_guard<std::mutex> lock(mu_);
      writer_open_ = false;
    }
    writer_mu_.unlock();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing by iterator removes one entry. Erasing by value would drop every reader of that txid,
  // and pages they still read could be reused.
  readers_.erase(readers_.find(tx->meta_.txid));
}

base::Status DB::View(const std::function<base::Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(false));
  base::Status st = fn(*tx);
  tx->Rollback();
  return st;
}

base::Status DB::Update(const std::function<base::Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(true));
  base::Status st = fn(*tx);
  if (!st) {
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

// Only the write transaction may call this, since it reads file_size_ and map_ before taking mu_.
// A 16 MiB file asked for 17 MiB grows to 32 MiB; a 200 MiB file asked for 201 MiB grows to 264
// MiB.
base::Status DB::ensureFileSize(uint64_t bytes) {
  if (bytes <= file_size_) return base::Ok();
  // Grow in steps (doubling, at most 64 MiB at a time) so that commits seldom change the size.
  uint64_t target = std::max(bytes, std::min(file_size_ * 2, file_size_ + (uint64_t{64} << 20)));
  target = (target + page_size_ - 1) / page_size_ * page_size_;
  RETURN_IF_ERROR(file_->Grow(target));
  std::shared_ptr<const Region> map;
  if (target > map_->size()) {
    // Transactions keep the mapping they began with alive; new ones get the larger one.
    ASSIGN_OR_RETURN(map, file_->Map(mapLength(target)));
  }
  std::lock_guard<std::mutex> lock(mu_);
  file_size_ = target;
  if (map) map_ = std::move(map);
  return base::Ok();
}

void DB::publish(const Meta& meta) {
  // Counted before taking mu_, because the freelist belongs to the writer; GetStats reads the
  // saved number and never touches the freelist itself.
  const size_t free_pages = freelist_.Count();
  std::lock_guard<std::mutex> lock(mu_);
  meta_ = meta;
  free_pages_ = free_pages;
}

void DB::ReleaseMappedPages() {
  std::shared_ptr<const Region> map;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied pointer keeps the region alive even if Close or ensureFileSize drops map_ before
    // Release runs.
    map = map_;
  }
  if (map) map->Release();
}

DB::Stats DB::GetStats() {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s;
  s.txid = meta_.txid;
  s.high_water = meta_.pgid;
  s.free_pages = free_pages_;
  s.open_readers = readers_.size();
  s.file_bytes = file_size_;
  return s;
}

}  // namespace engine
