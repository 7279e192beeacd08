/*
 * Builds, copies, moves and searches a sorted map whose entries and text bytes share one heap
 * block. SortedOrder turns the given pairs into indices, sorted by name with later duplicates
 * dropped; FromPairs sizes the block from those indices and fills it. Because the entries are
 * views into their own block, a copy has to repoint them, while a move hands the block over and
 * leaves them valid. Lookups depend on the ascending order, which FromPairs takes from its caller
 * unchecked.
 */
#include "feyda/utils/text_map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace feyda {
namespace {

// operator[] returns this by reference for a missing name, so it needs static lifetime.
const TextView kNoText;

// The maps are small (the children of one element); beyond this many pairs the library's
// stable sort is used instead of insertion.
constexpr size_t kInsertionSortLimit = 64;
// Up to this many entries a search goes through them in order rather than halving.
constexpr size_t kLinearFindLimit = 24;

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
  block_.reset(new char[bytes_]);
  const size_t head = size_ * sizeof(value_type);
  // Only the text bytes are copied raw; copied entries would still view the other map's block.
  std::memcpy(block_.get() + head, other.block_.get() + head, bytes_ - head);
  // The views are moved along with the bytes: same offsets, in this map's buffer.
  const char* from = other.block_.get();
  char* to = block_.get();
  auto rebase = [&](const TextView& text) {
    return TextView(to + (text.data() - from), text.size());
  };
  value_type* entries = reinterpret_cast<value_type*>(to);
  for (size_t i = 0; i < size_; ++i) {
    new (entries + i) value_type(rebase(other.entries_[i].first), rebase(other.entries_[i].second));
  }
  entries_ = std::launder(entries);
}

TextMap& TextMap::operator=(const TextMap& other) {
  // The copy is complete before anything is replaced, so a failed allocation leaves this map as it
  // was.
  if (this != &other) *this = TextMap(other);
  return *this;
}

TextMap::TextMap(TextMap&& other) noexcept
    : block_(std::move(other.block_)),
      bytes_(other.bytes_),
      entries_(other.entries_),
      size_(other.size_) {
  // The moved block pointer nulls itself, but the raw pointer and the counts must be cleared by
  // hand for the source to read as an empty map.
  other.bytes_ = 0;
  other.entries_ = nullptr;
  other.size_ = 0;
}

TextMap& TextMap::operator=(TextMap&& other) noexcept {
  if (this != &other) {
    // This frees the block held so far, ending every view and iterator taken from it.
    block_ = std::move(other.block_);
    bytes_ = other.bytes_;
    entries_ = other.entries_;
    size_ = other.size_;
    other.bytes_ = 0;
    other.entries_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

TextMap::const_iterator TextMap::find(std::string_view name) const {
  // A map of a few entries is searched in order, most entries passed over by their length.
  if (size_ <= kLinearFindLimit) {
    for (const_iterator at = begin(); at != end(); ++at) {
      if (at->first.size() == name.size() &&
          (name.empty() || std::memcmp(at->first.data(), name.data(), name.size()) == 0)) {
        return at;
      }
    }
    return end();
  }
  // The search stops at the first name not below the wanted one, which may be a greater name,
  // hence the equality test.
  const_iterator at = std::lower_bound(
      begin(), end(), name,
      [](const value_type& entry, std::string_view wanted) { return entry.first < wanted; });
  return at != end() && at->first == name ? at : end();
}

const TextView& TextMap::at(std::string_view name) const {
  const_iterator found = find(name);
  if (found == end()) throw std::out_of_range("TextMap::at: no such name");
  return found->second;
}

const TextView& TextMap::operator[](std::string_view name) const {
  const_iterator found = find(name);
  return found == end() ? kNoText : found->second;
}

bool operator==(const TextMap& left, const TextMap& right) {
  return left.size_ == right.size_ && std::equal(left.begin(), left.end(), right.begin());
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
  TextMap map;
  if (count == 0) return map;
  // Entries go in front because new char[] returns memory aligned for them, while text needs no
  // alignment.
  size_t bytes = count * sizeof(value_type);
  for (size_t i = 0; i < count; ++i) {
    bytes += pairs[order[i]].first.size() + pairs[order[i]].second.size();
  }
  map.block_.reset(new char[bytes]);
  map.bytes_ = bytes;
  map.size_ = count;
  char* block = map.block_.get();
  char* text = block + count * sizeof(value_type);
  value_type* entries = reinterpret_cast<value_type*>(block);
  auto keep = [&text](std::string_view from) {
    if (!from.empty()) std::memcpy(text, from.data(), from.size());
    TextView kept(text, from.size());
    text += from.size();
    return kept;
  };
  for (size_t i = 0; i < count; ++i) {
    const Pair& pair = pairs[order[i]];
    // Each keep call advances the write position, so the name is stored in its own statement;
    // argument evaluation order is unspecified.
    TextView name = keep(pair.first);
    new (entries + i) value_type(name, keep(pair.second));
  }
  map.entries_ = std::launder(entries);
  return map;
}

}  // namespace feyda
