/*
 * Reads and writes SAS transport files as a chain of 80-byte records. For reading, scan_xpt_bytes
 * walks the headers and yields views that point into the caller's bytes; read_xpt_bytes then
 * decodes each cell into owned values, while CellDecoder decodes a view in blocks of rows shared
 * between pool tasks and the calling thread. For writing, check_variables must pass before
 * append_member_header, because the header fields hold only four count digits and 16-bit lengths.
 * Each member's rows are then encoded and padded to a record boundary. The views, and a
 * CellDecoder built on one, need the underlying bytes to stay alive.
 */
#include "workflows/pharmacometrics/xpt.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/row_blocks.hpp"
#include "support/text.hpp"
#include "workflows/pharmacometrics/unicode_text.hpp"

namespace tl_inference::xpt {
namespace {

using tl_core::validation_error;
namespace ut = tl_inference::unicode_text;

constexpr std::size_t kRecord = 80;
constexpr std::size_t kNamestr = 140;
// Fixed 16-byte timestamp for each date field, so the output depends on the datasets alone and not
// on the clock.
constexpr std::string_view kDate = "01JAN26:00:00:00";
// Each full header constant must be exactly 80 bytes: the writer appends them unpadded, and the
// reader steps record by record.
constexpr std::string_view kLibraryHeader =
    "HEADER RECORD*******LIBRARY HEADER RECORD!!!!!!!000000000000000000000000000000  ";
constexpr std::string_view kMemberHeader =
    "HEADER RECORD*******MEMBER  HEADER RECORD!!!!!!!000000000000000001600000000140  ";
constexpr std::string_view kDescriptorHeader =
    "HEADER RECORD*******DSCRPTR HEADER RECORD!!!!!!!000000000000000000000000000000  ";
constexpr std::string_view kObsHeader =
    "HEADER RECORD*******OBS     HEADER RECORD!!!!!!!000000000000000000000000000000  ";
// Only the 41 bytes before the exclamation marks, since the variable count has to be inserted
// further on; append_member_header completes the record.
constexpr std::string_view kNamestrPrefix = "HEADER RECORD*******NAMESTR HEADER RECORD";
// Record kinds are told apart by their first 41 bytes (the 48-byte form when scanning data).
constexpr std::size_t kPrefix = 41;
constexpr std::size_t kFullPrefix = 48;

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it. Error 2 on "a.xpt" gives "a.xpt: No such file or directory (os error 2)".
std::string error_text(const std::string& path, int err) {
  return path + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The first 40 bytes of a record, cut on a character boundary, in quoted debug form.
std::string quote_start(std::string_view record) {
  const std::string lossy = ut::utf8_lossy(record);
  return tl_support::text::debug_quote(ut::prefix_on_boundary(lossy, 40));
}

bool starts_with(std::string_view record, std::string_view header, std::size_t n) {
  return record.size() >= n && record.substr(0, n) == header.substr(0, n);
}

// A text field: the text cut to `width` bytes on a character boundary, padded with spaces.
void put_text(std::string& out, std::string_view s, std::size_t width) {
  const std::string_view cut = ut::prefix_on_boundary(s, width);
  out.append(cut);
  out.append(width - cut.size(), ' ');
}

// Big-endian, keeping just the low 16 bits: 300 becomes 01 2C. Larger values would wrap silently,
// so variable counts and lengths must have gone through check_variables.
void put_u16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Pads relative to the start of the whole buffer, so it is correct only when everything before the
// current section already ends on a record boundary.
void pad_record(std::string& out) {
  const std::size_t rem = out.size() % kRecord;
  if (rem != 0) out.append(kRecord - rem, ' ');
}

std::uint64_t get_u16(const std::uint8_t* p) { return (std::uint64_t{p[0]} << 8) | p[1]; }

std::string field(std::string_view record, std::size_t from, std::size_t to) {
  return std::string(ut::trim(ut::utf8_lossy(record.substr(from, to - from))));
}

// Reading position over the file's bytes. record() checks the remaining size and leaves the
// position alone on failure, whereas skip() checks nothing: callers must compare with left()
// first, as moving past the end would make left() wrap around to a huge value.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  tl_core::Result<std::string_view> record() {
    if (left() < kRecord)
      return validation_error("unexpected end of file at offset " + std::to_string(pos_) + " (need 80 bytes, have " +
                              std::to_string(left()) + ")");
    const std::string_view r = as_text(bytes_.subspan(pos_, kRecord));
    pos_ += kRecord;
    return r;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::string length_error(const XptVariable& v) {
  return v.var_type == XptVarType::Numeric
             ? "variable '" + v.name + "': numeric length must be between 2 and 8, got " + std::to_string(v.length)
             : "variable '" + v.name + "': character length must be between 1 and 65535, got " +
                   std::to_string(v.length);
}

// A numeric cell needs its sign and exponent byte plus at least one fraction byte, because
// decode_numeric takes a nonzero first byte with a zero fraction as missing. The upper limit of 8
// is the size of the buffers that encode_number and decode_numeric copy through. Text lengths must
// fit the 16-bit descriptor field.
bool length_ok(const XptVariable& v) {
  // A zero-length text would let a file name cells without bytes, and so without bound.
  return v.var_type == XptVarType::Numeric ? v.length >= 2 && v.length <= 8 : v.length >= 1 && v.length <= 65535;
}

std::string_view type_name(XptVarType t) { return t == XptVarType::Numeric ? "Numeric" : "Character"; }

}  // namespace

std::string debug_value(const XptValue& v) {
  if (const double* x = std::get_if<double>(&v)) {
    std::string s = tl_support::fmt_float(*x);
    if (std::isfinite(*x) && s.find('.') == std::string::npos) s += ".0";
    return "Numeric(" + s + ")";
  }
  if (std::holds_alternative<XptMissing>(v)) return "Missing";
  return "Character(" + tl_support::text::debug_quote(std::get<std::string>(v)) + ")";
}

namespace {

// The IBM encoding as a 64-bit word, byte 0 most significant; local, so that the writer's
// per-cell loop inlines it.
inline std::uint64_t ibm_word(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const bool negative = (bits >> 63) != 0;
  const auto e = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t f = bits & ((std::uint64_t{1} << 52) - 1);
  if (e == 0x7FF && f != 0) return std::uint64_t{0x2E} << 56;  // NaN
  if ((bits << 1) == 0) return 0;                              // zero of either sign
  const std::uint64_t out_of_range = std::uint64_t{negative ? 0xAEu : 0x2Eu} << 56;
  // Subnormals (e == 0) lie far below the smallest IBM magnitude, so they share the path of the
  // infinities and take the signed missing code.
  if (e == 0 || e == 0x7FF) return out_of_range;
  // The implicit leading 1 goes to bit 55, the top of the 56-bit fraction. The shift by 3 leaves
  // three zero bits at the bottom, so the later right shift of at most 3 loses no precision.
  std::uint64_t m = (f << 3) | (std::uint64_t{1} << 55);
  const int k = e - 1022;
  // Integer division truncates toward zero, so the two signs need separate forms to round up: k =
  // 5 gives 2, k = -5 gives -1.
  const int q = k >= 0 ? (k + 3) / 4 : -((-k) / 4);  // ceil(k / 4)
  const int big_e = 64 + q;
  // The exponent field has seven bits; a value outside 0 to 127 would spill into the sign bit.
  if (big_e < 0 || big_e > 127) return out_of_range;
  m >>= (4 * q - k);
  return (static_cast<std::uint64_t>(big_e | (negative ? 0x80 : 0)) << 56) | m;
}

}  // namespace

std::array<std::uint8_t, 8> ieee_to_ibm(double x) {
  const std::uint64_t w = std::byteswap(ibm_word(x));
  std::array<std::uint8_t, 8> out{};
  std::memcpy(out.data(), &w, 8);
  return out;
}

// Leading spaces are kept. A cell of nothing but spaces gives an empty string, which is also how a
// missing text written by encode_missing reads back.
std::string decode_character(const std::uint8_t* b, std::size_t length) {
  const std::string_view raw(reinterpret_cast<const char*>(b), length);
  std::size_t end = raw.size();
  while (end > 0 && raw[end - 1] == ' ') --end;
  return std::string(ut::trim_end(ut::utf8_lossy(raw.substr(0, end))));
}

// Splits the columns by type, allocates the output arrays and starts the pool tasks. The member is
// held by reference, so it must outlive the decoder. 10000 rows make 3 blocks, the last one partly
// filled.
CellDecoder::CellDecoder(const XptMemberView& m) : m_(m) {
  for (std::size_t j = 0; j < m.variables.size(); ++j)
    (m.variables[j].var_type == XptVarType::Numeric ? numeric_vars_ : character_vars_).push_back(j);
  // Left uninitialised: every cell is written before it is read, by the thread decoding its block.
  numbers_.reset(new double[m.n_rows * numeric_vars_.size()]);
  repeats_.reset(new std::uint8_t[m.n_rows * character_vars_.size()]);
  n_blocks_ = (m.n_rows + kBlockRows - 1) / kBlockRows;
  // make_unique value-initialises the array, so every block starts in state 0, waiting.
  state_ = std::make_unique<std::atomic<std::uint8_t>[]>(n_blocks_);
  // With fewer than four blocks no task is started and tasks_ stays 0; wait_block then decodes
  // each block on the calling thread.
  if (n_blocks_ < 4) return;
  tasks_ = std::min(tl_support::pool::num_threads(), n_blocks_ - 1);
  TL_POOL_TSAN_RELEASE(this);
  for (std::size_t t = 0; t < tasks_; ++t) {
    tl_support::pool::arena().enqueue([this] {
      TL_POOL_TSAN_ACQUIRE(this);
      // Blocks in order, ahead of the caller; one the caller took already is skipped.
      while (!stop_.load(std::memory_order_relaxed)) {
        // The counter only proposes a block. The exchange on state_ decides who decodes it, so
        // relaxed ordering is enough here.
        const std::size_t b = next_.fetch_add(1, std::memory_order_relaxed);
        if (b >= n_blocks_) break;
        claim_and_decode(b);
      }
      TL_POOL_TSAN_RELEASE(this);
      finished_.fetch_add(1, std::memory_order_release);
      finished_.notify_all();
    });
  }
}

// The tasks use this object and its arrays, so destruction has to wait until each one has counted
// itself in finished_. stop_ is checked only between blocks: a block in progress is completed
// first.
CellDecoder::~CellDecoder() {
  stop_.store(true, std::memory_order_relaxed);
  for (std::size_t done = finished_.load(std::memory_order_acquire); done < tasks_;
       done = finished_.load(std::memory_order_acquire))
    finished_.wait(done, std::memory_order_acquire);
  TL_POOL_TSAN_ACQUIRE(this);
}

// Fills this block's own slice of both arrays, so different blocks can be decoded at the same time
// without sharing an element. With 2 numeric columns, block 1 starts at numbers_[8192].
void CellDecoder::decode(std::size_t block) {
  const std::size_t lo = block * kBlockRows, hi = std::min(m_.n_rows, lo + kBlockRows);
  const std::size_t nn = numeric_vars_.size(), nc = character_vars_.size();
  double* num = numbers_.get() + lo * nn;
  std::uint8_t* rep = repeats_.get() + lo * nc;
  for (std::size_t r = lo; r < hi; ++r) {
    for (std::size_t j : numeric_vars_) {
      const auto x = decode_numeric(m_.cell(r, j), static_cast<std::size_t>(m_.variables[j].length));
      *num++ = x ? *x : std::numeric_limits<double>::quiet_NaN();
    }
    // The comparison uses the raw file bytes, not decoded output, so the first row of a block can
    // look at the last row of the preceding block without waiting for it. Row 0 has no predecessor
    // and gets 0.
    for (std::size_t j : character_vars_)
      *rep++ = r > 0 && std::memcmp(m_.cell(r, j), m_.cell(r - 1, j), m_.variables[j].length) == 0 ? 1 : 0;
  }
}

// The exchange from 0 to 1 lets exactly one thread decode a block; the others get false. The
// release store of 2 comes after the cells are written, so a thread that reads 2 with acquire also
// sees them.
bool CellDecoder::claim_and_decode(std::size_t block) {
  std::uint8_t expected = 0;
  if (!state_[block].compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  decode(block);
  state_[block].store(2, std::memory_order_release);
  state_[block].notify_all();
  return true;
}

// A failed claim means another thread holds the block, and that thread runs it to completion, so
// the wait ends. The loop reads the state again after each wake-up.
void CellDecoder::wait_block(std::size_t block) {
  if (state_[block].load(std::memory_order_acquire) == 2) return;
  if (claim_and_decode(block)) return;
  for (std::uint8_t s = state_[block].load(std::memory_order_acquire); s != 2;
       s = state_[block].load(std::memory_order_acquire))
    state_[block].wait(s, std::memory_order_acquire);
}

// Parses the headers strictly in file order and returns one view per member. Fewer than 80 bytes
// left after a member are ignored, and a blank record where a member header could stand ends the
// scan.
tl_core::Result<std::vector<XptMemberView>> scan_xpt_bytes(std::span<const std::uint8_t> bytes) {
  Cursor cur(bytes);
  std::string_view rec = TL_TRY(cur.record());
  if (!starts_with(rec, kLibraryHeader, kPrefix))
    return validation_error("not a valid SAS Transport file: expected library header, got " + quote_start(rec));
  TL_TRY(cur.record());
  TL_TRY(cur.record());

  std::vector<XptMemberView> members;
  while (cur.left() >= kRecord) {
    const std::size_t start = cur.pos();
    rec = TL_TRY(cur.record());
    if (!starts_with(rec, kMemberHeader, kPrefix)) {
      if (ut::trim(rec).empty()) break;
      return validation_error("expected member header at offset " + std::to_string(start) + ", got " +
                              quote_start(rec));
    }
    rec = TL_TRY(cur.record());
    if (!starts_with(rec, kDescriptorHeader, kPrefix))
      return validation_error("expected descriptor header, got " + quote_start(rec));
    XptMemberView m;
    rec = TL_TRY(cur.record());
    m.name = field(rec, 8, 16);
    rec = TL_TRY(cur.record());
    m.label = field(rec, 32, 72);

    rec = TL_TRY(cur.record());
    if (!starts_with(rec, kNamestrPrefix, kPrefix))
      return validation_error("expected namestr header, got " + quote_start(rec));
    // The count occupies four characters at offset 54, so it cannot exceed 9999 and the size
    // computed from it cannot overflow. A leading '+' is accepted; an empty field or any other
    // character is rejected before count is used.
    const std::string count_text(ut::trim(rec.substr(54, 4)));
    std::string_view digits = count_text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::size_t count = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!ok)
      return validation_error("cannot parse variable count from namestr header: " +
                              tl_support::text::debug_quote(count_text));
    // Descriptors are packed without gaps and only the whole block is padded: 3 variables take 420
    // bytes, rounded up to 480. Checking the block against left() keeps the raw descriptor pointer
    // below within the input.
    const std::size_t block = (count * kNamestr + kRecord - 1) / kRecord * kRecord;
    if (cur.left() < block)
      return validation_error("truncated namestr block: need " + std::to_string(block) + " bytes at offset " +
                              std::to_string(cur.pos()) + ", have " + std::to_string(cur.left()));
    const std::uint8_t* ns = bytes.data() + cur.pos();
    for (std::size_t i = 0; i < count; ++i, ns += kNamestr) {
      const std::string_view text(reinterpret_cast<const char*>(ns), kNamestr);
      XptVariable v;
      const std::uint64_t type = get_u16(ns);
      if (type != 1 && type != 2)
        return validation_error("unknown variable type " + std::to_string(type) + " in namestr");
      v.var_type = type == 1 ? XptVarType::Numeric : XptVarType::Character;
      v.length = get_u16(ns + 4);
      v.name = field(text, 8, 16);
      v.label = field(text, 16, 56);
      // The format is its name followed by the width and decimals stored beside it
      // ("BEST" 12 0 reads as BEST12, "" 8 2 as 8.2), as other readers show it.
      v.format = field(text, 56, 64);
      const std::uint64_t width = get_u16(ns + 64), decimals = get_u16(ns + 66);
      if (width > 0 || decimals > 0) v.format += std::to_string(width);
      if (decimals > 0) v.format += "." + std::to_string(decimals);
      // A numeric length of 0 is taken as the full 8 bytes; this must come before length_ok, which
      // would reject it.
      if (v.var_type == XptVarType::Numeric && v.length == 0) v.length = 8;
      if (!length_ok(v)) return validation_error(length_error(v));
      // Offsets are rebuilt by summing the lengths, and the position stored in the descriptor is
      // not read. Lengths 8, 3 and 8 give offsets 0, 8 and 11 and a row width of 19.
      m.offsets.push_back(m.row_width);
      m.row_width += v.length;
      m.variables.push_back(std::move(v));
    }
    cur.skip(block);
    rec = TL_TRY(cur.record());
    if (!starts_with(rec, kObsHeader, kPrefix))
      return validation_error("expected observation header, got " + quote_start(rec));

    // The observation area ends at a record boundary holding a member header followed by a
    // descriptor header (the next member), or at the end of the file.
    const std::size_t obs_start = cur.pos();
    std::size_t obs_end = bytes.size();
    // Both headers are required, so data that merely resembles a member header does not end the
    // area by itself. Moving in whole records works because the area starts on a record boundary.
    for (std::size_t p = obs_start; p + 2 * kRecord <= bytes.size(); p += kRecord) {
      const std::string_view a = as_text(bytes.subspan(p, kFullPrefix));
      const std::string_view b = as_text(bytes.subspan(p + kRecord, kFullPrefix));
      if (a == kMemberHeader.substr(0, kFullPrefix) && b == kDescriptorHeader.substr(0, kFullPrefix)) {
        obs_end = p;
        break;
      }
    }
    m.observations = bytes.data() + obs_start;
    // A member without variables has width 0; it keeps n_rows at 0 and avoids a division by zero.
    if (m.row_width > 0) {
      const std::size_t area = obs_end - obs_start;
      // The division counts padding as rows, so blank rows are taken off the end, but only those
      // that start within the last 79 bytes, the most that padding can fill. Three 8-byte rows in
      // one record first count as 10; rows 10 down to 4 are blank and go, leaving 3.
      m.n_rows = area / m.row_width;
      // Only the spaces filling the last record are padding.
      while (m.n_rows > 0 && area - (m.n_rows - 1) * m.row_width < kRecord) {
        const std::uint8_t* row = m.observations + (m.n_rows - 1) * m.row_width;
        bool blank = true;
        for (std::size_t i = 0; i < m.row_width && blank; ++i) blank = row[i] == ' ';
        if (!blank) break;
        --m.n_rows;
      }
    }
    cur.skip(obs_end - obs_start);
    members.push_back(std::move(m));
  }
  return members;
}

// Decodes each cell into owned values, so the result does not depend on `bytes` afterwards. Only
// numeric cells can become XptMissing; a blank text becomes an empty string.
tl_core::Result<std::vector<XptDataset>> read_xpt_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<XptMemberView> views = TL_TRY(scan_xpt_bytes(bytes));
  std::vector<XptDataset> out;
  out.reserve(views.size());
  for (XptMemberView& m : views) {
    XptDataset ds;
    ds.name = std::move(m.name);
    ds.label = std::move(m.label);
    ds.data.resize(m.n_rows);
    for (std::size_t r = 0; r < m.n_rows; ++r) {
      std::vector<XptValue>& row = ds.data[r];
      row.reserve(m.variables.size());
      for (std::size_t j = 0; j < m.variables.size(); ++j) {
        const XptVariable& v = m.variables[j];
        if (v.var_type == XptVarType::Character) {
          row.emplace_back(decode_character(m.cell(r, j), v.length));
        } else if (const auto x = decode_numeric(m.cell(r, j), v.length)) {
          row.emplace_back(*x);
        } else {
          row.emplace_back(XptMissing{});
        }
      }
    }
    // Moved only after the row loop, which still needs the types and lengths.
    ds.variables = std::move(m.variables);
    out.push_back(std::move(ds));
  }
  return out;
}

// 0 stays 0, 80 stays 80 and 81 becomes 160.
std::size_t padded_size(std::size_t n) { return (n + kRecord - 1) / kRecord * kRecord; }

tl_core::Status check_variables(const XptDataset& ds) {
  const std::size_t nvar = ds.variables.size();
  if (nvar > 9999)
    return validation_error("dataset '" + ds.name + "': at most 9999 variables can be written, got " +
                            std::to_string(nvar));
  for (const XptVariable& v : ds.variables)
    if (!length_ok(v)) return validation_error(length_error(v));
  return {};
}

// Three records: the header, 40 bytes of identification with 24 spaces and a date, then a date
// with 64 spaces.
void append_library_header(std::string& out) {
  out.append(kLibraryHeader);
  out.append("SAS     SAS     SASLIB  9.4     X64_10HO");
  out.append(24, ' ');
  out.append(kDate);
  out.append(kDate);
  out.append(64, ' ');
}

// Expects `out` to end on a record boundary and leaves it on one, ready for the rows. Field widths
// must add up to 80 per record, and the positions must agree with those scan_xpt_bytes reads, such
// as the name at 8 and the label at 32.
void append_member_header(std::string& out, const XptDataset& ds) {
  const std::size_t nvar = ds.variables.size();
  out.append(kMemberHeader);
  out.append(kDescriptorHeader);
  out.append("SAS     ");
  put_text(out, ds.name, 8);
  out.append("SASDATA 9.4     X64_10HO");
  out.append(24, ' ');
  out.append(kDate);
  out.append(kDate);
  out.append(16, ' ');
  put_text(out, ds.label, 40);
  out.append(8, ' ');

  char count[5];
  std::snprintf(count, sizeof count, "%04zu", nvar % 10000);
  out.append(kNamestrPrefix);
  out.append("!!!!!!!000000");
  out.append(count, 4);
  out.append("00000000000000000000  ");

  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < nvar; ++i) {
    const XptVariable& v = ds.variables[i];
    put_u16(out, v.var_type == XptVarType::Numeric ? 1 : 2);
    put_u16(out, 0);
    put_u16(out, v.length);
    put_u16(out, i + 1);
    put_text(out, v.name, 8);
    put_text(out, v.label, 40);
    // The format text goes entirely into the name field and its width and decimals are written as
    // zero, so the reader adds no number to it: "8.2" reads back as "8.2".
    put_text(out, v.format, 8);
    out.append(8, '\0');  // format length, decimals, justification, filler
    out.append(8, ' ');   // input format name
    out.append(4, '\0');  // input format length and decimals
    // The cell's position in the row, as four big-endian bytes.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((offset >> s) & 0xFF));
    out.append(52, '\0');
    offset += v.length;
  }
  pad_record(out);
  out.append(kObsHeader);
}

