/*
 * Decodes one branch of a ROOT file into doubles, either as a jagged column (flat values plus end
 * offsets) or as one indexed element per entry. BranchReader fetches the baskets once and keeps
 * them. With a non-zero entry_offset_len, a basket is split into data and offset table and read as
 * packed arrays or streamed vectors; without it, streamed layouts are tried under several element
 * types before the bytes are taken as a fixed number of values per entry. Decoders append one
 * offset per entry and rely on a fresh JaggedCol already holding the leading 0.
 */
#include "root/branch_reader.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "compute/big_endian_lanes.hpp"
#include "root/basket.hpp"
#include "root/datasource.hpp"
#include "root/rbuffer.hpp"

namespace tl_root::branch_reader {

using error::fail;
using error::Result;
using rbuffer::load_be16;
using rbuffer::load_be32;
using rbuffer::load_be64;
using tree::LeafType;

namespace {

constexpr std::uint64_t kMaxVectorLen = 1000000;
constexpr const char* kVectorParse = "failed to parse ROOT-streamed std::vector<T> entry payload";

RootError deser(std::string m) { return RootError::deserialization(std::move(m)); }

// Reads one big-endian element as a double. Signed types go through the signed integer of their
// own width first, so that bytes FF FE as I16 give -2 and not 65534. 64-bit integers beyond 2^53
// may be rounded.
template <LeafType T>
inline double load_one(const std::uint8_t* p) noexcept {
  if constexpr (T == LeafType::F32) return static_cast<double>(std::bit_cast<float>(load_be32(p)));
  if constexpr (T == LeafType::F64) return std::bit_cast<double>(load_be64(p));
  if constexpr (T == LeafType::I32) return static_cast<double>(static_cast<std::int32_t>(load_be32(p)));
  if constexpr (T == LeafType::I64) return static_cast<double>(static_cast<std::int64_t>(load_be64(p)));
  if constexpr (T == LeafType::U32) return static_cast<double>(load_be32(p));
  if constexpr (T == LeafType::U64) return static_cast<double>(load_be64(p));
  if constexpr (T == LeafType::I16) return static_cast<double>(static_cast<std::int16_t>(load_be16(p)));
  if constexpr (T == LeafType::U16) return static_cast<double>(load_be16(p));
  if constexpr (T == LeafType::I8) return static_cast<double>(static_cast<std::int8_t>(p[0]));
  if constexpr (T == LeafType::U8) return static_cast<double>(p[0]);
  if constexpr (T == LeafType::Bool) return p[0] != 0 ? 1.0 : 0.0;
  return 0.0;
}

// m elements of type T from src into dst; the vector loops convert exactly as load_one does.
template <LeafType T>
void decode_run(double* __restrict dst, const std::uint8_t* __restrict src, std::uint64_t m) {
  constexpr std::size_t w = tree::leaf_width(T);
  namespace be = tl_compute::simd::big_endian;
  std::uint64_t i = 0;
  if constexpr (T == LeafType::F64) {
    i = be::f64_to_double(dst, src, m);
  } else if constexpr (T == LeafType::F32) {
    i = be::f32_to_double(dst, src, m);
  } else if constexpr (T == LeafType::I32) {
    i = be::i32_to_double(dst, src, m);
  }
  // The vector loops return how many elements they converted; this loop does the rest, and all of
  // them for types without a vector loop.
  for (; i < m; ++i) dst[i] = load_one<T>(src + i * w);
}

// Decoded through a small buffer, so that the (usually reserved) output is written once
// instead of being zero-filled first.
template <LeafType T>
void append_n(std::vector<double>& out, const std::uint8_t* p, std::uint64_t n) {
  constexpr std::size_t w = tree::leaf_width(T);
  constexpr std::uint64_t kChunk = 512;
  alignas(16) double tmp[kChunk];
  for (std::uint64_t off = 0; off < n; off += kChunk) {
    const std::uint64_t m = std::min(kChunk, n - off);
    decode_run<T>(tmp, p + off * w, m);
    out.insert(out.end(), tmp, tmp + m);
  }
}

// Appends n elements of type t read from p.
void append_elems(std::vector<double>& out, const std::uint8_t* p, std::uint64_t n, LeafType t) {
  // No bounds are checked here: callers must have shown that n elements lie within the buffer at
  // p. Other appends nothing, so values need not grow by n.
  switch (t) {
    case LeafType::F32:
      return append_n<LeafType::F32>(out, p, n);
    case LeafType::F64:
      return append_n<LeafType::F64>(out, p, n);
    case LeafType::I32:
      return append_n<LeafType::I32>(out, p, n);
    case LeafType::I64:
      return append_n<LeafType::I64>(out, p, n);
    case LeafType::U32:
      return append_n<LeafType::U32>(out, p, n);
    case LeafType::U64:
      return append_n<LeafType::U64>(out, p, n);
    case LeafType::I16:
      return append_n<LeafType::I16>(out, p, n);
    case LeafType::U16:
      return append_n<LeafType::U16>(out, p, n);
    case LeafType::I8:
      return append_n<LeafType::I8>(out, p, n);
    case LeafType::U8:
      return append_n<LeafType::U8>(out, p, n);
    case LeafType::Bool:
      return append_n<LeafType::Bool>(out, p, n);
    case LeafType::Other:
      return;
  }
}

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Entries of basket j: [first, next) from basket_entry, with the branch's entries past the end.
std::uint64_t basket_entries(const tree::BranchInfo& br, std::size_t j) {
  // With basket_entry 0, 100, 250 and 300 entries in the branch, basket 2 holds 50. Positions that
  // do not increase give 0 instead of a wrapped difference, and callers skip such a basket unread.
  const std::uint64_t first = j < br.basket_entry.size() ? br.basket_entry[j] : 0;
  const std::uint64_t next = j + 1 < br.basket_entry.size() ? br.basket_entry[j + 1] : br.entries;
  return next > first ? next - first : 0;
}

std::uint64_t total_bytes(const std::vector<cache::Basket>& baskets) {
  std::uint64_t s = 0;
  for (const auto& b : baskets) s += b->size();
  return s;
}

// Computes a * b + c and returns false on overflow, when out must not be used. The operands come
// from file data, and a wrapped result could pass a later bounds check.
bool checked_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  std::uint64_t m;
  if (__builtin_mul_overflow(a, b, &m)) return false;
  return !__builtin_add_overflow(m, c, &out);
}

// One streamed vector inside [s, e) of data: its header size and element count.
Result<std::pair<std::uint64_t, std::uint64_t>> parse_vector_entry(const std::uint8_t* data, std::uint64_t s,
                                                                   std::uint64_t e, std::uint64_t width) {
  const std::uint64_t size = e - s;
  if (size < 4) return fail(deser(kVectorParse));
  const std::uint32_t w = load_be32(data + s);
  // Two header forms are accepted. The plain one is a 4-byte element count. The counted one has a
  // flag bit in its first word, whose other bits give the number of bytes that follow, and holds
  // the element count at byte 6. Three 4-byte elements in counted form take 22 bytes: the first
  // word says 18, the header is 10, and (22 - 10) / 4 = 3.
  std::uint64_t header = 4, m = w;
  if (w & rbuffer::kByteCountFlag) {
    if (size < 10 || (w & 0xBFFFFFFFu) != size - 4) return fail(deser(kVectorParse));
    header = 10;
    m = load_be32(data + s + 6);
  }
  if ((size - header) % width != 0 || (size - header) / width != m) return fail(deser(kVectorParse));
  return std::pair{header, m};
}

// The streamed reading of every basket with candidate type t (no offset table).
Result<JaggedCol> read_streamed(const std::vector<cache::Basket>& baskets, const tree::BranchInfo& br, LeafType t) {
  // Entries lie end to end with no table, so each start depends on the length and width of the
  // vector before it. Any inconsistency is returned as an error, which jagged_streamed_candidates
  // takes as a reason to try the next type.
  const std::uint64_t width = tree::leaf_width(t);
  JaggedCol col;
  for (std::size_t j = 0; j < baskets.size(); ++j) {
    const std::uint64_t nj = basket_entries(br, j);
    if (nj == 0) continue;
    const auto& bytes = *baskets[j];
    const std::uint64_t len = bytes.size();
    const std::uint8_t* d = bytes.data();
    std::uint64_t p = 0;
    for (std::uint64_t i = 0; i < nj; ++i) {
      if (p > len || len - p < 4) return fail(deser("unsplit vector payload underflow (missing length)"));
      const std::uint32_t w = load_be32(d + p);
      std::uint64_t m = w, start = p + 4, chunk_end = 0;
      const bool counted = (w & rbuffer::kByteCountFlag) != 0;
      if (counted) {
        const std::uint64_t c = w & 0xBFFFFFFFu;
        if (c < 6 || c > len - p - 4) return fail(deser("unsplit vector payload underflow (streamed chunk)"));
        chunk_end = p + 4 + c;
        m = load_be32(d + p + 6);
        start = p + 10;
      }
      if (m > kMaxVectorLen) return fail(deser("unsplit vector length too large: " + std::to_string(m)));
      std::uint64_t elem_end;
      if (!checked_mul_add(m, width, start, elem_end)) return fail(deser("unsplit vector element overflow"));
      if (elem_end > len) return fail(deser("unsplit vector payload underflow (elements)"));
      // A counted chunk must end exactly where its elements do, which refuses a wrong width for a
      // non-empty vector: 3 elements with c = 18 fit width 4 (6 + 12) but not width 8 (6 + 24).
      if (counted && elem_end != chunk_end) return fail(deser(kVectorParse));
      append_elems(col.values, d + start, m, t);
      col.offsets.push_back(col.values.size());
      p = counted ? chunk_end : elem_end;
    }
    // Only zero padding may follow the last entry; other leftover bytes show that this candidate
    // does not describe the basket.
    for (std::uint64_t q = p; q < len; ++q) {
      if (d[q] != 0) return fail(deser("unsplit vector payload has trailing non-zero bytes"));
    }
  }
  return col;
}

}  // namespace

