/*
 * Finds and reads histograms, trees and branch columns in a ROOT file whose bytes are held by a
 * data source. Opening parses the header once and keeps the position of the top-level key list and
 * the layout flag that later reads depend on. A lookup then goes from a key list, through
 * subdirectories for histogram paths, to a key whose payload is extracted, decompressed if needed
 * and passed to an object decoder. Branch reads start from a tree obtained earlier and go to the
 * file bytes through a branch reader, sharing one basket cache.
 */
#include "root/file.hpp"

#include <charconv>

#include "root/decompress.hpp"
#include "root/rbuffer.hpp"

namespace tl_root::file {

using error::fail;

Result<RootFile> RootFile::open(const std::filesystem::path& path) {
  TL_ROOT_ASSIGN(datasource::Mapped m, datasource::Mapped::open(path));
  return from_datasource(DataSource(std::move(m)), path.string());
}

Result<RootFile> RootFile::from_datasource(DataSource source, std::string path) {
  const auto bytes = source.bytes();
  // The size test comes first so that the four magic bytes can be indexed. It also covers the
  // fixed header reads below: the furthest, in the large layout, ends at byte 45 + 8 + 4 = 57.
  if (bytes.size() < 64 || bytes[0] != 'r' || bytes[1] != 'o' || bytes[2] != 'o' || bytes[3] != 't') {
    return fail(RootError::bad_magic());
  }
  RBuffer b(bytes, 4);
  // A signed word: some writers store a negative version, which is not the large layout.
  TL_ROOT_ASSIGN(const std::int32_t version, b.read_i32());
  const bool large = version >= 1000000;
  TL_ROOT_ASSIGN(const std::uint32_t begin, b.read_u32());
  // The large layout stores file positions in 8 bytes instead of 4. Two of them precede this
  // field, which moves it from 28 to 36, and the later seek shifts by the same 8.
  b.seek(large ? 36 : 28);
  TL_ROOT_ASSIGN(const std::uint32_t nbytes_name, b.read_u32());
  b.seek(large ? 45 : 37);
  if (large) {
    TL_ROOT_TRY(b.read_u64());
  } else {
    TL_ROOT_TRY(b.read_u32());
  }
  TL_ROOT_TRY(b.read_u32());
  TL_ROOT_ASSIGN(const auto top, parse_top_directory(bytes, begin, nbytes_name));
  // The source is moved only after parsing is finished, because bytes is a view obtained from it.
  RootFile f(std::move(path), std::move(source));
  f.begin_ = begin;
  f.nbytes_name_ = nbytes_name;
  f.is_large_ = large;
  f.seek_keys_ = top.first;
  f.nbytes_keys_ = top.second;
  return f;
}

// Returns the position of the top-level key list and its byte count, in that order. The directory
// record lies nbytes_name bytes after begin, and the sum is formed in 64 bits so that two large
// 32-bit header values cannot wrap.
Result<std::pair<std::uint64_t, std::uint32_t>> RootFile::parse_top_directory(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t begin,
                                                                              std::uint32_t nbytes_name) {
  const std::uint64_t a = begin + nbytes_name;
  if (a >= bytes.size()) return fail(RootError::deserialization("TDirectory offset past end of file"));
  RBuffer b(bytes, a);
  TL_ROOT_ASSIGN(const std::uint16_t version, b.read_u16());
  TL_ROOT_TRY(b.read_u32());
  TL_ROOT_TRY(b.read_u32());
  TL_ROOT_ASSIGN(const std::uint32_t nbytes_keys, b.read_u32());
  TL_ROOT_TRY(b.read_u32());
  std::uint64_t seek_keys = 0;
  // The directory's own version decides the width of its positions, independently of the file's
  // large flag. The key list position is the third of three, so the first two are read only to
  // step over them.
  if (version > 1000) {
    TL_ROOT_TRY(b.read_u64());
    TL_ROOT_TRY(b.read_u64());
    TL_ROOT_ASSIGN(seek_keys, b.read_u64());
  } else {
    TL_ROOT_TRY(b.read_u32());
    TL_ROOT_TRY(b.read_u32());
    TL_ROOT_ASSIGN(seek_keys, b.read_u32());
  }
  return std::pair{seek_keys, nbytes_keys};
}

// Gives the object's bytes without the key header, as a copy that does not depend on the file's
// memory.
Result<std::vector<std::uint8_t>> RootFile::read_key_payload(const Key& key) const {
  const auto bytes = data_.bytes();
  const std::uint64_t len = bytes.size();
  // Compares by subtraction because seek_key + nbytes could wrap, and the first test keeps the
  // subtraction from going below zero. With 100 bytes, seek_key 90 and nbytes 20, only 10 remain,
  // so the read fails.
  if (key.seek_key > len || key.nbytes > len - key.seek_key) {
    return fail(RootError::buffer_underflow(key.seek_key, key.nbytes, key.seek_key < len ? len - key.seek_key : 0));
  }
  // A header longer than the whole key would give a negative payload length.
  if (key.keylen > key.nbytes) {
    return fail(RootError::buffer_underflow(key.seek_key + key.nbytes, key.keylen - key.nbytes, 0));
  }
  const auto stored = bytes.subspan(key.seek_key + key.keylen, key.nbytes - key.keylen);
  // Differing sizes are the sign of compression. With nbytes 150 and keylen 50, 100 bytes are
  // stored: objlen 400 means decompress, objlen 100 means copy as is.
  if (stored.size() != key.objlen) return decompress::decompress(stored, key.objlen);
  return std::vector<std::uint8_t>(stored.begin(), stored.end());
}

Result<std::vector<Key>> RootFile::read_subdirectory(const Key& key) const {
  TL_ROOT_ASSIGN(const auto payload, read_key_payload(key));
  return Directory::read_from_payload(payload, is_large_, data_.bytes());
}

// Parses the key list again on each call, so callers own the vector they get.
Result<std::vector<Key>> RootFile::top_keys() const {
  return Directory::read_key_list(data_.bytes(), seek_keys_, is_large_);
}

// Walks every segment but the last and returns the keys of the directory reached, plus the last
// segment, which is not looked up here. That segment is a view into path, so the caller's string
// must outlive the result.
Result<std::pair<std::vector<Key>, std::string_view>> RootFile::resolve_path(std::string_view path) const {
  TL_ROOT_ASSIGN(std::vector<Key> keys, top_keys());
  std::vector<std::string_view> segs;
  // Empty segments are dropped, so "/a//b/" yields a and b. Without a further slash, find returns
  // npos and min turns it into the end of the path, after which i passes the size and the loop
  // stops.
  for (std::size_t i = 0; i <= path.size();) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (segs.empty()) return fail(RootError::key_not_found(std::string(path)));
  for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
    const Key* k = directory::choose_key(keys, segs[s]);
    if (!k) return fail(RootError::key_not_found(std::string(segs[s]) + " (in path " + std::string(path) + ")"));
    if (k->class_name != "TDirectory" && k->class_name != "TDirectoryFile") {
      return fail(RootError::deserialization("'" + std::string(segs[s]) +
                                             "' is not a directory (class: " + k->class_name + ")"));
    }
    // k points into keys, so the subdirectory is read into a separate vector before keys is
    // replaced.
    TL_ROOT_ASSIGN(std::vector<Key> sub, read_subdirectory(*k));
    keys = std::move(sub);
  }
  return std::pair{std::move(keys), segs.back()};
}

