#include "engine/table/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "engine/base/worker.h"

namespace engine {
namespace {
std::atomic<size_t> gPieceBytes{ReadAheadShape{}.pieceBytes};
std::atomic<int> gWorkers{-1};
std::atomic<unsigned> gSlots{0};
// Below this many pieces the threads cost more than they save (with the default shape).
constexpr uint32_t kFewestPieces = 4;
}  // namespace

void SetReadAheadShape(const ReadAheadShape& shape) {
  gPieceBytes = shape.pieceBytes;
  gWorkers = shape.workers;
  gSlots = shape.slots;
}

std::unique_ptr<ReadAhead> ReadAhead::Start(const TableFile& f, uint32_t keyBytes,
                                            BlockJudge judge) {
  const uint32_t blocks = f.physicalBlocks(), bs = f.blockSize();
  if (!judge || blocks == 0 || bs == 0) return nullptr;
  const uint32_t perPiece = static_cast<uint32_t>(std::clamp<size_t>(gPieceBytes / bs, 1, blocks));
  const uint32_t pieces = (blocks + perPiece - 1) / perPiece;
  unsigned workers = 0;
  if (const int shaped = gWorkers; shaped >= 0) {
    workers = static_cast<unsigned>(shaped);
  } else if (Processors() >= 2 && pieces >= kFewestPieces) {
    workers = std::min(Processors(), kMostWorkers);
  }
  workers = std::min<unsigned>(workers, pieces);
  if (workers == 0) return nullptr;
  const unsigned slots = gSlots ? gSlots.load() : 2 * workers;
  // A chain that does not start where the workers do (one linked backwards) is walked as it
  // would be without them.
  if (f.header().firstBlock == 0 || (f.header().firstBlock - 1u) / perPiece >= slots)
    return nullptr;
  std::unique_ptr<ReadAhead> ahead(new ReadAhead(f, keyBytes, perPiece, slots));
  for (unsigned w = 0; w < workers; ++w) {
    try {
      ahead->workers_.emplace_back(&ReadAhead::Work, ahead.get(), judge);  // a judge of its own
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (ahead->workers_.empty()) return nullptr;
  return ahead;
}

bool ReadAhead::Possible() {
  const int shaped = gWorkers;
  return shaped > 0 || (shaped < 0 && Processors() >= 2);
}

ReadAhead::ReadAhead(const TableFile& f, uint32_t keyBytes, uint32_t perPiece, uint32_t slots)
    : f_(f),
      keyBytes_(keyBytes),
      perPiece_(perPiece),
      pieces_((f.physicalBlocks() + perPiece - 1) / perPiece),
      examined_(f.physicalBlocks()),
      verdicts_(f.physicalBlocks(), kNotJudged) {
  slots_.reserve(slots);
  for (uint32_t k = 0; k < slots; ++k) {
    slots_.emplace_back(std::make_unique<Slot>())->piece = k;  // its room taken by its worker
  }
}

ReadAhead::~ReadAhead() { Stop(); }

void ReadAhead::Work(BlockJudge judge) {
  for (;;) {
    const uint32_t p = next_.fetch_add(1, std::memory_order_relaxed);
    if (p >= pieces_) return;
    Slot& s = SlotOf(p);
    {
      std::unique_lock<std::mutex> hold(s.m);
      s.changed.wait(hold, [&] { return stop_.load() || s.piece == p; });
      if (stop_) return;
    }
    // The slot is this worker's alone until it is marked ready.
    try {
      Fill(s, p, judge);
    } catch (...) {
      s.failed = true;  // the walk reads the piece's blocks itself
    }
    {
      std::lock_guard<std::mutex> hold(s.m);
      s.ready = true;
    }
    s.changed.notify_all();
  }
}

void ReadAhead::Fill(Slot& s, uint32_t p, const BlockJudge& judge) {
  const uint32_t first = p * perPiece_ + 1;
  const uint32_t count = std::min(perPiece_, f_.physicalBlocks() - first + 1);
  const uint32_t bs = f_.blockSize(), rs = f_.header().recordSize;
  s.bytes.resize(size_t{perPiece_} * bs);
  s.keys.resize(size_t{perPiece_} * 2 * keyBytes_);
  s.failed = !f_.ReadBlocks(first, count, s.bytes.data());
  if (s.failed) return;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t n = first + k;
    const uint8_t* b = s.bytes.data() + size_t{k} * bs;
    const ScannedBlock sb = ExamineBlockBytes(f_, n, ByteView(b, bs));
    const uint8_t* records = sb.records ? b + kBlockHeaderSize : nullptr;
    verdicts_[n - 1] = judge(BlockRecordRange(static_cast<uint16_t>(n), records, sb.records, rs));
    if (keyBytes_ && records) {
      uint8_t* keys = s.keys.data() + size_t{k} * 2 * keyBytes_;
      std::memcpy(keys, records, keyBytes_);
      std::memcpy(keys + keyBytes_, records + size_t{sb.records - 1} * rs, keyBytes_);
    }
    examined_[n - 1] = sb;
  }
}

void ReadAhead::Release(uint32_t p) {
  Slot& s = SlotOf(p);
  {
    // A piece the walk passed over may still be being read: the slot is its worker's till then.
    std::unique_lock<std::mutex> hold(s.m);
    s.changed.wait(hold, [&] { return s.ready; });
    s.piece = p + static_cast<uint32_t>(slots_.size());
    s.ready = s.failed = false;
  }
  s.changed.notify_all();
}

const ReadAhead::Block* ReadAhead::Take(uint32_t n) {
  current_ = 0;
  if (stopped_ || n == 0 || n > f_.physicalBlocks()) return nullptr;
  const uint32_t p = (n - 1) / perPiece_;
  // Gone, or further on than the ring reaches from the piece the walk took last. A walk that goes
  // on elsewhere for as many blocks as the ring holds (a chain out of file order) stops the
  // workers: what they read would not serve it.
  if (p < released_ || p >= furthest_ + slots_.size()) {
    if (++missed_ >= uint64_t{perPiece_} * slots_.size()) Stop();
    return nullptr;
  }
  missed_ = 0;
  while (released_ < p) Release(released_++);
  furthest_ = std::max(furthest_, p + 1);
  Slot& s = SlotOf(p);
  {
    // The piece is in the ring's reach, so a worker has taken it or will: it comes.
    std::unique_lock<std::mutex> hold(s.m);
    s.changed.wait(hold, [&] { return s.ready; });
  }
  if (s.failed) return nullptr;
  const uint32_t k = n - 1 - p * perPiece_;
  block_.examined = &examined_[n - 1];
  block_.verdict = verdicts_[n - 1];
  block_.bytes = s.bytes.data() + size_t{k} * f_.blockSize();
  const bool any = keyBytes_ && block_.examined->records;
  block_.firstKey = any ? s.keys.data() + size_t{k} * 2 * keyBytes_ : nullptr;
  block_.lastKey = any ? block_.firstKey + keyBytes_ : nullptr;
  current_ = n;
  return &block_;
}

void ReadAhead::Stop() {
  if (stopped_) return;
  stopped_ = true;
  current_ = 0;
  stop_ = true;
  for (auto& s : slots_) {
    { std::lock_guard<std::mutex> hold(s->m); }  // a worker waiting sees stop_ when it wakes
    s->changed.notify_all();
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  slots_.clear();
}

ChainWalk WalkChainAhead(const TableFile& f, ReadAhead* ahead, Reporter& rep,
                         const std::function<void(uint16_t, const ReadAhead::Block*)>& visit) {
  std::function<BlockHeader(uint16_t)> header;
  if (ahead)
    header = [&](uint16_t b) {
      const ReadAhead::Block* a = ahead->Take(b);
      return a ? a->examined->hdr : BlockHeader::Decode(f.peek(b).data());
    };
  ChainWalk w = WalkChain(
      f, rep, [&](uint16_t b) { visit(b, ahead ? ahead->Current(b) : nullptr); }, header);
  if (ahead) ahead->Stop();
  return w;
}

}  // namespace engine
