// Number text of the JSON reader: the number tokens, their exact conversion to doubles and
// integers, and the reads of numbers and number lists.
#include "support/json_read.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "support/json_read_internal.hpp"

namespace tl_support::json_read {

using internal::describe_number;
using internal::is_digit;

namespace {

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

}  // namespace

// ---- number tokens ------------------------------------------------------------------------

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

// ---- number values ------------------------------------------------------------------------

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
  // Gathered in the parser's buffer and copied once the length is known: the rows of a matrix
  // are many short lists, each of which would otherwise grow step by step.
  std::vector<double>& buf = f64_scratch_;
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
  // Left empty, so that a fork of the parser copies none of it; a huge list leaves no huge
  // buffer behind.
  buf.clear();
  if (buf.capacity() > (std::size_t{1} << 16)) std::vector<double>().swap(buf);
  return true;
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

}  // namespace tl_support::json_read
