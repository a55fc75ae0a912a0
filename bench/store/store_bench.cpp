// store_bench [DIR]: runs the same workloads on the storage engine and on LMDB, in files under
// DIR (default: a fresh directory in the working directory), and prints one line per workload
// with both times and their ratio (engine / LMDB; for commits, engine rate / LMDB rate).
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/engine/db.h"

namespace {

constexpr int kKeys = 100000;
constexpr int kGets = 100000;
constexpr int kGetsPerTx = 1000;
constexpr int kCommits = 1000;
constexpr int kSyncs = 300;
constexpr int kRounds = 10;  // the commits and the syncs alternate in this many rounds
constexpr int kRandomBulkRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}
void check(const base::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().Text());
}
// LMDB returns 0 for success; mdb_strerror covers both its own codes and the system's errno
// values.
void checkMdb(int rc, const char* what) {
  if (rc != 0) die(std::string(what) + ": " + mdb_strerror(rc));
}

// Times the whole callable, so a transaction begun and committed inside it counts in full, while
// opening and closing a store outside it does not. The steady clock keeps wall clock adjustments
// out of the result.
double millis(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Zero padding makes byte order match numeric order: 7 becomes "key00000007". Each key is 11
// bytes, the length the scan totals rely on.
std::string seqKey(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%08d", i);
  return buf;
}

// Built once in main and passed by const reference, so both stores get identical keys, values and
// orders.
struct Workload {
  std::vector<std::string> keys;      // bulk keys, ascending
  std::vector<std::string> shuffled;  // the same keys in random order
  std::vector<int> get_order;         // random indexes for point gets
  std::vector<std::string> new_keys;  // random keys for single-put commits
  std::string value = std::string(100, 'v');
};

// All in milliseconds; main turns single_put into a commit rate before printing.
struct Times {
  double bulk_put, point_get, scan, single_put;
};

// The disk's own rate of 4 KiB writes each followed by fdatasync, the reference for the engine's
// commit rate. It is measured in rounds between rounds of the engine's commits, so that both see
// the disk in the same state: its rate drifts by tens of percent within a run on a shared
// machine. Its pages are written once before any round, so that no timed write extends the file
// (the engine's commits do not extend theirs either).
class SyncProbe {
 public:
  explicit SyncProbe(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), block_(4096, 's') {
    if (fd_ < 0) die("open " + path);
    for (int i = 0; i < kPages; ++i) write(i);
  }
  ~SyncProbe() { close(fd_); }
  SyncProbe(const SyncProbe&) = delete;
  SyncProbe& operator=(const SyncProbe&) = delete;

  void round(int syncs) {
    ms_ += millis([&] {
      for (int i = 0; i < syncs; ++i) write(done_++ % kPages);
    });
  }
  double perSecond() const { return done_ * 1000.0 / ms_; }

 private:
  static constexpr int kPages = 16;
  void write(int page) {
    if (pwrite(fd_, block_.data(), block_.size(), static_cast<off_t>(page) * 4096) != 4096 ||
        fdatasync(fd_) != 0) {
      die("write+sync");
    }
  }
  int fd_;
  std::vector<char> block_;
  int done_ = 0;
  double ms_ = 0;
};

Times runEngine(const std::string& path, const Workload& w, SyncProbe& probe) {
  auto opened = engine::DB::Open(path, engine::DB::Options{});
  if (!opened) die("open engine: " + opened.error().Text());
  engine::DB& db = **opened;
  Times t{};
  t.bulk_put = millis([&] {
    check(db.Update([&](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.CreateBucket("bench"));
      for (const std::string& k : w.keys) RETURN_IF_ERROR(b->Put(k, w.value));
      return base::Ok();
    }),
          "bulk put");
  });
  size_t found = 0;
  t.point_get = millis([&] {
    for (int start = 0; start < kGets; start += kGetsPerTx) {
      check(db.View([&](engine::Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket("bench"));
        for (int i = start; i < start + kGetsPerTx; ++i) {
          ASSIGN_OR_RETURN(auto v, b->Get(w.keys[w.get_order[i]]));
          if (v) found += v->size();
        }
        return base::Ok();
      }),
            "point get");
    }
  });
  if (found != size_t{kGets} * w.value.size()) die("engine lost keys");
  size_t scanned = 0;
  t.scan = millis([&] {
    check(db.View([&](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket("bench"));
      engine::Cursor c = b->NewCursor();
      for (c.First(); c.Valid(); c.Next()) scanned += c.key().size() + c.value().size();
      return c.status();
    }),
          "scan");
  });
  if (scanned != size_t{kKeys} * (11 + w.value.size())) die("engine scan incomplete");
  for (int round = 0; round < kRounds; ++round) {
    t.single_put += millis([&] {
      for (int i = round * kCommits / kRounds; i < (round + 1) * kCommits / kRounds; ++i) {
        check(db.Update([&](engine::Tx& tx) -> base::Status {
          ASSIGN_OR_RETURN(engine::Bucket * b, tx.GetBucket("bench"));
          return b->Put(w.new_keys[i], w.value);
        }),
              "single put");
      }
    });
    probe.round(kSyncs / kRounds);
  }
  check(db.Close(), "close");
  return t;
}