double decode_one_f64(const std::uint8_t* block, std::uint64_t pos, LeafType t) {
  std::vector<double> one;
  append_elems(one, block + pos, 1, t);
  return one.empty() ? 0.0 : one[0];
}

std::vector<double> decode_as_f64(const std::vector<cache::Basket>& baskets, LeafType t) {
  const std::uint64_t w = tree::leaf_width(t);
  std::vector<double> out;
  if (w == 0) return out;
  std::uint64_t cap = 0;
  // Each basket is rounded down separately, so a partial element at its end is dropped and never
  // joined to the next basket.
  for (const auto& b : baskets) cap += b->size() / w;
  out.reserve(cap);
  datasource::advise_huge_pages(out.data(), cap * sizeof(double));
  for (const auto& b : baskets) append_elems(out, b->data(), b->size() / w, t);
  return out;
}

// The declared type comes first because the streamed layout cannot tell types of equal width
// apart: data that parses as F32 parses as I32 too, and the first match is kept. U16 and U8 are
// tried only when declared.
std::vector<LeafType> leaf_type_candidates(LeafType t) {
  std::vector<LeafType> out{t};
  for (LeafType c : {LeafType::F32, LeafType::F64, LeafType::I32, LeafType::I64, LeafType::U32, LeafType::U64,
                     LeafType::I16, LeafType::I8, LeafType::Bool}) {
    if (c != t) out.push_back(c);
  }
  return out;
}

