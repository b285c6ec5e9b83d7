#include "workflows/pharmacometrics/nonmem.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>

#include "support/pool.hpp"
#include "workflows/pharmacometrics/unicode_text.hpp"

namespace tl_inference::nonmem {
namespace {

using tl_core::validation_error;
namespace ut = tl_inference::unicode_text;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Splits at every comma and trims each piece; `cells` is reused between lines.
void split_cells(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      cells.push_back(ut::trim(line.substr(start)));
      return;
    }
    cells.push_back(ut::trim(line.substr(start, comma - start)));
    start = comma + 1;
  }
}

bool is_missing(std::string_view cell) { return cell.empty() || cell == "."; }

// IEEE-754 total order key: negative NaN first, positive NaN last.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Subject positions by ID text: open addressing over the positions in `ids`, which holds
// the texts (one cache miss per lookup where a node-based map takes several).
class SubjectTable {
 public:
  explicit SubjectTable(std::vector<std::string>& ids) : ids_(ids), slots_(64) {}

  // The position of `id`, appended to `ids` when it is new.
  std::size_t find_or_add(std::string_view id) {
    const std::size_t h = std::hash<std::string_view>{}(id);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == 0) break;
      if (s.hash == h && ids_[s.position - 1] == id) return s.position - 1;
    }
    ids_.emplace_back(id);
    if (2 * ids_.size() > slots_.size()) {
      std::vector<Slot> old(2 * slots_.size());
      old.swap(slots_);
      mask = slots_.size() - 1;
      for (const Slot& s : old)
        if (s.position != 0) place(s, mask);
    }
    place({h, ids_.size()}, mask);
    return ids_.size() - 1;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;  // 1-based; 0 marks an empty slot
  };

  void place(Slot s, std::size_t mask) {
    std::size_t i = s.hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  std::vector<std::string>& ids_;
  std::vector<Slot> slots_;
};

struct Columns {
  std::size_t id, time, dv;
  std::optional<std::size_t> amt, evid, mdv, cmt, rate;
};

