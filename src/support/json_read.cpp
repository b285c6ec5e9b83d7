#include "support/json_read.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"

namespace tl_support::json_read {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when none of the eight bytes ends a plain run of string text: no quote, backslash,
// control character or non-ASCII byte (the zero-byte tests below are exact for "none").
inline bool plain_word(const char* s) {
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t any = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w;
  return (any & highs) == 0;
}

// The first byte at or after s that ends a plain run of string text (see plain_word), or a
// position within the last 16 bytes from which the caller goes on byte by byte.
inline const char* plain_run_end(const char* s, const char* end) {
#if defined(__SSE2__)
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Signed bytes below 0x20 are the control characters and every byte from 0x80.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (m != 0) return s + std::countr_zero(m);
    s += 16;
  }
#endif
  while (end - s >= 8 && plain_word(s)) s += 8;
  return s;
}

// Length of the valid UTF-8 sequence starting at s (lead byte >= 0x80), 0 if invalid.
std::size_t utf8_len(const char* s, const char* end) {
  const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::ptrdiff_t i) { return s + i < end && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 if a number whose decimal digits are [b, e) (sign, point and exponent allowed) is at
// least 1 in magnitude, -1 if below 1; used to tell overflow from underflow.
int magnitude_sign(const char* b, const char* e) {
  if (b < e && *b == '-') ++b;
  long long lead = 0;  // power of ten of the first nonzero digit, before the exponent
  bool found = false;
  long long int_digits = 0;
  const char* s = b;
  while (s < e && is_digit(*s)) {
    if (!found && *s != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
    ++s;
  }
  if (found) lead = int_digits - 1;
  if (s < e && *s == '.') {
    ++s;
    long long k = 0;
    while (s < e && is_digit(*s)) {
      ++k;
      if (!found && *s != '0') {
        found = true;
        lead = -k;
      }
      ++s;
    }
  }
  if (!found) return -1;
  long long ex = 0;
  if (s < e && (*s == 'e' || *s == 'E')) {
    ++s;
    bool neg = false;
    if (s < e && (*s == '+' || *s == '-')) neg = *s++ == '-';
    while (s < e && is_digit(*s)) {
      if (ex < 1'000'000'000) ex = ex * 10 + (*s - '0');
      ++s;
    }
    if (neg) ex = -ex;
  }
  return lead + ex >= 0 ? 1 : -1;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Exact conversion of a validated number token whose significand is at most 2^53 and whose
// decimal scale is within 10^+-22: one multiplication or division of exact operands, hence
// correctly rounded. False when the token is outside that range.
bool fast_decimal(const char* s, const char* e, double& out) {
  const bool neg = *s == '-';
  if (neg) ++s;
  std::uint64_t m = 0;
  int digits = 0;
  int scale = 0;
  for (; s < e && is_digit(*s); ++s) {
    if (m == 0 && *s == '0') continue;
    if (++digits > 16) return false;
    m = m * 10 + static_cast<std::uint64_t>(*s - '0');
  }
  if (s < e && *s == '.') {
    for (++s; s < e && is_digit(*s); ++s) {
      --scale;
      if (m == 0 && *s == '0') continue;
      if (++digits > 16) return false;
      m = m * 10 + static_cast<std::uint64_t>(*s - '0');
    }
  }
  if (s < e) {  // exponent
    ++s;
    bool eneg = false;
    if (*s == '+' || *s == '-') eneg = *s++ == '-';
    int ex = 0;
    for (; s < e; ++s) {
      if (ex > 100000) return false;
      ex = ex * 10 + (*s - '0');
    }
    scale += eneg ? -ex : ex;
  }
  if (m == 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  if (m > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
  const double d = scale < 0 ? static_cast<double>(m) / kPow10[-scale] : static_cast<double>(m) * kPow10[scale];
  out = neg ? -d : d;
  return true;
}

// 5^q = T 2^t (1 - epsilon) for q in [kPow5Min, kPow5Max], T the 128-bit integer hi 2^64 + lo in
// [2^127, 2^128) rounded down (exact for 0 <= q <= 55). Computed exactly with rational
// arithmetic: T = floor(5^q / 2^t) for the one t that puts T in that range.
struct Pow5 {
  std::uint64_t hi, lo;
  int t;
};
constexpr int kPow5Min = -80;
constexpr int kPow5Max = 60;
constexpr Pow5 kPow5[] = {
    {0x97C560BA6B0919A5u, 0xDCCD879FC967D41Au, -313},  // 5^-80
    {0xBDB6B8E905CB600Fu, 0x5400E987BBC1C920u, -311},  // 5^-79
    {0xED246723473E3813u, 0x290123E9AAB23B68u, -309},  // 5^-78
    {0x9436C0760C86E30Bu, 0xF9A0B6720AAF6521u, -306},  // 5^-77
    {0xB94470938FA89BCEu, 0xF808E40E8D5B3E69u, -304},  // 5^-76
    {0xE7958CB87392C2C2u, 0xB60B1D1230B20E04u, -302},  // 5^-75
    {0x90BD77F3483BB9B9u, 0xB1C6F22B5E6F48C2u, -299},  // 5^-74
    {0xB4ECD5F01A4AA828u, 0x1E38AEB6360B1AF3u, -297},  // 5^-73
    {0xE2280B6C20DD5232u, 0x25C6DA63C38DE1B0u, -295},  // 5^-72
    {0x8D590723948A535Fu, 0x579C487E5A38AD0Eu, -292},  // 5^-71
    {0xB0AF48EC79ACE837u, 0x2D835A9DF0C6D851u, -290},  // 5^-70
    {0xDCDB1B2798182244u, 0xF8E431456CF88E65u, -288},  // 5^-69
    {0x8A08F0F8BF0F156Bu, 0x1B8E9ECB641B58FFu, -285},  // 5^-68
    {0xAC8B2D36EED2DAC5u, 0xE272467E3D222F3Fu, -283},  // 5^-67
    {0xD7ADF884AA879177u, 0x5B0ED81DCC6ABB0Fu, -281},  // 5^-66
    {0x86CCBB52EA94BAEAu, 0x98E947129FC2B4E9u, -278},  // 5^-65
    {0xA87FEA27A539E9A5u, 0x3F2398D747B36224u, -276},  // 5^-64
    {0xD29FE4B18E88640Eu, 0x8EEC7F0D19A03AADu, -274},  // 5^-63
    {0x83A3EEEEF9153E89u, 0x1953CF68300424ACu, -271},  // 5^-62
    {0xA48CEAAAB75A8E2Bu, 0x5FA8C3423C052DD7u, -269},  // 5^-61
    {0xCDB02555653131B6u, 0x3792F412CB06794Du, -267},  // 5^-60
    {0x808E17555F3EBF11u, 0xE2BBD88BBEE40BD0u, -264},  // 5^-59
    {0xA0B19D2AB70E6ED6u, 0x5B6ACEAEAE9D0EC4u, -262},  // 5^-58
    {0xC8DE047564D20A8Bu, 0xF245825A5A445275u, -260},  // 5^-57
    {0xFB158592BE068D2Eu, 0xEED6E2F0F0D56712u, -258},  // 5^-56
    {0x9CED737BB6C4183Du, 0x55464DD69685606Bu, -255},  // 5^-55
    {0xC428D05AA4751E4Cu, 0xAA97E14C3C26B886u, -253},  // 5^-54
    {0xF53304714D9265DFu, 0xD53DD99F4B3066A8u, -251},  // 5^-53
    {0x993FE2C6D07B7FABu, 0xE546A8038EFE4029u, -248},  // 5^-52
    {0xBF8FDB78849A5F96u, 0xDE98520472BDD033u, -246},  // 5^-51
    {0xEF73D256A5C0F77Cu, 0x963E66858F6D4440u, -244},  // 5^-50
    {0x95A8637627989AADu, 0xDDE7001379A44AA8u, -241},  // 5^-49
    {0xBB127C53B17EC159u, 0x5560C018580D5D52u, -239},  // 5^-48
    {0xE9D71B689DDE71AFu, 0xAAB8F01E6E10B4A6u, -237},  // 5^-47
    {0x9226712162AB070Du, 0xCAB3961304CA70E8u, -234},  // 5^-46
    {0xB6B00D69BB55C8D1u, 0x3D607B97C5FD0D22u, -232},  // 5^-45
    {0xE45C10C42A2B3B05u, 0x8CB89A7DB77C506Au, -230},  // 5^-44
    {0x8EB98A7A9A5B04E3u, 0x77F3608E92ADB242u, -227},  // 5^-43
    {0xB267ED1940F1C61Cu, 0x55F038B237591ED3u, -225},  // 5^-42
    {0xDF01E85F912E37A3u, 0x6B6C46DEC52F6688u, -223},  // 5^-41
    {0x8B61313BBABCE2C6u, 0x2323AC4B3B3DA015u, -220},  // 5^-40
    {0xAE397D8AA96C1B77u, 0xABEC975E0A0D081Au, -218},  // 5^-39
    {0xD9C7DCED53C72255u, 0x96E7BD358C904A21u, -216},  // 5^-38
    {0x881CEA14545C7575u, 0x7E50D64177DA2E54u, -213},  // 5^-37
    {0xAA242499697392D2u, 0xDDE50BD1D5D0B9E9u, -211},  // 5^-36
    {0xD4AD2DBFC3D07787u, 0x955E4EC64B44E864u, -209},  // 5^-35
    {0x84EC3C97DA624AB4u, 0xBD5AF13BEF0B113Eu, -206},  // 5^-34
    {0xA6274BBDD0FADD61u, 0xECB1AD8AEACDD58Eu, -204},  // 5^-33
    {0xCFB11EAD453994BAu, 0x67DE18EDA5814AF2u, -202},  // 5^-32
    {0x81CEB32C4B43FCF4u, 0x80EACF948770CED7u, -199},  // 5^-31
    {0xA2425FF75E14FC31u, 0xA1258379A94D028Du, -197},  // 5^-30
    {0xCAD2F7F5359A3B3Eu, 0x096EE45813A04330u, -195},  // 5^-29
    {0xFD87B5F28300CA0Du, 0x8BCA9D6E188853FCu, -193},  // 5^-28
    {0x9E74D1B791E07E48u, 0x775EA264CF55347Du, -190},  // 5^-27
    {0xC612062576589DDAu, 0x95364AFE032A819Du, -188},  // 5^-26
    {0xF79687AED3EEC551u, 0x3A83DDBD83F52204u, -186},  // 5^-25
    {0x9ABE14CD44753B52u, 0xC4926A9672793542u, -183},  // 5^-24
    {0xC16D9A0095928A27u, 0x75B7053C0F178293u, -181},  // 5^-23
    {0xF1C90080BAF72CB1u, 0x5324C68B12DD6338u, -179},  // 5^-22
    {0x971DA05074DA7BEEu, 0xD3F6FC16EBCA5E03u, -176},  // 5^-21
    {0xBCE5086492111AEAu, 0x88F4BB1CA6BCF584u, -174},  // 5^-20
    {0xEC1E4A7DB69561A5u, 0x2B31E9E3D06C32E5u, -172},  // 5^-19
    {0x9392EE8E921D5D07u, 0x3AFF322E62439FCFu, -169},  // 5^-18
    {0xB877AA3236A4B449u, 0x09BEFEB9FAD487C2u, -167},  // 5^-17
    {0xE69594BEC44DE15Bu, 0x4C2EBE687989A9B3u, -165},  // 5^-16
    {0x901D7CF73AB0ACD9u, 0x0F9D37014BF60A10u, -162},  // 5^-15
    {0xB424DC35095CD80Fu, 0x538484C19EF38C94u, -160},  // 5^-14
    {0xE12E13424BB40E13u, 0x2865A5F206B06FB9u, -158},  // 5^-13
    {0x8CBCCC096F5088CBu, 0xF93F87B7442E45D3u, -155},  // 5^-12
    {0xAFEBFF0BCB24AAFEu, 0xF78F69A51539D748u, -153},  // 5^-11
    {0xDBE6FECEBDEDD5BEu, 0xB573440E5A884D1Bu, -151},  // 5^-10
    {0x89705F4136B4A597u, 0x31680A88F8953030u, -148},  // 5^-9
    {0xABCC77118461CEFCu, 0xFDC20D2B36BA7C3Du, -146},  // 5^-8
    {0xD6BF94D5E57A42BCu, 0x3D32907604691B4Cu, -144},  // 5^-7
    {0x8637BD05AF6C69B5u, 0xA63F9A49C2C1B10Fu, -141},  // 5^-6
    {0xA7C5AC471B478423u, 0x0FCF80DC33721D53u, -139},  // 5^-5
    {0xD1B71758E219652Bu, 0xD3C36113404EA4A8u, -137},  // 5^-4
    {0x83126E978D4FDF3Bu, 0x645A1CAC083126E9u, -134},  // 5^-3
    {0xA3D70A3D70A3D70Au, 0x3D70A3D70A3D70A3u, -132},  // 5^-2
    {0xCCCCCCCCCCCCCCCCu, 0xCCCCCCCCCCCCCCCCu, -130},  // 5^-1
    {0x8000000000000000u, 0x0000000000000000u, -127},  // 5^0
    {0xA000000000000000u, 0x0000000000000000u, -125},  // 5^1
    {0xC800000000000000u, 0x0000000000000000u, -123},  // 5^2
    {0xFA00000000000000u, 0x0000000000000000u, -121},  // 5^3
    {0x9C40000000000000u, 0x0000000000000000u, -118},  // 5^4
    {0xC350000000000000u, 0x0000000000000000u, -116},  // 5^5
    {0xF424000000000000u, 0x0000000000000000u, -114},  // 5^6
    {0x9896800000000000u, 0x0000000000000000u, -111},  // 5^7
    {0xBEBC200000000000u, 0x0000000000000000u, -109},  // 5^8
    {0xEE6B280000000000u, 0x0000000000000000u, -107},  // 5^9
    {0x9502F90000000000u, 0x0000000000000000u, -104},  // 5^10
    {0xBA43B74000000000u, 0x0000000000000000u, -102},  // 5^11
    {0xE8D4A51000000000u, 0x0000000000000000u, -100},  // 5^12
    {0x9184E72A00000000u, 0x0000000000000000u, -97},   // 5^13
    {0xB5E620F480000000u, 0x0000000000000000u, -95},   // 5^14
    {0xE35FA931A0000000u, 0x0000000000000000u, -93},   // 5^15
    {0x8E1BC9BF04000000u, 0x0000000000000000u, -90},   // 5^16
    {0xB1A2BC2EC5000000u, 0x0000000000000000u, -88},   // 5^17
    {0xDE0B6B3A76400000u, 0x0000000000000000u, -86},   // 5^18
    {0x8AC7230489E80000u, 0x0000000000000000u, -83},   // 5^19
    {0xAD78EBC5AC620000u, 0x0000000000000000u, -81},   // 5^20
    {0xD8D726B7177A8000u, 0x0000000000000000u, -79},   // 5^21
    {0x878678326EAC9000u, 0x0000000000000000u, -76},   // 5^22
    {0xA968163F0A57B400u, 0x0000000000000000u, -74},   // 5^23
    {0xD3C21BCECCEDA100u, 0x0000000000000000u, -72},   // 5^24
    {0x84595161401484A0u, 0x0000000000000000u, -69},   // 5^25
    {0xA56FA5B99019A5C8u, 0x0000000000000000u, -67},   // 5^26
    {0xCECB8F27F4200F3Au, 0x0000000000000000u, -65},   // 5^27
    {0x813F3978F8940984u, 0x4000000000000000u, -62},   // 5^28
    {0xA18F07D736B90BE5u, 0x5000000000000000u, -60},   // 5^29
    {0xC9F2C9CD04674EDEu, 0xA400000000000000u, -58},   // 5^30
    {0xFC6F7C4045812296u, 0x4D00000000000000u, -56},   // 5^31
    {0x9DC5ADA82B70B59Du, 0xF020000000000000u, -53},   // 5^32
    {0xC5371912364CE305u, 0x6C28000000000000u, -51},   // 5^33
    {0xF684DF56C3E01BC6u, 0xC732000000000000u, -49},   // 5^34
    {0x9A130B963A6C115Cu, 0x3C7F400000000000u, -46},   // 5^35
    {0xC097CE7BC90715B3u, 0x4B9F100000000000u, -44},   // 5^36
    {0xF0BDC21ABB48DB20u, 0x1E86D40000000000u, -42},   // 5^37
    {0x96769950B50D88F4u, 0x1314448000000000u, -39},   // 5^38
    {0xBC143FA4E250EB31u, 0x17D955A000000000u, -37},   // 5^39
    {0xEB194F8E1AE525FDu, 0x5DCFAB0800000000u, -35},   // 5^40
    {0x92EFD1B8D0CF37BEu, 0x5AA1CAE500000000u, -32},   // 5^41
    {0xB7ABC627050305ADu, 0xF14A3D9E40000000u, -30},   // 5^42
    {0xE596B7B0C643C719u, 0x6D9CCD05D0000000u, -28},   // 5^43
    {0x8F7E32CE7BEA5C6Fu, 0xE4820023A2000000u, -25},   // 5^44
    {0xB35DBF821AE4F38Bu, 0xDDA2802C8A800000u, -23},   // 5^45
    {0xE0352F62A19E306Eu, 0xD50B2037AD200000u, -21},   // 5^46
    {0x8C213D9DA502DE45u, 0x4526F422CC340000u, -18},   // 5^47
    {0xAF298D050E4395D6u, 0x9670B12B7F410000u, -16},   // 5^48
    {0xDAF3F04651D47B4Cu, 0x3C0CDD765F114000u, -14},   // 5^49
    {0x88D8762BF324CD0Fu, 0xA5880A69FB6AC800u, -11},   // 5^50
    {0xAB0E93B6EFEE0053u, 0x8EEA0D047A457A00u, -9},    // 5^51
    {0xD5D238A4ABE98068u, 0x72A4904598D6D880u, -7},    // 5^52
    {0x85A36366EB71F041u, 0x47A6DA2B7F864750u, -4},    // 5^53
    {0xA70C3C40A64E6C51u, 0x999090B65F67D924u, -2},    // 5^54
    {0xD0CF4B50CFE20765u, 0xFFF4B4E3F741CF6Du, 0},     // 5^55
    {0x82818F1281ED449Fu, 0xBFF8F10E7A8921A4u, 3},     // 5^56
    {0xA321F2D7226895C7u, 0xAFF72D52192B6A0Du, 5},     // 5^57
    {0xCBEA6F8CEB02BB39u, 0x9BF4F8A69F764490u, 7},     // 5^58
    {0xFEE50B7025C36A08u, 0x02F236D04753D5B4u, 9},     // 5^59
    {0x9F4F2726179A2245u, 0x01D762422C946590u, 12},    // 5^60
};
static_assert(std::size(kPow5) == kPow5Max - kPow5Min + 1);

// The fields of a finite positive double from a 192-bit integer a2 2^128 + a1 2^64 + a0 with a2
// at least 2^62, scaled by 2^e, rounded to nearest with ties to even: the bit pattern, or 0
// when the result is not a normal double.
std::uint64_t rounded_bits(std::uint64_t a2, std::uint64_t a1, std::uint64_t a0, int e) {
  const int sh = 10 + static_cast<int>(a2 >> 63);  // bits of a2 below its 53 leading ones
  std::uint64_t mant = a2 >> sh;
  const std::uint64_t rem = a2 & ((std::uint64_t{1} << sh) - 1);
  const std::uint64_t half = std::uint64_t{1} << (sh - 1);
  if (rem > half || (rem == half && ((a1 | a0) != 0 || (mant & 1) != 0))) ++mant;
  int biased = e + sh + 128 + 52 + 1023;
  if (mant == std::uint64_t{1} << 53) {
    mant >>= 1;
    ++biased;
  }
  if (biased < 1 || biased > 2046) return 0;
  return (static_cast<std::uint64_t>(biased) << 52) | (mant & ((std::uint64_t{1} << 52) - 1));
}

// m 10^q correctly rounded, for m > 0, when a 192-bit product settles it: m 10^q lies in
// [X, X + w) 2^(t + q - lz) with w = m 2^lz, X = w T, and when both ends round to the same
// double, so does every value between them. False otherwise (outside the table, a result that
// is not a normal double, or a product too near a rounding boundary): the caller converts the
// text with from_chars instead.
bool wide_decimal(std::uint64_t m, int q, double& out) {
  if (q < kPow5Min || q > kPow5Max) return false;
  using u128 = unsigned __int128;
  const Pow5& p = kPow5[q - kPow5Min];
  const int lz = std::countl_zero(m);
  const std::uint64_t w = m << lz;
  const u128 lo = static_cast<u128>(w) * p.lo;
  const u128 hi = static_cast<u128>(w) * p.hi;
  const u128 mid = (lo >> 64) + static_cast<std::uint64_t>(hi);
  const auto x0 = static_cast<std::uint64_t>(lo);
  const auto x1 = static_cast<std::uint64_t>(mid);
  const std::uint64_t x2 = static_cast<std::uint64_t>(hi >> 64) + static_cast<std::uint64_t>(mid >> 64);
  const std::uint64_t y0 = x0 + w;
  const std::uint64_t c0 = y0 < x0 ? 1 : 0;
  const std::uint64_t y1 = x1 + c0;
  const std::uint64_t y2 = x2 + (y1 < c0 ? 1 : 0);
  const int e = p.t + q - lz;
  const std::uint64_t bits = rounded_bits(x2, x1, x0, e);
  if (bits == 0 || bits != rounded_bits(y2, y1, y0, e)) return false;
  out = std::bit_cast<double>(bits);
  return true;
}

// Document text quoted in a message is cut after kQuotedMax bytes (at a character boundary)
// and marked with its full length, so that a huge value cannot make a huge message.
constexpr std::size_t kQuotedMax = 100;

std::string_view quoted_head(std::string_view s) {
  if (s.size() <= kQuotedMax) return s;
  std::size_t cut = kQuotedMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string quoted_tail(std::string_view s) {
  if (s.size() <= kQuotedMax) return {};
  return "... (" + std::to_string(s.size()) + " bytes)";
}

// "`text`", cut as above.
std::string backquoted(std::string_view s) { return "`" + std::string(quoted_head(s)) + "`" + quoted_tail(s); }

std::string json_float_text(double x) {
  std::string s;
  append_json_float(s, x);
  return s;
}

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::U64:
      return found_integer(false, n.u);
    case Number::Type::I64:
      return found_integer(n.i < 0, n.i < 0 ? 0 - static_cast<std::uint64_t>(n.i) : static_cast<std::uint64_t>(n.i));
    case Number::Type::F64:
      break;
  }
  return found_float(json_float_text(n.f));
}

}  // namespace

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field " + backquoted(key); }

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> fields) {
  std::string msg = "unknown field " + backquoted(key) + ", ";
  msg += fields.empty() ? "there are no fields" : "expected " + one_of(fields);
  return msg;
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant " + backquoted(name) + ", ";
  msg += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return msg;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string elements_in_sequence_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_integer(bool negative, std::uint64_t magnitude) {
  return std::string(negative && magnitude != 0 ? "integer `-" : "integer `") + std::to_string(magnitude) + "`";
}

std::string found_float(std::string_view digits) { return "floating point `" + std::string(digits) + "`"; }

std::string found_string(std::string_view s) { return "string " + text::debug_quote(quoted_head(s)) + quoted_tail(s); }

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string one_of(std::span<const std::string_view> names) {
  const auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

namespace detail {
std::string struct_text(std::string_view name, bool variant) {
  return (variant ? "struct variant " : "struct ") + std::string(name);
}
std::string struct_len_text(std::string_view name, std::size_t n, bool variant) {
  return struct_text(name, variant) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}
std::string tagged_text(std::string_view name) { return "internally tagged enum " + std::string(name); }
}  // namespace detail

Parser::Parser(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), key_end_(text.data()) {}

Parser::Parser(std::string_view text, Limits limits) : Parser(text) {
  limits_ = limits;
  if (limits_.max_depth > kMaxDepth || limits_.max_depth < 0) limits_.max_depth = kMaxDepth;
}

void Parser::rewind(Mark m) {
  p_ = begin_ + m.offset;
  depth_ = m.depth;
  failed_ = false;
  error_ = Error{};
}

// ---- errors -----------------------------------------------------------------------------

bool Parser::fail_at_offset(std::size_t consumed, std::string message) {
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t n = consumed <= static_cast<std::size_t>(end_ - begin_) ? consumed : end_ - begin_;
  for (std::size_t i = 0; i < n; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::move(message), line, n - line_start};
  return false;
}

bool Parser::fail(std::string message) { return fail_at_offset(offset(), std::move(message)); }

bool Parser::fail_duplicate_field(std::string_view key) {
  return fail_at_offset(static_cast<std::size_t>(key_end_ - begin_), duplicate_field_text(key));
}

bool Parser::fail_missing_field(std::string_view key) { return fail(missing_field_text(key)); }

bool Parser::fail_unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fail_at_offset(static_cast<std::size_t>(key_end_ - begin_), unknown_field_text(key, fields));
}

bool Parser::fail_invalid_length(std::size_t count, std::string_view expected) {
  return fail(invalid_length_text(count, expected));
}

bool Parser::fail_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fail(unknown_variant_text(name, names));
}

bool Parser::fail_trailing_element() { return fail_at_offset(offset() + 1, "trailing characters"); }

std::string Parser::describe_next(std::size_t& consumed) {
  Kind k;
  if (!peek(k)) return {};
  switch (k) {
    case Kind::Null:
      if (!parse_literal("null", 4)) return {};
      consumed = offset();
      return std::string(kFoundNull);
    case Kind::Bool: {
      const bool t = *p_ == 't';
      if (!(t ? parse_literal("true", 4) : parse_literal("false", 5))) return {};
      consumed = offset();
      return found_bool(t);
    }
    case Kind::Number: {
      Number n;
      if (!parse_number(n)) return {};
      consumed = offset();
      return describe_number(n);
    }
    case Kind::String: {
      std::string_view s;
      if (!parse_string(s)) return {};
      consumed = offset();
      return found_string(s);
    }
    case Kind::Array:
      consumed = offset() + 1;
      return std::string(kFoundSequence);
    case Kind::Object:
      consumed = offset() + 1;
      return std::string(kFoundMap);
  }
  return {};
}

bool Parser::fail_invalid_type(std::string_view expected) {
  std::size_t consumed = 0;
  std::string found = describe_next(consumed);
  if (failed_) return false;
  return fail_at_offset(consumed, invalid_type_text(found, expected));
}

// ---- lexing -----------------------------------------------------------------------------

void Parser::skip_ws_run() {
  while (p_ < end_) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: the first byte that is not whitespace ends the run.
    if (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i ws =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
      const auto other = static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
      if (other != 0) {
        p_ += std::countr_zero(other);
        return;
      }
      p_ += 16;
      continue;
    }
#endif
    const char c = *p_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++p_;
  }
}

bool Parser::peek(Kind& kind) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value");
  switch (*p_) {
    case '{':
      kind = Kind::Object;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case 'n':
      kind = Kind::Null;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        kind = Kind::Number;
        return true;
      }
      return fail_at_offset(offset() + 1, "expected value");
  }
}

