// The renderer's error values, one variant per kind of failure; callers use only the
// display text.
#pragma once

#include <string>
#include <utility>

namespace tl_viz_render {

struct RenderError {
  // Declaration order is part of the contract.
  enum class Kind : unsigned char {
    UnknownArtifactKind,
    Deserialization,
    Config,
    Font,
    Layout,
    Io,
    PngEncoding,
    PdfConversion,
  };

  Kind kind = Kind::Config;
  // The payload's own display text: the kind text as given, the reader's message with its
  // position, the I/O error's text, or the message.
  std::string payload;

  static RenderError unknown_artifact_kind(std::string kind_text) {
    return {Kind::UnknownArtifactKind, std::move(kind_text)};
  }
  static RenderError deserialization(std::string reader_text) {
    return {Kind::Deserialization, std::move(reader_text)};
  }

  // "unknown artifact kind: {}", "deserialization error: {}", "config error: {}",
  // "font error: {}", "layout error: {}", "io error: {}", "PNG encoding error: {}",
  // "PDF conversion error: {}".
  std::string display() const;

  bool operator==(const RenderError&) const = default;
};

}  // namespace tl_viz_render
