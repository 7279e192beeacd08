#pragma once

#include <exception>
#include <string>

// The exception of the product-description layer: an integer code and a message.
//   103  a description was asked for without product code or version, or for a platform that
//        is not a Mac platform (empty message);
//   105  the inventory cannot be opened (the inventory status in decimal);
//   111  the product is not installed, its platform does not match, or its application cannot
//        be found (empty message).
// Callers catch it per product, so that one bad product never hides the others.
class CException : public std::exception {
 public:
  static constexpr int kInvalidRequest = 103;
  static constexpr int kInventoryUnavailable = 105;
  static constexpr int kInventoryUnreadable = 106;
  static constexpr int kNotInstalled = 111;

  CException(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};
