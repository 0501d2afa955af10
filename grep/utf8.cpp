// The strict UTF-8 check of the text search. Japanese text is mostly three-byte characters,
// and checking them is most of the work of a search, so where the processor has AVX2 the
// bytes are classified 32 at a time by table lookups (three tables indexed by nibbles of a
// byte and the one before it; a leading byte sets which of the next bytes must continue).
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "grep/grep.h"

namespace pennoak::grep {
namespace {

// Strict UTF-8 as text::is_valid_utf8 judges it, one character at a time.
bool valid_utf8_scalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      while (end - p >= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a | b) & 0x8080808080808080ULL) break;
        p += 16;
      }
      continue;
    }
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      p += 3;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c == 0xE0 || c == 0xED) {
      if (end - p < 3 || !cont(p[2])) return false;
      if (c == 0xE0 ? (p[1] < 0xA0 || p[1] > 0xBF) : (p[1] < 0x80 || p[1] > 0x9F)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !cont(p[2]) || !cont(p[3])) return false;
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (p[1] < lo || p[1] > hi) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

#if defined(__x86_64__)
// Error bits of a pair of bytes (the byte before, the byte itself).
constexpr char TOO_SHORT = 1 << 0;   // a leading byte without its continuation
constexpr char TOO_LONG = 1 << 1;    // a continuation after an ASCII byte
constexpr char OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr char TOO_LARGE = 1 << 3;   // F4 90..BF, F5.. beyond U+10FFFF
constexpr char SURROGATE = 1 << 4;   // ED A0..BF
constexpr char OVERLONG_2 = 1 << 5;  // C0, C1
constexpr char TOO_LARGE_1000 = 1 << 6;  // F5.. 80..8F
constexpr char OVERLONG_4 = 1 << 6;      // F0 80..8F
constexpr char TWO_CONTS = static_cast<char>(1 << 7);  // a continuation after a continuation
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

__attribute__((target("avx2"), always_inline)) inline __m256i table(char a0, char a1, char a2, char a3, char a4, char a5, char a6,
                                                     char a7, char a8, char a9, char a10, char a11, char a12,
                                                     char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4, a5,
                          a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

struct Blocks {
  __m256i prev, error, incomplete;
};

__attribute__((target("avx2"), always_inline)) inline void block(Blocks& st, __m256i in) {
  if (_mm256_movemask_epi8(in) == 0) {
    st.error = _mm256_or_si256(st.error, st.incomplete);
    st.incomplete = _mm256_setzero_si256();
    st.prev = in;
    return;
  }
  const __m256i high1 = table(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS,
                              TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
                              TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
  constexpr char LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;
  const __m256i low1 = table(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
                             CARRY | TOO_LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE,
                             LARGE | SURROGATE, LARGE, LARGE);
  constexpr char CONT = TOO_LONG | OVERLONG_2 | TWO_CONTS;
  const __m256i high2 = table(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
                              CONT | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4, CONT | OVERLONG_3 | TOO_LARGE,
                              CONT | SURROGATE | TOO_LARGE, CONT | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT,
                              TOO_SHORT, TOO_SHORT);
  // Bytes at the end of a block that still need continuations in the next one.
  const __m256i incomplete_at = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                                 static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // The block shifted by 1, 2, 3 bytes, the end of the previous block coming in.
  const __m256i carried = _mm256_permute2x128_si256(st.prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, carried, 15);
  const __m256i prev2 = _mm256_alignr_epi8(in, carried, 14);
  const __m256i prev3 = _mm256_alignr_epi8(in, carried, 13);
  const __m256i b1h = _mm256_shuffle_epi8(high1, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i b1l = _mm256_shuffle_epi8(low1, _mm256_and_si256(prev1, nibble));
  const __m256i b2h = _mm256_shuffle_epi8(high2, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  // The third byte after E0..FF and the fourth after F0..FF must be continuations.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must, special));
  st.incomplete = _mm256_subs_epu8(in, incomplete_at);
  st.prev = in;
}

__attribute__((target("avx2"))) bool valid_utf8_avx2(const unsigned char* p, std::size_t n) {
  Blocks st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if ((i & 0xFFF) == 0 && !_mm256_testz_si256(st.error, st.error)) return false;
  }
  if (i < n) {
    alignas(32) unsigned char tail[32] = {};  // NUL bytes are ASCII
    std::memcpy(tail, p + i, n - i);
    block(st, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  st.error = _mm256_or_si256(st.error, st.incomplete);
  return _mm256_testz_si256(st.error, st.error);
}
#endif

}  // namespace

bool valid_utf8_fast(std::string_view s) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return valid_utf8_avx2(reinterpret_cast<const unsigned char*>(s.data()), s.size());
#endif
  return valid_utf8_scalar(s);
}

bool valid_utf8_portable(std::string_view s) { return valid_utf8_scalar(s); }

}  // namespace pennoak::grep