namespace {

// Reads n big-endian offsets of width w (2, 4 or 8) from p into out.
void load_offsets(const std::uint8_t* p, std::uint64_t n, std::uint64_t w, std::uint64_t* out) {
  if (w == 4) {
    std::uint64_t i = tl_compute::simd::big_endian::u32_to_u64(out, p, n);
    for (; i < n; ++i) out[i] = load_be32(p + 4 * i);
  } else if (w == 8) {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = load_be64(p + 8 * i);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = load_be16(p + 2 * i);
  }
}

// split_basket_payload_and_offsets into s, whose offset vector keeps its room for the next
// basket.
error::Status split_into(std::span<const std::uint8_t> basket, std::uint64_t n, std::uint64_t L, SplitBasket& s) {
  const std::uint64_t len = basket.size();
  const std::uint8_t* d = basket.data();
  auto ok_width = [](std::uint64_t q) { return q == 2 || q == 4 || q == 8; };
  std::uint64_t widths[2];
  std::size_t n_widths = 0;
  // L is read in two ways: as bits per offset (32 gives width 4) or as the byte size of the whole
  // table (40 with n = 10 also gives 4). With n = 4 and L = 32 the two differ, so widths 4 and 8
  // are tried in that order.
  if (L % 8 == 0 && ok_width(L / 8)) widths[n_widths++] = L / 8;
  if (n > 0 && L % n == 0 && ok_width(L / n) && (n_widths == 0 || widths[0] != L / n)) widths[n_widths++] = L / n;
  // The stored table is written with 32-bit offsets whatever fEntryOffsetLen says.
  if (n_widths == 0) widths[n_widths++] = 4;
  // Stored offsets need not start at 0, so the end of the data is the first offset plus data_len.
  // A first offset of 70 and 400 data bytes give 470, which the readers rebase to 400.
  auto data_end = [](std::uint64_t first, std::uint64_t dl, std::uint64_t& out) -> error::Status {
    if (__builtin_add_overflow(first, dl, &out)) return fail(deser("basket data end overflow"));
    return {};
  };
  for (std::size_t k = 0; k < n_widths; ++k) {
    const std::uint64_t w = widths[k];
    // Layout A: a counted table of n+1 offsets.
    std::uint64_t T;
    // n + 1 would wrap to 0 for the largest n. T includes the 4-byte count word: for n = 100 and w
    // = 4 it is 408, and the word 408 bytes before the end must be 101. Layout B looks 404 bytes
    // back for 100.
    if (n == UINT64_MAX || !checked_mul_add(n + 1, w, 4, T)) return fail(deser("offset table size overflow"));
    if (len >= T && load_be32(d + len - T) == n + 1) {
      s.data_len = len - T;
      s.offsets.resize(n + 1);
      load_offsets(d + len - T + 4, n + 1, w, s.offsets.data());
      // A zero in the last slot is treated as unset, and the end is derived from the data length.
      if (s.offsets.back() == 0) TL_ROOT_TRY(data_end(s.offsets[0], s.data_len, s.offsets.back()));
      return {};
    }
    // Layout B: a counted table of n offsets.
    if (!checked_mul_add(n, w, 4, T)) return fail(deser("offset table size overflow"));
    if (len >= T && load_be32(d + len - T) == n) {
      if (n == 0) return fail(deser("missing offset_0"));
      s.data_len = len - T;
      s.offsets.resize(n + 1);
      load_offsets(d + len - T + 4, n, w, s.offsets.data());
      TL_ROOT_TRY(data_end(s.offsets[0], s.data_len, s.offsets[n]));
      return {};
    }
  }
  // Layout C: an uncounted table filling the last L bytes.
  if (L >= 1 && L <= len && n > 0 && L % n == 0 && ok_width(L / n)) {
    s.data_len = len - L;
    s.offsets.resize(n + 1);
    load_offsets(d + s.data_len, n, L / n, s.offsets.data());
    TL_ROOT_TRY(data_end(s.offsets[0], s.data_len, s.offsets[n]));
    return {};
  }
  return fail(RootError::type_mismatch("unsupported fEntryOffsetLen=" + std::to_string(L) +
                                       " for n_entries=" + std::to_string(n)));
}

}  // namespace