bool Parser::take_null(bool& was_null) {
  if (!failed_ && p_ < end_) {
    // A byte that starts a value other than null.
    const char c = *p_;
    if (is_digit(c) || c == '-' || c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') {
      was_null = false;
      return true;
    }
  }
  Kind k;
  if (!peek(k)) return false;
  was_null = k == Kind::Null;
  return was_null ? parse_literal("null", 4) : true;
}

bool Parser::parse_literal(const char* word, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (p_ + i == end_) {
      p_ += i;
      return fail("EOF while parsing a value");
    }
    if (p_[i] != word[i]) return fail_at_offset(offset() + i + 1, "expected ident");
  }
  p_ += len;
  return true;
}

bool Parser::parse_string(std::string_view& out) {
  const char* start = ++p_;  // past the opening quote
  const char* s = start;
  for (;;) {
    s = plain_run_end(s, end_);
    if (s == end_) {
      p_ = s;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(s - start));
      p_ = s + 1;
      key_end_ = p_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      p_ = s;
      return fail_at_offset(offset() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, end_);
      if (n == 0) {
        p_ = s;
        return fail_at_offset(offset() + 1, "invalid unicode code point");
      }
      s += n;
    } else {
      ++s;
    }
  }
  // Escapes present: decode into the scratch buffer.
  scratch_.assign(start, s);
  for (;;) {
    if (s == end_) {
      p_ = s;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      out = scratch_;
      p_ = s + 1;
      key_end_ = p_;
      return true;
    }
    if (c == '\\') {
      ++s;
      if (s == end_) {
        p_ = s;
        return fail("EOF while parsing a string");
      }
      const char e = *s++;
      switch (e) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u': {
          const auto hex4 = [&](std::uint32_t& v) {
            v = 0;
            for (int i = 0; i < 4; ++i) {
              if (s == end_) {
                p_ = s;
                return fail("EOF while parsing a string");
              }
              const int h = hex_value(*s);
              if (h < 0) {
                p_ = s;
                return fail_at_offset(offset() + 1, "invalid escape");
              }
              v = v * 16 + static_cast<std::uint32_t>(h);
              ++s;
            }
            return true;
          };
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - s < 2 || s[0] != '\\' || s[1] != 'u') {
              p_ = s;
              return fail("lone leading surrogate in hex escape");
            }
            s += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              p_ = s;
              return fail("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            p_ = s;
            return fail("invalid unicode code point");
          }
          append_utf8(scratch_, cp);
          break;
        }
        default:
          p_ = s;
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x20) {
      p_ = s;
      return fail_at_offset(offset() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, end_);
      if (n == 0) {
        p_ = s;
        return fail_at_offset(offset() + 1, "invalid unicode code point");
      }
      scratch_.append(s, n);
      s += n;
    } else {
      scratch_ += static_cast<char>(c);
      ++s;
    }
  }
}