// An LMDB environment in the single file `path`, with room for every workload.
MDB_env* openLmdb(const std::string& path) {
  MDB_env* env = nullptr;
  checkMdb(mdb_env_create(&env), "mdb_env_create");
  // The map size is LMDB's upper bound on the database, here 1 GiB; a put beyond it would fail
  // with MDB_MAP_FULL.
  checkMdb(mdb_env_set_mapsize(env, size_t{1} << 30), "mdb_env_set_mapsize");
  checkMdb(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "mdb_env_open");
  return env;
}

// Borrows the string's bytes without copying, so the string must outlive the LMDB call. The cast
// is needed because mv_data is a non-const pointer.
MDB_val val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// One write transaction putting every key with `value` into the main database; its handle.
MDB_dbi lmdbLoad(MDB_env* env, const std::vector<std::string>& keys, const std::string& value) {
  MDB_txn* txn;
  MDB_dbi dbi;
  checkMdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  // A null name selects the unnamed main database, which needs no mdb_env_set_maxdbs call.
  checkMdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  for (const std::string& k : keys) {
    MDB_val key = val(k), v = val(value);
    checkMdb(mdb_put(txn, dbi, &key, &v, 0), "put");
  }
  checkMdb(mdb_txn_commit(txn), "commit");
  // Once its transaction commits, the handle stays valid for later transactions in the same
  // environment.
  return dbi;
}

// Follows the same steps in the same order as runEngine, so that each pair of times compares like
// with like.
Times runLmdb(const std::string& path, const Workload& w) {
  MDB_env* env = openLmdb(path);
  MDB_dbi dbi;
  Times t{};
  t.bulk_put = millis([&] { dbi = lmdbLoad(env, w.keys, w.value); });
  size_t found = 0;
  t.point_get = millis([&] {
    for (int start = 0; start < kGets; start += kGetsPerTx) {
      MDB_txn* txn;
      checkMdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
      for (int i = start; i < start + kGetsPerTx; ++i) {
        MDB_val key = val(w.keys[w.get_order[i]]), v;
        if (mdb_get(txn, dbi, &key, &v) == 0) found += v.mv_size;
      }
      // Abort is the plain way to end a read-only transaction: there is nothing to commit, and the
      // reader slot is released.
      mdb_txn_abort(txn);
    }
  });
  if (found != size_t{kGets} * w.value.size()) die("lmdb lost keys");
  size_t scanned = 0;
  t.scan = millis([&] {
    MDB_txn* txn;
    MDB_cursor* cur;
    checkMdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
    checkMdb(mdb_cursor_open(txn, dbi, &cur), "cursor");
    MDB_val key, v;
    // Stops on any nonzero code, normally MDB_NOTFOUND past the last key; an earlier error leaves
    // the total short and is caught below.
    for (int rc = mdb_cursor_get(cur, &key, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &key, &v, MDB_NEXT)) {
      scanned += key.mv_size + v.mv_size;
    }
    // LMDB does not free the cursors of a read-only transaction with it, so this one is closed
    // explicitly.
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
  });
  if (scanned != size_t{kKeys} * (11 + w.value.size())) die("lmdb scan incomplete");
  t.single_put = millis([&] {
    for (const std::string& k : w.new_keys) {
      MDB_txn* txn;
      checkMdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
      MDB_val key = val(k), v = val(w.value);
      checkMdb(mdb_put(txn, dbi, &key, &v, 0), "put");
      checkMdb(mdb_txn_commit(txn), "commit");
    }
  });
  mdb_env_close(env);
  return t;
}