Result<SplitBasket> split_basket_payload_and_offsets(std::span<const std::uint8_t> basket, std::uint64_t n,
                                                     std::uint64_t L) {
  SplitBasket s;
  TL_ROOT_TRY(split_into(basket, n, L, s));
  return s;
}

// Reads the baskets on the first call and answers later ones from baskets_. That is set only after
// every read has succeeded, so a failure keeps no partial list and the next call starts again. The
// returned vector copies shared handles, not the basket bytes.
Result<std::vector<cache::Basket>> BranchReader::get_or_read_all_baskets() {
  if (baskets_) return *baskets_;
  if (branch_.n_baskets > branch_.basket_seek.size()) {
    return fail(deser("branch '" + branch_.name + "' has " + std::to_string(branch_.n_baskets) + " baskets but " +
                      std::to_string(branch_.basket_seek.size()) + " basket positions"));
  }
  std::vector<cache::Basket> out;
  out.reserve(branch_.n_baskets);
  for (std::size_t j = 0; j < branch_.n_baskets; ++j) {
    TL_ROOT_ASSIGN(cache::Basket b, basket::read_basket_data_cached(file_, branch_.basket_seek[j], is_large_, cache_));
    out.push_back(std::move(b));
  }
  baskets_ = std::move(out);
  return *baskets_;
}