bool Parser::no_digit(const char* s) {
  if (s == end_) {
    p_ = s;
    return fail("EOF while parsing a value");
  }
  if (!is_digit(*s)) {
    p_ = s;
    return fail_at_offset(offset() + 1, "invalid number");
  }
  return true;
}

bool Parser::scan_number(const char*& end, bool& is_float) {
  const char* s = p_;
  is_float = false;
  if (*s == '-') ++s;
  if (!need_digit(s)) return false;
  if (*s == '0') {
    ++s;
  } else {
    while (s < end_ && is_digit(*s)) ++s;
  }
  if (s < end_ && *s == '.') {
    is_float = true;
    ++s;
    if (!need_digit(s)) return false;
    while (s < end_ && is_digit(*s)) ++s;
  }
  if (s < end_ && (*s == 'e' || *s == 'E')) {
    is_float = true;
    ++s;
    if (s < end_ && (*s == '+' || *s == '-')) ++s;
    if (!need_digit(s)) return false;
    while (s < end_ && is_digit(*s)) ++s;
  }
  end = s;
  return true;
}

bool Parser::to_double(const char* b, const char* e, double& out) {
  return fast_decimal(b, e, out) || from_chars_double(b, e, out);
}

bool Parser::from_chars_double(const char* b, const char* e, double& out) {
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_sign(b, e) > 0) {
      p_ = e;
      return fail("number out of range");
    }
    out = *b == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    p_ = e;
    return fail("invalid number");
  }
  return true;
}