// Keeps the leading bytes, dropping the low end of the fraction: 1.0 in 3 bytes is 41 10 00. The
// first hexadecimal digit of a nonzero number's fraction is nonzero, so even a 2-byte cell is not
// mistaken for a missing value.
void encode_number(double x, std::size_t length, std::uint8_t* dst) {
  const auto ibm = ieee_to_ibm(x);
  std::memcpy(dst, ibm.data(), length);
}

void ibm_in_place(std::uint8_t* rows, std::size_t n_rows, std::size_t width, std::span<const std::size_t> offsets) {
  const auto convert = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      std::uint8_t* row = rows + r * width;
      for (std::size_t off : offsets) {
        double x = 0.0;
        // Copied through memcpy because a cell can start at any byte offset in a row. A NaN
        // becomes '.' followed by seven zero bytes, the same as encode_missing writes for an
        // 8-byte number.
        std::memcpy(&x, row + off, 8);
        const std::uint64_t w = std::byteswap(ibm_word(x));
        std::memcpy(row + off, &w, 8);
      }
    }
  };
  tl_support::pool::for_row_blocks(n_rows, tl_support::pool::row_blocks(n_rows, offsets.size()), convert);
}

void encode_missing(XptVarType type, std::size_t length, std::uint8_t* dst) {
  if (type == XptVarType::Numeric) {
    dst[0] = '.';
    std::memset(dst + 1, 0, length - 1);
  } else {
    std::memset(dst, ' ', length);
  }
}