namespace {

// The common basket of plain arrays: every entry valid, holding whole elements and starting
// where the one before it ends. Decodes it as one run and appends its offsets; false (nothing
// appended) for any other basket, which takes the entry-by-entry reading.
bool append_packed(JaggedCol& col, const std::uint8_t* data, const SplitBasket& sb, std::uint64_t nj, LeafType t) {
  const std::uint64_t width = tree::leaf_width(t);
  // Byte-wide entries may be streamed vectors, which only the entry-by-entry reading tells.
  if (width <= 1) return false;
  const std::uint64_t* off = sb.offsets.data();
  // The mask and the shift replace division and need a width that is a power of two. With width 4
  // and offsets 70, 78, 78, 90 the steps are 8, 0 and 12 bytes, so 5 values are appended and the
  // new offsets are first + 2, first + 2 and first + 5.
  const std::uint64_t base = off[0], d = sb.data_len, mask = width - 1;
  // Offsets that never decrease (so none lies below the first), steps of whole elements, and
  // a last offset inside the data; tested without branches.
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < nj; ++i) {
    const std::uint64_t a = off[i], b = off[i + 1];
    bad |= static_cast<std::uint64_t>(b < a) | ((b - a) & mask);
  }
  if (bad != 0 || off[nj] - base > d) return false;
  const std::uint64_t shift = static_cast<std::uint64_t>(std::countr_zero(width));
  const std::uint64_t first = col.values.size();
  append_elems(col.values, data, (off[nj] - base) >> shift, t);
  constexpr std::uint64_t kChunk = 512;
  std::uint64_t tmp[kChunk];
  for (std::uint64_t lo = 0; lo < nj; lo += kChunk) {
    const std::uint64_t m = std::min(kChunk, nj - lo);
    for (std::uint64_t i = 0; i < m; ++i) tmp[i] = first + ((off[lo + i + 1] - base) >> shift);
    col.offsets.insert(col.offsets.end(), tmp, tmp + m);
  }
  return true;
}

}  // namespace

