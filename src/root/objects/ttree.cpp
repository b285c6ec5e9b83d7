/*
 * Decodes a tree's payload into its name, entry count and a flat list of branches. read_tree steps
 * over the tree's other members to reach the branch array; each branch found there goes through
 * the base reader, which calls back into the array reader for the sub-branches of an element and
 * into the leaf reader for the value type. All of them advance one cursor, so reads must follow
 * the stored order exactly. End positions taken from byte counts put the cursor back in step after
 * an element, which lets a branch that fails to parse be dropped while its neighbours are still
 * read.
 */
#include "root/objects/ttree.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "root/objects.hpp"
#include "root/objects/th1.hpp"

namespace tl_root::objects::ttree {

using error::fail;
using error::Result;
using error::Status;
using tree::BranchInfo;
using tree::LeafType;

namespace {

// A class tag equal to kNewClass is followed by the class name; otherwise the top bit marks a
// reference whose low 31 bits are an offset. kNewClass has that top bit too, so it must be tested
// first.
constexpr std::uint32_t kNewClass = 0xFFFFFFFFu;
constexpr std::uint32_t kClassRef = 0x80000000u;

std::string hex10(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#010x", v);
  return buf;
}

// A header that must carry a byte count: (version, end).
Result<std::pair<std::uint16_t, std::uint64_t>> required_header(RBuffer& b, const char* what) {
  // The flag is checked before the cursor moves, and a failed version read puts it back to p, so
  // neither failure leaves the header half consumed.
  const std::uint64_t p = b.pos;
  TL_ROOT_TRY(b.need(4));
  const std::uint32_t w = rbuffer::load_be32(b.here());
  if (!(w & rbuffer::kByteCountFlag)) return fail(RootError::deserialization(what));
  b.pos = p + 4;
  auto v = b.read_u16();
  if (!v) {
    b.pos = p;
    return fail(v.error());
  }
  return std::pair{*v, rbuffer::object_end(p, w, b.len())};
}

// Passes over n elements of w bytes, failing like element-by-element reads would.
Status skip_elems(RBuffer& b, std::uint64_t n, std::uint64_t w) {
  const std::uint64_t rem = b.remaining();
  // Dividing the remaining bytes avoids the overflow that n * w could hit with a huge count.
  if (n <= rem / w) {
    b.pos += n * w;
    return {};
  }
  // The cursor stops after the last whole element: with 20 bytes left and w = 8 it moves 16, and
  // the error reports the 4 that remain.
  const std::uint64_t fit = rem / w;
  b.pos += fit * w;
  return fail(RootError::buffer_underflow(b.pos, w, b.remaining()));
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(a, e - a + 1);
}

bool valid_utf8_env(const char* v) {
  const std::string s(v);
  return rbuffer::lossy_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) == s;
}

// Sets the cursor in either direction, so a reader that ran past the end of its element is brought
// back as well.
void clamp_to(RBuffer& b, std::uint64_t end) { b.pos = std::min(end, b.len()); }

}  // namespace

bool debug_enabled() {
  const char* v = std::getenv("TL_ROOT_TTREE_DEBUG");
  // The value itself does not matter: setting the variable to "0" turns the output on too.
  return v != nullptr && valid_utf8_env(v);
}

// Moves the strings and vectors out, so the fields are spent afterwards. A negative
// entry_offset_len becomes 0 and a type still unknown becomes F64. child_branches is not carried
// over; the caller has to deal with it first.
BranchInfo TBranchFields::into_branch_info() && {
  BranchInfo b;
  b.name = std::move(name);
  b.basket_bytes = std::move(basket_bytes);
  b.basket_entry = std::move(basket_entry);
  b.basket_seek = std::move(basket_seek);
  b.entry_offset_len = entry_offset_len < 0 ? 0 : static_cast<std::size_t>(entry_offset_len);
  b.entries = entries;
  b.n_baskets = n_baskets;
  b.leaf_type = leaf_type == LeafType::Other ? LeafType::F64 : leaf_type;
  b.is_element = is_element;
  return b;
}

