/*
 * Builds a report page in one string, out_, that each call appends to, so the order of calls is
 * the order of the text. The public writing methods return the page for chaining. A table row is a
 * bar from begin_row, then for each cell a space, the text and a closing bar, then a newline from
 * end_row. The class does not count cells, so callers keep rows in step with their header.
 */
#include "workflows/measurement_combine/report/markdown.hpp"

#include <charconv>

#include "support/numtext.hpp"

namespace tl_inference::measurement_combine {

namespace {

void append_joined(std::string& out, std::span<const std::string> names, std::string_view separator) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, so a and b give "a, b" and an empty list
    // adds nothing.
    if (i > 0) out += separator;
    out += names[i];
  }
}

void append_count(std::string& out, std::uint64_t n) {
  // The largest 64-bit count has 20 digits, so 24 characters suffice and the error code needs no
  // check. to_chars writes no terminator; r.ptr marks the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

MarkdownPage::MarkdownPage(std::string_view title) {
  // The title and its blank line first; the rest grows the buffer as lines are appended.
  out_.reserve(title.size() + 2);
  out_ += title;
  out_ += "\n\n";
}

MarkdownPage& MarkdownPage::line(std::string_view text) {
  out_ += text;
  out_ += '\n';
  return *this;
}

MarkdownPage& MarkdownPage::blank() {
  out_ += '\n';
  return *this;
}

MarkdownPage& MarkdownPage::code_list_line(std::string_view head, std::span<const std::string> names,
                                           std::string_view tail) {
  out_ += head;
  out_ += '`';
  // The separator closes one code span and opens the next, while the ticks around this call open
  // the first and close the last.
  append_joined(out_, names, "`, `");
  out_ += '`';
  out_ += tail;
  out_ += '\n';
  return *this;
}

MarkdownPage& MarkdownPage::code_list_or_none_line(std::string_view head, std::span<const std::string> names) {
  if (names.empty()) {
    out_ += head;
    return line("none");
  }
  return code_list_line(head, names);
}

MarkdownPage& MarkdownPage::code_list_or_none_span_line(std::string_view head, std::span<const std::string> names) {
  if (names.empty()) {
    out_ += head;
    return line("`none`");
  }
  return code_list_line(head, names);
}

MarkdownPage& MarkdownPage::code_list_line(std::string_view head, std::span<const std::uint64_t> values) {
  out_ += head;
  out_ += '`';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += "`, `";
    append_count(out_, values[i]);
  }
  out_ += "`\n";
  return *this;
}

MarkdownPage& MarkdownPage::begin_row() {
  out_ += '|';
  return *this;
}

void MarkdownPage::open_cell() { out_ += ' '; }

MarkdownPage& MarkdownPage::cell(std::string_view text) {
  open_cell();
  out_ += text;
  out_ += " |";
  return *this;
}

MarkdownPage& MarkdownPage::cell(std::uint64_t count) {
  open_cell();
  append_count(out_, count);
  out_ += " |";
  return *this;
}

MarkdownPage& MarkdownPage::cell_fixed6(double x) {
  open_cell();
  tl_support::append_fixed6(out_, x);
  out_ += " |";
  return *this;
}

MarkdownPage& MarkdownPage::cell_fixed6_or_dash(const std::optional<double>& x) {
  if (!x) return cell("-");
  return cell_fixed6(*x);
}

// A bool passed straight to cell would pick the count overload and print 1 or 0.
MarkdownPage& MarkdownPage::cell_yes_no(bool b) { return cell(yes_no(b)); }

MarkdownPage& MarkdownPage::cell_joined(std::span<const std::string> names, std::string_view empty) {
  // With the default empty text the cell is two spaces and a bar, so the column still counts.
  if (names.empty()) return cell(empty);
  open_cell();
  append_joined(out_, names, ", ");
  out_ += " |";
  return *this;
}

MarkdownPage& MarkdownPage::end_row() {
  out_ += '\n';
  return *this;
}

}  // namespace tl_inference::measurement_combine