Result<JaggedCol> BranchReader::jagged_with_offset_table() {
  TL_ROOT_ASSIGN(const auto baskets, get_or_read_all_baskets());
  const LeafType t = branch_.leaf_type;
  const std::uint64_t width = tree::leaf_width(t);
  JaggedCol col;
  std::uint64_t cap = 0;
  for (const auto& b : baskets) cap += b->size() / width;
  col.values.reserve(cap);
  datasource::advise_huge_pages(col.values.data(), cap * sizeof(double));
  // The entry count comes from the branch description; capping it by the bytes actually read keeps
  // a huge count from deciding the allocation.
  col.offsets.reserve(std::min<std::uint64_t>(branch_.entries, total_bytes(baskets)) + 1);
  datasource::advise_huge_pages(col.offsets.data(), col.offsets.capacity() * sizeof(std::uint64_t));
  SplitBasket sb;
  for (std::size_t j = 0; j < baskets.size(); ++j) {
    const std::uint64_t nj = basket_entries(branch_, j);
    if (nj == 0) continue;
    const auto& bytes = *baskets[j];
    TL_ROOT_TRY(split_into(bytes, nj, branch_.entry_offset_len, sb));
    const std::uint64_t base = sb.offsets[0];
    const std::uint64_t d = sb.data_len;
    if (append_packed(col, bytes.data(), sb, nj, t)) continue;
    auto span_of = [&](std::uint64_t i) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
      const std::uint64_t s = sat_sub(sb.offsets[i], base), e = sat_sub(sb.offsets[i + 1], base);
      if (e > d || e < s) {
        return fail(deser("invalid entry offsets in basket: start=" + std::to_string(s) + " end=" + std::to_string(e) +
                          " data_len=" + std::to_string(d)));
      }
      return std::pair{s, e};
    };
    // Streamed vectors are recognised per basket. For wider elements, one entry whose size is not
    // a multiple of width is enough: three 4-byte values behind a 10-byte header take 22 bytes,
    // and 22 % 4 = 2.
    bool streamed = false;
    if (width > 1) {
      for (std::uint64_t i = 0; i < nj; ++i) {
        TL_ROOT_ASSIGN(const auto se, span_of(i));
        if ((se.second - se.first) % width != 0) {
          streamed = true;
          break;
        }
      }
    } else if (branch_.is_element) {
      // Every size is a multiple of 1, so for byte-wide elements the header of the first entry
      // decides instead: a counted vector of 3 bytes must be 13 bytes long, with 9 in its count
      // word and 3 at byte 6. The check in span_of keeps these reads inside the data.
      TL_ROOT_ASSIGN(const auto se, span_of(0));
      const std::uint64_t e0 = se.second;
      if (se.first == 0 && e0 >= 4) {
        const std::uint32_t w = load_be32(bytes.data());
        if (!(w & rbuffer::kByteCountFlag)) {
          streamed = e0 == std::uint64_t{w} + 4;
        } else {
          streamed = e0 >= 10 && (w & 0xBFFFFFFFu) == e0 - 4 && load_be32(bytes.data() + 6) == e0 - 10;
        }
      }
    }
    if (streamed) {
      for (std::uint64_t i = 0; i < nj; ++i) {
        TL_ROOT_ASSIGN(const auto se, span_of(i));
        TL_ROOT_ASSIGN(const auto hm, parse_vector_entry(bytes.data(), se.first, se.second, width));
        append_elems(col.values, bytes.data() + se.first + hm.first, hm.second, t);
        col.offsets.push_back(col.values.size());
      }
      continue;
    }
    // Plain arrays: entries that follow one another are decoded as one run.
    std::uint64_t run_start = 0, run_end = 0;
    for (std::uint64_t i = 0; i < nj; ++i) {
      TL_ROOT_ASSIGN(const auto se, span_of(i));
      if (se.first != run_end) {
        append_elems(col.values, bytes.data() + run_start, (run_end - run_start) / width, t);
        run_start = se.first;
      }
      run_end = se.second;
      // The current run is not decoded yet, so its pending elements are added to the size: 5
      // stored values and a run of 12 bytes at width 1 give 17.
      col.offsets.push_back(col.values.size() + (run_end - run_start) / width);
    }
    append_elems(col.values, bytes.data() + run_start, (run_end - run_start) / width, t);
  }
  return col;
}

// Parse errors under a candidate type are discarded; only errors from fetching the baskets are
// returned. An empty optional means that no type gave exactly branch_.entries vectors, and callers
// then fall back to fixed-size values.
Result<std::optional<JaggedCol>> BranchReader::jagged_streamed_candidates() {
  TL_ROOT_ASSIGN(const auto baskets, get_or_read_all_baskets());
  if (baskets.empty()) return std::optional<JaggedCol>{};
  for (const LeafType t : leaf_type_candidates(branch_.leaf_type)) {
    auto col = read_streamed(baskets, branch_, t);
    if (col && col->offsets.size() - 1 == branch_.entries) return std::optional<JaggedCol>{std::move(*col)};
  }
  return std::optional<JaggedCol>{};
}