std::optional<std::size_t> find_column(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

std::string line_error(std::size_t line, std::string_view column, std::string_view cell, const char* type) {
  return "line " + std::to_string(line) + ": cannot parse " + std::string(column) + " '" + std::string(cell) + "' as " +
         type;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (iequals(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits with an optional point and exponent; from_chars alone would also take
    // "nan(...)" and the words above in other spellings.
    const char c = s[0];
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Past the range: overflow reads as infinity, underflow as zero.
      const std::size_t e = s.find_first_of("eE");
      v = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-' ? 0.0
                                                                             : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

namespace {

// A data line as parsed, its ID still pointing into the text. Trivial, so that a large array of
// them is left for the parsing threads to write.
struct RawRow {
  const char* id_data;
  std::size_t id_size;
  double time, dv, amt, rate;
  std::uint8_t evid, mdv, cmt;

  std::string_view id() const { return {id_data, id_size}; }
};

// The first failure of a block of lines; the line number is made absolute once the lines of
// the blocks before it are known.
struct LineError {
  std::size_t line = 0;  // 1-based within the block
  bool missing_id = false;
  std::string_view column, cell;
  const char* type = "";
};

// A block's rows go to its own slots of one array, one slot per line (blank and comment lines
// leave the last slots unused).
struct Block {
  std::string_view text;
  std::size_t first_slot = 0, rows = 0, lines = 0;
  std::optional<LineError> error;
};

// Lines after the header are parsed in blocks of about this many bytes on the pool.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

void parse_block(const Columns& col, Block& out, RawRow* slots) {
  const std::string_view text = out.text;
  std::vector<std::string_view> cells;
  std::size_t pos = 0;
  const auto cell_at = [&](std::size_t c) -> std::string_view {
    return c < cells.size() ? cells[c] : std::string_view{};
  };
  const auto fail = [&](std::string_view name, std::string_view cell, const char* type) {
    out.error = LineError{out.lines, false, name, cell, type};
    return false;
  };
  const auto real = [&](std::size_t c, std::string_view name, double& v) {
    const std::string_view cell = cell_at(c);
    if (is_missing(cell)) {
      v = 0.0;
      return true;
    }
    const auto x = parse_f64(cell);
    if (!x) return fail(name, cell, "f64");
    v = *x;
    return true;
  };
  const auto integer = [&](std::size_t c, std::string_view name, std::uint8_t& v) {
    const std::string_view cell = cell_at(c);
    if (is_missing(cell)) {
      v = 0;
      return true;
    }
    const auto x = parse_u8(cell);
    if (!x) return fail(name, cell, "u8");
    v = *x;
    return true;
  };
  while (pos < text.size()) {
    // The next line without its line feed (and a carriage return before it).
    std::string_view line;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      std::size_t end = nl;
      if (end > pos && text[end - 1] == '\r') --end;
      line = text.substr(pos, end - pos);
      pos = nl + 1;
    }
    ++out.lines;
    const std::string_view trimmed = ut::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    split_cells(trimmed, cells);
    if (col.id >= cells.size()) {
      out.error = LineError{out.lines, true, {}, {}, ""};
      return;
    }
    RawRow r{};
    r.cmt = 1;
    r.id_data = cells[col.id].data();
    r.id_size = cells[col.id].size();
    if (!real(col.time, "TIME", r.time) || !real(col.dv, "DV", r.dv) || (col.amt && !real(*col.amt, "AMT", r.amt)) ||
        (col.rate && !real(*col.rate, "RATE", r.rate)) || (col.cmt && !integer(*col.cmt, "CMT", r.cmt)) ||
        (col.evid && !integer(*col.evid, "EVID", r.evid)) || (col.mdv && !integer(*col.mdv, "MDV", r.mdv)))
      return;
    if (!col.evid) r.evid = r.amt > 0.0 ? 1 : 0;
    if (!col.mdv) r.mdv = r.evid != 0 ? 1 : 0;
    slots[out.rows++] = r;
  }
}

// The rows of a CSV text and their stable order by (subject, time).
struct Parsed {
  std::unique_ptr<RawRow[]> rows;         // by slot
  std::vector<std::string> subject_ids;   // order of first appearance
  std::vector<std::uint32_t> subject_of;  // of each row's slot
  std::vector<std::uint32_t> order;       // slots of the rows, sorted
};

tl_core::Result<Parsed> parse_csv(std::string_view text) {
  if (text.empty()) return validation_error("empty CSV");
  std::size_t pos = text.find('\n');
  std::string_view header = text.substr(0, pos);
  if (pos == std::string_view::npos) {
    pos = text.size();
  } else {
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    ++pos;
  }
  std::vector<std::string_view> cells;
  split_cells(header, cells);
  std::vector<std::string> names;
  names.reserve(cells.size());
  for (std::string_view c : cells) names.push_back(ut::to_upper(c));

  Columns col{};
  {
    const auto id = find_column(names, "ID");
    if (!id) return validation_error("missing ID column");
    const auto time = find_column(names, "TIME");
    if (!time) return validation_error("missing TIME column");
    const auto dv = find_column(names, "DV");
    if (!dv) return validation_error("missing DV column");
    col = {*id,
           *time,
           *dv,
           find_column(names, "AMT"),
           find_column(names, "EVID"),
           find_column(names, "MDV"),
           find_column(names, "CMT"),
           find_column(names, "RATE")};
  }

  // Blocks end just after a line feed, so no line is split between two of them.
  const std::string_view body = text.substr(pos);
  std::vector<std::size_t> bounds{0};
  while (bounds.back() < body.size()) {
    std::size_t next = bounds.back() + kBlockBytes;
    if (next >= body.size()) {
      next = body.size();
    } else {
      const std::size_t nl = body.find('\n', next - 1);
      next = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    bounds.push_back(next);
  }
  const std::size_t n_blocks = bounds.size() - 1;
  const auto on_pool = [&](std::size_t n, auto&& f) {
    if (n_blocks <= 1) {
      for (std::size_t i = 0; i < n; ++i) f(i);
    } else {
      tl_support::pool::parallel_for_index(n, f);
    }
  };
  std::vector<Block> blocks(n_blocks);
  on_pool(n_blocks, [&](std::size_t b) {
    blocks[b].text = body.substr(bounds[b], bounds[b + 1] - bounds[b]);
    blocks[b].rows = static_cast<std::size_t>(std::count(blocks[b].text.begin(), blocks[b].text.end(), '\n')) + 1;
  });
  std::size_t slots = 0;
  for (Block& blk : blocks) {
    blk.first_slot = slots;
    slots += blk.rows;
    blk.rows = 0;
  }
  if (slots > std::numeric_limits<std::uint32_t>::max())
    return validation_error("too many lines: " + std::to_string(slots));
  Parsed p;
  p.rows.reset(new RawRow[slots]);
  on_pool(n_blocks, [&](std::size_t b) { parse_block(col, blocks[b], p.rows.get() + blocks[b].first_slot); });

  std::size_t line_no = 1, total = 0;
  for (const Block& blk : blocks) {
    if (blk.error) {
      const LineError& e = *blk.error;
      const std::size_t line = line_no + e.line;
      if (e.missing_id) return validation_error("line " + std::to_string(line) + ": missing ID field");
      return validation_error(line_error(line, e.column, e.cell, e.type));
    }
    line_no += blk.lines;
    total += blk.rows;
  }
  if (total == 0) return validation_error("no data records found");

  // Subjects in order of first appearance; rows of one subject usually follow each other, so
  // the previous row's subject is tried first.
  p.subject_of.resize(slots);
  SubjectTable positions(p.subject_ids);
  const RawRow* prev = nullptr;
  std::uint32_t prev_subject = 0;
  for (const Block& blk : blocks) {
    for (std::size_t i = blk.first_slot; i < blk.first_slot + blk.rows; ++i) {
      const RawRow& r = p.rows[i];
      if (prev == nullptr || r.id() != prev->id())
        prev_subject = static_cast<std::uint32_t>(positions.find_or_add(r.id()));
      p.subject_of[i] = prev_subject;
      prev = &r;
    }
  }

  // Stable order by (subject, time): rows counted out by subject in row order, then each
  // subject's rows sorted by time with the row index breaking ties.
  const std::size_t n_subjects = p.subject_ids.size();
  std::vector<std::size_t> start(n_subjects + 1, 0);
  for (const Block& blk : blocks)
    for (std::size_t i = blk.first_slot; i < blk.first_slot + blk.rows; ++i) ++start[p.subject_of[i] + 1];
  for (std::size_t s = 0; s < n_subjects; ++s) start[s + 1] += start[s];
  p.order.resize(total);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (const Block& blk : blocks)
      for (std::size_t i = blk.first_slot; i < blk.first_slot + blk.rows; ++i)
        p.order[fill[p.subject_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  const auto sort_subjects = [&](std::size_t lo, std::size_t hi) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> keys;
    for (std::size_t s = lo; s < hi; ++s) {
      std::uint32_t* first = p.order.data() + start[s];
      std::uint32_t* last = p.order.data() + start[s + 1];
      bool sorted = true;
      for (std::uint32_t* it = first; it + 1 < last && sorted; ++it)
        sorted = total_order_key(p.rows[it[0]].time) <= total_order_key(p.rows[it[1]].time);
      if (sorted) continue;
      keys.clear();
      for (std::uint32_t* it = first; it < last; ++it) keys.emplace_back(total_order_key(p.rows[*it].time), *it);
      std::sort(keys.begin(), keys.end());
      for (std::size_t k = 0; k < keys.size(); ++k) first[k] = keys[k].second;
    }
  };
  constexpr std::size_t kSubjectsPerTask = 1024;
  const std::size_t n_tasks = (n_subjects + kSubjectsPerTask - 1) / kSubjectsPerTask;
  if (n_tasks <= 1 || total < kBlockBytes / 8) {
    sort_subjects(0, n_subjects);
  } else {
    tl_support::pool::parallel_for_index(n_tasks, [&](std::size_t t) {
      sort_subjects(t * kSubjectsPerTask, std::min(n_subjects, (t + 1) * kSubjectsPerTask));
    });
  }
  return p;
}

}  // namespace

tl_core::Result<NonmemDataset> NonmemDataset::from_csv(std::string_view text) {
  Parsed p = TL_TRY(parse_csv(text));
  NonmemDataset ds;
  ds.records.reserve(p.order.size());
  for (std::uint32_t i : p.order) {
    const RawRow& r = p.rows[i];
    NonmemRecord rec;
    rec.id.assign(r.id());
    rec.time = r.time;
    rec.dv = r.dv;
    rec.amt = r.amt;
    rec.rate = r.rate;
    rec.evid = r.evid;
    rec.mdv = r.mdv;
    rec.cmt = r.cmt;
    ds.records.push_back(std::move(rec));
  }
  ds.subject_ids = std::move(p.subject_ids);
  for (std::size_t i = 0; i < ds.subject_ids.size(); ++i) ds.subject_index.emplace(ds.subject_ids[i], i);
  return ds;
}

tl_core::Result<NonmemObservations> observations_from_csv(std::string_view text) {
  Parsed p = TL_TRY(parse_csv(text));
  // The observations of consecutive stretches of the sorted rows, counted and then copied out
  // on the pool.
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  const std::size_t n = p.order.size(), stretches = (n + kStretch - 1) / kStretch;
  const auto is_obs = [&](std::uint32_t i) { return p.rows[i].evid == 0 && p.rows[i].mdv == 0; };
  std::vector<std::size_t> first(stretches + 1, 0);
  const auto on_pool = [&](auto&& f) {
    if (stretches <= 1) {
      for (std::size_t k = 0; k < stretches; ++k) f(k);
    } else {
      tl_support::pool::parallel_for_index(stretches, f);
    }
  };
  on_pool([&](std::size_t k) {
    std::size_t c = 0;
    for (std::size_t i = k * kStretch; i < std::min(n, (k + 1) * kStretch); ++i) c += is_obs(p.order[i]);
    first[k + 1] = c;
  });
  for (std::size_t k = 0; k < stretches; ++k) first[k + 1] += first[k];
  NonmemObservations out;
  out.obs.times.resize(first[stretches]);
  out.obs.dv.resize(first[stretches]);
  out.obs.subject_idx.resize(first[stretches]);
  on_pool([&](std::size_t k) {
    std::size_t at = first[k];
    for (std::size_t i = k * kStretch; i < std::min(n, (k + 1) * kStretch); ++i) {
      const std::uint32_t row = p.order[i];
      if (!is_obs(row)) continue;
      out.obs.times[at] = p.rows[row].time;
      out.obs.dv[at] = p.rows[row].dv;
      out.obs.subject_idx[at] = p.subject_of[row];
      ++at;
    }
  });
  out.subject_ids = std::move(p.subject_ids);
  return out;
}

ObservationData NonmemDataset::observation_data() const {
  ObservationData out;
  std::size_t n = 0;
  for (const NonmemRecord& r : records) n += r.evid == 0 && r.mdv == 0;
  out.times.reserve(n);
  out.dv.reserve(n);
  out.subject_idx.reserve(n);
  const NonmemRecord* last = nullptr;
  std::size_t last_idx = 0;
  for (const NonmemRecord& r : records) {
    if (r.evid != 0 || r.mdv != 0) continue;
    if (last == nullptr || last->id != r.id) last_idx = subject_index.find(r.id)->second;
    last = &r;
    out.times.push_back(r.time);
    out.dv.push_back(r.dv);
    out.subject_idx.push_back(last_idx);
  }
  return out;
}

}  // namespace tl_inference::nonmem
