#include "workflows/pharmacometrics/nonmem.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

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

tl_core::Result<NonmemDataset> NonmemDataset::from_csv(std::string_view text) {
  if (text.empty()) return validation_error("empty CSV");
  std::size_t pos = 0;
  // Next line without its line feed (and a carriage return before it); false at the end.
  const auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
      return true;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    line = text.substr(pos, end - pos);
    pos = nl + 1;
    return true;
  };

  std::string_view line;
  next_line(line);
  std::vector<std::string_view> cells;
  split_cells(line, cells);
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

  NonmemDataset ds;
  std::vector<std::size_t> subject_of;  // subject position of each record
  SubjectTable positions(ds.subject_ids);
  std::size_t line_no = 1;
  const auto cell_at = [&](std::size_t c) -> std::string_view {
    return c < cells.size() ? cells[c] : std::string_view{};
  };
  std::string error;
  const auto real = [&](std::size_t c, std::string_view name, double& out) {
    const std::string_view cell = cell_at(c);
    if (is_missing(cell)) {
      out = 0.0;
      return true;
    }
    const auto v = parse_f64(cell);
    if (!v) {
      error = line_error(line_no, name, cell, "f64");
      return false;
    }
    out = *v;
    return true;
  };
  const auto integer = [&](std::size_t c, std::string_view name, std::uint8_t& out) {
    const std::string_view cell = cell_at(c);
    if (is_missing(cell)) {
      out = 0;
      return true;
    }
    const auto v = parse_u8(cell);
    if (!v) {
      error = line_error(line_no, name, cell, "u8");
      return false;
    }
    out = *v;
    return true;
  };

  while (next_line(line)) {
    ++line_no;
    const std::string_view trimmed = ut::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    split_cells(trimmed, cells);
    if (col.id >= cells.size()) return validation_error("line " + std::to_string(line_no) + ": missing ID field");
    NonmemRecord r;
    const std::string_view id = cells[col.id];
    if (!real(col.time, "TIME", r.time) || !real(col.dv, "DV", r.dv) || (col.amt && !real(*col.amt, "AMT", r.amt)) ||
        (col.rate && !real(*col.rate, "RATE", r.rate)) || (col.cmt && !integer(*col.cmt, "CMT", r.cmt)) ||
        (col.evid && !integer(*col.evid, "EVID", r.evid)) || (col.mdv && !integer(*col.mdv, "MDV", r.mdv)))
      return validation_error(std::move(error));
    if (!col.evid) r.evid = r.amt > 0.0 ? 1 : 0;
    if (!col.mdv) r.mdv = r.evid != 0 ? 1 : 0;
    // Rows of one subject usually follow each other: try the previous row's subject first.
    if (subject_of.empty() || ds.records.back().id != id) {
      subject_of.push_back(positions.find_or_add(id));
    } else {
      subject_of.push_back(subject_of.back());
    }
    r.id.assign(id);
    ds.records.push_back(std::move(r));
  }
  if (ds.records.empty()) return validation_error("no data records found");

  // Stable order by (subject, time): equal keys keep their row order through the index.
  struct Key {
    std::size_t subject;
    std::int64_t time;
    std::size_t row;
    bool operator<(const Key& o) const {
      if (subject != o.subject) return subject < o.subject;
      if (time != o.time) return time < o.time;
      return row < o.row;
    }
  };
  std::vector<Key> keys(ds.records.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {subject_of[i], total_order_key(ds.records[i].time), i};
  std::sort(keys.begin(), keys.end());
  std::vector<NonmemRecord> sorted;
  sorted.reserve(keys.size());
  for (const Key& k : keys) sorted.push_back(std::move(ds.records[k.row]));
  ds.records = std::move(sorted);
  for (std::size_t i = 0; i < ds.subject_ids.size(); ++i) ds.subject_index.emplace(ds.subject_ids[i], i);
  return ds;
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
