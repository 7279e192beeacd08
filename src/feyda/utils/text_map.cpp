#include "feyda/utils/text_map.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace feyda {
namespace {

// The maps are small (the children of one element); beyond this many pairs the library's
// stable sort is used instead of insertion.
constexpr size_t kInsertionSortLimit = 64;
// Up to this many entries a search goes through them in order rather than halving.
constexpr size_t kLinearFindLimit = 24;

// The names of every map of the process, each kept once and never freed: a map holds a name's
// number. Numbering takes a lock; reading a name by its number does not, since a number is only
// known after the name it stands for was stored (and published through the chunk pointer).
class TextMapNames {
 public:
  static TextMapNames& Get() {
    static TextMapNames* names = new TextMapNames();  // lives as long as the maps
    return *names;
  }

  uint32_t Number(std::string_view name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = numbers_.find(name);
    if (found != numbers_.end()) return found->second;
    const uint32_t number = count_;
    if (number / kChunk >= kChunks) throw std::length_error("TextMap: too many names");
    Chunk* chunk = chunks_[number / kChunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new Chunk();
      chunks_[number / kChunk].store(chunk, std::memory_order_release);
    }
    char* kept = new char[name.size() + 1];
    if (!name.empty()) std::memcpy(kept, name.data(), name.size());
    kept[name.size()] = '\0';
    chunk->names[number % kChunk] = std::string_view(kept, name.size());
    ++count_;
    numbers_.emplace(chunk->names[number % kChunk], number);
    return number;
  }

  std::string_view Name(uint32_t number) const {
    return chunks_[number / kChunk].load(std::memory_order_acquire)->names[number % kChunk];
  }

 private:
  static constexpr size_t kChunk = 1024;
  static constexpr size_t kChunks = 1 << 12;
  struct Chunk {
    std::string_view names[kChunk];
  };
  std::mutex mutex_;
  std::unordered_map<std::string_view, uint32_t> numbers_;
  uint32_t count_ = 0;
  std::atomic<Chunk*> chunks_[kChunks] = {};
};

// A name's number through a small cache of this thread's recent names, which spares the table's
// lock for the few names that every map of a kind repeats. A slot is trusted only when its name
// has the very bytes asked for.
uint32_t NumberOf(std::string_view name) {
  struct Slot {
    std::string_view name;  // the table's copy
    uint32_t number = 0;
  };
  thread_local Slot slots[64];
  const size_t hash = name.empty() ? 0
                                   : (name.size() * 31 + static_cast<unsigned char>(name[0]) * 7 +
                                      static_cast<unsigned char>(name[name.size() - 1]) * 13) %
                                         64;
  Slot& slot = slots[hash];
  if (slot.name.data() != nullptr && slot.name == name) return slot.number;
  TextMapNames& table = TextMapNames::Get();
  slot.number = table.Number(name);
  slot.name = table.Name(slot.number);
  return slot.number;
}

}  // namespace

TextMap::TextMap(std::initializer_list<Pair> pairs) {
  std::vector<uint32_t> order;
  SortedOrder(pairs.begin(), pairs.size(), order);
  *this = FromPairs(pairs.begin(), order.data(), order.size());
}

TextMap::TextMap(const TextMap& other) : bytes_(other.bytes_), size_(other.size_) {
  if (other.block_ == nullptr) {
    bytes_ = 0;
    size_ = 0;
    return;
  }
  // Offsets and name numbers stand as they are in a copy of the buffer.
  block_.reset(new char[bytes_]);
  std::memcpy(block_.get(), other.block_.get(), bytes_);
}

TextMap& TextMap::operator=(const TextMap& other) {
  // The copy is complete before anything is replaced, so a failed allocation leaves this map as it
  // was.
  if (this != &other) *this = TextMap(other);
  return *this;
}

TextMap::TextMap(TextMap&& other) noexcept
    : block_(std::move(other.block_)), bytes_(other.bytes_), size_(other.size_) {
  other.bytes_ = 0;
  other.size_ = 0;
}

TextMap& TextMap::operator=(TextMap&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    bytes_ = other.bytes_;
    size_ = other.size_;
    other.bytes_ = 0;
    other.size_ = 0;
  }
  return *this;
}

TextView TextMap::name(size_t index) const { return TextMapNames::Get().Name(names()[index]); }

TextView TextMap::text(size_t index) const {
  const uint32_t start = index == 0 ? 0 : ends()[index - 1];
  return TextView(texts() + start, ends()[index] - start);
}