// The cut counts bytes, not characters, and shorter text is filled with spaces: "ab" in 4 bytes is
// "ab  ".
void encode_text(std::string_view s, std::size_t length, std::uint8_t* dst) {
  const std::size_t n = std::min(s.size(), length);
  std::memcpy(dst, s.data(), n);
  std::memset(dst + n, ' ', length - n);
}

namespace {

// The whole file, built in one buffer of its final size.
tl_core::Result<std::string> write_xpt_text(std::span<const XptDataset> datasets) {
  // Three library records, then per member six header records plus the padded descriptors and
  // rows. Two 8-byte variables and 3 rows give 240 + 480 + 320 + 80 = 1120. Lengths are not yet
  // checked here, so each is capped to keep a bad one from inflating the sum.
  std::size_t total = 3 * kRecord;
  for (const XptDataset& ds : datasets) {
    std::size_t width = 0;
    for (const XptVariable& v : ds.variables)
      width += static_cast<std::size_t>(std::min<std::uint64_t>(v.length, 65536));
    total += 6 * kRecord + padded_size(ds.variables.size() * kNamestr) + padded_size(ds.data.size() * width);
  }
  std::string out;
  // The total serves only to reserve memory; above 4 GiB the buffer grows as rows are added.
  if (total <= (std::size_t{1} << 32)) out.reserve(total);
  append_library_header(out);

  for (const XptDataset& ds : datasets) {
    TL_TRY(check_variables(ds));
    const std::size_t nvar = ds.variables.size();
    append_member_header(out, ds);
    std::size_t width = 0;
    for (const XptVariable& v : ds.variables) width += static_cast<std::size_t>(v.length);
    for (std::size_t r = 0; r < ds.data.size(); ++r) {
      const std::vector<XptValue>& row = ds.data[r];
      if (row.size() != nvar)
        return validation_error("row " + std::to_string(r) + " has " + std::to_string(row.size()) + " values but " +
                                std::to_string(nvar) + " variables defined");
      const std::size_t at = out.size();
      out.resize(at + width);
      // Taken again for each row, since the resize may have moved the buffer.
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
      for (std::size_t j = 0; j < nvar; ++j) {
        const XptVariable& v = ds.variables[j];
        const XptValue& val = row[j];
        const auto len = static_cast<std::size_t>(v.length);
        // Tested before the type check because a missing value fits either kind of variable.
        if (std::holds_alternative<XptMissing>(val)) {
          encode_missing(v.var_type, len, dst);
        } else {
          const bool numeric = std::holds_alternative<double>(val);
          if (numeric != (v.var_type == XptVarType::Numeric))
            return validation_error("type mismatch at row " + std::to_string(r) + " col " + std::to_string(j) +
                                    ": value is " + debug_value(val) + " but variable '" + v.name + "' is " +
                                    std::string(type_name(v.var_type)));
          if (numeric) {
            encode_number(std::get<double>(val), len, dst);
          } else {
            encode_text(std::get<std::string>(val), len, dst);
          }
        }
        dst += len;
      }
    }
    pad_record(out);
  }
  return out;
}

}  // namespace