Result<HistogramWithFlows> RootFile::read_histogram_from_dir_with_flows(const std::vector<Key>& keys,
                                                                        std::string_view name) const {
  const Key* k = directory::choose_key(keys, name);
  if (!k) return fail(RootError::key_not_found(std::string(name)));
  TL_ROOT_ASSIGN(const auto payload, read_key_payload(*k));
  // The payload is decoded according to the class name stored in the key.
  return objects::read_histogram_with_flows(payload, k->class_name);
}

Result<Histogram> RootFile::read_histogram_from_dir(const std::vector<Key>& keys, std::string_view name) const {
  TL_ROOT_ASSIGN(HistogramWithFlows h, read_histogram_from_dir_with_flows(keys, name));
  return Histogram(std::move(h));
}

Result<HistogramWithFlows> RootFile::get_histogram_with_flows(std::string_view path) const {
  TL_ROOT_ASSIGN(const auto resolved, resolve_path(path));
  return read_histogram_from_dir_with_flows(resolved.first, resolved.second);
}

Result<Histogram> RootFile::get_histogram(std::string_view path) const {
  TL_ROOT_ASSIGN(const auto resolved, resolve_path(path));
  return read_histogram_from_dir(resolved.first, resolved.second);
}

// Searches only the top-level keys and does not split name at slashes, unlike the histogram
// lookups. The class must be exactly TTree; a different class is reported as tree_not_found too,
// with the class in the message.
Result<Tree> RootFile::get_tree(std::string_view name) const {
  TL_ROOT_ASSIGN(const std::vector<Key> keys, top_keys());
  const Key* k = directory::choose_key(keys, name);
  if (!k) return fail(RootError::tree_not_found(std::string(name)));
  if (k->class_name != "TTree") {
    return fail(RootError::tree_not_found("'" + std::string(name) + "' is " + k->class_name + " not TTree"));
  }
  TL_ROOT_ASSIGN(const auto payload, read_key_payload(*k));
  return objects::read_tree(payload);
}

