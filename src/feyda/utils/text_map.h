#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// An ordered map of names to texts that keeps all its names and texts in one buffer of its own:
// one allocation per map rather than one node and up to two strings per entry. Read like a
// const std::map<std::string, std::string>: entries in ascending byte order of their names,
// find/count/at/operator[], == compares the entries. Built once, never changed afterwards
// (assignment replaces the whole map).
class TextMap {
 public:
  using key_type = TextView;
  using mapped_type = TextView;
  using value_type = std::pair<TextView, TextView>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;
  using size_type = size_t;
  // One (name, text) pair given to build a map from.
  using Pair = std::pair<std::string_view, std::string_view>;

  TextMap() = default;
  // The pairs in the order given; of pairs with the same name the first one is kept.
  TextMap(std::initializer_list<Pair> pairs);
  TextMap(const TextMap& other);
  TextMap& operator=(const TextMap& other);
  TextMap(TextMap&& other) noexcept;
  TextMap& operator=(TextMap&& other) noexcept;
  ~TextMap() = default;

  const_iterator begin() const { return entries_; }
  const_iterator end() const { return entries_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  // The text of `name`; throws std::out_of_range when there is none.
  const TextView& at(std::string_view name) const;
  // The text of `name`, or an empty text when there is none (nothing is inserted).
  const TextView& operator[](std::string_view name) const;

  friend bool operator==(const TextMap& left, const TextMap& right);
  friend bool operator!=(const TextMap& left, const TextMap& right) { return !(left == right); }

  // Which of `count` pairs a map keeps and in what order: `order` becomes the indices of the
  // first pair of each name, in ascending byte order of the names.
  static void SortedOrder(const Pair* pairs, size_t count, std::vector<uint32_t>& order);
  // The map of the pairs that `order` (as SortedOrder gives it) selects, copied into the map's
  // own buffer.
  static TextMap FromPairs(const Pair* pairs, const uint32_t* order, size_t count);

 private:
  // The entries first, then the bytes of every name and text they view.
  std::unique_ptr<char[]> block_;
  size_t bytes_ = 0;
  value_type* entries_ = nullptr;  // into block_
  size_t size_ = 0;
};

}  // namespace feyda
