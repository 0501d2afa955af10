/*
 * Converts bytes to base64 text and back with OpenSSL's block functions, correcting the lengths
 * they report or need.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace pennoak::base64 {

std::string encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a zero byte: 4
  // bytes need 4 * 2 + 1 = 9, cut to 8 afterwards.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string decode(std::string_view text) {
  // Checked by hand first: OpenSSL's decoder stops quietly at some malformed input.
  std::string clean;
  clean.reserve(text.size());
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // After the first '=' only more '=' or white space may follow: "QQ==QQ==" is refused at
      // character 5.
      ++pad;
    } else if (!alpha || pad > 0) {
      throw std::invalid_argument("Invalid base64-encoded string: character " + std::to_string(i + 1));
    }
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0 || pad > 2)
    throw std::invalid_argument("Incorrect padding: " + std::to_string(clean.size()) + " characters");
  std::string out(clean.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) throw std::invalid_argument("Invalid base64-encoded string");
  // The block decoder counts padding as zero bytes: "QQ==" gives n = 3 with pad = 2, which leaves
  // the one byte 'A'.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace pennoak::base64