// bulk_put_random: the bulk keys in random order, one write transaction, in a file of its own.
double engineRandomBulk(const std::string& path, const Workload& w) {
  auto opened = engine::DB::Open(path, engine::DB::Options{});
  if (!opened) die("open engine: " + opened.error().Text());
  const double ms = millis([&] {
    check((*opened)->Update([&](engine::Tx& tx) -> base::Status {
      ASSIGN_OR_RETURN(engine::Bucket * b, tx.CreateBucket("bench"));
      for (const std::string& k : w.shuffled) RETURN_IF_ERROR(b->Put(k, w.value));
      return base::Ok();
    }),
          "random bulk put");
  });
  check((*opened)->Close(), "close");
  return ms;
}

double lmdbRandomBulk(const std::string& path, const Workload& w) {
  MDB_env* env = openLmdb(path);
  // The returned handle is not needed, as nothing reads this file afterwards.
  const double ms = millis([&] { lmdbLoad(env, w.shuffled, w.value); });
  mdb_env_close(env);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    char tmpl[] = "store_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
  }
  Workload w;
  std::mt19937_64 rng(42);
  for (int i = 0; i < kKeys; ++i) w.keys.push_back(seqKey(i));
  w.shuffled = w.keys;
  std::shuffle(w.shuffled.begin(), w.shuffled.end(), rng);
  for (int i = 0; i < kGets; ++i) w.get_order.push_back(static_cast<int>(rng() % kKeys));
  for (int i = 0; i < kCommits; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "r%016llx", static_cast<unsigned long long>(rng()));
    w.new_keys.push_back(buf);
  }
  SyncProbe probe(dir + "/sync.bin");
  const Times e = runEngine(dir + "/engine.db", w, probe);
  const Times l = runLmdb(dir + "/lmdb.db", w);
  // The random bulk put ends in a commit of some 15 MB, whose time moves with the disk by tens
  // of percent between two runs here: both stores take turns, each on a fresh file, first one
  // then the other going first, and the medians are compared.
  std::vector<double> random_engine_ms, random_lmdb_ms;
  for (int round = 0; round < kRandomBulkRounds; ++round) {
    const std::string n = std::to_string(round);
    auto engine_turn = [&] {
      random_engine_ms.push_back(engineRandomBulk(dir + "/engine_random" + n + ".db", w));
    };
    auto lmdb_turn = [&] {
      random_lmdb_ms.push_back(lmdbRandomBulk(dir + "/lmdb_random" + n + ".db", w));
    };
    if (round % 2 == 0) {
      engine_turn();
      lmdb_turn();
    } else {
      lmdb_turn();
      engine_turn();
    }
    std::filesystem::remove(dir + "/engine_random" + n + ".db");
    std::filesystem::remove(dir + "/lmdb_random" + n + ".db");
  }
  const double random_engine = median(random_engine_ms);
  const double random_lmdb = median(random_lmdb_ms);
  const double syncs = probe.perSecond();
  std::filesystem::remove_all(dir);

  auto line = [](const char* name, double engine_ms, double lmdb_ms) {
    std::printf("%-18s engine %9.2f ms   lmdb %9.2f ms   ratio %5.2f\n", name, engine_ms, lmdb_ms,
                engine_ms / lmdb_ms);
  };
  line("bulk_put", e.bulk_put, l.bulk_put);
  line("point_get", e.point_get, l.point_get);
  line("scan", e.scan, l.scan);
  line("bulk_put_random", random_engine, random_lmdb);
  std::printf("%-18s median of %d turns each, every turn on a fresh file\n", "", kRandomBulkRounds);
  const double er = kCommits * 1000.0 / e.single_put, lr = kCommits * 1000.0 / l.single_put;
  std::printf("%-18s engine %9.0f /s   lmdb %9.0f /s   ratio %5.2f\n", "single_put_commit", er, lr,
              er / lr);
  // A commit syncs twice, so half the raw rate is the most a commit loop can reach.
  std::printf("%-18s %9.0f /s   half %9.0f /s   engine at %.2f of half\n", "write4k_fdatasync",
              syncs, syncs / 2, er / (syncs / 2));
  return 0;
}