Result<std::vector<double>> RootFile::branch_data(const Tree& tree, std::string_view name) const {
  // The full name is tried first, so a branch whose real name ends in brackets wins over the
  // element syntax below.
  if (const BranchInfo* br = tree.find_branch(name)) {
    branch_reader::BranchReader r(data_.bytes(), *br, basket_cache_.get(), is_large_);
    TL_ROOT_ASSIGN(const auto baskets, r.get_or_read_all_baskets());
    return branch_reader::decode_as_f64(baskets, br->leaf_type);
  }
  if (name.size() >= 2 && name.back() == ']') {
    // Splits off a trailing index: in "jet_pt[2]" the bracket is at 6, the base is "jet_pt" and 9
    // - 6 - 2 = 1 character remains for "2". Requiring open > 0 rules out an empty base.
    const std::size_t open = name.substr(0, name.size() - 1).rfind('[');
    if (open != std::string_view::npos && open > 0) {
      const std::string_view base = name.substr(0, open);
      std::string_view digits = name.substr(open + 1, name.size() - open - 2);
      // from_chars does not accept a leading plus, so one is removed first; a bare "+" then leaves
      // no digits and is rejected.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::uint64_t index = 0;
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        // With only digits left, this can fail only when the number does not fit in 64 bits.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        ok = ec == std::errc() && end == digits.data() + digits.size();
      }
      if (ok) {
        const BranchInfo* br = tree.find_branch(base);
        // With a valid index the error names just the base, so "x[1]" reports "x". A malformed one
        // such as "x[a]" falls to the end and is reported in full.
        if (!br) return fail(RootError::branch_not_found(std::string(base)));
        branch_reader::BranchReader r(data_.bytes(), *br, basket_cache_.get(), is_large_);
        return r.as_f64_indexed(index, 0.0);
      }
    }
  }
  return fail(RootError::branch_not_found(std::string(name)));
}

// Matches the exact branch name only; the "[N]" suffix understood by branch_data is not
// interpreted here.
Result<JaggedCol> RootFile::branch_data_jagged(const Tree& tree, std::string_view name) const {
  const BranchInfo* br = tree.find_branch(name);
  if (!br) return fail(RootError::branch_not_found(std::string(name)));
  branch_reader::BranchReader r(data_.bytes(), *br, basket_cache_.get(), is_large_);
  return r.as_jagged_f64();
}

}  // namespace tl_root::file