bool Parser::parse_number(Number& out) {
  const char* e;
  bool is_float;
  if (!scan_number(e, is_float)) return false;
  const char* b = p_;
  if (!is_float) {
    const bool neg = *b == '-';
    const char* d = neg ? b + 1 : b;
    if (e - d <= 19) {
      std::uint64_t mag = 0;
      for (const char* s = d; s < e; ++s) mag = mag * 10 + static_cast<std::uint64_t>(*s - '0');
      // 19 digits always fit in u64; 20-digit values take the float path below.
      p_ = e;
      if (!neg) {
        out.type = Number::Type::U64;
        out.u = mag;
        return true;
      }
      if (mag == 0) {
        out.type = Number::Type::F64;
        out.f = -0.0;
        return true;
      }
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.type = Number::Type::I64;
        out.i = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(mag);
        return true;
      }
    } else if (!neg && e - d == 20) {
      std::uint64_t mag;
      auto r = std::from_chars(d, e, mag);
      if (r.ec == std::errc() && r.ptr == e) {
        p_ = e;
        out.type = Number::Type::U64;
        out.u = mag;
        return true;
      }
    }
  }
  out.type = Number::Type::F64;
  if (!to_double(b, e, out.f)) return false;
  p_ = e;
  return true;
}

// The first byte at or after s that is not a decimal digit.
inline const char* digits_end(const char* s, const char* end) {
  while (end - s >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    constexpr std::uint64_t highs = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t zeros = 0x3030303030303030ULL;
    // A byte is a digit when its high half is 3 and adding 6 keeps it so. A carry out of a byte
    // only reaches the bytes after a non-digit, which do not matter.
    const std::uint64_t other = ((w & highs) ^ zeros) | (((w + 0x0606060606060606ULL) & highs) ^ zeros);
    if (other != 0) return s + std::countr_zero(other) / 8;
    s += 8;
  }
  while (s < end && is_digit(*s)) ++s;
  return s;
}

