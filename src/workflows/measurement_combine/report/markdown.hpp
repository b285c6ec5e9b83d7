// The Markdown writer of the report pages: lines, bullet lists of code spans and pipe-table
// rows. Texts go in verbatim (no escaping of "|" or "`"); floats take the six-decimal form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tl_inference::measurement_combine {

class MarkdownPage {
 public:
  explicit MarkdownPage(std::string_view title);

  MarkdownPage& line(std::string_view text);
  MarkdownPage& blank();
  // "{head}`a`, `b`{tail}": every name in its own code span; an empty list leaves "``".
  MarkdownPage& code_list_line(std::string_view head, std::span<const std::string> names, std::string_view tail = {});
  // As code_list_line, but "{head}none" for an empty list.
  MarkdownPage& code_list_or_none_line(std::string_view head, std::span<const std::string> names);
  // As code_list_line, but "{head}`none`" for an empty list (the word in its own code span).
  MarkdownPage& code_list_or_none_span_line(std::string_view head, std::span<const std::string> names);
  // "{head}`42`, `43`": integers in decimal, one code span each; an empty list leaves "``".
  MarkdownPage& code_list_line(std::string_view head, std::span<const std::uint64_t> values);

  // A table row: begin_row, one cell_* per column, end_row gives "| a | b |\n".
  MarkdownPage& begin_row();
  MarkdownPage& cell(std::string_view text);
  MarkdownPage& cell(std::uint64_t count);
  MarkdownPage& cell_fixed6(double x);
  // The six-decimal form, or "-" for an absent value.
  MarkdownPage& cell_fixed6_or_dash(const std::optional<double>& x);
  MarkdownPage& cell_yes_no(bool b);
  // Names joined by ", "; `empty` for an empty list.
  MarkdownPage& cell_joined(std::span<const std::string> names, std::string_view empty = {});
  MarkdownPage& end_row();

  std::string take() { return std::move(out_); }

 private:
  void open_cell();
  std::string out_;
};

std::string_view yes_no(bool b);

}  // namespace tl_inference::measurement_combine