// Finds the narrowest recorded element that contains r, both ends included. With ranges 100 to 500
// and 200 to 300, r = 250 gives the class of the second, as 100 is less than 400. On a tie the
// earlier one stays.
std::optional<std::string> ClassRefTracker::lookup_by_interval(std::uint64_t r) const {
  const std::tuple<std::uint64_t, std::uint64_t, std::string>* best = nullptr;
  for (const auto& t : ranges) {
    const auto& [s, e, name] = t;
    if (s <= r && r <= e && (!best || e - s < std::get<1>(*best) - std::get<0>(*best))) best = &t;
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

// Gives a name only if every recorded offset agrees on it; with two different classes seen, a
// guess would be arbitrary.
std::optional<std::string> ClassRefTracker::unique_class_name() const {
  if (offsets.empty()) return std::nullopt;
  for (const auto& [o, n] : offsets) {
    if (n != offsets.front().second) return std::nullopt;
  }
  return offsets.front().second;
}

// Reads the tags in front of one array element and leaves the cursor at the start of its body. A
// zero word is a null slot and gives an empty optional, which is not an error. The caller must
// move to the returned end itself.
Result<std::optional<ClassRefTracker::Element>> ClassRefTracker::read_element(RBuffer& b) {
  const std::uint64_t p = b.pos;
  TL_ROOT_ASSIGN(const std::uint32_t w, b.read_u32());
  if (w == 0) return std::optional<Element>{};
  if (!(w & rbuffer::kByteCountFlag)) {
    return fail(RootError::deserialization("unexpected tag " + hex10(w) + " in TObjArray at pos " + std::to_string(p)));
  }
  TL_ROOT_ASSIGN(const std::uint32_t c, b.read_u32());
  // The count starts after its own 4 bytes and the mask removes the flag bit: p = 100 and w =
  // 0x40000032 give 100 + 4 + 50 = 154. The result is not checked against the buffer, so callers
  // clamp it.
  const std::uint64_t x = p + 4 + (w & 0xBFFFFFFFu);
  if (c == kNewClass) {
    TL_ROOT_ASSIGN(std::string name, b.read_cstring());
    // Files the name under five positions around the element, so that a later reference to any of
    // them matches exactly. For p = 100 and x = 154 these are 104, 100, 108, 150 and 154.
    for (std::uint64_t k : {p + 4, p, p + 8, x < 4 ? 0 : x - 4, x}) offsets.emplace_back(k, name);
    ranges.emplace_back(p, x, name);
    return std::optional<Element>{Element{std::move(name), x}};
  }
  if (!(c & kClassRef)) {
    return fail(RootError::deserialization("unexpected class tag " + hex10(c) + " at pos " + std::to_string(p + 4)));
  }
  const std::uint64_t r = c & 0x7FFFFFFFu;
  // Lookup goes from strict to loose: an exact offset, then the narrowest enclosing element, then
  // the sole class seen so far. Among equal offsets the first recorded wins.
  for (const auto& [o, n] : offsets) {
    if (o == r) return std::optional<Element>{Element{n, x}};
  }
  auto found = lookup_by_interval(r);
  if (!found) found = unique_class_name();
  if (!found) {
    std::string known = "[";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (i) known += ", ";
      known += "(" + std::to_string(offsets[i].first) + ", \"" + offsets[i].second + "\")";
    }
    known += "]";
    return fail(RootError::deserialization("class ref offset " + std::to_string(r) + " not found (tag=" + hex10(c) +
                                           ", known: " + known + ")"));
  }
  // Remembers the resolved offset so that the next reference to it matches exactly.
  offsets.emplace_back(r, *found);
  return std::optional<Element>{Element{std::move(*found), x}};
}

LeafType leaf_type_from_vector_class_name(std::string_view text) {
  std::string_view s = trim(text);
  if (s.size() >= 5 && s.substr(0, 5) == "std::") s.remove_prefix(5);
  // Eight characters are the least that hold "vector<" and ">". For "vector<int>", 11 long, the
  // substring below starts at 7 and takes 3, giving "int". A nested vector ends up as Other.
  if (s.size() < 8 || s.substr(0, 7) != "vector<" || s.back() != '>') return LeafType::Other;
  const std::string_view e = trim(s.substr(7, s.size() - 8));
  if (e == "int" || e == "Int_t") return LeafType::I32;
  if (e == "long" || e == "Long64_t") return LeafType::I64;
  if (e == "char" || e == "Char_t") return LeafType::I8;
  if (e == "bool" || e == "Bool_t") return LeafType::Bool;
  if (e == "float" || e == "Float_t") return LeafType::F32;
  if (e == "double" || e == "Double_t") return LeafType::F64;
  if (e == "short" || e == "Short_t") return LeafType::I16;
  if (e == "UInt_t" || e == "unsigned int") return LeafType::U32;
  if (e == "ULong64_t" || e == "unsigned long") return LeafType::U64;
  return LeafType::Other;
}

namespace {

// The type code after the last "/" of a title, trimmed (empty when there is none).
std::optional<std::string_view> title_code(std::string_view text) {
  const std::string_view s = trim(text);
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return trim(s.substr(slash + 1));
}

}  // namespace

LeafType leaf_type_from_title(std::string_view text) {
  const auto code = title_code(text);
  // Without a slash the text may still be a vector class name, so that form is tried before giving
  // up.
  if (!code) return leaf_type_from_vector_class_name(text);
  if (code->empty()) return LeafType::Other;
  // Only the first character counts, and its case matters: "n/I" is signed and "n/i" unsigned.
  switch ((*code)[0]) {
    case 'F':
      return LeafType::F32;
    case 'D':
      return LeafType::F64;
    case 'I':
      return LeafType::I32;
    case 'L':
      return LeafType::I64;
    case 'i':
      return LeafType::U32;
    case 'l':
      return LeafType::U64;
    case 'S':
      return LeafType::I16;
    case 's':
      return LeafType::U16;
    case 'B':
      return LeafType::I8;
    case 'b':
      return LeafType::U8;
    case 'O':
      return LeafType::Bool;
    default:
      return LeafType::Other;
  }
}

// Reduces a branch's leaf array to one value type, or Other if no leaf class is recognised. Only
// failures in the array's own header are returned as errors.
Result<LeafType> read_tobjarray_leaves(RBuffer& b) {
  TL_ROOT_ASSIGN(const auto hdr, required_header(b, "TObjArray (leaves) missing byte count"));
  const std::uint64_t e_arr = hdr.second;
  TL_ROOT_TRY(b.read_tobject());
  TL_ROOT_TRY(b.read_string());
  TL_ROOT_ASSIGN(const std::int32_t n, b.read_i32());
  TL_ROOT_TRY(b.skip(4));
  ClassRefTracker tracker;
  const bool debug = debug_enabled();
  LeafType result = LeafType::Other;
  for (std::int32_t i = 0; i < n; ++i) {
    // A broken element ends the walk but does not fail the branch: the type found so far is kept,
    // and the cursor goes to the array's end, where the caller reads on.
    auto el = tracker.read_element(b);
    if (!el) {
      if (debug) {
        std::fprintf(stderr, "[ttree] leaf elem[%d] parse failed at pos=%llu: %s\n", i,
                     static_cast<unsigned long long>(b.pos), el.error().display().c_str());
      }
      clamp_to(b, e_arr);
      return result;
    }
    if (!*el) continue;
    const std::string& cls = (*el)->class_name;
    LeafType t = LeafType::Other;
    if (cls == "TLeafF")
      t = LeafType::F32;
    else if (cls == "TLeafD")
      t = LeafType::F64;
    else if (cls == "TLeafI")
      t = LeafType::I32;
    else if (cls == "TLeafL")
      t = LeafType::I64;
    else if (cls == "TLeafS")
      t = LeafType::I16;
    else if (cls == "TLeafB")
      t = LeafType::I8;
    else if (cls == "TLeafO")
      t = LeafType::Bool;
    // The first recognised leaf decides; later ones cannot change the type.
    if (result == LeafType::Other) result = t;
    clamp_to(b, (*el)->end);
  }
  clamp_to(b, e_arr);
  return result;
}

// Reads the part shared by plain and element branches. The cursor must be at the TBranch header,
// so for an element the caller passes its outer header first. On success the cursor may still be
// short of end_pos, and the caller closes that gap.
Result<TBranchFields> read_tbranch_base(RBuffer& b, bool is_element) {
  TL_ROOT_ASSIGN(const auto hdr, required_header(b, "TBranch missing byte count"));
  const unsigned v = hdr.first;
  TBranchFields f;
  f.is_element = is_element;
  f.end_pos = hdr.second;
  TL_ROOT_ASSIGN(auto named, b.read_tnamed());
  f.name = std::move(named.first);
  const std::string title = std::move(named.second);
  TL_ROOT_TRY(th1::skip_versioned_object(b));  // fill attributes
  TL_ROOT_TRY(b.skip(4));                      // compression
  TL_ROOT_TRY(b.skip(4));                      // basket size
  TL_ROOT_ASSIGN(f.entry_offset_len, b.read_i32());
  TL_ROOT_ASSIGN(const std::int32_t write_basket, b.read_i32());
  // A negative count is malformed: sign-extended it would be a huge count to reserve.
  if (write_basket < 0) {
    return fail(RootError::deserialization("negative fWriteBasket " + std::to_string(write_basket) + " in branch '" +
                                           f.name + "'"));
  }
  f.n_baskets = static_cast<std::size_t>(write_basket);
  TL_ROOT_TRY(b.read_u64());
  if (v > 12) TL_ROOT_TRY(th1::skip_versioned_object(b));
  TL_ROOT_TRY(b.read_u32());
  TL_ROOT_ASSIGN(const std::int32_t max_baskets, b.read_i32());
  TL_ROOT_TRY(b.read_u32());
  TL_ROOT_ASSIGN(f.entries, b.read_u64());
  if (v > 10) TL_ROOT_TRY(b.read_u64());
  TL_ROOT_TRY(b.read_u64());
  TL_ROOT_TRY(b.read_u64());
  // Sub-branches are decoded for elements only; those of a plain branch are passed over and do not
  // reach the result.
  if (is_element) {
    TL_ROOT_ASSIGN(f.child_branches, read_tobjarray_branches(b));
  } else {
    TL_ROOT_TRY(th1::skip_versioned_object(b));
  }
  TL_ROOT_ASSIGN(LeafType lt, read_tobjarray_leaves(b));
  if (lt == LeafType::I8 || lt == LeafType::I16 || lt == LeafType::I32 || lt == LeafType::I64) {
    // Unsigned leaves share the signed leaf classes; the title's lower-case code tells them apart.
    if (const auto code = title_code(title); code && !code->empty()) {
      // The letter tells only that the leaf is unsigned, while the width stays that of the leaf
      // class: an I32 leaf with code "b" becomes U32, not U8.
      const char c0 = (*code)[0];
      if (c0 == 'b' || c0 == 's' || c0 == 'i' || c0 == 'l') {
        lt = lt == LeafType::I8    ? LeafType::U8
             : lt == LeafType::I16 ? LeafType::U16
             : lt == LeafType::I32 ? LeafType::U32
                                   : LeafType::U64;
      }
    }
  }
  // The title decides only when the leaf classes did not settle the type.
  if (lt == LeafType::Other) lt = leaf_type_from_title(title);
  f.leaf_type = lt;
  TL_ROOT_TRY(th1::skip_versioned_object(b));  // basket array
  // A negative fMaxBaskets reads as a huge count: the loops run into the payload's end.
  const std::uint64_t m = static_cast<std::uint32_t>(max_baskets);
  const std::uint64_t nb = f.n_baskets;
  // One byte stands before each of the three arrays and has to be consumed even when no value is
  // kept.
  TL_ROOT_TRY(b.read_u8());
  {
    // Each array has m slots, of which the first nb are in use. With m = 10 and nb = 3, three
    // sizes are kept and the other 7 slots, 28 bytes, are skipped so that the next array starts in
    // the right place.
    const std::uint64_t keep = std::min(m, nb);
    // Limiting the reservation to what the remaining bytes can hold keeps a corrupt count from
    // asking for huge memory; the reads below then fail at the buffer's end.
    f.basket_bytes.reserve(std::min(keep, b.remaining() / 4));
    for (std::uint64_t i = 0; i < keep; ++i) {
      TL_ROOT_ASSIGN(const std::int32_t x, b.read_i32());
      f.basket_bytes.push_back(x);
    }
    TL_ROOT_TRY(skip_elems(b, m - keep, 4));
  }
  TL_ROOT_TRY(b.read_u8());
  {
    // One value more than there are baskets, so that basket i runs from value i up to value i + 1.
    // If m equals nb there is no slot for the extra one and only nb are kept.
    const std::uint64_t keep = std::min(m, nb + 1);
    f.basket_entry.reserve(std::min(keep, b.remaining() / 8));
    for (std::uint64_t i = 0; i < keep; ++i) {
      TL_ROOT_ASSIGN(const std::uint64_t x, b.read_u64());
      f.basket_entry.push_back(x);
    }
    TL_ROOT_TRY(skip_elems(b, m - keep, 8));
  }
  TL_ROOT_TRY(b.read_u8());
  {
    const std::uint64_t keep = std::min(m, nb);
    f.basket_seek.reserve(std::min(keep, b.remaining() / 8));
    for (std::uint64_t i = 0; i < keep; ++i) {
      TL_ROOT_ASSIGN(const std::uint64_t x, b.read_u64());
      f.basket_seek.push_back(x);
    }
    TL_ROOT_TRY(skip_elems(b, m - keep, 8));
  }
  return f;
}

namespace {

// Sub-branch arrays nest inside element branches; a file could nest them deeper than the
// stack allows.
constexpr int kMaxBranchNesting = 64;
// Counted per thread, so trees parsed in parallel do not use up each other's depth.
thread_local int branch_nesting = 0;

// Ties the count to scope, so each early error return lowers it again.
struct NestingGuard {
  NestingGuard() { ++branch_nesting; }
  ~NestingGuard() { --branch_nesting; }
};

}  // namespace

Result<std::vector<BranchInfo>> read_tobjarray_branches(RBuffer& b) {
  NestingGuard nesting;
  // The guard has already counted this call: the tree's own array is level 1, level 64 still
  // passes and level 65 fails.
  if (branch_nesting > kMaxBranchNesting) {
    return fail(RootError::deserialization("branch arrays nested deeper than " + std::to_string(kMaxBranchNesting)));
  }
  TL_ROOT_ASSIGN(const auto hdr, required_header(b, "TObjArray missing byte count"));
  const std::uint64_t e_arr = hdr.second;
  TL_ROOT_TRY(b.read_tobject());
  TL_ROOT_TRY(b.read_string());
  TL_ROOT_ASSIGN(const std::int32_t n, b.read_i32());
  TL_ROOT_TRY(b.skip(4));
  ClassRefTracker tracker;
  const bool debug = debug_enabled();
  std::vector<BranchInfo> out;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::uint64_t p = b.pos;
    // A failure here ends the whole array, unlike one inside an element: without a decoded tag
    // there is no end position from which to go on.
    TL_ROOT_ASSIGN(const auto el, tracker.read_element(b));
    if (!el) {
      if (debug)
        std::fprintf(stderr, "[ttree] branch elem[%d] NULL at pos=%llu\n", i, static_cast<unsigned long long>(p));
      continue;
    }
    const std::string& cls = el->class_name;
    const std::uint64_t end = el->end;
    // Gives up on one element: the message depends on the debug setting, but the move to the
    // element's end must happen either way, or the next read would start in the middle of it.
    auto report = [&](const char* what, const RootError& e) {
      if (debug) {
        std::fprintf(stderr, "[ttree] branch elem[%d] %s parse failed at pos=%llu end=%llu: %s\n", i, what,
                     static_cast<unsigned long long>(p), static_cast<unsigned long long>(end), e.display().c_str());
      }
      clamp_to(b, end);
    };
    if (cls == "TBranchElement") {
      // Steps over the element's own header, which comes before that of its TBranch part: 6 bytes
      // with a byte count, otherwise 2 for the version alone.
      auto own = [&]() -> Status {
        TL_ROOT_TRY(b.need(4));
        const std::uint32_t w = rbuffer::load_be32(b.here());
        if (w & rbuffer::kByteCountFlag) {
          if (b.remaining() < 6) return fail(RootError::buffer_underflow(b.pos + 4, 2, b.remaining() - 4));
          b.pos += 6;
        } else {
          b.pos += 2;
        }
        return {};
      }();
      if (!own) {
        report("TBranchElement", own.error());
        continue;
      }
      auto f = read_tbranch_base(b, true);
      if (!f) {
        report("TBranchElement", f.error());
        continue;
      }
      // The class name read next follows the TBranch part, so the cursor must first pass whatever
      // was left undecoded in it.
      if (b.pos < f->end_pos) b.pos = f->end_pos;
      if (f->leaf_type == LeafType::Other && b.pos < end) {
        // If the name cannot be read or is no known vector, the type stays Other and
        // into_branch_info makes it F64.
        if (auto cname = b.read_string()) f->leaf_type = leaf_type_from_vector_class_name(*cname);
      }
      clamp_to(b, end);
      // An element with sub-branches is replaced by them and does not appear itself. They arrive
      // already flat, since the nested call did the same one level down.
      if (f->child_branches.empty()) {
        out.push_back(std::move(*f).into_branch_info());
      } else {
        for (auto& c : f->child_branches) out.push_back(std::move(c));
      }
      continue;
    }
    // TBranch, and any other class read as one.
    auto f = read_tbranch_base(b, false);
    if (!f) {
      if (cls == "TBranch") {
        report("TBranch", f.error());
      } else {
        report(cls.c_str(), f.error());
      }
      continue;
    }
    if (b.pos < f->end_pos) b.pos = f->end_pos;
    out.push_back(std::move(*f).into_branch_info());
  }
  // Lands on the array's end whatever the loop consumed, as the caller's next read starts there.
  b.pos = std::min(e_arr, b.len());
  return out;
}

}  // namespace tl_root::objects::ttree

