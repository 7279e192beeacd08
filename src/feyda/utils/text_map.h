#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace feyda {

// A view of text that a TextMap keeps. It compares, converts and joins with + as the
// std::string it stands for would, so that code reading a map of texts reads the same whether
// the map holds strings or views of its own buffer.
class TextView : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr TextView(std::string_view text) noexcept : std::string_view(text) {}

  std::string str() const { return std::string(data(), size()); }

  friend std::string operator+(const TextView& left, const char* right) {
    return std::string(left).append(right);
  }
  friend std::string operator+(const char* left, const TextView& right) {
    return std::string(left).append(right);
  }
  friend std::string operator+(const TextView& left, const std::string& right) {
    return std::string(left).append(right);
  }
  friend std::string operator+(const std::string& left, const TextView& right) {
    return std::string(left).append(right);
  }
  friend std::string operator+(std::string&& left, const TextView& right) {
    return std::move(left.append(right));
  }
  friend std::string operator+(const TextView& left, const TextView& right) {
    return std::string(left).append(right);
  }
};

// An ordered map of names to texts, read like a const std::map<std::string, std::string>: entries
// in ascending byte order of their names, find/count/at/operator[], == compares the entries. Built
// once, never changed afterwards (assignment replaces the whole map).
//
// It is made to be kept by the ten thousand (one per installed product): each map is one buffer
// holding, per entry, its name's number and where its text ends (8 bytes), then the texts. The
// names themselves, few and repeated in every map, are kept once for the process (see
// TextMapNames in text_map.cpp) and never freed. Iterators hand out the entries as pairs of views,
// made when read: a reference from * or -> lasts as long as the iterator and its position.
class TextMap {
 public:
  using key_type = TextView;
  using mapped_type = TextView;
  using value_type = std::pair<TextView, TextView>;
  using size_type = size_t;
  // One (name, text) pair given to build a map from.
  using Pair = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const {
      current_ = map_->entry(index_);
      return current_;
    }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++index_;
      return was;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<size_t>(n);
      return *this;
    }
    const_iterator operator+(difference_type n) const { return const_iterator(*this) += n; }
    difference_type operator-(const const_iterator& other) const {
      return static_cast<difference_type>(index_) - static_cast<difference_type>(other.index_);
    }
    bool operator==(const const_iterator& other) const {
      return map_ == other.map_ && index_ == other.index_;
    }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    friend class TextMap;
    const_iterator(const TextMap* map, size_t index) : map_(map), index_(index) {}
    const TextMap* map_ = nullptr;
    size_t index_ = 0;
    mutable value_type current_;
  };
  using iterator = const_iterator;

  TextMap() = default;
  // The pairs in the order given; of pairs with the same name the first one is kept.
  TextMap(std::initializer_list<Pair> pairs);
  TextMap(const TextMap& other);
  TextMap& operator=(const TextMap& other);
  TextMap(TextMap&& other) noexcept;
  TextMap& operator=(TextMap&& other) noexcept;
  ~TextMap() = default;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  // The text of `name`; throws std::out_of_range when there is none.
  TextView at(std::string_view name) const;
  // The text of `name`, or an empty text when there is none (nothing is inserted).
  TextView operator[](std::string_view name) const;

  // A name numbered once, for a name asked about in many maps: each is then searched for the
  // number, not compared byte by byte.
  class Name {
   public:
    explicit Name(std::string_view name);

   private:
    friend class TextMap;
    uint32_t number_;
  };
  // The text of `name`, or an empty text when there is none.
  TextView operator[](const Name& name) const;

  friend bool operator==(const TextMap& left, const TextMap& right);
  friend bool operator!=(const TextMap& left, const TextMap& right) { return !(left == right); }

  // Which of `count` pairs a map keeps and in what order: `order` becomes the indices of the
  // first pair of each name, in ascending byte order of the names.
  static void SortedOrder(const Pair* pairs, size_t count, std::vector<uint32_t>& order);
  // The map of the pairs that `order` (as SortedOrder gives it) selects, its texts copied into
  // the map's own buffer.
  static TextMap FromPairs(const Pair* pairs, const uint32_t* order, size_t count);

  // SortedOrder's order of a sequence of names with the number of each name it keeps: worked out
  // once for a sequence met again and again (the records of many elements or products of one
  // kind), so that each map made from it neither sorts nor looks its names up.
  struct Layout {
    std::vector<uint32_t> order;
    std::vector<uint32_t> numbers;  // numbers[i]: the number of the name of pairs[order[i]]
  };
  static void LayoutOf(const Pair* pairs, size_t count, Layout& layout);
  // The map of pairs named as those `layout` was worked out from.
  static TextMap FromPairs(const Pair* pairs, const Layout& layout);

 private:
  // The map of the pairs that `order` selects, under the name numbers `numbers` (null: looked up).
  static TextMap Build(const Pair* pairs, const uint32_t* order, const uint32_t* numbers,
                       size_t count);
  // The entry at `index` (below size_) as views of its name and text.
  value_type entry(size_t index) const;
  TextView name(size_t index) const;
  TextView text(size_t index) const;
  const uint32_t* names() const { return reinterpret_cast<const uint32_t*>(block_.get()); }
  const uint32_t* ends() const { return names() + size_; }
  const char* texts() const { return reinterpret_cast<const char*>(ends() + size_); }

  // size_ name numbers, size_ text ends (offsets past each entry's text), then the texts.
  std::unique_ptr<char[]> block_;
  size_t bytes_ = 0;
  size_t size_ = 0;
};

}  // namespace feyda