tl_core::Result<std::vector<std::uint8_t>> write_xpt_bytes(std::span<const XptDataset> datasets) {
  const std::string text = TL_TRY(write_xpt_text(datasets));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

tl_core::Result<tl_support::mapped_file::MappedFile> map_file(const std::string& path) {
  auto file = tl_support::mapped_file::MappedFile::open(path);
  if (!file) return tl_core::fail(tl_core::Error::io(path + ": " + file.error().message));
  return std::move(*file);
}

// The mapping lives until decoding has finished and can then be released, as the datasets own
// their contents.
tl_core::Result<std::vector<XptDataset>> read_xpt(const std::string& path) {
  const tl_support::mapped_file::MappedFile file = TL_TRY(map_file(path));
  return read_xpt_bytes(file.bytes());
}

tl_core::Status write_file(const std::string& path, std::span<const std::string_view> parts) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl_core::fail(tl_core::Error::io(error_text(path, errno)));
  for (const std::string_view bytes : parts) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may accept only part of the data, so the loop continues from `done`; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        return tl_core::fail(tl_core::Error::io(error_text(path, err)));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // operation.
  if (::close(fd) != 0) return tl_core::fail(tl_core::Error::io(error_text(path, errno)));
  return {};
}

// Encoding finishes before the file is opened, so invalid datasets leave an existing file at
// `path` untouched instead of truncated.
tl_core::Status write_xpt(const std::string& path, std::span<const XptDataset> datasets) {
  const std::string bytes = TL_TRY(write_xpt_text(datasets));
  const std::string_view part = bytes;
  return write_file(path, {&part, 1});
}

}  // namespace tl_inference::xpt