namespace tl_root::objects {

// Everything before the branch array has to be consumed exactly, since nothing else tells where
// the array starts.
error::Result<tree::Tree> read_tree(std::span<const std::uint8_t> payload) {
  using namespace ttree;
  RBuffer b(payload);
  TL_ROOT_ASSIGN(const auto hdr, required_header(b, "TTree missing byte count"));
  const unsigned v = hdr.first;
  tree::Tree t;
  TL_ROOT_ASSIGN(auto named, b.read_tnamed());
  t.name = std::move(named.first);
  for (int i = 0; i < 3; ++i) TL_ROOT_TRY(th1::skip_versioned_object(b));
  TL_ROOT_ASSIGN(t.entries, b.read_u64());
  // From here to the cluster arrays the members are fixed in width and their number depends on the
  // version: 84 bytes at version 17, 104 at 18 and 108 at 19, including n_clusters.
  for (int i = 0; i < 3; ++i) TL_ROOT_TRY(b.read_u64());
  if (v > 17) TL_ROOT_TRY(b.read_u64());
  TL_ROOT_TRY(b.read_u64());
  for (int i = 0; i < 3; ++i) TL_ROOT_TRY(b.read_u32());
  if (v > 17) TL_ROOT_TRY(b.read_u32());
  std::int32_t n_clusters = 0;
  if (v > 18) {
    TL_ROOT_ASSIGN(n_clusters, b.read_i32());
  }
  for (int i = 0; i < 4; ++i) TL_ROOT_TRY(b.read_u64());
  if (v > 17) TL_ROOT_TRY(b.read_u64());
  TL_ROOT_TRY(b.read_u64());
  if (v > 18) {
    // A negative count is taken as zero, but the byte in front of each array is still read.
    const std::uint64_t n = n_clusters > 0 ? static_cast<std::uint64_t>(n_clusters) : 0;
    TL_ROOT_TRY(b.read_u8());
    TL_ROOT_TRY(skip_elems(b, n, 8));
    TL_ROOT_TRY(b.read_u8());
    TL_ROOT_TRY(skip_elems(b, n, 8));
  }
  if (v > 19) TL_ROOT_TRY(th1::skip_versioned_object(b));
  TL_ROOT_ASSIGN(t.branches, read_tobjarray_branches(b));
  return t;
}

}  // namespace tl_root::objects