Result<std::vector<double>> BranchReader::fixed_values() {
  TL_ROOT_ASSIGN(const auto baskets, get_or_read_all_baskets());
  return decode_as_f64(baskets, branch_.leaf_type);
}

namespace {

// Per-entry count k of the fixed-size fallback, refusing counts that do not divide.
Result<std::uint64_t> per_entry(const tree::BranchInfo& br, std::uint64_t N, std::uint64_t E) {
  // E must not be 0; both callers return earlier for a branch without entries. For N = 12 and E =
  // 5, k is 2 and 2 * 5 misses 12, so the decoding is refused.
  const std::uint64_t k = N == E ? 1 : N / E;
  if (N != k * E) {
    return fail(deser("branch '" + br.name + "' decoded to " + std::to_string(N) +
                      " values, not divisible by entries=" + std::to_string(E)));
  }
  // Entries without any value would make the result's size follow the entry count alone.
  if (k == 0) {
    return fail(deser("branch '" + br.name + "' decoded to 0 values for entries=" + std::to_string(E)));
  }
  return k;
}

}  // namespace

Result<JaggedCol> BranchReader::as_jagged_f64() {
  if (branch_.entry_offset_len != 0) return jagged_with_offset_table();
  if (branch_.entries == 0) return JaggedCol{};
  // The streamed reading goes first because the fixed one checks only that the count divides, and
  // so could take length words for values.
  TL_ROOT_ASSIGN(auto streamed, jagged_streamed_candidates());
  if (streamed) return std::move(*streamed);
  JaggedCol col;
  TL_ROOT_ASSIGN(col.values, fixed_values());
  const std::uint64_t E = branch_.entries;
  TL_ROOT_ASSIGN(const std::uint64_t k, per_entry(branch_, col.values.size(), E));
  col.offsets.resize(E + 1);
  for (std::uint64_t e = 0; e <= E; ++e) col.offsets[e] = e * k;
  return col;
}

Result<std::vector<double>> BranchReader::as_f64_indexed(std::uint64_t index, double fill) {
  auto pick = [&](const JaggedCol& col) {
    std::vector<double> out;
    out.reserve(col.offsets.size() - 1);
    for (std::size_t r = 0; r + 1 < col.offsets.size(); ++r) {
      const std::uint64_t s = col.offsets[r], n = col.offsets[r + 1] - s;
      out.push_back(index < n ? col.values[s + index] : fill);
    }
    return out;
  };
  if (branch_.entry_offset_len != 0) {
    TL_ROOT_ASSIGN(const JaggedCol col, jagged_with_offset_table());
    return pick(col);
  }
  if (branch_.entries == 0) return std::vector<double>{};
  TL_ROOT_ASSIGN(auto streamed, jagged_streamed_candidates());
  if (streamed) return pick(*streamed);
  TL_ROOT_ASSIGN(std::vector<double> values, fixed_values());
  const std::uint64_t N = values.size(), E = branch_.entries;
  // One value per entry makes the branch a scalar, where an index above 0 is an error; for fixed
  // arrays an index past the end gives fill instead.
  if (N == E) {
    if (index == 0) return values;
    return fail(RootError::type_mismatch("indexed access [" + std::to_string(index) +
                                         "] requested for scalar branch '" + branch_.name + "'"));
  }
  TL_ROOT_ASSIGN(const std::uint64_t k, per_entry(branch_, N, E));
  if (index >= k) return std::vector<double>(E, fill);
  std::vector<double> out(E);
  // With k = 3 and index = 1, entry 2 takes values[7].
  for (std::uint64_t e = 0; e < E; ++e) out[e] = values[e * k + index];
  return out;
}

}  // namespace tl_root::branch_reader