// The value of eight decimal digits read as a little-endian word, first digit most significant:
// pairs, then quadruples, then the two halves are combined in a few multiplications.
inline std::uint64_t eight_digits_value(std::uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = w * 10 + (w >> 8);  // each even byte: 10 * digit + next digit
  constexpr std::uint64_t mask = 0x000000FF000000FFULL;
  constexpr std::uint64_t mul1 = 100 + (1000000ULL << 32);
  constexpr std::uint64_t mul2 = 1 + (10000ULL << 32);
  return (((w & mask) * mul1) + (((w >> 16) & mask) * mul2)) >> 32;
}

// A token without exponent and with at most this many integer digits is below the largest
// double, so that no conversion of it can fail (a tiny one becomes zero).
constexpr std::ptrdiff_t kMaxPlainIntegerDigits = 308;

bool Parser::skip_f64(double& out) {
  const char* s = p_;
  if (*s == '-') ++s;
  const char* digits = s;
  if (s == end_ || !is_digit(*s)) return parse_f64_value(out);
  s = *s == '0' ? s + 1 : digits_end(s, end_);
  if (s - digits > kMaxPlainIntegerDigits) return parse_f64_value(out);
  if (s < end_ && *s == '.') {
    ++s;
    if (s == end_ || !is_digit(*s)) return parse_f64_value(out);
    s = digits_end(s, end_);
  }
  if (s < end_ && (*s == 'e' || *s == 'E')) return parse_f64_value(out);
  p_ = s;
  out = 0.0;
  return true;
}

bool Parser::parse_f64(double& out) { return discard_numbers_ ? skip_f64(out) : parse_f64_value(out); }

// One pass: validates the token and gathers its significand and decimal scale, converting
// exactly where fast_decimal's conditions hold and through from_chars otherwise.
bool Parser::parse_f64_value(double& out) {
  const char* s = p_;
  const char* b = s;
  const bool neg = *s == '-';
  if (neg) ++s;
  if (!need_digit(s)) return false;
  std::uint64_t m = 0;
  int digits = 0;  // significant digits gathered in m
  bool long_significand = false;
  int scale = 0;
  if (*s == '0') {
    ++s;
  } else {
    for (; s < end_ && is_digit(*s); ++s) {
      if (digits < 19) {
        m = m * 10 + static_cast<std::uint64_t>(*s - '0');
        ++digits;
      } else {
        long_significand = true;
      }
    }
  }
  if (s < end_ && *s == '.') {
    ++s;
    if (!need_digit(s)) return false;
    const char* f = s;
    s = digits_end(s, end_);  // the fraction's digits are [f, s)
    if (m == 0) {
      // Zeros before the first significant digit only move the decimal point.
      const char* z = f;
      for (std::uint64_t w; s - z >= 8; z += 8) {
        std::memcpy(&w, z, 8);
        if (w != 0x3030303030303030ULL) break;
      }
      while (z < s && *z == '0') ++z;
      scale -= static_cast<int>(z - f);
      f = z;
    }
    // As many digits as the significand holds, eight at a time; the rest only mark it long.
    const std::ptrdiff_t avail = s - f;
    const std::ptrdiff_t take = std::min<std::ptrdiff_t>(avail, 19 - digits);
    const char* t_end = f + take;
    for (std::uint64_t w; t_end - f >= 8; f += 8) {
      std::memcpy(&w, f, 8);
      m = m * 100000000 + eight_digits_value(w);
    }
    for (; f < t_end; ++f) m = m * 10 + static_cast<std::uint64_t>(*f - '0');
    digits += static_cast<int>(take);
    scale -= static_cast<int>(take);
    if (avail > take) long_significand = true;
  }
  if (s < end_ && (*s == 'e' || *s == 'E')) {
    ++s;
    bool eneg = false;
    if (s < end_ && (*s == '+' || *s == '-')) eneg = *s++ == '-';
    if (!need_digit(s)) return false;
    int ex = 0;
    for (; s < end_ && is_digit(*s); ++s)
      if (ex < 100000) ex = ex * 10 + (*s - '0');
    scale += eneg ? -ex : ex;
  }
  if (!long_significand) {
    if (m == 0) {
      p_ = s;
      out = neg ? -0.0 : 0.0;
      return true;
    }
    if (m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      const double d = scale < 0 ? static_cast<double>(m) / kPow10[-scale] : static_cast<double>(m) * kPow10[scale];
      p_ = s;
      out = neg ? -d : d;
      return true;
    }
    // Up to 19 significant digits, or a scale beyond the exact powers of ten.
    double d;
    if (wide_decimal(m, scale, d)) {
      p_ = s;
      out = neg ? -d : d;
      return true;
    }
  }
  // fast_decimal's conditions are those tested above (a significand of at most 2^53 has at most
  // 16 digits): it would decline as well, so the token goes to from_chars directly.
  if (!from_chars_double(b, s, out)) return false;
  p_ = s;
  return true;
}

// ---- containers ---------------------------------------------------------------------------