TextMap::value_type TextMap::entry(size_t index) const { return {name(index), text(index)}; }

TextMap::const_iterator TextMap::find(std::string_view wanted) const {
  // A map of a few entries is searched in order, most entries passed over by their length.
  if (size_ <= kLinearFindLimit) {
    for (size_t i = 0; i < size_; ++i) {
      const TextView at = name(i);
      if (at.size() == wanted.size() &&
          (wanted.empty() || std::memcmp(at.data(), wanted.data(), wanted.size()) == 0)) {
        return const_iterator(this, i);
      }
    }
    return end();
  }
  size_t low = 0, high = size_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (name(middle) < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < size_ && name(low) == wanted ? const_iterator(this, low) : end();
}

TextView TextMap::at(std::string_view name) const {
  const_iterator found = find(name);
  if (found == end()) throw std::out_of_range("TextMap::at: no such name");
  return text(found.index_);
}

TextView TextMap::operator[](std::string_view name) const {
  const_iterator found = find(name);
  return found == end() ? TextView() : text(found.index_);
}

TextMap::Name::Name(std::string_view name) : number_(NumberOf(name)) {}

TextView TextMap::operator[](const Name& name) const {
  // Every name has one number, so the numbers of the entries tell it as the names would.
  for (size_t i = 0; i < size_; ++i) {
    if (names()[i] == name.number_) return text(i);
  }
  return TextView();
}

bool operator==(const TextMap& left, const TextMap& right) {
  if (left.size_ != right.size_) return false;
  for (size_t i = 0; i < left.size_; ++i) {
    if (left.names()[i] != right.names()[i] || left.text(i) != right.text(i)) return false;
  }
  return true;
}

void TextMap::SortedOrder(const Pair* pairs, size_t count, std::vector<uint32_t>& order) {
  order.resize(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  // Stable: of equal names the first pair stays in front, and is the one kept below.
  auto before = [pairs](uint32_t a, uint32_t b) { return pairs[a].first < pairs[b].first; };
  if (count > kInsertionSortLimit) {
    std::stable_sort(order.begin(), order.end(), before);
  } else {
    for (size_t i = 1; i < count; ++i) {
      const uint32_t moving = order[i];
      size_t j = i;
      // The strict comparison stops at an equal name, which keeps the sort stable: names b, a, b
      // give 1, 0, 2, and dropping the duplicate leaves 1, 0.
      for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  }
  order.erase(
      std::unique(order.begin(), order.end(),
                  [pairs](uint32_t a, uint32_t b) { return pairs[a].first == pairs[b].first; }),
      order.end());
}

TextMap TextMap::FromPairs(const Pair* pairs, const uint32_t* order, size_t count) {
  return Build(pairs, order, nullptr, count);
}

void TextMap::LayoutOf(const Pair* pairs, size_t count, Layout& layout) {
  SortedOrder(pairs, count, layout.order);
  layout.numbers.resize(layout.order.size());
  for (size_t i = 0; i < layout.order.size(); ++i) {
    layout.numbers[i] = NumberOf(pairs[layout.order[i]].first);
  }
}

TextMap TextMap::FromPairs(const Pair* pairs, const Layout& layout) {
  return Build(pairs, layout.order.data(), layout.numbers.data(), layout.order.size());
}

TextMap TextMap::Build(const Pair* pairs, const uint32_t* order, const uint32_t* numbers,
                       size_t count) {
  TextMap map;
  if (count == 0) return map;
  size_t textBytes = 0;
  for (size_t i = 0; i < count; ++i) textBytes += pairs[order[i]].second.size();
  if (textBytes > UINT32_MAX || count > UINT32_MAX / 2) {
    throw std::length_error("TextMap: texts too long");
  }
  const size_t head = 2 * count * sizeof(uint32_t);
  map.bytes_ = head + textBytes;
  map.size_ = count;
  map.block_.reset(new char[map.bytes_]);
  uint32_t* names = reinterpret_cast<uint32_t*>(map.block_.get());
  uint32_t* ends = names + count;
  char* texts = map.block_.get() + head;
  uint32_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const Pair& pair = pairs[order[i]];
    names[i] = numbers != nullptr ? numbers[i] : NumberOf(pair.first);
    if (!pair.second.empty()) std::memcpy(texts + end, pair.second.data(), pair.second.size());
    end += static_cast<uint32_t>(pair.second.size());
    ends[i] = end;
  }
  return map;
}

}  // namespace feyda
