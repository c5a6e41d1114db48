// The salvage's choice of records as export reads it (engine/repair/salvage.h).
#include "engine/repair/salvage.h"

#include "engine/repair/repair.h"

namespace engine {
namespace {

// The records WalkSalvage takes back, each handed on as it is read (the chain's blocks by
// positioned reads, so that a walk of a big table holds no page of its mapping).
class Visiting {
 public:
  Visiting(const Table& t, bool offChain, const std::function<bool(const RecordPos&)>& visit)
      : t_(t), offChain_(offChain), visit_(visit) {}
  void Placed(const ScannedBlock& sb, bool onChain) {
    Count(onChain, sb.records);
    if (!onChain && !offChain_) return;
    for (const RecordPos& r : PeekRecords(t_.file(), sb.number))
      if (!Visit(r)) return;
  }
  void Wiped(uint16_t block, bool onChain) {
    const std::vector<const uint8_t*> images = BlockImages(t_.file(), block);
    Count(onChain, images.size());
    if (!onChain && !offChain_) return;
    const uint8_t* first = t_.file().block(block).data() + kBlockHeaderSize;
    for (const uint8_t* p : images)
      if (!Visit({block, static_cast<uint16_t>((p - first) / t_.header().recordSize), p})) return;
  }
  void Unreadable(uint16_t, bool) {}
  void Slack(uint16_t) {}
  void Free(uint16_t) {}
  void TailRecord(const RecordPos& r, bool remnant) {
    if (remnant) return;
    ++off_.records;
    if (offChain_) Visit(r);
  }
  void TailEnd(uint16_t, uint64_t, uint64_t back, uint64_t) { off_.blocks += back ? 1 : 0; }
  const OffChainRecords& off() const { return off_; }

 private:
  void Count(bool onChain, uint64_t records) {
    if (onChain) return;
    ++off_.blocks;
    off_.records += records;
  }
  bool Visit(const RecordPos& r) {
    if (stopped_) return false;
    stopped_ = !visit_(r);
    return !stopped_;
  }
  const Table& t_;
  const bool offChain_;
  const std::function<bool(const RecordPos&)>& visit_;
  OffChainRecords off_;
  bool stopped_ = false;
};

}  // namespace

OffChainRecords EachSalvagedRecord(const Table& t, bool offChain,
                                   const std::function<bool(const RecordPos&)>& visit) {
  NullReporter none;
  const DeepScan scan = t.Scan(none);
  Visiting v(t, offChain, visit);
  (void)WalkSalvage(t, scan, v);
  return v.off();
}

}  // namespace engine