bool Parser::open(char) {
  if (depth_ >= limits_.max_depth) return fail_at_offset(offset() + 1, "recursion limit exceeded");
  ++p_;
  ++depth_;
  first_[static_cast<std::size_t>(depth_)] = true;
  return true;
}

bool Parser::begin_object(std::string_view expected) {
  if (!failed_ && p_ < end_ && *p_ == '{') return open('{');
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Object) return fail_invalid_type(expected);
  return open('{');
}

bool Parser::begin_array(std::string_view expected) {
  if (!failed_ && p_ < end_ && *p_ == '[') return open('[');
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Array) return fail_invalid_type(expected);
  return open('[');
}

// Steps over the closing bracket of the open container (End) or to its next member (Item),
// past the separating comma.
Next Parser::next_member(char close, const char* eof_message, const char* separator_message) {
  if (failed_) return Next::Fail;
  skip_ws();
  if (p_ == end_) return fail(eof_message), Next::Fail;
  bool& first = first_[static_cast<std::size_t>(depth_)];
  if (*p_ == close) {
    ++p_;
    --depth_;
    return Next::End;
  }
  if (first) {
    first = false;
    return Next::Item;
  }
  if (*p_ != ',') return fail_at_offset(offset() + 1, separator_message), Next::Fail;
  ++p_;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value"), Next::Fail;
  if (*p_ == close) return fail_at_offset(offset() + 1, "trailing comma"), Next::Fail;
  return Next::Item;
}

Next Parser::next_key(std::string_view& key) { return next_key(key, std::string_view()); }

Next Parser::next_key(std::string_view& key, std::string_view likely) {
  const Next n = next_member('}', "EOF while parsing an object", "expected `,` or `}`");
  if (n != Next::Item) return n;
  if (*p_ != '"') return fail_at_offset(offset() + 1, "key must be a string"), Next::Fail;
  // A plain key followed by a quotation mark is the whole string, as parse_string would read it.
  const std::size_t len = likely.size();
  if (len != 0 && static_cast<std::size_t>(end_ - p_) > len + 1 && p_[len + 1] == '"' &&
      detail::same_key(std::string_view(p_ + 1, len), likely)) {
    key = std::string_view(p_ + 1, len);
    p_ += len + 2;
    key_end_ = p_;
  } else if (!parse_string(key)) {
    return Next::Fail;
  }
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object"), Next::Fail;
  if (*p_ != ':') return fail_at_offset(offset() + 1, "expected `:`"), Next::Fail;
  ++p_;
  // The one space after the colon of indented text: the value then starts at p_.
  if (end_ - p_ >= 2 && *p_ == ' ' && static_cast<unsigned char>(p_[1]) > ' ') ++p_;
  return Next::Item;
}

Next Parser::next_element() { return next_member(']', "EOF while parsing a list", "expected `,` or `]`"); }

// ---- values -------------------------------------------------------------------------------

bool Parser::read_string_view(std::string_view& out, std::string_view expected) {
  if (!failed_ && p_ < end_ && *p_ == '"') return parse_string(out);
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::String) return fail_invalid_type(expected);
  return parse_string(out);
}

bool Parser::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  out.assign(v.data(), v.size());
  return true;
}

bool Parser::read_f64(double& out) {
  if (!failed_ && p_ < end_ && (is_digit(*p_) || *p_ == '-')) return parse_f64(out);
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Number) return fail_invalid_type("f64");
  return parse_f64(out);
}

bool Parser::read_f64_list(std::vector<double>& out) {
  if (!begin_array()) return false;
  out.clear();
  // Gathered in a buffer of this thread's and copied once the length is known: the rows of a
  // matrix are many short lists, each of which would otherwise grow step by step.
  thread_local std::vector<double> buf;
  buf.clear();
  for (;;) {
    const Next nx = next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) break;
    // next_element stops at the element's first byte.
    double d;
    if (is_digit(*p_) || *p_ == '-') {
      if (!parse_f64(d)) return false;
    } else if (!read_f64(d)) {
      return false;
    }
    buf.push_back(d);
  }
  out.assign(buf.begin(), buf.end());
  // A huge list leaves no huge buffer behind.
  if (buf.capacity() > (std::size_t{1} << 16)) std::vector<double>().swap(buf);
  return true;
}

bool Parser::read_bool(bool& out) {
  if (failed_ || p_ == end_ || (*p_ != 't' && *p_ != 'f')) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Bool) return fail_invalid_type("a boolean");
  }
  out = *p_ == 't';
  return out ? parse_literal("true", 4) : parse_literal("false", 5);
}

bool Parser::read_number(Number& out) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Number) return fail_invalid_type("a number");
  return parse_number(out);
}

bool Parser::read_u64(std::uint64_t& out, std::string_view expected) {
  if (failed_ || p_ == end_ || !is_digit(*p_)) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Number) return fail_invalid_type(expected);
  }
  Number n;
  if (!parse_number(n)) return false;
  if (n.type == Number::Type::U64) {
    out = n.u;
    return true;
  }
  return fail(n.type == Number::Type::I64 ? invalid_value_text(describe_number(n), expected)
                                          : invalid_type_text(describe_number(n), expected));
}

bool Parser::read_i64(std::int64_t& out, std::string_view expected) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Number) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.type == Number::Type::I64) {
    out = n.i;
    return true;
  }
  if (n.type == Number::Type::U64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  return fail(n.type == Number::Type::U64 ? invalid_value_text(describe_number(n), expected)
                                          : invalid_type_text(describe_number(n), expected));
}

bool Parser::read_u32(std::uint32_t& out) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Number) return fail_invalid_type("u32");
  Number n;
  if (!parse_number(n)) return false;
  if (n.type == Number::Type::U64 && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  return fail(n.type == Number::Type::F64 ? invalid_type_text(describe_number(n), "u32")
                                          : invalid_value_text(describe_number(n), "u32"));
}

bool Parser::read_i32(std::int32_t& out) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Number) return fail_invalid_type("i32");
  Number n;
  if (!parse_number(n)) return false;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.type == Number::Type::U64 && n.u <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<std::int32_t>(n.u);
    return true;
  }
  if (n.type == Number::Type::I64 && n.i >= lo) {
    out = static_cast<std::int32_t>(n.i);
    return true;
  }
  return fail(n.type == Number::Type::F64 ? invalid_type_text(describe_number(n), "i32")
                                          : invalid_value_text(describe_number(n), "i32"));
}

bool Parser::read_u128(unsigned __int128& out) {
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value");
  // No sign is taken, not even for -0.
  if (*p_ == '-') return fail_at_offset(offset() + 1, "number out of range");
  if (!is_digit(*p_)) return fail_at_offset(offset() + 1, "invalid number");
  const char* b = p_;
  const char* s = p_;
  if (*s == '0' && s + 1 < end_ && is_digit(s[1])) {
    p_ = s + 1;
    return fail_at_offset(offset() + 1, "invalid number");
  }
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 v = 0;
  bool overflow = false;
  for (; s < end_ && is_digit(*s); ++s) {
    const auto d = static_cast<unsigned>(*s - '0');
    if (!overflow && v > (kMax - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  p_ = s;
  if (overflow) return fail("number out of range");
  if (s < end_ && (*s == '.' || *s == 'e' || *s == 'E')) {
    p_ = b;
    Number n;
    if (!parse_number(n)) return false;
    return fail(invalid_type_text(describe_number(n), "u128"));
  }
  out = v;
  return true;
}

bool Parser::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::String) return fail_invalid_type("variant identifier");
  std::string_view s;
  if (!parse_string(s)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return fail_unknown_variant(s, names);
}

bool Parser::read_generic(nlohmann::json& out) {
  Kind k;
  if (!peek(k)) return false;
  switch (k) {
    case Kind::Null:
      out = nullptr;
      return parse_literal("null", 4);
    case Kind::Bool: {
      const bool t = *p_ == 't';
      out = t;
      return t ? parse_literal("true", 4) : parse_literal("false", 5);
    }
    case Kind::Number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.type) {
        case Number::Type::U64:
          out = n.u;
          break;
        case Number::Type::I64:
          out = n.i;
          break;
        case Number::Type::F64:
          out = n.f;
          break;
      }
      return true;
    }
    case Kind::String: {
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::Array: {
      if (!open('[')) return false;
      out = nlohmann::json::array();
      for (;;) {
        const Next nx = next_element();
        if (nx == Next::Fail) return false;
        if (nx == Next::End) return true;
        out.push_back(nullptr);
        if (!read_generic(out.back())) return false;
      }
    }
    case Kind::Object: {
      if (!open('{')) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      for (;;) {
        const Next nx = next_key(key);
        if (nx == Next::Fail) return false;
        if (nx == Next::End) return true;
        // A repeated key keeps the later value.
        nlohmann::json& slot = obj[std::string(key)];
        slot = nullptr;
        if (!read_generic(slot)) return false;
      }
    }
  }
  return false;
}

// Skipping is iterative: the open containers are a stack of one byte each, so any nesting the
// text holds is stepped over without recursion, and every bracket is still matched.
bool Parser::skip_scalar(Kind k) {
  switch (k) {
    case Kind::Null:
      return parse_literal("null", 4);
    case Kind::Bool:
      return *p_ == 't' ? parse_literal("true", 4) : parse_literal("false", 5);
    case Kind::Number: {
      const char* e;
      bool is_float;
      if (!scan_number(e, is_float)) return false;
      p_ = e;
      return true;
    }
    case Kind::String: {
      std::string_view s;
      return parse_string(s);
    }
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return false;
}

bool Parser::skip_nested(bool counted) {
  std::vector<char> closers;
  for (;;) {
    Kind k;
    if (!peek(k)) return false;
    bool first = false;
    if (k == Kind::Object || k == Kind::Array) {
      // Counted skips share the limit with the containers the reader has opened.
      if (counted && depth_ + static_cast<int>(closers.size()) >= limits_.max_depth)
        return fail_at_offset(offset() + 1, "recursion limit exceeded");
      closers.push_back(k == Kind::Object ? '}' : ']');
      ++p_;
      first = true;
    } else if (!skip_scalar(k)) {
      return false;
    }
    // Advance to the start of the next value, closing finished containers.
    for (;;) {
      if (closers.empty()) return true;
      const char close = closers.back();
      const bool in_object = close == '}';
      skip_ws();
      if (p_ == end_) return fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == close) {
        ++p_;
        closers.pop_back();
        first = false;
        continue;
      }
      if (!first) {
        if (*p_ != ',') return fail_at_offset(offset() + 1, in_object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == close) return fail_at_offset(offset() + 1, "trailing comma");
      }
      if (in_object) {
        if (*p_ != '"') return fail_at_offset(offset() + 1, "key must be a string");
        std::string_view key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail_at_offset(offset() + 1, "expected `:`");
        ++p_;
      }
      break;
    }
  }
}

bool Parser::skip_value() { return skip_nested(true); }

bool Parser::skip_value_unbounded() { return skip_nested(false); }

// ---- values seen before --------------------------------------------------------------------

namespace {

inline bool number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

inline const char* number_chars_end(const char* s, const char* end) {
  while (s < end && number_char(*s)) ++s;
  return s;
}

// Digits only, from `min` to `max` of them, without a leading zero before further digits.
inline bool plain_digits(const char* s, const char* e, std::ptrdiff_t min, std::ptrdiff_t max) {
  const std::ptrdiff_t n = e - s;
  if (n < min || n > max || (n > 1 && *s == '0')) return false;
  for (; s < e; ++s)
    if (!is_digit(*s)) return false;
  return true;
}

// A number with a fraction and no exponent whose integer part has at most 300 digits: every
// rule that takes one such number takes any other (none can be out of range).
inline bool fraction_form(const char* s, const char* e) {
  if (s < e && *s == '-') ++s;
  const char* dot = s;
  while (dot < e && *dot != '.') ++dot;
  if (dot == e || !plain_digits(s, dot, 1, 300)) return false;
  const char* f = dot + 1;
  if (f == e) return false;
  for (; f < e; ++f)
    if (!is_digit(*f)) return false;
  return true;
}

char number_form(const char* s, const char* e) {
  if (plain_digits(s, e, 1, std::numeric_limits<std::ptrdiff_t>::max())) return 'U';
  // -0 is a float to some rules.
  if (e - s >= 2 && *s == '-' && s[1] != '0' && plain_digits(s + 1, e, 1, std::numeric_limits<std::ptrdiff_t>::max()))
    return 'N';
  if (fraction_form(s, e)) return 'F';
  return 'X';
}

// Does the token [s, e) take the place of a number of `form`? Integers of at most nine digits
// fit every integer rule that took the one seen.
inline bool same_form(char form, const char* s, const char* e) {
  switch (form) {
    case 'U':
      return plain_digits(s, e, 1, 9);
    case 'N':
      return e - s >= 2 && *s == '-' && s[1] != '0' && plain_digits(s + 1, e, 1, 9);
    case 'F':
      return fraction_form(s, e);
    default:
      return false;
  }
}

}  // namespace

bool Parser::remember(SeenValue& seen, Mark start) const {
  if (failed_ || start.offset > offset()) return false;
  const char* s = begin_ + start.offset;
  const char* e = p_;
  while (s < e && (*s == ' ' || *s == '\n' || *s == '\r' || *s == '\t')) ++s;
  if (s == e || (*s != '{' && *s != '[') || (e[-1] != '}' && e[-1] != ']')) return false;
  const std::size_t n = static_cast<std::size_t>(p_ - (begin_ + start.offset));
  if (n > (std::size_t{64} << 10)) return false;
  seen.text.assign(begin_ + start.offset, n);
  seen.numbers.clear();
  const char* t = seen.text.data();
  const char* te = t + n;
  for (const char* c = t; c < te;) {
    if (*c == '"') {
      for (++c; c < te && *c != '"'; ++c)
        if (*c == '\\') ++c;
      ++c;
    } else if (*c == '-' || is_digit(*c)) {
      const char* ne = number_chars_end(c, te);
      seen.numbers.push_back(
          {static_cast<std::uint32_t>(c - t), static_cast<std::uint32_t>(ne - t), number_form(c, ne)});
      c = ne;
    } else {
      ++c;
    }
  }
  seen.depth = start.depth;
  seen.max_depth = limits_.max_depth;
  seen.unbounded_skip = limits_.unbounded_skip;
  return true;
}

bool Parser::skip_like(const SeenValue& seen) {
  if (failed_ || seen.text.empty() || seen.depth != depth_ || seen.max_depth != limits_.max_depth ||
      seen.unbounded_skip != limits_.unbounded_skip)
    return false;
  const char* const a0 = seen.text.data();
  const char* const ae = a0 + seen.text.size();
  const char* a = a0;
  const char* b = p_;
  auto num = seen.numbers.begin();
  const auto nend = seen.numbers.end();
  for (;;) {
    // The run of equal bytes.
#if defined(__SSE2__)
    while (ae - a >= 16 && end_ - b >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      const auto differ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
      if (differ != 0) {
        a += std::countr_zero(differ);
        b += std::countr_zero(differ);
        break;
      }
      a += 16;
      b += 16;
    }
#endif
    while (a < ae && b < end_ && *a == *b) {
      ++a;
      ++b;
    }
    if (a == ae) {
      p_ = b;
      return true;
    }
    if (b == end_) return false;
    // A difference: only in a number of the seen text (or just after it, where the new one is
    // longer), and the new token starts where the seen one does.
    const auto i = static_cast<std::uint32_t>(a - a0);
    while (num != nend && num->end < i) ++num;
    if (num == nend || num->begin > i) return false;
    const char* t = b - (i - num->begin);
    const char* te = number_chars_end(b, end_);
    if (!same_form(num->form, t, te)) return false;
    a = a0 + num->end;
    b = te;
    ++num;
  }
}

// ---- chunked lists ------------------------------------------------------------------------

// A list in less text than this is read in one pass: it takes about a hundred microseconds, which a
// hand-off to the pool's workers (each of which may be off its core on a busy machine) can exceed.
// From here on the chunks pay: waking the workers takes some tens of microseconds.
constexpr std::size_t kMinFannedOutBytes = std::size_t{128} << 10;

std::vector<std::size_t> Parser::list_cuts(std::size_t chunk_bytes, std::size_t max_cuts) const {
  return list_cuts(chunk_bytes, max_cuts, kMinFannedOutBytes);
}

std::vector<std::size_t> Parser::list_cuts(std::size_t chunk_bytes, std::size_t max_cuts, std::size_t min_bytes) const {
  std::vector<std::size_t> cuts;
  const std::size_t remaining = static_cast<std::size_t>(end_ - p_);
  if (failed_ || chunk_bytes == 0 || remaining < std::max(2 * chunk_bytes, min_bytes)) return cuts;
  const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
  // The bytes that start every further element, and how a cut ends before them: laid out on
  // lines, a comma and a newline (which cannot stand inside a string, so every match is a
  // separator of some list); on one line, a comma and spaces.
  std::string pattern;
  const bool on_lines = *p_ == '\n';
  if (on_lines) {
    const char* s = p_ + 1;
    while (s < end_ && *s == ' ') ++s;
    if (s == end_ || (*s != '{' && *s != '[')) return cuts;
    pattern = ",\n";
    pattern.append(static_cast<std::size_t>(s - p_ - 1), ' ');
    pattern += *s;
  } else {
    const char* s = p_;
    while (s < end_ && *s == ' ') ++s;
    if (s == end_ || *s != '{') return cuts;
    const char* k = s + 1;
    while (k < end_ && *k == ' ') ++k;
    if (k == end_ || *k != '"') return cuts;
    constexpr std::ptrdiff_t kMaxKeyBytes = 64;
    const char* q = k + 1;
    while (q < end_ && q - k <= kMaxKeyBytes && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q == end_ || *q != '"') return cuts;
    pattern.assign(s, q + 1);
  }
  // The comma before a match of the one-line pattern, if only spaces stand between them.
  const auto comma_before = [&](std::size_t at) -> std::size_t {
    std::size_t b = at;
    while (b > offset() && text[b - 1] == ' ') --b;
    return b > offset() && text[b - 1] == ',' ? b - 1 : std::string_view::npos;
  };
  const std::size_t n_chunks = std::min(max_cuts + 1, remaining / chunk_bytes);
  const std::size_t step = remaining / n_chunks;
  std::size_t from = offset();
  for (std::size_t k = 1; k < n_chunks; ++k) {
    std::size_t at = text.find(pattern, std::max(from, offset() + k * step));
    if (!on_lines) {
      while (at != std::string_view::npos && comma_before(at) == std::string_view::npos)
        at = text.find(pattern, at + 1);
    }
    if (at == std::string_view::npos) break;
    cuts.push_back(on_lines ? at : comma_before(at));
    from = at + 1;
  }
  return cuts;
}

Parser Parser::fork(std::size_t offset, bool first) const {
  Parser q = *this;
  q.p_ = begin_ + std::min(offset, static_cast<std::size_t>(end_ - begin_));
  q.failed_ = false;
  q.error_ = Error{};
  q.helpers_ = nullptr;
  q.first_[static_cast<std::size_t>(depth_)] = first;
  return q;
}

void Parser::adopt(const Parser& fork) {
  p_ = fork.p_;
  depth_ = fork.depth_;
  key_end_ = fork.key_end_;
}

namespace detail {

// Chunks read by the pool: woken for the list, its threads start some tens of microseconds
// later, so a chunk is worth more than that to read.
constexpr std::size_t kChunkBytes = std::size_t{32} << 10;
constexpr std::size_t kMaxChunks = 64;
constexpr std::size_t kMinSeenFannedOutBytes = std::size_t{1} << 20;
// Chunks read by a parser's helpers, threads that are awake or waking already: smaller, so that
// threads which come late still find chunks left, from half the text the pool needs on.
constexpr std::size_t kHelpedChunkBytes = std::size_t{16} << 10;
constexpr std::size_t kMinHelpedBytes = std::size_t{64} << 10;

std::vector<std::size_t> chunk_cuts(const Parser& p, bool seen) {
  if (seen) return p.list_cuts(kChunkBytes, kMaxChunks - 1, kMinSeenFannedOutBytes);
  if (p.helpers() != nullptr) return p.list_cuts(kHelpedChunkBytes, kMaxChunks - 1, kMinHelpedBytes);
  return p.list_cuts(kChunkBytes, kMaxChunks - 1);
}

std::size_t read_chunks(Parser& p, std::size_t n_parts, ReadElement read, void* context,
                        const std::vector<std::size_t>& cuts) {
  pool::Helpers* const helpers = p.helpers();
  if (n_parts < 2 || cuts.size() + 1 != n_parts || (helpers == nullptr && pool::inside_task())) return 0;
  enum : unsigned char { kFailed, kAtCut, kEnded };
  std::vector<unsigned char> state(n_parts, kFailed);
  std::vector<std::optional<Parser>> ends(n_parts);
  const std::size_t start = p.offset();
  const auto read_chunk = [&](std::size_t c) {
    try {
      Parser q = p.fork(c == 0 ? start : cuts[c - 1], c == 0);
      const std::size_t stop = c < cuts.size() ? cuts[c] : std::numeric_limits<std::size_t>::max();
      for (;;) {
        const Next nx = q.next_element();
        if (nx == Next::Fail) return;
        if (nx == Next::End) {
          state[c] = kEnded;
          ends[c].emplace(std::move(q));
          return;
        }
        if (!read(context, q, c)) return;
        if (q.offset() == stop) {
          state[c] = kAtCut;
          return;
        }
        if (q.offset() > stop) return;
      }
    } catch (...) {
      // Read again in one pass, where the failure reaches the caller.
      state[c] = kFailed;
    }
  };
  if (helpers != nullptr) {
    helpers->for_index(n_parts, read_chunk);
  } else {
    pool::parallel_for_index(n_parts, read_chunk);
  }
  // Chunk 0 starts at the list's first element; a chunk that ends exactly at the next cut
  // shows that cut to separate two elements of this list, so the next chunk starts right too.
  for (std::size_t c = 0; c < n_parts; ++c) {
    if (state[c] == kEnded) {
      p.adopt(*ends[c]);
      return c + 1;
    }
    if (state[c] != kAtCut) return 0;
  }
  return 0;
}

}  // namespace detail

bool Parser::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail_at_offset(offset() + 1, "trailing characters");
  return true;
}

std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return std::string(kFoundNull);
    case nlohmann::json::value_t::boolean:
      return found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return found_integer(false, v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      return found_integer(i < 0, i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
    }
    case nlohmann::json::value_t::number_float:
      return found_float(json_float_text(v.get<double>()));
    case nlohmann::json::value_t::string:
      return found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return std::string(kFoundSequence);
    case nlohmann::json::value_t::object:
      return std::string(kFoundMap);
    default:
      return "value";
  }
}

bool value_type_error(const nlohmann::json& v, std::string_view expected, std::string& err) {
  err = invalid_type_text(describe_value(v), expected);
  return false;
}

Result<nlohmann::json> parse_generic(std::string_view text) {
  Parser p(text);
  nlohmann::json v;
  if (!p.read_generic(v) || !p.finish()) return std::unexpected(p.take_error());
  return v;
}

}  // namespace tl_support::json_read
